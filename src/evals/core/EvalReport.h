#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What one case's agent run left behind.
struct EvalRunCapture {
    QStringList toolSequence;  // tools called, in call order
    QString finalAssistantText;
    double durationSeconds = 0;
    qint64 loopCount = 0;   // assistant messages of the run
    qint64 tokensUsed = 0;
    std::optional<QString> error;  // what ended the run early

    QJsonObject toJson() const;
    static EvalRunCapture fromJson(const QJsonValue& value);  // throws JsonDecodeError
    bool operator==(const EvalRunCapture& other) const = default;
};

// The verdict on one case; passed exactly when failures is empty.
struct EvalResult {
    QString caseName;
    std::optional<QString> category;
    bool passed = false;
    std::optional<double> rubricScore;
    QStringList failures;
    std::optional<QString> rubricVerdict;
    EvalRunCapture capture;

    QJsonObject toJson() const;
    static EvalResult fromJson(const QJsonValue& value);  // throws JsonDecodeError
    bool operator==(const EvalResult& other) const = default;
};

// One suite run. The totals are derived by make(); a report read back keeps
// the totals it stored.
struct EvalSuiteReport {
    QDateTime startedAt;
    QDateTime finishedAt;
    QString modelName;
    QString providerName;
    qint64 totalCases = 0;
    qint64 passedCount = 0;
    qint64 failedCount = 0;
    std::optional<double> averageRubricScore;  // of the scores present
    double totalDurationSeconds = 0;           // the cases' own durations, summed
    QList<EvalResult> results;                 // in run order

    static EvalSuiteReport make(QDateTime startedAt, QDateTime finishedAt, QString modelName, QString providerName,
                                QList<EvalResult> results);

    // Whole percent, truncated: 2 of 3 is 66; 0 without cases.
    qint64 passPercentage() const;
    // "9/12 passed (75%)  avg rubric 7.5/10  in 42.0s"
    QString summaryLine() const;

    // Dates as ISO 8601 in UTC, whole seconds.
    QJsonObject toJson() const;
    static EvalSuiteReport fromJson(const QJsonValue& value);  // throws JsonDecodeError
    bool operator==(const EvalSuiteReport& other) const = default;
};

// A current report against a previous one, results paired by case name.
struct EvalReportDiff {
    QStringList newlyFailing;  // failing now; passed before or were not there
    QStringList newlyPassing;  // failed before, pass now
    QStringList stillFailing;
    std::optional<double> rubricDelta;  // current average minus previous
    qint64 passRateDelta = 0;           // in whole percentage points

    static EvalReportDiff compute(const EvalSuiteReport& previous, const EvalSuiteReport& current);

    QJsonObject toJson() const;
    static EvalReportDiff fromJson(const QJsonValue& value);  // throws JsonDecodeError
    bool operator==(const EvalReportDiff& other) const = default;
};

// printf-style "%.1f" (C locale), as the summary, the printed lines and the
// screen show numbers.
QString formatOneDecimal(double value);
