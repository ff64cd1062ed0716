/*
 * Checks claims about finished work against the real world: files, commands and tests through the
 * Linux guest, addresses over HTTP. verify() takes the claims one after another through check(),
 * which refuses what cannot be judged, lets runCheck() do the work and then asks again whether the
 * result may stand. Failures and cancels come back as failed results with a reason, so the caller
 * gets one result per claim. The outcome is appended to the active session, if there is one,
 * before it is logged, because the logged attempt number is the session's result count.
 */
#include "agent/VerificationGate.h"

#include "assistant/WithTimeout.h"
#include "core/HttpRequest.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/SecretRedaction.h"
#include "core/ShellQuote.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "storage/AgentEventStore.h"
#include "tools/web/BrowserURLGuard.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"

#include <QNetworkAccessManager>
#include <QRegularExpression>

#include <qcoro/qcoronetworkreply.h>

using namespace Qt::StringLiterals;

namespace {

const QString kSummaryEllipsis = u"\u2026"_s;

QString cutSummary(const QString& text, qsizetype count)
{
    return RedactedPreview::elided(text, count, kSummaryEllipsis);
}

// Keeps the end of the output, where test runners print their summary. Output that is blank after
// trimming gives nothing, so failureFeedback() prints no empty detail line.
std::optional<QString> outputTail(const QString& output, qsizetype count)
{
    const QString text = RedactedPreview::suffix(output, count).trimmed();
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

ClaimResult failedResult(const Claim& claim, QString actual, std::optional<QString> detail = std::nullopt)
{
    return ClaimResult{claim, false, std::move(actual), std::move(detail)};
}

// Also used by verify() for claims it never started because the gate was destroyed, so the list of
// results stays as long as the list of claims.
ClaimResult cancelledClaim(const Claim& claim)
{
    return failedResult(claim, u"cancelled"_s, u"The verification was cancelled before this claim was checked."_s);
}

// Stands in for a command when the bridge is gone. The exit code of -1 makes the claim fail by the
// same rule as any other non-zero exit.
QCoro::Task<GuestCommandResult> noBridgeResult()
{
    co_return GuestCommandResult{u"VerificationGate has no LinuxBridge."_s, -1};
}

// Guest operations take no token: a cancel abandons the wait (throwing
// OperationCancelledError), the bridge's own limits end the operation.
template <class T>
QCoro::Task<T> abandonedOnCancel(std::function<QCoro::Task<T>()> operation, CancelToken cancel)
{
    // withTimeout() takes a limit in seconds, so a whole day is passed to keep it from ending the
    // wait before the operation's own limit does. What is wanted from it is the reaction to the
    // cancel token.
    constexpr double kNoLimitOfItsOwn = 24.0 * 3600;
    auto run = [operation](CancelToken) { return operation(); };
    QCoro::Task<T> racing = withTimeout<T>(kNoLimitOfItsOwn, std::move(run), cancel);
    co_return co_await racing;
}

// Runs one shell command in the guest, with `seconds` handed to the bridge as the limit. A cancel
// leaves this function by exception, while a missing bridge is reported as an ordinary result.
QCoro::Task<GuestCommandResult> gateGuestCommand(QPointer<LinuxBridge> bridge, QString command, int seconds,
                                             CancelToken cancel)
{
    // The bridge pointer is tested when the operation starts, not when it is built. The captures
    // are copies, so the operation does not depend on this function's parameters.
    std::function<QCoro::Task<GuestCommandResult>()> operation = [bridge, command, seconds]() {
        return bridge ? bridge->exec(command, seconds) : noBridgeResult();
    };
    QCoro::Task<GuestCommandResult> running = abandonedOnCancel<GuestCommandResult>(std::move(operation), cancel);
    co_return co_await running;
}

// The runners the gate knows, in the order they are preferred.
enum class TestRunner { npm, cargo, pytest, swift, go };

struct TestRunnerRule {
    QString file;
    TestRunner runner;
};

// The order is the preference: in a directory with both package.json and Cargo.toml, npm is
// chosen. The file names must also appear in the `ls` command of checkTest(), or their rule can
// never match there.
const QList<TestRunnerRule>& testRunnerRules()
{
    static const QList<TestRunnerRule> rules = {
        {u"package.json"_s, TestRunner::npm},  {u"Cargo.toml"_s, TestRunner::cargo}, {u"pytest.ini"_s, TestRunner::pytest},
        {u"pyproject.toml"_s, TestRunner::pytest}, {u"Package.swift"_s, TestRunner::swift}, {u"go.mod"_s, TestRunner::go},
    };
    return rules;
}

// Only the filtered run decides: a failing named test is never rescued by a
// run of something else.
QString filteredTestCommand(TestRunner runner, const QString& testName)
{
    // The name comes from the claim and is spliced into a shell command line, so it is quoted
    // first. Each command also folds stderr into stdout, because readRunnerCounts() sees one text
    // and some runners, Jest among them, print their summary on stderr.
    const QString name = shellQuote(testName);
    switch (runner) {
    case TestRunner::npm:
        return u"npm test -- --testNamePattern="_s + name + u" 2>&1"_s;
    case TestRunner::cargo:
        return u"cargo test "_s + name + u" 2>&1"_s;
    case TestRunner::pytest:
        return u"python3 -m pytest -k "_s + name + u" 2>&1"_s;
    case TestRunner::swift:
        return u"swift test --filter "_s + name + u" 2>&1"_s;
    case TestRunner::go:
        // -v is needed for the counting: without it go prints no "--- PASS" lines, and a passing
        // test would be reported as "no matching tests ran".
        return u"go test -v -run "_s + name + u" ./... 2>&1"_s;
    }
    return {};
}

using TestCounts = VerificationGate::TestCounts;

// Adds up the number captured by group 1 over all matches, so "2 passed" and "3 passed" in one
// text give 5. No match gives 0, which callers must tell apart from a missing summary themselves.
qint64 sumOfMatches(const QString& output, const QRegularExpression& pattern)
{
    qint64 sum = 0;
    for (QRegularExpressionMatchIterator it = pattern.globalMatch(output); it.hasNext();)
        sum += it.next().captured(1).toLongLong();
    return sum;
}

qint64 countOfMatches(const QString& output, const QRegularExpression& pattern)
{
    qint64 count = 0;
    // The iterator advances in the loop header; the body only counts.
    for (QRegularExpressionMatchIterator it = pattern.globalMatch(output); it.hasNext(); it.next())
        ++count;
    return count;
}

// What the runner's own summary says ran; nothing when it printed none.
std::optional<TestCounts> readRunnerCounts(TestRunner runner, const QString& output)
{
    TestCounts counts;
    switch (runner) {
    case TestRunner::npm: {
        // Jest's "Tests: 1 failed, 2 passed, 3 total"; mocha's "2 passing", "1 failing".
        static const QRegularExpression jest(u"^\\s*Tests:\\s+(.*)$"_s, QRegularExpression::MultilineOption);
        static const QRegularExpression passed(u"(\\d+) pass(?:ed|ing)\\b"_s);
        static const QRegularExpression failedCount(u"(\\d+) fail(?:ed|ing)\\b"_s);
        const QRegularExpressionMatch summary = jest.match(output);
        // With a Jest summary only the rest of its "Tests:" line is searched. Otherwise the "1
        // passed" of the "Test Suites:" line would be added to the tests. Without such a line, as
        // with mocha, the whole output is searched.
        const QString text = summary.hasMatch() ? summary.captured(1) : output;
        counts.passed = sumOfMatches(text, passed);
        counts.failed = sumOfMatches(text, failedCount);
        // Zeros mean different things here. A Jest line with only skipped tests returns 0 and 0,
        // which checkTest() words as "no matching tests ran"; output without any count at all
        // returns nothing, which becomes "no test summary".
        if (!summary.hasMatch() && counts.passed == 0 && counts.failed == 0)
            return std::nullopt;
        return counts;
    }
    case TestRunner::cargo: {
        static const QRegularExpression result(u"test result: \\w+\\. (\\d+) passed; (\\d+) failed"_s);
        bool seen = false;
        // Cargo prints one result line for each test binary, so the lines are added: "3 passed; 0
        // failed" followed by "0 passed; 0 failed" gives 3 and 0. `seen` separates real zeros from
        // output with no result line.
        for (QRegularExpressionMatchIterator it = result.globalMatch(output); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            counts.passed += match.captured(1).toLongLong();
            counts.failed += match.captured(2).toLongLong();
            seen = true;
        }
        return seen ? std::optional(counts) : std::nullopt;
    }
    case TestRunner::pytest: {
        // The closing line: "=== 1 failed, 2 passed, 3 deselected in 0.1s ===".
        static const QRegularExpression line(u"^=+ (.*\\bin [\\d.]+s.*) =+\\s*$"_s, QRegularExpression::MultilineOption);
        static const QRegularExpression passed(u"(\\d+) passed"_s);
        static const QRegularExpression failedCount(u"(\\d+) (?:failed|errors?)\\b"_s);
        QRegularExpressionMatch last;
        // The last matching line wins, because the closing line comes after anything the tests
        // themselves printed in the same shape.
        for (QRegularExpressionMatchIterator it = line.globalMatch(output); it.hasNext();)
            last = it.next();
        if (!last.hasMatch())
            return std::nullopt;
        // The example line above gives 2 passed and 1 failed; deselected tests count for neither.
        // Errors, such as a broken fixture, are counted as failures.
        counts.passed = sumOfMatches(last.captured(1), passed);
        counts.failed = sumOfMatches(last.captured(1), failedCount);
        return counts;
    }
    case TestRunner::swift: {
        static const QRegularExpression executed(u"Executed (\\d+) tests?, with (\\d+) failures?"_s);
        QRegularExpressionMatch last;
        // XCTest prints this line for each suite and again for the enclosing ones. The last is the
        // outermost, so adding them up would count tests twice.
        for (QRegularExpressionMatchIterator it = executed.globalMatch(output); it.hasNext();)
            last = it.next();
        if (!last.hasMatch())
            return std::nullopt;
        counts.failed = last.captured(2).toLongLong();
        // The first number includes the failing tests: "Executed 5 tests, with 2 failures" gives 3
        // passed and 2 failed.
        counts.passed = last.captured(1).toLongLong() - counts.failed;
        return counts;
    }
    case TestRunner::go: {
        static const QRegularExpression pass(u"^\\s*--- PASS: "_s, QRegularExpression::MultilineOption);
        static const QRegularExpression fail(u"^\\s*--- FAIL: "_s, QRegularExpression::MultilineOption);
        // Indented lines match too, so a test with two passing subtests counts as 3. Go has no
        // total to look for, so output without such lines returns 0 and 0 instead of nothing.
        counts.passed = countOfMatches(output, pass);
        counts.failed = countOfMatches(output, fail);
        return counts;
    }
    }
    return std::nullopt;
}

// The outer loop runs over the rules, not the files, so the table decides between several project
// files and the order of the listing has no effect.
std::optional<TestRunner> testRunnerFor(const QStringList& files)
{
    for (const TestRunnerRule& rule : testRunnerRules()) {
        if (files.contains(rule.file))
            return rule.runner;
    }
    return std::nullopt;
}

// Status and redirect target of one answer, read from its headers.
struct ReplyHead {
    // Empty until the headers have been read; checkURL() uses that to tell an answer from a
    // transport failure.
    std::optional<int> status;
    QUrl location;
};

} // namespace

// Like the other factories below, sets the kind and only the fields that kind uses. Code that
// reads a claim must therefore look at `kind` before any other field.
Claim Claim::fileExists(QString path)
{
    Claim claim;
    claim.kind = Kind::fileExists;
    claim.path = std::move(path);
    return claim;
}

Claim Claim::fileContains(QString path, QString substring)
{
    Claim claim;
    claim.kind = Kind::fileContains;
    claim.path = std::move(path);
    claim.substring = std::move(substring);
    return claim;
}

Claim Claim::commandSucceeds(QString cmd)
{
    Claim claim;
    claim.kind = Kind::commandSucceeds;
    claim.cmd = std::move(cmd);
    return claim;
}

Claim Claim::urlReturns(QString url, qint64 statusCode)
{
    Claim claim;
    claim.kind = Kind::urlReturns;
    claim.url = std::move(url);
    claim.statusCode = statusCode;
    return claim;
}

Claim Claim::testPasses(QString testName)
{
    Claim claim;
    claim.kind = Kind::testPasses;
    claim.testName = std::move(testName);
    return claim;
}

// One line for the model and the check records. The searched text is cut at 40 and the command at
// 80, so long commands with the same beginning can share a summary; paths, addresses and test
// names stand in full.
QString Claim::summary() const
{
    switch (kind) {
    case Kind::fileExists:
        return u"fileExists("_s + path + u')';
    case Kind::fileContains:
        return u"fileContains("_s + path + u", \""_s + cutSummary(substring, 40) + u"\")"_s;
    case Kind::commandSucceeds:
        return u"commandSucceeds(\""_s + cutSummary(cmd, 80) + u"\")"_s;
    case Kind::urlReturns:
        return u"urlReturns("_s + url + u", "_s + QString::number(statusCode) + u')';
    case Kind::testPasses:
        return u"testPasses("_s + testName + u')';
    }
    return {};
}

VerificationScope VerificationScope::autonomousTask(QUuid taskID, QString taskDescription)
{
    VerificationScope scope;
    scope.kind = Kind::autonomousTask;
    scope.taskID = taskID;
    scope.taskDescription = std::move(taskDescription);
    return scope;
}

VerificationScope VerificationScope::autonomousReview(QString goal)
{
    VerificationScope scope;
    scope.kind = Kind::autonomousReview;
    scope.goal = std::move(goal);
    return scope;
}

VerificationScope VerificationScope::chatTurn()
{
    return VerificationScope();
}

// These strings are written to the event log's "scope" field by logVerification(), so they are
// stored data, not display text.
QString VerificationScope::loggedName() const
{
    switch (kind) {
    case Kind::autonomousTask:
        return u"autonomous_task"_s;
    case Kind::autonomousReview:
        return u"autonomous_review"_s;
    case Kind::chatTurn:
        return u"chat_turn"_s;
    }
    return {};
}

// A guard is set from the start because checkURL() calls it for every address without first asking
// whether one was given.
VerificationGate::VerificationGate(QObject* parent) : QObject(parent), m_urlGuard(&BrowserURLGuard::validateURL) {}

VerificationGate::~VerificationGate() = default;

void VerificationGate::setLinuxBridge(LinuxBridge* bridge)
{
    m_linuxBridge = bridge;
}

void VerificationGate::setEventStore(const std::shared_ptr<AgentEventStore>& eventStore)
{
    m_eventStore = eventStore;
}

void VerificationGate::setURLSession(QNetworkAccessManager* session)
{
    m_urlSession = session;
}

void VerificationGate::setVMState(VMState* state)
{
    m_vmState = state;
}

void VerificationGate::setURLGuard(URLGuard guard)
{
    m_urlGuard = std::move(guard);
}

// Replaces a session that is still open, and the new one starts with no results, so the attempt
// count in the log starts again at 1.
void VerificationGate::beginSession(VerificationScope scope, std::optional<QUuid> conversationID)
{
    m_activeSession = std::make_shared<VerificationSession>(std::move(scope), std::move(conversationID));
    emit activeSessionChanged();
}

void VerificationGate::endSession()
{
    // Ending twice does nothing the second time; the signal is sent only when a session was really
    // closed.
    if (!m_activeSession)
        return;
    m_activeSession.reset();
    emit activeSessionChanged();
}

std::optional<bool> VerificationGate::shadowMode() const
{
    // A state set through setVMState() wins over the one the bridge offers. With neither, the
    // answer is "unknown", which uncheckable() treats differently from "off".
    VMState* state = m_vmState ? m_vmState.data() : (m_linuxBridge ? m_linuxBridge->vmState() : nullptr);
    if (!state)
        return std::nullopt;
    return state->shadowMode();
}

// Returns the refusal for a claim that cannot be judged now, or nothing when it may be checked.
// check() asks before and after the work, since both the bridge and shadow mode can change during
// the wait.
std::optional<ClaimResult> VerificationGate::uncheckable(const Claim& claim) const
{
    // Addresses are fetched through the gate's own network session, so they are the one kind that
    // can do without the guest.
    const bool needsGuest = claim.kind != Claim::Kind::urlReturns;
    if (needsGuest && !m_linuxBridge) {
        static const QHash<Claim::Kind, QString> details = {
            {Claim::Kind::fileExists, u"VerificationGate has no LinuxBridge; cannot check file existence."_s},
            {Claim::Kind::fileContains, u"VerificationGate has no LinuxBridge; cannot read file."_s},
            {Claim::Kind::commandSucceeds, u"VerificationGate has no LinuxBridge; cannot run command."_s},
            {Claim::Kind::testPasses, u"VerificationGate has no LinuxBridge; cannot run tests."_s},
        };
        return failedResult(claim, u"linux bridge unavailable"_s, details.value(claim.kind));
    }
    // In shadow mode nothing the agent did really happened, and commands
    // only report what they would have run: no claim can be shown true.
    const std::optional<bool> shadow = shadowMode();
    // An unknown shadow mode falls back to `needsGuest`: a file, command or test claim is refused,
    // an address claim goes on. A known mode decides for both, so shadow mode on refuses addresses
    // too.
    if (shadow.value_or(needsGuest)) {
        return failedResult(claim, u"shadow mode"_s,
                      shadow ? u"Shadow mode is on: nothing runs for real, so no claim can be checked."_s
                             : u"The workspace's shadow mode cannot be read, so no claim can be checked."_s);
    }
    return std::nullopt;
}

QCoro::Task<ClaimResult> VerificationGate::check(Claim claim, CancelToken cancel)
{
    if (cancel.isCancelled())
        co_return cancelledClaim(claim);
    if (std::optional<ClaimResult> refused = uncheckable(claim))
        co_return *refused;
    ClaimResult result;
    try {
        QCoro::Task<ClaimResult> checking = runCheck(claim, cancel);
        result = co_await checking;
    } catch (const OperationCancelledError&) {
        // abandonedOnCancel() leaves by this exception; here it becomes a normal failed result, so
        // verify() needs no handler for it.
        co_return cancelledClaim(claim);
    }
    // A check that ended after a cancel, or under a shadow mode switched on
    // meanwhile, proves nothing.
    if (cancel.isCancelled())
        co_return cancelledClaim(claim);
    if (std::optional<ClaimResult> refused = uncheckable(claim))
        co_return *refused;
    co_return result;
}

// Expects that check() has just let the claim through: the file cases use the bridge without
// testing it. Cancels pass out as exceptions or as cancelled results, and check() handles both.
QCoro::Task<ClaimResult> VerificationGate::runCheck(Claim claim, CancelToken cancel)
{
    // A local copy, so one check stays with the bridge it began with even if setLinuxBridge() is
    // called while it waits.
    QPointer<LinuxBridge> bridge = m_linuxBridge;
    ClaimResult result;
    switch (claim.kind) {
    case Claim::Kind::fileExists:
        try {
            std::function<QCoro::Task<LinuxFileInfo>()> operation = [bridge, path = claim.path] {
                return bridge->stat(path);
            };
            QCoro::Task<LinuxFileInfo> stating = abandonedOnCancel<LinuxFileInfo>(std::move(operation), cancel);
            const LinuxFileInfo info = co_await stating;
            result = ClaimResult{claim, true, u"exists ("_s + QString::number(info.size) + u" bytes)"_s, std::nullopt};
        } catch (const OperationCancelledError&) {
            // Passed on to check(), which reports a cancelled claim instead of a missing file.
            throw;
        } catch (const std::exception& error) {
            // Whatever error stat() raised ends here, so the detail carries its text to show what
            // really happened.
            result = failedResult(claim, u"not found"_s, QString::fromUtf8(error.what()));
        }
        break;
    case Claim::Kind::fileContains:
        try {
            std::function<QCoro::Task<QString>()> operation = [bridge, path = claim.path] {
                return bridge->readFile(path);
            };
            QCoro::Task<QString> reading = abandonedOnCancel<QString>(std::move(operation), cancel);
            const QString text = co_await reading;
            // The comparison is exact and case-sensitive. When it fails, the length of the text
            // goes into the detail, which tells an empty file from one with other content.
            if (text.contains(claim.substring))
                result = ClaimResult{claim, true, u"match found"_s, std::nullopt};
            else
                result = failedResult(claim, u"substring not present"_s,
                                u"File length: "_s + QString::number(characterCount(text)) + u" chars."_s);
        } catch (const OperationCancelledError&) {
            throw;
        } catch (const std::exception& error) {
            result = failedResult(claim, u"read failed"_s, QString::fromUtf8(error.what()));
        }
        break;
    case Claim::Kind::commandSucceeds: {
        QCoro::Task<GuestCommandResult> running = gateGuestCommand(bridge, claim.cmd, commandTimeLimitSeconds, cancel);
        const GuestCommandResult run = co_await running;
        // Only exit code 0 passes; 2, for example, is reported as "exit 2". The end of the output
        // is attached in both cases.
        result = ClaimResult{claim, run.exitCode == 0, u"exit "_s + QString::number(run.exitCode), outputTail(run.output, 160)};
        break;
    }
    case Claim::Kind::urlReturns: {
        QCoro::Task<ClaimResult> fetching = checkURL(claim, cancel);
        result = co_await fetching;
        break;
    }
    case Claim::Kind::testPasses: {
        QCoro::Task<ClaimResult> testing = checkTest(claim, cancel);
        result = co_await testing;
        break;
    }
    }
    co_return result;
}

// Works in two guest commands: the first finds out which project files exist, the second runs the
// named test with the matching runner. The test passes only if the exit code and the runner's own
// counts agree.
QCoro::Task<ClaimResult> VerificationGate::checkTest(Claim claim, CancelToken cancel)
{
    QPointer<LinuxBridge> bridge = m_linuxBridge;
    // `ls` prints the names that exist and exits non-zero if even one is missing, which is the
    // usual case. The exit code is therefore ignored and only the names are read.
    QCoro::Task<GuestCommandResult> listing = gateGuestCommand(
        bridge, u"ls package.json Cargo.toml pytest.ini pyproject.toml Package.swift go.mod 2>/dev/null"_s,
        runnerDetectionTimeLimitSeconds, cancel);
    const GuestCommandResult listed = co_await listing;
    // Without this test, a bridge lost during the listing would look like a project with no test
    // runner.
    if (!bridge || cancel.isCancelled())
        co_return cancelledClaim(claim);
    QStringList files;
    for (const QString& line : listed.output.split(u'\n')) {
        if (const QString file = line.trimmed(); !file.isEmpty())
            files.append(file);
    }
    const std::optional<TestRunner> runner = testRunnerFor(files);
    if (!runner) {
        co_return failedResult(claim, u"no test runner detected"_s,
                         u"No package.json/Cargo.toml/pyproject.toml/Package.swift/go.mod found in cwd."_s);
    }
    QCoro::Task<GuestCommandResult> testing =
        gateGuestCommand(bridge, filteredTestCommand(*runner, claim.testName), testTimeLimitSeconds, cancel);
    const GuestCommandResult run = co_await testing;
    const std::optional<QString> detail = outputTail(run.output, 400);
    if (run.exitCode != 0)
        co_return failedResult(claim, u"exit "_s + QString::number(run.exitCode), detail);
    // A zero exit alone is no proof: a filter that matches nothing exits 0
    // with nothing run.
    const std::optional<TestCounts> counts = readRunnerCounts(*runner, run.output);
    if (!counts)
        co_return failedResult(claim, u"no test summary"_s, detail);
    // The counts can overrule a zero exit, for instance when a wrapper script swallows the
    // runner's exit code.
    if (counts->failed > 0)
        co_return failedResult(claim, QString::number(counts->failed) + u" failed"_s, detail);
    // A cargo run that reports "0 passed; 0 failed" for a misspelt name exits 0 and is stopped
    // here.
    if (counts->passed < 1)
        co_return failedResult(claim, u"no matching tests ran"_s, detail);
    co_return ClaimResult{claim, true, u"tests passed"_s, detail};
}

QCoro::Task<ClaimResult> VerificationGate::checkURL(Claim claim, CancelToken cancel)
{
    // Strict parsing refuses a malformed address instead of repairing it. An address without a
    // scheme, such as "localhost/health", is relative and is refused as well.
    QUrl url(claim.url, QUrl::StrictMode);
    if (claim.url.isEmpty() || !url.isValid() || url.isRelative())
        co_return failedResult(claim, u"invalid url"_s);
    QPointer<QNetworkAccessManager> session = m_urlSession;
    const URLGuard guard = m_urlGuard;
    // The bound is inclusive because the first request is not a redirect: a limit of 2 would allow
    // three requests.
    for (int hop = 0; hop <= maxRedirects; ++hop) {
        // Every address, the first and each redirect's, passes the guard.
        try {
            QCoro::Task<void> guarding = guard(url);
            co_await guarding;
        } catch (const std::exception& error) {
            co_return failedResult(claim, u"address refused"_s, QString::fromUtf8(error.what()));
        }
        if (cancel.isCancelled())
            co_return cancelledClaim(claim);
        if (!session)
            co_return failedResult(claim, u"request failed"_s, u"No HTTP session to send the request with."_s);

        HttpRequest request = HttpRequest::get(url, std::chrono::seconds(urlTimeLimitSeconds));
        // Qt would otherwise follow redirects by itself, and their targets would be requested
        // without passing the guard.
        request.request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        co_await SecretRedaction::whenKnownSecretsLoaded();
        if (cancel.isCancelled())
            co_return cancelledClaim(claim);
        NetworkReplyPointer reply(request.send(*session));
        // Shared by the signal handler and this coroutine: the handler fills it in while the
        // coroutine waits, and the values are read after the reply has been aborted.
        auto answer = std::make_shared<ReplyHead>();
        QNetworkReply* pending = reply.get();
        // Only the status line and headers matter: stop once they are in.
        connect(pending, &QNetworkReply::metaDataChanged, pending, [pending, answer] {
            // The signal can come more than once for a reply; the first status read is kept.
            if (answer->status)
                return;
            answer->status = httpStatusOf(*pending);
            const QVariant target = pending->attribute(QNetworkRequest::RedirectionTargetAttribute);
            // The target may be relative, so it is resolved against the address that answered:
            // "/b" sent by host/a becomes host/b.
            if (target.isValid())
                answer->location = pending->url().resolved(target.toUrl());
            // Queued: aborting inside the reply's own signal makes it report
            // its end twice.
            if (answer->status)
                QMetaObject::invokeMethod(
                    pending, [pending] { if (!pending->isFinished()) pending->abort(); }, Qt::QueuedConnection);
        });
        {
            // The registration lives only in this block, so a later cancel has no hold on a reply
            // whose wait is over.
            const CancelToken::Registration aborting = abortOnCancel(cancel, pending);
            co_await qCoro(pending).waitForFinished();
        }
        if (cancel.isCancelled())
            co_return cancelledClaim(claim);
        // A reply stopped on purpose after its headers also ends in an error. Its status is
        // already set, so it skips the transport test; only a reply that brought no status can
        // fail here.
        if (!answer->status) {
            if (failedInTransport(*reply))
                co_return failedResult(claim, u"request failed"_s, HttpTransportError::fromReply(*reply).message());
            answer->status = httpStatusOf(*reply).value_or(-1);
        }
        const int status = *answer->status;
        // Other codes in the 300 range, such as 304, are not followed but compared with the claim
        // like any final status.
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // A redirect with a target is followed whatever the claim expects, so the claim is
        // compared with the status at the end of the chain. The next round guards the new address
        // before requesting it.
        if (redirect && answer->location.isValid()) {
            url = answer->location;
            continue;
        }
        if (status == claim.statusCode)
            co_return ClaimResult{claim, true, u"HTTP "_s + QString::number(status), std::nullopt};
        co_return failedResult(claim, u"HTTP "_s + QString::number(status),
                         u"Expected "_s + QString::number(claim.statusCode) + u", got "_s + QString::number(status)
                             + u'.');
    }
    // Reached only when the last request allowed was itself answered with a redirect.
    co_return failedResult(claim, u"request failed"_s,
                     u"More than "_s + QString::number(maxRedirects) + u" redirects."_s);
}

QCoro::Task<Verification> VerificationGate::verify(QList<Claim> claims, CancelToken cancel)
{
    // The gate can be destroyed while a check is waiting. Members may be touched after a wait only
    // if this pointer is still set.
    QPointer<VerificationGate> self(this);
    Verification verification;
    for (const Claim& claim : claims) {
        ClaimResult result;
        if (!self) {
            result = cancelledClaim(claim);
        } else {
            QCoro::Task<ClaimResult> checking = check(claim, cancel);
            result = co_await checking;
        }
        switch (claim.kind) {
        case Claim::Kind::fileExists:
            verification.artifactsExist.insert(claim.path, result.passed);
            break;
        case Claim::Kind::fileContains:
            // The entry holds the claim's verdict, not bare presence: a file that was read but
            // lacks the text is entered as false.
            verification.artifactsExist.insert(claim.path, result.passed);
            verification.acceptanceChecks.append({claim.summary(), result.passed, result.actual});
            break;
        case Claim::Kind::commandSucceeds:
        case Claim::Kind::urlReturns:
            verification.acceptanceChecks.append({claim.summary(), result.passed, result.actual});
            break;
        case Claim::Kind::testPasses:
            verification.testsRun.append({claim.testName, result.passed, result.actual});
            break;
        }
        // Moved last, because the records above still read from `result`.
        verification.results.append(std::move(result));
    }
    // all_of() is true for an empty list, so the first test is what keeps a call without claims
    // from passing.
    verification.overallPass = !verification.results.isEmpty()
        && std::all_of(verification.results.cbegin(), verification.results.cend(),
                       [](const ClaimResult& result) { return result.passed; });
    // The verdict still goes back to the caller, but the session and the event store are members
    // and can no longer be reached.
    if (!self)
        co_return verification;
    // Must come before the logging: the first verification of a session is then logged as attempt
    // 1, the second as 2.
    if (m_activeSession)
        m_activeSession->results.append(verification);
    logVerification(verification);
    co_return verification;
}

void VerificationGate::logVerification(const Verification& verification) const
{
    // The store is not kept alive by the gate; once it is gone, nothing is logged and the
    // verification itself is unaffected.
    const std::shared_ptr<AgentEventStore> store = m_eventStore.lock();
    if (!store)
        return;
    const qsizetype passed = std::count_if(verification.results.cbegin(), verification.results.cend(),
                                           [](const ClaimResult& result) { return result.passed; });
    AgentEvent event = AgentEvent::make(AgentEventType::critique, EventLogLevel::userFacing);
    event.toolName = u"verify_completion"_s;
    event.outputStatus = verification.overallPass;
    if (!verification.overallPass)
        event.errorCode = u"VERIFICATION_FAILED"_s;
    // With three claims of which two passed, this records claims 3, passed 2, failed 1 and
    // overall_pass false. Without a session the scope is "unknown" and the attempt is 1.
    event.metadata = encodeEventMetadata({
        {u"scope"_s, m_activeSession ? m_activeSession->scope.loggedName() : u"unknown"_s},
        {u"claims"_s, QString::number(verification.results.size())},
        {u"passed"_s, QString::number(passed)},
        {u"failed"_s, QString::number(verification.results.size() - passed)},
        {u"overall_pass"_s, verification.overallPass ? u"true"_s : u"false"_s},
        {u"attempt"_s, QString::number(m_activeSession ? m_activeSession->results.size() : 1)},
    });
    if (m_activeSession && m_activeSession->conversationID)
        event.conversationID = uuidText(*m_activeSession->conversationID);
    store->log(event);
}

// Gives access to the count parsing without running anything. A file name not in the rules and
// output without a summary both return nothing.
std::optional<VerificationGate::TestCounts> VerificationGate::readTestCounts(const QString& projectFile,
                                                                            const QString& output)
{
    const std::optional<TestRunner> runner = testRunnerFor({projectFile});
    return runner ? readRunnerCounts(*runner, output) : std::nullopt;
}

QString VerificationGate::failureFeedback(const QList<ClaimResult>& results)
{
    QStringList lines;
    const qsizetype failedCount =
        std::count_if(results.cbegin(), results.cend(), [](const ClaimResult& result) { return !result.passed; });
    lines << u"[Verification Gate] verify_completion failed."_s
          << QString::number(failedCount) + u" of "_s + QString::number(results.size())
                 + u" claim(s) did not pass."_s
          << QString();
    // Numbers the failures, not the claims: when the second and third of three claims fail, they
    // are listed as 1 and 2.
    int number = 0;
    for (const ClaimResult& result : results) {
        if (result.passed)
            continue;
        lines << QString::number(++number) + u". "_s + result.claim.summary() + u" \u2192 "_s + result.actual;
        if (result.detail)
            lines << u"   detail: "_s + *result.detail;
    }
    lines << QString()
          << u"Fix each failing claim above, then call verify_completion again with the same claims to re-check. Do "
             u"not say the task is done until verify_completion returns overallPass=true."_s;
    return lines.join(u'\n');
}
