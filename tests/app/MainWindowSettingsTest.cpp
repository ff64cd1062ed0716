#include "app/AppCoordinator.h"
#include "app/TovimbleApp.h"
#include "core/AppSupportDirectory.h"
#include "health/AppNotifications.h"
#include "health/HealthCheckService.h"
#include "localserver/DevicePairingManager.h"
#include "settings/TovimbleSettingsStore.h"

#include "AwaitTask.h"
#include "QuickViewFixture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTest>
#include <QWheelEvent>

using namespace Qt::StringLiterals;

// The settings window reached from the main window's sidebar.
class MainWindowSettingsTest : public QObject {
    Q_OBJECT

    static QQuickItem* shown(QQuickWindow* window, const QString& name)
    {
        return shownItem(window->contentItem(), name);
    }
    static bool click(QQuickWindow* window, const QString& name) { return clickItem(shown(window, name)); }
    // The visible item of that name showing that text.
    static QQuickItem* shownWithText(QQuickItem* item, const QString& name, const QString& text)
    {
        if (item->objectName() == name && item->isVisible() && item->property("text").toString() == text)
            return item;
        for (QQuickItem* child : item->childItems()) {
            if (QQuickItem* found = shownWithText(child, name, text))
                return found;
        }
        return nullptr;
    }

    // A finished setup with a local provider nothing answers at, then the
    // app and its main window.
    struct App {
        TestDataFolder data;
        std::unique_ptr<AppCoordinator> coordinator;
        QQmlApplicationEngine engine;
        QQuickWindow* window = nullptr;

        App()
        {
            TovimbleSettingsStore store(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
            store.editSettings([](TovimbleSettings& s) {
                s.modelProvider = ModelProvider::ollama;
                s.authMethod = AuthMethod::none;
                s.apiBaseURL = u"http://127.0.0.1:9"_s;
                s.hasCompletedSetup = true;
            });
            if (!store.save())
                qFatal("settings not saved");
            coordinator = std::make_unique<AppCoordinator>();
            if (TovimbleApp::loadMainWindow(engine, *coordinator))
                window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        }
        bool ready() const { return window && QTest::qWaitForWindowExposed(window); }
    };

    // One notch of the wheel down over a scroll view, as a mouse sends it;
    // true once its content moved and settled.
    static bool wheelDown(QQuickWindow* window, QQuickItem* scroll)
    {
        auto* flick = scroll ? scroll->property("contentItem").value<QQuickItem*>() : nullptr;
        if (!flick)
            return false;
        const QPoint at = scroll->mapToScene(QPointF(scroll->width() / 2, 40)).toPoint();
        const qreal before = flick->property("contentY").toReal();
        QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // On the clock of the test's mouse events: a flickable reads the
        // wheel's speed from the time since the last event it saw.
        QTest::lastMouseTimestamp += 50;
        wheel.setTimestamp(ulong(QTest::lastMouseTimestamp));
        QCoreApplication::sendEvent(window, &wheel);
        return QTest::qWaitFor([&] { return flick->property("contentY").toReal() > before; })
            && QTest::qWaitFor([&] { return !flick->property("moving").toBool(); });
    }

    // The shown texts with a letter under `item`, as they read, each with
    // whether it is written in a markup (Markdown, HTML).
    struct ShownText {
        QString text;
        bool marked = false;
    };
    static void shownTexts(QQuickItem* item, QList<ShownText>& texts)
    {
        if (!item->isVisible())
            return;
        if (item->inherits("QQuickText")) {
            const QString text = item->property("text").toString().simplified();
            const int format = item->property("textFormat").toInt();
            if (std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.isLetter(); }))
                texts.append({text, format == Qt::MarkdownText || format == Qt::RichText
                                        || (format != Qt::PlainText && Qt::mightBeRichText(text))});
        }
        for (QQuickItem* child : item->childItems())
            shownTexts(child, texts);
    }
    static void collectNamed(QQuickItem* item, const QString& name, QList<QQuickItem*>& found)
    {
        if (item->objectName() == name && item->isVisible())
            found.append(item);
        for (QQuickItem* child : item->childItems())
            collectNamed(child, name, found);
    }
    static QVariantList searchResults(QObject* settings, const QString& query)
    {
        settings->setProperty("searchText", query);
        return settings->property("searchResults").toList();
    }
    // Opens the settings window from the sidebar; its view model.
    static QObject* openSettings(QQuickWindow* window)
    {
        // Shown, and within the window once a resize has laid it out again.
        const auto placed = [window] {
            QQuickItem* button = shown(window, u"settingsButton"_s);
            return button && button->mapToScene(QPointF(0, button->height())).y() <= window->height();
        };
        if (!QTest::qWaitFor(placed))
            return nullptr;
        if (!click(window, u"settingsButton"_s) || !QTest::qWaitFor([&] { return shown(window, u"settingsView"_s); }))
            return nullptr;
        return shown(window, u"settingsView"_s)->property("viewModel").value<QObject*>();
    }

private slots:
    void theSidebarsSettingsButtonOpensTheWindowAndDoneSaves()
    {
        App app;
        QVERIFY(app.ready());
        AppCoordinator& coordinator = *app.coordinator;
        QQuickWindow* window = app.window;

        QTRY_VERIFY(shown(window, u"settingsButton"_s));
        QVERIFY(click(window, u"settingsButton"_s));
        QTRY_VERIFY(shown(window, u"settingsView"_s));
        QVERIFY(shown(window, u"assistantNameField"_s));  // the General tab first

        // An edit, then "Done": written, and the sheet closes.
        QQuickItem* name = shown(window, u"assistantNameField"_s);
        name->forceActiveFocus();
        QMetaObject::invokeMethod(name, "selectAll");
        for (QChar character : u"Ada"_s)
            QTest::keyClick(window, character.toLatin1());
        QVERIFY(click(window, u"doneButton"_s));
        QTRY_VERIFY(!shown(window, u"settingsView"_s));
        const QJsonObject saved = QJsonDocument::fromJson([&] {
            QFile file(coordinator.settingsStore()->fileURL());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }()).object();
        QCOMPARE(saved.value(u"assistantName"_s).toString(), u"Ada"_s);

        // Opened again: a fresh window on the General tab.
        QVERIFY(click(window, u"settingsButton"_s));
        QTRY_VERIFY(shown(window, u"settingsView"_s));
        QVERIFY(shown(window, u"assistantNameField"_s));

        // The budget dashboard is a sheet of the Diagnostics tab.
        QVERIFY(click(window, u"tabDiagnostics"_s));
        QTRY_VERIFY(shown(window, u"budgetRow"_s));
        QVERIFY(shown(window, u"vmReadinessRow"_s));
        QVERIFY(shown(window, u"cachePanel"_s));
        QVERIFY(click(window, u"budgetRow"_s));
        QTRY_VERIFY(shown(window, u"perConversationCap"_s));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!shown(window, u"perConversationCap"_s));
        QVERIFY(shown(window, u"settingsView"_s));

        // Escape closes the window as "Done" does: the edit is saved.
        QVERIFY(click(window, u"tabGeneral"_s));
        QTRY_VERIFY(shown(window, u"assistantNameField"_s));
        name = shown(window, u"assistantNameField"_s);
        name->forceActiveFocus();
        QMetaObject::invokeMethod(name, "selectAll");
        for (QChar character : u"Bea"_s)
            QTest::keyClick(window, character.toLatin1());
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!shown(window, u"settingsView"_s));
        QFile file(coordinator.settingsStore()->fileURL());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value(u"assistantName"_s).toString(), u"Bea"_s);
    }

    // The e-mail app's "Open Settings" posts the notice with its tab: the
    // window opens where the account is set, and the gear still opens General.
    void aNoticeNamingATabOpensTheSettingsThere()
    {
        App app;
        QVERIFY(app.ready());
        QQuickWindow* window = app.window;
        QTRY_VERIFY(shown(window, u"settingsButton"_s));

        app.coordinator->notifications()->post(AppNotifications::kOpenSettings, u"Tools"_s);
        QTRY_VERIFY(shown(window, u"settingsView"_s));
        QTRY_VERIFY(shown(window, u"emailProviderPicker"_s));
        QVERIFY(!shown(window, u"assistantNameField"_s));
        QVERIFY(click(window, u"doneButton"_s));
        QTRY_VERIFY(!shown(window, u"settingsView"_s));

        QVERIFY(click(window, u"settingsButton"_s));
        QTRY_VERIFY(shown(window, u"settingsView"_s));
        QVERIFY(shown(window, u"assistantNameField"_s));
    }

    // The Diagnostics tab's links, top to bottom, each opening its screen
    // over the settings window; the Model tab's picker and provider test.
    void theSettingsTabsOpenTheDiagnosticScreens()
    {
        App app;
        QVERIFY(app.ready());
        AppCoordinator& coordinator = *app.coordinator;
        QQuickWindow* window = app.window;
        QTRY_VERIFY(shown(window, u"settingsButton"_s));
        QVERIFY(click(window, u"settingsButton"_s));
        QTRY_VERIFY(shown(window, u"settingsView"_s));

        QVERIFY(click(window, u"tabDiagnostics"_s));
        QTRY_VERIFY(shown(window, u"healthCheckRow"_s));
        const QStringList order{u"healthCheckRow"_s, u"toolAuditRow"_s, u"cachePanel"_s,
                                u"vmReadinessRow"_s, u"evalsRow"_s, u"budgetRow"_s};
        qreal above = -1;
        for (const QString& name : order) {
            QQuickItem* row = shown(window, name);
            QVERIFY2(row, qPrintable(name));
            const qreal y = row->mapToScene(QPointF()).y();
            QVERIFY2(y > above, qPrintable(name));
            above = y;
        }

        // Each link opens its screen; closing it leaves the settings open.
        // The health check runs on opening and can be left once it ends.
        QVERIFY(click(window, u"healthCheckRow"_s));
        QTRY_VERIFY(shown(window, u"healthCheckRows"_s));
        QTRY_VERIFY(!coordinator.healthCheck()->isRunning());
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!shown(window, u"healthCheckRows"_s));
        QVERIFY(shown(window, u"settingsView"_s));
        // The failed provider's "Settings" leads to the tab that holds the provider.
        QVERIFY(click(window, u"healthCheckRow"_s));
        QTRY_VERIFY(shown(window, u"healthCheckRows"_s));
        QTRY_VERIFY(!coordinator.healthCheck()->isRunning());
        QQuickItem* settingsFix = nullptr;
        QTRY_VERIFY(settingsFix = shownWithText(window->contentItem(), u"fixButton"_s, u"Settings"_s));
        QVERIFY(clickItem(settingsFix));
        QTRY_VERIFY(!shown(window, u"healthCheckRows"_s));
        QTRY_VERIFY(shown(window, u"settingsModelPicker"_s));
        QVERIFY(click(window, u"tabDiagnostics"_s));
        QTRY_VERIFY(shown(window, u"toolAuditRow"_s));
        QVERIFY(click(window, u"toolAuditRow"_s));
        QTRY_VERIFY(shown(window, u"toolAuditPanel"_s));
        QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(4, 4));  // it has no button: a click beside it
        QTRY_VERIFY(!shown(window, u"toolAuditPanel"_s));
        QVERIFY(shown(window, u"settingsView"_s));
        QVERIFY(click(window, u"evalsRow"_s));
        QTRY_VERIFY(shown(window, u"evalsRunButton"_s));
        QVERIFY(click(window, u"evalsDoneButton"_s));
        QTRY_VERIFY(!shown(window, u"evalsRunButton"_s));
        QVERIFY(shown(window, u"settingsView"_s));

        // The Model tab: the model picker's local layout, then the provider test.
        QVERIFY(click(window, u"tabModel"_s));
        QTRY_VERIFY(shown(window, u"settingsModelPicker"_s));
        QVERIFY(!shown(window, u"modelField"_s));  // the cloud layout's name field
        // Each field says what it takes.
        QVERIFY(shown(window, u"baseURLField"_s));
        QCOMPARE(shown(window, u"baseURLLabel"_s)->property("text").toString(), u"Server address"_s);
        QCOMPARE(bool(shown(window, u"apiKeyLabel"_s)), bool(shown(window, u"apiKeyField"_s)));
        QVERIFY(click(window, u"testProviderButton"_s));
        QTRY_VERIFY(shown(window, u"runProviderTestButton"_s));
        QVERIFY(click(window, u"providerTestDoneButton"_s));
        QTRY_VERIFY(!shown(window, u"runProviderTestButton"_s));
        QVERIFY(shown(window, u"settingsView"_s));
    }

    // Escape closes each screen the Diagnostics tab opens over the settings
    // window, and leaves the settings open.
    void theDiagnosticScreensCloseOnEscape_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("sheet");
        QTest::newRow("Tool Audit Log") << u"toolAuditRow"_s << u"toolAuditSheet"_s;
        QTest::newRow("VM Readiness") << u"vmReadinessRow"_s << u"settingsReadinessSheet"_s;
        QTest::newRow("Agent Evals") << u"evalsRow"_s << u"settingsEvalsSheet"_s;
    }
    void theDiagnosticScreensCloseOnEscape()
    {
        QFETCH(QString, row);
        QFETCH(QString, sheet);
        App app;
        QVERIFY(app.ready());
        QQuickWindow* window = app.window;
        QVERIFY(openSettings(window));
        QVERIFY(click(window, u"tabDiagnostics"_s));
        waitUntil([&] { return shown(window, row) != nullptr; }, "the screen's row");
        QObject* screen = window->findChild<QObject*>(sheet);
        QVERIFY(screen);
        QVERIFY(click(window, row));
        waitUntil([&] { return screen->property("opened").toBool(); }, "the screen open");
        QTest::keyClick(window, Qt::Key_Escape);
        waitUntil([&] { return !screen->property("visible").toBool(); }, "the screen closed");
        QVERIFY(shown(window, u"settingsView"_s));
    }

    // The settings search reads the tabs' own pages: in the window the app
    // opens, with every service it has, a word of each text that a tab
    // shows finds that text on that tab.
    void theSearchFindsEveryTextTheTabsShow()
    {
        App app;
        QVERIFY(app.ready());
        QQuickWindow* window = app.window;
        QObject* settings = openSettings(window);
        QVERIFY(settings);

        QList<std::pair<QString, ShownText>> texts;
        for (const QString& tab : {u"General"_s, u"Model"_s, u"Tools"_s, u"Diagnostics"_s}) {
            QVERIFY(click(window, u"tab"_s + tab));
            QTRY_COMPARE(settings->property("selectedTab").toString(), tab);
            QQuickItem* page = nullptr;
            QTRY_VERIFY(page = shown(window, u"tabLoader"_s)->property("item").value<QQuickItem*>());
            // The keyring's, the crash logs' and the accessibility bus's
            // answers are in: a text shown while one is awaited changes
            // under the search.
            QList<ShownText> shownHere;
            QTRY_VERIFY([&] {
                shownHere.clear();
                shownTexts(page, shownHere);
                return std::none_of(shownHere.cbegin(), shownHere.cend(), [](const ShownText& shown) {
                    return shown.text == u"Reading crash logs…"_s || shown.text == u"Reading the stored key…"_s
                           || shown.text == u"Checking the accessibility bus…"_s;
                });
            }());
            QVERIFY2(shownHere.size() > 2, qPrintable(tab));
            for (const ShownText& text : std::as_const(shownHere))
                texts.append({tab, text});
        }

        // Typed, the search begins: it reads the pages as they are now.
        QVERIFY(click(window, u"searchField"_s));
        QTest::keyClick(window, Qt::Key_A);
        QTRY_VERIFY(shown(window, u"searchMatch"_s));
        static const QRegularExpression notAWord(u"[^\\p{L}\\p{N}]+"_s);
        for (const auto& [tab, shownText] : std::as_const(texts)) {
            QString word;
            for (const QString& part : shownText.text.split(notAWord, Qt::SkipEmptyParts)) {
                if (part.size() > word.size())
                    word = part;
            }
            const QVariantList results = searchResults(settings, word);
            const bool found = std::any_of(results.cbegin(), results.cend(), [&](const QVariant& result) {
                const QVariantMap match = result.toMap();
                const QString label = match.value(u"label"_s).toString();
                return match.value(u"tab"_s).toString() == tab
                    && (shownText.marked ? label.contains(word, Qt::CaseInsensitive) : label == shownText.text);
            });
            QVERIFY2(found, qPrintable(tab + u": "_s + shownText.text + u" (by \""_s + word + u"\")"_s));
        }
    }

    // The words a newcomer looked for find their settings, and choosing
    // one opens its tab with the setting in view.
    void theSearchFindsWhatANewcomerLookedFor()
    {
        App app;
        QVERIFY(app.ready());
        QQuickWindow* window = app.window;
        QObject* settings = openSettings(window);
        QVERIFY(settings);
        QQuickItem* scroll = shown(window, u"settingsScroll"_s);
        QVERIFY(scroll);

        struct Look {
            QString query;
            QString path;     // of a match
            QString section;  // the section in view once the first such match is chosen
        };
        const QList<Look> looks{
            {u"web search"_s, u"Tools > Web Search"_s, {}},
            {u"slack"_s, u"Tools > Chat Platforms"_s, u"chatPlatformsSection"_s},
            {u"password"_s, u"Tools > Email Account"_s, u"emailAccountSection"_s},
            {u"smtp"_s, u"Tools > Email Account"_s, u"emailAccountSection"_s},
            {u"phone"_s, u"Tools > Local Network Access"_s, u"localNetworkSection"_s},
            {u"critique"_s, u"General > Self-Critique"_s, {}},
        };
        for (const Look& look : looks) {
            QQuickItem* field = shown(window, u"searchField"_s);
            QVERIFY(field);
            field->forceActiveFocus();
            QMetaObject::invokeMethod(field, "selectAll");
            QTest::keyClick(window, Qt::Key_Backspace);
            for (QChar character : look.query)
                QTest::keyClick(window, character.toLatin1());
            QTRY_VERIFY2(shown(window, u"searchMatch"_s), qPrintable(look.query));
            const QVariantList results = settings->property("searchResults").toList();
            const auto match = std::find_if(results.cbegin(), results.cend(), [&](const QVariant& result) {
                return result.toMap().value(u"path"_s).toString() == look.path;
            });
            QVERIFY2(match != results.cend(), qPrintable(look.query));
            if (look.section.isEmpty())
                continue;
            // Its row, brought into the list's view, is clicked.
            const int index = int(match - results.cbegin());
            QQuickItem* list = shown(window, u"searchMatchList"_s);
            QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 2)));
            QQuickItem* row = nullptr;
            QTRY_VERIFY(row = [&]() -> QQuickItem* {
                QList<QQuickItem*> rows;
                collectNamed(list, u"searchMatch"_s, rows);
                for (QQuickItem* candidate : rows) {
                    if (candidate->property("index").toInt() == index)
                        return candidate;
                }
                return nullptr;
            }());
            QVERIFY(clickItem(row));
            QTRY_VERIFY(!shown(window, u"searchMatch"_s));
            QCOMPARE(settings->property("selectedTab").toString(), look.path.section(u" > "_s, 0, 0));
            QQuickItem* section = shown(window, look.section);
            QVERIFY2(section, qPrintable(look.section));
            QTRY_VERIFY2(section->mapToItem(scroll, QPointF(0, section->height())).y() > 0
                             && section->mapToItem(scroll, QPointF(0, 0)).y() < scroll->height(),
                         qPrintable(look.query));
        }

        // The stopped server's pairing PIN is on its page, hidden: a search
        // for it finds nothing, so no match shows it.
        const QString pin = app.coordinator->pairingManager()->currentPIN();
        QCOMPARE(pin.size(), 6);
        QVERIFY(!searchResults(settings, u"local server"_s).isEmpty());  // the section is read
        QCOMPARE(searchResults(settings, pin), QVariantList());
    }

    // The budget dashboard at the window's first size and at the smallest
    // it allows: its ranges, its choices at a cap and its caps read whole,
    // none over its neighbour.
    void theBudgetDashboardsControlsReadWhole()
    {
        App app;
        QVERIFY(app.ready());
        QQuickWindow* window = app.window;
        const QSize first = window->size();
        for (const QSize size : {first, window->minimumSize()}) {
            window->resize(size);
            QTRY_COMPARE(window->size(), size);
            QVERIFY(openSettings(window));
            QVERIFY(click(window, u"tabDiagnostics"_s));
            QQuickItem* row = nullptr;
            QTRY_VERIFY(row = shown(window, u"budgetRow"_s));
            // Below the fold on the smallest window: the wheel brings it up.
            for (int step = 0; step < 20 && row->mapToScene(QPointF(0, row->height())).y() > window->height(); ++step)
                QVERIFY(wheelDown(window, shown(window, u"settingsScroll"_s)));
            QVERIFY(clickItem(row));
            QTRY_VERIFY(shown(window, u"rangePicker"_s));
            for (const QString& name : {u"rangePicker"_s, u"onExceedRow"_s, u"capsGrid"_s}) {
                QQuickItem* controls = shown(window, name);
                QVERIFY2(controls, qPrintable(name));
                // Laid out within the test's wait, once the sheet is placed.
                QTRY_VERIFY2(textsNotShownWhole(controls).isEmpty(),
                             qPrintable(QString::number(size.width()) + u"×"_s + QString::number(size.height())
                                        + u": "_s + textsNotShownWhole(controls).join(u"; "_s)));
            }
            QTest::keyClick(window, Qt::Key_Escape);
            QTRY_VERIFY(!shown(window, u"rangePicker"_s));
            QVERIFY(click(window, u"doneButton"_s));
            QTRY_VERIFY(!shown(window, u"settingsView"_s));
        }
    }

    // The Tools tab's "Platform Gateway" row opens the gateway's sheet;
    // with the gateway on, the row counts the platforms connected.
    void theToolsTabsGatewayRowOpensItsSheet()
    {
        App app;
        QVERIFY(app.ready());
        QQuickWindow* window = app.window;
        QTRY_VERIFY(shown(window, u"settingsButton"_s));
        QVERIFY(click(window, u"settingsButton"_s));
        QTRY_VERIFY(shown(window, u"settingsView"_s));
        QVERIFY(click(window, u"tabTools"_s));
        QQuickItem* row = nullptr;
        QTRY_VERIFY(row = shown(window, u"platformGatewayRow"_s));
        QVERIFY(!shown(window, u"platformGatewayBadge"_s));

        // Below the fold on a small window: the wheel brings it up.
        QQuickItem* scroll = shown(window, u"settingsScroll"_s);
        QVERIFY(scroll);
        for (int step = 0; step < 60 && row->mapToScene(QPointF(0, row->height())).y() > window->height(); ++step)
            QVERIFY(wheelDown(window, scroll));
        QVERIFY(row->mapToScene(QPointF(0, row->height())).y() <= window->height());

        QVERIFY(clickItem(row));
        QQuickItem* enable = nullptr;
        QTRY_VERIFY(enable = shown(window, u"gatewayEnabledSwitch"_s));
        QVERIFY(clickItem(enable));
        QTRY_VERIFY(shown(window, u"gatewayCard_telegram"_s));
        QCOMPARE(shown(window, u"platformGatewayBadgeText"_s)->property("text").toString(), u"0 connected"_s);
        // The sheet over the settings takes the wheel too: the settings
        // sheet stands back while it is open.
        QObject* settingsSheet = window->findChild<QObject*>(u"settingsSheet"_s);
        QVERIFY(settingsSheet);
        QTRY_VERIFY(!settingsSheet->property("modal").toBool());
        QVERIFY(wheelDown(window, shown(window, u"gatewayScroll"_s)));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!shown(window, u"gatewayEnabledSwitch"_s));
        QVERIFY(shown(window, u"settingsView"_s));
        QVERIFY(app.coordinator->settingsStore()->settings().platformGateway.isEnabled);
    }
};

TOVIMBLE_TEST(MainWindowSettingsTest)
#include "MainWindowSettingsTest.moc"
