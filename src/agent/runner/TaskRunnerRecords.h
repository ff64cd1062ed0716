#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>

// The value records of the phased task runner: its phases, its progress
// log, its state and the resume record it writes while a run goes on.

enum class PhaseStatus { pending, executing, reviewing, debugging, completed, failed, skipped };

QString toString(PhaseStatus status);
std::optional<PhaseStatus> phaseStatusFromString(QStringView text);
const std::array<PhaseStatus, 7>& allPhaseStatuses();
// Completed, failed or skipped: the phase will not run again.
bool isTerminal(PhaseStatus status);

struct TaskPhase {
    QUuid id;
    int index = 0;
    QString name;
    QString description;
    PhaseStatus status = PhaseStatus::pending;
    std::optional<QDateTime> startedAt;
    std::optional<QDateTime> completedAt;
    int debugAttempts = 0;
    std::optional<QString> reviewErrors;
    std::optional<QString> result;

    bool operator==(const TaskPhase&) const = default;
};

struct ProgressEntry {
    enum class Category { planning, executing, reviewing, debugging, completed, error, info };

    QUuid id;
    QDateTime timestamp;
    std::optional<int> phaseIndex;
    Category category = Category::info;
    QString message;

    bool operator==(const ProgressEntry&) const = default;
};

QString toString(ProgressEntry::Category category);

// What the runner is doing. `advancing` exists for the stored texts but no
// step enters it.
struct TaskRunnerState {
    enum class Kind { idle, planning, advancing, paused, completed, executing, reviewing, debugging, failed };

    Kind kind = Kind::idle;
    int phaseIndex = 0;
    int total = 0;    // executing
    int attempt = 0;  // debugging
    QString message;  // failed; paused at a cap: its scope; idle: what stopped the run, after a stop

    static TaskRunnerState executing(int phaseIndex, int total) { return {Kind::executing, phaseIndex, total, 0, {}}; }
    static TaskRunnerState reviewing(int phaseIndex) { return {Kind::reviewing, phaseIndex, 0, 0, {}}; }
    static TaskRunnerState debugging(int phaseIndex, int attempt) { return {Kind::debugging, phaseIndex, 0, attempt, {}}; }
    static TaskRunnerState failed(QString message) { return {Kind::failed, 0, 0, 0, std::move(message)}; }
    // Waiting for the person at a spending cap ("today", "this month", …).
    static TaskRunnerState pausedAtBudget(QString scope) { return {Kind::paused, 0, 0, 0, std::move(scope)}; }
    // Idle because the person stopped the run ("Stopped") or a limit did
    // ("Stopped: the limit of 15 tool rounds was reached."): its phases
    // stay in view.
    static TaskRunnerState stopped(QString why = QStringLiteral("Stopped"))
    {
        return {Kind::idle, 0, 0, 0, std::move(why)};
    }

    // Idle, completed or failed: a new run may start.
    bool isFinished() const { return kind == Kind::idle || kind == Kind::completed || kind == Kind::failed; }
    // "idle", "executing(phaseIndex: 0, total: 3)", "debugging(phaseIndex: 1, attempt: 3)", …
    QString text() const;
    // What the chat pane shows a person: "Phase 2 of 3", "Failed: …".
    QString label() const;

    bool operator==(const TaskRunnerState&) const = default;
};

// The resume record, "TaskRunnerSnapshot.json": written as a run starts
// planning, as each phase begins and ends and at a sleep pause, removed when a run is stopped or
// ends with every phase finished (a run that ends failed leaves it as it
// was after its failed phase). One of a run that had not ended, found at
// the next start, is a run the app's end cut off: the start offers it for
// resuming (PhasedTaskRunner::interruptedRun).
struct TaskRunnerSnapshot {
    struct PersistedPhase {
        QUuid id;
        int index = 0;
        QString name;
        QString description;
        QString status;  // the PhaseStatus text
        int debugAttempts = 0;
        std::optional<QString> reviewErrors;
        std::optional<QString> result;

        static PersistedPhase from(const TaskPhase& phase);
        QJsonObject toJson() const;
        // Throws JsonDecodeError.
        static PersistedPhase fromJson(const QJsonValue& json);
        bool operator==(const PersistedPhase&) const = default;
    };

    QString originalPrompt;
    QString overallGoal;
    QList<PersistedPhase> phases;
    int currentPhaseIndex = 0;
    QString state;
    std::optional<QUuid> conversationID;
    QDateTime startedAt;
    QDateTime updatedAt;
    double totalCostUSD = 0;
    // A scheduled run's limit per run, which a resume keeps.
    std::optional<double> maxCostUSD;

    // Saved while the run was planning: it has no phases yet, and a resume
    // plans it again from its request.
    bool isPlanning() const { return phases.isEmpty(); }

    // UUIDs in upper case, times in seconds from 2001-01-01 UTC, absent
    // optionals left out.
    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static TaskRunnerSnapshot fromJson(const QJsonValue& json);
    bool operator==(const TaskRunnerSnapshot&) const = default;
};
