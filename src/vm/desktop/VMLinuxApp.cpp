/*
 * Carries out the agent's linux_* tool calls on the Linux guest. execute() sends linux_boot to
 * boot(); for the other tools it first starts a stopped guest and then passes the call to
 * dispatch(). run() is the way to the bridge for one command and puts the stored environment
 * variables in front of it. The neighbouring objects are held as QPointers and may vanish during a
 * co_await, so the code after one tests what it still uses. m_isBooted is set once a start or stop
 * has succeeded, while decisions ask the VM itself.
 */
#include "vm/desktop/VMLinuxApp.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/BootImageLocation.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/guest/LinuxVMError.h"
#include "vm/terminal/VMTerminalApp.h"

using namespace Qt::StringLiterals;

VMLinuxApp::VMLinuxApp(VMState* vmState, LinuxVM* linuxVM, LinuxBootManager* bootManager, QObject* parent)
    : QObject(parent),
      m_descriptor(VMAppDescriptor::builtIn(u"linux"_s).value_or(VMAppDescriptor{})),
      m_vmState(vmState),
      m_linuxVM(linuxVM),
      m_bootManager(bootManager)
{
    // The id must not stay empty even if the catalogue has no such row: it is this provider's
    // appID() and marks the activity entries and agent states set here.
    if (m_descriptor.id.isEmpty())
        m_descriptor.id = u"linux"_s;
}

void VMLinuxApp::setBooted(bool booted)
{
    // Repeated calls with the same value are normal, since several paths set the flag after a
    // start; the signal is kept for real changes.
    if (booted == m_isBooted)
        return;
    m_isBooted = booted;
    emit isBootedChanged();
}

LinuxVM* VMLinuxApp::linuxVM() const
{
    return m_linuxVM;
}

LinuxBootManager* VMLinuxApp::bootManager() const
{
    return m_bootManager;
}

VMState* VMLinuxApp::vmState() const
{
    return m_vmState;
}

VMTerminalApp* VMLinuxApp::terminalApp() const
{
    return m_terminalApp;
}

void VMLinuxApp::setTerminalApp(VMTerminalApp* app)
{
    m_terminalApp = app;
}

QString VMLinuxApp::setupGuidance() const
{
    const QString folder = m_bootManager ? m_bootManager->vmDirectory() : QString();
    // A build log found in the image folder means the images are on their way, so the answer is to
    // wait rather than to follow the manual steps. With no folder known the lookup is skipped.
    if (const QString log = folder.isEmpty() ? QString() : bootImagesBuildLog(folder); !log.isEmpty())
        return u"The Linux VM's boot images are still being built (progress in "_s + log
            + u"); it boots once they are in place, in a few minutes. Try your command again then."_s;
    return u"Linux VM is not set up yet. To get started:\n"
           "1. In the Tovimble source folder run ./scripts/vm-images (as root; it builds the boot images from "
           "Debian's package archive once and prints their folder)\n"
           "2. Copy 'vmlinuz', 'initrd.img' and 'rootfs.img' from that folder\n"
           "3. Place them in: "_s
        + folder
        + u"\n4. Try your command again — the VM boots and runs it once the guest answers.\n\n"
          "Use linux_status for current state, or linux_boot action='boot' after placing the files."_s;
}

QString VMLinuxApp::statusLabel(const LinuxVM* vm)
{
    // A VM that does not exist reads the same as a stopped one.
    if (!vm)
        return u"Stopped"_s;
    switch (vm->status()) {
    case LinuxVMStatus::stopped: return u"Stopped"_s;
    case LinuxVMStatus::preparing: return u"Preparing..."_s;
    case LinuxVMStatus::booting: return u"Booting..."_s;
    case LinuxVMStatus::running: return u"Running"_s;
    case LinuxVMStatus::recovering: return u"Recovering..."_s;
    case LinuxVMStatus::shuttingDown: return u"Shutting down..."_s;
    case LinuxVMStatus::error: return u"Error"_s;
    }
    // Reached only by a value outside the listed ones. The switch has no default, so a compiler
    // can warn when a status is added without a label.
    return u"Error"_s;
}

void VMLinuxApp::setAgentState(VMAgentStatus status, const QString& task, const std::optional<QString>& path)
{
    if (m_vmState)
        m_vmState->setAgentState(VMAgentState::startedNow(status, task, m_descriptor.id, path));
}

void VMLinuxApp::echo(const QString& text, VMTerminalApp::TerminalLine::Kind kind)
{
    if (m_terminalApp)
        m_terminalApp->appendLine(text, kind);
}

bool VMLinuxApp::isShadowed() const
{
    return m_vmState && m_vmState->shadowMode();
}

// A missing bridge comes back as a result with exit status -1, not as an exception, so callers
// handle it like a failed command.
QCoro::Task<GuestCommandResult> VMLinuxApp::run(QString script, QStringList arguments, int timeoutSeconds)
{
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        co_return GuestCommandResult{u"Linux VM not ready: the workspace is not available"_s, -1};
    if (!m_environment.isEmpty()) {
        // The variables come first as arguments of their own, so a value
        // is never read as shell text; the script then sees its own.
        QStringList exports;
        // With A=1 and B=2 set, the script `echo "$1"` and the argument x, the guest gets `export
        // A="${1}" B="${2}"; shift 2`, then the script on the next line, with the arguments 1, 2,
        // x. After the shift, $1 is x again.
        QStringList values;
        for (const auto& [name, value] : std::as_const(m_environment)) {
            values.append(value);
            // The number is the value's place counted from 1, which is why the value is appended
            // first. The braces matter from the tenth variable on, as the shell reads $10 as $1
            // followed by 0.
            exports.append(u"%1=\"${%2}\""_s.arg(name).arg(values.size()));
        }
        script = u"export "_s + exports.join(u' ') + u"; shift "_s + QString::number(values.size()) + u'\n' + script;
        // The values have to stand before the script's own arguments, matching the positions
        // exported above and the count that is shifted away.
        arguments = values + arguments;
    }
    // The person's commands and the agent's: the Linux window shows them.
    auto running = bridge->exec(std::move(script), std::move(arguments), timeoutSeconds, true);
    co_return co_await running;
}

QCoro::Task<ToolResultPayload> VMLinuxApp::execute(ToolCall call, CancelToken /*cancel*/)
{
    // Handled before the automatic start below; otherwise a shutdown of a stopped guest would boot
    // it first.
    if (call.name == "linux_boot"_L1) {
        auto booting = boot(call);
        co_return co_await booting;
    }
    QPointer<VMLinuxApp> self(this);
    QPointer<LinuxVM> vm = m_linuxVM;
    if (!vm || !vm->isRunning()) {
        // Without usable boot images a start is not attempted; the call is answered with the setup
        // steps, marked as an error.
        if (!m_bootManager || !m_bootManager->isReady())
            co_return ToolResultPayload{call.id, setupGuidance(), true, false};
        if (!vm)
            co_return ToolResultPayload{call.id, u"Error: Failed to boot Linux VM: the Linux VM was not built"_s, true, false};
        try {
            co_await vm->start();
        } catch (const std::exception& error) {
            co_return ToolResultPayload{call.id, u"Error: Failed to boot Linux VM: "_s + QString::fromUtf8(error.what()),
                                        true, false};
        }
        // The start may take long enough for this object to be destroyed, so `self` is tested
        // before any member is touched.
        if (!self)
            co_return ToolResultPayload{call.id, u"Error: the Linux app is gone"_s, true, false};
        setBooted(true);
    }
    auto dispatching = dispatch(call);
    co_return co_await dispatching;
}

QCoro::Task<ToolResultPayload> VMLinuxApp::boot(ToolCall call)
{
    // A call without an action means boot; displayLabel() uses the same default.
    const QString action = textMember(call.arguments, u"action"_s).value_or(u"boot"_s);
    auto answer = [&](const QString& text, bool isError = false) {
        return ToolResultPayload{call.id, text, isError, false};
    };
    QPointer<VMLinuxApp> self(this);
    QPointer<LinuxVM> vm = m_linuxVM;
    if (!vm)
        co_return answer(u"Error: the Linux VM was not built"_s, true);
    auto descriptionOf = [](const std::exception& error) { return QString::fromUtf8(error.what()); };
    if (action == "boot"_L1) {
        // Comes before the image check, so a guest that is already running is reported as such
        // whatever the state of its image files.
        if (vm->isRunning())
            co_return answer(u"Already running."_s);
        if (!m_bootManager || !m_bootManager->isReady()) {
            // The boot manager's own report says what it found about the images; the general setup
            // steps stand in when there is no manager.
            const QString report = m_bootManager ? m_bootManager->checkBootImages() : setupGuidance();
            co_return answer(u"Error: "_s + report, true);
        }
        try {
            co_await vm->start();
        } catch (const std::exception& error) {
            co_return answer(u"Error: Boot failed: "_s + descriptionOf(error), true);
        }
        if (!self)
            co_return answer(u"Error: the Linux app is gone"_s, true);
        setBooted(true);
        if (m_vmState)
            m_vmState->logActivity(VMActivityKind::appOpened, m_descriptor.id, u"Linux VM booted"_s, QString());
        co_return answer(u"Linux VM booted."_s);
    }
    if (action == "reboot"_L1) {
        try {
            // A stopped guest skips the stop, so reboot then amounts to a plain start.
            if (vm->isRunning()) {
                co_await vm->stop();
                // Tested between the two waits because the VM may be destroyed while it stops, and
                // the next step would call into it.
                if (!vm)
                    co_return answer(u"Error: Reboot failed: the Linux VM is gone"_s, true);
            }
            co_await vm->start();
        } catch (const std::exception& error) {
            co_return answer(u"Error: Reboot failed: "_s + descriptionOf(error), true);
        }
        if (!self)
            co_return answer(u"Error: the Linux app is gone"_s, true);
        setBooted(true);
        co_return answer(u"Rebooted."_s);
    }
    if (action == "shutdown"_L1) {
        if (!vm->isRunning())
            co_return answer(u"Already stopped."_s);
        try {
            co_await vm->stop();
        } catch (const std::exception& error) {
            co_return answer(u"Error: Shutdown failed: "_s + descriptionOf(error), true);
        }
        if (!self)
            co_return answer(u"Error: the Linux app is gone"_s, true);
        // Set after the stop has returned without an exception; a failed shutdown leaves the flag
        // as it was.
        setBooted(false);
        if (m_vmState)
            m_vmState->logActivity(VMActivityKind::appClosed, m_descriptor.id, u"Linux VM shut down"_s, QString());
        co_return answer(u"Shut down."_s);
    }
    co_return answer(u"Error: Unknown action. Use: boot, reboot, shutdown"_s, true);
}

// A missing argument leaves just the prefix, such as "Install: ", and a tool without a label of
// its own shows its plain name.
QString VMLinuxApp::displayLabel(const ToolCall& call) const
{
    auto argument = [&](const QString& key) { return textMember(call.arguments, key).value_or(QString()); };
    if (call.name == "linux_exec"_L1)
        return u"Linux: "_s + argument(u"command"_s);
    if (call.name == "linux_install"_L1)
        return u"Install: "_s + argument(u"package"_s);
    if (call.name == "linux_fs_write"_L1)
        return u"Write: "_s + argument(u"path"_s);
    if (call.name == "linux_boot"_L1)
        return u"VM: "_s + textMember(call.arguments, u"action"_s).value_or(u"boot"_s);
    return call.name;
}

std::optional<double> VMLinuxApp::executionTimeLimit(const QString& toolName) const
{
    // Ten seconds above the longest command timeout, 300 + 10 = 310, so a command that runs into
    // its own timeout can still report that before the tool call is cut off.
    if (toolName == "linux_exec"_L1)
        return kMaxExecTimeout + 10;
    if (toolName == "linux_install"_L1)
        return 130;
    if (toolName == "linux_boot"_L1)
        return 180;
    // No value means this provider sets no limit of its own for the tool.
    return std::nullopt;
}
