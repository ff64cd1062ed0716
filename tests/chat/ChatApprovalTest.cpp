/*
 * Plays whole chat turns against a fake model server and checks what happens while a tool call or
 * a service connection waits for the person. A turn's replies are queued first, then a message is
 * typed, the test waits for the card, answers it, and reads the tool's run count and the
 * conversation. Some tests skip the turn and put requests straight into the approval model or the
 * view model through small recording coroutines, which store the answer in an optional when it
 * comes. The pane tests load ChatView.qml on the same view model and answer by key, click or model
 * call, so focus and layout are covered as well.
 */
#include "chat/ToolCallCards.h"

#include "ChatTestSupport.h"
#include "CustomToolFixtures.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include "vm/desktop/VMState.h"

#include <QQmlComponent>
#include <QQmlEngine>

using namespace Qt::StringLiterals;

namespace {

// The tool and its path are the same for each call built here and only the id differs, so the
// tests can expect the texts "files_write" and "/root/notes.txt" whichever call is waiting.
ProviderFixtures::ToolCallFixture writeCall(const QString& id)
{
    return ProviderFixtures::ToolCallFixture{id, u"files_write"_s, R"({"path":"/root/notes.txt"})", 2};
}

// Reads the first row only, so a caller first makes sure that a card is there. With several
// requests waiting, this is not necessarily the one that the pane shows.
QString cardValue(ToolApprovalListModel* cards, int role)
{
    return cards->data(cards->index(0), role).toString();
}

// Asks for a service connection and stores the answer when it comes. A QCoro task runs at once up
// to its first suspension, so the request has been made when the call returns. The coroutine
// writes through the pointer later, so the optional has to outlive the question.
QCoro::Task<> recordAnswer(ChatViewModel* vm, MCPServiceEntry service, std::optional<MCPApprovalResult>* into,
                           CancelToken cancel = {})
{
    QCoro::Task<MCPApprovalResult> asking = vm->requestApproval(std::move(service), u"Needs it"_s, cancel);
    *into = co_await asking;
}

// Asks the approval model directly, with no model reply and no tool behind it: what the answer
// leads to is seen only in the stored decision, which stays empty while the request waits. The
// optional must live until then.
QCoro::Task<> recordDecision(ToolApprovalListModel* cards, ToolApprovalRequest request,
                             std::optional<ToolApprovalDecision>* into)
{
    QCoro::Task<ToolApprovalDecision> asking = cards->requestApproval(std::move(request), CancelToken());
    *into = co_await asking;
}

// Each request gets a fresh call id, so that two with the same command can still be told apart.
// The conversation, its last field, is left empty: the tests that use it so expect the card
// whichever conversation is open, and the one that needs a conversation sets it afterwards.
ToolApprovalRequest terminalRequest(const QString& command)
{
    ToolCall call;
    call.id = QUuid::createUuid().toString();
    call.name = u"terminal_run"_s;
    call.arguments = toolValueObjectFromJson(QJsonObject{{u"command"_s, command}});
    return ToolApprovalRequest{call, PermissionLevel::confirm, u"Runs commands"_s, u"Run: "_s + command, {}};
}

// The chat pane, shown and active, so that keys reach its focused item.
struct ActivePane {
    QuickViewFixture pane;
    // The pane keeps a plain pointer to the view model, so the tests declare the chat before the
    // pane and it is destroyed after it. Because the root is resized with the view, 800 by 700 is
    // also the size of the pane. Activation is only requested here: a test that sends keys first
    // waits for the active window.
    explicit ActivePane(ChatViewModel* vm) : pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(vm)}})
    {
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(800, 700);
        pane.view.requestActivate();
    }
    QQuickItem* focused() const { return pane.view.activeFocusItem(); }
    // The person clicks the messages: no field holds the keyboard, so a
    // card that comes may take it.
    void readTheMessages() const
    {
        // The macro below returns from the function it stands in when it fails, so this helper has
        // to return void.
        QQuickItem* list = pane.item("messageList");
        list->forceActiveFocus(Qt::MouseFocusReason);
        QTRY_COMPARE(focused(), list);
    }
    // True when the focus is on the card itself or on something inside it, such as a button. With
    // no focused item the loop does not run and the answer is false.
    bool cardHasFocus() const
    {
        QQuickItem* card = pane.item("toolApprovalCard");
        for (QQuickItem* item = focused(); item; item = item->parentItem()) {
            if (item == card)
                return true;
        }
        return false;
    }
};

} // namespace

// Calls that need the person's approval wait as cards in the chat; service
// connections wait in line; a stop answers everything that waits.
class ChatApprovalTest : public QObject {
    Q_OBJECT

private slots:
    void aCallThatNeedsApprovalWaitsForItsCard_data()
    {
        QTest::addColumn<ModelProvider>("provider");
        QTest::addColumn<QString>("decision");
        // Each provider gives two rows, one that lets the tool run and one that refuses it, since
        // the turn must go on to its last reply either way.
        for (const auto& [name, provider] : ProviderFixtures::oneProviderPerFamily()) {
            QTest::addRow("%s: allowed once", name) << provider << u"allowOnce"_s;
            QTest::addRow("%s: denied", name) << provider << u"deny"_s;
        }
    }

    void aCallThatNeedsApprovalWaitsForItsCard()
    {
        QFETCH(ModelProvider, provider);
        QFETCH(QString, decision);
        ChatFixture chat(provider);
        // Listens to the model for the whole test and reports inconsistent row signals as test
        // failures, so the insertion and removal of the card are checked as well as the counts
        // read below.
        QAbstractItemModelTester tester(chat.vm->toolApprovals(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        const std::shared_ptr<FakeToolProvider> tools = chat.addTools();
        // The first reply asks for the tool and the second is what the model says once it has the
        // tool's result. Both are queued before the message is typed, since the turn fetches the
        // second one by itself after the answer.
        chat.server.enqueue(chat.answer({u"Writing it."_s}, {writeCall(u"call_1"_s)}));
        chat.server.enqueue(chat.answer({u"Done."_s}));

        chat.type(u"Save my notes"_s);
        ToolApprovalListModel* cards = chat.vm->toolApprovals();
        QTRY_COMPARE(cards->count(), 1);
        QCOMPARE(cardValue(cards, ToolApprovalListModel::ToolNameRole), u"files_write"_s);
        QCOMPARE(cardValue(cards, ToolApprovalListModel::LabelRole), u"Label of files_write"_s);
        QCOMPARE(cardValue(cards, ToolApprovalListModel::ReasonRole), u"Modifies data"_s);
        QCOMPARE(cardValue(cards, ToolApprovalListModel::LevelRole), u"confirm"_s);
        QVERIFY(cardValue(cards, ToolApprovalListModel::ArgumentsRole).contains(u"/root/notes.txt"_s));
        // The turn is held, not ended: the tool has not run, yet the chat still counts as
        // processing.
        QCOMPARE(tools->runs, 0);
        QVERIFY(chat.vm->isProcessing());

        // An id that belongs to no card is refused and leaves the waiting card as it is, so the
        // real answer on the next line still finds it.
        QVERIFY(!cards->answer(QUuid::createUuid().toString(), decision));
        QVERIFY(cards->answer(cardValue(cards, ToolApprovalListModel::IdRole), decision));
        // The card goes as soon as it is answered, before the event loop runs again. The rest of
        // the turn needs the loop, hence the wait that follows.
        QCOMPARE(cards->count(), 0);
        chat.waitForIdle();

        const Conversation& open = *chat.vm->activeConversation();
        QCOMPARE(open.messages.last().text, u"Done."_s);
        // A tool's result is stored in a message of its own between the two replies. With one call
        // in the turn, the first message that has a result is the right one.
        const auto result = std::find_if(open.messages.cbegin(), open.messages.cend(),
                                         [](const AssistantMessage& m) { return m.toolResult.has_value(); });
        QVERIFY(result != open.messages.cend());
        if (decision == u"allowOnce"_s) {
            QCOMPARE(tools->runs, 1);
            QCOMPARE(result->toolResult->content, u"ran files_write #1"_s);
        } else {
            // A refusal still produces a result, marked as an error and saying that the call was
            // declined, so the model gets an answer to its call and the turn can reach "Done.".
            QCOMPARE(tools->runs, 0);
            QVERIFY(result->toolResult->isError);
            QVERIFY2(result->toolResult->content.contains(u"declined"_s), qPrintable(result->toolResult->content));
        }
    }

    void allowingForTheConversationAnswersItsLaterCalls()
    {
        ChatFixture chat(ModelProvider::anthropic);
        const std::shared_ptr<FakeToolProvider> tools = chat.addTools();
        ToolApprovalListModel* cards = chat.vm->toolApprovals();
        chat.server.enqueue(chat.answer({}, {writeCall(u"c1"_s)}));
        chat.server.enqueue(chat.answer({u"First done."_s}));
        chat.type(u"Save it"_s);
        QTRY_COMPARE(cards->count(), 1);
        // The standing answer also counts for the call it is given to: the run count goes to 1
        // here, to 2 with the second message and stays at 2 after the denial in the new
        // conversation.
        cards->answer(cardValue(cards, ToolApprovalListModel::IdRole), u"allowForConversation"_s);
        chat.waitForIdle();
        QCOMPARE(tools->runs, 1);

        // The same conversation: no card.
        QSignalSpy shown(cards, &QAbstractItemModel::rowsInserted);
        chat.server.enqueue(chat.answer({}, {writeCall(u"c2"_s)}));
        chat.server.enqueue(chat.answer({u"Second done."_s}));
        chat.type(u"Save it again"_s);
        chat.waitForIdle();
        QCOMPARE(tools->runs, 2);
        // A count of 0 would not prove this, since a card could have come and gone during the
        // turn. The spy counts the insertions themselves.
        QCOMPARE(shown.size(), 0);

        // Another conversation asks again.
        chat.vm->newConversation(ConversationPrivacy::normal);
        chat.server.enqueue(chat.answer({}, {writeCall(u"c3"_s)}));
        chat.server.enqueue(chat.answer({u"Third done."_s}));
        chat.type(u"Save it elsewhere"_s);
        QTRY_COMPARE(cards->count(), 1);
        cards->answer(cardValue(cards, ToolApprovalListModel::IdRole), u"deny"_s);
        chat.waitForIdle();
        // Still 2: the standing answer did not carry over to the new conversation, and the denied
        // call did not run.
        QCOMPARE(tools->runs, 2);
    }

    // A restricted tool (a capture of the person's screen) is asked about at
    // every call: a standing answer is taken as once.
    void restrictedToolsAreAskedEveryTime()
    {
        const QUuid conversation = QUuid::createUuid();
        // The model stands alone here, without a chat. Its callback returns the same conversation
        // that the request carries, so a standing answer would have a conversation to apply to if
        // restricted tools accepted one.
        ToolApprovalListModel cards([conversation] { return std::optional<QUuid>(conversation); });
        ToolCall call;
        call.name = u"image_screenshot"_s;
        const ToolApprovalRequest request{call, PermissionLevel::restricted, u"Captures the user's whole screen"_s,
                                          u"Taking screenshot of the whole screen"_s, conversation};
        // The second round is the real test. If the first answer had been kept, the second request
        // would be settled without a card and the count below would be 0 instead of 1.
        for (int round = 0; round < 2; ++round) {
            std::optional<ToolApprovalDecision> decision;
            QCoro::Task<> asking = recordDecision(&cards, request, &decision);
            QCOMPARE(cards.count(), 1);
            QCOMPARE(cardValue(&cards, ToolApprovalListModel::LevelRole), u"restricted"_s);
            cards.answer(cardValue(&cards, ToolApprovalListModel::IdRole), u"allowForConversation"_s);
            QTRY_VERIFY(decision.has_value());
            QCOMPARE(*decision, ToolApprovalDecision::allowOnce);
            QCOMPARE(cards.count(), 0);
        }
    }

    void stoppingWithdrawsTheCards()
    {
        ChatFixture chat(ModelProvider::deepseek);
        const std::shared_ptr<FakeToolProvider> tools = chat.addTools();
        ToolApprovalListModel* cards = chat.vm->toolApprovals();
        // One reply is enough, because nothing may be fetched after the stop. The request count of
        // 1 at the end proves that the model was not asked again.
        chat.server.enqueue(chat.answer({u"Let me write."_s}, {writeCall(u"c1"_s)}));
        chat.type(u"Save it"_s);
        QTRY_COMPARE(cards->count(), 1);

        chat.vm->stopCurrentTurn();
        // Read without waiting: the stop itself has to clear the cards and the processing flag
        // before it returns. The wait after it lets anything left of the turn play out before the
        // runs and requests are counted.
        QCOMPARE(cards->count(), 0);
        QVERIFY(!chat.vm->isProcessing());
        chat.waitForIdle();
        QCOMPARE(tools->runs, 0);
        QCOMPARE(chat.server.requestCount(), 1);
        const Conversation& open = *chat.vm->activeConversation();
        QCOMPARE(open.messages.first().text, u"Save it"_s);
        // The conversation is saved with the person's message although its turn was cut short.
        QVERIFY(chat.onDisk(open.id));
    }

    // The card in the chat pane: the tool, its arguments as text and the
    // reason; with no field written in it takes the keyboard and Return
    // allows once; the composer has the keyboard back afterwards and keeps
    // it when the next card comes, and Escape there denies, the model told.
    void theCardInThePaneTakesTheKeyboard()
    {
        ChatFixture chat(ModelProvider::openAI);
        const std::shared_ptr<FakeToolProvider> tools = chat.addTools();
        ActivePane view(chat.vm.get());
        QVERIFY(view.pane.root);
        QVERIFY(QTest::qWaitForWindowActive(&view.pane.view));
        QVERIFY(!view.pane.visible("toolApprovalCard"));

        view.readTheMessages();
        chat.server.enqueue(chat.answer({u"Writing it."_s}, {writeCall(u"call_1"_s)}));
        chat.server.enqueue(chat.answer({u"Done."_s}));
        chat.type(u"Save my notes"_s);
        QTRY_VERIFY(view.pane.visible("toolApprovalCard"));
        QCOMPARE(view.pane.text("approvalTitle"), u"Allow files_write?"_s);
        QCOMPARE(view.pane.text("approvalLabel"), u"Label of files_write"_s);
        // The model's reason is only "Modifies data"; the words "Asks first: " are put before it
        // by the pane.
        QCOMPARE(view.pane.text("approvalReason"), u"Asks first: Modifies data"_s);
        QCOMPARE(view.pane.text("approvalArgument_path"), u"/root/notes.txt"_s);
        QVERIFY(!view.pane.visible("approvalQueueLabel"));
        // The focus may arrive a little after the card becomes visible, so it is waited for. A key
        // sent too early would go to the messages, which held the focus before.
        QTRY_VERIFY(view.cardHasFocus());
        // In these tests each key or click that answers a card comes after this check. Answers
        // given through the model's answer() do not need it.
        QVERIFY(answerable(view.pane.root));
        QTest::keyClick(&view.pane.view, Qt::Key_Return);
        chat.waitForIdle();
        QCOMPARE(tools->runs, 1);
        QVERIFY(!view.pane.visible("toolApprovalCard"));
        QCOMPARE(chat.vm->activeConversation()->messages.last().text, u"Done."_s);
        QTRY_COMPARE(view.focused(), view.pane.item("messageField"));

        // Escape denies: the turn goes on and the model reads why.
        chat.server.enqueue(chat.answer({}, {writeCall(u"call_2"_s)}));
        chat.server.enqueue(chat.answer({u"Not saved, then."_s}));
        chat.type(u"Save them again"_s);
        QTRY_VERIFY(view.pane.visible("toolApprovalCard"));
        QVERIFY(answerable(view.pane.root));
        // Compared at once, with no retry, when the card is already up and can be answered: the
        // composer got the keyboard back after the first card, and this card must not have taken
        // it.
        QCOMPARE(view.focused(), view.pane.item("messageField"));
        QTest::keyClick(&view.pane.view, Qt::Key_Escape);
        chat.waitForIdle();
        QCOMPARE(tools->runs, 1);
        QCOMPARE(chat.vm->activeConversation()->messages.last().text, u"Not saved, then."_s);
        // The denial is looked for in what was sent to the model, not in the pane: the body of at
        // least one request has to carry the text of the refusal.
        const QList<FakeHttpServer::Request>& sent = chat.server.requests();
        QVERIFY(std::any_of(sent.cbegin(), sent.cend(), [](const FakeHttpServer::Request& request) {
            return request.body.contains("the user declined it");
        }));
        QVERIFY(chat.onDisk(chat.vm->activeConversation()->id));

        // "Always allow for this tool" answers its later calls in the chat.
        chat.server.enqueue(chat.answer({}, {writeCall(u"call_3"_s)}));
        chat.server.enqueue(chat.answer({}, {writeCall(u"call_4"_s)}));
        chat.server.enqueue(chat.answer({u"Both saved."_s}));
        chat.type(u"Save twice"_s);
        QTRY_VERIFY(view.pane.visible("toolApprovalCard"));
        QVERIFY(answerable(view.pane.root));
        QVERIFY(clickItem(view.pane.item("approvalAlwaysButton")));
        chat.waitForIdle();
        // One run from the first part and two from this turn. The click allows call_3 and call_4
        // then passes without a card; if it needed one, nobody would answer it and the turn would
        // not end.
        QCOMPARE(tools->runs, 3);
        QCOMPARE(chat.vm->activeConversation()->messages.last().text, u"Both saved."_s);
    }

    // The card of a written file shows only once the write ran: never while
    // it waits for the person, never after a denial; its button asks the
    // window to open the file in the workspace.
    void aWrittenFileGetsItsCardOnlyOnceTheWriteRan_data()
    {
        QTest::addColumn<QString>("decision");
        QTest::addColumn<bool>("carded");
        QTest::newRow("allowed") << u"allowOnce"_s << true;
        QTest::newRow("denied") << u"deny"_s << false;
    }

    void aWrittenFileGetsItsCardOnlyOnceTheWriteRan()
    {
        QFETCH(QString, decision);
        QFETCH(bool, carded);
        ChatFixture chat(ModelProvider::openAI);
        const std::shared_ptr<FakeToolProvider> tools = chat.addTools();
        ActivePane view(chat.vm.get());
        QVERIFY(view.pane.root);
        // QQuickItem, the type known here, has no such signal, as it belongs to the QML root. The
        // spy therefore has to find it by its text signature at run time.
        QSignalSpy opened(view.pane.root, SIGNAL(openWorkspaceFile(QString)));

        chat.server.enqueue(chat.answer({u"Writing it."_s}, {writeCall(u"call_1"_s)}));
        chat.server.enqueue(chat.answer({u"Done."_s}));
        chat.type(u"Save my notes"_s);
        ToolApprovalListModel* cards = chat.vm->toolApprovals();
        QTRY_COMPARE(cards->count(), 1);
        // Waits until the call itself is drawn. Only then does the absence of a file card on the
        // next line mean something, since before that the pane might simply not have caught up.
        QTRY_VERIFY(!QuickViewFixture::visualChildren(view.pane.root, u"toolCallPill"_s).isEmpty());
        QVERIFY(QuickViewFixture::visualChildren(view.pane.root, u"deliverableCard"_s).isEmpty());

        QVERIFY(cards->answer(cardValue(cards, ToolApprovalListModel::IdRole), decision));
        chat.waitForIdle();
        QTRY_COMPARE(chat.vm->activeConversation()->messages.last().text, u"Done."_s);
        const QList<QQuickItem*> deliverables = QuickViewFixture::visualChildren(view.pane.root, u"deliverableCard"_s);
        QCOMPARE(deliverables.size(), carded ? 1 : 0);
        // After a denial there is no card whose path and button could be looked at, and indexing
        // the empty list below would fail.
        if (!carded)
            return;
        QCOMPARE(deliverables[0]->property("path").toString(), u"/root/notes.txt"_s);
        const QList<QQuickItem*> buttons = QuickViewFixture::visualChildren(deliverables[0], u"openInWorkspaceButton"_s);
        QCOMPARE(buttons.size(), 1);
        // The button needs a size from the layout before a click can land on it, so being visible
        // is not enough.
        QTRY_VERIFY(buttons[0]->isVisible() && buttons[0]->width() > 0);
        QVERIFY(clickItem(buttons[0]));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0][0].toString(), u"/root/notes.txt"_s);
    }

    // A custom action that changes data, however it is named, waits for
    // its card in the pane; its service hears nothing until it is allowed.
    void aCustomActionThatChangesDataShowsItsCardFirst()
    {
        ChatFixture chat(ModelProvider::openAI);
        // A second server plays the shop, apart from the one that plays the model, so its request
        // count shows exactly when the action reached the service.
        FakeHttpServer shop;
        shop.setHandler([](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::text(200, "{\"ok\":true}", "application/json");
        });
        CustomToolManifest manifest = customToolManifest(u"shop"_s, u"Shop"_s, u"The shop."_s, {});
        manifest.endpoint = shop.baseURL();
        // The path is a template filled from the call's arguments: with the id "A-17",
        // "/orders/{id}" becomes "/orders/A-17", which the end of the test compares with what the
        // shop received.
        manifest.tools = {CustomToolAction{u"cancel_order"_s, u"Cancels."_s, CustomToolHTTPMethod::DELETE_,
                                           u"/orders/{id}"_s,
                                           {CustomToolParameter{QUuid::createUuid(), u"id"_s,
                                                                CustomToolParamType::string, u"Order"_s, true}}}};
        // The shop listens on this machine, so the bridge is given a policy that admits the
        // loopback address at that one port.
        auto bridge = std::make_shared<CustomHTTPToolBridge>(manifest, &chat.session, &chat.settings.keyring,
                                                             BrowserURLPolicy::admittingLoopbackPort(shop.port()));
        // The app is enabled and its bridge registered before the message is typed, so that the
        // call named "custom__shop__cancel_order" finds its action when the reply arrives.
        chat.settings.setEnabledApps({bridge->appID()});
        chat.vm->toolRouter().register_(bridge);
        ActivePane view(chat.vm.get());
        QVERIFY(QTest::qWaitForWindowActive(&view.pane.view));
        view.readTheMessages();

        chat.server.enqueue(chat.answer(
            {u"Cancelling."_s}, {ProviderFixtures::ToolCallFixture{u"call_1"_s, u"custom__shop__cancel_order"_s,
                                                                   R"({"id":"A-17"})", 2}}));
        chat.server.enqueue(chat.answer({u"Cancelled."_s}));
        chat.type(u"Cancel order A-17"_s);
        QTRY_VERIFY(view.pane.visible("toolApprovalCard"));
        QCOMPARE(view.pane.text("approvalTitle"), u"Allow custom__shop__cancel_order?"_s);
        QCOMPARE(view.pane.text("approvalReason"), u"Asks first: Custom DELETE request: may change data"_s);
        QCOMPARE(view.pane.text("approvalArgument_id"), u"A-17"_s);
        QCOMPARE(shop.requestCount(), 0);
        QTRY_VERIFY(view.cardHasFocus());
        QVERIFY(answerable(view.pane.root));
        QTest::keyClick(&view.pane.view, Qt::Key_Return);
        chat.waitForIdle();
        QCOMPARE(shop.requestCount(), 1);
        QCOMPARE(shop.requests().first().method, "DELETE");
        QCOMPARE(shop.requests().first().target, "/orders/A-17");
        QCOMPARE(chat.vm->activeConversation()->messages.last().text, u"Cancelled."_s);
    }

    // However long a command is, and whatever it breaks at (nothing, slashes,
    // a query's "&", base64, spaces), the card keeps the pane's width: the
    // command wraps, and Deny, "Always allow" and "Allow once" stay in view.
    void aLongCommandKeepsTheAnswersInView_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("300 characters without a break") << u"echo "_s + QString(300, u'x');
        // 14 characters repeated 30 times, 434 in all with the command and the file name, and no
        // space after the one that follows "cat".
        QTest::newRow("a long path") << u"cat /"_s + u"deeply/nested/"_s.repeated(30) + u"notes.txt"_s;
        QTest::newRow("a long address") << u"curl 'https://example.com/search?"_s + u"key=value&"_s.repeated(60) + u'\'';
        // 900 bytes become 1200 characters without padding, because 900 divides by 3. Three bytes
        // of 0xfb encode to "+/v7", so the long run also holds a slash and a plus sign every four
        // characters.
        QTest::newRow("base64") << u"echo "_s + QString::fromLatin1(QByteArray(900, '\xfb').toBase64()) + u" | base64 -d"_s;
        // The only row that ends in a space, and so the one where the text on the card differs
        // from the command because of it.
        QTest::newRow("many words") << u"echo "_s + u"word "_s.repeated(120);
    }
    void aLongCommandKeepsTheAnswersInView()
    {
        QFETCH(QString, command);
        ChatFixture chat;
        // A turn runs, and the status pill above shows the command as the
        // agent's task while the card waits.
        VMState state;
        state.setAgentState(VMAgentState::startedNow(VMAgentStatus::waitingApproval, command, u"terminal"_s, std::nullopt));
        // Built directly and not through ActivePane, because the status pill needs the machine's
        // state as a second property. The state is declared before the pane and so outlives it.
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(chat.vm.get())},
                                                  {u"vmState"_s, QVariant::fromValue(&state)}});
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(800, 700);
        QVERIFY(QTest::qWaitForWindowExposed(&pane.view));
        FakeHttpServer::Response stalled = chat.answer({u"Working"_s, u" on it"_s});
        // Holds back the parts of the reply for 60 seconds each, so the turn is still running
        // while everything below is measured. The test does not wait for it but stops the turn at
        // the end.
        stalled.partDelayMs = 60'000;
        chat.server.enqueue(stalled);
        chat.type(u"Run it"_s);
        QTRY_VERIFY(chat.vm->isProcessing());
        QTRY_VERIFY(pane.visible("statusPill"));
        ToolApprovalListModel* cards = chat.vm->toolApprovals();
        std::optional<ToolApprovalDecision> decision;
        // This request does not come from the running turn, so its answer settles only the stored
        // decision and leaves the turn as it was.
        QCoro::Task<> asking = recordDecision(cards, terminalRequest(command), &decision);
        QTRY_VERIFY(pane.visible("toolApprovalCard"));
        // As the card shows it: a space that ends it is marked.
        QCOMPARE(pane.text("approvalArgument_command"), ToolCallCardRules::shownArgument(command).text);

        const double paneWidth = pane.view.width();
        QQuickItem* card = pane.item("toolApprovalCard");
        // Before the layout has run the width is 0, and the comparison with the pane's width would
        // pass without having tested anything.
        QTRY_VERIFY(card->width() > 0);
        QVERIFY2(card->width() <= paneWidth, qPrintable(u"card %1 wide in a pane of %2"_s.arg(card->width()).arg(paneWidth)));
        for (const char* name : {"approvalDenyButton", "approvalAlwaysButton", "approvalAllowButton"}) {
            QQuickItem* button = pane.item(name);
            QVERIFY(button && button->isVisible());
            // The button's own rectangle is turned into scene coordinates, where the pane runs
            // from 0 to 800. A button 100 wide placed at 650 ends at 750 and passes; placed at 720
            // it ends at 820 and fails. Only left and right are compared, not the height.
            const QRectF shown = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
            QVERIFY2(shown.left() >= 0 && shown.right() <= paneWidth,
                     qPrintable(u"%1 at %2..%3 in a pane of %4"_s.arg(QString::fromLatin1(name))
                                    .arg(shown.left()).arg(shown.right()).arg(paneWidth)));
        }
        QQuickItem* pill = pane.item("statusPill");
        const QRectF pillShown = pill->mapRectToScene(QRectF(0, 0, pill->width(), pill->height()));
        QVERIFY2(pillShown.left() >= 0 && pillShown.right() <= paneWidth,
                 qPrintable(u"status pill at %1..%2 in a pane of %3"_s.arg(pillShown.left()).arg(pillShown.right()).arg(paneWidth)));
        QVERIFY(answerable(pane.root));
        QVERIFY(clickItem(pane.item("approvalDenyButton")));
        QTRY_VERIFY(decision.has_value());
        QCOMPARE(*decision, ToolApprovalDecision::deny);
        chat.vm->stopCurrentTurn();
        QTRY_VERIFY(!chat.vm->isProcessing());
    }

    // A second call that comes while the first card waits shows once the
    // first is answered, with the keyboard still on the card.
    void aQueuedRequestShowsAfterTheFirst()
    {
        ChatFixture chat;
        ActivePane view(chat.vm.get());
        QVERIFY(QTest::qWaitForWindowActive(&view.pane.view));
        view.readTheMessages();
        ToolApprovalListModel* cards = chat.vm->toolApprovals();
        std::optional<ToolApprovalDecision> first;
        std::optional<ToolApprovalDecision> second;
        // Both requests are in the model before the event loop runs, in this order, so the first
        // to be shown is certain.
        QCoro::Task<> asking1 = recordDecision(cards, terminalRequest(u"ls -la"_s), &first);
        QCoro::Task<> asking2 = recordDecision(cards, terminalRequest(u"rm -rf build"_s), &second);
        QTRY_VERIFY(view.pane.visible("toolApprovalCard"));
        QCOMPARE(view.pane.text("approvalArgument_command"), u"ls -la"_s);
        // The label leaves out the request on show: two are waiting, one of them is on the card,
        // so it says 1. With a single request left it is hidden, as seen further down.
        QCOMPARE(view.pane.text("approvalQueueLabel"), u"1 more waiting"_s);
        QTRY_VERIFY(view.cardHasFocus());

        QVERIFY(answerable(view.pane.root));
        QTest::keyClick(&view.pane.view, Qt::Key_Return);
        QTRY_VERIFY(first.has_value());
        QCOMPARE(*first, ToolApprovalDecision::allowOnce);
        // One key press may answer one request only. The second takes over the card without having
        // been decided by the same Return.
        QVERIFY(!second);
        QCOMPARE(view.pane.text("approvalArgument_command"), u"rm -rf build"_s);
        QVERIFY(!view.pane.visible("approvalQueueLabel"));
        QTRY_VERIFY(view.cardHasFocus());

        QVERIFY(answerable(view.pane.root));
        // Here the card holds the keyboard when Escape comes, whereas in
        // theCardInThePaneTakesTheKeyboard it is the composer. Both mean a denial.
        QTest::keyClick(&view.pane.view, Qt::Key_Escape);
        QTRY_VERIFY(second.has_value());
        QCOMPARE(*second, ToolApprovalDecision::deny);
        QVERIFY(!view.pane.visible("toolApprovalCard"));
        QCOMPARE(cards->count(), 0);
    }

    // A waiting call shows with its own conversation only: with another
    // conversation on screen the card neither shows it nor counts it as
    // waiting, and opening its conversation shows it.
    void aWaitingCallShowsWithItsConversationOnly()
    {
        ChatFixture chat;
        ActivePane view(chat.vm.get());
        QVERIFY(QTest::qWaitForWindowExposed(&view.pane.view));
        chat.server.enqueue(chat.answer({u"One."_s}));
        chat.type(u"First"_s);
        QVERIFY(chat.waitForIdle());
        const QUuid first = chat.vm->activeConversation()->id;
        // The first conversation's turn is over before this, so what waits later comes only from
        // the two requests made by hand. The new conversation stays on screen until the first is
        // opened again.
        chat.vm->newConversation(ConversationPrivacy::normal);
        chat.server.enqueue(chat.answer({u"Two."_s}));
        chat.type(u"Second"_s);
        QVERIFY(chat.waitForIdle());
        const QUuid second = chat.vm->activeConversation()->id;
        QVERIFY(second != first);

        ToolApprovalListModel* cards = chat.vm->toolApprovals();
        const auto requestOf = [](const QUuid& conversation, const QString& command) {
            ToolApprovalRequest request = terminalRequest(command);
            request.conversationID = conversation;
            return request;
        };
        std::optional<ToolApprovalDecision> firstDecision;
        std::optional<ToolApprovalDecision> secondDecision;
        QCoro::Task<> asking1 = recordDecision(cards, requestOf(first, u"ls -la"_s), &firstDecision);
        // The model holds waiting calls of all conversations, so the count is 1 although the pane
        // shows nothing. The choice by conversation is seen in the card and its queue label, not
        // in count().
        QCOMPARE(cards->count(), 1);
        QVERIFY(!view.pane.visible("toolApprovalCard"));
        QCoro::Task<> asking2 = recordDecision(cards, requestOf(second, u"uptime"_s), &secondDecision);
        // The request shown is the second one in the model. The card must pick the first request
        // that belongs to the open conversation, not simply the first row.
        QVERIFY(view.pane.visible("toolApprovalCard"));
        QCOMPARE(view.pane.text("approvalArgument_command"), u"uptime"_s);
        QVERIFY(!view.pane.visible("approvalQueueLabel"));

        chat.open(first);
        // The card was already visible with "uptime", so its visibility would prove nothing. The
        // command's text shows that the pane has moved to the other conversation.
        QVERIFY(waitUntil([&] { return view.pane.text("approvalArgument_command") == u"ls -la"_s; },
                          "the first conversation's call"));
        QVERIFY(!view.pane.visible("approvalQueueLabel"));
        QVERIFY(answerable(view.pane.root));
        QVERIFY(clickItem(view.pane.item("approvalAllowButton")));
        QVERIFY(waitUntil([&] { return firstDecision.has_value(); }, "the first answer"));
        QCOMPARE(*firstDecision, ToolApprovalDecision::allowOnce);
        QVERIFY(!view.pane.visible("toolApprovalCard"));
        // Answering in one conversation leaves the other's request undecided, although no card
        // shows it at the moment.
        QVERIFY(!secondDecision);

        chat.open(second);
        QVERIFY(waitUntil([&] { return view.pane.visible("toolApprovalCard"); }, "the second conversation's call"));
        QCOMPARE(view.pane.text("approvalArgument_command"), u"uptime"_s);
        QVERIFY(answerable(view.pane.root));
        QVERIFY(clickItem(view.pane.item("approvalDenyButton")));
        QVERIFY(waitUntil([&] { return secondDecision.has_value(); }, "the second answer"));
        QCOMPARE(*secondDecision, ToolApprovalDecision::deny);
    }

    void serviceConnectionsWaitInLineAndAStopDeniesThem()
    {
        ChatFixture chat;
        QSignalSpy changes(chat.vm.get(), &ChatViewModel::pendingMCPApprovalChanged);
        MCPServiceEntry calendar;
        calendar.id = u"calendar"_s;
        calendar.name = u"Calendar"_s;
        // A copy of the first service with its own id and name, so that the two can be told apart
        // by name when the line moves on.
        MCPServiceEntry mail = calendar;
        mail.id = u"mail"_s;
        mail.name = u"Mail"_s;
        std::optional<MCPApprovalResult> first;
        std::optional<MCPApprovalResult> second;
        QCoro::Task<> asking1 = recordAnswer(chat.vm.get(), calendar, &first);
        QCoro::Task<> asking2 = recordAnswer(chat.vm.get(), mail, &second);

        QVERIFY(chat.vm->hasPendingMCPApproval());
        QCOMPARE(chat.vm->pendingMCPServiceName(), u"Calendar"_s);
        QCOMPARE(chat.vm->pendingMCPReason(), u"Needs it"_s);
        const QString firstID = chat.vm->pendingMCPApprovalID();

        chat.vm->resolveMCPApproval(u"approved"_s, {{u"TOKEN"_s, u"abc"_s}, {u"USER"_s, u"me"_s}});
        // The next request takes the place at once, before the event loop runs, while the first
        // caller gets its answer only when its coroutine resumes. That is why the name is compared
        // directly and the answer is waited for.
        QCOMPARE(chat.vm->pendingMCPServiceName(), u"Mail"_s);
        QVERIFY(chat.vm->pendingMCPApprovalID() != firstID);
        QTRY_VERIFY(first.has_value());
        QCOMPARE(*first, MCPApprovalResult::approved({{u"TOKEN"_s, u"abc"_s}, {u"USER"_s, u"me"_s}}));
        QVERIFY(!second);

        chat.vm->stopCurrentTurn();
        QVERIFY(!chat.vm->hasPendingMCPApproval());
        QTRY_VERIFY(second.has_value());
        QCOMPARE(*second, MCPApprovalResult::denied());
        // What is shown changes three times: from nothing to Calendar, from Calendar to Mail when
        // the first is approved, and from Mail to nothing at the stop. Mail joining the line
        // behind Calendar adds no signal.
        QCOMPARE(changes.size(), 3);

        // Nothing pending: an answer changes nothing.
        chat.vm->resolveMCPApproval(MCPApprovalResult::cancelled());
        QCOMPARE(changes.size(), 3);
    }

    // A caller that gives up takes its question out of the line (closing
    // the sheet when it was shown); the others keep their places, and an
    // answer given later reaches only the request it was meant for.
    void aWithdrawnRequestLeavesTheLine()
    {
        ChatFixture chat;
        MCPServiceEntry calendar;
        calendar.id = u"calendar"_s;
        calendar.name = u"Calendar"_s;
        // Only the name is changed here and for Notes, so all three entries share the id
        // "calendar". The requests therefore have to be told apart as requests, not by their
        // service.
        MCPServiceEntry mail = calendar;
        mail.name = u"Mail"_s;
        MCPServiceEntry notes = calendar;
        notes.name = u"Notes"_s;
        // The first two requests have a token each, so one can be withdrawn without touching the
        // other. Notes gets none and is the one that must still be there at the end.
        const CancelToken first = CancelToken::create();
        const CancelToken second = CancelToken::create();
        std::optional<MCPApprovalResult> calendarAnswer, mailAnswer, notesAnswer;
        QCoro::Task<> asking1 = recordAnswer(chat.vm.get(), calendar, &calendarAnswer, first);
        QCoro::Task<> asking2 = recordAnswer(chat.vm.get(), mail, &mailAnswer, second);
        QCoro::Task<> asking3 = recordAnswer(chat.vm.get(), notes, &notesAnswer);

        second.cancel();  // waiting behind the shown one
        QTRY_VERIFY(mailAnswer.has_value());
        QCOMPARE(*mailAnswer, MCPApprovalResult::cancelled());
        QCOMPARE(chat.vm->pendingMCPServiceName(), u"Calendar"_s);

        first.cancel();  // the shown one
        QTRY_VERIFY(calendarAnswer.has_value());
        QCOMPARE(*calendarAnswer, MCPApprovalResult::cancelled());
        // Notes moves up past the place of Mail, which has already left the line. The approval
        // below must reach Notes and not either of the withdrawn callers.
        QCOMPARE(chat.vm->pendingMCPServiceName(), u"Notes"_s);

        chat.vm->resolveMCPApproval(MCPApprovalResult::approved({}));
        QTRY_VERIFY(notesAnswer.has_value());
        QCOMPARE(*notesAnswer, MCPApprovalResult::approved({}));
        QVERIFY(!chat.vm->hasPendingMCPApproval());
        // A token cancelled before asking never shows a sheet.
        std::optional<MCPApprovalResult> late;
        // Uses the token that was cancelled above. The answer has to come by itself, since nobody
        // resolves this request.
        QCoro::Task<> asking4 = recordAnswer(chat.vm.get(), calendar, &late, first);
        QTRY_VERIFY(late.has_value());
        QVERIFY(!chat.vm->hasPendingMCPApproval());
    }

    // A call answered elsewhere (a phone, Escape's shortcut) gives the
    // keyboard back to the composer only from the card, the composer or no
    // field: a field the person writes in outside the composer (the
    // sidebar's search, a rename) keeps it.
    void anAnsweredCardLeavesAFieldElsewhereItsKeyboard_data()
    {
        // Both columns hold object names: the item that has the keyboard when the call arrives,
        // and the one that must have it after the answer.
        QTest::addColumn<QString>("holder");
        QTest::addColumn<QString>("expected");
        QTest::newRow("a field outside the composer") << u"otherField"_s << u"otherField"_s;
        QTest::newRow("the composer") << u"messageField"_s << u"messageField"_s;
        QTest::newRow("the card, from the messages") << u"messageList"_s << u"messageField"_s;
    }
    void anAnsweredCardLeavesAFieldElsewhereItsKeyboard()
    {
        QFETCH(QString, holder);
        QFETCH(QString, expected);
        ChatFixture chat;
        ActivePane view(chat.vm.get());
        QVERIFY(QTest::qWaitForWindowActive(&view.pane.view));
        // Made with the pane's own engine, so that the extra field can live in the same scene as
        // the chat.
        QQmlComponent component(view.pane.view.engine());
        component.setData("import QtQuick.Controls\nTextField { objectName: \"otherField\"; width: 200 }", QUrl());
        std::unique_ptr<QObject> made(component.create());
        auto* other = qobject_cast<QQuickItem*>(made.get());
        QVERIFY2(other, qPrintable(component.errorString()));
        // Puts the field into the pane's window, without which it could not take the active focus.
        // This sets only the visual parent: the unique_ptr still owns the field, and as it is
        // declared after the pane it deletes the field first.
        other->setParentItem(view.pane.root);
        QQuickItem* start = view.pane.item(holder.toLatin1().constData());
        QVERIFY(start);
        start->forceActiveFocus(Qt::MouseFocusReason);
        QTRY_COMPARE(view.focused(), start);

        ToolApprovalListModel* cards = chat.vm->toolApprovals();
        std::optional<ToolApprovalDecision> decision;
        QCoro::Task<> asking = recordDecision(cards, terminalRequest(u"ls -la"_s), &decision);
        QTRY_VERIFY(view.pane.visible("toolApprovalCard"));
        // Only in this row does the card take the keyboard. Waiting for it makes sure that the
        // answer arrives while the card holds the focus, which is the case the row is named for.
        if (holder == u"messageList"_s)
            QTRY_VERIFY(view.cardHasFocus());
        // Answered through the model and not by a key or a click in the pane, as an answer from
        // elsewhere would be, so the input itself cannot move the focus.
        QVERIFY(cards->answer(cardValue(cards, ToolApprovalListModel::IdRole), u"allowOnce"_s));
        QVERIFY(waitUntil([&] { return decision.has_value(); }, "the answer"));
        QVERIFY(!view.pane.visible("toolApprovalCard"));
        QCOMPARE(view.focused(), view.pane.item(expected.toLatin1().constData()));
    }
};

// The class with Q_OBJECT is defined in a source file and not in a header, so its generated
// meta-object code has to be included below, after the class.
TOVIMBLE_TEST(ChatApprovalTest)
#include "ChatApprovalTest.moc"
