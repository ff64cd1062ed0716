#pragma once

#include "agent/subagents/ChildDispatchTool.h"
#include "agent/subagents/ChildSession.h"
#include "core/ComponentError.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>

enum class WideResearchErrorCode { allowlistOutsideParent, budgetWouldExceed, allSlotsFailed };

// Why a wide research call did not run or gave nothing; the message goes to
// the parent's model as the tool's error.
class WideResearchError : public ComponentError<WideResearchErrorCode> {
public:
    static WideResearchError allowlistOutsideParent(const QStringList& names);
    static WideResearchError budgetWouldExceed(double estimateUSD, double capUSD);
    static WideResearchError allSlotsFailed(const QString& reason);

private:
    using ComponentError::ComponentError;
};

// What one slot produced.
struct WideSlotResult {
    QUuid id;
    qsizetype slotIndex = 0;
    QString label;
    QString prompt;
    QString slotID;
    QString answer;  // empty when the slot failed
    double durationSeconds = 0;
    std::optional<QString> error;
    double costUSD = 0;  // what the slot's own answers cost

    bool succeeded() const { return !error && !answer.isEmpty(); }
};

struct WideResearchOutcome {
    QList<WideSlotResult> slotResults;  // in slot order
    QString merged;               // empty when the merge gave no text
    QStringList scratchpad;
    double costUSD = 0;  // the slots' answers and the merge, nothing else
};

// One wide research call as the tool read it.
struct WideResearchRequest {
    QString prompt;
    qint64 fanout = 8;
    std::optional<QStringList> focus;
    std::optional<QStringList> toolAllowlist;
    qint64 maxTurnsPerSlot = 5;
    std::optional<double> budgetUSD;
    bool sharedScratchpad = false;
    ParentCall parent;
};

// Fans one question out to parallel child sessions (a window of 8, 2 with
// a model server on this machine), collects the notes the slots drop on
// the call's scratchpad and merges the answers with one more model call.
// Its cost is what the run's own answers were priced at. Main thread.
class WideResearchRunner : public std::enable_shared_from_this<WideResearchRunner> {
public:
    static constexpr qsizetype kMaxSlots = 32;
    static constexpr qint64 kMaxTurnsPerSlot = 8;
    static constexpr qsizetype kWindow = 8;
    static constexpr qsizetype kLocalWindow = 2;
    static constexpr qint64 kSlotTokenCap = 30000;
    static constexpr double kEstimatePerSlotUSD = 0.162;
    static constexpr qsizetype kNoteLimit = 2000;
    static constexpr qsizetype kNotesPerCall = 200;
    static constexpr qsizetype kAnswerPreview = 600;

    explicit WideResearchRunner(ChildSessionServices services);

    // Throws WideResearchError, or OperationCancelledError when `cancel`
    // stopped the run (no slot is started after that).
    QCoro::Task<WideResearchOutcome> run(WideResearchRequest request, CancelToken cancel = {});

    // A slot's note for the merge step of the call; dropped when the call
    // has no open scratchpad, is blank, or the call has its 200 notes.
    void appendNote(const QString& callID, qsizetype slotIndex, const QString& note);
    // A call's scratchpad lives from the start of its run to its end.
    void openScratchpad(const QString& callID) { m_scratchpads.insert(callID, {}); }
    void closeScratchpad(const QString& callID) { m_scratchpads.remove(callID); }
    bool hasScratchpad(const QString& callID) const { return m_scratchpads.contains(callID); }
    QStringList scratchpad(const QString& callID) const { return m_scratchpads.value(callID); }

    // The text the tool gives the model.
    static QString formatResult(const WideResearchOutcome& outcome);

    // The slots a request runs: its non-blank focus entries, or the fanout,
    // within 1 to 32.
    static QStringList keptFocus(const std::optional<QStringList>& focus);
    static qsizetype slotCount(qint64 fanout, const QStringList& keptFocus);
    // The window of slots running at once for the configured provider.
    qsizetype window() const;
    // How many slots ran at once at most, in the latest run.
    qsizetype peakRunning() const { return m_peakRunning; }

private:
    struct RunState;
    QSet<QString> slotTools(const std::optional<QStringList>& allowlist) const;
    QCoro::Task<void> runSlot(std::shared_ptr<RunState> state, qsizetype index);
    QCoro::Task<QString> merge(std::shared_ptr<RunState> state);

    ChildSessionServices m_services;
    QHash<QString, QStringList> m_scratchpads;  // by parent tool call id
    qsizetype m_running = 0;
    qsizetype m_peakRunning = 0;
};
