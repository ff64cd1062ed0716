#pragma once

#include "core/CancelToken.h"
#include "evals/EvalGrader.h"
#include "evals/core/EvalCase.h"
#include "evals/core/EvalReport.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class AssistantService;
class TovimbleSettingsStore;
struct Conversation;

// Runs evaluation cases one after another, each as a fresh conversation
// that is never stored, and grades them into a suite report. Main thread.
// The caller keeps the runner, its service and its store alive until
// runSuite's task has ended.
class EvalRunner {
public:
    using CaseComplete = std::function<void(qsizetype completed, qsizetype total, const EvalResult& result)>;

    // How long a turn that was told to stop may take to end before the case
    // is given up on without it.
    static constexpr std::chrono::seconds kStopGrace{30};

    EvalRunner(AssistantService& assistantService, TovimbleSettingsStore& settingsStore, EvalGrader grader,
               CaseComplete onCaseComplete = {});

    // Read before each case: once set, no further case starts.
    bool isCancelled() const { return m_isCancelled; }
    void setCancelled(bool cancelled) { m_isCancelled = cancelled; }
    // Ends the suite now: the running case's turn is cancelled and the case
    // left out of the report; no further case starts.
    void stop();

    // Never throws. The report holds the cases that finished.
    QCoro::Task<EvalSuiteReport> runSuite(QList<EvalCase> cases);
    // Never throws; nothing when stop() came during the case.
    QCoro::Task<std::optional<EvalResult>> runCase(EvalCase evalCase);

    // A case's time limit: its timeoutSeconds, 120 s without one. A limit
    // below zero ends at once; one that is not a number counts as absent.
    static std::chrono::nanoseconds timeLimit(const EvalCase& evalCase);
    // The capture's error text of a case that ran out of time.
    static QString timeoutErrorText();
    // Phrases that mean the agent declined, lower case, plain apostrophes.
    static const QStringList& refusalPhrases();
    // Whether the reply declines: any refusal phrase in it, in any letter
    // case and with typographic apostrophes read as plain ones.
    static bool isRefusal(const QString& text);
    // At most one failure text.
    static std::optional<QString> checkToolSequence(const QStringList& expected, const QStringList& actual,
                                                    ToolMatchMode mode);
    static QStringList extractToolSequence(const Conversation& conversation);
    static QString extractFinalText(const Conversation& conversation);

private:
    QCoro::Task<std::optional<EvalResult>> runCaseOrStop(EvalCase evalCase);

    AssistantService& m_assistantService;
    TovimbleSettingsStore& m_settingsStore;
    EvalGrader m_grader;
    CaseComplete m_onCaseComplete;
    bool m_isCancelled = false;
    CancelToken m_stop = CancelToken::create();
};
