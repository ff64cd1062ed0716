/*
 * Carries commands from the app to the Linux guest, booting it on demand. A command given to exec
 * is first answered by shadow mode, then waits for ensureRunning, and goes through run and
 * runUnprepared to the VM. Each boot has a serial number, and the preparation step must succeed
 * for that number before run lets commands through. Many methods are coroutines during which the
 * bridge itself may be destroyed, so they hold a QPointer to it and test that after waiting,
 * before touching members again.
 */
#include "vm/bridge/LinuxBridge.h"

#include "branching/BranchTracker.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/SignalWait.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/BootImageLocation.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/guest/LinuxVMError.h"
#include "vm/shell/VMShellSession.h"

#include <QDir>
#include <QTextBoundaryFinder>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <chrono>

LinuxBridge::LinuxBridge(LinuxVM* linuxVM, QString sharedDirectory, LinuxBootManager* bootManager, QObject* parent)
    : QObject(parent), m_linuxVM(linuxVM), m_bootManager(bootManager), m_sharedFolder(std::move(sharedDirectory))
{
    if (m_linuxVM) {
        // As a QObject child, the VM is deleted along with the bridge.
        m_linuxVM->setParent(this);
        // Ready means commands reach the guest: not after QEMU has ended.
        connect(m_linuxVM, &LinuxVM::statusChanged, this, [this] {
            // Failure and warning texts describe the running guest, so they are cleared with
            // readiness once it stops.
            if (m_linuxVM && !m_linuxVM->isRunning()) {
                setReady(false);
                setPreparationFailure({});
                setPreparationWarning({});
            }
        });
        // A restarted runner serves the same boot: ready again at once. A
        // guest booted again needs its preparation first.
        connect(m_linuxVM, &LinuxVM::recovered, this, [this] {
            // The other branch goes through ensureRunning, which prepares the new boot and only
            // then sets ready.
            if (m_linuxVM && m_linuxVM->isRunning() && isBootPrepared())
                setReady(true);
            else
                runDetached(bootFailureText(), lcVm, QStringLiteral("LinuxBridge: preparing the guest after a recovery"));
        });
    }
    if (m_bootManager)
        m_bootManager->setParent(this);
}

LinuxBridge::~LinuxBridge() = default;

LinuxVM* LinuxBridge::linuxVM() const
{
    return m_linuxVM;
}

LinuxBootManager* LinuxBridge::bootManager() const
{
    return m_bootManager;
}

BranchTracker* LinuxBridge::branchTracker() const
{
    return m_branchTracker;
}

QString LinuxBridge::homeDir() const
{
    return QString::fromLatin1(GuestPath::kHomeDirectory);
}

void LinuxBridge::setVMState(VMState* vmState)
{
    m_vmState = vmState;
    m_vmStateAttached = vmState != nullptr;
}

VMState* LinuxBridge::vmState() const
{
    return m_vmState;
}

void LinuxBridge::setBranchTracker(BranchTracker* tracker)
{
    m_branchTracker = tracker;
}

// Signals only a real change, so callers may set the same value repeatedly, as ensureRunning does
// each time it finds the guest running.
void LinuxBridge::setReady(bool ready)
{
    if (m_isReady == ready)
        return;
    m_isReady = ready;
    emit isReadyChanged();
}

// An empty text means there is no failure to show.
void LinuxBridge::setPreparationFailure(const QString& failure)
{
    if (m_preparationFailure == failure)
        return;
    m_preparationFailure = failure;
    emit preparationFailureChanged();
}

void LinuxBridge::setPreparationWarning(const QString& warning)
{
    if (m_preparationWarning == warning)
        return;
    m_preparationWarning = warning;
    emit preparationWarningChanged();
}

// Returns false both when no repair is set and when the repair throws a standard exception, so a
// caller cannot tell the two apart except by the log.
QCoro::Task<bool> LinuxBridge::repairPreparation()
{
    if (!m_preparationRepair)
        co_return false;
    // The copy keeps the callable, and whatever it captured, alive while the coroutine is
    // suspended, even if the member is replaced meanwhile.
    const PreparationRepair repair = m_preparationRepair;
    try {
        co_return co_await repair();
    } catch (const std::exception& error) {
        qCWarning(lcVm) << "LinuxBridge: the repair failed —" << error.what();
        co_return false;
    }
}

void LinuxBridge::setBooting(bool booting)
{
    if (m_isBooting == booting)
        return;
    m_isBooting = booting;
    emit isBootingChanged();
}

QString LinuxBridge::resolvePath(QStringView path) const
{
    return GuestPath::resolve(path);
}

QString LinuxBridge::requirePath(QStringView path) const
{
    // A blank path would mean the home folder: never let "" stand for it.
    if (GuestPath::isBlank(path))
        throw LinuxBridgeError(LinuxBridgeError::Code::pathEmpty);
    // A Unix path cannot contain a NUL: it would end the string early and name a different file.
    if (path.contains(QChar(0)))
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, QStringLiteral("Invalid path: it contains a NUL character"));
    return resolvePath(path);
}

// ---------------------------------------------------------------------------
// Shadow mode

LinuxBridge::Shadow LinuxBridge::shadowState() const
{
    // Unknown is kept apart from off so that callers refuse a change when the state cannot be
    // read, instead of carrying it out.
    if (!m_vmStateAttached || !m_vmState)
        return Shadow::unknown;
    return m_vmState->shadowMode() ? Shadow::on : Shadow::off;
}

QString LinuxBridge::shadowUnknownText()
{
    return QStringLiteral("Shadow mode cannot be checked: the workspace state is not available. Nothing was changed.");
}

// True tells the caller to leave the change undone because shadow mode is on, and false to go
// ahead. An unreadable state throws, so it can be mistaken for neither.
bool LinuxBridge::shadowedMutation(const QString& logLine) const
{
    switch (shadowState()) {
    case Shadow::off:
        return false;
    case Shadow::on:
        qCInfo(lcAssistant).noquote() << logLine;
        return true;
    case Shadow::unknown:
        break;
    }
    qCWarning(lcAssistant) << "LinuxBridge: refused a change, the shadow-mode state cannot be read";
    throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, shadowUnknownText());
}

QString LinuxBridge::shadowSummary(const QString& text)
{
    return RedactedPreview::elided(text.trimmed(), 200);
}

// ---------------------------------------------------------------------------
// Booting on demand

QCoro::Task<void> LinuxBridge::ensureRunning()
{
    QPointer<LinuxBridge> self(this);
    if (!m_linuxVM)
        throw LinuxBridgeError(LinuxBridgeError::Code::vmNotReady, QStringLiteral("the Linux VM was not built"));
    // A running guest may still be unprepared, for example after a reboot. prepareBoot returns at
    // once when this boot is already done.
    if (m_linuxVM->isRunning()) {
        co_await prepareBoot();
        if (self)
            setReady(true);
        co_return;
    }
    // Another caller is booting the guest: wait for that boot instead of
    // racing it into commands the console would refuse.
    if (m_linuxVM->status() == LinuxVMStatus::booting || m_linuxVM->status() == LinuxVMStatus::recovering) {
        QPointer<LinuxVM> vm = m_linuxVM;
        while (vm && (vm->status() == LinuxVMStatus::booting || vm->status() == LinuxVMStatus::recovering)) {
            // The time limit only makes the loop look at the status again; it does not give up on
            // the boot.
            co_await SignalWait(vm.data(), &LinuxVM::statusChanged).within(std::chrono::seconds(5));
            if (!self)
                co_return;
        }
        // If the other caller's boot ended without a running guest, control falls through and this
        // call tries to boot it itself.
        if (vm && vm->isRunning()) {
            co_await prepareBoot();
            if (self)
                setReady(true);
            co_return;
        }
    }
    // The comma operator runs checkBootImages first, so isReady is asked after a fresh check, not
    // after one from app start.
    if (!m_bootManager || (m_bootManager->checkBootImages(), !m_bootManager->isReady())) {
        const QString folder = m_bootManager ? m_bootManager->vmDirectory() : m_linuxVM->vmDirectory();
        // A non-empty log path means the images are still being made, which calls for waiting
        // rather than for placing files by hand.
        if (const QString log = bootImagesBuildLog(folder); !log.isEmpty())
            throw LinuxBridgeError(LinuxBridgeError::Code::vmNotReady,
                                   QStringLiteral("The boot images are still being built; progress in ") + log);
        throw LinuxBridgeError(LinuxBridgeError::Code::vmNotReady,
                               QStringLiteral("Boot images not found. Place vmlinuz and rootfs.img in ") + folder);
    }
    setBooting(true);
    try {
        co_await m_linuxVM->start();
        // start() may return without an exception and still leave the guest not running, so the
        // status is checked and turned into an error here.
        if (self && (!m_linuxVM || !m_linuxVM->isRunning())) {
            const QString status = m_linuxVM ? m_linuxVM->statusText() : QStringLiteral("gone");
            throw LinuxBridgeError(LinuxBridgeError::Code::vmNotReady, QStringLiteral("the VM is %1").arg(status));
        }
        if (self)
            co_await prepareBoot();
    } catch (...) {
        // The flag is cleared before the error travels on, so a failed start or preparation does
        // not leave the bridge marked as booting.
        if (self)
            setBooting(false);
        throw;
    }
    if (!self)
        co_return;
    // Set only after prepareBoot has returned, because ready promises that commands can reach the
    // guest.
    setReady(true);
    // Made on the first boot this bridge performs and kept for later ones; execInSession uses it
    // from then on.
    if (!m_shellSession)
        m_shellSession = std::make_unique<VMShellSession>(*this);
    co_await refreshFileTree(homeDir(), 2);
    if (self)
        setBooting(false);
}

void LinuxBridge::setBootPreparation(BootPreparation step)
{
    m_bootPreparation = std::move(step);
    // A failure of the step replaced says nothing about the new one.
    setPreparationFailure({});
}

// Without a preparation step, every boot counts as prepared. With one, the serial of the last
// prepared boot must match the current one: if 3 was prepared and the guest is now at 4, the
// answer is false until prepareBoot has run again.
bool LinuxBridge::isBootPrepared() const
{
    return !m_bootPreparation || (m_linuxVM && m_preparedBoot == m_linuxVM->bootSerial());
}

// Runs the preparation step for the current boot, one caller at a time, and throws when the step
// keeps failing on a guest that is still running the same boot. The outer loop starts over when
// the guest was booted again meanwhile, and ends quietly when it stopped or no step is set.
QCoro::Task<void> LinuxBridge::prepareBoot()
{
    QPointer<LinuxBridge> self(this);
    constexpr int kAttempts = 3;
    while (self && m_bootPreparation && m_linuxVM && m_linuxVM->isRunning()) {
        const quint64 boot = m_linuxVM->bootSerial();
        if (m_preparedBoot == boot)
            co_return;
        // A waiting caller goes back to the top afterwards: it returns if the boot is now
        // prepared, and otherwise makes its own round of attempts.
        if (m_preparing) {
            co_await SignalWait(this, &LinuxBridge::bootPreparationEnded).within(std::chrono::seconds(30));
            continue;
        }
        m_preparing = true;
        bool prepared = false;
        for (int attempt = 1; attempt <= kAttempts && !prepared; ++attempt) {
            // The pause grows with each retry: 1000 ms before the second attempt and 1500 ms
            // before the third.
            if (attempt > 1)
                co_await QCoro::sleepFor(std::chrono::milliseconds(500 * attempt));
            if (!self)
                co_return;
            // The guest may have stopped or rebooted during the pause. Further attempts would then
            // no longer concern the boot this round began with.
            if (!m_bootPreparation || !m_linuxVM || !m_linuxVM->isRunning() || m_linuxVM->bootSerial() != boot)
                break;
            // Copied so that the callable outlives its own coroutine even if setBootPreparation
            // replaces the member during the wait.
            const BootPreparation step = m_bootPreparation;
            prepared = co_await step();
            if (!self)
                co_return;
            if (!prepared)
                qCWarning(lcVm) << "LinuxBridge: boot preparation failed, attempt" << attempt << "of" << kAttempts;
        }
        // Must be reset before bootPreparationEnded is emitted, or a woken caller would find it
        // still set and wait again.
        m_preparing = false;
        // Records the serial read before the step ran. If the guest rebooted during the step, the
        // numbers differ and the loop prepares the new boot.
        if (prepared && m_linuxVM)
            m_preparedBoot = boot;
        // Only a step that failed on the same, still running boot counts as a failure; a guest
        // that stopped or rebooted clears the text instead.
        const bool failed = !prepared && m_bootPreparation && m_linuxVM && m_linuxVM->isRunning() && m_linuxVM->bootSerial() == boot;
        const QString failure = QStringLiteral("the guest firewall could not be set up; no command runs until it is");
        setPreparationFailure(failed ? failure : QString());
        emit bootPreparationEnded();
        if (failed)
            throw LinuxBridgeError(LinuxBridgeError::Code::vmNotReady, failure);
    }
}

// For the preparation step itself. Going through run would wait in prepareBoot for the very
// preparation that is issuing the command, and never finish.
QCoro::Task<GuestCommandResult> LinuxBridge::execForBootPreparation(QString command, int timeoutSeconds)
{
    auto task = runUnprepared(std::move(command), QStringList(), timeoutSeconds);
    co_return co_await task;
}

// ---------------------------------------------------------------------------
// Commands

QCoro::Task<GuestCommandResult> LinuxBridge::run(QString command, int timeoutSeconds)
{
    auto task = run(std::move(command), QStringList(), timeoutSeconds);
    co_return co_await task;
}

// Does not look at shadow mode, which exec does before calling it. A failed preparation comes back
// as exit code -1 with the reason as output, not as an exception.
QCoro::Task<GuestCommandResult> LinuxBridge::run(QString command, QStringList arguments, int timeoutSeconds,
                                                 bool shown)
{
    if (!m_linuxVM)
        co_return GuestCommandResult{QStringLiteral("Linux VM not ready: the Linux VM was not built"), -1};
    // Nothing but the preparation itself reaches a guest whose firewall is
    // not in yet.
    if (!isBootPrepared()) {
        try {
            co_await prepareBoot();
        } catch (const LinuxBridgeError& error) {
            co_return GuestCommandResult{error.description(), -1};
        }
    }
    co_return co_await runUnprepared(std::move(command), std::move(arguments), timeoutSeconds, shown);
}

QCoro::Task<GuestCommandResult> LinuxBridge::runUnprepared(QString command, QStringList arguments, int timeoutSeconds,
                                                           bool shown)
{
    if (!m_linuxVM)
        co_return GuestCommandResult{QStringLiteral("Linux VM not ready: the Linux VM was not built"), -1};
    co_return co_await m_linuxVM->runCommand(std::move(command), std::move(arguments), timeoutSeconds, shown);
}

// An empty optional means the command should really run. Shadow mode answers with exit code 0, so
// the caller sees a success, while an unreadable state gives -1. Unlike shadowedMutation, this
// never throws for it, since command callers expect a result.
std::optional<GuestCommandResult> LinuxBridge::shadowCommandAnswer(const QString& shadowText) const
{
    switch (shadowState()) {
    case Shadow::on:
        return GuestCommandResult{shadowText, 0};
    case Shadow::unknown:
        qCWarning(lcAssistant) << "LinuxBridge: refused a command, the shadow-mode state cannot be read";
        return GuestCommandResult{shadowUnknownText(), -1};
    case Shadow::off:
        break;
    }
    return std::nullopt;
}

// Turns the exceptions of ensureRunning into text, with an empty string for success, so exec can
// return the reason as ordinary output.
QCoro::Task<QString> LinuxBridge::bootFailureText()
{
    try {
        co_await ensureRunning();
    } catch (const LinuxBridgeError& error) {
        co_return error.description();
    } catch (const LinuxVMError& error) {
        co_return error.description();
    } catch (const std::exception& error) {
        co_return QString::fromUtf8(error.what());
    }
    co_return QString();
}

QCoro::Task<GuestCommandResult> LinuxBridge::exec(QString command, int timeoutSeconds)
{
    auto task = exec(std::move(command), QStringList(), timeoutSeconds);
    co_return co_await task;
}

QCoro::Task<GuestCommandResult> LinuxBridge::exec(QString command, QStringList arguments, int timeoutSeconds,
                                                  bool shown)
{
    // Answered before the boot, so a command in shadow mode does not start the guest.
    if (std::optional<GuestCommandResult> answer = shadowCommandAnswer(QStringLiteral("[SHADOW] Would have run: ") + shadowSummary(command)))
        co_return *answer;
    const QString failure = co_await bootFailureText();
    if (!failure.isEmpty())
        co_return GuestCommandResult{failure, -1};
    co_return co_await run(std::move(command), std::move(arguments), timeoutSeconds, shown);
}

QCoro::Task<LinuxBridge::SessionResult> LinuxBridge::execInSession(QString command, int timeoutSeconds)
{
    if (std::optional<GuestCommandResult> answer = shadowCommandAnswer(QStringLiteral("[SHADOW] Would have run: ") + shadowSummary(command)))
        co_return SessionResult{answer->output, answer->exitCode, homeDir(), 0};
    // Until ensureRunning has created the session, commands take the route through exec below.
    // That call may boot the guest and so create the session for the next command, but it runs
    // outside it itself, which is why the home folder and a duration of 0 are reported.
    if (m_shellSession) {
        const VMShellSession::ShellResult result = co_await m_shellSession->execute(std::move(command), timeoutSeconds);
        co_return SessionResult{result.stdout_, int(result.exitCode), result.workingDirectory, result.duration};
    }
    const GuestCommandResult result = co_await exec(std::move(command), timeoutSeconds);
    co_return SessionResult{result.output, result.exitCode, homeDir(), 0};
}
