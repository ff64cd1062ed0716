/*
 * Tests how the cost governor answers when spending reaches a cap. Each test records amounts
 * through the fixture, sets caps for conversation, day and month, and asks checkBudget, whose
 * answer names the deciding cap. A pause answer also leaves a pending pause, which an
 * acknowledgement or a dismissal clears. The fixture's clock is set by hand, so day and month
 * limits can be crossed at will.
 */
#include "CostTestSupport.h"

#include "TestRegistry.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

// QTest::addColumn takes declared metatypes only. BudgetDecision::Kind is not declared, so the
// rows below carry it as an int.
Q_DECLARE_METATYPE(BudgetExceededAction)

// The spending caps' answers, the pause they leave behind and overrides.
class BudgetCapsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the test of the same name once for each row. A cap of 0 means no cap, and a cap
    // counts as reached when spending equals it.
    void firstReachedCapDecides_data()
    {
        QTest::addColumn<double>("conversationCap");
        QTest::addColumn<double>("dailyCap");
        QTest::addColumn<double>("monthlyCap");
        QTest::addColumn<BudgetExceededAction>("action");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("scope");
        QTest::addColumn<double>("limit");
        // The conversation has spent 5.00 today, the month 7.00 (2.00 on the 1st).
        using A = BudgetExceededAction;
        const int ok = int(BudgetDecision::Kind::ok), warn = int(BudgetDecision::Kind::warn),
                  pause = int(BudgetDecision::Kind::pause), block = int(BudgetDecision::Kind::block);
        QTest::newRow("no caps") << 0.0 << 0.0 << 0.0 << A::block << ok << QString() << 0.0;
        QTest::newRow("conversation cap reached exactly") << 5.0 << 0.0 << 0.0 << A::block << block
                                                          << u"this conversation"_s << 5.0;
        // All three caps are passed here (5.00 against 4, 5.00 against 1, 7.00 against 1), so the
        // row pins the order: the conversation is asked first.
        QTest::newRow("conversation before daily") << 4.0 << 1.0 << 1.0 << A::pause << pause << u"this conversation"_s
                                                   << 4.0;
        QTest::newRow("daily") << 10.0 << 5.0 << 0.0 << A::warn << warn << u"today"_s << 5.0;
        // The day's 5.00 stays under 6, so the check goes on to the month, where 2.00 + 5.00 meets
        // 7 exactly.
        QTest::newRow("monthly") << 0.0 << 6.0 << 7.0 << A::block << block << u"this month"_s << 7.0;
        QTest::newRow("under every cap") << 5.01 << 5.01 << 7.01 << A::block << ok << QString() << 0.0;
    }
    void firstReachedCapDecides()
    {
        QFETCH(double, conversationCap);
        QFETCH(double, dailyCap);
        QFETCH(double, monthlyCap);
        QFETCH(BudgetExceededAction, action);
        QFETCH(int, kind);
        QFETCH(QString, scope);
        QFETCH(double, limit);
        GovernorFixture fixture;
        const QUuid conversation = QUuid::createUuid();
        fixture.now = QDateTime(QDate(2026, 12, 1), QTime(9, 0));
        // Spent outside the conversation and on another day, so this amount counts towards the
        // month alone.
        fixture.spend(2.0);
        fixture.now = QDateTime(QDate(2026, 12, 13), QTime(9, 0));
        fixture.spend(5.0, conversation);
        fixture.caps(conversationCap, dailyCap, monthlyCap, action);
        // Watched from here on, so that a signal can only come from the check itself. A pause must
        // announce itself once; warn and block must leave no pause behind.
        QSignalSpy paused(fixture.governor.get(), &CostGovernorService::pendingPauseChanged);
        const BudgetDecision decision = fixture.governor->checkBudget(conversation);
        QCOMPARE(int(decision.kind), kind);
        QCOMPARE(decision.scope, scope);
        QCOMPARE(decision.limit, limit);
        const bool pauses = kind == int(BudgetDecision::Kind::pause);
        QCOMPARE(paused.size(), pauses ? 1 : 0);
        QCOMPARE(fixture.governor->pausedConversationID(), pauses ? std::optional(conversation) : std::nullopt);
    }

    void anOverrideLiftsOnlyItsOwnCap()
    {
        GovernorFixture fixture;
        const QUuid conversation = QUuid::createUuid();
        fixture.spend(5.0, conversation);
        fixture.caps(5.0, 0.0, 8.0, BudgetExceededAction::block);
        QCOMPARE(fixture.governor->checkBudget(conversation).kind, BudgetDecision::Kind::block);
        // The scope text is the key: it has to be the one the decision gave, and the leave holds
        // for this conversation and this cap.
        fixture.governor->acknowledgeOverride(conversation, u"this conversation"_s);
        // Past the conversation's cap with leave: a warning.
        QCOMPARE(fixture.governor->checkBudget(conversation),
                 (BudgetDecision{BudgetDecision::Kind::warn, u"this conversation"_s, 5.0, 5.0}));
        // The monthly cap still blocks.
        fixture.spend(3.0, conversation);
        QCOMPARE(fixture.governor->checkBudget(conversation),
                 (BudgetDecision{BudgetDecision::Kind::block, u"this month"_s, 8.0, 8.0}));
        // Another conversation never had leave.
        QCOMPARE(fixture.governor->checkBudget(QUuid::createUuid()).scope, u"this month"_s);
    }

    void aDailyOverrideEndsWithTheDay()
    {
        GovernorFixture fixture;
        const QUuid conversation = QUuid::createUuid();
        fixture.caps(0.0, 1.0, 0.0, BudgetExceededAction::pause);
        fixture.spend(1.0, conversation);
        QCOMPARE(fixture.governor->checkBudget(conversation).kind, BudgetDecision::Kind::pause);
        QCOMPARE(fixture.governor->pendingPause()->scope, u"today"_s);
        // Acknowledging does two things: it clears the pending pause and turns further answers for
        // this cap into warnings.
        fixture.governor->acknowledgeOverride(conversation, u"today"_s);
        QVERIFY(!fixture.governor->pendingPause());
        QCOMPARE(fixture.governor->checkBudget(conversation).kind, BudgetDecision::Kind::warn);
        // Next day: the total starts again, and so does the cap.
        fixture.now = fixture.now.addDays(1);
        QCOMPARE(fixture.governor->checkBudget(conversation).kind, BudgetDecision::Kind::ok);
        // The new day's total is back at 1.0. Yesterday's leave would make this a warning; the
        // pause shows that it has lapsed.
        fixture.spend(1.0, conversation);
        QCOMPARE(fixture.governor->checkBudget(conversation).kind, BudgetDecision::Kind::pause);
    }

    void overridesDoNotOutliveTheRun()
    {
        GovernorFixture fixture;
        const QUuid conversation = QUuid::createUuid();
        fixture.caps(1.0, 0.0, 0.0, BudgetExceededAction::pause);
        fixture.spend(1.0, conversation);
        QCOMPARE(fixture.governor->checkBudget(conversation).kind, BudgetDecision::Kind::pause);
        // Acknowledging another conversation leaves the pause in place.
        fixture.governor->acknowledgeOverride(QUuid::createUuid(), u"this conversation"_s);
        QCOMPARE(fixture.governor->pausedConversationID(), std::optional(conversation));
        // Dismissing takes the pause away but grants nothing. The leave comes from the
        // acknowledgement after it, which works without a pending pause.
        fixture.governor->dismissPause();
        QVERIFY(!fixture.governor->pausedConversationID());
        fixture.governor->acknowledgeOverride(conversation, u"this conversation"_s);
        QCOMPARE(fixture.governor->checkBudget(conversation).kind, BudgetDecision::Kind::warn);
        // Opening the governor again keeps the recorded spending and loses the leave, so the same
        // check pauses once more.
        fixture.open();
        QCOMPARE(fixture.governor->checkBudget(conversation).kind, BudgetDecision::Kind::pause);
    }

    void withoutSettingsEveryCheckGoesOn()
    {
        GovernorFixture fixture;
        fixture.caps(0.01, 0.01, 0.01, BudgetExceededAction::block);
        fixture.spend(1.0);
        // The caps live in the settings, and this governor gets none. The dollar spent is far
        // beyond the 0.01 caps set in the fixture, yet nothing stops the request.
        CostGovernorService governor(nullptr, fixture.folder.path(), nullptr);
        QCOMPARE(governor.checkBudget(QUuid::createUuid()).kind, BudgetDecision::Kind::ok);
    }
};

TOVIMBLE_TEST(BudgetCapsTest)
#include "BudgetCapsTest.moc"
