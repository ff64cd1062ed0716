#pragma once

#include "skills/SkillManifest.h"

#include <QMap>

#include <array>

// What is kept and measured about skills besides their manifests. Records
// are values; stored ones decode strictly (every non-optional key present
// with its type), with dates in whole seconds and "Z".

// A frozen version of a skill, kept as "versions/<version>.json".
struct SkillBenchmark;

struct BenchmarkMetrics {
    double passRate = 0;  // 0…1
    qint64 avgTokens = 0;
    double avgDurationSeconds = 0;

    bool operator==(const BenchmarkMetrics&) const = default;
    QJsonObject toJson() const;  // throws std::invalid_argument for a real that is not finite
    static BenchmarkMetrics fromJson(const QJsonValue& json);
};

// The skill's cases run with and without it; "evals/results.json".
struct SkillBenchmark {
    QString skillName;
    BenchmarkMetrics withSkill;
    BenchmarkMetrics baseline;
    qint64 iterationNumber = 0;
    QDateTime timestamp;

    QJsonObject toJson() const;
    static SkillBenchmark fromJson(const QJsonValue& json);
};

struct SkillVersion {
    QString version;
    SkillManifest manifest;
    QString bodySnapshot;
    std::optional<SkillBenchmark> benchmark;
    QDateTime createdAt;

    QJsonObject toJson() const;
    static SkillVersion fromJson(const QJsonValue& json);
};

enum class AssertionType { containsText, structuralMatch, countMatch, accuracyThreshold, noError };

QString toString(AssertionType type);
std::optional<AssertionType> assertionTypeFromString(QStringView text);

struct SkillAssertion {
    QString text;
    AssertionType type = AssertionType::containsText;

    bool operator==(const SkillAssertion&) const = default;
    QJsonObject toJson() const;
    static SkillAssertion fromJson(const QJsonValue& json);
};

// One case of "evals/cases.json".
struct SkillTestCase {
    qint64 id = 0;  // counted from 1 within its skill
    QString prompt;
    QString expectedOutput;
    QList<SkillAssertion> assertions;

    bool operator==(const SkillTestCase&) const = default;
    QJsonObject toJson() const;
    static SkillTestCase fromJson(const QJsonValue& json);
};

QJsonArray toJson(const QList<SkillTestCase>& cases);

// The outcome of one case; in memory only.
struct AssertionResult {
    QString text;
    bool passed = false;
    QString evidence;
};

struct SkillTestResult {
    qint64 evalID = 0;
    QList<AssertionResult> expectations;
};

enum class SkillGapType { missing, weak, wrongMatch, stale };

QString toString(SkillGapType type);

// A capability the agent lacks; in memory only.
struct SkillGap {
    QString id;
    SkillGapType type = SkillGapType::missing;
    std::optional<QString> toolName;
    QString description;
    QStringList evidence;
    double severity = 0;
    QDateTime detectedAt;
};

// One call of an execution trace; in memory only.
struct ToolCallRecord {
    QString toolName;
    QMap<QString, QString> arguments;
    QString output;
    bool isError = false;
    double durationMs = 0;
    QDateTime timestamp;

    bool operator==(const ToolCallRecord&) const = default;
};

// The self-learning triggers, as stored texts equal to the case names.
enum class TriggerSignal { complexToolSequence, errorRecovery, userCorrection, novelWorkflow, repeatedPattern, crossAppWorkflow };

QString toString(TriggerSignal signal);
std::optional<TriggerSignal> triggerSignalFromString(QStringView text);
const std::array<TriggerSignal, 6>& allTriggerSignals();

// A proposed skill, not yet validated; in memory only.
struct CandidateSkill {
    SkillManifest manifest;
    QString body;
    QString triggerDescription;
    QList<SkillTestCase> testCases;
    QList<TriggerSignal> sourceSignals;
    std::optional<QUuid> parentSkillID;
    SkillLineage lineageType = SkillLineage::captured;
};

// One row of the agent database's skill_metrics.
struct SkillMetric {
    std::optional<qint64> id;  // given by the database
    QString skillID;
    std::optional<QString> query;
    bool success = false;
    std::optional<double> durationMs;
    QDateTime timestamp;
};

class SqliteDatabase;
// Inserts the row; the database's error is thrown.
void insertSkillMetric(SqliteDatabase& db, const SkillMetric& metric);
