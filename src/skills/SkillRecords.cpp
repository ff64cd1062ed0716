/*
 * Converts the records kept about skills (benchmarks, version snapshots, test cases) to and from
 * JSON, names their enums, and inserts usage rows into the database. Larger records are built from
 * smaller ones: a version holds a manifest and perhaps a benchmark, a benchmark holds two sets of
 * metrics, and a test case holds its assertions. An exception from an inner record passes through
 * the outer ones unchanged, so a snapshot is encoded or decoded whole or not at all. The name
 * tables serve both directions where a text is read back.
 */
#include "skills/SkillRecords.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "storage/SqliteDatabase.h"

#include <QJsonArray>

#include <array>
#include <cmath>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace {

// SkillAssertion writes these texts into stored test cases and reads them back, so a changed text
// makes older cases fail to decode.
constexpr std::array<EnumName<AssertionType>, 5> kAssertionTypeNames{{
    {AssertionType::containsText, "containsText"},
    {AssertionType::structuralMatch, "structuralMatch"},
    {AssertionType::countMatch, "countMatch"},
    {AssertionType::accuracyThreshold, "accuracyThreshold"},
    {AssertionType::noError, "noError"},
}};

// Used only towards text: gaps have no reading counterpart here, unlike the assertion types and
// trigger signals.
constexpr std::array<EnumName<SkillGapType>, 4> kSkillGapTypeNames{{
    {SkillGapType::missing, "missing"},
    {SkillGapType::weak, "weak"},
    {SkillGapType::wrongMatch, "wrongMatch"},
    {SkillGapType::stale, "stale"},
}};

// A new signal has to be added here and in allTriggerSignals; the two arrays are separate, and
// each carries its own size.
constexpr std::array<EnumName<TriggerSignal>, 6> kTriggerSignalNames{{
    {TriggerSignal::complexToolSequence, "complexToolSequence"},
    {TriggerSignal::errorRecovery, "errorRecovery"},
    {TriggerSignal::userCorrection, "userCorrection"},
    {TriggerSignal::novelWorkflow, "novelWorkflow"},
    {TriggerSignal::repeatedPattern, "repeatedPattern"},
    {TriggerSignal::crossAppWorkflow, "crossAppWorkflow"},
}};

// Returns the value so that the check can sit inside a JSON initializer list. The field name goes
// into the message, since the exception carries nothing else to tell which number was bad.
double finite(double value, const char* field)
{
    if (!std::isfinite(value))
        throw std::invalid_argument(std::string(field) + " is not a finite number");
    return value;
}

} // namespace

QString toString(AssertionType type)
{
    return enumText(kAssertionTypeNames, type);
}

std::optional<AssertionType> assertionTypeFromString(QStringView text)
{
    return enumFromText(kAssertionTypeNames, text);
}

QString toString(SkillGapType type)
{
    return enumText(kSkillGapTypeNames, type);
}

QString toString(TriggerSignal signal)
{
    return enumText(kTriggerSignalNames, signal);
}

std::optional<TriggerSignal> triggerSignalFromString(QStringView text)
{
    return enumFromText(kTriggerSignalNames, text);
}

const std::array<TriggerSignal, 6>& allTriggerSignals()
{
    // Built on the first call and shared by later ones, so the returned reference stays valid
    // until the program ends. The order is that of the enum.
    static const std::array<TriggerSignal, 6> cases{
        TriggerSignal::complexToolSequence, TriggerSignal::errorRecovery,   TriggerSignal::userCorrection,
        TriggerSignal::novelWorkflow,       TriggerSignal::repeatedPattern, TriggerSignal::crossAppWorkflow};
    return cases;
}

// Only the two reals need the check; avgTokens is an integer and cannot be NaN or infinite.
QJsonObject BenchmarkMetrics::toJson() const
{
    return {{"passRate"_L1, finite(passRate, "passRate")},
            {"avgTokens"_L1, avgTokens},
            {"avgDurationSeconds"_L1, finite(avgDurationSeconds, "avgDurationSeconds")}};
}

BenchmarkMetrics BenchmarkMetrics::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    // The values fill the struct by position, so this order has to follow the order of its fields.
    // They are read left to right, so with several bad keys passRate is the first to be reported.
    // The 0…1 range of passRate is not checked.
    return {reader.number("passRate"_L1), reader.integer("avgTokens"_L1), reader.number("avgDurationSeconds"_L1)};
}

// Throws what BenchmarkMetrics::toJson throws: a single number that is not finite, in either set
// of metrics, stops the whole benchmark from being encoded.
QJsonObject SkillBenchmark::toJson() const
{
    return {{"skillName"_L1, skillName},
            {"withSkill"_L1, withSkill.toJson()},
            {"baseline"_L1, baseline.toJson()},
            {"iterationNumber"_L1, iterationNumber},
            {"timestamp"_L1, isoDateStringWholeSeconds(timestamp)}};
}

SkillBenchmark SkillBenchmark::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    SkillBenchmark benchmark;
    benchmark.skillName = reader.string("skillName"_L1);
    benchmark.withSkill = reader.record<BenchmarkMetrics>("withSkill"_L1);
    benchmark.baseline = reader.record<BenchmarkMetrics>("baseline"_L1);
    benchmark.iterationNumber = reader.integer("iterationNumber"_L1);
    benchmark.timestamp = reader.date("timestamp"_L1, parseIsoDateWholeSeconds);
    return benchmark;
}

QJsonObject SkillVersion::toJson() const
{
    QJsonObject json{{"version"_L1, version},
                     {"manifest"_L1, manifest.toJson()},
                     {"bodySnapshot"_L1, bodySnapshot},
                     {"createdAt"_L1, isoDateStringWholeSeconds(createdAt)}};
    // The key is left out when the version was never benchmarked; fromJson reads it as optional to
    // match.
    if (benchmark)
        json.insert("benchmark"_L1, benchmark->toJson());
    return json;
}

SkillVersion SkillVersion::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    SkillVersion snapshot;
    snapshot.version = reader.string("version"_L1);
    // The embedded manifest is decoded as strictly as a manifest file, so one bad key in it fails
    // the whole snapshot.
    snapshot.manifest = reader.record<SkillManifest>("manifest"_L1);
    snapshot.bodySnapshot = reader.string("bodySnapshot"_L1);
    snapshot.benchmark = reader.optionalRecord<SkillBenchmark>("benchmark"_L1);
    snapshot.createdAt = reader.date("createdAt"_L1, parseIsoDateWholeSeconds);
    return snapshot;
}

QJsonObject SkillAssertion::toJson() const
{
    return {{"text"_L1, text}, {"type"_L1, toString(type)}};
}

SkillAssertion SkillAssertion::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    SkillAssertion assertion;
    assertion.text = reader.string("text"_L1);
    const QString type = reader.string("type"_L1);
    const auto parsed = assertionTypeFromString(type);
    // The reader checks only that the value is a string. A string outside the table is refused
    // here, so the default containsText never stands in for an unknown type.
    if (!parsed)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "type"_L1, u"unknown assertion type "_s + type);
    assertion.type = *parsed;
    return assertion;
}

QJsonObject SkillTestCase::toJson() const
{
    // With no assertions this stays an empty array and the key is still written, since fromJson
    // requires it.
    QJsonArray checks;
    for (const SkillAssertion& assertion : assertions)
        checks.append(assertion.toJson());
    return {{"id"_L1, id}, {"prompt"_L1, prompt}, {"expectedOutput"_L1, expectedOutput}, {"assertions"_L1, checks}};
}

SkillTestCase SkillTestCase::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    SkillTestCase testCase;
    testCase.id = reader.integer("id"_L1);
    testCase.prompt = reader.string("prompt"_L1);
    testCase.expectedOutput = reader.string("expectedOutput"_L1);
    testCase.assertions = reader.list<SkillAssertion>("assertions"_L1);
    return testCase;
}

QJsonArray toJson(const QList<SkillTestCase>& cases)
{
    QJsonArray array;
    for (const SkillTestCase& testCase : cases)
        array.append(testCase.toJson());
    return array;
}

void insertSkillMetric(SqliteDatabase& db, const SkillMetric& metric)
{
    // The id is not among the columns, so whatever metric.id holds is ignored and the database
    // gives the row its number.
    SqliteStatement statement = db.prepareCached(
        u"INSERT INTO skill_metrics (skillID, query, success, durationMs, timestamp) VALUES (?, ?, ?, ?, ?)"_s);
    // Bound by position: these five values have to keep the order of the column list above.
    statement.bindAll(metric.skillID, metric.query, metric.success, metric.durationMs, sqlDateText(metric.timestamp));
    statement.run();
}
