/*
 * Runs whole turns against a fake model server and checks what the services around the turn are
 * told: the replay store, the grounding checker, the delegates, the notifier, the desktop state
 * and the edit history. A test puts its fakes into the service's collaborators before it sends,
 * queues the server's answers, and then reads the records that the fakes kept. send() returns an
 * empty optional when the turn succeeds and a text when it fails. Several tests rely on message
 * positions: user text, assistant answer, tool result, next answer.
 */
#include "TurnCollaboratorFakes.h"
#include "TurnTestSupport.h"

#include "storage/PrivacyRegistry.h"
#include "core/UuidText.h"

#include "LogCapture.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QTest>

using namespace Qt::StringLiterals;

// Lets the enum be a column type in the grounding table. The macro has to stand at global scope.
Q_DECLARE_METATYPE(GroundingMode)

class TurnHooksTest : public QObject {
    Q_OBJECT

private slots:
    void aTurnLeavesAReplaySnapshot()
    {
        // Long enough to be cut in the conversation, so that the full copy in the replay can be
        // told from the shortened one.
        const QString longResult = QString(2500, u'r');
        TurnFixture fixture(ModelProvider::anthropic, true,
                            [longResult](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
                                // The text is read from the lambda's capture, so the handler
                                // object has to outlive the call that is running.
                                co_return ToolResultPayload{call.id, longResult, false, false};
                            });
        auto replays = std::make_shared<FakeReplayStore>();
        fixture.service.collaborators().replayStore = replays;
        // Plants private values before the turn. The checks below look for them in the sanitized
        // settings and in the serialized snapshot, so a new private setting belongs in both
        // places.
        fixture.settings.store.editSettings([](TovimbleSettings& s) {
            s.googleClientID = u"google-client"_s;
            s.openAIClientID = u"openai-client"_s;
            s.specialInstructions = u"My address is 1 Main St."_s;
            s.emailConfig.username = u"me@example.org"_s;
            AgentNetworkPeerConfig peer;
            peer.id = QUuid::createUuid();
            peer.displayName = u"Desk"_s;
            peer.platform = u"telegram"_s;
            peer.identifier = u"@peer-handle"_s;
            s.agentNetworkPeers = {peer};
            s.platformGateway.allowedUserIDs.insert(u"telegram"_s, {u"allowed-user-4711"_s});
            s.workspaceFolderBookmarks = {QByteArray("bookmark-of-/home/me/private")};
        });
        // Gives the conversation a past, which shifts the turn's messages by one: user text at 1,
        // tool call at 2, tool result at 3.
        fixture.conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"earlier"_s));
        // Has to be a copy taken before send(), which changes fixture.conversation. It lacks the
        // new user text, and so must the snapshot's "before" state.
        const Conversation before = fixture.conversation;
        fixture.server.enqueue(fixture.answer({u"Reading."_s}, {TurnFixture::call(u"t1"_s, u"linux_exec"_s)}, {30, 4, 0, 0}));
        fixture.server.enqueue(fixture.answer({u"All read."_s}, {}, {50, 6, 0, 0}));
        QCOMPARE(fixture.send(u"read the big file"_s), std::optional<QString>());

        // One snapshot for the whole turn, although the turn made two model requests.
        QCOMPARE(replays->saved.size(), 1);
        // The builder lives no longer than its turn, so nothing carries over into the next
        // recording.
        QVERIFY(!fixture.service.currentReplayBuilder());
        const ReplaySnapshot& snapshot = replays->saved.first();
        QCOMPARE(snapshot.conversationID, fixture.conversation.id);
        QCOMPARE(snapshot.userMessage, u"read the big file"_s);
        QCOMPARE(snapshot.conversationBefore, before);
        QCOMPARE(snapshot.conversationAfter, fixture.conversation);
        QCOMPARE(snapshot.finalAssistantMessage, std::optional<AssistantMessage>(fixture.conversation.messages.last()));
        // Usage is summed over both answers: 30 + 50 = 80 input tokens and 4 + 6 = 10 output
        // tokens.
        QCOMPARE(snapshot.inputTokens, std::optional<qint64>(80));
        QCOMPARE(snapshot.outputTokens, std::optional<qint64>(10));
        QVERIFY(snapshot.durationMs && *snapshot.durationMs >= 0);
        // The record keeps the whole result; the conversation the cut one.
        QCOMPARE(snapshot.recordedToolCalls.size(), 1);
        // The call's own id comes back behind a prefix, so t1 is identified as 0-t1.
        QCOMPARE(snapshot.recordedToolCalls.first().identity(), u"0-t1"_s);
        QCOMPARE(snapshot.recordedToolCalls.first().result.content, longResult);
        QVERIFY(fixture.conversation.messages.at(3).text.size() < 2200);

        const ReplayContext& context = snapshot.context;
        QCOMPARE(context.toolNames, QStringList({u"files_read"_s, u"files_write"_s, u"linux_exec"_s}));
        // The hash can be computed again from the tool names alone, so the names and the hash in a
        // snapshot must agree.
        QCOMPARE(context.toolCatalogHash, ReplayContext::computeToolCatalogHash(context.toolNames));
        QCOMPARE(context.toolDefinitionsJSON.size(), 3);
        // input_schema is the key that Anthropic's API uses for a tool's parameters, so the
        // definitions are kept in the form of the provider in use.
        QVERIFY(QJsonDocument::fromJson(context.toolDefinitionsJSON.first().toUtf8()).object().contains("input_schema"_L1));
        QVERIFY(!context.activePersonaID && !context.soulContent);
        // Nothing private is kept in a replay.
        const TovimbleSettings& kept = context.sanitizedSettings;
        QCOMPARE(kept.apiKey, QString());
        QCOMPARE(kept.googleClientID, QString());
        QCOMPARE(kept.openAIClientID, QString());
        QCOMPARE(kept.apiBaseURL, QString());
        QCOMPARE(kept.specialInstructions, QString());
        QCOMPARE(kept.emailConfig.username, QString());
        // The model name and the provider survive the clean-up, while the credentials and personal
        // texts around them are blanked.
        QCOMPARE(kept.modelName, u"test-model"_s);
        QVERIFY(kept.modelProvider == ModelProvider::anthropic);
        // Searches the whole serialized snapshot, which also finds a value that was copied
        // somewhere other than the settings fields checked above.
        const QByteArray file = QJsonDocument(snapshot.toJson()).toJson();
        QVERIFY(!file.contains(TurnFixture::kKey));
        QVERIFY(!file.contains("openai-client") && !file.contains("1 Main St"));
        QVERIFY(!file.contains("peer-handle") && !file.contains("allowed-user-4711"));
        // Looks for the bookmark in base64, because the plain path would not be recognizable in
        // encoded bytes.
        QVERIFY(!file.contains(QByteArray("bookmark-of-/home/me/private").toBase64()));
        QCOMPARE(kept.agentNetworkPeers.size(), 1);  // the peer stays, without its address
        QCOMPARE(kept.agentNetworkPeers.first().displayName, u"Desk"_s);
        // Writing and reading back must not shorten the recorded result either.
        QCOMPARE(ReplaySnapshot::fromJson(snapshot.toJson()).recordedToolCalls.first().result.content, longResult);
    }

    void privateAndSubAgentTurnsAreNotRecorded_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("incognito conversation") << u"incognito"_s;
        QTest::newRow("ephemeral by the registry") << u"ephemeral"_s;
        QTest::newRow("sub-agent") << u"tagged"_s;
    }
    void privateAndSubAgentTurnsAreNotRecorded()
    {
        QFETCH(QString, kind);
        TurnFixture fixture(ModelProvider::openAI, true);
        PrivacyRegistry registry;
        fixture.service.setPrivacyRegistry(registry);
        auto replays = std::make_shared<FakeReplayStore>();
        fixture.service.collaborators().replayStore = replays;
        // Three separate ways to be left out: the conversation's own privacy, a mode that the
        // registry holds for an otherwise ordinary conversation, and an event tag on the service.
        if (kind == u"incognito"_s)
            fixture.conversation = Conversation::make(ConversationPrivacy::incognito);
        else if (kind == u"ephemeral"_s)
            registry.setMode(fixture.conversation.id, ConversationPrivacy::ephemeral);
        else
            fixture.service.setEventTag(AgentEventTag{u"parent"_s, {}, {}, {}, {}});
        fixture.server.enqueue(fixture.answer({u"ok"_s}));
        // The turn itself has to succeed, so that an empty store means it was left out, not that
        // nothing ran.
        QCOMPARE(fixture.send(u"remember nothing"_s), std::optional<QString>());
        QVERIFY(replays->saved.isEmpty());
    }

    void aTurnThatFailsIsRecordedToo()
    {
        TurnFixture fixture(ModelProvider::openAI, false);
        auto replays = std::make_shared<FakeReplayStore>();
        fixture.service.collaborators().replayStore = replays;
        fixture.server.enqueue(FakeHttpServer::Response::text(400, "bad request"));
        // A returned text means the turn failed, here on the HTTP 400 answer.
        QVERIFY(fixture.send(u"fail please"_s));
        QCOMPARE(replays->saved.size(), 1);
        // No answer arrived, so the snapshot has no final message and leaves the token count empty
        // instead of storing zero.
        QVERIFY(!replays->saved.first().finalAssistantMessage);
        QVERIFY(!replays->saved.first().inputTokens);

        // A store that cannot save is logged, and the turn is not affected.
        replays->fails = true;
        fixture.server.enqueue(fixture.answer({u"ok"_s}));
        // Created before the send, so that it sees what the turn logs.
        LogCapture log;
        QCOMPARE(fixture.send(u"again"_s), std::optional<QString>());
        // Exactly one line: the failure is reported once, and the send above still succeeds.
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, u"ReplayStore.save failed: the disk is full"_s), 1);
    }

    void groundingMarksTheFinalReply_data()
    {
        QTest::addColumn<GroundingMode>("mode");
        QTest::addColumn<int>("status");  // GroundingResultStatus
        QTest::addColumn<QString>("correction");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("groundingStatus");
        QTest::addColumn<QString>("note");
        const QString reply = u"I created report.txt."_s;
        const QString fix = u"- report.txt does not exist"_s;
        // After a post check the correction is added below the reply, and the text starts as the
        // model wrote it.
        QTest::newRow("post check, failed") << GroundingMode::postCheck << int(GroundingResultStatus::failed) << fix
                                            << reply + u"\n\n[✗ Grounding check failed]\n"_s + fix << u"corrected"_s << fix;
        // Before sending, the order is turned round: the correction leads and the original reply
        // follows under its own heading.
        QTest::newRow("pre send, failed") << GroundingMode::preSend << int(GroundingResultStatus::failed) << fix
                                          << u"I incorrectly stated something. Verified state:\n"_s + fix
                                                 + u"\n\nOriginal reply:\n"_s + reply
                                          << u"corrected"_s << fix;
        // A failed check without a correction leaves the text alone but still sets the status to
        // "corrected", with no note.
        QTest::newRow("failed without correction") << GroundingMode::postCheck << int(GroundingResultStatus::failed)
                                                   << QString() << reply << u"corrected"_s << QString();
        QTest::newRow("verified") << GroundingMode::postCheck << int(GroundingResultStatus::verified) << QString()
                                  << reply << u"verified"_s << QString();
        // An unknown verdict is noted in the metadata, and the reply goes out unchanged even in
        // pre-send mode.
        QTest::newRow("unknown") << GroundingMode::preSend << int(GroundingResultStatus::unknown) << QString() << reply
                                 << u"unknown"_s << QString();
        // The checker holds a failing verdict here, so an unchanged reply without a status shows
        // that it was not consulted.
        QTest::newRow("off") << GroundingMode::off << int(GroundingResultStatus::failed) << fix << reply << QString()
                             << QString();
    }
    void groundingMarksTheFinalReply()
    {
        QFETCH(GroundingMode, mode);
        QFETCH(int, status);
        QFETCH(QString, correction);
        QFETCH(QString, text);
        QFETCH(QString, groundingStatus);
        QFETCH(QString, note);
        TurnFixture fixture(ModelProvider::openAI, false);
        fixture.settings.store.editSettings([&](TovimbleSettings& s) { s.groundingMode = mode; });
        auto checker = std::make_shared<FakeGroundingChecker>();
        // An empty column stands for "no value" and becomes an empty optional, here and in the
        // comparisons of status and note below.
        checker->verdict = GroundingVerdict{GroundingResultStatus(status),
                                            correction.isEmpty() ? std::nullopt : std::optional<QString>(correction)};
        fixture.service.collaborators().groundingChecker = checker;
        RecordingDelegate delegate;
        fixture.service.delegates().add(&delegate);
        // Must be the same sentence as `reply` in the data function, because the expected texts
        // are built from it.
        fixture.server.enqueue(fixture.answer({u"I created report.txt."_s}));
        QCOMPARE(fixture.send(u"write a report"_s), std::optional<QString>());

        const AssistantMessage& reply = fixture.conversation.messages.last();
        QCOMPARE(reply.text, text);
        QCOMPARE(reply.metadata->groundingStatus,
                 groundingStatus.isEmpty() ? std::nullopt : std::optional<QString>(groundingStatus));
        QCOMPARE(reply.metadata->groundingNote, note.isEmpty() ? std::nullopt : std::optional<QString>(note));
        QCOMPARE(checker->checked.size(), mode == GroundingMode::off ? 0 : 1);
        // user appended, answer appended, and the grounding notice when it ran
        QCOMPARE(delegate.notices.count(u"update"_s), mode == GroundingMode::off ? 2 : 3);
    }

    void groundingLooksAtTheLastAssistantMessageOnly()
    {
        TurnFixture fixture(ModelProvider::openAI, false);
        fixture.settings.store.editSettings([](TovimbleSettings& s) { s.groundingMode = GroundingMode::postCheck; });
        auto checker = std::make_shared<FakeGroundingChecker>();
        fixture.service.collaborators().groundingChecker = checker;
        // One loop ends the turn on an answer that has a tool call and no text, so there is no
        // claim to check.
        fixture.service.setMaxLoopsPerSend(1);  // the turn ends on the answer that asked for a tool
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c"_s, u"linux_exec"_s)}));
        // An older claim sits in the conversation before the turn. The check must not fall back to
        // it when the turn's own last answer is empty.
        fixture.conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, u"Earlier claim."_s));
        QCOMPARE(fixture.send(u"go"_s), std::optional<QString>());
        QVERIFY(checker->checked.isEmpty());

        // A sub-agent is not checked.
        fixture.service.setEventTag(AgentEventTag{u"p"_s, {}, {}, {}, {}});
        // Grounding is still on and this answer is a plain claim, so the tag is what keeps the
        // checker from being asked.
        fixture.service.setMaxLoopsPerSend(15);
        fixture.server.enqueue(fixture.answer({u"A claim."_s}));
        QCOMPARE(fixture.send(u"go"_s), std::optional<QString>());
        QVERIFY(checker->checked.isEmpty());
    }

    void delegatesHearOfSubstantialTurns_data()
    {
        QTest::addColumn<QString>("userText");
        QTest::addColumn<bool>("withTool");
        QTest::addColumn<bool>("incognito");
        QTest::addColumn<bool>("notified");
        // The row that meets all the conditions: at least four words, a tool call and an ordinary
        // conversation. Each row after it breaks one of them: three words, a short reply without
        // tools, or a private conversation.
        QTest::newRow("four words and a tool") << u"please read that file"_s << true << false << true;
        QTest::newRow("three words") << u"read that file"_s << true << false << false;
        QTest::newRow("short reply without tools") << u"please say hello now"_s << false << false << false;
        QTest::newRow("incognito") << u"please read that file"_s << true << true << false;
    }
    void delegatesHearOfSubstantialTurns()
    {
        QFETCH(QString, userText);
        QFETCH(bool, withTool);
        QFETCH(bool, incognito);
        QFETCH(bool, notified);
        TurnFixture fixture(ModelProvider::openAI, false);
        if (incognito)
            fixture.conversation = Conversation::make(ConversationPrivacy::incognito);
        RecordingDelegate delegate;
        RecordingDelegate secondDelegate;
        fixture.service.delegates().add(&delegate);
        fixture.service.delegates().add(&delegate);  // once only
        fixture.service.delegates().add(&secondDelegate);
        {
            // Added and then destroyed before the turn. The list has to drop it by itself, because
            // a notice to it would reach a dead object.
            RecordingDelegate released;
            fixture.service.delegates().add(&released);
        }
        // The last assistant message carries the tool call when the cap ends the turn on it.
        if (withTool) {
            fixture.service.setMaxLoopsPerSend(1);
            fixture.server.enqueue(fixture.answer({u"Reading it now."_s}, {TurnFixture::call(u"c"_s, u"linux_exec"_s)}));
        } else {
            fixture.server.enqueue(fixture.answer({u"Hello."_s}));
        }
        QCOMPARE(fixture.send(userText), std::optional<QString>());
        // Two remain: the one added twice counts once, and the released one is gone.
        QCOMPARE(fixture.service.delegates().count(), 2);

        // Update notices come in every case, private or not: two for a plain reply, four when a
        // tool ran. The finish and complete notices depend on `notified`.
        QStringList expected{u"update"_s, u"update"_s};  // user message, answer
        if (withTool)
            expected << u"update"_s << u"update"_s;  // tool message, step-cap notice
        if (notified) {
            // With a tool, the final text is the answer that carried the call, not the step-cap
            // notice appended after it.
            const QString finalText = withTool ? u"Reading it now."_s : u"Hello."_s;
            expected << u"finish:"_s + userText + u'|' + finalText << u"complete:"_s + userText;
        }
        // Compares the full sequence, so a notice that is missing, repeated or out of order fails.
        // Finish comes before complete, and both follow the last update.
        QCOMPARE(delegate.notices, expected);
        QCOMPARE(secondDelegate.notices, expected);
        // Holds only if the last update was sent after the last message had been appended.
        QCOMPARE(delegate.lastSize, fixture.conversation.messages.size());
    }

    void theTurnReturnsItsStateToRest()
    {
        TurnFixture fixture(ModelProvider::openAI, true);
        auto desktop = std::make_shared<FakeDesktopState>();
        auto notifier = std::make_shared<FakeNotifier>();
        auto plans = std::make_shared<WorkspacePlanFileManager>();
        // Written before the turn starts, so the plan is already there for the turn to file in the
        // edit history.
        awaitTask(plans->writePlan(u"Run the suite"_s, {u"Run it"_s}));
        auto snapshots = std::make_shared<RecordingEditSnapshotStore>();
        AssistantServiceCollaborators& collaborators = fixture.service.collaborators();
        collaborators.vmState = desktop;
        collaborators.notificationManager = notifier;
        collaborators.planFileManager = plans;
        collaborators.editSnapshotStore = snapshots;
        fixture.settings.store.editSettings([](TovimbleSettings& s) { s.longRunningNotificationThreshold = 12.5; });
        const QString userText = u"Please run the full test suite of the project and tell me what fails"_s;
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c"_s, u"linux_exec"_s, R"({"command":"make test"})")}));
        fixture.server.enqueue(fixture.answer({u"All green."_s}));
        QCOMPARE(fixture.send(userText), std::optional<QString>());

        QCOMPARE(notifier->begun.size(), 1);
        QVERIFY(notifier->begun.first().key.startsWith(u"chat-"_s));
        // "chat-" is five characters long, so mid(5) is the rest of the key, which must parse as a
        // UUID.
        QVERIFY(parseUuid(notifier->begun.first().key.mid(5)).has_value());
        // The title keeps the first 40 characters and may break inside a word: this one ends in
        // "of the pr".
        QCOMPARE(notifier->begun.first().title, u"Tovimble: "_s + userText.left(40));
        QCOMPARE(notifier->begun.first().threshold, 12.5);
        // The same key must end the task that began it, or the notifier would be left with a task
        // still running.
        QCOMPARE(notifier->ended, QStringList({notifier->begun.first().key}));
        // An entry exists but is empty: the task was ended without a summary.
        QCOMPARE(notifier->summaries.first(), std::optional<QString>());

        // Set at the start and cleared at the end, so the desktop does not stay tied to a finished
        // turn.
        QCOMPARE(desktop->conversationIDs,
                 QList<std::optional<QUuid>>({fixture.conversation.id, std::optional<QUuid>()}));
        // One entry for the one tool call; the two model answers add none.
        QCOMPARE(desktop->activities.size(), 1);
        QCOMPARE(desktop->activities.first().appID, QString::fromLatin1(TurnFixture::kAppID));
        QCOMPARE(desktop->activities.first().title, u"Label of linux_exec"_s);
        QCOMPARE(desktop->activities.first().detail, u"Tool: linux_exec"_s);
        QStringList statuses;
        // The states are turned into text so that the order can be checked: thinking first, idle
        // last, and working somewhere between. Other states in the middle would not fail the test.
        for (const VMAgentState& state : desktop->agentStates)
            statuses.append(toString(state.status));
        QVERIFY(statuses.contains(u"working"_s));
        QCOMPARE(statuses.first(), u"thinking"_s);
        QCOMPARE(statuses.last(), u"idle"_s);
        QCOMPARE(desktop->agentStates.last().currentTask, QString());

        // The plan is filed once for the turn, with its current markdown as the content after the
        // edit and no branch.
        QCOMPARE(snapshots->snapshots.size(), 1);
        QCOMPARE(snapshots->snapshots.first().conversationID, uuidText(fixture.conversation.id));
        QCOMPARE(snapshots->snapshots.first().contentAfter, plans->planMarkdown());
        QCOMPARE(snapshots->snapshots.first().branch, std::optional<QString>());
        // Both have to be back at rest once send() returns, so the next message finds the service
        // idle.
        QVERIFY(!fixture.service.isProcessing());
        QCOMPARE(fixture.service.currentActivity(), QString());
    }

    void shadowModeMarksAnswersToolsAndEvents()
    {
        TurnFixture fixture(ModelProvider::openAI, false);
        auto desktop = std::make_shared<FakeDesktopState>();
        desktop->shadow = true;
        fixture.service.collaborators().vmState = desktop;
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c"_s, u"linux_exec"_s)}));
        fixture.server.enqueue(fixture.answer({u"ok"_s}));
        QCOMPARE(fixture.send(u"try it"_s), std::optional<QString>());
        // Position 1 is the answer that asked for the tool and position 2 is the tool's result;
        // both carry the shadow mark.
        QCOMPARE(fixture.conversation.messages.at(1).metadata->wasShadow, std::optional<bool>(true));
        QCOMPARE(fixture.conversation.messages.at(2).metadata->wasShadow, std::optional<bool>(true));
        QCOMPARE(fixture.conversation.messages.at(2).metadata->appUsed,
                 std::optional<QString>(QString::fromLatin1(TurnFixture::kAppID)));
    }
};

TOVIMBLE_TEST(TurnHooksTest)
#include "TurnHooksTest.moc"
