#include "app/AppCoordinator.h"
#include "health/AppNotifications.h"
#include "app/ContentViewModel.h"
#include "chat/ChatViewModel.h"
#include "chat/ReplayViewModel.h"
#include "conversation/ConversationFile.h"
#include "conversation/ConversationStore.h"
#include "core/AppSupportDirectory.h"
#include "core/UuidText.h"
#include "health/HealthCheckService.h"
#include "tools/mcp/MCPApproval.h"
#include "settings/TovimbleSettingsStore.h"

#include "FakeHttpServer.h"
#include "FakeReplayStore.h"
#include "ForkFamily.h"
#include "MainWindowDriver.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QClipboard>
#include <QJsonArray>
#include <QFile>
#include <QGuiApplication>
#include <QTest>

using namespace Qt::StringLiterals;

// The main window's sheets and the sidebar's row menu, driven through the
// real QML offscreen.
class MainWindowSheetsTest : public QObject {
    Q_OBJECT

    // A menu opens within frames; a loaded machine draws few of them.
    static constexpr int kMenuWaitMs = 10000;

    // A finished setup and, when asked, a conversation with a fork saved
    // before the app starts; then the app and its window.
    struct Session {
        TestDataFolder data;
        FakeHttpServer server;
        ForkFamily family;
        std::unique_ptr<AppCoordinator> coordinator;
        std::unique_ptr<MainWindowDriver> window;

        explicit Session(bool withFork = false)
        {
            TovimbleSettingsStore store(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
            store.editSettings([&](TovimbleSettings& settings) {
                ProviderFixtures::useFakeProvider(settings, ModelProvider::custom, server.baseURL(), true);
                settings.hasCompletedSetup = true;
            });
            if (!store.save())
                qFatal("settings not saved");
            if (withFork) {
                family = ForkFamily::make();
                for (const Conversation& conversation : {family.parent, family.fork}) {
                    QFile file(appSupportDirectory(u"v2/Conversations"_s) + u'/' + conversationFileName(conversation.id));
                    if (!file.open(QIODevice::WriteOnly) || file.write(encodeConversationFile(conversation)) <= 0)
                        qFatal("cannot write %s", qPrintable(file.fileName()));
                }
            }
            coordinator = std::make_unique<AppCoordinator>();
            window = std::make_unique<MainWindowDriver>(*coordinator);
        }
        ChatViewModel& chat() const { return *coordinator->chatViewModel(); }
        // The window is up and, with a fork, the conversations are listed.
        bool ready() const
        {
            return window->window && QTest::qWaitForWindowExposed(window->window)
                   && QTest::qWaitFor([this] { return chat().hasLoadedConversations(); });
        }
    };

    static QStringList texts(const Conversation& conversation) { return ForkFamily::texts(conversation); }

    // The visible item showing exactly that text (a submenu's entry has no name of its own).
    static QQuickItem* shownWithText(const MainWindowDriver& window, QQuickItem* item, const QString& text)
    {
        if (item->isVisible() && item->property("text").toString().endsWith(text))
            return item;
        for (QQuickItem* child : item->childItems()) {
            if (QQuickItem* found = shownWithText(window, child, text))
                return found;
        }
        return nullptr;
    }
    static bool clickText(const MainWindowDriver& window, const QString& text)
    {
        QQuickItem* target = shownWithText(window, window.window->contentItem(), text);
        if (!target)
            return false;
        QTest::mouseClick(window.window, Qt::LeftButton, {},
                          target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
        return true;
    }
    // Opens the submenu of that title: its entries take clicks once it has
    // opened (clickMenuEntry waits for that).
    static bool openSubmenu(const MainWindowDriver& window, const QString& title)
    {
        QQuickItem* entry = nullptr;
        if (!QTest::qWaitFor([&] {
                entry = shownWithText(window, window.window->contentItem(), title);
                return entry && takesClicks(window, entry, title);
            }, kMenuWaitMs)
            || !clickText(window, title))
            return false;
        return QTest::qWaitFor([entry] {
            const QObject* subMenu = entry->property("subMenu").value<QObject*>();
            return subMenu && subMenu->property("opened").toBool();
        }, kMenuWaitMs);
    }
    // A menu's entry takes a click once its menu has finished opening and
    // the entry holds still: until then a click lands beside it or is lost.
    static bool takesClicks(const MainWindowDriver& window, QQuickItem* entry, const QString& key)
    {
        const QObject* menu = entry->property("menu").value<QObject*>();
        return menu && menu->property("opened").toBool() && window.settled(entry, key);
    }
    // Clicks a menu's entry once it takes clicks.
    static bool clickMenuEntry(const MainWindowDriver& window, const QString& name)
    {
        return QTest::qWaitFor([&] {
            QQuickItem* entry = window.shown(name);
            return entry && takesClicks(window, entry, name);
        }, kMenuWaitMs) && window.click(name);
    }
    // The error banner's menu entry that opens the full recovery sheet.
    static bool openRecoverySheet(const MainWindowDriver& window)
    {
        return window.click(u"errorMenuButton"_s) && clickMenuEntry(window, u"showRecoverySheet"_s)
               && QTest::qWaitFor([&] { return window.shown(u"recoveryTitle"_s) != nullptr; });
    }
    static ContentViewModel* viewState(const MainWindowDriver& window)
    {
        return window.window->findChild<ContentViewModel*>(u"contentState"_s);
    }

private slots:
    void theRecoverySheetShowsAFailureAndActs()
    {
        Session session(false);
        QVERIFY(session.ready());
        AppCoordinator& coordinator = *session.coordinator;
        MainWindowDriver& window = *session.window;
        ContentViewModel* state = viewState(window);
        QVERIFY(state);

        // A text is no error: nothing waits for the sheet, so nothing opens.
        coordinator.notifications()->post(AppNotifications::kShowRecovery, u"VM"_s);
        QVERIFY(!state->hasPendingRecovery());
        QVERIFY(!window.shown(u"recoveryTitle"_s));

        coordinator.notifications()->postError(AppNotifications::kShowRecovery, std::runtime_error("The Linux VM stopped"));
        QTRY_VERIFY(window.shown(u"recoveryTitle"_s));
        QCOMPARE(window.shown(u"recoveryTitle"_s)->property("text").toString(), u"VM Error"_s);
        QVERIFY(window.shown(u"recoveryAction_retry"_s));
        QVERIFY(window.shown(u"recoveryAction_restartVM"_s));
        QVERIFY(window.shown(u"errorDetailsToggle"_s));
        QVERIFY(!window.shown(u"errorDetailText"_s));
        // Escape, a click beside the sheet and its close button dismiss it.
        QTest::keyClick(window.window, Qt::Key_Escape);
        QTRY_VERIFY(!window.shown(u"recoveryTitle"_s));
        QVERIFY(!state->hasPendingRecovery());
        coordinator.notifications()->postError(AppNotifications::kShowRecovery, std::runtime_error("The Linux VM stopped"));
        QTRY_VERIFY(window.settled(u"recoveryTitle"_s));
        QTest::mouseClick(window.window, Qt::LeftButton, {}, QPoint(5, window.window->height() - 5));
        QTRY_VERIFY(!window.shown(u"recoveryTitle"_s));
        QVERIFY(!state->hasPendingRecovery());
        coordinator.notifications()->postError(AppNotifications::kShowRecovery, std::runtime_error("The Linux VM stopped"));
        QTRY_VERIFY(window.settled(u"recoveryCloseButton"_s));
        QVERIFY(window.click(u"recoveryCloseButton"_s));
        QTRY_VERIFY(!window.shown(u"recoveryTitle"_s));
        QVERIFY(!state->hasPendingRecovery());
        coordinator.notifications()->postError(AppNotifications::kShowRecovery, std::runtime_error("The Linux VM stopped"));
        QTRY_VERIFY(window.settled(u"recoveryAction_copyDebugReport"_s));

        QGuiApplication::clipboard()->setText(u"older"_s);
        QVERIFY(window.click(u"recoveryAction_copyDebugReport"_s));
        QTRY_VERIFY(!window.shown(u"recoveryTitle"_s));
        QVERIFY(!state->hasPendingRecovery());
        QVERIFY(QGuiApplication::clipboard()->text().startsWith(u"=== Tovimble Health Report ===\n"_s));

        // A refused key: its settings action opens the settings.
        coordinator.notifications()->postError(AppNotifications::kShowRecovery, std::runtime_error("HTTP 401"));
        QTRY_VERIFY(window.shown(u"recoveryAction_editConfig"_s));
        QVERIFY(!state->showSettings());
        QVERIFY(window.click(u"recoveryAction_editConfig"_s));
        QTRY_VERIFY(!window.shown(u"recoveryTitle"_s));
        QVERIFY(state->showSettings());
    }

    // "/replay" with nothing recorded says so, without a Retry that would
    // do nothing; the banner's close button takes it away.
    void replayWithNothingRecordedIsANoticeWithoutRetry()
    {
        Session session(true);
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        ChatViewModel& chat = session.chat();
        chat.selectConversation(uuidText(session.family.parent.id));
        QTRY_COMPARE(chat.activeConversationID(), uuidText(session.family.parent.id));
        QTRY_VERIFY(window.shown(u"messageField"_s));
        window.type(u"messageField"_s, u"/replay"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY(window.shown(u"errorBanner"_s));
        QCOMPARE(window.shown(u"errorTitle"_s)->property("text").toString(), u"Nothing to Replay"_s);
        QCOMPARE(window.shown(u"errorText"_s)->property("text").toString(),
                 u"No replay snapshots recorded for this conversation yet."_s);
        QVERIFY(!window.shown(u"retryButton"_s));
        QVERIFY(window.click(u"dismissErrorButton"_s));
        QTRY_VERIFY(!window.shown(u"errorBanner"_s));
        QVERIFY(chat.errorMessageText().isEmpty());
    }

    void noticesAndButtonsOpenTheWorkspaceSheetAgainAndAgain()
    {
        Session session(false);
        QVERIFY(session.ready());
        AppCoordinator& coordinator = *session.coordinator;
        MainWindowDriver& window = *session.window;
        QObject* sheet = window.window->findChild<QObject*>(u"workspaceSheet"_s);
        QVERIFY(sheet);
        for (int round = 0; round < 2; ++round) {
            coordinator.notifications()->post(AppNotifications::kOpenPreviewFile, u"/root/Workspace/report.pdf"_s);
            QTRY_VERIFY(sheet->property("opened").toBool());
            QTest::keyClick(window.window, Qt::Key_Escape);
            QTRY_VERIFY(!sheet->property("visible").toBool());
            QVERIFY(!viewState(window)->showWorkspace());
        }
        QVERIFY(window.click(u"vmReadinessButton"_s));
        QTRY_VERIFY(sheet->property("opened").toBool());
        QVERIFY(window.click(u"closeWorkspaceButton"_s));
        QTRY_VERIFY(!sheet->property("visible").toBool());
        QVERIFY(!viewState(window)->showWorkspace());
    }

    // "Open in Preview" on a chat card shows the workspace file in a sheet
    // over the chat; here the workspace cannot start, and the sheet says so.
    void openInPreviewShowsTheWorkspaceFileInASheet()
    {
        Session session(false);
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        QObject* popup = window.window->findChild<QObject*>(u"filePreviewPopup"_s);
        QVERIFY(popup);
        QVERIFY(QMetaObject::invokeMethod(popup->parent(), "previewFile", Q_ARG(QVariant, u"/root/Workspace/report.md"_s)));
        QTRY_VERIFY(popup->property("opened").toBool());
        QTRY_VERIFY(window.shown(u"errorMessage"_s));
        const QString error = window.shown(u"errorMessage"_s)->property("text").toString();
        QVERIFY2(error.startsWith(u"Could not read /root/Workspace/report.md: "_s) || error == u"VM not running"_s, qPrintable(error));
        QCOMPARE(window.shown(u"headerName"_s)->property("text").toString(), u"report.md"_s);
        QVERIFY(window.click(u"previewDone"_s));
        QTRY_VERIFY(!popup->property("visible").toBool());
    }

    void theRowMenuMovesIntoFoldersAndExports()
    {
        Session session(true);
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        ChatViewModel& chat = session.chat();
        const ForkFamily& family = session.family;
        const QString parentRow = u"conversationRow_"_s + uuidText(family.parent.id);
        QTRY_VERIFY(window.shown(parentRow));

        // A right click opens the row's menu, not the conversation.
        const QString openBefore = chat.activeConversationID();
        QVERIFY(openBefore != uuidText(family.parent.id));
        // No folders yet: the submenu holds only "New Folder...".
        QVERIFY(window.click(parentRow, Qt::RightButton));
        QVERIFY(openSubmenu(window, u"Move to Folder"_s));
        QTRY_VERIFY(window.shown(u"newFolderItem"_s));
        QVERIFY(!window.shown(u"removeFromFolderItem"_s));
        QCOMPARE(chat.activeConversationID(), openBefore);
        QVERIFY(clickMenuEntry(window, u"newFolderItem"_s));
        QTRY_VERIFY(window.shown(u"newFolderField"_s));
        window.type(u"newFolderField"_s, u"  Work  "_s);
        QVERIFY(window.click(u"createFolderButton"_s));
        QTRY_COMPARE(chat.folderNames(), QStringList{u"Work"_s});

        // In a folder: a checkmark on it, and a way out.
        QVERIFY(window.click(parentRow, Qt::RightButton));
        QVERIFY(openSubmenu(window, u"Move to Folder"_s));
        QTRY_VERIFY(window.shown(u"folderItem_Work"_s));
        QVERIFY(window.shown(u"folderItem_Work"_s)->property("text").toString().startsWith(u"✓"_s));
        QVERIFY(clickMenuEntry(window, u"removeFromFolderItem"_s));
        QTRY_VERIFY(chat.folderNames().isEmpty());

        // Only spaces: nothing moves, and the field starts empty next time.
        QVERIFY(window.click(parentRow, Qt::RightButton));
        QVERIFY(openSubmenu(window, u"Move to Folder"_s));
        QVERIFY(clickMenuEntry(window, u"newFolderItem"_s));
        QTRY_VERIFY(window.shown(u"newFolderField"_s));
        window.type(u"newFolderField"_s, u"   "_s);
        QVERIFY(window.click(u"createFolderButton"_s));
        QTRY_VERIFY(!window.shown(u"newFolderField"_s));
        // A move would be a store edit begun by the click, and the list
        // read again after it.
        QTRY_COMPARE(session.coordinator->conversationStore()->asyncOperationsUnderWay(), 0);
        QVERIFY(chat.folderNames().isEmpty());

        // Export: the view model reports the outcome, which shows for a while.
        QVERIFY(window.click(parentRow, Qt::RightButton));
        QVERIFY(openSubmenu(window, u"Export"_s));
        QVERIFY(clickMenuEntry(window, u"exportMarkdownItem"_s));
        QTRY_VERIFY(chat.hasExportResult());
        QTRY_VERIFY(window.shown(u"exportNotice"_s));
        QCOMPARE(window.shown(u"exportNotice"_s)->property("text").toString(), chat.lastExportMessage());

        // A parent has no "Close fork" entry.
        QVERIFY(window.click(parentRow, Qt::RightButton));
        QTRY_VERIFY(window.shown(u"pinItem"_s));
        QVERIFY(!window.shown(u"closeForkItem"_s));
        QTest::keyClick(window.window, Qt::Key_Escape);
    }

    // However long the export's path, its notice stays inside the window at
    // its narrowest, all of it shown: it wraps (anywhere when a name has no
    // break) rather than run off both edges.
    void aLongExportNoticeStaysInTheWindow()
    {
        // Its words become one file name without a break.
        const QString title = u"notes about the quarterly report "_s.repeated(8);
        Session session(true);
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        ChatViewModel& chat = session.chat();
        window.window->resize(window.window->minimumSize());
        QTRY_COMPARE(window.window->width(), window.window->minimumWidth());
        const QString id = uuidText(session.family.parent.id);
        chat.renameConversation(id, title);
        chat.exportConversation(id, u"markdown"_s);
        QTRY_VERIFY_WITH_TIMEOUT(chat.hasExportResult(), 10000);
        // Done or failed (the export goes through the workspace, not running
        // here), the notice names the long file and its folder.
        QVERIFY2(chat.lastExportMessage().size() > 200, qPrintable(chat.lastExportMessage()));

        QQuickItem* notice = window.item(u"exportNotice"_s);
        QVERIFY(notice);
        QTRY_COMPARE(notice->property("text").toString(), chat.lastExportMessage());
        QTRY_VERIFY(notice->property("lineCount").toInt() > 1);
        const QRectF shown = notice->mapRectToScene(QRectF(0, 0, notice->width(), notice->height()));
        QVERIFY2(shown.left() >= 0 && shown.right() <= window.window->width(),
                 qPrintable(u"notice at %1..%2 in a window %3 wide"_s.arg(shown.left()).arg(shown.right()).arg(window.window->width())));
        QVERIFY(!notice->property("truncated").toBool());
        QVERIFY(notice->property("contentWidth").toDouble() <= notice->width());
    }

    void aForkIsMergedOrDiscardedFromItsSheet()
    {
        Session session(true);
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        ChatViewModel& chat = session.chat();
        const ForkFamily& family = session.family;
        const QString forkRow = u"conversationRow_"_s + uuidText(family.fork.id);
        QTRY_VERIFY(window.shown(forkRow));

        // "Close fork" opens the fork first, then its sheet; cancel closes it.
        QVERIFY(window.click(forkRow, Qt::RightButton));
        QVERIFY(clickMenuEntry(window, u"closeForkItem"_s));
        QTRY_VERIFY(window.shown(u"mergeForkButton"_s));
        QCOMPARE(chat.activeConversationID(), uuidText(family.fork.id));
        QCOMPARE(window.shown(u"forkTitle"_s)->property("text").toString(), family.fork.title);
        QVERIFY(window.click(u"cancelForkButton"_s));
        QTRY_VERIFY(!window.shown(u"mergeForkButton"_s));
        QVERIFY(!chat.hasClosingFork());

        // Discard asks first; its cancel keeps both choices.
        QVERIFY(window.click(forkRow, Qt::RightButton));
        QVERIFY(clickMenuEntry(window, u"closeForkItem"_s));
        QTRY_VERIFY(window.shown(u"discardForkButton"_s));
        QVERIFY(window.click(u"discardForkButton"_s));
        QTRY_VERIFY(window.shown(u"confirmDiscardButton"_s));
        QVERIFY(window.click(u"cancelDiscardButton"_s));
        QTRY_VERIFY(window.shown(u"mergeForkButton"_s));
        QVERIFY(chat.conversationStore().load(family.fork.id));

        // Merge asks too; then the parent takes the fork's tail and opens.
        QVERIFY(window.click(u"mergeForkButton"_s));
        QTRY_VERIFY(window.shown(u"confirmMergeButton"_s));
        QVERIFY(chat.hasClosingFork());
        QVERIFY(window.click(u"confirmMergeButton"_s));
        QTRY_VERIFY(!window.shown(u"mergeForkButton"_s));
        QTRY_COMPARE(chat.activeConversationID(), uuidText(family.parent.id));
        QCOMPARE(texts(*chat.conversationStore().load(family.parent.id)), (QStringList{u"u1"_s, u"a1"_s, u"u3"_s, u"a3"_s}));

        // The fork's own menu compares it with its parent (a parent has no
        // such entry); the comparison offers the merge; then the fork is
        // discarded.
        QVERIFY(window.click(u"conversationRow_"_s + uuidText(family.parent.id), Qt::RightButton));
        QTRY_VERIFY(window.shown(u"pinItem"_s));
        QVERIFY(!window.shown(u"compareForkItem"_s));
        QTest::keyClick(window.window, Qt::Key_Escape);
        QTRY_VERIFY(!window.shown(u"pinItem"_s));
        QVERIFY(window.click(forkRow, Qt::RightButton));
        QVERIFY(clickMenuEntry(window, u"compareForkItem"_s));
        QTRY_VERIFY(window.shown(u"compareMergeButton"_s));
        QCOMPARE(window.shown(u"anchorPosition"_s)->property("text").toString(), u"Anchor: message #2"_s);
        QCOMPARE(window.item(u"commonRows"_s)->property("count").toInt(), 0);
        QVERIFY(window.click(u"showCommonHistory"_s));
        QTRY_COMPARE(window.item(u"commonRows"_s)->property("count").toInt(), 2);
        QVERIFY(window.click(u"compareDoneButton"_s));
        QTRY_VERIFY(!chat.hasPendingComparison());
        QVERIFY(window.click(forkRow, Qt::RightButton));
        QVERIFY(clickMenuEntry(window, u"closeForkItem"_s));
        QTRY_VERIFY(window.shown(u"discardForkButton"_s));
        QVERIFY(window.click(u"discardForkButton"_s));
        QTRY_VERIFY(window.shown(u"confirmDiscardButton"_s));
        QVERIFY(window.click(u"confirmDiscardButton"_s));
        QTRY_VERIFY(!window.shown(forkRow));
        QVERIFY(!chat.conversationStore().load(family.fork.id));
        QTRY_COMPARE(chat.activeConversationID(), uuidText(family.parent.id));  // the parent is read from its file
    }

    // "/replay" opens the recording's sheet; its close clears the recording,
    // and a re-run with an edited prompt opens the replay's conversation.
    void aRecordedTurnIsReplayedFromItsSheet()
    {
        Session session;
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        ChatViewModel& chat = session.chat();
        auto replays = std::make_shared<FakeReplayStore>();
        ReplaySnapshot snapshot;
        snapshot.turnID = QUuid::createUuid();
        snapshot.conversationID = QUuid::createUuid();
        snapshot.createdAt = QDateTime::currentDateTimeUtc();
        snapshot.userMessage = u"List the notes folder"_s;
        snapshot.conversationBefore = Conversation::make(ConversationPrivacy::normal);
        snapshot.conversationBefore.id = snapshot.conversationID;
        snapshot.conversationAfter = snapshot.conversationBefore;
        snapshot.conversationAfter.appendMessage(AssistantMessage::make(MessageRole::user, snapshot.userMessage));
        snapshot.conversationAfter.appendMessage(AssistantMessage::make(MessageRole::assistant, u"Two notes."_s));
        replays->saved.append(snapshot);
        chat.setReplayStore(replays);
        QStringList asked;  // the last message of each request
        session.server.setHandler([&](const FakeHttpServer::Request& request) {
            asked.append(request.json().value(u"messages"_s).toArray().last().toObject().value(u"content"_s).toString());
            return ProviderFixtures::answer(ModelProvider::custom, true, {u"Done."_s});
        });
        const auto openRecording = [&] {
            chat.setInputText(u"/replay "_s + uuidText(snapshot.turnID).left(8));
            chat.send();
        };

        openRecording();
        QTRY_VERIFY(window.shown(u"closeReplayButton"_s));
        QCOMPARE(window.shown(u"replayTitle"_s)->property("text").toString(),
                 u"Replay turn "_s + uuidText(snapshot.turnID).left(8));
        // It opens on the last step; the slider goes back to the first.
        QCOMPARE(window.shown(u"replayStepCounter"_s)->property("text").toString(), u"Step 2 of 2"_s);
        QCOMPARE(window.shown(u"replayStepLabel"_s)->property("text").toString(), u"Assistant: Two notes."_s);
        QTRY_COMPARE(window.item(u"replayTranscript"_s)->property("count").toInt(), 2);
        chat.replayView()->setCurrentStep(0);
        QTRY_COMPARE(window.item(u"replayTranscript"_s)->property("count").toInt(), 1);
        QCOMPARE(window.shown(u"replayStepCounter"_s)->property("text").toString(), u"Step 1 of 2"_s);
        QCOMPARE(window.item(u"replayStepSlider"_s)->property("value").toDouble(), 0.0);
        QVERIFY(!window.shown(u"replayEditPanel"_s));
        QVERIFY(window.click(u"closeReplayButton"_s));
        QTRY_VERIFY(!chat.hasPendingReplay());
        QTRY_VERIFY(!window.shown(u"closeReplayButton"_s));

        openRecording();
        QTRY_VERIFY(window.shown(u"editReplayPromptButton"_s));
        QVERIFY(window.click(u"editReplayPromptButton"_s));
        QTRY_VERIFY(window.shown(u"replayEditPanel"_s));
        QCOMPARE(window.shown(u"replayPromptEditor"_s)->property("text").toString(), snapshot.userMessage);
        // A blank prompt cannot run.
        window.type(u"replayPromptEditor"_s, u"   "_s);
        QVERIFY(!window.shown(u"runReplayButton"_s)->isEnabled());
        window.type(u"replayPromptEditor"_s, u"List the old notes"_s);
        QVERIFY(window.shown(u"runReplayButton"_s)->isEnabled());
        QVERIFY(window.click(u"runReplayButton"_s));
        QTRY_VERIFY(!chat.hasPendingReplay());
        QTRY_VERIFY(!window.shown(u"closeReplayButton"_s));
        QVERIFY(chat.activeConversation());
        QCOMPARE(chat.activeConversation()->title, u"Replay: List the notes folder"_s);
        QCOMPARE(chat.activeConversation()->parentID, std::optional(snapshot.conversationID));
        // The edited prompt is what runs.
        QTRY_COMPARE(asked, QStringList{u"List the old notes"_s});
        QTRY_VERIFY(!chat.isProcessing());
        QVERIFY(chat.activeConversation()->messages.size() >= 2);
        QCOMPARE(chat.activeConversation()->messages.first().text, u"List the old notes"_s);
    }

    void aServiceConnectionIsApprovedWithItsCredentials()
    {
        Session session(false);
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        ChatViewModel& chat = session.chat();
        MCPServiceEntry service;
        service.id = u"calendar"_s;
        service.name = u"Calendar"_s;
        service.authRequirement = MCPAuthRequirement::apiKey;
        service.envVarKeys = {u"CALENDAR_TOKEN"_s};

        std::optional<MCPApprovalResult> first;
        std::optional<MCPApprovalResult> second;
        auto ask = [](ChatViewModel& vm, MCPServiceEntry entry, std::optional<MCPApprovalResult>& into) -> QCoro::Task<> {
            into = co_await vm.requestApproval(std::move(entry), u"to read your calendar"_s);
        };
        ask(chat, service, first);
        ask(chat, service, second);
        QTRY_VERIFY(window.shown(u"mcpCredential_CALENDAR_TOKEN"_s));
        QCOMPARE(window.shown(u"mcpReason"_s)->property("text").toString(), u"to read your calendar"_s);
        QCOMPARE(window.shown(u"mcpTitle"_s)->property("text").toString(), u"Connect to Calendar"_s);
        // Allow waits for every credential; blanks do not count.
        QVERIFY(!window.shown(u"mcpApproveButton"_s)->property("enabled").toBool());
        if (const QString folder = qEnvironmentVariable("TOVIMBLE_SCREENSHOT_DIR"); !folder.isEmpty())
            window.window->grabWindow().save(folder + u"/mcp-sheet.png"_s);
        window.type(u"mcpCredential_CALENDAR_TOKEN"_s, u"   "_s);
        QVERIFY(!window.shown(u"mcpApproveButton"_s)->property("enabled").toBool());
        window.type(u"mcpCredential_CALENDAR_TOKEN"_s, u"tok123"_s);
        QVERIFY(window.click(u"mcpApproveButton"_s));
        QTRY_VERIFY(first);
        QVERIFY(first->kind == MCPApprovalResult::Kind::approved);
        QCOMPARE(first->credentials.value(u"CALENDAR_TOKEN"_s), u"tok123"_s);

        // The next request asks afresh; Escape cancels it.
        QTRY_VERIFY(window.shown(u"mcpCredential_CALENDAR_TOKEN"_s));
        QCOMPARE(window.shown(u"mcpCredential_CALENDAR_TOKEN"_s)->property("text").toString(), QString());
        QTest::keyClick(window.window, Qt::Key_Escape);
        QTRY_VERIFY(second);
        QVERIFY(second->kind == MCPApprovalResult::Kind::cancelled);
        QTRY_VERIFY(!window.shown(u"mcpReason"_s));
    }

    void theErrorBannerOffersTheFailuresActions()
    {
        Session session;
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        ChatViewModel& chat = session.chat();
        QVERIFY(!window.shown(u"errorBanner"_s));
        chat.beginClosingFork();  // nothing open: not a fork
        const QString message = u"The active conversation is not a fork."_s;
        QCOMPARE(chat.errorMessageText(), message);
        QTRY_VERIFY(window.shown(u"errorBanner"_s));
        QCOMPARE(window.shown(u"errorTitle"_s)->property("text").toString(), u"Something Went Wrong"_s);
        QCOMPARE(window.shown(u"errorText"_s)->property("text").toString(), message);
        // Nothing open, no question to send again: no Retry that would do nothing.
        QVERIFY(!window.shown(u"retryButton"_s));

        // The copy keeps the banner; the detail opens from the same menu.
        QGuiApplication::clipboard()->setText(u"older"_s);
        QVERIFY(window.click(u"errorMenuButton"_s));
        QVERIFY(clickMenuEntry(window, u"errorAction_copyDebugReport"_s));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), message);
        QVERIFY(window.shown(u"errorBanner"_s));
        QVERIFY(window.click(u"errorMenuButton"_s));
        QVERIFY(clickMenuEntry(window, u"showErrorDetails"_s));
        QTRY_VERIFY(window.shown(u"errorDetail"_s));
        QVERIFY(window.shown(u"errorDetail"_s)->property("text").toString().startsWith(u"\nTovimble error 0: "_s));

        // The settings action opens the settings and clears the failure.
        QVERIFY(window.click(u"errorMenuButton"_s));
        QVERIFY(clickMenuEntry(window, u"errorAction_editConfig"_s));
        QTRY_VERIFY(!window.shown(u"errorBanner"_s));
        QVERIFY(viewState(window)->showSettings());
        QVERIFY(chat.errorMessageText().isEmpty());
        QTest::keyClick(window.window, Qt::Key_Escape);  // the settings sheet opened over the chat
        QTRY_VERIFY(!viewState(window)->showSettings());

        // The close button clears it too.
        chat.beginClosingFork();
        QTRY_VERIFY(window.shown(u"dismissErrorButton"_s));
        QVERIFY(window.click(u"dismissErrorButton"_s));
        QTRY_VERIFY(!window.shown(u"errorBanner"_s));
        QVERIFY(chat.errorMessageText().isEmpty());
    }

    // A turn the provider refuses: the banner offers the full recovery
    // sheet with the same advice, whose actions settle the chat's failure.
    void aFailedTurnOffersTheRecoverySheet()
    {
        Session session(false);
        int asked = 0;
        session.server.setHandler([&asked](const FakeHttpServer::Request&) {
            ++asked;
            return FakeHttpServer::Response::json(
                401, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"Incorrect API key provided"_s},
                                                          {u"type"_s, u"invalid_request_error"_s}}}});
        });
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        ChatViewModel& chat = session.chat();
        ContentViewModel* state = viewState(window);
        QVERIFY(state);

        chat.setInputText(u"hello"_s);
        chat.send();
        QTRY_VERIFY(window.shown(u"errorBanner"_s));
        QTRY_VERIFY(!chat.hasTurnInFlight());
        QCOMPARE(window.shown(u"errorTitle"_s)->property("text").toString(), u"Authentication Failed"_s);
        const int askedBefore = asked;

        QVERIFY(openRecoverySheet(window));
        QCOMPARE(window.shown(u"recoveryTitle"_s)->property("text").toString(), u"Authentication Failed"_s);
        for (const char* action : {"retry", "editConfig", "switchProvider", "copyDebugReport"})
            QVERIFY2(window.shown(u"recoveryAction_"_s + QLatin1StringView(action)), action);
        // The copy leaves the chat's failure in place.
        QVERIFY(window.click(u"recoveryAction_copyDebugReport"_s));
        QTRY_VERIFY(!window.shown(u"recoveryTitle"_s));
        QVERIFY(QGuiApplication::clipboard()->text().startsWith(u"=== Tovimble Health Report ===\n"_s));
        QVERIFY(window.shown(u"errorBanner"_s));

        // "Try Again" on the sheet asks again, as the banner's Retry does.
        QVERIFY(openRecoverySheet(window));
        QVERIFY(window.click(u"recoveryAction_retry"_s));
        QTRY_VERIFY(!window.shown(u"recoveryTitle"_s));
        QTRY_VERIFY(asked > askedBefore);
        QTRY_VERIFY(!chat.hasTurnInFlight());
        // Refused again: the banner is back, and its settings action on the
        // sheet opens the settings and clears it.
        QTRY_VERIFY(window.shown(u"errorBanner"_s));
        QVERIFY(openRecoverySheet(window));
        QVERIFY(window.click(u"recoveryAction_editConfig"_s));
        QTRY_VERIFY(!window.shown(u"recoveryTitle"_s));
        QVERIFY(state->showSettings());
        QVERIFY(chat.errorMessageText().isEmpty());
        QTRY_VERIFY(!window.shown(u"errorBanner"_s));
    }

    // The health check that greets a new data folder opens over the chat
    // while the person may be typing: what they typed before stays in the
    // draft, what they type while it is open goes to the sheet, and the
    // composer has the keyboard again once it closes.
    void aDraftTypedUnderTheHealthCheckIsKept()
    {
        Session session(false);
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        QTRY_VERIFY(window.shown(u"messageField"_s));
        QTRY_COMPARE(window.focused(), window.shown(u"messageField"_s));
        keyClicks(window.window, u"first half"_s);
        viewState(window)->setShowHealthCheck(true);
        QTRY_VERIFY(window.shown(u"healthCheckRows"_s));
        keyClicks(window.window, u" and the rest"_s);
        QTRY_VERIFY_WITH_TIMEOUT(!session.coordinator->healthCheck()->isRunning(), 20000);
        keyClicks(window.window, u" after"_s);
        QTRY_VERIFY(window.shown(u"healthContinueButton"_s));
        QVERIFY(window.click(u"healthContinueButton"_s));
        QTRY_VERIFY(!window.shown(u"healthCheckRows"_s));
        QCOMPARE(window.shown(u"messageField"_s)->property("text").toString(), u"first half"_s);
        QTRY_COMPARE(window.focused(), window.shown(u"messageField"_s));
        keyClicks(window.window, u" again"_s);
        QCOMPARE(session.chat().inputText(), u"first half again"_s);
    }

    // No key typed while a sheet is open reaches the chat beneath it: not
    // with a sheet that takes the keyboard, nor one that opens without it,
    // nor when the composer takes the focus back while the sheet is up (as
    // it does when a reply ends). Return sends the kept draft once the
    // sheet is closed.
    void keysUnderASheetNeverReachTheChat_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<bool>("composerTakesFocus");
        for (const bool composerTakesFocus : {false, true}) {
            const char* focus = composerTakesFocus ? ", the composer focused again" : "";
            QTest::addRow("health check%s", focus) << u"healthCheck"_s << composerTakesFocus;
            QTest::addRow("settings%s", focus) << u"settings"_s << composerTakesFocus;
            QTest::addRow("agent picker%s", focus) << u"agentPicker"_s << composerTakesFocus;
        }
    }
    void keysUnderASheetNeverReachTheChat()
    {
        QFETCH(QString, sheet);
        QFETCH(bool, composerTakesFocus);
        Session session(false);
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        ChatViewModel& chat = session.chat();
        QTRY_VERIFY(window.shown(u"messageField"_s));
        QTRY_COMPARE(window.focused(), window.shown(u"messageField"_s));
        keyClicks(window.window, u"a draft"_s);

        QObject* popup = nullptr;
        if (sheet == u"healthCheck"_s) {
            viewState(window)->setShowHealthCheck(true);
            QTRY_VERIFY(window.shown(u"healthCheckRows"_s));
            // Escape closes it only once its run is done.
            QTRY_VERIFY_WITH_TIMEOUT(!session.coordinator->healthCheck()->isRunning(), 20000);
            popup = window.window->findChild<QObject*>(u"healthCheckSheet"_s);
        } else if (sheet == u"settings"_s) {
            viewState(window)->setShowSettings(true);
            QTRY_VERIFY(window.shown(u"settingsView"_s));
            popup = window.window->findChild<QObject*>(u"settingsSheet"_s);
        } else {
            // A modal popup that does not ask for the keyboard.
            popup = window.window->findChild<QObject*>(u"agentPickerPopup"_s);
            QVERIFY(popup);
            QVERIFY(QMetaObject::invokeMethod(popup, "open"));
        }
        QVERIFY(popup);
        QTRY_VERIFY(popup->property("opened").toBool());
        if (composerTakesFocus)
            window.shown(u"messageField"_s)->forceActiveFocus();

        const int requestsBefore = session.server.requestCount();
        keyClicks(window.window, u"x"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QCOMPARE(chat.inputText(), u"a draft"_s);
        QCOMPARE(window.item(u"messageField"_s)->property("text").toString(), u"a draft"_s);
        QCOMPARE(session.server.requestCount(), requestsBefore);

        QTest::keyClick(window.window, Qt::Key_Escape);
        QTRY_VERIFY(!popup->property("visible").toBool());
        QTRY_COMPARE(window.focused(), window.shown(u"messageField"_s));
        QCOMPARE(chat.inputText(), u"a draft"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY(session.server.requestCount() > requestsBefore);
        QVERIFY(session.server.requests().constLast().body.contains("a draft"));
        QCOMPARE(chat.inputText(), QString());
    }

    // Escape closes it as well once its run is done; the draft stays as
    // typed and the composer has the keyboard again.
    void escapeClosesTheHealthCheckOverTheDraft()
    {
        Session session(false);
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        QTRY_COMPARE(window.focused(), window.shown(u"messageField"_s));
        keyClicks(window.window, u"a draft"_s);
        viewState(window)->setShowHealthCheck(true);
        QTRY_VERIFY(window.shown(u"healthCheckRows"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!session.coordinator->healthCheck()->isRunning(), 20000);
        QTest::keyClick(window.window, Qt::Key_Escape);
        QTRY_VERIFY(!window.shown(u"healthCheckRows"_s));
        QVERIFY(!viewState(window)->showHealthCheck());
        QCOMPARE(window.shown(u"messageField"_s)->property("text").toString(), u"a draft"_s);
        QTRY_COMPARE(window.focused(), window.shown(u"messageField"_s));
    }

    // Missing boot images: "How to Install" leads to the workspace panel,
    // which says where the images belong and how to build them.
    void theInstallFixShowsHowToBuildTheImages()
    {
        Session session(false);
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        viewState(window)->setShowHealthCheck(true);
        QTRY_VERIFY(window.shown(u"healthCheckRows"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!session.coordinator->healthCheck()->isRunning(), 20000);
        QTRY_VERIFY(shownWithText(window, window.window->contentItem(), u"How to Install"_s));
        QVERIFY(clickText(window, u"How to Install"_s));
        QTRY_VERIFY(window.shown(u"bootImagesAdvice"_s));
        QVERIFY(!window.shown(u"healthCheckRows"_s));
        const QString advice = window.shown(u"bootImagesAdvice"_s)->property("text").toString();
        QVERIFY2(advice.contains(u"Missing: vmlinuz"_s) && advice.contains(u"Missing: rootfs.img"_s), qPrintable(advice));
        QVERIFY2(advice.contains(u"Build with: sudo ./scripts/build-vm-images"_s), qPrintable(advice));
    }

    void thePrivacyStripNamesTheMode()
    {
        Session session(false);
        QVERIFY(session.ready());
        MainWindowDriver& window = *session.window;
        ChatViewModel& chat = session.chat();
        QVERIFY(!window.shown(u"privacyLabel"_s));

        chat.newConversation(u"ephemeral"_s);
        QTRY_VERIFY(window.shown(u"privacyLabel"_s));
        QCOMPARE(window.shown(u"privacyLabel"_s)->property("text").toString(), u"Ephemeral"_s);
        QCOMPARE(window.shown(u"privacyNote"_s)->property("text").toString(), u"— nothing here is being saved"_s);
        QQuickItem* strip = window.shown(u"privacyLabel"_s)->parentItem()->parentItem();
        QVERIFY(strip->property("tooltip").toString().startsWith(u"Ephemeral chat — not saved to disk"_s));

        chat.newConversation(u"incognito"_s);
        QTRY_COMPARE(window.shown(u"privacyLabel"_s)->property("text").toString(), u"Incognito"_s);
        QCOMPARE(window.shown(u"privacySymbol"_s)->property("color").value<QColor>(), QColor(u"#FF3B30"_s));

        chat.newConversation(u"normal"_s);
        QTRY_VERIFY(!window.shown(u"privacyLabel"_s));
    }
};

TOVIMBLE_TEST(MainWindowSheetsTest)
#include "MainWindowSheetsTest.moc"
