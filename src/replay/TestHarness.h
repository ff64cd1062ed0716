#pragma once

#include "assistant/SystemPromptSources.h"
#include "core/CancelToken.h"
#include "vm/apps/ide/IDEWorkspace.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AgentEventStore;
class LinuxBridge;

enum class TestHarnessErrorCode {
    // The suite could not be run: the guest is down or refused the command.
    workspaceUnavailable,
    // Shadow mode: commands are only described, so nothing can be measured.
    shadowMode,
};

// The suite did not run, so there is no result to judge. Never a pass and
// never a regression.
class TestHarnessError : public ComponentError<TestHarnessErrorCode> {
public:
    using ComponentError::ComponentError;
};

// Keeps track of the workspace project's test suite: runs it in the guest,
// counts passed, failed and skipped tests from the runner's output, keeps
// the first finished run of the app session as the baseline and compares
// later runs with it. Nothing is kept on disk. Main thread.
//
// A run that was cancelled, or that could not reach the guest, or that
// would only be described (shadow mode), yields no result: the operations
// throw OperationCancelledError or TestHarnessError and change nothing.
class TestHarness : public QObject, public TestHarnessPromptSource {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the coordinator")
    // Runs as {command, flavour, passed, failed, skipped, exitCode,
    // durationMs, timestamp}; the diff as {netNewFailures,
    // netFixedFailures, summary}. Null while absent.
    Q_PROPERTY(QVariant baseline READ baselineValue NOTIFY baselineChanged)
    Q_PROPERTY(QVariant lastResult READ lastResultValue NOTIFY lastResultChanged)
    Q_PROPERTY(QVariant lastDiff READ lastDiffValue NOTIFY lastDiffChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool sessionBaselineAttempted READ sessionBaselineAttempted NOTIFY sessionBaselineAttemptedChanged)
    Q_PROPERTY(bool noTestSuiteDetected READ noTestSuiteDetected NOTIFY noTestSuiteDetectedChanged)

public:
    using Flavour = IDEWorkspace::DetectedTestCommand::Flavour;

    struct TestRunResult {
        QString command;
        Flavour flavour = Flavour::generic;
        qint64 passed = 0;
        qint64 failed = 0;
        qint64 skipped = 0;
        int exitCode = 0;
        double durationMs = 0;
        QString rawOutput;  // whole
        QDateTime timestamp;
        // The runner's own output gave the counts and the run ended within
        // its time limit; otherwise the counts are only the exit status's
        // guess, and such a run never becomes a baseline.
        bool measured = false;

        bool operator==(const TestRunResult&) const = default;
        QVariantMap toVariantMap() const;
    };

    struct TestDiff {
        TestRunResult baseline;
        TestRunResult current;
        qint64 netNewFailures = 0;
        qint64 netFixedFailures = 0;
        // More failures, fewer passing tests, a clean exit lost, or a suite
        // that no longer runs to a result.
        bool worse = false;
        QString summary;

        bool operator==(const TestDiff&) const = default;
        QVariantMap toVariantMap() const;
    };

    struct Counts {
        qint64 passed = 0;
        qint64 failed = 0;
        qint64 skipped = 0;
        bool operator==(const Counts&) const = default;
    };

    // The guest command's time limit.
    static constexpr int suiteTimeoutSeconds = 300;

    TestHarness(std::shared_ptr<IDEWorkspace> workspace, LinuxBridge* bridge, QObject* parent = nullptr);
    ~TestHarness() override;

    void setEventStore(std::weak_ptr<AgentEventStore> eventStore);

    const std::optional<TestRunResult>& baseline() const { return m_baseline; }
    const std::optional<TestRunResult>& lastResult() const { return m_lastResult; }
    const std::optional<TestDiff>& lastDiff() const { return m_lastDiff; }
    bool isRunning() const { return m_running; }
    bool sessionBaselineAttempted() const { return m_sessionBaselineAttempted; }
    bool noTestSuiteDetected() const { return m_noTestSuiteDetected; }

    // Not forced and a baseline exists: that baseline, nothing run.
    // Otherwise finds the suite (none: noTestSuiteDetected and nothing),
    // runs it and keeps the result as the baseline when it was measured;
    // a run that timed out or gave no counts of its own is no baseline.
    QCoro::Task<std::optional<TestRunResult>> establishBaseline(bool force, CancelToken cancel = {});
    // Runs the suite again and compares it with the baseline (establishing
    // the baseline first when there is none, or when the suite's command —
    // runner or project root — is no longer the baseline's). Nothing when
    // the workspace has no suite.
    QCoro::Task<std::optional<TestDiff>> compareToBaseline(CancelToken cancel = {});
    // Runs one command in the guest and parses its output; sets isRunning
    // around the run and stores nothing else. One run at a time: a second
    // call waits for the first to end. The command runs apart from the
    // guest's command channel, so other guest work goes on meanwhile, and a
    // cancel or the time limit ends its process group.
    QCoro::Task<TestRunResult> runSuite(QString command, Flavour flavour, CancelToken cancel = {});

    // The counts a runner's output gives, by flavour; the exit code decides
    // when the output says nothing the flavour understands, and a non-zero
    // exit is never a clean run.
    static Counts parseOutput(const QString& output, Flavour flavour, int exitCode);
    // Whether the runner's output itself gave counts (at least one test),
    // and did not say the suite failed to build or to be collected.
    static bool outputGivesCounts(const QString& output, Flavour flavour);
    // Compares failed and passed counts, exit status and whether the
    // current run was measured; one line for people.
    static TestDiff diff(const TestRunResult& baseline, const TestRunResult& current);
    // The baseline and the latest regression for the system prompt; empty
    // without a baseline.
    QString promptSection() const override;

    // Writes one event (toolName = name) when an event store is set.
    void logEvent(const QString& name, const TestRunResult& result, const QHash<QString, QString>& extra = {});

    static QString flavourName(Flavour flavour) { return IDEWorkspace::flavourName(flavour); }

signals:
    void baselineChanged();
    void lastResultChanged();
    void lastDiffChanged();
    void isRunningChanged();
    void sessionBaselineAttemptedChanged();
    void noTestSuiteDetectedChanged();

private:
    QVariant baselineValue() const;
    QVariant lastResultValue() const;
    QVariant lastDiffValue() const;
    void setBaseline(TestRunResult result);
    void setLastResult(TestRunResult result);
    void setLastDiff(TestDiff diff);
    void setSessionBaselineAttempted();
    void setNoTestSuiteDetected(bool none);
    void setRunning(bool running);
    // The detected command, or IDEWorkspaceError turned into TestHarnessError.
    QCoro::Task<std::optional<IDEWorkspace::DetectedTestCommand>> detect(CancelToken cancel);
    // Throws TestHarnessError(shadowMode) while the workspace is in shadow mode.
    void refuseInShadowMode() const;

    std::shared_ptr<IDEWorkspace> m_workspace;
    QPointer<LinuxBridge> m_bridge;
    std::weak_ptr<AgentEventStore> m_eventStore;
    std::optional<TestRunResult> m_baseline;
    std::optional<TestRunResult> m_lastResult;
    std::optional<TestDiff> m_lastDiff;
    bool m_running = false;  // one suite run at a time
    bool m_sessionBaselineAttempted = false;
    bool m_noTestSuiteDetected = false;
};
