#pragma once

#include "evals/views/EvalRowsModel.h"
#include "evals/core/EvalCase.h"
#include "evals/core/EvalReport.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class EvalEngine;
class TovimbleSettingsStore;

// The evaluations screen: loads the cases, runs them on an evaluation
// engine of its own (the chat's turn, approvals and cache are never
// touched), shows progress, the run summary with the comparison against
// the previous saved run, and one result in detail. Closing the screen
// (destroying this model) stops a run: the case in progress is cancelled
// and the cases finished so far are saved as a report.
class EvalsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* coordinator READ coordinator WRITE setCoordinator NOTIFY coordinatorChanged)
    Q_PROPERTY(EvalRowsModel* rows READ rows CONSTANT)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY stateChanged)
    Q_PROPERTY(QString runButtonText READ runButtonText NOTIFY stateChanged)
    Q_PROPERTY(bool canRun READ canRun NOTIFY stateChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY stateChanged)
    Q_PROPERTY(int completed READ completed NOTIFY stateChanged)
    Q_PROPERTY(int total READ total NOTIFY stateChanged)
    // "intro", "summary" or "detail": what the right pane shows.
    Q_PROPERTY(QString pane READ pane NOTIFY stateChanged)
    Q_PROPERTY(QString resultsDirectory READ resultsDirectory CONSTANT)
    Q_PROPERTY(QVariantMap summary READ summary NOTIFY stateChanged)
    // What the header's mark shows: "" before a run and during one,
    // "passed" when every case of the run passed, else "failed".
    Q_PROPERTY(QString outcome READ outcome NOTIFY stateChanged)
    Q_PROPERTY(QVariantMap detail READ detail NOTIFY stateChanged)

public:
    using EngineFactory = std::function<std::unique_ptr<EvalEngine>()>;

    explicit EvalsViewModel(QObject* parent = nullptr);
    ~EvalsViewModel() override;

    QObject* coordinator() const { return m_coordinator; }
    // Takes the settings and builds engines from the app's session, sign-in,
    // permission rules and tools; then loads the cases.
    // An EvalEngineSource (the app's coordinator); anything else is ignored.
    void setCoordinator(QObject* coordinator);
    // The same without a coordinator (tests), and a case folder in place of
    // the bundled set.
    void setServices(TovimbleSettingsStore* settingsStore, EngineFactory engineFactory);
    void setCasesDirectory(const QString& folder) { m_casesDirectory = folder; }

    EvalRowsModel* rows() { return &m_rows; }
    QString subtitle() const;
    QString runButtonText() const;
    bool canRun() const { return !m_cases.isEmpty() && !m_isRunning; }
    bool isRunning() const { return m_isRunning; }
    int completed() const { return m_completed; }
    int total() const { return m_total; }
    QString pane() const;
    QString resultsDirectory() const;
    QVariantMap summary() const;
    QString outcome() const;
    QVariantMap detail() const;
    const std::optional<EvalSuiteReport>& report() const { return m_report; }
    const std::optional<QString>& savedReportPath() const { return m_savedReportPath; }

    Q_INVOKABLE void loadCases();
    Q_INVOKABLE void run();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void selectResult(int row);

signals:
    void coordinatorChanged();
    void stateChanged();

private:
    struct Run;

    void progress(qsizetype completed, qsizetype total);
    void finish(const EvalSuiteReport& report, const std::optional<QString>& saved,
                const std::optional<EvalSuiteReport>& previous);
    void showCases();

    QPointer<QObject> m_coordinator;
    TovimbleSettingsStore* m_settingsStore = nullptr;
    EngineFactory m_engineFactory;
    std::optional<QString> m_casesDirectory;

    EvalRowsModel m_rows;
    QList<EvalCase> m_cases;
    std::optional<QString> m_loadError;
    QString m_sourcePath;
    bool m_isRunning = false;
    QString m_progressText;
    int m_completed = 0;
    int m_total = 0;
    std::optional<EvalSuiteReport> m_report;
    std::optional<QString> m_savedReportPath;
    std::optional<EvalReportDiff> m_diff;
    std::optional<EvalResult> m_selected;
    std::shared_ptr<Run> m_run;
};
