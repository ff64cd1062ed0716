/*
 * Turns a run's records into the text people read, the words used for states and the JSON a run
 * can be picked up from after the app ended. Live data goes one way through PersistedPhase::from,
 * which copies a phase and swaps its status for a word, then toJson; fromJson rebuilds the same
 * records key by key. Each key therefore appears twice, once in a writer and once in its reader,
 * and the two must change together. Nothing here keeps state or touches the disk.
 */
#include "agent/runner/TaskRunnerRecords.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

using namespace Qt::StringLiterals;

namespace {

// These words end up in the JSON as a phase's status, so renaming one changes how files already on
// disk are understood. The 7 is the row count: with too few rows the array still compiles and ends
// in blank entries.
constexpr std::array<EnumName<PhaseStatus>, 7> kPhaseStatusNames{{
    {PhaseStatus::pending, "pending"},
    {PhaseStatus::executing, "executing"},
    {PhaseStatus::reviewing, "reviewing"},
    {PhaseStatus::debugging, "debugging"},
    {PhaseStatus::completed, "completed"},
    {PhaseStatus::failed, "failed"},
    {PhaseStatus::skipped, "skipped"},
}};

constexpr std::array<EnumName<ProgressEntry::Category>, 7> kProgressCategoryNames{{
    {ProgressEntry::Category::planning, "planning"},
    {ProgressEntry::Category::executing, "executing"},
    {ProgressEntry::Category::reviewing, "reviewing"},
    {ProgressEntry::Category::debugging, "debugging"},
    {ProgressEntry::Category::completed, "completed"},
    {ProgressEntry::Category::error, "error"},
    {ProgressEntry::Category::info, "info"},
}};

// TaskRunnerState::text starts with these words and adds the numbers or message of the kinds that
// carry them.
constexpr std::array<EnumName<TaskRunnerState::Kind>, 9> kRunnerStateNames{{
    {TaskRunnerState::Kind::idle, "idle"},
    {TaskRunnerState::Kind::planning, "planning"},
    {TaskRunnerState::Kind::advancing, "advancing"},
    {TaskRunnerState::Kind::paused, "paused"},
    {TaskRunnerState::Kind::completed, "completed"},
    {TaskRunnerState::Kind::executing, "executing"},
    {TaskRunnerState::Kind::reviewing, "reviewing"},
    {TaskRunnerState::Kind::debugging, "debugging"},
    {TaskRunnerState::Kind::failed, "failed"},
}};

// Counterpart of secondsSinceReferenceDate in toJson: both ends must count from the same reference
// date, or times shift on reading.
QDateTime referenceSecondsUnder(const JsonObjectReader& reader, QLatin1StringView key)
{
    return dateFromReferenceSeconds(reader.number(key));
}

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(PhaseStatus, kPhaseStatusNames, phaseStatusFromString, allPhaseStatuses)

bool isTerminal(PhaseStatus status)
{
    // Failed and skipped count as ended just like completed, so true does not mean the phase
    // succeeded.
    return status == PhaseStatus::completed || status == PhaseStatus::failed || status == PhaseStatus::skipped;
}

QString toString(ProgressEntry::Category category)
{
    return enumText(kProgressCategoryNames, category);
}

QString TaskRunnerState::text() const
{
    // Indexes stay zero-based here, unlike in label(): the first of three phases gives
    // "executing(phaseIndex: 0, total: 3)", where label() says "Phase 1 of 3".
    const QString name = enumText(kRunnerStateNames, kind);
    switch (kind) {
    case Kind::executing:
        return name + u"(phaseIndex: %1, total: %2)"_s.arg(phaseIndex).arg(total);
    case Kind::reviewing:
        return name + u"(phaseIndex: %1)"_s.arg(phaseIndex);
    case Kind::debugging:
        return name + u"(phaseIndex: %1, attempt: %2)"_s.arg(phaseIndex).arg(attempt);
    case Kind::failed:
        return name + u"("_s + message + u")"_s;
    // Kinds without details are their bare word, and so is a paused state, even when its message
    // is set.
    default:
        return name;
    }
}

QString TaskRunnerState::label() const
{
    // Phase numbers count from 1 for people; the state keeps indexes.
    switch (kind) {
    case Kind::idle: return message.isEmpty() ? u"Idle"_s : message;
    case Kind::planning: return u"Planning…"_s;
    case Kind::advancing: return u"Starting the next phase…"_s;
    case Kind::paused:
        // The message alone tells the two pauses apart: empty means sleep, anything else is put
        // after "budget cap hit for".
        return message.isEmpty() ? u"Paused while the computer sleeps"_s : u"Paused: budget cap hit for "_s + message;
    case Kind::completed: return u"Completed"_s;
    case Kind::executing: return u"Phase %1 of %2"_s.arg(phaseIndex + 1).arg(total);
    case Kind::reviewing: return u"Reviewing phase %1"_s.arg(phaseIndex + 1);
    case Kind::debugging: return u"Fixing phase %1, attempt %2"_s.arg(phaseIndex + 1).arg(attempt);
    case Kind::failed: return u"Failed: "_s + message;
    }
    // Reached only by a value outside the listed kinds. Without a default case, the compiler can
    // warn when a new kind has no label.
    return {};
}

TaskRunnerSnapshot::PersistedPhase TaskRunnerSnapshot::PersistedPhase::from(const TaskPhase& phase)
{
    // Filled by position, so the order must match the struct's members. Neighbours of the same
    // type, such as the review errors and the result, could be swapped without a compile error.
    return {phase.id,           phase.index,        phase.name,  phase.description, toString(phase.status),
            phase.debugAttempts, phase.reviewErrors, phase.result};
}

QJsonObject TaskRunnerSnapshot::PersistedPhase::toJson() const
{
    QJsonObject json{
        {"id"_L1, uuidText(id)},
        {"index"_L1, index},
        {"name"_L1, name},
        {"description"_L1, description},
        {"status"_L1, status},
        {"debugAttempts"_L1, debugAttempts},
    };
    // The test is for presence, not content: errors that are set but empty are still written as
    // "", while unset ones leave no key.
    if (reviewErrors)
        json.insert("reviewErrors"_L1, *reviewErrors);
    if (result)
        json.insert("result"_L1, *result);
    return json;
}

TaskRunnerSnapshot::PersistedPhase TaskRunnerSnapshot::PersistedPhase::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    PersistedPhase phase;
    phase.id = reader.uuid("id"_L1);
    phase.index = int(reader.integer("index"_L1));
    phase.name = reader.string("name"_L1);
    phase.description = reader.string("description"_L1);
    // Stays a word in the record; no conversion to PhaseStatus happens while reading.
    phase.status = reader.string("status"_L1);
    phase.debugAttempts = int(reader.integer("debugAttempts"_L1));
    phase.reviewErrors = reader.optionalString("reviewErrors"_L1);
    phase.result = reader.optionalString("result"_L1);
    return phase;
}

QJsonObject TaskRunnerSnapshot::toJson() const
{
    // Phases are written in list order, and each also carries its own index.
    QJsonArray phaseArray;
    for (const PersistedPhase& phase : phases)
        phaseArray.append(phase.toJson());
    QJsonObject json{
        {"originalPrompt"_L1, originalPrompt},
        {"overallGoal"_L1, overallGoal},
        {"phases"_L1, phaseArray},
        {"currentPhaseIndex"_L1, currentPhaseIndex},
        {"state"_L1, state},
        {"startedAt"_L1, secondsSinceReferenceDate(startedAt)},
        {"updatedAt"_L1, secondsSinceReferenceDate(updatedAt)},
        {"totalCostUSD"_L1, totalCostUSD},
    };
    if (conversationID)
        json.insert("conversationID"_L1, uuidText(*conversationID));
    // A maximum of 0 is still written, because only an unset one leaves the key out.
    if (maxCostUSD)
        json.insert("maxCostUSD"_L1, *maxCostUSD);
    return json;
}

TaskRunnerSnapshot TaskRunnerSnapshot::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    TaskRunnerSnapshot snapshot;
    snapshot.originalPrompt = reader.string("originalPrompt"_L1);
    snapshot.overallGoal = reader.string("overallGoal"_L1);
    snapshot.phases = reader.list<PersistedPhase>("phases"_L1);
    snapshot.currentPhaseIndex = int(reader.integer("currentPhaseIndex"_L1));
    snapshot.state = reader.string("state"_L1);
    // Read as optional because toJson leaves the key out when there is no conversation; maxCostUSD
    // below follows the same rule.
    snapshot.conversationID = reader.optionalUuid("conversationID"_L1);
    snapshot.startedAt = referenceSecondsUnder(reader, "startedAt"_L1);
    snapshot.updatedAt = referenceSecondsUnder(reader, "updatedAt"_L1);
    snapshot.totalCostUSD = reader.number("totalCostUSD"_L1);
    snapshot.maxCostUSD = reader.optionalNumber("maxCostUSD"_L1);
    return snapshot;
}
