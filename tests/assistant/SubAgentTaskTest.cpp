/*
 * Checks that a model's "task" call runs a child agent whose final text comes back as the tool
 * result, and how such runs are approved, limited, stopped and counted. Parent and child draw on
 * one queue of scripted server answers, so answers are queued in the order of the requests: the
 * parent's dispatch, the child's rounds, then the parent's closing reply. Most tests send one user
 * message and then read the conversation, the recorded requests and the counters of the fakes. The
 * tests of time limits, admission and arguments call the tool or the runner directly, without a
 * turn.
 */
#include "TurnCollaboratorFakes.h"
#include "TurnTestSupport.h"

#include "agent/subagents/SubAgentRunner.h"
#include "agent/subagents/SubAgentTaskTool.h"
#include "agent/subagents/SubAgentToolProvider.h"

#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A parent turn fixture with the "task" tool on its router, and a mail tool
// whose calls need the person's approval.
struct SubAgentFixture {
    // The task tool's callback captures this fixture's address, so a fixture has to stay where it
    // was built; a copy or move would leave the callback reading the old object.
    explicit SubAgentFixture(ModelProvider provider = ModelProvider::openAI, bool stream = true)
        : turn(provider, stream)
    {
        turn.settings.setEnabledApps({QString::fromLatin1(TurnFixture::kAppID), u"mail_test"_s});
        turn.router.register_(mail);
        SubAgentRunner::Services services;
        services.settingsStore = &turn.settings.store;
        services.parentRouter = &turn.router;
        services.session = &turn.session;
        services.keychain = &turn.settings.keyring;
        services.budgetDirectory = turn.settings.folder.path();
        // The runner and the parent's turn service get the same governor, so its counters add up
        // what parent and child do. That lets a test notice a child that resets the turn's cost.
        services.costGovernor = costGovernor;
        turn.service.collaborators().costGovernor = costGovernor;
        runner = std::make_shared<SubAgentRunner>(std::move(services));
        turn.router.register_(std::make_shared<SubAgentTaskTool>(
            runner, [this](const QUuid& conversationID, const QString& toolCallID) -> std::optional<QString> {
                // A call from another conversation gets no message. For the parent's own
                // conversation the callback looks up the message holding the call, which is the
                // unit that the dispatch cap counts by.
                if (conversationID != turn.conversation.id)
                    return std::nullopt;
                return SubAgentTaskTool::messageHoldingCall(turn.conversation, toolCallID);
            }));
    }

    // The tool names a request offered its model.
    QStringList offeredTools(int request) const
    {
        // The index follows the order in which the server received requests, so 0 is the parent's
        // first and 1 the child's first. A body without "tools" gives an empty list, and an index
        // past the last request trips Qt's range assertion.
        QStringList names;
        const QJsonObject body = QJsonDocument::fromJson(turn.server.requests().at(request).body).object();
        for (const QJsonValue& tool : body.value("tools"_L1).toArray())
            names.append(SubAgentToolProvider::definitionName(tool.toObject()));
        return names;
    }

    // Declared first, so it is destroyed after the members below. The runner's services hold plain
    // pointers to its settings store, router, session and keyring.
    TurnFixture turn;
    std::shared_ptr<FakeCostGovernor> costGovernor = std::make_shared<FakeCostGovernor>();
    std::shared_ptr<FakeToolProvider> mail =
        std::make_shared<FakeToolProvider>(u"mail_test"_s, QStringList{u"email_send"_s});
    std::shared_ptr<SubAgentRunner> runner;
};

// Fails every admitted run quickly: its allowlist names a tool nobody has.
QString refusedRun(SubAgentRunner& runner, std::optional<QString> conversation, std::optional<QString> message)
{
    // Gives back the refusal's text, or an empty string if the run did not throw, so a run that is
    // wrongly let through fails the caller's comparison.
    try {
        awaitTask(runner.run(u"x"_s, QStringList{u"no_such_tool"_s}, 6, u"call"_s, conversation, message));
    } catch (const SubAgentError& error) {
        return error.message();
    }
    return {};
}

}  // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for its namesake. The tests build their own fixture or runner, so queued answers and dispatch
// counts do not carry over from one to the next.
class SubAgentTaskTest : public QObject {
    Q_OBJECT

private slots:
    // The child calls one tool through the parent's router and its answer
    // comes back as the task's result; the child's model sees only its
    // allowlist, never a dispatcher.
    void taskRunsChildThatCallsOneTool()
    {
        // Both providers are tried with and without streaming. The fixture is rebuilt inside the
        // loops, which is why the counts below are the same on every pass.
        for (const ModelProvider provider : {ModelProvider::openAI, ModelProvider::anthropic}) {
            for (const bool stream : {true, false}) {
                SubAgentFixture fixture(provider, stream);
                TurnFixture& turn = fixture.turn;
                // The allowlist names three tools besides files_read. They must be dropped without
                // failing the call: request 1 is expected to offer files_read alone.
                turn.server.enqueue(turn.answer(
                    {}, {TurnFixture::call(u"call_task"_s, u"task"_s,
                                           R"({"description":"Read it","prompt":"Read /a","max_turns":4,)"
                                           R"("tool_allowlist":["files_read","task","wide_research","fast_mode"]})")}));
                // The next two answers go to the child, first a tool call and then its final text;
                // the last one closes the parent's turn. Swapping them would hand the child's
                // words to the parent.
                turn.server.enqueue(turn.answer({}, {TurnFixture::call(u"c1"_s, u"files_read"_s, R"({"path":"/a"})")}));
                turn.server.enqueue(turn.answer({u"The file says hi."_s}));
                turn.server.enqueue(turn.answer({u"All done."_s}));

                QCOMPARE(turn.send(u"Use a sub-agent to read /a"_s), std::optional<QString>());
                QCOMPARE(turn.server.requestCount(), 4);
                QCOMPARE(turn.tools->runs, 1);
                QCOMPARE(turn.tools->lastCall.name, u"files_read"_s);
                // The child's own call and tool result stay out of the parent's conversation. The
                // one tool message, at index 2, is the result of "task".
                QCOMPARE(turn.roles(), QStringList({u"user"_s, u"assistant"_s, u"tool"_s, u"assistant"_s}));
                const AssistantMessage& result = turn.conversation.messages.at(2);
                QVERIFY(result.toolResult.has_value());
                QCOMPARE(result.toolResult->content, u"The file says hi."_s);
                QVERIFY(!result.toolResult->isError);
                QCOMPARE(fixture.offeredTools(1), QStringList{u"files_read"_s});
                QCOMPARE(fixture.runner->inFlight(), 0);
                // The child's calls count toward the parent's turn: only the
                // parent's turn starts the turn's cost from nothing.
                QCOMPARE(fixture.costGovernor->turnResets, 1);
            }
        }
    }

    // A child that asks for "task" anyway gets an error; nothing runs.
    void childCannotCallTask()
    {
        SubAgentFixture fixture;
        TurnFixture& turn = fixture.turn;
        turn.server.enqueue(turn.answer(
            {}, {TurnFixture::call(u"call_task"_s, u"task"_s, R"({"prompt":"Go","tool_allowlist":["files_read"]})")}));
        // The scripted model calls "task" although request 1 did not offer it, so the refusal has
        // to come when the call is handled and not just from leaving the tool out of the list.
        turn.server.enqueue(turn.answer({}, {TurnFixture::call(u"c1"_s, u"task"_s, R"({"prompt":"deeper"})")}));
        turn.server.enqueue(turn.answer({u"Could not nest."_s}));
        turn.server.enqueue(turn.answer({u"Ok."_s}));

        QCOMPARE(turn.send(u"Go"_s), std::optional<QString>());
        // Parent, child, child, parent. The refused call goes back to the child, which still gets
        // to answer, and a nested run would have needed a request of its own.
        QCOMPARE(turn.server.requestCount(), 4);
        QVERIFY(!fixture.offeredTools(1).contains(u"task"_s));
        // The child's own tool result, sent back to its model, is an error.
        QVERIFY(turn.server.requests().at(2).body.contains("task"));
        QCOMPARE(turn.conversation.messages.at(2).toolResult->content, u"Could not nest."_s);
        QCOMPARE(turn.tools->runs, 0);
    }

    // An approval-level call of the child is put to the parent's approver,
    // filed under the parent conversation; a refusal reaches the child.
    void childApprovalReachesParentApprover()
    {
        // Both decisions use the same four answers, because a denial does not end the child: it
        // reads the refusal and still writes its closing text.
        for (const ToolApprovalDecision decision : {ToolApprovalDecision::allowOnce, ToolApprovalDecision::deny}) {
            SubAgentFixture fixture;
            TurnFixture& turn = fixture.turn;
            turn.approver->decision = decision;
            turn.server.enqueue(turn.answer(
                {}, {TurnFixture::call(u"call_task"_s, u"task"_s,
                                       R"({"prompt":"Mail Bob","tool_allowlist":["email_send"]})")}));
            turn.server.enqueue(turn.answer({}, {TurnFixture::call(u"c1"_s, u"email_send"_s, R"({"path":"bob"})")}));
            turn.server.enqueue(turn.answer({u"Handled."_s}));
            turn.server.enqueue(turn.answer({u"Ok."_s}));

            QCOMPARE(turn.send(u"Mail Bob through a sub-agent"_s), std::optional<QString>());
            QCOMPARE(turn.approver->requests.size(), 1);
            QCOMPARE(turn.approver->requests.at(0).call.name, u"email_send"_s);
            QCOMPARE(turn.approver->requests.at(0).conversationID, turn.conversation.id);
            QCOMPARE(fixture.mail->runs, decision == ToolApprovalDecision::deny ? 0 : 1);
        }
    }

    // Under an unattended parent (a platform message, a trigger) a child's
    // approval-level call is refused at once: nobody is asked.
    void childOfUnattendedParentIsRefusedApprovals()
    {
        SubAgentFixture fixture;
        TurnFixture& turn = fixture.turn;
        // Kept in a named local so that it lives through the send below; a discarded return value
        // would be destroyed at the end of this statement.
        const AssistantToolRouter::UnattendedScope unattended = turn.router.runUnattended(turn.conversation.id);
        turn.server.enqueue(turn.answer(
            {}, {TurnFixture::call(u"call_task"_s, u"task"_s,
                                   R"({"prompt":"Mail Bob","tool_allowlist":["email_send","files_read"]})")}));
        // One answer carries both calls, which shows that refusing the mail does not keep the file
        // read beside it from running.
        turn.server.enqueue(turn.answer({}, {TurnFixture::call(u"c1"_s, u"email_send"_s, R"({"path":"bob"})"),
                                             TurnFixture::call(u"c2"_s, u"files_read"_s, R"({"path":"/a"})")}));
        turn.server.enqueue(turn.answer({u"Could not mail."_s}));
        turn.server.enqueue(turn.answer({u"Ok."_s}));

        QCOMPARE(turn.send(u"Mail Bob through a sub-agent"_s), std::optional<QString>());
        QVERIFY(turn.approver->requests.isEmpty());
        QCOMPARE(fixture.mail->runs, 0);
        // What runs without approval still runs.
        QCOMPARE(turn.tools->runs, 1);
        QCOMPARE(turn.conversation.messages.at(2).toolResult->content, u"Could not mail."_s);
    }

    // The dispatchers' time limits follow what their arguments let the
    // children take, within a cap; the router applies them per call.
    void timeLimitsFollowTheArguments()
    {
        SubAgentFixture fixture;
        SubAgentTaskTool tool(fixture.runner);
        const auto limit = [&tool](const char* arguments) {
            return tool.callTimeLimit(
                ToolCall{u"id"_s, u"task"_s, toolValueObjectFromJson(QJsonDocument::fromJson(arguments).object())});
        };
        // Without max_turns the limit is that of 6 rounds, and with 2 it is twice kSecondsPerTurn.
        // The value 1e300 fits no integer type and must come out as kMaxTurns rounds, not as an
        // overflowed number.
        QCOMPARE(limit(R"({"prompt":"x"})"), std::optional<double>(6 * ChildDispatchTool::kSecondsPerTurn));
        QCOMPARE(limit(R"({"prompt":"x","max_turns":2})"), std::optional<double>(2 * ChildDispatchTool::kSecondsPerTurn));
        QCOMPARE(limit(R"({"prompt":"x","max_turns":1e300})"),
                 std::optional<double>(SubAgentRunner::kMaxTurns * ChildDispatchTool::kSecondsPerTurn));
        // For a name that is not its own the tool gives no limit, which differs from a limit of
        // zero.
        QCOMPARE(tool.callTimeLimit(ToolCall{u"id"_s, u"other"_s, {}}), std::optional<double>());
        // The bridge hands a child the parent's limit for the same call.
        SubAgentToolProvider bridge(&fixture.turn.router, {u"task"_s}, {});
        // The bridge is built on the fixture's router, where "task" is registered, so 3 rounds
        // give the same 3 * kSecondsPerTurn that the tool itself would.
        QCOMPARE(bridge.callTimeLimit(ToolCall{u"id"_s, u"task"_s, {{u"max_turns"_s, ToolValue::number(3)}}}),
                 std::optional<double>(3 * ChildDispatchTool::kSecondsPerTurn));
    }

    // A child that still calls tools at its cap tells the parent that its
    // limit stopped it, after whatever it wrote on the way.
    void aChildStoppedAtItsCapSaysSo_data()
    {
        QTest::addColumn<QString>("childText");
        QTest::addColumn<QString>("result");
        QTest::newRow("no text") << QString() << u"Stopped: the limit of 3 tool rounds was reached."_s;
        // The child writes these words in each of its three rounds, yet the result holds them
        // once, followed by a blank line and the notice. Text from the rounds is not piled up.
        QTest::newRow("text on the way")
            << u"Still looking."_s << u"Still looking.\n\nStopped: the limit of 3 tool rounds was reached."_s;
    }
    void aChildStoppedAtItsCapSaysSo()
    {
        QFETCH(QString, childText);
        QFETCH(QString, result);
        SubAgentFixture fixture;
        TurnFixture& turn = fixture.turn;
        turn.server.enqueue(turn.answer(
            {}, {TurnFixture::call(u"call_task"_s, u"task"_s,
                                   R"({"prompt":"Read on","max_turns":3,"tool_allowlist":["files_read"]})")}));
        // Every one of the three answers asks for another tool, so the child never finishes by
        // itself. No fourth answer is queued for it: the next one belongs to the parent.
        for (int round = 0; round < 3; ++round) {
            turn.server.enqueue(turn.answer(childText.isEmpty() ? QStringList() : QStringList{childText},
                                            {TurnFixture::call(u"r"_s + QString::number(round), u"files_read"_s,
                                                               "{\"path\":\"/" + QByteArray::number(round) + "\"}")}));
        }
        turn.server.enqueue(turn.answer({u"Done."_s}));

        QCOMPARE(turn.send(u"Use a sub-agent"_s), std::optional<QString>());
        // Request 0 is the parent's, 1 to 3 are the child's and 4 is the parent's again. A further
        // child request after the cap would take "Done." in the parent's place.
        QCOMPARE(turn.server.requestCount(), 1 + 3 + 1);
        // The call made in the last allowed round is still carried out; the cap only prevents
        // another model request.
        QCOMPARE(turn.tools->runs, 3);
        const ToolResultPayload& payload = *turn.conversation.messages.at(2).toolResult;
        // Reaching the cap counts as an ordinary result, so the parent can use what the child
        // found so far.
        QVERIFY(!payload.isError);
        QCOMPARE(payload.content, result);
        // The parent's model read it.
        QVERIFY(turn.server.requests().at(4).body.contains("Stopped: the limit of 3 tool rounds was reached."));
    }

    // Stopping the parent's turn stops the child's model call.
    void stoppingParentStopsChild()
    {
        SubAgentFixture fixture;
        TurnFixture& turn = fixture.turn;
        turn.server.enqueue(turn.answer(
            {}, {TurnFixture::call(u"call_task"_s, u"task"_s, R"({"prompt":"Go","tool_allowlist":["files_read"]})")}));
        turn.server.enqueue(turn.stalledAfterFirstText());
        // The task is kept instead of awaited, since the turn must still be running when it is
        // stopped. The waits below run the event loop, which lets parent and child advance.
        QCoro::Task<void> running = turn.service.send(u"Go"_s, &turn.conversation, false);
        QTRY_COMPARE_WITH_TIMEOUT(turn.server.requestCount(), 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.runner->inFlight(), 1, 10000);
        QVERIFY(turn.stop(std::move(running)).has_value());
        QCOMPARE(fixture.runner->inFlight(), 0);
        // Still two requests: after the stop neither the child nor the parent asked its model
        // again.
        QCOMPARE(turn.server.requestCount(), 2);
    }

    // Stopping one sub-agent (its card's Stop) ends that call alone: the
    // parent's model reads that it was cancelled and the turn goes on.
    void stoppingOneCallLetsTheTurnGoOn()
    {
        SubAgentFixture fixture;
        TurnFixture& turn = fixture.turn;
        turn.server.enqueue(turn.answer(
            {}, {TurnFixture::call(u"call_task"_s, u"task"_s, R"({"prompt":"Go","tool_allowlist":["files_read"]})")}));
        turn.server.enqueue(turn.stalledAfterFirstText());
        // Meant for the parent, which asks once more after reading the cancelled result.
        turn.server.enqueue(turn.answer({u"Stopped, as asked."_s}));
        // Set up before the turn starts, or it would miss the change when the call becomes
        // stoppable. The second expected change comes when the call is gone from the list.
        QSignalSpy changes(&turn.router, &AssistantToolRouter::stoppableCallsChanged);
        QCoro::Task<void> running = turn.service.send(u"Go"_s, &turn.conversation, false);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.runner->inFlight(), 1, 30000);
        // The child has asked for its stalled answer: stopped before that,
        // the parent's next request would take it.
        QTRY_COMPARE_WITH_TIMEOUT(turn.server.requestCount(), 2, 30000);
        QCOMPARE(turn.router.stoppableCalls(), QStringList{u"call_task"_s});
        // An unknown ID returns false and must leave the running child alone, since the next step
        // still has a call to stop.
        QVERIFY(!turn.router.stopCall(u"c_unknown"_s));

        QVERIFY(turn.router.stopCall(u"call_task"_s));
        // Unlike a stop of the whole turn, this waits for the turn to end by itself, including the
        // parent's last request.
        awaitTask(std::move(running), 60000);
        QCOMPARE(fixture.runner->inFlight(), 0);
        QVERIFY(turn.router.stoppableCalls().isEmpty());
        QCOMPARE(changes.size(), 2);
        QCOMPARE(turn.server.requestCount(), 3);
        QCOMPARE(turn.roles(), QStringList({u"user"_s, u"assistant"_s, u"tool"_s, u"assistant"_s}));
        const ToolResultPayload& result = *turn.conversation.messages.at(2).toolResult;
        QVERIFY(result.isError);
        QVERIFY2(result.content.endsWith(u"was cancelled."_s), qPrintable(result.content));
        QCOMPARE(turn.conversation.messages.at(3).text, u"Stopped, as asked."_s);
    }

    // Five dispatches per parent message; refused ones count too. Without a
    // message the conversation is the unit, and pruning keeps the newest.
    void admissionCaps()
    {
        // The router has no tools registered, so any allowlist entry lies outside the parent's
        // tools. Session and keychain stay unset because no run here gets past admission.
        TestSettings settings;
        AssistantToolRouter router(&settings.store);
        SubAgentRunner::Services services;
        services.parentRouter = &router;
        SubAgentRunner runner(std::move(services));
        const QString outside = u"Sub-agent allowlist contains tools the parent can't see: no_such_tool. "
                                "Allowlist must be a subset of the parent's tools."_s;
        const QString capped = u"Sub-agent dispatch cap reached (5 per parent turn). Summarize results so far "
                               "instead of fanning out further."_s;
        // The first key is counted by its message, the second by its conversation. They share
        // neither, so each starts with its full five dispatches.
        const struct {
            std::optional<QString> conversation;
            std::optional<QString> message;
        } keys[] = {{u"C1"_s, u"M1"_s}, {u"C2"_s, std::nullopt}};
        for (const auto& key : keys) {
            // Five runs fail on the allowlist and the sixth on the cap, although its allowlist is
            // just as bad. The cap is therefore checked first, and a refused run has already used
            // up a dispatch.
            for (int i = 0; i < 5; ++i)
                QCOMPARE(refusedRun(runner, key.conversation, key.message), outside);
            QCOMPARE(refusedRun(runner, key.conversation, key.message), capped);
        }
        // With neither there is no per-turn cap.
        for (int i = 0; i < 7; ++i)
            QCOMPARE(refusedRun(runner, std::nullopt, std::nullopt), outside);

        // Adds N0 to N69 with one dispatch each, on top of the two keys above, so that old entries
        // have to be pruned.
        for (int i = 0; i < 70; ++i)
            refusedRun(runner, u"C"_s, u"N"_s + QString::number(i));
        QVERIFY(runner.countedParents() <= SubAgentRunner::kPruneAbove);
        // The newest entry survived the pruning: four more, then the cap.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(refusedRun(runner, u"C"_s, u"N69"_s), outside);
        // N69 had one dispatch from the loop and four more make five, so this one is over. Had
        // pruning dropped N69, its count would have started again and this run would fail on the
        // allowlist instead.
        QCOMPARE(refusedRun(runner, u"C"_s, u"N69"_s), capped);
        QCOMPARE(runner.inFlight(), 0);
    }

    void toolArgumentsAndLabel()
    {
        SubAgentFixture fixture;
        SubAgentTaskTool tool(fixture.runner);
        // A missing, an empty and a non-string prompt all give the same error. In the last case
        // "task" is taken out of the allowlist, and the empty list that remains is an error, not a
        // reason to fall back to the default tools.
        const struct {
            QByteArray arguments;
            QString error;
        } cases[] = {
            {R"({})", u"Missing required parameter: 'prompt'"_s},
            {R"({"prompt":""})", u"Missing required parameter: 'prompt'"_s},
            {R"({"prompt":3})", u"Missing required parameter: 'prompt'"_s},
            {R"({"prompt":"x","tool_allowlist":["task"]})",
             u"Sub-agent tool allowlist resolved to zero tools. Pass a non-empty `tool_allowlist` or rely on the "
             "read-only default."_s},
        };
        for (const auto& entry : cases) {
            ToolCall call{u"id"_s, u"task"_s,
                          toolValueObjectFromJson(QJsonDocument::fromJson(entry.arguments).object())};
            // Bad arguments come back as an error result that a model can read, where the runner's
            // own refusals are thrown as SubAgentError.
            const ToolResultPayload result = awaitTask(tool.execute(call, CancelToken()));
            QVERIFY2(result.isError, entry.arguments.constData());
            QCOMPARE(result.content, entry.error);
        }
        QCOMPARE(tool.displayLabel(ToolCall{u"id"_s, u"task"_s, {{u"description"_s, ToolValue::string(u"Dig"_s)}}}),
                 u"Sub-agent: Dig"_s);
        QCOMPARE(tool.displayLabel(ToolCall{u"id"_s, u"task"_s, {}}), u"Sub-agent task"_s);
        // A limit at or below the router's default would give a child of several rounds no more
        // time than an ordinary tool. The fallback of 0 makes a missing limit fail as well.
        QVERIFY(tool.executionTimeLimit(u"task"_s).value_or(0) > AssistantToolRouter::kDefaultToolExecutionTimeout);
    }
};

// The moc output is included after this because the Q_OBJECT class is defined in a source file; it
// needs the full class definition above it.
TOVIMBLE_TEST(SubAgentTaskTest)
#include "SubAgentTaskTest.moc"
