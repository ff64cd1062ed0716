#include "providers/OAuthManager.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/GeneralSettingsViewModel.h"
#include "settingswindow/ModelSettingsViewModel.h"
#include "settingswindow/ProfileEditorViewModel.h"
#include "settingswindow/SettingsViewModel.h"
#include "settingswindow/WebSearchSettingsViewModel.h"
#include "settingswindow/WorkspaceSettingsViewModel.h"

#include "QuickViewFixture.h"
#include "SettingsTestSupport.h"
#include "SettingsWindowDriver.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

QJsonObject settingsFile(const TovimbleSettingsStore& store)
{
    return QJsonDocument::fromJson(fileBytes(store.fileURL())).object();
}

int providerIndex(ModelProvider provider)
{
    const auto& all = allModelProviders();
    return int(std::find(all.begin(), all.end(), provider) - all.begin());
}

}  // namespace

// The settings window as a person uses it: tabs and their controls change
// the live settings, "Done" writes "settings.json" and the keyring, and
// stays open when that fails.
class SettingsWindowTest : public QObject {
    Q_OBJECT

private slots:
    // The Workspace section without an organizer or folder manager: its
    // switches and root edit the settings, a root that cannot be used is
    // named, and the actions that need the services stay off.
    void workspaceSectionEditsTheSettings()
    {
        TestDataFolder data;
        KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(data.path(), keychain);
        QNetworkAccessManager session;
        SettingsViewModel viewModel(SettingsServices{&store, &keychain, &session});
        SettingsWindow window(viewModel);
        QVERIFY(window.ready());
        QVERIFY(window.click(u"tabTools"_s));
        QTRY_VERIFY(window.shown(u"workspaceRootField"_s));
        QVERIFY(window.shown(u"noFolders"_s));
        QVERIFY(!window.shown(u"addFolderButton"_s)->isEnabled());
        QVERIFY(!window.shown(u"organizeNowButton"_s)->isEnabled());
        QVERIFY(!window.shown(u"workspaceRootProblem"_s));

        // A refused root stays in the field, says why, and is never saved:
        // the code editor's project and the test harness would use it.
        QVERIFY(window.type(u"workspaceRootField"_s, u"/etc/x"_s));
        // Emptied (the default) on the way, never any of "/", "/e", … "/etc/x".
        QCOMPARE(store.settings().workspaceRoot, QString());
        QTRY_VERIFY(window.shown(u"workspaceRootProblem"_s));
        QVERIFY(window.text(u"workspaceRootProblem"_s).startsWith(u"Not saved: "_s));
        QVERIFY(window.text(u"workspaceRootProblem"_s).contains(u"/root/Workspace"_s));
        QCOMPARE(window.text(u"workspaceRootField"_s), u"/etc/x"_s);
        QCOMPARE(viewModel.workspace()->autoSaveCaption(), u"Writes each conversation to /root/Workspace/Chats as Markdown"_s);
        QVERIFY(window.type(u"workspaceRootField"_s, u"/root/ws"_s));
        QTRY_VERIFY(!window.shown(u"workspaceRootProblem"_s));
        QCOMPARE(store.settings().workspaceRoot, u"/root/ws"_s);

        QVERIFY(store.settings().autoOrganizeEnabled);
        QVERIFY(window.click(u"autoOrganizeSwitch"_s));
        QVERIFY(!store.settings().autoOrganizeEnabled);
    }

    void organizeOutcomes_data()
    {
        QTest::addColumn<int>("moves");
        QTest::addColumn<int>("skipped");
        QTest::addColumn<int>("errors");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << 0 << 0 << 0 << u"Nothing to organize \u2014 0 file(s) already in place."_s;
        QTest::newRow("moved") << 3 << 1 << 0 << u"Moved 3 file(s)."_s;
        QTest::newRow("errors only") << 0 << 0 << 2 << u"Moved 0, 2 error(s)."_s;
        QTest::newRow("both") << 2 << 0 << 1 << u"Moved 2, 1 error(s)."_s;
    }
    void organizeOutcomes()
    {
        QFETCH(int, moves);
        QFETCH(int, skipped);
        QFETCH(int, errors);
        QFETCH(QString, text);
        QCOMPARE(WorkspaceSettingsViewModel::organizeOutcome(moves, skipped, errors), text);
    }

    void doneWritesWhatTheTabsChanged()
    {
        TestDataFolder data;
        KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(data.path(), keychain);
        QNetworkAccessManager session;
        SettingsViewModel viewModel(SettingsServices{&store, &keychain, &session});
        SettingsWindow window(viewModel);
        QVERIFY(window.ready());
        QSignalSpy closed(&viewModel, &SettingsViewModel::closeRequested);

        // General.
        QVERIFY(window.type(u"assistantNameField"_s, u"Ada"_s));
        QVERIFY(window.click(u"groundingOption2"_s));
        QCOMPARE(window.text(u"groundingDescription"_s),
                 GeneralSettingsViewModel::groundingOptions().at(2).toMap().value(u"description"_s).toString());
        QVERIFY(window.click(u"selfCritiqueOption0"_s));
        QCOMPARE(store.settings().assistantName, u"Ada"_s);  // in effect at once

        // Tools: an app switched on, the memory update mode.
        QVERIFY(window.click(u"tabTools"_s));
        QTRY_VERIFY(window.shown(u"app_history"_s));
        QVERIFY(window.click(u"app_history"_s));
        QVERIFY(window.click(u"memoryUpdateOption2"_s));

        // Model: a provider and its key.
        QVERIFY(window.click(u"tabModel"_s));
        QTRY_VERIFY(window.shown(u"providerPicker"_s));
        QVERIFY(window.choose(u"providerPicker"_s, providerIndex(ModelProvider::deepseek)));
        QTRY_VERIFY(!viewModel.model()->isLoadingKey());
        QVERIFY(window.type(u"apiKeyField"_s, u"sk-deep"_s));
        // The model picker's name field of a cloud provider.
        QVERIFY(window.type(u"modelField"_s, u"deepseek-reasoner"_s));
        QCOMPARE(store.settings().modelName, u"deepseek-reasoner"_s);
        // A window given no app services offers no provider test and no
        // links to the screens they drive.
        QVERIFY(!window.shown(u"testProviderButton"_s));
        QVERIFY(window.click(u"tabDiagnostics"_s));
        QTRY_VERIFY(window.shown(u"noCrashLogs"_s));
        for (const QString& row : {u"healthCheckRow"_s, u"toolAuditRow"_s, u"evalsRow"_s})
            QVERIFY2(!window.shown(row), qPrintable(row));

        QVERIFY(!QFile::exists(store.fileURL()));  // nothing written before "Done"
        QVERIFY(window.click(u"doneButton"_s));
        QCOMPARE(closed.count(), 1);

        const QJsonObject saved = settingsFile(store);
        QCOMPARE(saved.value(u"assistantName"_s).toString(), u"Ada"_s);
        QCOMPARE(saved.value(u"groundingMode"_s).toString(), u"pre_send"_s);
        QCOMPARE(saved.value(u"selfCritiqueMode"_s).toString(), u"off"_s);
        QCOMPARE(saved.value(u"memoryUpdateMode"_s).toString(), u"toolOnly"_s);
        QCOMPARE(saved.value(u"modelProvider"_s).toString(), u"deepseek"_s);
        QCOMPARE(saved.value(u"modelName"_s).toString(), u"deepseek-reasoner"_s);
        QCOMPARE(saved.value(u"apiKey"_s).toString(), QString());
        QStringList apps;
        for (const QJsonValue& id : saved.value(u"enabledAppIDs"_s).toArray())
            apps.append(id.toString());
        QCOMPARE(apps, TovimbleSettings::defaultEnabledAppIDs() << u"history"_s);
        QCOMPARE(keychain.fetchAPIKey(u"deepseek"_s), std::optional(u"sk-deep"_s));
        QTRY_VERIFY(!viewModel.webSearch()->isLoading());  // no keyring read outlives the keychain
    }

    // A save that fails keeps the window open and says why.
    void doneKeepsTheWindowOpenWhenTheSaveFails()
    {
        TestDataFolder data;
        RefusingKeychain keychain(uniqueTestService());
        TovimbleSettingsStore store(data.path(), keychain);
        QNetworkAccessManager session;
        SettingsViewModel viewModel(SettingsServices{&store, &keychain, &session});
        SettingsWindow window(viewModel);
        QVERIFY(window.ready());
        QSignalSpy closed(&viewModel, &SettingsViewModel::closeRequested);

        viewModel.setSelectedTab(u"Model"_s);
        QTRY_VERIFY(window.shown(u"providerPicker"_s));
        QVERIFY(window.choose(u"providerPicker"_s, providerIndex(ModelProvider::anthropic)));
        QTRY_VERIFY(!viewModel.model()->isLoadingKey());
        QVERIFY(window.type(u"apiKeyField"_s, u"sk-ant-1"_s));
        QVERIFY(!window.shown(u"saveErrorLabel"_s));

        QVERIFY(window.click(u"doneButton"_s));
        QCOMPARE(closed.count(), 0);
        QVERIFY(window.shown(u"saveErrorLabel"_s));
        QVERIFY2(window.text(u"saveErrorLabel"_s).contains(u"API key"_s), qPrintable(window.text(u"saveErrorLabel"_s)));
        QCOMPARE(window.text(u"saveErrorLabel"_s), store.lastSaveErrorText());
        QCOMPARE(store.settings().apiKey, u"sk-ant-1"_s);  // still there to try again
    }

    // Each provider's key field holds that provider's key: a key typed for
    // one vendor is never filed under another.
    void theKeyFieldFollowsTheProvider()
    {
        TestDataFolder data;
        KeychainHelper keychain(uniqueTestService());
        keychain.storeAPIKey(u"sk-ant-stored"_s, u"anthropic"_s);
        keychain.storeAPIKey(u"sk-openai-stored"_s, u"openAI"_s);
        {
            TovimbleSettingsStore first(data.path(), keychain);
            first.editSettings([](TovimbleSettings& s) {
                s.modelProvider = ModelProvider::anthropic;
                s.authMethod = AuthMethod::apiKey;
            });
            QVERIFY(first.save());
        }
        TovimbleSettingsStore store(data.path(), keychain);
        QNetworkAccessManager session;
        SettingsViewModel viewModel(SettingsServices{&store, &keychain, &session});
        SettingsWindow window(viewModel);
        QVERIFY(window.ready());
        viewModel.setSelectedTab(u"Model"_s);
        QTRY_VERIFY(window.shown(u"apiKeyField"_s));
        QCOMPARE(window.text(u"apiKeyField"_s), u"sk-ant-stored"_s);

        QVERIFY(window.type(u"apiKeyField"_s, u"sk-ant-new"_s));
        QVERIFY(window.choose(u"providerPicker"_s, providerIndex(ModelProvider::openAI)));
        QVERIFY(store.settings().apiKey != u"sk-ant-new"_s);
        QTRY_COMPARE(window.text(u"apiKeyField"_s), u"sk-openai-stored"_s);

        // A provider without a stored key shows an empty field.
        QVERIFY(window.choose(u"providerPicker"_s, providerIndex(ModelProvider::deepseek)));
        QTRY_VERIFY(!viewModel.model()->isLoadingKey());
        QCOMPARE(window.text(u"apiKeyField"_s), QString());
        QCOMPARE(store.settings().apiKey, QString());

        // Back to Anthropic: what was typed for it is there again.
        QVERIFY(window.choose(u"providerPicker"_s, providerIndex(ModelProvider::anthropic)));
        QCOMPARE(window.text(u"apiKeyField"_s), u"sk-ant-new"_s);
        QVERIFY(window.choose(u"providerPicker"_s, providerIndex(ModelProvider::openAI)));
        QTRY_VERIFY(!viewModel.model()->isLoadingKey());

        QVERIFY(viewModel.saveAndClose());
        QCOMPARE(keychain.fetchAPIKey(u"openAI"_s), std::optional(u"sk-openai-stored"_s));
        QCOMPARE(keychain.fetchAPIKey(u"anthropic"_s), std::optional(u"sk-ant-new"_s));
        QCOMPARE(keychain.fetchAPIKey(u"deepseek"_s), std::nullopt);
    }

    void modelRowsFollowTheProviderAndMethod_data()
    {
        QTest::addColumn<ModelProvider>("from");
        QTest::addColumn<AuthMethod>("fromMethod");
        QTest::addColumn<ModelProvider>("to");
        QTest::addColumn<AuthMethod>("method");
        QTest::addColumn<QString>("rows");  // a: auth picker, k: key, s: sign-in, b: base address
        QTest::addColumn<QString>("placeholder");

        QTest::newRow("not set up") << ModelProvider::anthropic << AuthMethod::apiKey << ModelProvider::none
                                    << AuthMethod::apiKey << u""_s << QString();
        QTest::newRow("OpenAI after Ollama") << ModelProvider::ollama << AuthMethod::none << ModelProvider::openAI
                                             << AuthMethod::apiKey << u"akb"_s << u"sk-... (or use OAuth login)"_s;
        QTest::newRow("OpenAI keeps OAuth") << ModelProvider::google << AuthMethod::oauth << ModelProvider::openAI
                                            << AuthMethod::oauth << u"asb"_s << u"sk-... (or use OAuth login)"_s;
        QTest::newRow("Anthropic after OAuth") << ModelProvider::openAI << AuthMethod::oauth
                                               << ModelProvider::anthropic << AuthMethod::apiKey << u"kb"_s
                                               << u"sk-ant-..."_s;
        QTest::newRow("local") << ModelProvider::openAI << AuthMethod::apiKey << ModelProvider::lmStudio
                               << AuthMethod::none << u"b"_s << QString();
        QTest::newRow("custom") << ModelProvider::ollama << AuthMethod::none << ModelProvider::custom
                                << AuthMethod::apiKey << u"kb"_s << u"API key (none for a local server)"_s;
    }
    void modelRowsFollowTheProviderAndMethod()
    {
        QFETCH(ModelProvider, from);
        QFETCH(AuthMethod, fromMethod);
        QFETCH(ModelProvider, to);
        QFETCH(AuthMethod, method);
        QFETCH(QString, rows);
        QFETCH(QString, placeholder);

        TestDataFolder data;
        KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(data.path(), keychain);
        store.editSettings([&](TovimbleSettings& s) {
            s.modelProvider = from;
            s.authMethod = fromMethod;
            s.modelName = u"my-model"_s;
            s.apiBaseURL = u"http://127.0.0.1:9"_s;
        });
        QNetworkAccessManager session;
        ModelSettingsViewModel model(store, keychain, session, nullptr);
        model.setProvider(to);
        // No keyring read outlives the keychain, no listing the test.
        QTRY_VERIFY(!model.isLoadingKey() && model.modelListState() != u"Looking for models…"_s);

        QCOMPARE(toString(store.settings().authMethod), toString(method));
        QString shown;
        if (model.showsAuthPicker())
            shown += u'a';
        if (model.showsKeyField())
            shown += u'k';
        if (model.showsSignIn())
            shown += u's';
        if (model.showsBaseURL())
            shown += u'b';
        QCOMPARE(shown, rows);
        QCOMPARE(model.keyPlaceholder(), placeholder);
        // The model and the address stay as they were.
        QCOMPARE(store.settings().modelName, u"my-model"_s);
        QCOMPARE(store.settings().apiBaseURL, u"http://127.0.0.1:9"_s);
    }

    // Without a client identifier the sign-in does not start and says why.
    void googleSignInWithoutAClientIDSaysSo()
    {
        TestDataFolder data;
        KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(data.path(), keychain);
        store.editSettings([](TovimbleSettings& s) {
            s.modelProvider = ModelProvider::google;
            s.authMethod = AuthMethod::oauth;
            s.googleClientID = u"   "_s;
        });
        QNetworkAccessManager session;
        OAuthManager oauth(session, keychain);
        oauth.setSettingsStore(&store);
        ModelSettingsViewModel model(store, keychain, session, &oauth);
        QCOMPARE(model.signInState(), u"signedOut"_s);
        model.logIn();
        QCOMPARE(model.oauthError(), u"OAuth Client ID not configured."_s);
        QCOMPARE(model.signInState(), u"signedOut"_s);

        // Without a sign-in manager: not supported.
        ModelSettingsViewModel withoutManager(store, keychain, session, nullptr);
        withoutManager.logIn();
        QCOMPARE(withoutManager.oauthError(), u"OAuth not supported for Google (Gemini)."_s);
    }

    void generalTabShowsTheCalibratorAndConvertsTheSlider_data()
    {
        QTest::addColumn<qint64>("turns");
        QTest::addColumn<qint64>("asks");
        QTest::addColumn<QString>("askRate");
        QTest::addColumn<QString>("suppressed");
        QTest::newRow("none yet") << qint64(0) << qint64(0) << u"—"_s << u"0"_s;
        QTest::newRow("1 in 3") << qint64(3) << qint64(1) << u"33%"_s << u"2"_s;
        QTest::newRow("2 in 3") << qint64(3) << qint64(2) << u"67%"_s << u"1"_s;
        QTest::newRow("7 in 100") << qint64(100) << qint64(7) << u"7%"_s << u"93"_s;
    }
    void generalTabShowsTheCalibratorAndConvertsTheSlider()
    {
        QFETCH(qint64, turns);
        QFETCH(qint64, asks);
        QFETCH(QString, askRate);
        QFETCH(QString, suppressed);

        TestDataFolder data;
        KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(data.path(), keychain);
        GeneralSettingsViewModel general(store);
        store.editSettings([&](TovimbleSettings& s) {
            s.clarificationTurnsTotal = turns;
            s.clarificationAsksTotal = asks;
        });
        QCOMPARE(general.askRateText(), askRate);
        QCOMPARE(general.suppressedText(), suppressed);
        QCOMPARE(general.totalTurnsText(), QString::number(turns));

        const std::array<std::pair<double, IndependenceLevel>, 4> slider{{
            {0.5, IndependenceLevel::balanced},
            {1.5, IndependenceLevel::bold},
            {-0.4, IndependenceLevel::cautious},
            {3.0, IndependenceLevel::bold},
        }};
        for (const auto& [value, level] : slider) {
            general.setIndependenceSliderValue(value);
            QCOMPARE(toString(store.settings().independenceLevel), toString(level));
        }
        QCOMPARE(general.critiquePassThresholdText(), u"7.0"_s);
        general.setMaxCritiqueIterations(9);
        QCOMPARE(general.maxCritiqueIterationsLabel(), u"Max refinement iterations: 5"_s);
    }

    // A switch per catalogue app; ids of the list without a switch stay.
    void enabledAppsEditTheListInPlace()
    {
        TestDataFolder data;
        KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(data.path(), keychain);
        QNetworkAccessManager session;
        SettingsViewModel viewModel(SettingsServices{&store, &keychain, &session});
        store.editSettings([](TovimbleSettings& s) { s.enabledAppIDs = {u"files"_s, u"mcp_connections"_s, u"files"_s}; });

        QVariantMap files;
        QStringList switches;
        for (const QVariant& app : viewModel.enabledApps()) {
            switches.append(app.toMap().value(u"id"_s).toString());
            if (switches.last() == u"files"_s)
                files = app.toMap();
        }
        QCOMPARE(switches.size(), 12);
        QVERIFY(!switches.contains(u"mcp_connections"_s));
        QVERIFY(files.value(u"enabled"_s).toBool());

        viewModel.setAppEnabled(u"files"_s, true);
        QCOMPARE(store.settings().enabledAppIDs, (QStringList{u"files"_s, u"mcp_connections"_s, u"files"_s}));
        viewModel.setAppEnabled(u"files"_s, false);
        QCOMPARE(store.settings().enabledAppIDs, QStringList{u"mcp_connections"_s});
        viewModel.setAppEnabled(u"history"_s, true);
        QCOMPARE(store.settings().enabledAppIDs, (QStringList{u"mcp_connections"_s, u"history"_s}));
        QVERIFY(!QFile::exists(store.fileURL()));  // nothing saved by a switch
    }

    // Search keys go to the keyring on "Done"; a cleared one is deleted.
    void searchKeysAreStoredAndCleared()
    {
        TestDataFolder data;
        KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(data.path(), keychain);
        QNetworkAccessManager session;
        {
            SettingsViewModel viewModel(SettingsServices{&store, &keychain, &session});
            viewModel.webSearch()->loadKeys();
            QTRY_VERIFY(!viewModel.webSearch()->isLoading());
            QCOMPARE(viewModel.webSearch()->activeServiceText(), u"DuckDuckGo (no key needed)"_s);
            viewModel.webSearch()->setKey(u"tavily"_s, u" tv-1 "_s);
            QCOMPARE(viewModel.webSearch()->activeServiceText(), u"Tavily"_s);
            QVERIFY(viewModel.saveAndClose());
        }
        QCOMPARE(keychain.fetchAPIKey(u"tavily"_s), std::optional(u"tv-1"_s));

        SettingsViewModel again(SettingsServices{&store, &keychain, &session});
        again.webSearch()->loadKeys();
        QTRY_VERIFY(!again.webSearch()->isLoading());
        QCOMPARE(again.webSearch()->keys().value(u"tavily"_s).toString(), u"tv-1"_s);
        again.webSearch()->setKey(u"tavily"_s, QString());
        QVERIFY(again.saveAndClose());
        QCOMPARE(keychain.fetchAPIKey(u"tavily"_s), std::nullopt);
    }
};

TOVIMBLE_TEST(SettingsWindowTest)
#include "SettingsWindowTest.moc"
