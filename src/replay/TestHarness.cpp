/*
 * Finds the project's test command, runs it detached in the guest, reads pass, fail and skip
 * counts from its output and compares them with a baseline. establishBaseline and
 * compareToBaseline both go through detect and then runSuite, which polls the guest for an exit
 * status and hands the output to the parsers at the top. Baseline, last result and last diff stay
 * in the harness, with a signal at each change, and promptSection turns them into text. The
 * harness can be destroyed during a co_await, so the coroutines that use its members afterwards
 * hold a QPointer and test it first.
 */
#include "replay/TestHarness.h"

#include "core/IsoDate.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/Saturating.h"
#include "core/ShellQuote.h"
#include "core/SignalWait.h"
#include "storage/AgentEvent.h"
#include "storage/AgentEventStore.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxVM.h"

#include <QElapsedTimer>

#include <qcoro/qcorosignal.h>
#include <QRegularExpression>
#include <QUuid>

#include <chrono>

using namespace Qt::StringLiterals;
using Flavour = TestHarness::Flavour;

namespace {

// How often a detached run is looked at, and how long the host waits past
// the guest's own limit before it gives the run up.
constexpr std::chrono::milliseconds kHarnessPollInterval{200};
// Longer than the 5 seconds that `timeout -k 5` leaves between its first signal and the kill, so
// the guest normally reports its own status before the host steps in.
constexpr int kHarnessHostGraceSeconds = 20;
// Bounds each short guest command (launch, poll, read, clean up), not the suite, which runs
// detached from them.
constexpr int kHarnessCommandTimeoutSeconds = 30;
// `timeout`'s status when the limit ended the command.
constexpr int kTimedOutStatus = 124;

// Empty, non-decimal, negative or overflowing text gives nothing rather than 0, so callers can
// tell a missing number from a count of zero.
std::optional<qint64> readCount(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

// Every range of the first case-insensitive match, an empty text for a
// group that did not take part; nothing when nothing matches.
std::optional<QStringList> firstMatchGroups(const QString& text, const QString& pattern)
{
    const QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
    if (!expression.isValid())
        return std::nullopt;
    const QRegularExpressionMatch match = expression.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // Index 0 is the whole match, so a pattern with two groups gives three entries; the callers'
    // size checks include it.
    QStringList ranges;
    for (int group = 0; group <= expression.captureCount(); ++group)
        ranges.append(match.captured(group));
    return ranges;
}

// The largest number written before `keyword` (case-insensitive), so a
// per-file line and a total line give the total; 0 when there is none. The
// number stands on the keyword's line: the end of an assertion quoted on
// the line before ("== 3" over "FAILED test_x") is no count.
qint64 maxKeywordCount(const QString& keyword, const QString& text)
{
    // Nothing is required after the keyword, so "error" also finds "2 errors".
    const QRegularExpression expression(u"(\\d+)[ \\t]+"_s + QRegularExpression::escape(keyword),
                                        QRegularExpression::CaseInsensitiveOption);
    qint64 best = 0;
    QRegularExpressionMatchIterator matches = expression.globalMatch(text);
    while (matches.hasNext()) {
        // Lines are not added up: "3 passed" and "12 passed" give 12, not 15. A number too large
        // for qint64 is passed over.
        if (const std::optional<qint64> value = readCount(matches.next().captured(1)))
            best = std::max(best, *value);
    }
    return best;
}

// Counts matches, not lines as such; the callers' patterns start with ^, which matches at each
// line start here, so a line counts once at most.
qint64 countLines(const QString& text, const QString& pattern)
{
    const QRegularExpression expression(pattern, QRegularExpression::MultilineOption);
    qint64 count = 0;
    QRegularExpressionMatchIterator matches = expression.globalMatch(text);
    while (matches.hasNext()) {
        matches.next();
        ++count;
    }
    return count;
}

// Nothing means the output holds no counts in this runner's form: parseOutput then goes by the
// exit status, and outputGivesCounts reports the run as not measured. The pytest branch always
// returns counts, which may all be zero.
std::optional<TestHarness::Counts> parseByFlavour(const QString& output, Flavour flavour)
{
    using Counts = TestHarness::Counts;
    switch (flavour) {
    case Flavour::swift: {
        const auto groups = firstMatchGroups(output, u"Executed\\s+(\\d+)\\s+tests?,\\s+with\\s+(\\d+)\\s+failures?"_s);
        if (!groups || groups->size() < 3)
            return std::nullopt;
        const auto total = readCount(groups->at(1));
        const auto failures = readCount(groups->at(2));
        if (!total || !failures)
            return std::nullopt;
        // "Executed 12 tests, with 3 failures" gives 9 passed and 3 failed. One test can report
        // several failures, so the difference is held at 0 or above.
        return Counts{std::max<qint64>(*total - *failures, 0), *failures, 0};
    }
    case Flavour::node: {
        // Three wordings are tried in turn, and the first with at least one passed or failed test
        // wins. Output that names only skipped tests falls through all of them and gives nothing.
        Counts counts{maxKeywordCount(u"passed"_s, output), maxKeywordCount(u"failed"_s, output),
                      maxKeywordCount(u"skipped"_s, output)};
        if (saturatingSum(counts.passed, counts.failed) >= 1)
            return counts;
        counts = Counts{maxKeywordCount(u"passing"_s, output), maxKeywordCount(u"failing"_s, output),
                        maxKeywordCount(u"pending"_s, output)};
        if (saturatingSum(counts.passed, counts.failed) >= 1)
            return counts;
        // node's own runner ("node --test") ends with TAP comment lines:
        // "# pass 5", "# fail 2", "# cancelled 0", "# skipped 1", "# todo 0".
        const auto tapCount = [&output](const QString& word) -> qint64 {
            // Anchored at both ends, so only a whole line such as "# pass 5" counts. Without a
            // match the captured text is empty and the count becomes 0.
            const QRegularExpression line(u"^# "_s + word + u" (\\d+)[ \\t]*$"_s, QRegularExpression::MultilineOption);
            return readCount(line.match(output).captured(1)).value_or(0);
        };
        counts = Counts{tapCount(u"pass"_s), saturatingSum(tapCount(u"fail"_s), tapCount(u"cancelled"_s)),
                        saturatingSum(tapCount(u"skipped"_s), tapCount(u"todo"_s))};
        if (saturatingSum(counts.passed, counts.failed) >= 1)
            return counts;
        return std::nullopt;
    }
    case Flavour::pytest:
        // Errors count as failures: "2 failed, 5 passed, 1 error" gives 5 passed and 3 failed.
        // With no summary at all the result is three zeros, which outputGivesCounts turns down by
        // their sum.
        return Counts{maxKeywordCount(u"passed"_s, output),
                      saturatingSum(maxKeywordCount(u"failed"_s, output), maxKeywordCount(u"error"_s, output)),
                      maxKeywordCount(u"skipped"_s, output)};
    case Flavour::cargo: {
        const auto groups = firstMatchGroups(output, u"(\\d+)\\s+passed;\\s*(\\d+)\\s+failed;\\s*(\\d+)\\s+ignored"_s);
        if (!groups || groups->size() < 4)
            return std::nullopt;
        const auto passed = readCount(groups->at(1));
        const auto failed = readCount(groups->at(2));
        const auto ignored = readCount(groups->at(3));
        if (!passed || !failed || !ignored)
            return std::nullopt;
        return Counts{*passed, *failed, *ignored};
    }
    case Flavour::go: {
        // A package's line: "ok" or "FAIL", a blank, its path. A bare
        // "FAIL" line (go prints two around a failing package's line) is
        // no package of its own.
        const Counts counts{countLines(output, u"^ok[ \\t]"_s), countLines(output, u"^FAIL[ \\t]"_s), 0};
        // These are packages, not tests: two "ok" lines and one "FAIL" line give 2 passed and 1
        // failed, however many tests each package has.
        if (saturatingSum(counts.passed, counts.failed) < 1)
            return std::nullopt;
        return counts;
    }
    case Flavour::ruby: {
        const auto groups =
            firstMatchGroups(output, u"(\\d+)\\s+examples?,\\s+(\\d+)\\s+failures?(?:,\\s*(\\d+)\\s+pending)?"_s);
        if (!groups || groups->size() < 3)
            return std::nullopt;
        const auto examples = readCount(groups->at(1));
        const auto failures = readCount(groups->at(2));
        if (!examples || !failures)
            return std::nullopt;
        // The pending part is optional in the pattern; left out, its group is an empty text and
        // reads as 0. "10 examples, 2 failures, 1 pending" gives 7 passed, 2 failed and 1 skipped.
        const qint64 pending = groups->size() > 3 ? readCount(groups->at(3)).value_or(0) : 0;
        return Counts{std::max<qint64>(*examples - *failures - pending, 0), *failures, pending};
    }
    case Flavour::generic:
        break;
    }
    return std::nullopt;
}

// The runner's own word that the suite did not build or could not be
// collected: whatever it counted then, the tests did not run.
bool runnerReportsUnbuiltSuite(const QString& output, Flavour flavour)
{
    QString pattern;
    switch (flavour) {
    case Flavour::pytest:
        pattern = u"^!+ Interrupted: \\d+ errors? during collection"_s;
        break;
    case Flavour::go:
        // One package that does not build is enough to mark the whole run, even when others print
        // "ok": the counts would cover only part of the project.
        pattern = u"^FAIL[ \\t]+\\S+ \\[(build|setup) failed\\]"_s;
        break;
    default:
        // For the other runners outputGivesCounts decides by the counts alone.
        return false;
    }
    return QRegularExpression(pattern, QRegularExpression::MultilineOption).match(output).hasMatch();
}

// Ends every process of a detached run and removes its folder; never
// throws. By session: `timeout` moves the suite into a process group of its
// own.
QCoro::Task<void> endDetachedRun(QPointer<LinuxBridge> bridge, QString folder)
{
    if (!bridge)
        co_return;
    // The pid file holds the shell that setsid made leader of its session, so its pid is also the
    // session id that pkill -s takes. The `;` before rm lets the folder go even when the pid file
    // is missing or no process is left. The command's result is not looked at.
    QCoro::Task<GuestCommandResult> killing = bridge->exec(u"read -r p < "_s + shellQuote(folder + u"/pid"_s)
                                                               + u" && pkill -KILL -s \"$p\"; rm -rf "_s + shellQuote(folder),
                                                           kHarnessCommandTimeoutSeconds);
    co_await killing;
}

QString plural(qint64 count, const QString& word)
{
    return QString::number(count) + u' ' + word + (count == 1 ? QString() : u"s"_s);
}

} // namespace

QVariantMap TestHarness::TestRunResult::toVariantMap() const
{
    // The raw output is left out of the map; flavour and timestamp go out as text.
    return {{u"command"_s, command},
            {u"flavour"_s, flavourName(flavour)},
            {u"passed"_s, passed},
            {u"failed"_s, failed},
            {u"skipped"_s, skipped},
            {u"exitCode"_s, exitCode},
            {u"durationMs"_s, durationMs},
            {u"timestamp"_s, isoDateString(timestamp)},
            {u"measured"_s, measured}};
}

QVariantMap TestHarness::TestDiff::toVariantMap() const
{
    // Holds the outcome only; the two compared runs are not included.
    return {{u"netNewFailures"_s, netNewFailures},
            {u"netFixedFailures"_s, netFixedFailures},
            {u"worse"_s, worse},
            {u"summary"_s, summary}};
}

TestHarness::TestHarness(std::shared_ptr<IDEWorkspace> workspace, LinuxBridge* bridge, QObject* parent)
    : QObject(parent), m_workspace(std::move(workspace)), m_bridge(bridge)
{
}

TestHarness::~TestHarness() = default;

// Held weakly: the harness does not keep the store alive, and logEvent drops the event once the
// store is gone.
void TestHarness::setEventStore(std::weak_ptr<AgentEventStore> eventStore)
{
    m_eventStore = std::move(eventStore);
}

QVariant TestHarness::baselineValue() const
{
    // An invalid QVariant stands for no baseline, as it does for a missing result or diff below.
    return m_baseline ? QVariant(m_baseline->toVariantMap()) : QVariant();
}

QVariant TestHarness::lastResultValue() const
{
    return m_lastResult ? QVariant(m_lastResult->toVariantMap()) : QVariant();
}

QVariant TestHarness::lastDiffValue() const
{
    return m_lastDiff ? QVariant(m_lastDiff->toVariantMap()) : QVariant();
}

// Emits at each call, even for an equal result, unlike the flag setters below, which emit only on
// a change.
void TestHarness::setBaseline(TestRunResult result)
{
    m_baseline = std::move(result);
    emit baselineChanged();
}

void TestHarness::setLastResult(TestRunResult result)
{
    m_lastResult = std::move(result);
    emit lastResultChanged();
}

void TestHarness::setLastDiff(TestDiff diff)
{
    m_lastDiff = std::move(diff);
    emit lastDiffChanged();
}

// Goes one way: once set, later calls do nothing. establishBaseline sets it when no suite is found
// or a run has ended, but not when detection or the run throws.
void TestHarness::setSessionBaselineAttempted()
{
    if (m_sessionBaselineAttempted)
        return;
    m_sessionBaselineAttempted = true;
    emit sessionBaselineAttemptedChanged();
}

void TestHarness::setNoTestSuiteDetected(bool none)
{
    if (m_noTestSuiteDetected == none)
        return;
    m_noTestSuiteDetected = none;
    emit noTestSuiteDetectedChanged();
}

void TestHarness::setRunning(bool running)
{
    if (m_running == running)
        return;
    // The value changes before the signal, because runs queued in runSuite wake on it and read
    // m_running again.
    m_running = running;
    emit isRunningChanged();
}

// Passes when there is no bridge or no VM state. It is called again after waits, since the mode
// can be turned on in the meantime.
void TestHarness::refuseInShadowMode() const
{
    const VMState* state = m_bridge ? m_bridge->vmState() : nullptr;
    if (state && state->shadowMode())
        throw TestHarnessError(TestHarnessErrorCode::shadowMode,
                               u"Shadow mode is on: the test suite was not run."_s);
}

QCoro::Task<std::optional<IDEWorkspace::DetectedTestCommand>> TestHarness::detect(CancelToken cancel)
{
    refuseInShadowMode();
    if (!m_workspace)
        co_return std::nullopt;
    // This copy keeps the workspace alive across the wait, even if the harness goes.
    const std::shared_ptr<IDEWorkspace> workspace = m_workspace;
    try {
        QCoro::Task<std::optional<IDEWorkspace::DetectedTestCommand>> detecting = workspace->detectTestCommand(cancel);
        // Awaited inside the try, so an error raised during detection is translated too; returning
        // the task itself would let it past the handler. Errors of other types pass unchanged.
        co_return co_await detecting;
    } catch (const IDEWorkspaceError& error) {
        throw TestHarnessError(TestHarnessErrorCode::workspaceUnavailable, error.message());
    }
}

QCoro::Task<std::optional<TestHarness::TestRunResult>> TestHarness::establishBaseline(bool force, CancelToken cancel)
{
    // Without `force` an existing baseline is returned as it is, with no detection and no run. A
    // forced run replaces it only when measured; otherwise the old one stays.
    if (!force && m_baseline) {
        const TestRunResult existing = *m_baseline;
        co_return existing;
    }
    QPointer<TestHarness> self(this);
    QCoro::Task<std::optional<IDEWorkspace::DetectedTestCommand>> detecting = detect(cancel);
    const std::optional<IDEWorkspace::DetectedTestCommand> detected = co_await detecting;
    if (!self)
        throw OperationCancelledError();
    if (!detected) {
        setNoTestSuiteDetected(true);
        setSessionBaselineAttempted();
        co_return std::nullopt;
    }
    setNoTestSuiteDetected(false);
    QCoro::Task<TestRunResult> running = runSuite(detected->command, detected->flavour, cancel);
    const TestRunResult result = co_await running;
    if (!self)
        throw OperationCancelledError();
    // An unmeasured run still becomes the last result and is logged; only the baseline is
    // withheld.
    setLastResult(result);
    setSessionBaselineAttempted();
    logEvent(u"harness_baseline"_s, result, {{u"measured"_s, result.measured ? u"true"_s : u"false"_s}});
    // A run that timed out or said nothing a runner says is no yardstick.
    if (!result.measured)
        co_return std::nullopt;
    setBaseline(result);
    co_return result;
}

QCoro::Task<std::optional<TestHarness::TestDiff>> TestHarness::compareToBaseline(CancelToken cancel)
{
    QPointer<TestHarness> self(this);
    QCoro::Task<std::optional<IDEWorkspace::DetectedTestCommand>> detecting = detect(cancel);
    const std::optional<IDEWorkspace::DetectedTestCommand> detected = co_await detecting;
    if (!self)
        throw OperationCancelledError();
    if (!detected)
        co_return std::nullopt;
    // Another runner or another project: the old baseline measures nothing
    // of it.
    if (m_baseline && m_baseline->command != detected->command) {
        m_baseline.reset();
        emit baselineChanged();
        // The last diff was taken against that baseline, so it goes too; lastDiffValue would
        // otherwise go on showing it.
        m_lastDiff.reset();
        emit lastDiffChanged();
    }
    // The first comparison runs the suite once: the new baseline also serves as the current run,
    // so the diff shows no change. establishBaseline has already set the last result and logged
    // the run.
    if (!m_baseline) {
        QCoro::Task<std::optional<TestRunResult>> establishing = establishBaseline(false, cancel);
        const std::optional<TestRunResult> established = co_await establishing;
        if (!self)
            throw OperationCancelledError();
        if (!established)
            co_return std::nullopt;
        TestDiff first;
        first.baseline = *established;
        first.current = *established;
        first.summary = u"Baseline established: %1 passed / %2 failed"_s.arg(established->passed).arg(established->failed);
        setLastDiff(first);
        co_return first;
    }
    QCoro::Task<TestRunResult> running = runSuite(detected->command, detected->flavour, cancel);
    const TestRunResult current = co_await running;
    if (!self)
        throw OperationCancelledError();
    setLastResult(current);
    // Tested again because a comparison that found another command can have cleared the baseline
    // while this one waited.
    if (!m_baseline)
        co_return std::nullopt;
    const TestDiff compared = diff(*m_baseline, current);
    setLastDiff(compared);
    logEvent(u"harness_diff"_s, current, {{u"diff"_s, compared.summary}});
    co_return compared;
}

QCoro::Task<TestHarness::TestRunResult> TestHarness::runSuite(QString command, Flavour flavour, CancelToken cancel)
{
    cancel.throwIfCancelled();
    refuseInShadowMode();
    QPointer<TestHarness> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        throw TestHarnessError(TestHarnessErrorCode::workspaceUnavailable, u"The Linux bridge is not available."_s);

    // One run at a time: runs share the project's tree.
    while (m_running) {
        co_await SignalWait(this, &TestHarness::isRunningChanged);
        if (!self)
            throw OperationCancelledError();
        cancel.throwIfCancelled();
    }
    // Shadow mode may have come on while this run queued. Tested before the flag is set, so a
    // refusal leaves m_running alone.
    refuseInShadowMode();
    setRunning(true);
    // Clears the flag on every way out, including exceptions, and so wakes the next queued run;
    // without it one failed run would block all later ones. The QPointer covers a harness
    // destroyed meanwhile.
    struct RunningMark {
        QPointer<TestHarness> harness;
        ~RunningMark()
        {
            if (harness)
                harness->setRunning(false);
        }
    } mark{self};
    // Started after the queueing, so neither the duration nor the host's limit includes time spent
    // behind another run.
    QElapsedTimer started;
    started.start();

    // Started apart from the guest's command channel, in a session of its
    // own: other guest commands go on while the suite runs, and a stop ends
    // every process of that session. `timeout` bounds it inside the guest
    // too. Turning shadow mode on mid-run ends the wait only: the guest
    // command that would end the run would be shadowed as well.
    const QString folder = u"/tmp/tovimble-harness/"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The command and the folder reach the inner script as $1 and $2 (the last `sh` is $0), so
    // neither is pasted into its quoted text. The pid is written before the suite starts, for
    // endDetachedRun to find. The status goes to "exit.part" and is then renamed, so a poll sees
    // either no "exit" file or a complete one.
    const QString launch = u"mkdir -p "_s + shellQuote(folder)
        + u" && setsid -f /bin/sh -c 'echo $$ >\"$2/pid\"; timeout -k 5 "_s + QString::number(suiteTimeoutSeconds)
        + u" /bin/sh -c \"$1\" >\"$2/out\" 2>&1 </dev/null; echo $? >\"$2/exit.part\" && mv \"$2/exit.part\" \"$2/exit\"' sh "_s
        + shellQuote(command) + u' ' + shellQuote(folder) + u" >/dev/null 2>&1 </dev/null"_s;
    auto unavailable = [](const QString& what) {
        return TestHarnessError(TestHarnessErrorCode::workspaceUnavailable, what);
    };
    // Returns the bridge's task and is no coroutine itself, so a bridge that has gone away is
    // noticed at the call, before anything is awaited.
    auto guestCommand = [&](const QString& text) -> QCoro::Task<GuestCommandResult> {
        if (!bridge)
            throw unavailable(u"The Linux bridge is not available."_s);
        return bridge->exec(text, kHarnessCommandTimeoutSeconds);
    };

    QCoro::Task<GuestCommandResult> launching = guestCommand(launch);
    const GuestCommandResult launched = co_await launching;
    if (!self)
        throw OperationCancelledError();
    // Status 0 says only that the folder was made and the shell detached. A test runner that is
    // not installed shows up later, as the suite's own exit status.
    if (launched.exitCode != 0) {
        qCWarning(lcVm) << "TestHarness: the suite could not be started:" << RedactedPreview::left(launched.output, 200);
        throw unavailable(u"The test suite could not be started in the workspace: "_s + RedactedPreview::left(launched.output, 200));
    }

    std::optional<int> exitCode;
    // A suite limit of 600 seconds, for example, would give (600 + 20) * 1000 = 620,000 ms.
    const qint64 hostLimitMs = qint64(suiteTimeoutSeconds + kHarnessHostGraceSeconds) * 1000;
    while (!exitCode) {
        bool stopped = false;
        try {
            QCoro::Task<> pausing = cancellableSleep(kHarnessPollInterval, cancel);
            co_await pausing;
        } catch (const OperationCancelledError&) {
            // C++ allows no co_await inside a catch handler, so the stop is only noted here and
            // the guest's processes are ended below.
            stopped = true;
        }
        if (stopped) {
            // Uses only locals of this coroutine, so the run is ended even if the harness is
            // already gone; that is why this comes before the test of `self`.
            QCoro::Task<void> ending = endDetachedRun(bridge, folder);
            co_await ending;
            throw OperationCancelledError();
        }
        if (!self)
            throw OperationCancelledError();
        refuseInShadowMode();
        // A missing file is the normal case while the suite runs. `|| true` makes it status 0 with
        // empty output, so a non-zero status points to trouble with the guest command itself.
        QCoro::Task<GuestCommandResult> polling = guestCommand(u"cat "_s + shellQuote(folder + u"/exit"_s) + u" 2>/dev/null || true"_s);
        const GuestCommandResult poll = co_await polling;
        if (!self)
            throw OperationCancelledError();
        if (poll.exitCode == 0) {
            // Empty output is no number and keeps the loop going. The value is capped at 255
            // before it is narrowed to int.
            if (const std::optional<qint64> status = readCount(poll.output.trimmed()))
                exitCode = int(std::min<qint64>(*status, 255));
        } else if (!bridge || !bridge->linuxVM() || !bridge->linuxVM()->isRunning()) {
            // A failed poll alone does not end the run: while the VM is running, the loop tries
            // again within the host's limit.
            throw unavailable(u"The Linux VM stopped while the test suite ran."_s);
        }
        if (!exitCode && started.elapsed() > hostLimitMs) {
            QCoro::Task<void> ending = endDetachedRun(bridge, folder);
            co_await ending;
            exitCode = kTimedOutStatus;
        }
    }

    refuseInShadowMode();
    QCoro::Task<GuestCommandResult> reading = guestCommand(u"cat "_s + shellQuote(folder + u"/out"_s));
    const GuestCommandResult output = co_await reading;
    if (!self)
        throw OperationCancelledError();
    if (output.exitCode != 0)
        throw unavailable(u"The test output could not be read: "_s + RedactedPreview::left(output.output, 200));
    // Only after the output has been read, as it lies in this folder. A failed removal does not
    // spoil the result, since its status is not looked at.
    QCoro::Task<GuestCommandResult> cleaning = guestCommand(u"rm -rf "_s + shellQuote(folder));
    co_await cleaning;
    if (!self)
        throw OperationCancelledError();

    TestRunResult result;
    result.command = command;
    result.flavour = flavour;
    result.exitCode = *exitCode;
    result.rawOutput = output.output;
    if (*exitCode == kTimedOutStatus)
        result.rawOutput += u"\n[The test run was stopped after %1 seconds.]"_s.arg(suiteTimeoutSeconds);
    result.durationMs = double(started.nsecsElapsed()) / 1e6;
    const Counts counts = parseOutput(result.rawOutput, flavour, result.exitCode);
    // Counts printed before a timeout cover only part of the suite, so such a run is never
    // measured. The guest's own text is tested here, without the note added above.
    result.measured = *exitCode != kTimedOutStatus && outputGivesCounts(output.output, flavour);
    result.passed = counts.passed;
    result.failed = counts.failed;
    result.skipped = counts.skipped;
    result.timestamp = QDateTime::currentDateTimeUtc();
    co_return result;
}

TestHarness::Counts TestHarness::parseOutput(const QString& output, Flavour flavour, int exitCode)
{
    // Without counts the exit status stands for one test: 0 gives 1 passed, anything else 1
    // failed. Such a result says nothing about the suite's size, which is why `measured` is worked
    // out separately.
    Counts counts = parseByFlavour(output, flavour).value_or(exitCode == 0 ? Counts{1, 0, 0} : Counts{0, 1, 0});
    // A runner that failed without naming a failure (not installed, a
    // collection error, a crash) has not passed.
    if (exitCode != 0 && counts.failed < 1)
        counts.failed = 1;
    return counts;
}

bool TestHarness::outputGivesCounts(const QString& output, Flavour flavour)
{
    // Comes before the counting, because a broken build can still leave countable lines in the
    // output.
    if (runnerReportsUnbuiltSuite(output, flavour))
        return false;
    const std::optional<Counts> counts = parseByFlavour(output, flavour);
    // The sum must be at least 1, as the pytest parser gives zeros for text it does not know.
    return counts && saturatingSum(saturatingSum(counts->passed, counts->failed), counts->skipped) >= 1;
}

TestHarness::TestDiff TestHarness::diff(const TestRunResult& baseline, const TestRunResult& current)
{
    TestDiff result;
    result.baseline = baseline;
    result.current = current;
    // A net figure: two tests fixed and two others broken give 0. From 3 failures to 5 is 2 new
    // ones; from 5 to 3 is 2 fixed.
    const qint64 d = current.failed - baseline.failed;
    result.netNewFailures = std::max<qint64>(d, 0);
    result.netFixedFailures = std::max<qint64>(-d, 0);
    // Skipped tests are in the total: 7 passed, 1 failed and 2 skipped read as "7/10 passing".
    const qint64 total = saturatingSum(saturatingSum(current.passed, current.failed), current.skipped);
    const QString passing = u" ("_s + QString::number(current.passed) + u'/' + QString::number(total) + u" passing)"_s;

    // Fewer failures mean nothing when the suite stopped building, tests
    // went missing or the runner now fails where it passed.
    QStringList worse;
    if (!current.measured)
        worse.append(u"the suite no longer runs to a result (exit status "_s + QString::number(current.exitCode) + u')');
    if (current.passed < baseline.passed)
        worse.append(QString::number(baseline.passed - current.passed) + u" fewer passing"_s);
    // Only for a measured run, as the first reason already names the exit status of an unmeasured
    // one.
    if (baseline.exitCode == 0 && current.exitCode != 0 && current.measured)
        worse.append(u"exit status "_s + QString::number(current.exitCode) + u" (was 0)"_s);
    // Going from 10 passed and 2 failed to 7 passed and 1 failed is worse, though one failure
    // fewer: three passing tests are missing. The summary then reads "Worse than baseline", while
    // netFixedFailures is still 1.
    result.worse = d > 0 || !worse.isEmpty();

    if (d > 0)
        result.summary = u"Regression: "_s + plural(result.netNewFailures, u"new failure"_s) + u" vs baseline"_s + passing;
    else if (!worse.isEmpty())
        result.summary = u"Worse than baseline: "_s + worse.join(u", "_s) + passing;
    else if (d < 0)
        result.summary = u"Improved: "_s + plural(result.netFixedFailures, u"failure"_s) + u" fixed"_s + passing;
    else
        result.summary = u"No change vs baseline"_s + passing;
    return result;
}

QString TestHarness::promptSection() const
{
    // With no baseline there is no rule to state, so the prompt gets an empty text.
    if (!m_baseline)
        return QString();
    QString section = u"Test baseline: "_s + QString::number(m_baseline->passed) + u" pass / "_s
        + QString::number(m_baseline->failed) + u" fail (via `"_s + m_baseline->command + u"`)."_s;
    // A baseline that already had failures asks only for no more of them; it does not ask for
    // those to be fixed.
    section += m_baseline->failed <= 0 ? u" You must keep the suite green."_s
                                       : u" You must not introduce additional failures."_s;
    // New failures are named first; the second branch covers a run that is worse without them,
    // such as one with fewer passing tests. The warning stays until a later comparison replaces or
    // clears the diff.
    if (m_lastDiff && m_lastDiff->netNewFailures > 0)
        section += u" \u26A0 Latest run regressed by "_s + QString::number(m_lastDiff->netNewFailures)
            + u" failure(s) \u2014 fix before continuing."_s;
    else if (m_lastDiff && m_lastDiff->worse)
        section += u" \u26A0 Latest run is worse: "_s + m_lastDiff->summary + u" \u2014 fix before continuing."_s;
    return section;
}

void TestHarness::logEvent(const QString& name, const TestRunResult& result, const QHash<QString, QString>& extra)
{
    const std::shared_ptr<AgentEventStore> store = m_eventStore.lock();
    if (!store)
        return;
    AgentEventMetadata metadata{{u"command"_s, result.command},
                                {u"flavour"_s, flavourName(result.flavour)},
                                {u"passed"_s, QString::number(result.passed)},
                                {u"failed"_s, QString::number(result.failed)},
                                {u"skipped"_s, QString::number(result.skipped)},
                                {u"exitCode"_s, QString::number(result.exitCode)}};
    for (auto entry = extra.cbegin(); entry != extra.cend(); ++entry)
        metadata.insert(entry.key(), entry.value());
    // Judged on the run itself, not against the baseline: a run with the same failures as before
    // is logged as TEST_FAIL although its diff says no change. Both parts are needed, as a runner
    // can exit with 0 while its output counts failures.
    const bool success = result.failed == 0 && result.exitCode == 0;
    AgentEvent event = AgentEvent::make(AgentEventType::toolCall, EventLogLevel::userFacing);
    event.toolName = name;
    event.outputStatus = success;
    event.durationMs = result.durationMs;
    if (!success)
        event.errorCode = u"TEST_FAIL"_s;
    event.metadata = encodeEventMetadata(metadata);
    store->log(event);
}
