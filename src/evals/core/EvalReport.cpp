/*
 * Builds the report of an evaluation run, compares two reports, and converts reports, results,
 * captures and comparisons to JSON and back. Counts, total duration and average score are worked
 * out once, when a report is made from its results; a report read from JSON takes them as stored.
 * The comparison pairs results by case name and uses the same whole-number pass percentage that
 * the summary line shows.
 */
#include "evals/core/EvalReport.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/Text.h"

#include <QHash>
#include <QJsonArray>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

QJsonArray arrayOf(const QStringList& texts)
{
    return QJsonArray::fromStringList(texts);
}

// Compares by code point, not by the user's locale, so the same names come out in the same order
// on every machine.
void sortByCodePoint(QStringList& names)
{
    std::sort(names.begin(), names.end(), codePointLess);
}

} // namespace

// Keeps the decimal even for whole numbers: 7 gives "7.0" and 7.46 gives "7.5".
QString formatOneDecimal(double value)
{
    return QString::asprintf("%.1f", value);
}

QJsonObject EvalRunCapture::toJson() const
{
    QJsonObject object{{u"toolSequence"_s, arrayOf(toolSequence)},
                       {u"finalAssistantText"_s, finalAssistantText},
                       {u"durationSeconds"_s, durationSeconds},
                       {u"loopCount"_s, loopCount},
                       {u"tokensUsed"_s, tokensUsed}};
    // The key is there only when the run had an error, so a reader can tell no error from an empty
    // error text.
    if (error)
        object.insert(u"error"_s, *error);
    return object;
}

EvalRunCapture EvalRunCapture::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    EvalRunCapture capture;
    capture.toolSequence = reader.stringList("toolSequence"_L1);
    capture.finalAssistantText = reader.string("finalAssistantText"_L1);
    capture.durationSeconds = reader.number("durationSeconds"_L1);
    capture.loopCount = reader.integer("loopCount"_L1);
    capture.tokensUsed = reader.integer("tokensUsed"_L1);
    capture.error = reader.optionalString("error"_L1);
    return capture;
}

// Category, score and verdict get a key only when set; a result without a rubric score is thus not
// written as a score of 0.
QJsonObject EvalResult::toJson() const
{
    QJsonObject object{{u"caseName"_s, caseName},
                       {u"passed"_s, passed},
                       {u"failures"_s, arrayOf(failures)},
                       {u"capture"_s, capture.toJson()}};
    if (category)
        object.insert(u"category"_s, *category);
    if (rubricScore)
        object.insert(u"rubricScore"_s, *rubricScore);
    if (rubricVerdict)
        object.insert(u"rubricVerdict"_s, *rubricVerdict);
    return object;
}

EvalResult EvalResult::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    EvalResult result;
    result.caseName = reader.string("caseName"_L1);
    result.category = reader.optionalString("category"_L1);
    result.passed = reader.boolean("passed"_L1);
    result.rubricScore = reader.optionalNumber("rubricScore"_L1);
    result.failures = reader.stringList("failures"_L1);
    result.rubricVerdict = reader.optionalString("rubricVerdict"_L1);
    result.capture = reader.record<EvalRunCapture>("capture"_L1);
    return result;
}

// The totals come from the results, so callers cannot hand in counts that disagree with the list.
// The total duration adds up the cases' own durations and is not the span from start to finish.
EvalSuiteReport EvalSuiteReport::make(QDateTime startedAt, QDateTime finishedAt, QString modelName,
                                      QString providerName, QList<EvalResult> results)
{
    EvalSuiteReport report;
    report.startedAt = std::move(startedAt);
    report.finishedAt = std::move(finishedAt);
    report.modelName = std::move(modelName);
    report.providerName = std::move(providerName);
    report.totalCases = results.size();
    double scoreSum = 0;
    qint64 scored = 0;
    for (const EvalResult& result : results) {
        if (result.passed)
            ++report.passedCount;
        // Only scored results enter the average: scores of 8 and 6 beside an unscored case give
        // 7.0, not 14 / 3.
        if (result.rubricScore) {
            scoreSum += *result.rubricScore;
            ++scored;
        }
        report.totalDurationSeconds += result.capture.durationSeconds;
    }
    report.failedCount = report.totalCases - report.passedCount;
    // With no scored result the average stays unset, which also avoids dividing by zero.
    if (scored > 0)
        report.averageRubricScore = scoreSum / double(scored);
    // Moved last, because the size and the loop above still need the list.
    report.results = std::move(results);
    return report;
}

qint64 EvalSuiteReport::passPercentage() const
{
    // An empty suite counts as 0 percent and does not divide by zero.
    if (totalCases <= 0)
        return 0;
    // The conversion cuts the fraction off: 2 of 3 is 66.67 and gives 66, and 199 of 200 gives 99,
    // not 100.
    return qint64(double(passedCount) / double(totalCases) * 100.0);
}

// With 2 of 3 passed, an average of 7.5 and 12.3 seconds this reads "2/3 passed (66%)  avg rubric
// 7.5/10  in 12.3s". Without an average a dash takes the place of the number, before the "/10".
QString EvalSuiteReport::summaryLine() const
{
    return QString::number(passedCount) + u'/' + QString::number(totalCases) + u" passed ("_s
        + QString::number(passPercentage()) + u"%)  avg rubric "_s
        + (averageRubricScore ? formatOneDecimal(*averageRubricScore) : u"—"_s) + u"/10  in "_s
        + formatOneDecimal(totalDurationSeconds) + u's';
}

QJsonObject EvalSuiteReport::toJson() const
{
    QJsonArray resultList;
    for (const EvalResult& result : results)
        resultList.append(result.toJson());
    // The dates use the whole-second format that fromJson parses, so the two have to change
    // together.
    QJsonObject object{{u"startedAt"_s, isoDateStringWholeSeconds(startedAt)},
                       {u"finishedAt"_s, isoDateStringWholeSeconds(finishedAt)},
                       {u"modelName"_s, modelName},
                       {u"providerName"_s, providerName},
                       {u"totalCases"_s, totalCases},
                       {u"passedCount"_s, passedCount},
                       {u"failedCount"_s, failedCount},
                       {u"totalDurationSeconds"_s, totalDurationSeconds},
                       {u"results"_s, resultList}};
    if (averageRubricScore)
        object.insert(u"averageRubricScore"_s, *averageRubricScore);
    return object;
}

EvalSuiteReport EvalSuiteReport::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    EvalSuiteReport report;
    report.startedAt = reader.date("startedAt"_L1, parseIsoDateWholeSeconds);
    report.finishedAt = reader.date("finishedAt"_L1, parseIsoDateWholeSeconds);
    report.modelName = reader.string("modelName"_L1);
    report.providerName = reader.string("providerName"_L1);
    // The counts, the average and the duration are taken from the file as they stand and not
    // worked out again from the results.
    report.totalCases = reader.integer("totalCases"_L1);
    report.passedCount = reader.integer("passedCount"_L1);
    report.failedCount = reader.integer("failedCount"_L1);
    report.averageRubricScore = reader.optionalNumber("averageRubricScore"_L1);
    report.totalDurationSeconds = reader.number("totalDurationSeconds"_L1);
    report.results = reader.list<EvalResult>("results"_L1);
    return report;
}

// Goes through the current results only, so a case found just in the previous report is left out.
// Say A and C failed before and B passed; now A passes while B, C and a new case D fail. Then A is
// newly passing, B and D are newly failing, and C is still failing.
EvalReportDiff EvalReportDiff::compute(const EvalSuiteReport& previous, const EvalSuiteReport& current)
{
    // With a name twice in the previous report, its first result counts.
    QHash<QString, bool> previousPassed;
    // insert overwrites, so the value already stored is looked up and written back; the result's
    // own flag is used only when the name is new. A name that first passed and then failed stays
    // true.
    for (const EvalResult& result : previous.results)
        previousPassed.insert(result.caseName, previousPassed.value(result.caseName, result.passed));
    EvalReportDiff diff;
    for (const EvalResult& result : current.results) {
        const auto before = previousPassed.constFind(result.caseName);
        // The end check has to come first, as the iterator may not be read otherwise. A case that
        // failed before goes to one of two lists; one that passed before or is new is listed only
        // if it fails now.
        if (before != previousPassed.constEnd() && !*before)
            (result.passed ? diff.newlyPassing : diff.stillFailing).append(result.caseName);
        else if (!result.passed)
            diff.newlyFailing.append(result.caseName);
    }
    // Sorting makes the lists independent of the order in which the cases ran.
    sortByCodePoint(diff.newlyFailing);
    sortByCodePoint(diff.newlyPassing);
    sortByCodePoint(diff.stillFailing);
    // The change is set only when both reports have an average, so a run without scores does not
    // look like a drop to 0.
    if (previous.averageRubricScore && current.averageRubricScore)
        diff.rubricDelta = *current.averageRubricScore - *previous.averageRubricScore;
    // A difference in percentage points between two cut percentages: from 66 to 75 gives 9, and a
    // drop gives a negative number.
    diff.passRateDelta = current.passPercentage() - previous.passPercentage();
    return diff;
}

QJsonObject EvalReportDiff::toJson() const
{
    QJsonObject object{{u"newlyFailing"_s, arrayOf(newlyFailing)},
                       {u"newlyPassing"_s, arrayOf(newlyPassing)},
                       {u"stillFailing"_s, arrayOf(stillFailing)},
                       {u"passRateDelta"_s, passRateDelta}};
    // Left out when unset, so that "no comparison possible" stays distinct from a change of 0.
    if (rubricDelta)
        object.insert(u"rubricDelta"_s, *rubricDelta);
    return object;
}

EvalReportDiff EvalReportDiff::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    EvalReportDiff diff;
    diff.newlyFailing = reader.stringList("newlyFailing"_L1);
    diff.newlyPassing = reader.stringList("newlyPassing"_L1);
    diff.stillFailing = reader.stringList("stillFailing"_L1);
    diff.rubricDelta = reader.optionalNumber("rubricDelta"_L1);
    diff.passRateDelta = reader.integer("passRateDelta"_L1);
    return diff;
}
