/*
 * Drives the wide research tool through whole chat turns against a fake HTTP server, and checks
 * its planning, notes and formatting directly. In a turn, the parent's first request asks for the
 * tool, the runner sends out slot requests, a merge request joins their answers, and the parent's
 * second request closes the turn. The server tells these apart only by phrases in the request
 * body. Requests, the cost ledger and the runner's own state are then inspected, so the expected
 * totals depend on how many calls each party makes.
 */
#include "ChildRunFixture.h"

#include "agent/subagents/WideResearchRunner.h"
#include "agent/subagents/WideResearchTool.h"
#include "cost/CostGovernor.h"

#include "TestRegistry.h"

#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The slot number ("You are slot 3 of 10") a request belongs to, or 0.
int wideSlotOf(const FakeHttpServer::Request& request)
{
    // Slots are numbered from 1 in the prompt, which leaves 0 free to mean that the request comes
    // from the parent or the merge. The phrase holds nothing that JSON escapes, so the raw body
    // can be searched.
    static const QRegularExpression slot(u"You are slot (\\d+) of"_s);
    const QRegularExpressionMatch match = slot.match(QString::fromUtf8(request.body));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// Adds the wide research tool to the child-run fixture's turn, so that a model reply can call it
// like any other tool.
struct WideFixture : ChildRunFixture {
    explicit WideFixture(ModelProvider provider = ModelProvider::openAI) : ChildRunFixture(provider)
    {
        // The tool and the fixture share this runner, so a test can read its peak and scratchpads
        // after the call has ended.
        runner = std::make_shared<WideResearchRunner>(services);
        turn.router.register_(std::make_shared<WideResearchTool>(runner, messageLookup()));
    }

    // A parent that asks for one wide_research call with `arguments`;
    // slots answer `Finding <n>` after one tool call ("wide_scratchpad_append"
    // for the first, "files_read" for the others); the merge answers
    // "Merged.".
    void serve(const QByteArray& arguments)
    {
        // The order of the tests matters. Slots and parent both send tool results, so the slot
        // branch has to come before the parent's. Slot 3, for example, first gets a `files_read`
        // of `/k3`; its next request carries the result and gets "Finding 3". `arguments` is
        // captured by value because the handler outlives this call.
        turn.server.setHandler([this, arguments](const Request& request) -> Response {
            if (has(request, "ORIGINAL QUESTION:"))
                return answer({u"Merged."_s});
            if (const int slot = wideSlotOf(request)) {
                if (hasToolResult(request))
                    return answer({u"Finding "_s + QString::number(slot)});
                // The note is padded with spaces on purpose: the report is expected to show it
                // trimmed.
                if (slot == 1)
                    return answer({}, {TurnFixture::call(u"n1"_s, u"wide_scratchpad_append"_s,
                                                         R"({"text":"  slot one note  "})")});
                const QByteArray path = "/k" + QByteArray::number(slot);
                return answer({}, {TurnFixture::call(u"r"_s + QString::number(slot), u"files_read"_s,
                                                     R"({"path":")" + path + R"("})")});
            }
            if (hasToolResult(request))
                return answer({u"Done."_s});
            // What remains is the parent's opening request, which has no tool result yet.
            return answer({}, {TurnFixture::call(u"call_wide"_s, u"wide_research"_s, arguments)});
        });
    }

    std::shared_ptr<WideResearchRunner> runner;
};

}  // namespace

class WideResearchTest : public QObject {
    Q_OBJECT

private slots:
    // Ten slots through a window of eight: every slot runs and is merged
    // with the note one of them dropped; the cost is what the run's own
    // calls were priced at (not the parent's), and the slots' tokens reach
    // the month's count.
    void tenSlotsThroughAWindowOfEight()
    {
        WideFixture fixture;
        TurnFixture& turn = fixture.turn;
        // The parent is charged too: its calls must stay out of the run's cost.
        turn.service.collaborators().costGovernor = fixture.governor;
        // Two slots more than the window, so the last two can start only when earlier ones finish.
        fixture.serve(R"({"prompt":"Compare frameworks","fanout":10,"shared_scratchpad":true})");

        // An empty optional means that the turn ended without an error.
        QCOMPARE(turn.send(u"Research ten frameworks"_s), std::optional<QString>());
        QCOMPARE(fixture.runner->peakRunning(), qsizetype(8));
        // Two parent requests, two for each of the ten slots, and one merge: 23.
        QCOMPARE(turn.server.requestCount(), 2 + 10 * 2 + 1);
        // Slots 2 to 10 each read one file; slot 1 wrote its note instead, and that call isn't
        // counted by these tools.
        QCOMPARE(turn.tools->runs, 9);

        const QString result = fixture.toolResult();
        // Without a focus list, a slot's label is its place in the run, here "Slot 1/10".
        QVERIFY2(result.startsWith(u"MERGED SYNTHESIS:\nMerged.\n\n--- PER-SLOT SUMMARY ---\nSlot 1 — Slot 1/10 ("_s),
                 qPrintable(result));
        QVERIFY(result.contains(u"Finding 10"_s));
        // The slot that the prompt calls 1 signs its note with the zero-based index 0.
        QVERIFY(result.contains(u"--- SHARED SCRATCHPAD (1 lines) ---\n[slot 0] slot one note"_s));
        // The merge read every slot's answer and the note.
        const FakeHttpServer::Request& merge = *std::find_if(
            turn.server.requests().cbegin(), turn.server.requests().cend(),
            [](const FakeHttpServer::Request& request) { return request.body.contains("ORIGINAL QUESTION:"); });
        // The body is raw JSON, so a line break appears in it as a backslash and an `n`, hence the
        // doubled backslash.
        QVERIFY(merge.body.contains("--- SLOT 10 (Slot 10/10) ---\\nFinding 10"));
        QVERIFY(merge.body.contains("[slot 0] slot one note"));

        // The parent's two calls are the first and last entries.
        QCOMPARE(fixture.governor->ledger.size(), 2 + 21);
        // Of the 23 entries, 0 and 22 belong to the parent. Entries 1 to 21 are the twenty slot
        // calls and the merge, at $0.02 each, $0.42 together.
        const double runCost = fixture.ledgerSum(1, fixture.governor->ledger.size() - 1);
        QVERIFY(qFuzzyCompare(runCost, 21 * 0.02));
        // The cost line has to be the very end of the result, after the scratchpad.
        QVERIFY2(result.endsWith(u"(wide_research cost: "_s + CostGovernor::formatUSD(runCost) + u")"_s),
                 qPrintable(result));
        // Slot and merge calls are booked to the parent's conversation, not to one of their own.
        for (const CostLedgerEntry& entry : std::as_const(fixture.governor->ledger))
            QCOMPARE(entry.conversationID, std::optional<QUuid>(turn.conversation.id));
        // Every slot call's 15 tokens; the parent has no budget of its own here.
        QCOMPARE(fixture.monthlyTokens(), qint64(10 * 2 * 15));
        // The scratchpad closed with the run.
        QVERIFY(!fixture.runner->hasScratchpad(u"call_wide"_s));
        // Slots see the scratchpad tool and their allowlist, never a dispatcher.
        for (const FakeHttpServer::Request& request : turn.server.requests()) {
            // Parent and merge requests are offered other tools and are left out.
            if (wideSlotOf(request) == 0)
                continue;
            // The whole list is compared, so any additional tool offered to a slot fails the test.
            QCOMPARE(ChildRunFixture::offeredTools(request),
                     QStringList({u"files_read"_s, u"wide_scratchpad_append"_s}));
        }
    }

    // The cap holds what is really spent: once the slots' answers reach it,
    // no further slot starts, and the run merges what it has.
    void realSpendStopsStartingSlots()
    {
        // This provider gets a window of two, which leaves slots 3 and 4 waiting while the first
        // two spend.
        WideFixture fixture(ModelProvider::ollama);
        TurnFixture& turn = fixture.turn;
        // $1.50 a call; the estimate of 4 slots ($0.648) passes the pre-flight.
        fixture.governor->price = ModelPricing{{}, {}, 100000, 100000, std::nullopt, std::nullopt};
        // The estimate fits under the $1.00 cap, but a single answer at $1.50 already exceeds it.
        fixture.serve(R"({"prompt":"Q","fanout":4,"budget_usd":1.0})");

        QCOMPARE(turn.send(u"Research"_s), std::optional<QString>());
        // The local window of two ran first; by then the cap was spent.
        QCOMPARE(fixture.runner->peakRunning(), qsizetype(2));
        // The third slot never reached the server; it is reported as failed with a duration of
        // zero.
        QCOMPARE(fixture.requestsContaining("You are slot 3 of"), 0);
        const QString result = fixture.toolResult();
        QVERIFY2(result.contains(u"Slot 3 — Slot 3/4 (0.0s) — FAILED: not started: the budget cap of $1.00 was "
                                 "reached"_s),
                 qPrintable(result));
        // The cap stops new slots, not running ones: slot 2 still made its second call after its
        // first had cost more than the cap.
        QVERIFY(result.contains(u"Finding 2"_s));
    }

    // A slot still calling tools at its cap fails with that statement; when
    // every slot does, the call fails with it.
    void slotsStoppedAtTheirCapSaySo_data()
    {
        QTest::addColumn<bool>("secondSlotAnswers");
        QTest::newRow("one of two") << true;
        QTest::newRow("every slot") << false;
    }
    void slotsStoppedAtTheirCapSaySo()
    {
        // The row decides whether slot 2 answers at once or keeps calling tools as slot 1 does.
        QFETCH(bool, secondSlotAnswers);
        WideFixture fixture;
        TurnFixture& turn = fixture.turn;
        turn.server.setHandler([&fixture, secondSlotAnswers](const FakeHttpServer::Request& request) {
            if (ChildRunFixture::has(request, "ORIGINAL QUESTION:"))
                return fixture.answer({u"Merged."_s});
            if (const int slot = wideSlotOf(request)) {
                if (slot == 2 && secondSlotAnswers)
                    return fixture.answer({u"Finding 2"_s});
                // Unlike `serve`, this never looks for a tool result, so the slot asks for another
                // read on every round until its limit ends it.
                return fixture.answer({}, {TurnFixture::call(u"r"_s, u"files_read"_s, R"({"path":"/k"})")});
            }
            if (ChildRunFixture::hasToolResult(request))
                return fixture.answer({u"Done."_s});
            return fixture.answer({}, {TurnFixture::call(u"call_wide"_s, u"wide_research"_s,
                                                         R"({"prompt":"Q","fanout":2,"max_turns_per_slot":2})")});
        });

        QCOMPARE(turn.send(u"Research"_s), std::optional<QString>());
        // Both permitted rounds were sent, and no third request followed.
        QCOMPARE(fixture.requestsContaining("You are slot 1 of"), 2);
        const QString result = fixture.toolResult();
        // The user's message and the assistant's tool call come first, so the tool result is the
        // third message.
        const ToolResultPayload& payload = *turn.conversation.messages.at(2).toolResult;
        // One answer is enough for the call to succeed; the failed slot is reported in its own
        // section.
        if (secondSlotAnswers) {
            QVERIFY(!payload.isError);
            QVERIFY2(result.contains(
                         u" — FAILED: Stopped: the limit of 2 tool rounds was reached.\n\nSlot 2 — Slot 2/2 ("_s),
                     qPrintable(result));
            QVERIFY(result.contains(u"Finding 2"_s));
        } else {
            // With no answer to merge, the call itself becomes an error and carries the slots'
            // reason.
            QVERIFY(payload.isError);
            QVERIFY2(result.startsWith(
                         u"Every wide_research slot failed: Stopped: the limit of 2 tool rounds was reached."_s),
                     qPrintable(result));
            QCOMPARE(fixture.requestsContaining("You are slot 2 of"), 2);
        }
    }

    void refusalsBeforeAnySlot_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<QString>("error");
        QTest::newRow("blank prompt") << QByteArray(R"({"prompt":" \n"})")
                                      << u"Missing required parameter: 'prompt'"_s;
        // The message names five tools at most, so `f` and `g` are left off. `task` isn't listed
        // either, although it is in the allowlist.
        QTest::newRow("seven tools the parent lacks")
            << QByteArray(R"({"prompt":"q","tool_allowlist":["a","b","task","c","d","e","f","g"]})")
            << u"wide_research allowlist contains tools the parent can't see: a, b, c, d, e."_s;
        // $1.2960 is eight times the $0.162 a slot that the budget test's estimate comes to
        // ($0.648 for 4), so a call without a fanout is priced as eight slots.
        QTest::newRow("estimate over the cap")
            << QByteArray(R"({"prompt":"q","budget_usd":1.0})")
            << u"wide_research would exceed the requested budget cap (est $1.2960 > $1.0000). Lower fanout or raise "
               "the cap."_s;
        // This row passes the checks made beforehand and fails at the provider. Only the start of
        // the message is given, since the provider's reason follows it.
        QTest::newRow("every slot failed")
            << QByteArray(R"({"prompt":"q","fanout":2})")
            << u"Every wide_research slot failed: "_s;
    }
    void refusalsBeforeAnySlot()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(QString, error);
        WideFixture fixture;
        // Slots are refused by the provider; nothing else is asked.
        fixture.turn.server.setHandler([](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::json(400, QJsonObject{{"error"_L1, QJsonObject{{"message"_L1, "no"_L1}}}});
        });
        // The router knows the provider under a different name from the tool's. The cast isn't
        // checked at run time, so the name must belong to this type. The router keeps the tool
        // alive once the temporary pointer is gone.
        WideResearchTool& tool = *std::static_pointer_cast<WideResearchTool>(
            fixture.turn.router.provider(u"agent_wide_research"_s));
        const ToolCall call{u"id"_s, u"wide_research"_s,
                            toolValueObjectFromJson(QJsonDocument::fromJson(arguments).object())};
        // Calling the tool directly leaves the parent out, so any request the server sees was made
        // by the run itself.
        const ToolResultPayload result = awaitTask(tool.execute(call, CancelToken()));
        QVERIFY(result.isError);
        QVERIFY2(result.content.startsWith(error), qPrintable(result.content));
        // A refusal has to come before any request is sent; only the row whose slots really ran is
        // exempt.
        if (!error.startsWith(u"Every"_s))
            QCOMPARE(fixture.turn.server.requestCount(), 0);
        // Scratchpads are keyed by the tool call's id, and a failed call must not leave one open.
        QVERIFY(!fixture.runner->hasScratchpad(u"id"_s));
    }

    void slotPlan()
    {
        // Kept focus entries decide the count and override the fanout; without any, the fanout is
        // used. Either way the result lies between 1 and 32. So 32 with three entries gives 3, 2
        // with only blank entries stays 2, and 1 with forty entries gives 32, repeats included.
        const struct {
            qint64 fanout;
            QStringList focus;
            qsizetype slotTotal;
        } cases[] = {
            {0, {}, 1},   {-3, {}, 1}, {40, {}, 32}, {32, {u"a"_s, u"b"_s, u"c"_s}, 3},
            {2, {u""_s, u"  "_s}, 2}, {1, QStringList(40, u"x"_s), 32}, {8, {u"a"_s, u" "_s, u"b"_s}, 2},
        };
        for (const auto& entry : cases) {
            const QStringList kept = WideResearchRunner::keptFocus(entry.focus);
            QCOMPARE(WideResearchRunner::slotCount(entry.fanout, kept), entry.slotTotal);
        }
        // Labels are built from the arguments alone, so no runner is needed.
        WideResearchTool tool(nullptr);
        const auto label = [&tool](const char* arguments) {
            return tool.displayLabel(ToolCall{u"id"_s, u"wide_research"_s,
                                              toolValueObjectFromJson(QJsonDocument::fromJson(arguments).object())});
        };
        // The label shows the request as sent, not the plan: the blank entry counts here, and the
        // 50 below isn't cut to 32.
        QCOMPARE(label(R"({"focus":["a","","b"]})"), u"Wide research (×3)"_s);
        QCOMPARE(label(R"({"fanout":50})"), u"Wide research (×50)"_s);
        // A fanout sent as text is still read as a number, and an empty focus list doesn't count
        // as zero slots.
        QCOMPARE(label(R"({"fanout":"8","focus":[]})"), u"Wide research (×8)"_s);
    }

    // Notes: the slot index as given, cut at 2000 characters, 200 a call,
    // none for a call without an open scratchpad.
    void scratchpadNotes()
    {
        WideFixture fixture;
        WideResearchRunner& runner = *fixture.runner;
        // Appending must not open a scratchpad by itself; the note is dropped.
        runner.appendNote(u"closed"_s, 0, u"lost"_s);
        QVERIFY(!runner.hasScratchpad(u"closed"_s));

        WideResearchOutcome outcome;
        outcome.scratchpad = {u"[slot 0] a"_s};
        WideSlotResult slot;
        slot.slotIndex = 0;
        slot.label = u"pricing"_s;
        slot.durationSeconds = 14.34;
        // The limit on either side: 600 characters are shown whole, while 601 are cut to 600 and
        // marked with an ellipsis. Index 0 prints as "Slot 1", and 14.34 seconds as 14.3.
        for (const int length : {600, 601}) {
            slot.answer = QString(length, u'y');
            outcome.slotResults = {slot};
            const QString text = WideResearchRunner::formatResult(outcome);
            QVERIFY(text.contains(u"Slot 1 — pricing (14.3s)\n"_s + QString(600, u'y')
                                  + (length == 600 ? u"\n"_s : u"…\n"_s)));
        }
        // This outcome was given no cost, so the cost line is left out altogether.
        QVERIFY(!WideResearchRunner::formatResult(outcome).contains(u"wide_research cost"_s));

        // The tool is bound to one call and one slot when built; the model supplies only the text.
        WideScratchpadTool tool(fixture.runner, u"call"_s, 0);
        const auto append = [&tool](const QString& text) {
            return awaitTask(tool.execute(ToolCall{u"n"_s, u"wide_scratchpad_append"_s,
                                                   {{u"text"_s, ToolValue::string(text)}}},
                                          CancelToken()));
        };
        QCOMPARE(append(u"   "_s).content, u"Missing required parameter: 'text'"_s);
        // The reply is the same without an open scratchpad, but the note is dropped and none is
        // opened.
        QCOMPARE(append(u"x"_s).content, u"Note appended to shared scratchpad. The merge step will see it."_s);
        QVERIFY(!runner.hasScratchpad(u"call"_s));

        runner.openScratchpad(u"call"_s);
        append(u" \n first \n"_s);
        runner.appendNote(u"call"_s, 3, QString(3000, u'z'));
        // With the two notes above this makes 252 attempts, of which 200 are kept. The first two
        // are still in place afterwards, so it is the late notes that are dropped.
        for (int i = 0; i < 250; ++i)
            append(u"more"_s);
        const QStringList notes = runner.scratchpad(u"call"_s);
        QCOMPARE(notes.size(), qsizetype(WideResearchRunner::kNotesPerCall));
        QCOMPARE(notes.at(0), u"[slot 0] first"_s);
        // The 2000-character limit applies to the note's text; the slot prefix comes on top of it.
        QCOMPARE(notes.at(1), u"[slot 3] "_s + QString(2000, u'z'));
    }
};

TOVIMBLE_TEST(WideResearchTest)
#include "WideResearchTest.moc"
