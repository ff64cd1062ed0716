/*
 * Runs fast mode against a fake HTTP server that plays the parent model, the decomposition, the
 * agents and the merge. A parent turn calls the fast_mode tool, the runner asks for a
 * decomposition, runs one agent per subtask and has the parts merged, and the merged text returns
 * to the parent as a tool result. The server tells the requests apart by phrases in their bodies,
 * so the tests depend on the wording of the prompts. Other tests call the tool or the parser
 * directly, without a parent turn.
 */
#include "ChildRunFixture.h"

#include "agent/subagents/FastModeRunner.h"
#include "agent/subagents/FastModeToolProvider.h"
#include "agent/subagents/SubAgentRunner.h"
#include "agent/subagents/SubAgentTaskTool.h"

#include "TestRegistry.h"

#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The agent number ("You are Agent 2 of 3") a request belongs to, or 0.
int fastAgentOf(const FakeHttpServer::Request& request)
{
    // Compiled once and reused, since the handler applies it to many requests. The phrase holds no
    // character that JSON escapes, so it can be searched for in the raw body.
    static const QRegularExpression agent(u"You are Agent (\\d+) of"_s);
    const QRegularExpressionMatch match = agent.match(QString::fromUtf8(request.body));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// A parent with "fast_mode" (and "task", which no agent may get) on its
// router, fast mode switched on and no workspace.
struct FastFixture : ChildRunFixture {
    // The tool provider gets the same runner that the fixture keeps, which lets a test ask it
    // afterwards for its runs in progress. The bridge pointer is null because there is no
    // workspace.
    FastFixture()
    {
        turn.settings.store.editSettings([](TovimbleSettings& s) { s.fastModeEnabled = true; });
        runner = std::make_shared<FastModeRunner>(services, QPointer<LinuxBridge>());
        turn.router.register_(std::make_shared<FastModeToolProvider>(runner, messageLookup()));
        turn.router.register_(std::make_shared<SubAgentTaskTool>(std::make_shared<SubAgentRunner>(services)));
    }

    // The parent calls fast_mode with `arguments`; the decomposition answers
    // `decomposition`; agent n answers "Part n" (or `agentAnswer` when set);
    // the merge answers "Merged team answer.".
    void serve(const QByteArray& arguments, const QString& decomposition,
               std::function<std::optional<Response>(int)> agentAnswer = {})
    {
        // The order of the checks decides who is answered. An agent that has called a tool sends a
        // tool result as well, so agents must be recognised before the test for tool results, or
        // their second round would get the parent's "Done.". The captures are copies because the
        // handler is used after serve() has returned.
        turn.server.setHandler([=, this](const Request& request) -> Response {
            if (has(request, "task decomposition engine"))
                return answer({decomposition});
            if (has(request, "Synthesize all of the above"))
                return answer({u"Merged team answer."_s});
            if (const int agent = fastAgentOf(request)) {
                if (agentAnswer) {
                    // An empty optional from the callback means the agent gets the standard "Part
                    // n", so a test needs to script just the agent that misbehaves.
                    if (std::optional<Response> own = agentAnswer(agent))
                        return *own;
                }
                return answer({u"Part "_s + QString::number(agent)});
            }
            if (hasToolResult(request))
                return answer({u"Done."_s});
            // What is left is the parent's first request: no tool result yet, so it is told to
            // call fast_mode. Its next request carries that result and ends the turn with "Done.".
            return answer({}, {TurnFixture::call(u"call_fast"_s, u"fast_mode"_s, arguments)});
        });
    }

    std::shared_ptr<FastModeRunner> runner;
};

}  // namespace

class FastModeTest : public QObject {
    Q_OBJECT

private slots:
    // A decomposition of seven roles at team size 3 runs three agents, each
    // told it is one of three, with only the tools it asked for that the
    // parent has, never a dispatcher; the merge reads their parts.
    void teamCappedAtItsSizeAndMerged()
    {
        // The subtasks are Reader, a nameless one and Extra 0 to Extra 4, seven in all. A team of
        // three keeps the first three in order, so Extra 0 becomes agent 3 and Extra 1 is the
        // first to be dropped.
        FastFixture fixture;
        TurnFixture& turn = fixture.turn;
        QJsonArray subtasks;
        // Asks for both dispatchers although the parent's router has them, so their absence later
        // shows that they were withheld, not that they were unknown.
        subtasks.append(QJsonObject{{"role"_L1, "Reader"_L1}, {"assignment"_L1, "Read"_L1},
                                    {"tools_needed"_L1, QJsonArray{"files_read"_L1, "task"_L1, "fast_mode"_L1}}});
        // Has no role, so it is named after its position, and its tool list contains a number,
        // which is not a tool name.
        subtasks.append(QJsonObject{{"assignment"_L1, "Nameless"_L1}, {"tools_needed"_L1, QJsonArray{1, "files_read"_L1}}});
        for (int i = 0; i < 5; ++i)
            subtasks.append(QJsonObject{{"role"_L1, u"Extra %1"_s.arg(i)}});
        // Wraps the JSON in a code fence with talk before and after it, which the parser has to
        // strip.
        const QString decomposition = u"Here you go:\n```json\n"_s
                                      + QString::fromUtf8(QJsonDocument(QJsonObject{{"subtasks"_L1, subtasks}})
                                                              .toJson(QJsonDocument::Compact))
                                      + u"\n```\nGood luck."_s;
        fixture.serve(R"({"task":"Build the thing","team_size":3})", decomposition);

        QCOMPARE(turn.send(u"Build the thing fast"_s), std::optional<QString>());
        // Parent twice, decomposition, three agents, merge.
        QCOMPARE(turn.server.requestCount(), 2 + 1 + 3 + 1);
        // The dropped role appears in the decomposition's answer, which is a response and is not
        // counted here; a hit would mean that it reached a prompt.
        QCOMPARE(fixture.requestsContaining("Extra 1"), 0);
        QCOMPARE(fixture.requestsContaining(" of 3 in a fast-mode parallel team"), 3);
        for (const FakeHttpServer::Request& request : turn.server.requests()) {
            // Requests of the parent, the decomposition and the merge give 0 and fall through both
            // branches.
            const int agent = fastAgentOf(request);
            if (agent == 1)
                QCOMPARE(ChildRunFixture::offeredTools(request), QStringList{u"files_read"_s});
            else if (agent > 1)
                QVERIFY(!ChildRunFixture::offeredTools(request).contains(u"task"_s));
        }
        // The second subtask came without a role, and the name built from its position reaches the
        // prompt.
        QCOMPARE(fixture.requestsContaining("Your role: Agent 2"), 1);
        const QString result = fixture.toolResult();
        const double runCost = fixture.ledgerSum();
        // Five requests belong to the run: one decomposition, three agents and one merge, at 0.02
        // each, which makes 0.10. The parent's own two are not part of this sum. The comparison is
        // approximate because sums of 0.02 are not exact in binary.
        QVERIFY(qFuzzyCompare(runCost, 5 * 0.02));
        // The cost is printed with four decimals, here $0.1000, and is formatted from the ledger's
        // sum, so the summary and the ledger must agree.
        QCOMPARE(result, u"Merged team answer.\n\n---\n**Fast Mode Summary:** 3/3 agents succeeded"_s
                             + QString::asprintf(" | Est. cost: $%.4f", runCost));
        const FakeHttpServer::Request& merge = *std::find_if(
            turn.server.requests().cbegin(), turn.server.requests().cend(),
            [](const FakeHttpServer::Request& request) { return request.body.contains("Synthesize all"); });
        // The body is raw JSON, where a line break is a backslash followed by n; hence the doubled
        // backslash in the literal.
        QVERIFY(merge.body.contains("### Agent 1 — Reader [COMPLETED]\\nPart 1"));
        QVERIFY(merge.body.contains("## Team Scratchpad\\n(empty)"));
        QCOMPARE(fixture.monthlyTokens(), qint64(3 * 15));
        // The runner must have let go of the run by the time the parent's turn has ended.
        QCOMPARE(fixture.runner->runsInProgress(), 0);
    }

    // A failed agent reports its own failure, not the decomposition's.
    void failedAgentReportsItsCause()
    {
        FastFixture fixture;
        // Text without JSON does not end the run: the parser falls back to its built-in team,
        // whose second member is the Support Engineer.
        fixture.serve(R"({"task":"Do it","team_size":2})", u"no JSON at all"_s, [](int agent) -> std::optional<FakeHttpServer::Response> {
            if (agent != 2)
                return std::nullopt;
            // Status 400 makes this one agent fail while agent 1 still answers, so the merge has
            // one good part and one failed part to work with.
            return FakeHttpServer::Response::json(400, QJsonObject{{"error"_L1, QJsonObject{{"message"_L1, "bad request"_L1}}}});
        });
        QCOMPARE(fixture.turn.send(u"Go"_s), std::optional<QString>());
        const QString result = fixture.toolResult();
        // Three requests are paid for, the decomposition, agent 1 and the merge, so 3 * 0.02 gives
        // $0.0600; the refused request adds nothing.
        QVERIFY2(result.endsWith(u"1/2 agents succeeded (1 failed) | Est. cost: $0.0600"_s), qPrintable(result));
        const FakeHttpServer::Request& merge = *std::find_if(
            fixture.turn.server.requests().cbegin(), fixture.turn.server.requests().cend(),
            [](const FakeHttpServer::Request& request) { return request.body.contains("Synthesize all"); });
        QVERIFY(merge.body.contains("### Agent 2 — Support Engineer [FAILED]\\nError: Sub-agent Support Engineer failed: "));
        // "could not decompose" is the wording for a refused decomposition, as the refusals table
        // shows, and must not be used for an agent's failure.
        QVERIFY(!merge.body.contains("could not decompose"));
    }

    // An agent still calling tools at its cap hands the merge that
    // statement as its part.
    void anAgentStoppedAtItsCapSaysSo()
    {
        FastFixture fixture;
        fixture.serve(R"({"task":"Do it","team_size":2,"max_turns_per_agent":2})", u"no JSON at all"_s,
                      [&fixture](int agent) -> std::optional<FakeHttpServer::Response> {
                          // Agent 2 answers every request with another tool call, so nothing but
                          // the cap of two rounds can stop it.
                          if (agent != 2)
                              return std::nullopt;
                          return fixture.answer({}, {TurnFixture::call(u"r"_s, u"files_read"_s)});
                      });
        QCOMPARE(fixture.turn.send(u"Go"_s), std::optional<QString>());
        // Two rounds mean two requests; a third would show that the cap was checked too late.
        QCOMPARE(fixture.requestsContaining("You are Agent 2 of"), 2);
        const FakeHttpServer::Request& merge = *std::find_if(
            fixture.turn.server.requests().cbegin(), fixture.turn.server.requests().cend(),
            [](const FakeHttpServer::Request& request) { return request.body.contains("Synthesize all"); });
        // Reaching the cap counts as completed, not failed, and the statement takes the place of
        // the agent's text.
        QVERIFY2(merge.body.contains("[COMPLETED]\\nStopped: the limit of 2 tool rounds was reached."),
                 merge.body.constData());
    }

    // Each row gives the tool's arguments, the state of the switch, the HTTP status of the
    // decomposition and the beginning of the expected error.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("decompositionStatus");
        QTest::addColumn<QString>("error");
        // Inside the raw string \n is a JSON escape, so the task decodes to blanks and a line
        // break and is treated as missing.
        QTest::newRow("blank task") << QByteArray(R"({"task":" \n "})") << true << 200
                                    << u"Missing required parameter: 'task'"_s;
        QTest::newRow("switched off") << QByteArray(R"({"task":"x"})") << false << 200
                                      << u"Fast Mode is not enabled. Enable it in Settings > Agent."_s;
        QTest::newRow("empty decomposition") << QByteArray(R"({"task":"x"})") << true << 200
                                             << u"Fast Mode decomposition produced no parallelizable subtasks."_s;
        // The expected text stops after the colon because the test compares just the beginning;
        // the cause that follows is left open.
        QTest::newRow("decomposition refused") << QByteArray(R"({"task":"x"})") << true << 401
                                               << u"Fast Mode could not decompose the task: "_s;
    }
    void refusals()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(bool, enabled);
        QFETCH(int, decompositionStatus);
        QFETCH(QString, error);
        FastFixture fixture;
        // Replaces the value that the fixture's constructor has set, so the row decides whether
        // fast mode is on.
        fixture.turn.settings.store.editSettings([enabled](TovimbleSettings& s) { s.fastModeEnabled = enabled; });
        // One answer for whatever is asked: an error for a status other than 200, otherwise a
        // valid decomposition with an empty list. That is enough because none of these runs gets
        // as far as an agent.
        fixture.turn.server.setHandler([&fixture, decompositionStatus](const FakeHttpServer::Request&) {
            if (decompositionStatus != 200)
                return FakeHttpServer::Response::json(decompositionStatus, QJsonObject{{"error"_L1, QJsonObject{{"message"_L1, "no"_L1}}}});
            return fixture.answer({uR"({"subtasks":[]})"_s});
        });
        // The tool is called directly instead of through a parent turn, so the server counts the
        // run's own requests and nothing else.
        FastModeToolProvider& tool =
            *std::static_pointer_cast<FastModeToolProvider>(fixture.turn.router.provider(u"agent_fast_mode"_s));
        const ToolCall call{u"id"_s, u"fast_mode"_s, toolValueObjectFromJson(QJsonDocument::fromJson(arguments).object())};
        const ToolResultPayload result = awaitTask(tool.execute(call, CancelToken()));
        QVERIFY(result.isError);
        QVERIFY2(result.content.startsWith(error), qPrintable(result.content));
        // A missing task or a switched-off mode is refused before anything is sent. The other two
        // rows cost exactly one request, the decomposition, and start no agent.
        QCOMPARE(fixture.turn.server.requestCount(), error.startsWith(u"Missing"_s) || !enabled ? 0 : 1);
    }

    // Calls the parser with no server involved. Its arguments are the model's answer, the team
    // size, the task, the scratchpad's path and the tools that may be handed out.
    void decompositionAnswers()
    {
        const QSet<QString> available{u"files_read"_s, u"files_write"_s};
        const QString path = u"/root/.fast_mode/run-x/scratchpad.md"_s;
        // Asks for one tool that is available and one that is not, to show that the unknown name
        // is dropped.
        const QString one = uR"({"subtasks":[{"role":"A","assignment":"a","tools_needed":["files_read","nope"]}]})"_s;
        const struct {
            QString answer;
            QStringList roles;
        } cases[] = {
            {one, {u"A"_s}},
            {u"```json\n"_s + one + u"\n```"_s, {u"A"_s}},
            {u"Sure. "_s + one + u" Anything else?"_s, {u"A"_s}},
            {u"} then {"_s, {u"Lead Implementer"_s, u"Support Engineer"_s}},
            {u"no braces"_s, {u"Lead Implementer"_s, u"Support Engineer"_s}},
            {uR"({"subtasks":[{"role":"A"},"B"]})"_s, {u"Lead Implementer"_s, u"Support Engineer"_s}},
            {uR"({"subtasks":[{"assignment":"x"},{"role":""}]})"_s, {u"Agent 1"_s, u""_s}},
        };
        // Braces in the wrong order, no braces, or a list with one entry that is not an object all
        // lead to the built-in team, cut to two here. A missing role is filled in as "Agent 1",
        // whereas an empty role stays empty.
        for (const auto& entry : cases) {
            const QList<FastModeSubtask> subtasks = FastModeRunner::parseSubtasks(entry.answer, 2, u"T"_s, path, available);
            QStringList roles;
            for (const FastModeSubtask& subtask : subtasks)
                roles.append(subtask.role);
            QCOMPARE(roles, entry.roles);
        }
        const QList<FastModeSubtask> parsed = FastModeRunner::parseSubtasks(one, 3, u"T"_s, path, available);
        // Of files_read and nope just the first is available, so the allowlist has one entry.
        QCOMPARE(parsed.first().toolAllowlist, std::optional<QStringList>(QStringList{u"files_read"_s}));
        QVERIFY(parsed.first().prompt.contains(u"A shared scratchpad file exists at "_s + path + u".\n"_s));
        const QList<FastModeSubtask> numbers = FastModeRunner::parseSubtasks(
            uR"({"subtasks":[{"role":"A","tools_needed":[1,"files_read"]}]})"_s, 3, u"T"_s, path, available);
        // A number among the names voids the whole list instead of being skipped: the agent then
        // has no allowlist, which is different from an empty one.
        QCOMPARE(numbers.first().toolAllowlist, std::optional<QStringList>());
        // This subtask has no assignment, so the task itself, "T", is used in its place.
        QVERIFY(numbers.first().prompt.contains(u"## Your Assignment\nT\n"_s));
        const QList<FastModeSubtask> fallback = FastModeRunner::parseSubtasks(u"x"_s, 9, u"T"_s, path, available);
        // The built-in team has five members at most, even when nine are asked for, yet the prompt
        // still names the requested size of nine.
        QCOMPARE(fallback.size(), qsizetype(5));
        QVERIFY(fallback.first().prompt.startsWith(u"You are Agent 1 of 9 in a fast-mode parallel team."_s));

        // The label is worked out from the call's arguments alone, so a null runner is enough. A
        // size of 4.7 is cut to 4, not rounded to 5, and a missing size reads as 3.
        FastModeToolProvider tool(nullptr);
        QCOMPARE(tool.displayLabel(ToolCall{u"i"_s, u"fast_mode"_s, {{u"team_size"_s, ToolValue::number(4.7)}}}),
                 u"Fast Mode: 4-agent parallel team"_s);
        QCOMPARE(tool.displayLabel(ToolCall{u"i"_s, u"fast_mode"_s, {}}), u"Fast Mode: 3-agent parallel team"_s);
    }
};

TOVIMBLE_TEST(FastModeTest)
#include "FastModeTest.moc"
