#include "chat/HandoffDivider.h"
#include "collab/AgentCatalog.h"
#include "collab/CollaborationHandoffTool.h"
#include "collab/CollaborationSessionManager.h"

#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

namespace {

// The real chat with a catalogue of agent files, the collaboration manager
// and its tools on the chat's router, as the app wires them.
struct CollaborationChat {
    CollaborationChat()
    {
        writeAgent(u"engineering/backend.md"_s,
                   u"---\nname: Backend Architect\nemoji: 🏗️\ncolor: blue\nvibe: Calm\n---\n"
                   u"## Identity\nYou design services.\n"_s);
        writeAgent(u"design/painter.md"_s, u"---\nname: UI Painter\nemoji: 🎨\nvibe: Bright\n---\n"_s);
        catalog->load();
        chat.vm->setCollaboration(manager);
        chat.vm->toolRouter().register_(std::make_shared<CollaborationHandoffTool>(manager));
    }

    void writeAgent(const QString& relative, const QString& text)
    {
        const QString path = agentsFolder.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }

    // The system messages of the turn's request to the model (the one that
    // offers tools), as one text.
    QString lastSystemPrompt() const
    {
        QString prompt;
        const QList<FakeHttpServer::Request>& requests = chat.server.requests();
        auto turn = std::find_if(requests.crbegin(), requests.crend(), [](const FakeHttpServer::Request& request) {
            return request.json().contains(u"tools"_s);
        });
        if (turn == requests.crend())
            return prompt;
        for (const QJsonValue& message : turn->json().value(u"messages"_s).toArray()) {
            const QJsonObject object = message.toObject();
            if (object.value(u"role"_s).toString() != u"system"_s)
                continue;
            const QJsonValue content = object.value(u"content"_s);
            if (content.isString())
                prompt += content.toString();
            for (const QJsonValue& part : content.toArray())
                prompt += part.toObject().value(u"text"_s).toString();
        }
        return prompt;
    }

    ChatFixture chat{ModelProvider::openAI};
    QTemporaryDir agentsFolder;
    std::shared_ptr<AgentCatalog> catalog = std::make_shared<AgentCatalog>(agentsFolder.path(), std::nullopt);
    std::shared_ptr<CollaborationSessionManager> manager =
        std::make_shared<CollaborationSessionManager>(catalog, nullptr, chat.privacy);
};

const QString kLongAsk = u"Please continue designing the storage layer for the new sync feature"_s;

} // namespace

// Specialist agents in the chat: the picker and the hand-off tool change
// the open conversation only, its file keeps the session, and the
// transcript shows a divider where the model handed over.
class ChatCollaborationTest : public QObject {
    Q_OBJECT

private slots:
    void aHandoffChangesOnlyItsOwnConversation()
    {
        CollaborationChat c;
        c.chat.server.enqueue(c.chat.answer(
            {}, {{u"call_h"_s, u"collaboration_handoff"_s,
                  R"({"to_agent":"backend","reason":"Needs a service design","context":"Sync feature"})"}}));
        c.chat.server.enqueue(c.chat.answer({u"Handed over."_s}));
        c.chat.type(u"Design the backend for the new sync feature, please"_s);
        c.chat.waitForIdle();
        const QUuid a = c.chat.vm->activeConversation()->id;
        QTRY_VERIFY(c.chat.onDisk(a) && c.chat.onDisk(a)->collaborationSession);
        const CollaborationSession saved = *c.chat.onDisk(a)->collaborationSession;
        QCOMPARE(saved.activeAgentID, u"backend"_s);
        QCOMPARE(saved.handoffHistory.size(), 1);
        QCOMPARE(saved.handoffHistory.first().reason, u"Needs a service design"_s);
        QCOMPARE(c.chat.vm->activeAgentView().value(u"name"_s).toString(), u"Backend Architect"_s);
        QCOMPARE(c.chat.vm->activeAgentView().value(u"handoffCount"_s).toInt(), 1);

        // A's next turn speaks as the agent, with the hand-off's context.
        c.chat.server.enqueue(c.chat.answer({u"Here is the design."_s}));
        c.chat.type(kLongAsk);
        c.chat.waitForIdle();
        QVERIFY2(c.lastSystemPrompt().contains(u"<collaboration_agent name=\"Backend Architect\""_s),
                 qPrintable(c.lastSystemPrompt()));
        QVERIFY(c.lastSystemPrompt().contains(u"Context: Sync feature"_s));

        // Conversation B knows nothing of it.
        c.chat.vm->newConversation(ConversationPrivacy::normal);
        c.chat.server.enqueue(c.chat.answer({u"Plain answer."_s}));
        c.chat.type(kLongAsk);
        c.chat.waitForIdle();
        QVERIFY(!c.lastSystemPrompt().contains(u"collaboration_agent"_s));
        QVERIFY(c.chat.vm->activeAgentView().isEmpty());
        QVERIFY(!c.chat.onDisk(c.chat.vm->activeConversation()->id)->collaborationSession);

        // Back in A: the transcript shows the divider for the hand-off.
        c.chat.open(a);
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(c.chat.vm.get())}});
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(900, 700);
        QTRY_VERIFY(pane.item("handoffDivider"));
        QQuickItem* divider = pane.item("handoffDivider");
        QCOMPARE(divider->property("fromAgent").toString(), u"Previous Agent"_s);
        QCOMPARE(divider->property("toAgent").toString(), u"Backend Architect"_s);
        QCOMPARE(divider->property("toEmoji").toString(), u"🏗️"_s);
        QCOMPARE(divider->property("reason").toString(), u"Needs a service design"_s);
        QTRY_VERIFY(pane.visible("activeAgentBadge"));
        QCOMPARE(pane.text("badgeName"), u"Backend Architect"_s);
    }

    void thePickerDrivesTheOpenConversation()
    {
        CollaborationChat c;
        c.chat.server.enqueue(c.chat.answer({u"Hello."_s}));
        c.chat.type(u"Hi"_s);
        c.chat.waitForIdle();
        const QUuid open = c.chat.vm->activeConversation()->id;
        AgentPickerModel* picker = c.chat.vm->agentPicker();
        QVERIFY(picker && picker->isLoaded());
        QCOMPARE(picker->divisionRows().size(), 2);

        QSignalSpy closed(picker, &AgentPickerModel::closeRequested);
        picker->selectAgent(u"painter"_s);
        QCOMPARE(closed.size(), 1);
        QVERIFY(picker->hasActiveAgent());
        QCOMPARE(c.chat.vm->activeAgentView().value(u"emoji"_s).toString(), u"🎨"_s);
        // The file may not hold a session yet while the save is on its way.
        const auto agentOnDisk = [&]() -> std::optional<QString> {
            const std::optional<Conversation> saved = c.chat.onDisk(open);
            if (!saved || !saved->collaborationSession)
                return std::nullopt;
            return saved->collaborationSession->activeAgentID;
        };
        QTRY_COMPARE(agentOnDisk(), std::optional<QString>(u"painter"_s));

        picker->clearAgent();
        QVERIFY(!picker->hasActiveAgent());
        QVERIFY(c.chat.vm->activeAgentView().isEmpty());
        QTRY_VERIFY(!agentOnDisk());

        // A new launch finds the agent again in the conversation's file.
        picker->selectAgent(u"backend"_s);
        QTRY_COMPARE(agentOnDisk(), std::optional<QString>(u"backend"_s));
        c.chat.makeViewModel();
        auto fresh = std::make_shared<CollaborationSessionManager>(c.catalog, nullptr, c.chat.privacy);
        c.chat.vm->setCollaboration(fresh);
        c.chat.open(open);
        QCOMPARE(c.chat.vm->activeAgentView().value(u"name"_s).toString(), u"Backend Architect"_s);
    }

    // The agent button is one of the composer's controls, beside the field,
    // at every width the chat pane gets: the composer's status lines (why a
    // message did not go, the speech model's state) stand above the field in
    // the composer's own room, the active agent's badge above the composer,
    // and the speech capsule above the badge; none covers another.
    void thePickerButtonStandsInTheComposersRow_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("beside the activity panel at the smallest window") << 480;
        QTest::newRow("the smallest window") << 820;
        QTest::newRow("a wide window") << 1600;
    }
    void thePickerButtonStandsInTheComposersRow()
    {
        QFETCH(int, width);
        CollaborationChat c;
        c.chat.settings.store.editSettings([](TovimbleSettings& s) {
            s.authMethod = AuthMethod::apiKey;
            s.apiKey.clear();
        });
        // No recognizer: the speech status line shows its error.
        awaitTask(c.chat.vm->toggleVoiceInput());
        QCOMPARE(c.chat.vm->speechState(), u"error"_s);
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(c.chat.vm.get())}});
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(width, 700);
        pane.view.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&pane.view));
        QQuickItem* field = pane.item("messageField");
        QVERIFY(field);
        pane.typeKeys("messageField", u"hello"_s);
        QTest::keyClick(&pane.view, Qt::Key_Return);
        QTRY_VERIFY(pane.visible("sendRefusedHint"));
        QTRY_VERIFY(pane.visible("speechStatusRow"));

        QQuickItem* composer = pane.item("composer");
        QQuickItem* button = shownItem(composer, u"agentPickerButton"_s);
        QVERIFY2(button, "the agent button is not among the composer's controls");
        const auto place = [](QQuickItem* item) { return item->mapRectToScene(item->boundingRect()); };
        // In the field's row: level with it, not above or below it.
        QTRY_VERIFY(place(button).center().y() > place(field).top() && place(button).center().y() < place(field).bottom());
        QTRY_VERIFY(place(pane.item("sendRefusedHint")).bottom() <= place(pane.item("speechStatusRow")).top());
        QTRY_VERIFY(place(pane.item("speechStatusRow")).bottom() <= place(field).top());
        QTRY_VERIFY2(textsNotShownWhole(composer).isEmpty(), qPrintable(textsNotShownWhole(composer).join(u'\n')));

        // It opens the picker; with an agent chosen, the badge stands above
        // the composer and the button stays in its row.
        QObject* picker = pane.root->findChild<QObject*>(u"agentPickerPopup"_s);
        QVERIFY(picker);
        QVERIFY(clickItem(button));
        QTRY_VERIFY(picker->property("opened").toBool());
        c.chat.vm->agentPicker()->selectAgent(u"painter"_s);
        QTRY_VERIFY(!picker->property("visible").toBool());
        // The pane's own badge: the picker shows one too.
        const auto badge = [&] { return shownItem(pane.root, u"activeAgentBadge"_s); };
        QTRY_VERIFY(badge());
        // Where the pane's layout puts it, not where it stood while hidden.
        badge()->parentItem()->ensurePolished();
        QVERIFY(place(badge()).bottom() <= place(composer).top());
        // The speech error's capsule floats clear of the badge.
        QVERIFY(pane.visible("voiceHud"));
        QTRY_VERIFY(!place(pane.item("voiceHudCapsule")).intersects(place(badge())));
        QVERIFY(shownItem(composer, u"agentPickerButton"_s));
        QTRY_VERIFY2(textsNotShownWhole(composer).isEmpty(), qPrintable(textsNotShownWhole(composer).join(u'\n')));
    }

    // What the person has typed stays in the field while they pick an agent
    // in the sheet and clear it again, with or without a conversation open.
    void aDraftOutlivesPickingAndClearingAnAgent_data()
    {
        QTest::addColumn<bool>("conversationOpen");
        QTest::newRow("before the first message") << false;
        QTest::newRow("in an open conversation") << true;
    }
    void aDraftOutlivesPickingAndClearingAnAgent()
    {
        QFETCH(bool, conversationOpen);
        CollaborationChat c;
        if (conversationOpen) {
            c.chat.server.enqueue(c.chat.answer({u"Hello."_s}));
            c.chat.type(u"Hi"_s);
            c.chat.waitForIdle();
        }
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(c.chat.vm.get())}});
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(900, 700);
        pane.view.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&pane.view));
        const QString draft = u"half a thought"_s;
        pane.typeKeys("messageField", draft);
        QCOMPARE(pane.text("messageField"), draft);

        auto* popup = pane.root->findChild<QObject*>(u"agentPickerPopup"_s);
        QVERIFY(popup);
        const auto sheet = [&] { return popup->property("contentItem").value<QQuickItem*>(); };
        QVERIFY(clickItem(shownItem(pane.item("composer"), u"agentPickerButton"_s)));
        QTRY_VERIFY(popup->property("opened").toBool());
        QTRY_VERIFY(shownItem(sheet(), u"divisionHeader"_s));
        QVERIFY(clickItem(shownItem(sheet(), u"divisionHeader"_s)));
        QTRY_VERIFY(shownItem(sheet(), u"agentRow"_s));
        QVERIFY(clickItem(shownItem(sheet(), u"agentRow"_s)));
        QTRY_VERIFY(!popup->property("visible").toBool());
        QVERIFY(!c.chat.vm->activeAgentView().isEmpty());
        QCOMPARE(pane.text("messageField"), draft);
        QCOMPARE(c.chat.vm->inputText(), draft);

        // The badge opens the sheet again; clearing the agent keeps it too.
        QTRY_VERIFY(shownItem(pane.root, u"activeAgentBadge"_s));
        QVERIFY(clickItem(shownItem(pane.root, u"activeAgentBadge"_s)));
        QTRY_VERIFY(popup->property("opened").toBool());
        QTRY_VERIFY(shownItem(sheet(), u"clearAgent"_s));
        QVERIFY(clickItem(shownItem(sheet(), u"clearAgent"_s)));
        QTRY_VERIFY(!popup->property("visible").toBool());
        QVERIFY(c.chat.vm->activeAgentView().isEmpty());
        QCOMPARE(pane.text("messageField"), draft);
        QCOMPARE(c.chat.vm->inputText(), draft);
    }

    // A damaged collaboration session costs nothing else: the conversation
    // is listed and opens with its messages.
    void aConversationWithAMalformedSessionStillOpens()
    {
        CollaborationChat c;
        c.chat.server.enqueue(c.chat.answer({u"Kept."_s}));
        c.chat.type(u"Keep this"_s);
        c.chat.waitForIdle();
        const QUuid id = c.chat.vm->activeConversation()->id;
        const QString path = c.chat.store.filePath(id);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        json.insert(u"collaborationSession"_s, QJsonObject{{u"id"_s, u"not-a-uuid"_s}, {u"isActive"_s, u"yes"_s}});
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(json).toJson());
        file.close();

        c.chat.makeViewModel();
        c.chat.vm->setCollaboration(c.manager);
        QTRY_VERIFY(std::any_of(c.chat.vm->conversations().cbegin(), c.chat.vm->conversations().cend(),
                                [&](const ConversationSummary& s) { return s.id == id; }));
        c.chat.open(id);
        QCOMPARE(ChatFixture::lines(*c.chat.vm->activeConversation()),
                 (QStringList{u"user: Keep this"_s, u"assistant: Kept."_s}));
        QVERIFY(c.chat.vm->activeAgentView().isEmpty());
    }

    void theDividerReadsTheCallsArguments_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("arguments");
        QTest::addColumn<QVariantMap>("expected");  // empty: no divider
        auto divider = [](const QString& to, const QString& emoji, const QString& reason) {
            return QVariantMap{{u"fromAgent"_s, u"Previous Agent"_s}, {u"toAgent"_s, to}, {u"toEmoji"_s, emoji},
                               {u"reason"_s, reason}};
        };
        QTest::newRow("no arguments") << u"collaboration_handoff"_s << QJsonObject() << divider(u"Unknown"_s, u"🤖"_s, {});
        QTest::newRow("a number as target") << u"collaboration_handoff"_s << QJsonObject{{u"to_agent"_s, 4}}
                                            << divider(u"Unknown"_s, u"🤖"_s, {});
        QTest::newRow("unknown agent") << u"collaboration_handoff"_s
                                       << QJsonObject{{u"to_agent"_s, u"ghost"_s}, {u"reason"_s, u"why"_s}}
                                       << divider(u"ghost"_s, u"🤖"_s, u"why"_s);
        QTest::newRow("known agent") << u"collaboration_handoff"_s << QJsonObject{{u"to_agent"_s, u"painter"_s}}
                                     << divider(u"UI Painter"_s, u"🎨"_s, {});
        QTest::newRow("another tool") << u"task"_s << QJsonObject{{u"to_agent"_s, u"painter"_s}} << QVariantMap();
    }
    void theDividerReadsTheCallsArguments()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, arguments);
        QFETCH(QVariantMap, expected);
        CollaborationChat c;
        const QString json = QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact));
        QCOMPARE(c.chat.vm->handoffDivider(tool, json), expected);
        // Without a catalogue the id itself shows.
        const std::optional<HandoffDivider> bare =
            HandoffDivider::fromCall(tool, toolValueObjectFromJson(arguments), nullptr, u"Backend"_s);
        QCOMPARE(bare.has_value(), !expected.isEmpty());
        if (bare)
            QCOMPARE(bare->fromAgent, u"Backend"_s);
    }
};

TOVIMBLE_TEST(ChatCollaborationTest)
#include "ChatCollaborationTest.moc"
