/*
 * Exercises the token budget from classifying a task's text to counting its tokens and saving the
 * month's total. Tokens recorded go to the current task and to the month; checkLimit() then
 * reports which limit, if any, has been reached. The month's total lives in a JSON file in the
 * service's folder, which services on the same folder share, so several tests read or plant that
 * file directly. A clock passed to the constructor lets one test cross a month's end.
 */
#include "cost/TaskTokenBudgetService.h"

#include "LogCapture.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Gives an empty object when the file is missing or holds no JSON object, so a comparison in the
// caller fails instead of the read itself.
QJsonObject readLedger(const QString& folder)
{
    QFile file(QDir(folder).filePath(u"monthly_token_usage.json"_s));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Call it before the service is constructed. A failing QVERIFY returns from this helper only, so
// the calling test runs on. The file is closed on return, which puts the bytes in place for the
// next reader.
void writeLedger(const QString& folder, const QByteArray& bytes)
{
    QFile file(QDir(folder).filePath(u"monthly_token_usage.json"_s));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

// Task classes, the task and monthly token limits, and the month's file.
class TaskTokenBudgetTest : public QObject {
    Q_OBJECT

private slots:
    // Keyword classes come before the fallback on autonomy and length, and among the keywords
    // their order decides.
    void classify_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("autonomous");
        QTest::addColumn<QString>("complexity");
        QTest::newRow("blank") << u" \n\t "_s << false << u"easy"_s;
        // The text also holds "refactor", which alone gives complex as in the next row: devops is
        // looked for earlier.
        QTest::newRow("devops first") << u"Set up a Dockerfile and refactor the app"_s << false << u"devops"_s;
        QTest::newRow("refactor") << u"please refactor the parser"_s << false << u"complex"_s;
        QTest::newRow("project") << u"Build an app from scratch"_s << false << u"project"_s;
        QTest::newRow("hard") << u"Fix this bug"_s << false << u"hard"_s;
        QTest::newRow("no keyword, short") << u"fix the bug"_s << false << u"trivial"_s;
        QTest::newRow("no keyword, autonomous") << u"fix the bug"_s << true << u"complex"_s;
        // Without a keyword, more than eight words make a task medium; this row and the next stand
        // on both sides of that border.
        QTest::newRow("no keyword, nine words") << u"one two three four five six seven eight nine"_s << false
                                                << u"medium"_s;
        QTest::newRow("no keyword, eight words") << u"one two three four five six seven eight"_s << false
                                                 << u"trivial"_s;
        // The keyword includes a trailing blank, so the word at the very end of a text does not
        // match.
        QTest::newRow("compare needs its blank") << u"I want to compare"_s << false << u"trivial"_s;
        QTest::newRow("compare with blank") << u"compare these two"_s << false << u"research"_s;
        QTest::newRow("upper case") << u"Use KUBERNETES"_s << false << u"devops"_s;
    }
    void classify()
    {
        QFETCH(QString, text);
        QFETCH(bool, autonomous);
        QFETCH(QString, complexity);
        QCOMPARE(toString(classifyTaskComplexity(text, autonomous)), complexity);
    }

    void limits()
    {
        QTemporaryDir folder;
        TaskTokenBudgetService budget(folder.path());
        // Recorded with no task begun, these tokens count for the month alone.
        budget.recordTokens(50'000);
        QCOMPARE(budget.checkLimit().kind, TokenLimitCheck::Kind::ok);  // all limits 0
        budget.setTaskLimit(TaskComplexity::hard, 10'000);
        // This text classifies as hard, so the 10,000 limit applies, and the task's count starts
        // from zero, not from the 50,000 already recorded.
        budget.beginTask(u"Fix this bug"_s);
        budget.recordTokens(9'999);
        QCOMPARE(budget.checkLimit().kind, TokenLimitCheck::Kind::ok);
        // A limit is reached when the count equals it: 9,999 passes and 10,000 does not. The zero
        // and negative counts that follow must leave the total at 10,000.
        budget.recordTokens(1);
        budget.recordTokens(0);
        budget.recordTokens(-5);
        const TokenLimitCheck task = budget.checkLimit();
        QCOMPARE(task.kind, TokenLimitCheck::Kind::taskLimit);
        // This is the name shown to the user, unlike the lower-case one toString() gives.
        QCOMPARE(task.complexity, u"Hard"_s);
        QCOMPARE(task.used, 10'000);
        // The task limit is reported before the monthly one.
        budget.setMonthlyLimit(60'000);
        QCOMPARE(budget.checkLimit().kind, TokenLimitCheck::Kind::taskLimit);
        budget.endTask();
        // With the task over, its limit no longer hides the monthly one: 50,000 + 10,000 = 60,000.
        const TokenLimitCheck month = budget.checkLimit();
        QCOMPARE(month.kind, TokenLimitCheck::Kind::monthlyLimit);
        QCOMPARE(month.used, 60'000);
        QCOMPARE(readLedger(folder.path()).value(u"tokensUsed"_s).toInteger(), 60'000);
    }

    void budgetsOverOneFolderShareTheMonth()
    {
        QTemporaryDir folder;
        auto app = std::make_unique<TaskTokenBudgetService>(folder.path());
        // The trailing slash spells the same folder differently; both services must still find one
        // shared month.
        auto subAgent = std::make_unique<TaskTokenBudgetService>(folder.path() + u"/"_s);
        app->beginTask(u"hello"_s);
        subAgent->beginTask(TaskComplexity::research);
        app->recordTokens(100);
        subAgent->recordTokens(40);
        app->recordTokens(1);
        // Each counts its own task, both the one month, and neither's save
        // drops the other's tokens.
        QCOMPARE(app->tokensThisTask(), 101);
        QCOMPARE(subAgent->tokensThisTask(), 40);
        // 100 + 40 + 1, although this service recorded only 40 itself.
        QCOMPARE(subAgent->tokensThisMonth(), 141);
        QCOMPARE(readLedger(folder.path()).value(u"tokensUsed"_s).toInteger(), 141);
        // Both services go first, so the next one has to take the total from the file.
        subAgent.reset();
        app.reset();
        TaskTokenBudgetService later(folder.path());
        QCOMPARE(later.tokensThisMonth(), 141);
    }

    void monthRollsOver()
    {
        QTemporaryDir folder;
        writeLedger(folder.path(), R"({"year":2026,"month":11,"tokensUsed":900})");
        QDateTime now(QDate(2026, 11, 30), QTime(23, 59));
        // The clock captures now by reference, so moving the variable moves the service's time.
        TaskTokenBudgetService budget(folder.path(), [&] { return now; });
        QCOMPARE(budget.tokensThisMonth(), 900);
        budget.setMonthlyLimit(1000);
        budget.recordTokens(100);
        QCOMPARE(budget.checkLimit().kind, TokenLimitCheck::Kind::monthlyLimit);
        // 23:59 on 30 November plus 120 seconds is 00:01 on 1 December.
        now = now.addSecs(120);
        // No tokens are recorded in between: the check itself notices the new month, and the
        // zeroed ledger is on disk right after it.
        QCOMPARE(budget.checkLimit().kind, TokenLimitCheck::Kind::ok);
        QCOMPARE(readLedger(folder.path()),
                 QJsonObject({{u"year"_s, 2026}, {u"month"_s, 12}, {u"tokensUsed"_s, 0}}));
    }

    void anUndecodableLedgerIsCopiedAndReplaced()
    {
        QTemporaryDir folder;
        // Valid JSON, but without the token count, which is enough to make it undecodable.
        writeLedger(folder.path(), R"({"year":2026,"month":12})");
        TaskTokenBudgetService budget(folder.path());
        QCOMPARE(budget.tokensThisMonth(), 0);
        const QStringList copies = QDir(folder.path()).entryList({u"*.undecodable-*"_s}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QVERIFY(readLedger(folder.path()).contains(u"tokensUsed"_s));
    }

    void aFailedSaveIsLoggedAndCountingGoesOn()
    {
        QTemporaryDir folder;
        const QString missing = folder.filePath(u"not-a-folder"_s);
        // A plain file takes the folder's path, so no ledger can be created below it.
        QFile blocker(missing);
        QVERIFY(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
        // Set up before the service, so that messages from its construction on are captured.
        LogCapture log;
        TaskTokenBudgetService budget(missing);
        budget.recordTokens(10);
        budget.recordTokens(5);
        QCOMPARE(budget.tokensThisMonth(), 15);
        // At least one message for each of the two recordings; the total above shows that neither
        // was lost from memory.
        QVERIFY(log.count(u"com.tovimble.app.storage"_s, u"TaskTokenBudget: failed to save monthly ledger:"_s) >= 2);
    }
};

TOVIMBLE_TEST(TaskTokenBudgetTest)
#include "TaskTokenBudgetTest.moc"
