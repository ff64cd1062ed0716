/*
 * Checks the totals of a suite report, the comparison of two reports and their JSON form. The
 * helpers build results by hand, and report passes them to EvalSuiteReport::make, which works out
 * the counts and the average. The diff tests feed two such reports to EvalReportDiff::compute, and
 * the JSON test then alters stored values to see which of them are taken as written.
 */
#include "core/JsonDecoding.h"
#include "evals/core/EvalReport.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

EvalResult result(const QString& name, bool passed, std::optional<double> score = std::nullopt, double seconds = 0)
{
    EvalResult made;
    made.caseName = name;
    made.passed = passed;
    if (!passed)
        made.failures = {u"failed"_s};
    made.rubricScore = score;
    made.capture.durationSeconds = seconds;
    return made;
}

EvalSuiteReport report(QList<EvalResult> results)
{
    // A fixed start in UTC keeps the reports the same on every run and in every time zone.
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    return EvalSuiteReport::make(start, start.addSecs(3600), u"m"_s, u"P"_s, std::move(results));
}

// The first `passed` results pass and the rest fail. The names c0, c1 and so on repeat from report
// to report, so a diff pairs them.
QList<EvalResult> passing(int passed, int total)
{
    QList<EvalResult> results;
    for (int i = 0; i < total; ++i)
        results.append(result(u"c"_s + QString::number(i), i < passed));
    return results;
}

} // namespace

class EvalReportTest : public QObject {
    Q_OBJECT

private slots:
    void emptyReport()
    {
        const EvalSuiteReport empty = report({});
        QCOMPARE(empty.totalCases, 0);
        QCOMPARE(empty.passedCount, 0);
        QCOMPARE(empty.failedCount, 0);
        QVERIFY(!empty.averageRubricScore);
        // With no cases the percentage is 0 instead of a division by zero, and the missing average
        // is shown as a dash.
        QCOMPARE(empty.summaryLine(), u"0/0 passed (0%)  avg rubric —/10  in 0.0s"_s);
    }

    void totalsAndSummary()
    {
        // Durations are the cases' own, not the hour between start and end;
        // a result without a score is left out of the average.
        const EvalSuiteReport made =
            report({result(u"a"_s, true, 8.0, 1.2), result(u"b"_s, false, 6.0, 2.5), result(u"c"_s, true, {}, 3.1)});
        QCOMPARE(made.passedCount, 2);
        QCOMPARE(made.failedCount, 1);
        // The average is (8.0 + 6.0) / 2; counting the unscored result as zero would give about
        // 4.7.
        QCOMPARE(made.averageRubricScore, 7.0);
        // The percentage is cut, not rounded: 2/3 is 66.67 and shows as 66. The time is 1.2 + 2.5
        // + 3.1.
        QCOMPARE(made.summaryLine(), u"2/3 passed (66%)  avg rubric 7.0/10  in 6.8s"_s);
        // In doubles, 29 / 100 * 100 is 28.999999999999996, which cuts to 28.
        QCOMPARE(report(passing(29, 100)).passPercentage(), 28);
    }

    void diff()
    {
        const EvalSuiteReport previous = report({result(u"a"_s, false, 6.5), result(u"b"_s, true), result(u"c"_s, false),
                                                 result(u"d"_s, true)});
        const EvalSuiteReport current = report({result(u"f"_s, true), result(u"e"_s, false), result(u"c"_s, false),
                                                result(u"b"_s, false), result(u"a"_s, true, 7.25)});
        const EvalReportDiff computed = EvalReportDiff::compute(previous, current);
        // The new case f passes but is not listed, since it did not fail before.
        QCOMPARE(computed.newlyPassing, QStringList{u"a"_s});
        // The new case e counts as newly failing. The names come out sorted, although the current
        // report has e before b.
        QCOMPARE(computed.newlyFailing, (QStringList{u"b"_s, u"e"_s}));
        QCOMPARE(computed.stillFailing, QStringList{u"c"_s});
        QCOMPARE(computed.rubricDelta, 0.75);
        // Two of five now pass against two of four before. The case d, gone from the current
        // report, appears in no list but still counts in the earlier rate.
        QCOMPARE(computed.passRateDelta, 40 - 50);
        QCOMPARE(EvalReportDiff::fromJson(computed.toJson()), computed);

        // The cut percentages are subtracted: 100 - 66 = 34, where the exact rates would give
        // 33.3.
        QCOMPARE(EvalReportDiff::compute(report(passing(2, 3)), report(passing(3, 3))).passRateDelta, 34);
        QCOMPARE(EvalReportDiff::compute(report({}), report(passing(1, 2))).passRateDelta, 50);
        // One side has no score at all, so there is no difference to give.
        QVERIFY(!EvalReportDiff::compute(report(passing(1, 1)), current).rubricDelta);
        // A name twice in one report is paired once, without harm.
        const EvalReportDiff doubled =
            EvalReportDiff::compute(report({result(u"x"_s, false), result(u"x"_s, true)}), report({result(u"x"_s, true)}));
        // The failed entry, the first of the two, is the one compared; against the passing one the
        // list would be empty.
        QCOMPARE(doubled.newlyPassing, QStringList{u"x"_s});
    }

    void jsonKeepsStoredTotals()
    {
        EvalSuiteReport made = report({result(u"a"_s, true, 9.0, 1.5), result(u"b"_s, false)});
        made.results[0].category = u"cat"_s;
        made.results[0].rubricVerdict = u"fine"_s;
        made.results[1].capture.error = u"boom"_s;
        made.results[1].capture.toolSequence = {u"t"_s};
        QCOMPARE(EvalSuiteReport::fromJson(made.toJson()), made);

        QJsonObject stored = made.toJson();
        // Only one of the two results passes, so a 7 after reading shows that the stored count is
        // not worked out again. Likewise the removed average stays absent, though a score of 9.0
        // is there.
        stored.insert(u"passedCount"_s, 7);
        stored.remove(u"averageRubricScore"_s);
        const EvalSuiteReport read = EvalSuiteReport::fromJson(stored);
        QCOMPARE(read.passedCount, 7);
        QVERIFY(!read.averageRubricScore);

        // The totals may differ from the results, but the results themselves are required.
        stored.remove(u"results"_s);
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, EvalSuiteReport::fromJson(stored));
    }
};

TOVIMBLE_TEST(EvalReportTest)
#include "EvalReportTest.moc"
