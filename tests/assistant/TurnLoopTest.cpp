/*
 * Runs an assistant's turn loop from end to end against a scripted HTTP server: a user message
 * goes out, the model's answer comes back, its tool calls run, and their results go into the next
 * request until an answer ends the turn or something stops it. Each test builds its own
 * TurnFixture, queues the server's answers before sending, and then checks the conversation's
 * roles, the number of requests, the listener events and the service's state at rest. Sends that
 * should finish go through the fixture, which returns the error text or nothing. Tests that
 * interrupt a turn hold its task and first wait until it is provably stuck at the intended point.
 */
#include "branching/MessageHistory.h"
#include "TurnTestSupport.h"

#include "providers/ToolArgumentRepair.h"

#include "LogCapture.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The turn every family runs below: a text and a file read, then a final
// answer once the tool's result is back.
void scriptToolTurn(TurnFixture& fixture)
{
    // The text comes in two fragments, so a streamed turn has to join them: the tests expect the
    // single message "Let me look." from "Let me " and "look.".
    fixture.server.enqueue(fixture.answer({u"Let me "_s, u"look."_s},
                                          {TurnFixture::call(u"call_1"_s, u"files_read"_s, R"({"path":"/root/a.txt"})")}));
    fixture.server.enqueue(fixture.answer({u"Done."_s}));
}

// A repair service that never answers, as one waiting on a model that
// does not.
class HangingRepair : public ToolArgumentRepair {
public:
    // The flag is set before the first suspension, so a test can poll it to learn that the turn
    // has reached the repair. The sleep gets a fresh token that nobody cancels, so stopping the
    // turn does not wake it; a turn that ends early has left this call behind and not waited for
    // it.
    QCoro::Task<std::optional<QJsonValue>> validateAndRepair(QString, std::optional<QJsonObject>, QString) override
    {
        asked = true;
        co_await cancellableSleep(std::chrono::hours(1), CancelToken());
        co_return std::nullopt;
    }
    bool asked = false;
};

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name with the suffix
// _data first to fill its table. The test then runs once per row and reads the columns with
// QFETCH, so column names and types must match on both sides.
class TurnLoopTest : public QObject {
    Q_OBJECT

private slots:
    void aTurnStreamsRunsToolsAndFeedsResultsBack_data() { addProviderFamilies(); }
    void aTurnStreamsRunsToolsAndFeedsResultsBack()
    {
        QFETCH(ModelProvider, provider);
        // Slot 0 keeps the steps of the streamed run and slot 1 those of the whole answer, so the
        // two can be compared after the loop.
        QStringList stepsOfMode[2];
        for (const bool stream : {true, false}) {
            TurnFixture fixture(provider, stream);
            scriptToolTurn(fixture);

            // An empty optional means the turn ended without an error; a failed or stopped turn
            // yields its message here instead.
            QCOMPARE(fixture.send(u"Read the file a.txt for me please"_s), std::optional<QString>());
            QCOMPARE(fixture.server.requestCount(), 2);
            QCOMPARE(fixture.roles(), QStringList({u"user"_s, u"assistant"_s, u"tool"_s, u"assistant"_s}));

            // The tool ran once, with the model's arguments, and its result
            // answers the model's call id.
            QCOMPARE(fixture.tools->runs, 1);
            QCOMPARE(textMember(fixture.tools->lastCall.arguments, u"path"_s), std::optional<QString>(u"/root/a.txt"_s));
            const AssistantMessage& ask = fixture.conversation.messages.at(1);
            QCOMPARE(ask.text, u"Let me look."_s);
            // Guards the first() below: a missing or empty call list fails here instead of being
            // dereferenced.
            QVERIFY(ask.toolCalls && ask.toolCalls->size() == 1);
            const AssistantMessage& result = fixture.conversation.messages.at(2);
            QCOMPARE(result.toolResult->toolCallID, ask.toolCalls->first().id);
            QCOMPARE(result.text, u"ran files_read #1"_s);
            QCOMPARE(fixture.conversation.messages.at(3).text, u"Done."_s);

            // The result went back to the model in the second request.
            QVERIFY(fixture.server.requests().at(1).body.contains("ran files_read #1"));
            // The counter-check: the text is absent from the first request, so its presence in the
            // second can only come from the tool run.
            QVERIFY(!fixture.server.requests().at(0).body.contains("ran files_read"));

            // Listeners saw each answer start, its text, its tool call and its end.
            QCOMPARE(fixture.eventSteps(), QStringList({u"started"_s, u"text"_s, u"tool:files_read"_s, u"done"_s,
                                                        u"started"_s, u"text"_s, u"done"_s}));
            QCOMPARE(fixture.streamedText(), u"Let me look.Done."_s);
            // Metrics updates are counted apart because eventSteps() leaves them out: the list
            // expected above has no entry for them, yet a streamed run must have sent at least
            // one. A whole answer must send none, which is why the count is compared with the
            // mode.
            const auto metrics = std::count_if(fixture.events.begin(), fixture.events.end(), [](const StreamingEvent& e) {
                return e.kind() == StreamingEvent::Kind::metricsUpdate;
            });
            QCOMPARE(metrics > 0, stream);
            stepsOfMode[stream ? 0 : 1] = fixture.eventSteps();

            // At rest again.
            QVERIFY(!fixture.service.isProcessing());
            // The live text, activity and metrics describe a running turn only. The finished text
            // lives in the conversation, so leftovers here would show up as a second copy.
            QCOMPARE(fixture.service.streamingText(), QString());
            QCOMPARE(fixture.service.currentActivity(), QString());
            QVERIFY(!fixture.service.streamingMetrics());
        }
        // A whole answer replays what a streamed one sends.
        QCOMPARE(stepsOfMode[1], stepsOfMode[0]);
    }

    void toolCallsRunOneAfterAnother()
    {
        QStringList order;
        // The 30 ms pause leaves room for a second call to start early. Calls run in parallel
        // would record start, start, end, end; the expected order has each end before the next
        // start.
        TurnFixture fixture(ModelProvider::openAI, true,
                            [&order](ToolCall call, CancelToken cancel) -> QCoro::Task<ToolResultPayload> {
                                order.append(u"start "_s + call.name);
                                co_await cancellableSleep(std::chrono::milliseconds(30), cancel);
                                order.append(u"end "_s + call.name);
                                co_return ToolResultPayload{call.id, u"result of "_s + call.name, false, false};
                            });
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c1"_s, u"linux_exec"_s, R"({"command":"ls"})"),
                                                   TurnFixture::call(u"c2"_s, u"files_write"_s, R"({"path":"/x"})")}));
        fixture.server.enqueue(fixture.answer({u"Both done."_s}));

        QCOMPARE(fixture.send(u"list and write"_s), std::optional<QString>());
        QCOMPARE(order, QStringList({u"start linux_exec"_s, u"end linux_exec"_s, u"start files_write"_s,
                                     u"end files_write"_s}));
        QCOMPARE(fixture.roles(), QStringList({u"user"_s, u"assistant"_s, u"tool"_s, u"tool"_s, u"assistant"_s}));
        QCOMPARE(fixture.conversation.messages.at(2).toolResult->toolCallID, u"c1"_s);
        QCOMPARE(fixture.conversation.messages.at(3).toolResult->toolCallID, u"c2"_s);
        // Both results reached the model, in order.
        const QJsonArray sent = fixture.server.requests().at(1).json().value("messages"_L1).toArray();
        // Counting from the end keeps the check independent of whatever precedes the tool results,
        // such as a system prompt or the earlier messages.
        QCOMPARE(sent.at(sent.size() - 2).toObject().value("tool_call_id"_L1).toString(), u"c1"_s);
        QCOMPARE(sent.at(sent.size() - 1).toObject().value("tool_call_id"_L1).toString(), u"c2"_s);
    }

    void theStepCapEndsAToolLoop_data()
    {
        QTest::addColumn<int>("cap");
        QTest::addColumn<QString>("statement");
        // The rows also pin the wording: "round" is singular for 1 and plural for 0 and 15. With a
        // cap of 0 the turn ends before any request.
        QTest::newRow("default 15") << 15 << u"Stopped: the limit of 15 tool rounds was reached."_s;
        QTest::newRow("one") << 1 << u"Stopped: the limit of 1 tool round was reached."_s;
        QTest::newRow("no model call") << 0 << u"Stopped: the limit of 0 tool rounds was reached."_s;
    }
    void theStepCapEndsAToolLoop()
    {
        QFETCH(int, cap);
        QFETCH(QString, statement);
        TurnFixture fixture(ModelProvider::openAI, false);
        // Every request gets another tool call, so the model never ends this turn by itself and
        // only the cap can.
        fixture.server.setHandler([&fixture](const FakeHttpServer::Request&) {
            return fixture.answer({u"again"_s}, {TurnFixture::call(u"c"_s, u"linux_exec"_s, R"({"command":"ls"})")});
        });
        // The row for 15 leaves the setter alone, so the check below pins the service's own
        // default and not a value the test has just written.
        if (cap != 15)
            fixture.service.setMaxLoopsPerSend(cap);
        QCOMPARE(fixture.service.maxLoopsPerSend(), qint64(cap));
        LogCapture log;

        QCOMPARE(fixture.send(u"keep going"_s), std::optional<QString>());
        QCOMPARE(fixture.server.requestCount(), cap);
        QCOMPARE(fixture.tools->runs, cap);  // the tools of the last answer still ran
        // One user message, then an answer and a tool result per round, then the notice. A cap of
        // 15 gives 1 + 30 + 1 = 32 messages, a cap of 1 gives 4, and a cap of 0 leaves just the
        // user's message and the notice.
        QCOMPARE(fixture.conversation.messages.size(), 1 + 2 * cap + 1);
        const AssistantMessage& notice = fixture.conversation.messages.last();
        QVERIFY(notice.role == MessageRole::system);
        QCOMPARE(notice.text, u"⚠️ "_s + statement
                                  + u" The response may be incomplete — try asking again or break the task into smaller steps."_s);
        // Whoever ran the turn learns where it stopped, in the same words.
        QCOMPARE(fixture.service.lastTurnStepCap(), std::optional<qint64>(cap));
        QCOMPARE(AssistantService::stepCapStatement(cap), statement);
        // The log line must appear exactly once per capped turn. The capture has to exist before
        // the send, or it would miss the line.
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s,
                           u"Tool loop hit maxLoopsPerSend ("_s + QString::number(cap) + u')'),
                 1);
    }

    void aFinalAnswerAsTheLastAllowedCallGetsTheNotice()
    {
        TurnFixture fixture(ModelProvider::openAI, false);
        // The cap counts model calls, not answers that ask for tools: the first call asks for a
        // tool, the second gives the final text, and with 2 of 2 used the notice still follows.
        fixture.service.setMaxLoopsPerSend(2);
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c"_s, u"files_read"_s)}));
        fixture.server.enqueue(fixture.answer({u"Finished."_s}));
        QCOMPARE(fixture.send(u"go"_s), std::optional<QString>());
        QCOMPARE(fixture.roles(), QStringList({u"user"_s, u"assistant"_s, u"tool"_s, u"assistant"_s, u"system"_s}));
        QCOMPARE(fixture.service.lastTurnStepCap(), std::optional<qint64>(2));
        // The next turn that ends by itself reports no cap.
        fixture.server.enqueue(fixture.answer({u"Hi."_s}));
        // The count starts again with each send. This turn uses one call of two, so it ends on its
        // own and clears the cap reported by the turn before.
        QCOMPARE(fixture.send(u"hello"_s), std::optional<QString>());
        QCOMPARE(fixture.service.lastTurnStepCap(), std::optional<qint64>());
    }

    void stoppingATurnAbortsTheRequestInFlight_data()
    {
        QTest::addColumn<bool>("stream");
        QTest::newRow("streamed") << true;
        QTest::newRow("whole") << false;
    }
    void stoppingATurnAbortsTheRequestInFlight()
    {
        QFETCH(bool, stream);
        TurnFixture fixture(ModelProvider::anthropic, stream);
        if (stream) {
            fixture.server.enqueue(fixture.stalledAfterFirstText());
        } else {
            // The server takes the request but sends nothing back, so the turn waits for a reply
            // of which no part has arrived.
            FakeHttpServer::Response silent;
            silent.silent = true;
            fixture.server.enqueue(silent);
        }

        // The task is held instead of awaited so that the test can act in the middle of the turn.
        // The false says that the service itself has to append the user's message.
        QCoro::Task<void> turn = fixture.service.send(u"hello there"_s, &fixture.conversation, false);
        // The stop must come after the request has reached the server. Stopping earlier would
        // exercise a turn with nothing in flight, and the final count of 1 would not hold.
        QTRY_COMPARE(fixture.server.requestCount(), 1);
        if (stream)
            QTRY_COMPARE(fixture.service.streamingText(), u"Part"_s);
        QVERIFY(fixture.service.isProcessing());
        QCOMPARE(fixture.stop(std::move(turn)), std::optional<QString>(u"Cancelled."_s));
        // Nothing half is left behind: only the user's message.
        QCOMPARE(fixture.roles(), QStringList({u"user"_s}));
        QVERIFY(!fixture.service.isProcessing());
        QCOMPARE(fixture.service.currentActivity(), QString());
        // Listeners have already been given "Part", so they need a retraction to drop it. The text
        // never becomes a message in the conversation.
        if (stream)
            QCOMPARE(fixture.eventSteps(), QStringList({u"started"_s, u"text"_s, u"retracted"_s}));
        // A cancelled request is not taken for a failed one: no retry follows.
        QCOMPARE(fixture.server.requestCount(), 1);
    }

    // Sub-agents and runners drop their service when a run ends, also while
    // a turn of it is still waiting somewhere: the turn ends as stopped,
    // without touching the service again.
    void deletingTheServiceEndsItsTurn_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::newRow("streamed reply") << u"streamed reply"_s;
        QTest::newRow("whole reply") << u"whole reply"_s;
        QTest::newRow("tool run") << u"tool run"_s;
        QTest::newRow("retry wait") << u"retry wait"_s;
    }
    void deletingTheServiceEndsItsTurn()
    {
        QFETCH(QString, stage);
        bool toolStarted = false;
        bool toolEnded = false;
        TurnFixture fixture(ModelProvider::openAI, stage != "whole reply"_L1,
                            [&toolStarted, &toolEnded](ToolCall call, CancelToken cancel) -> QCoro::Task<ToolResultPayload> {
                                toolStarted = true;
                                // The guard fires however the coroutine is left: by a normal
                                // return, by an exception from the sleep, or when its frame is
                                // destroyed. That makes the flag a reliable sign that the tool is
                                // no longer waiting.
                                const auto ended = qScopeGuard([&toolEnded] { toolEnded = true; });
                                co_await cancellableSleep(std::chrono::hours(1), cancel);
                                co_return ToolResultPayload{call.id, u"done"_s, false, false};
                            });
        if (stage == "streamed reply"_L1) {
            fixture.server.enqueue(fixture.stalledAfterFirstText());
        } else if (stage == "whole reply"_L1) {
            FakeHttpServer::Response silent;
            silent.silent = true;
            fixture.server.enqueue(silent);
        } else if (stage == "tool run"_L1) {
            fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c1"_s, u"linux_exec"_s)}));
        } else {
            // A 503 makes the turn back off before it tries again, and that leads into the sleep
            // function installed below.
            fixture.server.enqueue(FakeHttpServer::Response::text(503, "busy"));
        }

        // The test needs a service it can delete in mid-turn, so it creates one of its own. It
        // shares the fixture's router and session, so the tool above serves it and its replies can
        // be found in that session afterwards.
        auto* service = new AssistantService(fixture.settings.store, fixture.router, fixture.session, nullptr,
                                             fixture.settings.keyring);
        bool waiting = false;
        bool waitEnded = false;
        // Replaces the back-off by an hour's wait that ends early only through its token. A short
        // real delay could run out and send a second request before the service is deleted.
        service->setRetrySleep([&waiting, &waitEnded](std::chrono::milliseconds, CancelToken cancel) -> QCoro::Task<> {
            waiting = true;
            const auto ended = qScopeGuard([&waitEnded] { waitEnded = true; });
            co_await cancellableSleep(std::chrono::hours(1), cancel);
        });
        QCoro::Task<void> turn = service->send(u"hello there"_s, &fixture.conversation, false);
        QTRY_COMPARE(fixture.server.requestCount(), 1);
        // Each stage waits for its own sign that the turn is stuck where the row says. The whole
        // reply has no such sign beyond the request itself, so the count above is enough for it.
        if (stage == "streamed reply"_L1)
            QTRY_VERIFY(!service->streamingText().isEmpty());
        if (stage == "tool run"_L1)
            QTRY_VERIFY(toolStarted);
        if (stage == "retry wait"_L1)
            QTRY_VERIFY(waiting);
        QVERIFY(service->isProcessing());

        delete service;
        try {
            // Awaiting the task after the delete must throw the cancelled error. A turn that
            // returns normally reaches QFAIL, and the limit keeps one that never ends from
            // blocking the run.
            awaitTask(std::move(turn), 5000);
            QFAIL("the turn went on without its service");
        } catch (const AssistantServiceError& error) {
            QVERIFY(error.code() == AssistantServiceErrorCode::cancelled);
        }
        // Every tool call of the last answer is answered.
        if (stage == "tool run"_L1) {
            // The conversation belongs to the fixture and outlives the service, so the interrupted
            // call can still get its error result there.
            QCOMPARE(fixture.roles(), QStringList({u"user"_s, u"assistant"_s, u"tool"_s}));
            QVERIFY(fixture.conversation.messages.last().toolResult->isError);
        } else {
            QCOMPARE(fixture.roles(), QStringList({u"user"_s}));
        }
        // Nothing is left waiting to touch the service later: the tool and
        // the back-off ended with the turn, and no request is still open.
        QCOMPARE(toolEnded, toolStarted);
        QCOMPARE(waitEnded, waiting);
        for (const QNetworkReply* reply : fixture.session.findChildren<QNetworkReply*>())
            QVERIFY(reply->isFinished());
        QCOMPARE(fixture.server.requestCount(), 1);
    }

    // The person sees which chat asks: the approval names the conversation
    // of the turn.
    void anApprovalRequestNamesItsConversation()
    {
        TurnFixture fixture(ModelProvider::openAI, true);
        fixture.server.enqueue(fixture.answer(
            {}, {TurnFixture::call(u"c1"_s, u"files_write"_s, R"({"path":"/root/a.txt"})")}));
        fixture.server.enqueue(fixture.answer({u"Written."_s}));
        QCOMPARE(fixture.send(u"write it"_s), std::optional<QString>());
        // Exactly one approval is asked for the one write, and the run count below shows that the
        // call went ahead after it.
        QCOMPARE(fixture.approver->requests.size(), 1);
        QCOMPARE(fixture.approver->requests.first().call.name, u"files_write"_s);
        QCOMPARE(fixture.approver->requests.first().conversationID, fixture.conversation.id);
        QCOMPARE(fixture.tools->runs, 1);
    }

    // The repair of malformed tool arguments asks the model up to three
    // times; Stop does not wait for it.
    void stoppingDuringAnArgumentRepairEndsTheTurnAtOnce()
    {
        TurnFixture fixture(ModelProvider::openAI, true);
        auto repair = std::make_shared<HangingRepair>();
        fixture.router.setRepairService(repair);
        // The arguments break off before the closing quote and brace, so they do not parse as JSON
        // and the router turns to the repair service.
        fixture.server.enqueue(
            fixture.answer({}, {TurnFixture::call(u"c1"_s, u"files_read"_s, "{\"path\": \"/root/a.txt")}));

        QCoro::Task<void> turn = fixture.service.send(u"read it"_s, &fixture.conversation, false);
        QTRY_VERIFY(repair->asked);
        QCOMPARE(fixture.stop(std::move(turn)), std::optional<QString>(u"Cancelled."_s));
        // The answer that asked for the tool is not kept, since its call never got as far as
        // running. Once tools have started, as in the next test, the answer stays and every call
        // gets a result.
        QCOMPARE(fixture.roles(), QStringList({u"user"_s}));
        QVERIFY(!fixture.service.isProcessing());
    }

    void stoppingDuringToolCallsAnswersEveryCall_data()
    {
        QTest::addColumn<bool>("toolStopsAtCancel");
        QTest::addColumn<QString>("firstResult");
        QTest::addColumn<bool>("firstIsError");
        // A tool that completes despite the cancel keeps its real result and is not marked as an
        // error; only one that gives up at the token is reported as cancelled.
        QTest::newRow("the tool finishes") << false << u"finished anyway"_s << false;
        QTest::newRow("the tool stops") << true << u"Tool 'linux_exec' was cancelled."_s << true;
    }
    void stoppingDuringToolCallsAnswersEveryCall()
    {
        QFETCH(bool, toolStopsAtCancel);
        QFETCH(QString, firstResult);
        QFETCH(bool, firstIsError);
        // The tool function is handed to the constructor before the fixture exists, so it reaches
        // the fixture through this pointer. It must be set before the send, because the tool uses
        // it as soon as it runs.
        TurnFixture* self = nullptr;
        TurnFixture fixture(ModelProvider::openAI, true,
                            [&self, toolStopsAtCancel](ToolCall call, CancelToken cancel) -> QCoro::Task<ToolResultPayload> {
                                // Cancelling from inside the tool places the stop during the first
                                // call every time, without any timing.
                                self->service.cancelTurn();
                                if (toolStopsAtCancel)
                                    co_await cancellableSleep(std::chrono::hours(1), cancel);
                                co_return ToolResultPayload{call.id, u"finished anyway"_s, false, false};
                            });
        self = &fixture;
        fixture.server.enqueue(fixture.answer({u"Three steps."_s}, {TurnFixture::call(u"c1"_s, u"linux_exec"_s),
                                                                   TurnFixture::call(u"c2"_s, u"files_read"_s),
                                                                   TurnFixture::call(u"c3"_s, u"files_write"_s)}));

        QCOMPARE(fixture.send(u"do three things"_s), std::optional<QString>(u"Cancelled."_s));
        QCOMPARE(fixture.server.requestCount(), 1);
        // Only the first call runs. The other two are never started but are still answered,
        // because chat APIs of this kind reject a history in which a tool call has no result.
        QCOMPARE(fixture.tools->runs, 1);
        QCOMPARE(fixture.roles(), QStringList({u"user"_s, u"assistant"_s, u"tool"_s, u"tool"_s, u"tool"_s}));
        const QList<AssistantMessage>& messages = fixture.conversation.messages;
        QCOMPARE(messages.at(2).toolResult->toolCallID, u"c1"_s);
        QCOMPARE(messages.at(2).text, firstResult);
        QCOMPARE(messages.at(2).toolResult->isError, firstIsError);
        for (int i : {3, 4}) {
            // Message 3 answers c2 and message 4 answers c3, hence i - 1.
            QCOMPARE(messages.at(i).toolResult->toolCallID, u"c"_s + QString::number(i - 1));
            QCOMPARE(messages.at(i).text, u"Cancelled by the user."_s);
            QCOMPARE(messages.at(i).toolResult->content, u"Cancelled by the user."_s);
            QVERIFY(messages.at(i).toolResult->isError);
        }
        QVERIFY(!fixture.service.isProcessing());
    }

    void aToolThatIgnoresItsLimitDoesNotHoldTheTurn()
    {
        // The tool never looks at its token and would run for an hour: the
        // turn goes on at the limit.
        auto ended = std::make_shared<bool>(false);
        // The flag is shared and captured by value, so a tool still asleep when the test returns
        // holds no reference to the test's locals.
        TurnFixture fixture(ModelProvider::openAI, false,
                            [ended](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
                                co_await cancellableSleep(std::chrono::hours(1), CancelToken());
                                *ended = true;
                                co_return ToolResultPayload{call.id, u"too late"_s, false, false};
                            });
        // The limit is in seconds, as the expected "timed out after 1s" shows.
        fixture.router.setToolExecutionTimeout(1);
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"slow"_s, u"linux_exec"_s)}));
        fixture.server.enqueue(fixture.answer({u"Moving on."_s}));

        QCOMPARE(fixture.send(u"run the slow thing"_s), std::optional<QString>());
        QVERIFY(!*ended);
        const AssistantMessage& result = fixture.conversation.messages.at(2);
        QCOMPARE(result.text, u"Tool 'linux_exec' timed out after 1s and was cancelled."_s);
        QVERIFY(result.toolResult->isError);
        QCOMPARE(fixture.conversation.messages.last().text, u"Moving on."_s);
    }

    void aToolErrorIsFedBackAndTheTurnGoesOn()
    {
        TurnFixture fixture(ModelProvider::openAI, false,
                            [](ToolCall, CancelToken) -> QCoro::Task<ToolResultPayload> {
                                // The co_return after the throw is never reached, but it is what
                                // makes the lambda a coroutine. The exception is therefore kept in
                                // the task and surfaces when the router awaits it, not at the call
                                // itself.
                                throw std::runtime_error("disk on fire");
                                co_return ToolResultPayload();
                            });
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c"_s, u"files_write"_s)}));
        fixture.server.enqueue(fixture.answer({u"Sorry."_s}));
        QCOMPARE(fixture.send(u"write it"_s), std::optional<QString>());
        // The model sees the exception's what() text behind a fixed prefix, and the turn goes on
        // to a second request instead of failing.
        QCOMPARE(fixture.conversation.messages.at(2).text, u"Tool error: disk on fire"_s);
        QVERIFY(fixture.conversation.messages.at(2).toolResult->isError);
        QCOMPARE(fixture.server.requestCount(), 2);
    }

    void longToolResultsAreCutInTheConversation()
    {
        const QString longText = QString(3000, u'x');
        TurnFixture fixture(ModelProvider::openAI, false,
                            [longText](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
                                co_return ToolResultPayload{call.id, longText, false, false};
                            });
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c"_s, u"files_read"_s)}));
        fixture.server.enqueue(fixture.answer({u"ok"_s}));
        QCOMPARE(fixture.send(u"read"_s), std::optional<QString>());
        const AssistantMessage& result = fixture.conversation.messages.at(2);
        QCOMPARE(result.text, truncateToolResultText(longText, 2000));
        // Of 3000 characters with a limit of 2000, the first 1333 and the last 666 stay, about two
        // thirds and one third, with the notice between them. The notice counts 3000 - 2000 = 1000
        // and comes on top of the kept text, so the result is a little longer than the limit.
        QVERIFY(result.text.startsWith(QString(1333, u'x') + u"\n\n[…truncated 1000 chars: this result is incomplete."_s));
        QVERIFY(result.text.endsWith(u"…]\n\n"_s + QString(666, u'x')));
        // The payload carries the cut text too, so the full 3000 characters are not kept beside
        // it.
        QCOMPARE(result.toolResult->content, result.text);
    }

    void aTurnWithoutAProviderChangesNothing()
    {
        TurnFixture fixture(ModelProvider::none, true);
        QCOMPARE(fixture.send(u"hello"_s),
                 std::optional<QString>(u"No model configured. Open Settings → Model tab to add an API key."_s));
        // The provider is checked before the user's message is appended, so the conversation stays
        // empty. The token cap below is different: there the message stays and only the request is
        // withheld.
        QVERIFY(fixture.conversation.messages.isEmpty());
        QCOMPARE(fixture.server.requestCount(), 0);
        QVERIFY(!fixture.service.isProcessing());
    }

    void theTokenCapStopsATurnWithoutACompactor()
    {
        TurnFixture fixture(ModelProvider::openAI, true);
        fixture.service.setMaxTokensPerConversation(1000);
        // Sets the running total above the cap directly, so no earlier turns are needed to use up
        // the budget.
        fixture.service.setSessionTokenTotal(1200);
        QCOMPARE(fixture.send(u"hello"_s),
                 std::optional<QString>(u"Token budget exceeded (1200/1000). Start a new conversation or raise the limit in Settings."_s));
        QCOMPARE(fixture.roles(), QStringList({u"user"_s}));
        QCOMPARE(fixture.server.requestCount(), 0);
    }

    void theUserMessageIsAppendedOnceAndTitlesTheChat()
    {
        TurnFixture fixture(ModelProvider::openAI, true);
        fixture.server.enqueue(fixture.answer({u"Hi!"_s}));
        QCOMPARE(fixture.send(u"  Plan a trip to Lisbon  "_s), std::optional<QString>());
        // The title comes from the first user message with the surrounding spaces removed.
        QCOMPARE(fixture.conversation.title, u"Plan a trip to Lisbon"_s);

        // A caller that appended the message itself.
        fixture.server.enqueue(fixture.answer({u"Sure."_s}));
        fixture.conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"and Porto"_s));
        // The true tells the service that the message is already in the conversation. If it were
        // appended again, the roles below would show two user entries in a row.
        awaitTask(fixture.service.send(u"and Porto"_s, &fixture.conversation, true));
        QCOMPARE(fixture.roles(), QStringList({u"user"_s, u"assistant"_s, u"user"_s, u"assistant"_s}));
    }
};

TOVIMBLE_TEST(TurnLoopTest)
#include "TurnLoopTest.moc"
