/*
 * Runs conversations against a fake model server with the real cost governor and token budget, and
 * checks when a spending cap stops a request and which conversation is charged. A test queues the
 * server's answers with chosen token counts and then sends a message; each answer's usage becomes
 * a ledger entry, and the next check compares the sum with the caps. Answers are served in the
 * order they were queued, so the queue has to follow the order of the requests. Planner, critique,
 * repair, grounding and the summarizing tool join the same ledger through the service's
 * ModelCallMeter.
 */
#include "TurnTestSupport.h"

#include "agent/ModelSelfCritique.h"
#include "agent/ModelTaskPlanner.h"
#include "agent/WorkspaceGroundingChecker.h"
#include "cost/CostGovernorService.h"
#include "cost/TaskTokenBudgetService.h"
#include "providers/ModelCallMeter.h"
#include "providers/StructuredOutputRepair.h"
#include "tools/SummarizationTool.h"

#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A turn engine with the app's own cost governor and token budget over a
// throwaway folder, and a clock the test moves.
struct CostedTurn {
    // The initialisers read folder, now and fixture, so those members must stay declared ahead of
    // governor and budget. Both clocks capture `this`, so the object has to remain where it was
    // built.
    explicit CostedTurn(ModelProvider provider = ModelProvider::openAI)
        : fixture(provider, true),
          governor(std::make_shared<CostGovernorService>(&fixture.settings.store, folder.path(), nullptr)),
          budget(std::make_shared<TaskTokenBudgetService>(folder.path(), [this] { return now; }))
    {
        // Governor and budget read the same `now`, so moving it shifts the day for both at once.
        governor->setClock([this] { return now; });
        fixture.service.collaborators().costGovernor = governor;
        fixture.service.collaborators().taskTokenBudget = budget;
    }

    // An amount of 0 switches that cap off, which lets a test exercise one cap alone. The change
    // goes through the live settings store, so it also applies to a governor that already exists.
    void caps(double conversation, double daily, BudgetExceededAction action)
    {
        fixture.settings.store.editSettings([&](TovimbleSettings& s) {
            s.perConversationBudgetUSD = conversation;
            s.dailyBudgetUSD = daily;
            s.onBudgetExceeded = action;
        });
    }

    QTemporaryDir folder;
    // Two minutes before midnight and in the middle of a month: a short step forward starts a new
    // day but not a new month.
    QDateTime now{QDate(2026, 12, 13), QTime(23, 58)};
    TurnFixture fixture;
    std::shared_ptr<CostGovernorService> governor;
    std::shared_ptr<TaskTokenBudgetService> budget;
};

} // namespace

// Spending caps and token limits as a running conversation meets them.
class TurnCostTest : public QObject {
    Q_OBJECT

private slots:
    void anUnpricedModelStillReachesTheCapMidTurn()
    {
        // "test-model" on an OpenAI-compatible endpoint has no price row.
        CostedTurn turn;
        turn.caps(2.0, 0, BudgetExceededAction::block);
        TurnFixture& fixture = turn.fixture;
        // One million input tokens are booked at $3.00, the rate used when a model has no price.
        // The first request goes out at $0.00 spent, and only its answer carries the conversation
        // past $2.00.
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c1"_s, u"files_read"_s)}, {1'000'000, 0, 0, 0}));
        // Left in the queue on purpose: if the cap failed to stop the turn, this answer would be
        // fetched and the request count would be 2.
        fixture.server.enqueue(fixture.answer({u"never asked"_s}));
        QCOMPARE(fixture.send(u"read the file"_s),
                 std::optional(u"Spending limit reached for this conversation ($3.00 / $2.00). Go to Settings → "
                               "Diagnostics → Budget & Cost to raise the cap."_s));
        // The tool ran, the second model call was never made.
        QCOMPARE(fixture.server.requestCount(), 1);
        QCOMPARE(turn.governor->ledger().size(), 1);
        const CostLedgerEntry& entry = turn.governor->ledger().first();
        // The entry is marked as unpriced yet has a cost, which is what lets the cap work for such
        // a model.
        QVERIFY(entry.unpriced);
        QCOMPARE(entry.costUSD, 3.0);
        QCOMPARE(entry.conversationID, std::optional(fixture.conversation.id));
        QCOMPARE(turn.governor->costThisTurn(), 3.0);
        // The reply claims no price it does not know.
        const AssistantMessage& call = fixture.conversation.messages.at(1);
        QVERIFY(call.metadata && !call.metadata->costUSD);
        QCOMPARE(turn.budget->tokensThisMonth(), 1'000'000);
        // A turn stopped by the cap still has to end its budget task, or the next turn would find
        // one active.
        QVERIFY(!turn.budget->hasActiveTask());
    }

    void aPauseOverriddenForItsCapStillMeetsTheNext()
    {
        CostedTurn turn;
        turn.caps(1.0, 4.0, BudgetExceededAction::pause);
        TurnFixture& fixture = turn.fixture;
        // 500,000 tokens at $3.00 a million make $1.50. The check before this request saw $0.00,
        // so the first message passes and the second meets the cap.
        fixture.server.enqueue(fixture.answer({u"one"_s}, {}, {500'000, 0, 0, 0}));  // $1.50
        QCOMPARE(fixture.send(u"first"_s), std::nullopt);
        QVERIFY(fixture.send(u"second"_s)->startsWith(u"Spending limit hit for this conversation ($1.50 / $1.00)"_s));
        // The scope text names the cap that was hit, and the same text is handed back below to
        // override it.
        QCOMPARE(turn.governor->pendingPause()->scope, u"this conversation"_s);

        // "Resume anyway" for the conversation's cap.
        turn.governor->acknowledgeOverride(fixture.conversation.id, u"this conversation"_s);
        // Acknowledging the override also clears the pending pause.
        QVERIFY(!turn.governor->pendingPause());
        // The day stands at $1.50 when this request is checked, still under $4.00. Its own $3.00
        // brings the day to $4.50, which stops the third message.
        fixture.server.enqueue(fixture.answer({u"two"_s}, {}, {1'000'000, 0, 0, 0}));  // $3.00
        QCOMPARE(fixture.send(u"second"_s), std::nullopt);
        // The daily cap was never overridden.
        QVERIFY(fixture.send(u"third"_s)->startsWith(u"Spending limit hit for today ($4.50 / $4.00)"_s));
        // Just "first" and the repeated "second" reached the server; the two refused sends made no
        // request.
        QCOMPARE(fixture.server.requestCount(), 2);
    }

    void everyModelRequestAroundATurnIsCappedAndInTheLedger()
    {
        // A turn with planning before it, a tool call, the claim check after
        // it and a critique whose unreadable answer is repaired: every
        // request to the model is one ledger entry of this conversation.
        CostedTurn turn;
        TurnFixture& fixture = turn.fixture;
        // Taken from the service, so calls made outside the turn end up in the same governor as
        // the turn's own.
        const std::shared_ptr<ModelCallMeter> meter = fixture.service.modelCallMeter();
        QVERIFY(meter);
        const ProviderCredentials credentials(fixture.settings.keyring, nullptr);
        auto repair = std::make_shared<StructuredOutputRepair>(fixture.settings.store, fixture.session,
                                                               std::weak_ptr<AgentEventStore>(), credentials, 1);
        // The repair makes model requests of its own, so it needs the meter as much as the planner
        // and the critique that use it.
        repair->setModelCallMeter(meter);
        ModelTaskPlanner planner(fixture.settings.store, fixture.session, credentials, nullptr,
                                 [] { return QList<ToolSummary>{{u"files_read"_s, u"read a file"_s, true}}; });
        planner.setRepairService(repair);
        planner.setModelCallMeter(meter);
        auto checker = std::make_shared<WorkspaceGroundingChecker>(fixture.settings.store, fixture.session, credentials,
                                                                   turn.folder.filePath(u"grounding.md"_s));
        checker->setModelCallMeter(meter);
        fixture.service.collaborators().groundingChecker = checker;
        // Switches the claim check on, so that it makes its own request after the final reply.
        fixture.settings.store.editSettings([](TovimbleSettings& s) { s.groundingMode = GroundingMode::postCheck; });
        ModelSelfCritique critic(fixture.settings.store, fixture.session, credentials);
        critic.setRepairService(repair);
        critic.setModelCallMeter(meter);

        // Builds an answer whose input count is unique to it. The output count stays at 7, so an
        // entry can be matched to its request by input tokens alone.
        const auto whole = [&](const QString& text, qint64 input) {
            return ProviderFixtures::answer(fixture.provider(), false, {text}, {}, {input, 7});
        };
        const QJsonObject step{{u"id"_s, u"1"_s}, {u"action"_s, u"files_read"_s}, {u"description"_s, u"Read it"_s},
                               {u"depends_on"_s, QJsonArray()}};
        // The queue in request order: plan 100, tool call 200, final reply 300, claim check 400,
        // critique 500, repair 600. The plan is valid JSON, so it needs no repair request that
        // would shift the rest.
        fixture.server.enqueue(whole(QString::fromUtf8(QJsonDocument(QJsonObject{
                                                           {u"goal"_s, u"Read the notes"_s},
                                                           {u"steps"_s, QJsonArray{step}}})
                                                           .toJson(QJsonDocument::Compact)),
                                     100));
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c1"_s, u"files_read"_s)}, {200, 7, 0, 0}));
        fixture.server.enqueue(fixture.answer({u"The notes say hello."_s}, {}, {300, 7, 0, 0}));
        fixture.server.enqueue(whole(u"[]"_s, 400));
        // Prose instead of JSON, so the critique cannot read it and hands it to the repair, which
        // uses up the sixth answer.
        fixture.server.enqueue(whole(u"Looks fine to me, eight out of ten."_s, 500));
        fixture.server.enqueue(whole(u"{\"score\": 8, \"passed\": true, \"reason\": \"ok\"}"_s, 600));

        const QUuid id = fixture.conversation.id;
        // The planner runs outside the turn and is given the conversation's id explicitly, so its
        // request is charged there too.
        const ExecutionPlan plan = awaitTask(planner.decompose(u"Read the notes, then summarise them"_s, {}, id));
        QCOMPARE(plan.steps.size(), 1);
        QCOMPARE(fixture.send(u"Read the notes, then summarise them"_s), std::nullopt);
        const CritiqueResult rating = awaitTask(critic.critique(CritiqueKind::singleTurn, u"Read the notes"_s,
                                                                u"The notes say hello."_s, std::nullopt, {}, id));
        // The score comes from the repaired answer, since the first one gave it only in words.
        QCOMPARE(rating.score, 8.0);

        QCOMPARE(fixture.server.requestCount(), 6);
        const QList<CostLedgerEntry>& ledger = turn.governor->ledger();
        QList<qint64> inputs;
        for (const CostLedgerEntry& entry : ledger) {
            inputs.append(entry.inputTokens);
            QCOMPARE(entry.conversationID, std::optional(id));
        }
        // Matching both values and order shows that no request was missed, booked twice or booked
        // out of turn.
        QCOMPARE(inputs, (QList<qint64>{100, 200, 300, 400, 500, 600}));
        // The conversation is the only spender today, so the totals agree unless something was
        // charged under another id.
        QCOMPARE(turn.governor->conversationTotal(id), turn.governor->costToday());
    }

    void aToolThatHasTheModelWriteChargesTheTurnsConversation()
    {
        // The summary the tool asks for is the conversation's spending too,
        // so its cap holds it.
        CostedTurn turn;
        TurnFixture& fixture = turn.fixture;
        const ProviderCredentials credentials(fixture.settings.keyring, nullptr);
        auto summarizer = std::make_shared<SummarizationTool>(fixture.settings.store, fixture.session, credentials,
                                                              nullptr);
        // Without the service's meter the tool's own request would not reach this ledger.
        summarizer->setModelCallMeter(fixture.service.modelCallMeter());
        fixture.router.register_(summarizer);

        // Three answers in request order: the turn asks for the tool (100), the tool asks for the
        // summary while it runs (200), and the turn closes with the result (300).
        fixture.server.enqueue(fixture.answer(
            {}, {TurnFixture::call(u"c1"_s, u"summarize"_s, R"({"content": "A long text about tides."})")},
            {100, 7, 0, 0}));
        fixture.server.enqueue(ProviderFixtures::answer(fixture.provider(), false, {u"Tides rise."_s}, {}, {200, 7}));
        fixture.server.enqueue(fixture.answer({u"It is about tides."_s}, {}, {300, 7, 0, 0}));
        QCOMPARE(fixture.send(u"Summarise it"_s), std::nullopt);

        QCOMPARE(fixture.server.requestCount(), 3);
        const QUuid id = fixture.conversation.id;
        QList<qint64> inputs;
        for (const CostLedgerEntry& entry : turn.governor->ledger()) {
            inputs.append(entry.inputTokens);
            // The test never gives the tool a conversation id, so the id on the middle entry has
            // to come from the turn that is running the tool.
            QCOMPARE(entry.conversationID, std::optional(id));
        }
        QCOMPARE(inputs, (QList<qint64>{100, 200, 300}));
    }

    void aCapStopsTheCallsAroundATurnBeforeTheyAreSent_data()
    {
        QTest::addColumn<QString>("caller");
        QTest::newRow("planner") << u"planner"_s;
        QTest::newRow("critique") << u"critique"_s;
        QTest::newRow("repair") << u"repair"_s;
    }

    void aCapStopsTheCallsAroundATurnBeforeTheyAreSent()
    {
        QFETCH(QString, caller);
        CostedTurn turn;
        turn.caps(0.0001, 0, BudgetExceededAction::block);
        TurnFixture& fixture = turn.fixture;
        const QUuid id = fixture.conversation.id;
        // The conversation has already spent past its cap.
        CostLedgerEntry spent;
        spent.conversationID = id;
        spent.provider = u"openai"_s;
        spent.model = u"test-model"_s;
        spent.costUSD = 1;
        // Recorded directly, without a request: $1.00 against a cap of $0.0001. The ledger must
        // still hold just this entry at the end.
        turn.governor->record(spent);

        const std::shared_ptr<ModelCallMeter> meter = fixture.service.modelCallMeter();
        const ProviderCredentials credentials(fixture.settings.keyring, nullptr);
        auto repair = std::make_shared<StructuredOutputRepair>(fixture.settings.store, fixture.session,
                                                               std::weak_ptr<AgentEventStore>(), credentials, 1);
        repair->setModelCallMeter(meter);
        // With an answer waiting, a request that slipped through would be served and counted, so a
        // count of 0 shows that nothing was sent.
        fixture.server.enqueue(ProviderFixtures::answer(fixture.provider(), false, {u"{}"_s}));
        if (caller == u"planner"_s) {
            ModelTaskPlanner planner(fixture.settings.store, fixture.session, credentials, nullptr, {});
            planner.setModelCallMeter(meter);
            // The planner lets the cap's error reach its caller, and so does the critique below.
            QVERIFY_THROWS_EXCEPTION(AssistantServiceError, awaitTask(planner.decompose(u"a b c d e f g h i j"_s, {}, id)));
        } else if (caller == u"critique"_s) {
            ModelSelfCritique critic(fixture.settings.store, fixture.session, credentials);
            critic.setModelCallMeter(meter);
            QVERIFY_THROWS_EXCEPTION(AssistantServiceError,
                                     awaitTask(critic.critique(CritiqueKind::singleTurn, u"g"_s, u"reply"_s,
                                                               std::nullopt, {}, id)));
        } else {
            // Here the cap shows up as an empty result, not an exception, so a caller of the
            // repair has to handle the missing object.
            QCOMPARE(awaitTask(repair->validateAndRepair(u"not json"_s, std::nullopt, u"test"_s, id)),
                     std::optional<QJsonObject>());
        }
        QCOMPARE(fixture.server.requestCount(), 0);
        QCOMPARE(turn.governor->ledger().size(), 1);
    }

    void theDailyCapStartsAgainAfterMidnight()
    {
        CostedTurn turn;
        turn.caps(0, 1.0, BudgetExceededAction::block);
        TurnFixture& fixture = turn.fixture;
        // The day is at $0.00 when this is checked, so the request passes and its $3.00 only
        // counts against the next one.
        fixture.server.enqueue(fixture.answer({u"late"_s}, {}, {1'000'000, 0, 0, 0}));
        QCOMPARE(fixture.send(u"late question"_s), std::nullopt);
        // The conversation cap is off, so the refusal names the day.
        QVERIFY(fixture.send(u"another"_s)->startsWith(u"Spending limit reached for today ($3.00 / $1.00)"_s));
        turn.now = turn.now.addSecs(180);  // 00:01 the next day, same app run
        fixture.server.enqueue(fixture.answer({u"early"_s}, {}, {10, 5, 0, 0}));
        QCOMPARE(fixture.send(u"good morning"_s), std::nullopt);
        // The month keeps the $3.00 from before midnight, while today's total holds only the new
        // request.
        QCOMPARE(turn.governor->costThisMonth(), 3.0 + turn.governor->costToday());
    }
};

TOVIMBLE_TEST(TurnCostTest)
#include "TurnCostTest.moc"
