/*
 * Drives the main window with clicks and typing while a fake HTTP server plays the provider, and
 * checks the texts and properties of items found by object name. Each test sets up in the same
 * order: the data folder, the server, saved settings where the test needs them, then the
 * coordinator and last the window, so that start-up meets the state already on disk. Being locals,
 * they are destroyed in reverse, the window before the coordinator it shows and both before the
 * server and the folder. QTRY checks wait for what arrives through the event loop; plain QCOMPARE
 * and QVERIFY checks demand that the state already holds.
 */
#include "app/AppCoordinator.h"
#include "app/SymbolGlyphs.h"
#include "chat/ChatViewModel.h"
#include "core/AppSupportDirectory.h"
#include "settingswindow/SetupViewModel.h"
#include "settings/TovimbleSettingsStore.h"

#include "FakeHttpServer.h"
#include "MainWindowDriver.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QTest>

#include <algorithm>

using namespace Qt::StringLiterals;

// The profile switcher, the model picker and the provider test sheet in
// the real main window, offscreen.
class MainWindowViewsTest : public QObject {
    Q_OBJECT

    static QString textOf(const MainWindowDriver& window, const QString& name)
    {
        // An item that is not shown gives a marker text instead of a null dereference, so a failed
        // comparison prints what was missing.
        QQuickItem* item = window.shown(name);
        return item ? item->property("text").toString() : u"<not shown>"_s;
    }

    // The profiles differ just in name, colour, provider and address; the key, the model and the
    // modes are the same, so a change seen after a switch comes from one of those four.
    static TovimbleProfile profile(const QString& name, const QString& colorHex, ModelProvider provider,
                                   const QString& baseURL)
    {
        return TovimbleProfile::make(name, colorHex, provider, AuthMethod::apiKey, QString::fromLatin1(ProviderFixtures::kTestKey),
                                     u"test-model"_s, baseURL, AutomationMode::automate,
                                     SelfCritiqueMode::askToContinue, QString());
    }

private slots:
    void theProfileSwitcherShowsAndActivatesProfiles()
    {
        TestDataFolder data;
        FakeHttpServer server;
        {
            // The store lives in its own scope: it has saved and is gone before the coordinator
            // opens the same settings.
            TovimbleSettingsStore store(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
            store.editSettings([&](TovimbleSettings& settings) {
                ProviderFixtures::useFakeProvider(settings, ModelProvider::custom, server.baseURL(), true);
                settings.assistantName = u"Tovi"_s;
                // Provider and address equal those of the profile Home, whose model is test-model.
                // This other model name keeps the saved settings from matching either profile, so
                // the popover has nothing to mark at first.
                settings.modelName = u"a-model-of-no-profile"_s;
                settings.hasCompletedSetup = true;
            });
            // The lower-case name is deliberate: the avatar's initial for "work" is expected as
            // "W".
            store.setProfiles({profile(u"work"_s, u"#2F6FD6"_s, ModelProvider::ollama, server.baseURL()),
                               profile(u"Home"_s, u"#2E9D4F"_s, ModelProvider::custom, server.baseURL())});
            QVERIFY(store.save());
        }
        AppCoordinator coordinator;
        MainWindowDriver window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QTRY_VERIFY(window.shown(u"profileSwitcher"_s));

        // No profile activated in this run: the assistant's name on gold.
        QCOMPARE(textOf(window, u"activeProfileName"_s), u"Tovi"_s);
        QCOMPARE(window.shown(u"activeAvatar"_s)->property("initial").toString(), u"T"_s);
        QCOMPARE(window.shown(u"activeAvatar"_s)->property("color").value<QColor>(), QColor(u"#C89B3C"_s));
        QCOMPARE(textOf(window, u"providerLabel"_s), u"Custom API"_s);

        // The popover lists both, none marked; choosing one activates it.
        QVERIFY(window.click(u"profileSwitcher"_s));
        QTRY_VERIFY(window.shown(u"profileEntry_work"_s));
        QVERIFY(window.shown(u"profileEntry_Home"_s));
        QVERIFY(!window.shown(u"profileCheckmark"_s));
        QVERIFY(window.click(u"profileEntry_work"_s));
        QTRY_VERIFY(!window.shown(u"profileEntry_work"_s));
        const TovimbleSettingsStore& settings = *coordinator.settingsStore();
        // The saved provider was custom, so ollama here shows that the choice reached the settings
        // and not just the labels.
        QCOMPARE(toString(settings.settings().modelProvider), u"ollama"_s);
        QCOMPARE(textOf(window, u"activeProfileName"_s), u"work"_s);
        QCOMPARE(window.shown(u"activeAvatar"_s)->property("initial").toString(), u"W"_s);
        QCOMPARE(window.shown(u"activeAvatar"_s)->property("color").value<QColor>(), QColor(u"#2F6FD6"_s));
        QCOMPARE(textOf(window, u"providerLabel"_s), u"Ollama"_s);

        // Reopened: only the active one carries the checkmark.
        QVERIFY(window.click(u"profileSwitcher"_s));
        QTRY_VERIFY(window.shown(u"profileEntry_Home"_s));
        QList<QQuickItem*> marks;
        MainWindowDriver::collect(window.window->contentItem(), u"profileCheckmark"_s, marks);
        // Hidden checkmarks can be among the collected items, so only the visible ones count.
        QCOMPARE(std::count_if(marks.begin(), marks.end(), [](QQuickItem* mark) { return mark->isVisible(); }), 1);
        QVERIFY(window.click(u"profileEntry_Home"_s));
        QTRY_COMPARE(textOf(window, u"providerLabel"_s), u"Custom API"_s);
        QCOMPARE(textOf(window, u"activeProfileName"_s), u"Home"_s);
    }

    void theSetupsModelPickerListsALocalServer()
    {
        TestDataFolder data;
        FakeHttpServer ollama;
        // The same list answers every request, whatever its path. The second model has neither
        // size nor details, and must still get an entry that can be chosen.
        ollama.setHandler([](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::text(
                200, R"({"models":[{"name":"llama3:8b","size":4661224676,"details":{"parameter_size":"8B"}},{"name":"qwen:7b"}]})",
                "application/json");
        });
        AppCoordinator coordinator;
        MainWindowDriver window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        // No settings were saved, so the window opens in the set-up. Its view model is read
        // directly to check that what is picked on screen arrives there.
        SetupViewModel& setup = *coordinator.setupViewModel();
        QVERIFY(window.click(u"providerCard_ollama"_s));
        QVERIFY(window.click(u"continueButton"_s));
        QTRY_VERIFY(window.shown(u"modelMenuButton"_s));
        QVERIFY(!window.shown(u"modelField"_s));  // the cloud layout's name field

        window.type(u"addressField"_s, ollama.baseURL());
        QTRY_VERIFY(window.shown(u"modelRefreshButton"_s)->isEnabled());
        QVERIFY(window.click(u"modelRefreshButton"_s));
        // The status symbol is text drawn as a glyph, so the expected name goes through the same
        // glyph table. Waiting for the checkmark ensures that the list has arrived before the menu
        // is opened.
        QTRY_COMPARE(window.shown(u"modelStatusSymbol"_s)->property("text").toString(),
                     SymbolGlyphs::glyph(u"checkmark.circle.fill"_s));

        QVERIFY(window.click(u"modelMenuButton"_s));
        QTRY_VERIFY(window.shown(u"modelItem_qwen:7b"_s));
        // The size is counted in units of 1024: 4661224676 / 1073741824 is about 4.34, shown as
        // 4.3 GB. Units of 1000 would give 4.7.
        QVERIFY(textOf(window, u"modelItem_llama3:8b"_s).contains(u"4.3 GB (8B)"_s));
        // Being shown is enough to read an entry's text; the click waits until the entry has
        // settled as well.
        QTRY_VERIFY(window.settled(u"modelItem_qwen:7b"_s));
        QVERIFY(window.click(u"modelItem_qwen:7b"_s));
        QTRY_COMPARE(setup.modelName(), u"qwen:7b"_s);
        QCOMPARE(textOf(window, u"modelMenuLabel"_s), u"qwen:7b"_s);

        // A name typed by hand.
        QVERIFY(window.click(u"modelMenuButton"_s));
        QTRY_VERIFY(window.settled(u"manualEntryItem"_s));
        QVERIFY(window.click(u"manualEntryItem"_s));
        QTRY_VERIFY(window.shown(u"manualModelField"_s));
        window.type(u"manualModelField"_s, u"mistral"_s);
        // Compared without waiting: the typed name counts as it is entered, with no confirming
        // step.
        QCOMPARE(setup.modelName(), u"mistral"_s);
    }

    void theProviderTestSheetRunsTheProbe()
    {
        TestDataFolder data;
        FakeHttpServer server;
        // No reply holds a tool call, so the step that tries tools cannot pass while the other
        // four do. That is where the 4/5 below comes from.
        server.setHandler([](const FakeHttpServer::Request& request) {
            if (request.json().contains(u"tools"_s))
                return FakeHttpServer::Response::text(200, R"({"choices":[{"finish_reason":"stop"}]})", "application/json");
            return FakeHttpServer::Response::text(200, R"({"choices":[{"finish_reason":"stop"}]})", "application/json");
        });
        {
            TovimbleSettingsStore store(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
            store.editSettings([&](TovimbleSettings& settings) {
                ProviderFixtures::useFakeProvider(settings, ModelProvider::custom, server.baseURL(), true);
                settings.hasCompletedSetup = true;
            });
            QVERIFY(store.save());
        }
        AppCoordinator coordinator;
        MainWindowDriver window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        // Reached from the settings window's Model tab.
        QTRY_VERIFY(window.shown(u"settingsButton"_s));
        QVERIFY(window.click(u"settingsButton"_s));
        QTRY_VERIFY(window.shown(u"tabModel"_s));
        QVERIFY(window.click(u"tabModel"_s));
        QTRY_VERIFY(window.shown(u"testProviderButton"_s));
        QVERIFY(window.click(u"testProviderButton"_s));

        // Fresh: each step's own question, no summary.
        QTRY_VERIFY(window.shown(u"runProviderTestButton"_s));
        // Only the end is compared, as the label may have something in front of its words; the
        // text during a run is compared whole.
        QCOMPARE(textOf(window, u"runProviderTestButton"_s).endsWith(u"Run Test"_s), true);
        QVERIFY(!window.shown(u"providerTestSummary"_s));
        QList<QQuickItem*> details;
        // These pointers are read again after the run, so the sheet has to update its five step
        // items in place. Replacing them would leave the list dangling.
        MainWindowDriver::collect(window.window->contentItem(), u"stepDetail"_s, details);
        QCOMPARE(details.size(), 5);
        QCOMPARE(details.first()->property("text").toString(), u"Can we reach the API server?"_s);

        QVERIFY(window.click(u"runProviderTestButton"_s));
        // Neither line retries: the click itself must switch the button and reset the count to
        // 0/5, before any result comes in.
        QCOMPARE(textOf(window, u"runProviderTestButton"_s), u"Testing..."_s);
        QCOMPARE(textOf(window, u"providerTestSummary"_s), u"0/5 passed"_s);
        QTRY_VERIFY(textOf(window, u"runProviderTestButton"_s).endsWith(u"Re-test"_s));
        QCOMPARE(textOf(window, u"providerTestSummary"_s), u"4/5 passed"_s);
        // The items keep the order of the steps: the last is the tool step, and index 2, the
        // third, now shows the model's name in place of its question.
        QCOMPARE(details.last()->property("text").toString(), u"Model may not support tool use"_s);
        QCOMPARE(details.at(2)->property("text").toString(), u"test-model"_s);
        // A lower bound only: the five steps may share a request, and further requests do no harm.
        QVERIFY(server.requestCount() >= 4);

        QVERIFY(window.click(u"providerTestDoneButton"_s));
        QTRY_VERIFY(!window.shown(u"runProviderTestButton"_s));
    }
};

TOVIMBLE_TEST(MainWindowViewsTest)
#include "MainWindowViewsTest.moc"
