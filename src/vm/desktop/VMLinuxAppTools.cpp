// The linux_* tools of the Linux app: definitions and handlers.

#include "vm/desktop/VMLinuxApp.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/FileNames.h"
#include "core/RedactedPreview.h"
#include "core/UuidText.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "workspace/EditSnapshotCapture.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

using Kind = VMTerminalApp::TerminalLine::Kind;

// It has no trailing slash, so the code that builds or tests a path below it adds the slash
// itself. The tool descriptions, error texts and status answer spell the same path out literally
// and have to change together with it.
constexpr char kLinuxSharedFolder[] = "/mnt/shared";

// Copies the id of the call into the answer, which is what ties a result to its request. The
// content is taken by value and moved on, so callers can pass temporaries freely.
ToolResultPayload linuxAnswer(const ToolCall& call, QString content, bool isError = false)
{
    return ToolResultPayload{call.id, std::move(content), isError, false};
}

// A number argument as a whole number; none when absent, of another kind
// or not finite.
std::optional<qint64> linuxWholeNumber(const ToolCall& call, const QString& key)
{
    // The kind is tested before the payload is read, so text such as "12" counts as no number and
    // the callers fall back to their default or report the argument as missing.
    const auto it = call.arguments.constFind(key);
    if (it == call.arguments.constEnd() || it->kind() != ToolValue::Kind::number)
        return std::nullopt;
    // Truncation goes toward zero: 2.9 becomes 2 and -2.9 becomes -2. The bounds below then keep
    // the value inside the qint64 range, which ends near 9.22e18; converting a double beyond it
    // would be undefined behaviour.
    const double value = std::trunc(it->numberPayload());
    if (!std::isfinite(value) || value < -9.0e18 || value > 9.0e18)
        return std::nullopt;
    return qint64(value);
}

// A path under /mnt/shared from a name given relative to it; none when it
// would lead out of the shared folder.
std::optional<QString> linuxSharedPath(const QString& name)
{
    // The name is joined to the folder before it is resolved, so a leading slash does not make it
    // absolute: "/etc/x" is looked up below /mnt/shared.
    const QString resolved = GuestPath::resolve(QString::fromLatin1(kLinuxSharedFolder) + u'/' + name);
    // The slash belongs to the tested prefix. Without it a resolved path such as /mnt/shared2/a
    // would pass as well; with it the folder itself is turned down too, since a file name is
    // needed.
    if (!resolved.startsWith(QString::fromLatin1(kLinuxSharedFolder) + u'/'))
        return std::nullopt;
    return resolved;
}

bool isPrivateGuestTarget(quint32 address)
{
    const auto inRange = [address](quint32 network, int bits) {
        const quint32 mask = bits == 0 ? 0 : ~quint32(0) << (32 - bits);
        return (address & mask) == (network & mask);
    };
    return inRange(0x00000000, 8) || inRange(0x0A000000, 8) || inRange(0x64400000, 10) || inRange(0xA9FE0000, 16)
        || inRange(0xAC100000, 12) || inRange(0xC0A80000, 16) || inRange(0xC0000000, 24) || inRange(0xC6120000, 15)
        || inRange(0xE0000000, 3);
}

}  // namespace

// The names are repeated as literals in toolDefinitions and in the comparisons of dispatch;
// nothing ties them together at compile time, so a rename has to be made in each place.
QStringList VMLinuxApp::providedToolNames() const
{
    return {u"linux_exec"_s,      u"linux_exec_background"_s, u"linux_kill"_s,     u"linux_install"_s,
            u"linux_fs_read"_s,   u"linux_fs_write"_s,        u"linux_fs_list"_s,  u"linux_fs_upload"_s,
            u"linux_fs_download"_s, u"linux_ps"_s,            u"linux_net_curl"_s, u"linux_env_set"_s,
            u"linux_status"_s,    u"linux_boot"_s};
}

// Builds the descriptions afresh for the requested format. The second argument of objectSchema
// lists the required keys. Defaults and limits are only told here in words; the handlers apply
// them, so a changed default (TERM, /home, GET, the exec timeouts) needs its text changed too.
QList<QJsonObject> VMLinuxApp::toolDefinitions(ToolDefinitionFormat format) const
{
    auto text = [](const QString& description) { return schemaProperty(u"string"_s, description); };
    auto integer = [](const QString& description) { return schemaProperty(u"integer"_s, description); };
    return {
        toolDefinition(format, u"linux_exec"_s,
                       u"Execute any shell command in the Linux VM. Returns stdout/stderr and exit code. The VM runs "
                       "Debian Linux with full package management; standard input is empty, so interactive programs "
                       "end at once."_s,
                       objectSchema({{u"command"_s, text(u"Shell command to execute (e.g., 'ls -la /home', 'python3 script.py')"_s)},
                                     {u"timeout"_s, integer(u"Timeout in seconds (default: 30, max: 300)"_s)}},
                                    {u"command"_s})),
        toolDefinition(format, u"linux_exec_background"_s,
                       u"Run a long-running process in the background (e.g., a web server). Returns the PID and the "
                       "job's own log file."_s,
                       objectSchema({{u"command"_s, text(u"Command to run in background"_s)}}, {u"command"_s})),
        toolDefinition(format, u"linux_kill"_s, u"Kill a running process by PID."_s,
                       objectSchema({{u"pid"_s, integer(u"Process ID to kill"_s)},
                                     {u"signal"_s, text(u"Signal (default: TERM). Use KILL for force kill."_s)}},
                                    {u"pid"_s})),
        toolDefinition(format, u"linux_install"_s,
                       u"Install packages using the system package manager (apt-get on Debian). Example: 'python3 "
                       "nodejs npm gcc'"_s,
                       objectSchema({{u"package"_s, text(u"Package name(s) separated by spaces"_s)}}, {u"package"_s})),
        toolDefinition(format, u"linux_fs_read"_s, u"Read a file from the Linux filesystem."_s,
                       objectSchema({{u"path"_s, text(u"Absolute path of the file"_s)}}, {u"path"_s})),
        toolDefinition(format, u"linux_fs_write"_s,
                       u"Write content to a file in the Linux filesystem. Creates parent directories automatically."_s,
                       objectSchema({{u"path"_s, text(u"Absolute path for the file"_s)}, {u"content"_s, text(u"File content"_s)}},
                                    {u"path"_s, u"content"_s})),
        toolDefinition(format, u"linux_fs_list"_s, u"List directory contents with permissions, size, and date."_s,
                       objectSchema({{u"path"_s, text(u"Directory path (default: /home)"_s)}})),
        toolDefinition(format, u"linux_fs_upload"_s,
                       u"Copy a file from the shared folder (/mnt/shared, mapped to Tovimble downloads/) into the Linux "
                       "filesystem."_s,
                       objectSchema({{u"source"_s, text(u"Filename in /mnt/shared/"_s)},
                                     {u"destination"_s, text(u"Destination path in Linux"_s)}},
                                    {u"source"_s, u"destination"_s})),
        toolDefinition(format, u"linux_fs_download"_s,
                       u"Copy a file from the Linux filesystem to the shared folder, making it visible in Tovimble Files "
                       "app."_s,
                       objectSchema({{u"source"_s, text(u"Source path in Linux"_s)},
                                     {u"destination"_s, text(u"Filename for /mnt/shared/"_s)}},
                                    {u"source"_s, u"destination"_s})),
        toolDefinition(format, u"linux_ps"_s, u"List running processes in the Linux VM."_s, objectSchema({})),
        toolDefinition(format, u"linux_net_curl"_s,
                       u"Make an HTTP request from within the Linux VM (curl must be installed or will be "
                       "auto-installed)."_s,
                       objectSchema({{u"url"_s, text(u"URL to request"_s)},
                                     {u"method"_s, text(u"HTTP method (default: GET)"_s)},
                                     {u"data"_s, text(u"Request body for POST/PUT"_s)}},
                                    {u"url"_s})),
        toolDefinition(format, u"linux_env_set"_s, u"Set an environment variable in the current Linux session."_s,
                       objectSchema({{u"name"_s, text(u"Variable name"_s)}, {u"value"_s, text(u"Variable value"_s)}},
                                    {u"name"_s, u"value"_s})),
        toolDefinition(format, u"linux_status"_s,
                       u"Get Linux VM status: uptime, memory, disk usage, process count, and shared directory info."_s,
                       objectSchema({})),
        toolDefinition(format, u"linux_boot"_s, u"Boot, reboot, or shutdown the Linux VM."_s,
                       objectSchema({{u"action"_s, text(u"'boot', 'reboot', or 'shutdown'"_s)}}, {u"action"_s})),
    };
}

// Returns the reason why an address may not be requested, or an empty string when it may; curlTool
// tests for exactly that. The order matters: form and scheme first, then the loopback exceptions,
// then the address blocks.
QString VMLinuxApp::curlRefusal(const QString& url)
{
    // Strict parsing makes a malformed address invalid instead of having QUrl repair it, so what
    // is checked here does not differ from the text later handed to curl through such a repair.
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != "http"_L1 && scheme != "https"_L1) || parsed.host().isEmpty())
        return u"only http and https addresses can be requested"_s;
    if (!parsed.userName().isEmpty())
        return u"credentials do not belong in an address"_s;
    const QString host = parsed.host().toLower();
    if (host == "localhost"_L1)
        return {};
    QHostAddress address;
    if (!address.setAddress(host)) {
        // A name: the guest's only way out is the app's proxy, which
        // resolves it and refuses private answers itself.
        return {};
    }
    if (address.isLoopback())
        return {};  // the guest's own loopback
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) {
        if ((v4 & 0xFFFFFF00) == 0x0A000200)
            return u"%1 is the host behind the guest's network; the workspace may not reach it"_s.arg(host);
        if (isPrivateGuestTarget(v4))
            return u"%1 is a private or reserved address; the workspace may not reach it"_s.arg(host);
        return {};
    }
    if (address.isLinkLocal() || address.isUniqueLocalUnicast() || address.isSiteLocal() || address.isMulticast())
        return u"%1 is a private or reserved address; the workspace may not reach it"_s.arg(host);
    return {};
}

// Picks the handler by the tool's name. Longer tools have a coroutine of their own, short ones are
// answered in place. The call is taken by value so that it lives in the coroutine frame: `name`
// and the `text` lambda refer into it and are still used after a suspension.
QCoro::Task<ToolResultPayload> VMLinuxApp::dispatch(ToolCall call)
{
    auto text = [&](const QString& key) { return textMember(call.arguments, key); };
    const QString& name = call.name;
    if (name == "linux_exec"_L1) {
        auto task = execTool(call);
        co_return co_await task;
    }
    if (name == "linux_exec_background"_L1) {
        auto task = backgroundTool(call);
        co_return co_await task;
    }
    if (name == "linux_install"_L1) {
        auto task = installTool(call);
        co_return co_await task;
    }
    if (name == "linux_fs_write"_L1) {
        auto task = writeTool(call);
        co_return co_await task;
    }
    if (name == "linux_net_curl"_L1) {
        auto task = curlTool(call);
        co_return co_await task;
    }
    if (name == "linux_status"_L1) {
        auto task = statusTool(call);
        co_return co_await task;
    }
    if (name == "linux_fs_upload"_L1 || name == "linux_fs_download"_L1) {
        // Both directions share one handler; the flag says which side is the name inside the
        // shared folder.
        auto task = copyTool(call, name == "linux_fs_upload"_L1);
        co_return co_await task;
    }
    if (name == "linux_kill"_L1) {
        const std::optional<qint64> pid = linuxWholeNumber(call, u"pid"_s);
        if (!pid)
            co_return linuxAnswer(call, u"Error: Missing pid"_s, true);
        const QString signal = text(u"signal"_s).value_or(u"TERM"_s);
        // Accepts names and numbers alike: TERM, 9 and RTMIN+1 all fit, while blanks and quotes do
        // not.
        static const QRegularExpression signalPattern(u"^[A-Za-z0-9+-]{1,12}$"_s);
        if (!signalPattern.match(signal).hasMatch())
            co_return linuxAnswer(call, u"Error: Unknown signal: "_s + signal, true);
        // The signal and the PID travel as positional parameters, not as script text, so the shell
        // does not parse them again. The "--" makes a negative number a target for kill instead of
        // an option.
        auto pending1 = run(u"kill -s \"$1\" -- \"$2\" 2>&1"_s, {signal, QString::number(*pid)}, 5);
        const GuestCommandResult result = co_await pending1;
        if (result.exitCode == 0)
            co_return linuxAnswer(call, u"Killed process "_s + QString::number(*pid));
        co_return linuxAnswer(call, result.output);
    }
    if (name == "linux_fs_read"_L1) {
        const std::optional<QString> path = text(u"path"_s);
        if (!path)
            co_return linuxAnswer(call, u"Error: Missing path"_s, true);
        // "exec" replaces the shell with cat, so the exit code is that of cat. Its error stream is
        // not redirected into the file's text here; a failure is recognised by the code and
        // answered with the path.
        auto pending2 = run(u"exec cat -- \"$1\""_s, {*path}, 10);
        const GuestCommandResult result = co_await pending2;
        if (result.exitCode != 0)
            co_return linuxAnswer(call, u"Error: Cannot read: "_s + *path, true);
        co_return linuxAnswer(call, result.output);
    }
    if (name == "linux_fs_list"_L1) {
        const QString path = text(u"path"_s).value_or(u"/home"_s);
        // Error output is merged in, so the message of ls about a missing directory reaches the
        // caller as the answer's text. The "--" lets a path begin with a dash.
        auto pending3 = run(u"exec ls -la -- \"$1\" 2>&1"_s, {path}, 10);
        const GuestCommandResult result = co_await pending3;
        co_return linuxAnswer(call, result.output);
    }
    if (name == "linux_ps"_L1) {
        auto pending4 = run(u"exec ps aux"_s, {}, 5);
        const GuestCommandResult result = co_await pending4;
        co_return linuxAnswer(call, result.output);
    }
    if (name == "linux_env_set"_L1) {
        const std::optional<QString> variable = text(u"name"_s);
        const std::optional<QString> value = text(u"value"_s);
        if (!variable || !value)
            co_return linuxAnswer(call, u"Error: Missing name/value"_s, true);
        static const QRegularExpression namePattern(u"^[A-Za-z_][A-Za-z0-9_]*$"_s);
        if (!namePattern.match(*variable).hasMatch())
            co_return linuxAnswer(call, u"Error: Cannot set %1: a variable name is letters, digits and '_', not "
                                        "beginning with a digit"_s.arg(*variable), true);
        // Arguments and environment entries are NUL-terminated strings, so a value with a NUL
        // inside could not arrive whole.
        if (value->contains(QChar(0)))
            co_return linuxAnswer(call, u"Error: Cannot set %1: the value holds a NUL character"_s.arg(*variable), true);
        static const QStringList reserved{u"PATH"_s, u"HOME"_s, u"SHELL"_s, u"PWD"_s, u"OLDPWD"_s, u"BASH_ENV"_s,
                                          u"ENV"_s, u"IFS"_s, u"LD_PRELOAD"_s, u"LD_LIBRARY_PATH"_s};
        // The comparison is case-sensitive, as variable names are: "PATH" is refused, "Path" is an
        // ordinary name.
        if (reserved.contains(*variable))
            co_return linuxAnswer(call, u"Error: Cannot set %1: the workspace's commands need it as it is"_s.arg(*variable),
                                  true);
        // Checked in the guest first: a value the shell cannot take fails here.
        auto pending5 = run(u"export \"$1\"=\"$2\" && printf ok"_s, {*variable, *value}, 5);
        const GuestCommandResult check = co_await pending5;
        // Both conditions are needed: "ok" is printed only after export succeeded, and any other
        // text in the output is treated as a failure and shown as its reason.
        if (check.exitCode != 0 || check.output != "ok"_L1)
            co_return linuxAnswer(call, u"Error: Cannot set %1: %2"_s.arg(*variable, check.output), true);
        // Dropping an old entry before appending keeps a single entry per name. With A=1, B=2 in
        // the list, setting A to 3 leaves B=2, A=3. A failed check has returned earlier, so the
        // former value then stays in force.
        m_environment.removeIf([&](const auto& entry) { return entry.first == *variable; });
        m_environment.append({*variable, *value});
        co_return linuxAnswer(call, u"Set "_s + *variable + u'=' + *value);
    }
    co_return linuxAnswer(call, u"Error: Unknown tool: "_s + name, true);
}

// Runs one foreground command and mirrors it in the terminal: the command is echoed before the
// wait, its output after it. A non-zero exit code makes the answer an error whose first line names
// the code, followed by the output.
QCoro::Task<ToolResultPayload> VMLinuxApp::execTool(ToolCall call)
{
    const std::optional<QString> command = textMember(call.arguments, u"command"_s);
    if (!command)
        co_return linuxAnswer(call, u"Error: Missing command"_s, true);
    // Clamping happens in 64 bits, before the narrowing to int: 5000000000 would not fit an int
    // but becomes kMaxExecTimeout. Zero and negative values become 1, and an absent or non-numeric
    // timeout gives the default.
    const int timeout = int(std::clamp<qint64>(linuxWholeNumber(call, u"timeout"_s).value_or(kDefaultExecTimeout), 1,
                                               kMaxExecTimeout));
    // The app can be destroyed while the coroutine is suspended. The guarded pointer is taken
    // before the wait and tested after it, before any member is touched again.
    QPointer<VMLinuxApp> self(this);
    setAgentState(VMAgentStatus::working, u"Running: "_s + *command);
    echo(u"> "_s + *command, Kind::input);
    auto pending6 = run(*command, {}, timeout);
    const GuestCommandResult result = co_await pending6;
    if (!self)
        co_return linuxAnswer(call, u"Error: the Linux app is gone"_s, true);
    echo(result.output, result.exitCode == 0 ? Kind::output : Kind::error);
    // The activity log gets a short preview of the output; the complete text goes only to the
    // terminal and the answer.
    if (m_vmState)
        m_vmState->logActivity(VMActivityKind::toolCalled, m_descriptor.id, u"exec: "_s + *command, RedactedPreview::left(result.output, 200));
    if (result.exitCode == 0)
        co_return linuxAnswer(call, result.output);
    co_return linuxAnswer(call, u"Exit code "_s + QString::number(result.exitCode) + u":\n"_s + result.output, true);
}

// Starts a job that goes on after the call has been answered. The answer gives its PID, which
// linux_kill accepts, and its log path, which linux_fs_read can open.
QCoro::Task<ToolResultPayload> VMLinuxApp::backgroundTool(ToolCall call)
{
    const std::optional<QString> command = textMember(call.arguments, u"command"_s);
    if (!command)
        co_return linuxAnswer(call, u"Error: Missing command"_s, true);
    QPointer<VMLinuxApp> self(this);
    setAgentState(VMAgentStatus::working, u"Starting: "_s + *command);
    echo(u"> nohup "_s + *command + u" &"_s, Kind::input);
    // Each job its own log: two jobs never write into, or truncate, one file.
    const QString log = u"/tmp/bg_"_s + uuidText(QUuid::createUuid()).left(8).toLower() + u".log"_s;
    // All three streams are redirected so that the job keeps no hold on the pipes of this short
    // command, which can end right after the echo. nohup and bash -c replace one another in the
    // same process, so $! is the PID of the shell that runs the command.
    auto pending7 = run(
        u"nohup bash -c \"$1\" >\"$2\" 2>&1 </dev/null & echo $!"_s, {*command, log}, 5);
    const GuestCommandResult result = co_await pending7;
    if (!self)
        co_return linuxAnswer(call, u"Error: the Linux app is gone"_s, true);
    const QString pid = result.output.trimmed();
    bool numeric = false;
    // The output has to be one whole number: "1234\n" is trimmed to "1234" and accepted, a shell
    // message is not. The exit code speaks for the echo alone, so a command that starts and dies
    // at once still yields a PID, and its error is found in the log.
    pid.toLongLong(&numeric);
    if (result.exitCode != 0 || !numeric)
        co_return linuxAnswer(call, u"Error: Could not start the background process: "_s + result.output, true);
    echo(u"PID: "_s + pid, Kind::system);
    co_return linuxAnswer(call, u"Background process started, PID: "_s + pid + u"\nLog: "_s + log);
}

// Hands the package text to the bridge in one piece, several names included, instead of building a
// script for run(). The bridge is tested before the agent state changes, so an unavailable
// workspace never shows as "Installing".
QCoro::Task<ToolResultPayload> VMLinuxApp::installTool(ToolCall call)
{
    const std::optional<QString> package = textMember(call.arguments, u"package"_s);
    if (!package)
        co_return linuxAnswer(call, u"Error: Missing package"_s, true);
    QPointer<VMLinuxApp> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        co_return linuxAnswer(call, u"Install failed:\nLinux VM not ready: the workspace is not available"_s, true);
    setAgentState(VMAgentStatus::working, u"Installing "_s + *package);
    echo(u"> apt-get install "_s + *package, Kind::input);
    const GuestCommandResult result = co_await bridge->installPackages(*package);
    if (!self)
        co_return linuxAnswer(call, u"Error: the Linux app is gone"_s, true);
    echo(result.output, result.exitCode == 0 ? Kind::output : Kind::error);
    if (result.exitCode == 0)
        co_return linuxAnswer(call, u"Installed "_s + *package);
    co_return linuxAnswer(call, u"Install failed:\n"_s + result.output, true);
}

// Writes a file in three stages: read the old content for the edit snapshot, replace the file,
// then report the change. Failures while writing leave through the catch block, so a snapshot or
// activity entry is recorded only for a write that succeeded.
QCoro::Task<ToolResultPayload> VMLinuxApp::writeTool(ToolCall call)
{
    const std::optional<QString> path = textMember(call.arguments, u"path"_s);
    const std::optional<QString> content = textMember(call.arguments, u"content"_s);
    if (!path || !content)
        co_return linuxAnswer(call, u"Error: Missing path or content"_s, true);
    if (GuestPath::isBlank(*path))
        co_return linuxAnswer(call, u"Error: Write failed: Empty path"_s, true);
    const QString target = GuestPath::resolve(*path);
    // Shadow mode returns before the agent state, the snapshot or the bridge is touched. The
    // answer is not an error, and it names the resolved path that would have been written.
    if (isShadowed())
        co_return linuxAnswer(call, u"Simulated (shadow mode): nothing was written to "_s + target);
    QPointer<VMLinuxApp> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        co_return linuxAnswer(call, u"Error: Write failed: the workspace is not available"_s, true);
    setAgentState(VMAgentStatus::writing, u"Writing "_s + *path, target);

    // Has to be read before the write, as the old text is gone afterwards. It stays empty when
    // there is no capture object or the read yields nothing; the latter is recorded below as
    // "create" instead of "write".
    std::optional<QString> before;
    QPointer<EditSnapshotCapture> capture = m_snapshotCapture;
    if (capture) {
        auto reading = capture->readCurrentContent(target);
        before = co_await reading;
    }
    try {
        // Tested again because the bridge may have vanished during the read above; the same holds
        // after the next wait. Throwing sends these cases through the one place that words write
        // failures.
        if (!bridge)
            throw std::runtime_error("the workspace is not available");
        if (bridge->branchTracker() && GuestPath::isUnderWorkspace(target)) {
            // A fork's files are kept by the branch tracker, which the
            // bridge's own write goes through.
            co_await bridge->writeFile(target, *content);
        } else {
            // Written beside the file first and renamed over it: a failed
            // write leaves the old file whole, never a part of the new one.
            const QString temporary = GuestPath::parent(target) + u"/."_s + FileNames::lastComponent(target)
                + u".tovimble-"_s + uuidText(QUuid::createUuid()).left(8).toLower();
            co_await bridge->writeFile(temporary, *content);
            if (!bridge)
                throw std::runtime_error("the workspace is not available");
            // realpath -m follows links and accepts a missing target, so a symbolic link stays and
            // the file behind it is replaced. chmod carries over the mode of an existing file and
            // may fail without consequence. mv -T refuses to treat a directory as a place to move
            // into. If realpath or mv fails, the temporary file is removed.
            auto pending8 = bridge->exec(
                u"d=$(realpath -m -- \"$2\") || { rm -f -- \"$1\"; exit 1; }\n"
                "[ -e \"$d\" ] && chmod --reference=\"$d\" -- \"$1\" 2>/dev/null\n"
                "mv -fT -- \"$1\" \"$d\" || { rm -f -- \"$1\"; exit 1; }"_s,
                {temporary, target}, 10);
            const GuestCommandResult renamed = co_await pending8;
            if (renamed.exitCode != 0)
                throw std::runtime_error(renamed.output.toStdString());
        }
    } catch (const std::exception& error) {
        QString message = QString::fromUtf8(error.what());
        // The prefix is 14 characters long, blank included. It is cut off here because the answer
        // adds it again, and the text would otherwise read "Write failed: Write failed: ...".
        if (message.startsWith(u"Write failed: "_s))
            message = message.mid(14);
        co_return linuxAnswer(call, u"Error: Write failed: "_s + message, true);
    }
    if (!self)
        co_return linuxAnswer(call, u"Error: the Linux app is gone"_s, true);
    // The guarded pointer is tested a second time since the capture object may have gone during
    // the write. The edit stores the resolved path, not the one the caller typed.
    if (capture) {
        EditSnapshotCapture::Edit edit;
        edit.filePath = target;
        edit.operation = before ? u"write"_s : u"create"_s;
        edit.toolName = call.name;
        edit.appID = m_descriptor.id;
        edit.before = before;
        edit.after = content;
        capture->captureEdit(edit);
    }
    if (m_vmState) {
        m_vmState->logActivity(VMActivityKind::fileCreated, m_descriptor.id, u"Created "_s + *path, QString());
        m_vmState->noteWorkspaceFilesChanged();
    }
    // The size counts UTF-16 units, not bytes: "é" counts as 1 and most emoji as 2.
    co_return linuxAnswer(call, u"Written "_s + QString::number(content->size()) + u" chars to "_s + *path);
}

// Copies one file between the shared folder and the rest of the guest. Only the shared side is
// confined by linuxSharedPath; the other path is passed on as given.
QCoro::Task<ToolResultPayload> VMLinuxApp::copyTool(ToolCall call, bool upload)
{
    const std::optional<QString> source = textMember(call.arguments, u"source"_s);
    const std::optional<QString> destination = textMember(call.arguments, u"destination"_s);
    if (!source || !destination)
        co_return linuxAnswer(call, u"Error: Missing source/destination"_s, true);
    const std::optional<QString> shared = linuxSharedPath(upload ? *source : *destination);
    if (!shared)
        co_return linuxAnswer(call, u"Error: %1 is not a file name inside /mnt/shared"_s.arg(upload ? *source : *destination),
                              true);
    QPointer<VMLinuxApp> self(this);
    // For an upload of "a.txt" to /home/u/a.txt the copy runs from /mnt/shared/a.txt. For a
    // download of /home/u/b.txt as "out/b.txt" it runs to /mnt/shared/out/b.txt.
    const QString from = upload ? *shared : *source;
    const QString to = upload ? *destination : *shared;
    // The destination's parent folders are created first. A failing mkdir is kept quiet because cp
    // then fails as well, and its message is the one returned.
    auto pending9 = run(
        u"p=$(dirname -- \"$2\"); mkdir -p -- \"$p\" 2>/dev/null; exec cp -- \"$1\" \"$2\" 2>&1"_s, {from, to}, 10);
    const GuestCommandResult result = co_await pending9;
    if (!self)
        co_return linuxAnswer(call, u"Error: the Linux app is gone"_s, true);
    if (result.exitCode != 0)
        co_return linuxAnswer(call, u"Error: "_s + result.output, true);
    if (upload)
        co_return linuxAnswer(call, u"Copied "_s + *source + u" -> "_s + *destination);
    // Only a download adds a file to the shared folder, so an upload returns before this notice.
    if (m_vmState)
        m_vmState->noteWorkspaceFilesChanged();
    co_return linuxAnswer(call, u"Downloaded to shared folder as "_s + *destination);
}

// Checks method and address first, then runs curl in the guest. If curl is absent it is installed
// and the same script is run once more.
QCoro::Task<ToolResultPayload> VMLinuxApp::curlTool(ToolCall call)
{
    const std::optional<QString> url = textMember(call.arguments, u"url"_s);
    if (!url)
        co_return linuxAnswer(call, u"Error: Missing url"_s, true);
    const QString method = textMember(call.arguments, u"method"_s).value_or(u"GET"_s);
    static const QRegularExpression methodPattern(u"^[A-Za-z]{1,16}$"_s);
    if (!methodPattern.match(method).hasMatch())
        co_return linuxAnswer(call, u"Error: Unknown HTTP method: "_s + method, true);
    if (const QString refusal = curlRefusal(*url); !refusal.isEmpty())
        co_return linuxAnswer(call, u"Error: Refused to request "_s + *url + u": "_s + refusal, true);
    const std::optional<QString> data = textMember(call.arguments, u"data"_s);
    QPointer<VMLinuxApp> self(this);
    // Exit code 127 is produced on purpose when curl is not found, to be recognised below. curl's
    // own limit of 25 is shorter than the 30 given to run(), so curl can end by itself and report
    // its timeout. No -L is passed, and by default curl returns a redirect instead of following
    // it.
    QString script = u"command -v curl >/dev/null || exit 127\nexec curl -sS --max-time 25 -X \"$1\""_s;
    QStringList arguments{method.toUpper(), *url};
    if (data) {
        // The body is appended last and is therefore $3, whatever its place in the script.
        // --data-raw sends it literally, whereas --data would read a leading "@" as a file name.
        // The content type is set to JSON whenever a body is given.
        script += u" --data-raw \"$3\" -H 'Content-Type: application/json'"_s;
        arguments.append(*data);
    }
    script += u" --url \"$2\" 2>&1"_s;
    GuestCommandResult result = co_await run(script, arguments, 30);
    if (result.exitCode == 127 && m_bridge) {
        auto pending10 = m_bridge->installPackages(u"curl"_s);
        const GuestCommandResult installed = co_await pending10;
        // A single retry: should the second run fail too, its result is returned as it is.
        if (installed.exitCode == 0 && self)
            result = co_await run(script, arguments, 30);
    }
    if (!self)
        co_return linuxAnswer(call, u"Error: the Linux app is gone"_s, true);
    co_return linuxAnswer(call, result.output);
}

QCoro::Task<ToolResultPayload> VMLinuxApp::statusTool(ToolCall call)
{
    const QString label = statusLabel(m_linuxVM);
    // A VM that is not running cannot be asked, so the answer is put together from what the boot
    // manager knows on the host side.
    if (!m_linuxVM || !m_linuxVM->isRunning()) {
        const bool ready = m_bootManager && m_bootManager->isReady();
        co_return linuxAnswer(call, u"Linux VM status: "_s + label + u"\nBoot images: "_s + (ready ? u"ready"_s : u"missing"_s)
                                        + u"\nImages directory: "_s
                                        + (m_bootManager ? m_bootManager->vmDirectory() : QString()));
    }
    // One command for the four figures; a line of its own separates them.
    const QString separator = u"--tovimble-status--"_s;
    auto pending11 = run(
        u"uptime; echo \"$1\"; free -m 2>/dev/null || echo 'N/A'; echo \"$1\"; "
        "df -h / 2>/dev/null | tail -1 || echo 'N/A'; echo \"$1\"; ps aux 2>/dev/null | wc -l || echo '0'"_s,
        {separator}, 10);
    const GuestCommandResult result = co_await pending11;
    // The separator only counts as a line of its own, so the same text within a line splits
    // nothing. Output such as "up 1 day", separator, memory, separator, disk, separator, "57"
    // gives four parts.
    QStringList parts = result.output.split(u'\n' + separator + u'\n');
    // Output that is cut short or empty gives fewer parts; the padding keeps the at() calls below
    // within bounds and shows "N/A" for the missing figures.
    while (parts.size() < 4)
        parts.append(u"N/A"_s);
    co_return linuxAnswer(call, u"VM: "_s + label + u"\nUptime: "_s + parts.at(0).trimmed() + u"\nMemory: "_s
                                    + parts.at(1).trimmed() + u"\nDisk: "_s + parts.at(2).trimmed() + u"\nProcesses: "_s
                                    + parts.at(3).trimmed() + u"\nShared: /mnt/shared (mapped to Tovimble downloads/)"_s);
}
