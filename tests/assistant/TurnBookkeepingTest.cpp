/*
 * Tests what a conversation turn records besides its answer: logged events, priced ledger entries,
 * token totals, task budgets and compaction checks. A test puts fakes or a real event store into
 * the service's collaborators, queues provider replies, calls send and then reads what the
 * collaborators received. send returns an empty optional on success and the error text otherwise,
 * so that check comes before the others. Collaborators must be in place before send, since the
 * turn consults them while it runs. The same four usage counts are totalled differently for the
 * session, the event log and the price, which is what many of the numbers here pin down.
 */
#include "providers/ModelContextWindow.h"
#include "branching/MessageHistory.h"
#include "TurnCollaboratorFakes.h"
#include "TurnTestSupport.h"

#include "branching/MessageHistory.h"
#include "storage/PrivacyRegistry.h"
#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"

#include "TestRegistry.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A fixture whose service logs to a real event log.
struct LoggedTurn {
    // The fixture is initialised before the event store, so the store cannot be passed to it and
    // is attached in the body instead.
    explicit LoggedTurn(ModelProvider provider = ModelProvider::anthropic, FakeToolProvider::Behaviour behaviour = {})
        : fixture(provider, true, std::move(behaviour)),
          eventStore(std::make_shared<AgentEventStore>(std::make_shared<AgentDatabase>(folder.filePath(u"agent.db"_s)),
                                                       privacy))
    {
        fixture.service.collaborators().eventStore = eventStore;
        fixture.service.setPrivacyRegistry(privacy);
    }

    // Oldest first.
    QList<AgentEvent> events(AgentEventType type) const
    {
        // The store hands back the newest event first, hence the reverse. Events of the same
        // millisecond have no fixed order, so tests that expect several look them up by id or sort
        // them.
        QList<AgentEvent> found = eventStore->query(type);
        std::reverse(found.begin(), found.end());
        return found;
    }

    // The order of these members matters. The store is built from the folder and the privacy
    // registry, and the fixture's service shares the store, so both must exist before them and
    // outlive them. As the first member, the folder is removed last, after the database in it is
    // released.
    QTemporaryDir folder;
    PrivacyRegistry privacy;
    TurnFixture fixture;
    std::shared_ptr<AgentEventStore> eventStore;
};

// In order: input, output, tokens written to the cache and tokens read from it. The four values
// differ, so a swapped pair shows up in the tests.
ProviderFixtures::UsageFixture cachedUsage()
{
    return {1000, 200, 800, 500};
}

} // namespace

class TurnBookkeepingTest : public QObject {
    Q_OBJECT

private slots:
    // One turn with two model calls and a tool call between them. The first reply asks for
    // linux_exec, and the second ends the turn once the tool result has gone back.
    void answersAndToolCallsAreLoggedWithTheirTags()
    {
        LoggedTurn turn;
        TurnFixture& fixture = turn.fixture;
        fixture.server.enqueue(fixture.answer({u"Listing."_s},
                                              {TurnFixture::call(u"toolu_1"_s, u"linux_exec"_s, R"({"command":"ls -la"})")},
                                              cachedUsage()));
        fixture.server.enqueue(fixture.answer({u"Here it is."_s}));
        // Taken before the send as a lower bound for the start times in the log.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        QCOMPARE(fixture.send(u"list the workspace"_s), std::optional<QString>());

        // Input and output count toward the session, cache reads and writes do not.
        QCOMPARE(fixture.service.sessionTokenTotal(), qint64(1200 + 15));
        // Message 0 is the user's, so message 1 is the first reply, the one that carries the tool
        // call and the cached usage.
        const AssistantMessage& answer = fixture.conversation.messages.at(1);
        QCOMPARE(answer.metadata->cacheReadInputTokens, std::optional<qint64>(500));
        QCOMPARE(answer.metadata->cacheCreationInputTokens, std::optional<qint64>(800));

        const QList<AgentEvent> calls = turn.events(AgentEventType::apiCall);
        QCOMPARE(calls.size(), 2);
        // Both calls may fall in the same millisecond and come back in either order, so the event
        // is found by the id of its message, not by position.
        const auto firstCall = std::find_if(calls.begin(), calls.end(), [&](const AgentEvent& event) {
            return event.messageID == uuidText(answer.id);
        });
        QVERIFY(firstCall != calls.end());
        const AgentEvent& first = *firstCall;
        QVERIFY(first.level == EventLogLevel::debug);
        QCOMPARE(first.toolName, std::optional<QString>(u"llm:anthropic"_s));
        QCOMPARE(first.outputStatus, std::optional<bool>(true));
        // The event counts all four kinds of token: 1000 + 200 + 800 + 500 = 2500. The session
        // total above counted 1200 for the same reply.
        QCOMPARE(first.tokensUsed, std::optional<qint64>(2500));
        QCOMPARE(first.durationMs, answer.metadata->latencyMs);
        QVERIFY(!first.cost && !first.errorCode && !first.inputHash);
        QCOMPARE(first.conversationID, std::optional<QString>(uuidText(fixture.conversation.id)));
        QCOMPARE(first.messageID, std::optional<QString>(uuidText(answer.id)));
        const AgentEventMetadata tags = decodeEventMetadata(first.metadata);
        QCOMPARE(tags.value(u"provider"_s), u"anthropic"_s);
        QCOMPARE(tags.value(u"model"_s), u"test-model"_s);
        QCOMPARE(tags.value(u"inputTokens"_s), u"1000"_s);
        QCOMPARE(tags.value(u"outputTokens"_s), u"200"_s);
        QCOMPARE(tags.value(u"cacheCreationTokens"_s), u"800"_s);
        QCOMPARE(tags.value(u"cacheReadTokens"_s), u"500"_s);
        // Billed input is the plain input plus both cache counts, without the output: 1000 + 800 +
        // 500 = 2300.
        QCOMPARE(tags.value(u"billedInputTokens"_s), u"2300"_s);
        QCOMPARE(tags.value(u"depth"_s), u"0"_s);
        // These tags belong to sub-agents and shadow runs. A plain turn leaves them out entirely
        // instead of storing empty values.
        QVERIFY(!tags.contains(u"shadow"_s) && !tags.contains(u"parentToolCallID"_s));
        const qint64 start = tags.value(u"startEpochMs"_s).toLongLong();
        const qint64 end = tags.value(u"endEpochMs"_s).toLongLong();
        // One millisecond of slack on the lower bound, and start may equal end, because a local
        // server can answer within a millisecond.
        QVERIFY(start >= before.toMSecsSinceEpoch() - 1 && start <= end);
        // The span in the tags must equal the latency on the message exactly, so the two must not
        // be timed separately.
        QCOMPARE(end - start, qint64(*answer.metadata->latencyMs));

        const QList<AgentEvent> tools = turn.events(AgentEventType::toolCall);
        QCOMPARE(tools.size(), 1);
        const AgentEvent& tool = tools.first();
        QVERIFY(tool.level == EventLogLevel::userFacing);
        QCOMPARE(tool.toolName, std::optional<QString>(u"linux_exec"_s));
        QCOMPARE(tool.outputStatus, std::optional<bool>(true));
        QVERIFY(!tool.errorCode && !tool.tokensUsed);
        QVERIFY(tool.durationMs && *tool.durationMs >= 0);
        // A tool event is filed under the assistant message that asked for the tool, the same id
        // as the model call's event.
        QCOMPARE(tool.messageID, std::optional<QString>(uuidText(answer.id)));
        const AgentEventMetadata toolTags = decodeEventMetadata(tool.metadata);
        QCOMPARE(toolTags.value(u"toolCallID"_s), u"toolu_1"_s);
        QCOMPARE(toolTags.value(u"inputBytes"_s),
                 QString::number(toolInputByteCount(answer.toolCalls->first().arguments)));
        // The text is what the fixture's default tool returns for its first run, 17 bytes.
        QCOMPARE(toolTags.value(u"outputBytes"_s), QString::number(QByteArray("ran linux_exec #1").size()));
        QCOMPARE(toolTags.value(u"depth"_s), u"0"_s);
        QVERIFY(toolTags.value(u"startEpochMs"_s).toLongLong() <= toolTags.value(u"endEpochMs"_s).toLongLong());
    }

    // Three calls in one reply: two identical reads and a write that fails. The second read is
    // served from the cache, and the failed write must not fail the turn.
    void failedAndCachedToolCalls()
    {
        // The third field marks an error and the fourth a cached result, so files_write reports
        // "no space" as an error and other tools succeed. The call's id is passed through so that
        // results can be matched to calls.
        LoggedTurn turn(ModelProvider::openAI, [](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
            co_return ToolResultPayload{call.id, call.name == u"files_write"_s ? u"no space"_s : u"content"_s,
                                        call.name == u"files_write"_s, false};
        });
        TurnFixture& fixture = turn.fixture;
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"a"_s, u"files_read"_s, R"({"path":"/r/x"})"),
                                                   TurnFixture::call(u"b"_s, u"files_read"_s, R"({"path":"/r/x"})"),
                                                   TurnFixture::call(u"c"_s, u"files_write"_s, R"({"path":"/r/y"})")}));
        fixture.server.enqueue(fixture.answer({u"ok"_s}));
        QCOMPARE(fixture.send(u"read twice, then write"_s), std::optional<QString>());
        QCOMPARE(fixture.tools->runs, 2);  // the second read came from the cache

        QStringList logged;
        for (const AgentEvent& event : turn.events(AgentEventType::toolCall)) {
            const AgentEventMetadata tags = decodeEventMetadata(event.metadata);
            // Without this skip, the cache hit for call b would add a third entry to the list.
            if (tags.contains(u"cached"_s))
                continue;  // the router's own record of a cache hit
            logged.append(*event.toolName + u':' + tags.value(u"toolCallID"_s) + u':'
                          + event.errorCode.value_or(u"ok"_s));
        }
        logged.sort();  // events of one millisecond come back in any order
        // Call b is missing here on purpose: it never ran, so it has no event of its own outside
        // the cache record. The failed write is logged with an error code.
        QCOMPARE(logged, QStringList({u"files_read:a:ok"_s, u"files_write:c:TOOL_ERROR"_s}));
        // Every call still has its message; none claims to be cached.
        QCOMPARE(fixture.conversation.messages.at(3).toolResult->toolCallID, u"b"_s);
        // Message 0 is the user's, 1 the reply and 2 to 4 the results in call order, so 3 belongs
        // to call b.
        QVERIFY(!fixture.conversation.messages.at(3).toolResult->cached);
    }

    void answersArePricedIntoTheLedger()
    {
        TurnFixture fixture(ModelProvider::anthropic, true);
        auto governor = std::make_shared<FakeCostGovernor>();
        // Prices are per million tokens: 3 for input and 15 for output. The two empty values are
        // the cache read and cache write prices, so cached tokens fall back to the input price.
        governor->price = ModelPricing{{}, {}, 3.0, 15.0, std::nullopt, std::nullopt};
        fixture.service.collaborators().costGovernor = governor;
        fixture.server.enqueue(fixture.answer({u"Hello."_s}, {}, cachedUsage()));
        QCOMPARE(fixture.send(u"hello"_s), std::optional<QString>());

        // The turn resets the governor once and checks the budget once, under its own
        // conversation's id.
        QCOMPARE(governor->turnResets, 1);
        QCOMPARE(governor->checkedConversations, QList<QUuid>({fixture.conversation.id}));
        QCOMPARE(governor->ledger.size(), 1);
        const CostLedgerEntry& entry = governor->ledger.first();
        const AssistantMessage& answer = fixture.conversation.messages.last();
        QCOMPARE(entry.conversationID, std::optional<QUuid>(fixture.conversation.id));
        QCOMPARE(entry.messageID, std::optional<QUuid>(answer.id));
        QCOMPARE(entry.provider, u"anthropic"_s);
        QCOMPARE(entry.model, u"test-model"_s);
        QCOMPARE(entry.inputTokens, 1000);
        QCOMPARE(entry.cacheReadTokens, 500);
        QCOMPARE(entry.cacheCreationTokens, 800);
        // Anthropic's 1000 input tokens leave out the cache's 800 and 500;
        // cache tokens without a price of their own bill at the input price.
        const double cost = (200 * 15.0 + 800 * 3.0 + 1000 * 3.0 + 500 * 3.0) / 1e6;
        // The parts are 3000 + 2400 + 3000 + 1500 = 9900, divided by a million: 0.0099 dollars.
        QCOMPARE(entry.costUSD, cost);
        // QCOMPARE allows a tiny difference between plain doubles, but optionals are compared with
        // ==, so the price on the message must match to the last bit.
        QCOMPARE(answer.metadata->costUSD, std::optional<double>(cost));
    }

    // Each row names a recorded reply by its path below the recordings folder. The path carries
    // the rest: its first part gives the provider, and "whole" or "stream" the way the reply is
    // sent.
    void recordedAnswersArePricedByTheirTokens_data()
    {
        QTest::addColumn<QString>("recording");
        QTest::addColumn<int>("provider");
        for (const char* path : {"gemini/whole/vercel-ai__google__google-reasoning.json",
                                 "gemini/whole/firebase-test-data__vertexai__unary-success-implicit-caching.json",
                                 "gemini/stream/vercel-ai__google__google-reasoning.chunks.sse",
                                 "anthropic/whole/vercel-ai__anthropic__anthropic-claude-opus-5-reasoning-high.1.json",
                                 "anthropic/stream/vercel-ai__anthropic__anthropic-code-execution-20250825.2.chunks.sse",
                                 "anthropic/stream/vercel-ai__anthropic__anthropic-code-execution-20260120-prompt-cache.1.chunks.sse"}) {
            const bool gemini = QByteArray(path).startsWith("gemini");
            QTest::newRow(path) << QString::fromLatin1(path)
                                << int(gemini ? ModelProvider::google : ModelProvider::anthropic);
        }
    }
    // Replays a recorded reply through a whole turn and checks the ledger against the counts
    // listed for that recording in expected.json.
    void recordedAnswersArePricedByTheirTokens()
    {
        QFETCH(QString, recording);
        QFETCH(int, provider);
        const QString folder = QStringLiteral(TOVIMBLE_PROVIDER_RECORDINGS);
        QFile file(folder + u'/' + recording);
        QFile table(folder + u"/expected.json"_s);
        QVERIFY(file.open(QIODevice::ReadOnly) && table.open(QIODevice::ReadOnly));
        const QJsonObject expected = QJsonDocument::fromJson(table.readAll()).object().value(recording).toObject();
        // The same flag sets up the fixture and picks the response type below. If the two
        // disagreed, the service would parse a stream as plain JSON or the other way round.
        const bool stream = recording.contains(u"/stream/"_s);
        TurnFixture fixture(ModelProvider(provider), stream);
        auto governor = std::make_shared<FakeCostGovernor>();
        // Unlike the test above, this one gives the cache its own prices, 0.3 for reads and 3.75
        // for writes, so a mix-up between cached and plain input changes the cost.
        governor->price = ModelPricing{{}, {}, 3.0, 15.0, 0.3, 3.75};
        fixture.service.collaborators().costGovernor = governor;
        fixture.server.enqueue(stream ? TurnFixture::Response::eventStream({file.readAll()})
                                      : TurnFixture::Response::text(200, file.readAll(), "application/json"));
        QCOMPARE(fixture.send(u"hello"_s), std::optional<QString>());

        const qint64 input = expected.value("input"_L1).toInteger();
        const qint64 output = expected.value("output"_L1).toInteger();
        const qint64 cacheRead = expected.value("cache_read"_L1).toInteger();
        const qint64 cacheWrite = expected.value("cache_write"_L1).toInteger();
        // A recording missing from expected.json would read as zero for each count. This check
        // fails with a clear cause before the comparisons below run.
        QVERIFY(input > 0 && output > 0);
        QCOMPARE(governor->ledger.size(), 1);
        const CostLedgerEntry& entry = governor->ledger.first();
        QCOMPARE(entry.inputTokens, input);
        QCOMPARE(entry.outputTokens, output);
        QCOMPARE(entry.cacheReadTokens, cacheRead);
        QCOMPARE(entry.cacheCreationTokens, cacheWrite);
        // Anthropic's input leaves the cache out, Gemini's holds it.
        const qint64 uncached = provider == int(ModelProvider::anthropic) ? input : input - cacheRead - cacheWrite;
        // Say a reply has 1000 input tokens and 400 cache reads. Under Gemini's counting, 600 are
        // billed at 3.0 and 400 at 0.3; under Anthropic's, the full 1000 are billed at 3.0 and the
        // 400 come on top.
        const double cost = (output * 15.0 + cacheWrite * 3.75 + uncached * 3.0 + cacheRead * 0.3) / 1e6;
        QCOMPARE(entry.costUSD, cost);
        // The session total takes input and output as the provider reports them. For Gemini that
        // includes cached tokens, for Anthropic it does not.
        QCOMPARE(fixture.service.sessionTokenTotal(), input + output);
    }

    void tokenSumsSaturate()
    {
        // Counts near the largest value add up to it, never past it.
        TurnFixture fixture(ModelProvider::deepseek, false);
        auto governor = std::make_shared<FakeCostGovernor>();
        fixture.service.collaborators().costGovernor = governor;
        // Each count lies 807 below the largest qint64, so one fits but the sum of two does not.
        // Plain addition would wrap round to -1616, and a negative total would slip under any
        // budget.
        const QByteArray huge = R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}],)"
                                R"("usage":{"prompt_tokens":9223372036854775000,"completion_tokens":9223372036854775000,)"
                                R"("prompt_tokens_details":{"cached_tokens":9223372036854775000}}})";
        fixture.server.enqueue(TurnFixture::Response::text(200, huge, "application/json"));
        QCOMPARE(fixture.send(u"one"_s), std::optional<QString>());
        constexpr qint64 largest = std::numeric_limits<qint64>::max();
        QCOMPARE(fixture.service.sessionTokenTotal(), largest);
        QCOMPARE(fixture.conversation.messages.last().metadata->tokensUsed, std::optional<qint64>(largest));
        QCOMPARE(governor->ledger.size(), 1);
        // The next turn finds the conversation's token budget spent, not a negative total.
        fixture.server.enqueue(TurnFixture::Response::text(200, huge, "application/json"));
        // The second send fails with the budget error, so the saturated total has to be read as
        // spent.
        QVERIFY(fixture.send(u"two"_s).value_or(QString()).startsWith(u"Token budget exceeded"_s));
        QCOMPARE(fixture.service.sessionTokenTotal(), largest);
    }

    void aSubAgentFilesUnderItsParent_data()
    {
        QTest::addColumn<bool>("parentIsUuid");
        QTest::newRow("parent conversation id") << true;
        QTest::newRow("parent text that is no id") << false;
    }
    // A service with an event tag works for another agent's tool call. Its events and costs go to
    // the parent, so the parent's totals include them.
    void aSubAgentFilesUnderItsParent()
    {
        QFETCH(bool, parentIsUuid);
        LoggedTurn turn(ModelProvider::openAI);
        TurnFixture& fixture = turn.fixture;
        auto governor = std::make_shared<FakeCostGovernor>();
        auto budget = std::make_shared<FakeTaskTokenBudget>();
        auto replays = std::make_shared<FakeReplayStore>();
        fixture.service.collaborators().costGovernor = governor;
        fixture.service.collaborators().taskTokenBudget = budget;
        fixture.service.collaborators().replayStore = replays;
        const QUuid parent = QUuid::createUuid();
        const QString parentText = parentIsUuid ? uuidText(parent) : u"parent-x"_s;
        // The fields are the parent's tool call, conversation and message, then the slot id and
        // the slot label. The label is left unset to show that its tag is then missing.
        fixture.service.setEventTag(AgentEventTag{u"call_parent"_s, parentText, u"MSG-1"_s, u"slot-2"_s, std::nullopt});
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c"_s, u"linux_exec"_s)}));
        fixture.server.enqueue(fixture.answer({u"done"_s}));
        QCOMPARE(fixture.send(u"research this"_s), std::optional<QString>());

        // The ledger needs a real UUID. With "parent-x" there is none to parse, so the entry stays
        // with the sub-agent's own conversation.
        QCOMPARE(governor->ledger.first().conversationID,
                 std::optional<QUuid>(parentIsUuid ? parent : fixture.conversation.id));
        // Events store the parent's conversation as text, so unlike the ledger they keep
        // "parent-x" unchanged. Model calls and tool calls are tagged alike.
        for (const AgentEventType type : {AgentEventType::apiCall, AgentEventType::toolCall}) {
            // Copied, not held by reference, because the list returned by events is gone at the
            // end of the statement.
            const AgentEvent event = turn.events(type).first();
            QCOMPARE(event.conversationID, std::optional<QString>(parentText));
            QCOMPARE(event.messageID, std::optional<QString>(u"MSG-1"_s));
            const AgentEventMetadata tags = decodeEventMetadata(event.metadata);
            QCOMPARE(tags.value(u"depth"_s), u"1"_s);
            QCOMPARE(tags.value(u"parentToolCallID"_s), u"call_parent"_s);
            QCOMPARE(tags.value(u"slotID"_s), u"slot-2"_s);
            QVERIFY(!tags.contains(u"slotLabel"_s));
        }
        // A sub-agent opens no task budget and records no replay, but its
        // tokens count towards the month.
        QVERIFY(budget->begun.isEmpty());
        // The budget still hears of the tokens although no task was begun, so counting must not
        // depend on the turn having opened one.
        QVERIFY(budget->tokens > 0);
        QVERIFY(replays->saved.isEmpty());
    }

    void theTaskBudgetCountsTheTurn()
    {
        TurnFixture fixture(ModelProvider::openAI, true);
        auto budget = std::make_shared<FakeTaskTokenBudget>();
        fixture.service.collaborators().taskTokenBudget = budget;
        fixture.server.enqueue(fixture.answer({u"ok"_s}, {}, {40, 2, 0, 0}));
        QCOMPARE(fixture.send(u"count me"_s), std::optional<QString>());
        // The task is opened with the user's text, and closed once when the turn is over.
        QCOMPARE(budget->begun, QStringList({u"count me"_s}));
        QCOMPARE(budget->ended, 1);

        // A task already running is the caller's: this turn neither opens nor closes it.
        budget->active = true;
        fixture.server.enqueue(fixture.answer({u"ok"_s}, {}, {40, 2, 0, 0}));
        QCOMPARE(fixture.send(u"again"_s), std::optional<QString>());
        // Each reply reports 40 input and 2 output tokens, 42 together, and the turn adds them to
        // a task that it did not open itself.
        QCOMPARE(budget->tokens, 42);
        QCOMPARE(budget->ended, 1);
        QVERIFY(budget->active);
    }

    // An empty error marks the row in which the turn runs to its end. The other rows expect the
    // exact text shown to the user.
    void budgetsStopATurnAtTheLoopHead_data()
    {
        QTest::addColumn<int>("kind");  // 0 cost block, 1 cost pause, 2 cost warn, 3 task, 4 monthly
        QTest::addColumn<QString>("error");
        QTest::newRow("spending blocked") << 0
                                          << u"Spending limit reached for daily ($5.25 / $5.00). Go to Settings → Diagnostics → Budget & Cost to raise the cap."_s;
        QTest::newRow("spending paused") << 1
                                         << u"Spending limit hit for daily ($5.25 / $5.00). Click Retry to continue, or adjust in Settings → Diagnostics → Budget & Cost."_s;
        QTest::newRow("a warning goes on") << 2 << QString();
        QTest::newRow("task tokens") << 3
                                     << u"Token limit reached for this Hard task (12k / 10k tokens). Start a new conversation to reset."_s;
        QTest::newRow("monthly tokens") << 4
                                        << u"Monthly token limit reached (2000k / 2000k tokens). Resets automatically next month, or adjust in Settings."_s;
    }
    // Budgets are checked before a request is sent, so a turn that is stopped costs nothing. Kinds
    // 0 to 2 come from the cost governor, 3 and 4 from the task token budget.
    void budgetsStopATurnAtTheLoopHead()
    {
        QFETCH(int, kind);
        QFETCH(QString, error);
        TurnFixture fixture(ModelProvider::openAI, true);
        auto governor = std::make_shared<FakeCostGovernor>();
        auto budget = std::make_shared<FakeTaskTokenBudget>();
        fixture.service.collaborators().costGovernor = governor;
        fixture.service.collaborators().taskTokenBudget = budget;
        // Indexed by kind, so the order must follow the data rows. The branch below keeps kinds 3
        // and 4 away from it, as they lie past its end.
        const BudgetDecision::Kind decisions[] = {BudgetDecision::Kind::block, BudgetDecision::Kind::pause,
                                                  BudgetDecision::Kind::warn};
        // The task row uses 12999 tokens and expects "12k", so the message cuts off to full
        // thousands and does not round up.
        if (kind < 3)
            governor->decision = BudgetDecision{decisions[kind], u"daily"_s, 5.25, 5.0};
        else if (kind == 3)
            budget->check = TokenLimitCheck{TokenLimitCheck::Kind::taskLimit, u"Hard"_s, 12999, 10000};
        else
            budget->check = TokenLimitCheck{TokenLimitCheck::Kind::monthlyLimit, {}, 2'000'000, 2'000'000};
        fixture.server.enqueue(fixture.answer({u"ok"_s}));
        QCOMPARE(fixture.send(u"spend"_s), error.isEmpty() ? std::optional<QString>() : std::optional<QString>(error));
        // A stopped turn sends no request at all; the queued reply stays unused.
        QCOMPARE(fixture.server.requestCount(), error.isEmpty() ? 1 : 0);
        // A stopped turn still keeps the user's message, so one role remains. A finished one has
        // the question and the answer.
        QCOMPARE(fixture.roles().size(), error.isEmpty() ? 2 : 1);
        QCOMPARE(budget->ended, 1);  // the turn's task budget is released either way
    }

    // The session starts at 800 tokens with a limit of 500. The turn must compact and count afresh
    // instead of failing with the budget error.
    void compactionResetsTheTokenCount()
    {
        TurnFixture fixture(ModelProvider::openAI, true);
        auto compactor = std::make_shared<FakeCompactor>();
        fixture.service.collaborators().contextCompactor = compactor;
        fixture.service.setMaxTokensPerConversation(500);
        fixture.service.setSessionTokenTotal(800);
        compactor->compactWhenForced = true;
        fixture.conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"old question"_s));
        fixture.conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, u"old answer"_s));
        fixture.server.enqueue(fixture.answer({u"ok"_s}, {}, {7, 3, 0, 0}));
        QCOMPARE(fixture.send(u"new question here"_s), std::optional<QString>());
        // Asked against the model's window with the conversation's size;
        // the budget's own limit still forces a compaction.
        Conversation asked = Conversation::make();
        // Rebuilds the conversation as it was when the compactor was asked: the new question is
        // already appended, the answer not yet there.
        asked.messages = {AssistantMessage::make(MessageRole::user, u"old question"_s),
                          AssistantMessage::make(MessageRole::assistant, u"old answer"_s),
                          AssistantMessage::make(MessageRole::user, u"new question here"_s)};
        // The pair holds the estimated size and the context window. This is the ordinary check,
        // which happens as well as the forced compaction counted next.
        QCOMPARE(compactor->checks.first(),
                 std::make_pair(estimateConversationTokens(asked), modelContextWindow(ModelProvider::openAI, u"test-model"_s)));
        QCOMPARE(compactor->forced, 1);
        // The estimate of what is left, then the answer's tokens.
        Conversation compacted = fixture.conversation;
        // Dropping the answer gives back the conversation as it stood when the total was reset, so
        // its estimate can be worked out again here.
        compacted.messages.removeLast();
        // The answer reports 7 input and 3 output tokens, which add 10 to the fresh estimate. The
        // old 800 must be gone.
        QCOMPARE(fixture.service.sessionTokenTotal(), estimateConversationTokens(compacted) + 10);
    }

    // What a request really held counts when it is more than the estimate:
    // the second call of a turn is measured by the first call's input.
    void compactionIsMeasuredByTheLastRequest()
    {
        TurnFixture fixture(ModelProvider::anthropic, true);
        auto compactor = std::make_shared<FakeCompactor>();
        fixture.service.collaborators().contextCompactor = compactor;
        // The first reply claims 50,000 input tokens and 1,000 read from the cache, far more than
        // an estimate of the short messages would give.
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c"_s, u"linux_exec"_s)}, {50'000, 5, 0, 1'000}));
        fixture.server.enqueue(fixture.answer({u"ok"_s}));
        QCOMPARE(fixture.send(u"look around"_s), std::optional<QString>());
        QCOMPARE(compactor->checks.size(), 2);
        // Nothing has been sent yet at the first check, so it can rest just on the estimate for
        // two words.
        QVERIFY(compactor->checks.first().first < 10);
        // Anthropic's input leaves out the cache, so the request's size is 50,000 + 1,000 =
        // 51,000. The 5 output tokens are not part of it.
        QCOMPARE(compactor->checks.last(),
                 std::make_pair(qint64(51'000), modelContextWindow(ModelProvider::anthropic, u"test-model"_s)));
        QCOMPARE(compactor->forced, 0);
    }

    // The turn itself must succeed, tool call included, so that an empty log shows the effect of
    // the privacy mode and not of a turn that broke off.
    void privateConversationsLeaveNoEvents()
    {
        LoggedTurn turn(ModelProvider::openAI);
        TurnFixture& fixture = turn.fixture;
        fixture.conversation = Conversation::make(ConversationPrivacy::incognito);
        // Has to follow the line above, since the new conversation has a new id and the registry
        // keeps modes by id.
        turn.privacy.setMode(fixture.conversation.id, ConversationPrivacy::incognito);
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c"_s, u"linux_exec"_s)}));
        fixture.server.enqueue(fixture.answer({u"ok"_s}));
        QCOMPARE(fixture.send(u"secret work"_s), std::optional<QString>());
        QVERIFY(turn.events(AgentEventType::apiCall).isEmpty());
        QVERIFY(turn.events(AgentEventType::toolCall).isEmpty());
    }
};

TOVIMBLE_TEST(TurnBookkeepingTest)
#include "TurnBookkeepingTest.moc"
