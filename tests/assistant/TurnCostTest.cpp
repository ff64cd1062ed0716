#include "TurnTestSupport.h"

#include "cost/CostGovernorService.h"
#include "cost/TaskTokenBudgetService.h"

#include "TestRegistry.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A turn engine with the app's own cost governor and token budget over a
// throwaway folder, and a clock the test moves.
struct CostedTurn {
    explicit CostedTurn(ModelProvider provider = ModelProvider::openAI)
        : fixture(provider, true),
          governor(std::make_shared<CostGovernorService>(&fixture.settings.store, folder.path(), nullptr)),
          budget(std::make_shared<TaskTokenBudgetService>(folder.path(), [this] { return now; }))
    {
        governor->setClock([this] { return now; });
        fixture.service.collaborators().costGovernor = governor;
        fixture.service.collaborators().taskTokenBudget = budget;
    }

    void caps(double conversation, double daily, BudgetExceededAction action)
    {
        fixture.settings.store.editSettings([&](TovimbleSettings& s) {
            s.perConversationBudgetUSD = conversation;
            s.dailyBudgetUSD = daily;
            s.onBudgetExceeded = action;
        });
    }

    QTemporaryDir folder;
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
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c1"_s, u"files_read"_s)}, {1'000'000, 0, 0, 0}));
        fixture.server.enqueue(fixture.answer({u"never asked"_s}));
        QCOMPARE(fixture.send(u"read the file"_s),
                 std::optional(u"Spending limit reached for this conversation ($3.00 / $2.00). Go to Settings → "
                               "Diagnostics → Budget & Cost to raise the cap."_s));
        // The tool ran, the second model call was never made.
        QCOMPARE(fixture.server.requestCount(), 1);
        QCOMPARE(turn.governor->ledger().size(), 1);
        const CostLedgerEntry& entry = turn.governor->ledger().first();
        QVERIFY(entry.unpriced);
        QCOMPARE(entry.costUSD, 3.0);
        QCOMPARE(entry.conversationID, std::optional(fixture.conversation.id));
        QCOMPARE(turn.governor->costThisTurn(), 3.0);
        // The reply claims no price it does not know.
        const AssistantMessage& call = fixture.conversation.messages.at(1);
        QVERIFY(call.metadata && !call.metadata->costUSD);
        QCOMPARE(turn.budget->tokensThisMonth(), 1'000'000);
        QVERIFY(!turn.budget->hasActiveTask());
    }

    void aPauseOverriddenForItsCapStillMeetsTheNext()
    {
        CostedTurn turn;
        turn.caps(1.0, 4.0, BudgetExceededAction::pause);
        TurnFixture& fixture = turn.fixture;
        fixture.server.enqueue(fixture.answer({u"one"_s}, {}, {500'000, 0, 0, 0}));  // $1.50
        QCOMPARE(fixture.send(u"first"_s), std::nullopt);
        QVERIFY(fixture.send(u"second"_s)->startsWith(u"Spending limit hit for this conversation ($1.50 / $1.00)"_s));
        QCOMPARE(turn.governor->pendingPause()->scope, u"this conversation"_s);

        // "Resume anyway" for the conversation's cap.
        turn.governor->acknowledgeOverride(fixture.conversation.id, u"this conversation"_s);
        QVERIFY(!turn.governor->pendingPause());
        fixture.server.enqueue(fixture.answer({u"two"_s}, {}, {1'000'000, 0, 0, 0}));  // $3.00
        QCOMPARE(fixture.send(u"second"_s), std::nullopt);
        // The daily cap was never overridden.
        QVERIFY(fixture.send(u"third"_s)->startsWith(u"Spending limit hit for today ($4.50 / $4.00)"_s));
        QCOMPARE(fixture.server.requestCount(), 2);
    }

    void theDailyCapStartsAgainAfterMidnight()
    {
        CostedTurn turn;
        turn.caps(0, 1.0, BudgetExceededAction::block);
        TurnFixture& fixture = turn.fixture;
        fixture.server.enqueue(fixture.answer({u"late"_s}, {}, {1'000'000, 0, 0, 0}));
        QCOMPARE(fixture.send(u"late question"_s), std::nullopt);
        QVERIFY(fixture.send(u"another"_s)->startsWith(u"Spending limit reached for today ($3.00 / $1.00)"_s));
        turn.now = turn.now.addSecs(180);  // 00:01 the next day, same app run
        fixture.server.enqueue(fixture.answer({u"early"_s}, {}, {10, 5, 0, 0}));
        QCOMPARE(fixture.send(u"good morning"_s), std::nullopt);
        QCOMPARE(turn.governor->costThisMonth(), 3.0 + turn.governor->costToday());
    }
};

TOVIMBLE_TEST(TurnCostTest)
#include "TurnCostTest.moc"
