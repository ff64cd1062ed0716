/*
 * Runs MCP servers as child processes and exchanges JSON-RPC messages with them, one JSON object
 * per line over standard input and output. launch joins or begins a start, startChild spawns the
 * process and initialize performs the handshake, after which callTool can be used. Each request
 * waits in its child's pending table until handleLine matches a reply by id, or a timeout, a
 * cancellation or the child's end settles it. A child that ends by itself goes through childEnded,
 * one that the executor ends goes through endChild. Waiters are resumed from the event loop, so it
 * has to keep running while calls are open.
 */
#include "tools/mcp/PluginExecutor.h"

#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/Saturating.h"
#include "core/SecretRedaction.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <variant>

using namespace Qt::StringLiterals;

namespace {

constexpr auto kProtocolVersion = "2024-11-05";
// What is kept of a child's standard error, for the reason of a failure.
constexpr qsizetype kStderrTail = 4096;
// A line longer than this without its line feed ends the child: no reply
// of a well-behaved server comes near it.
constexpr qsizetype kMaxLine = 64 * 1024 * 1024;

using Reply = std::variant<QJsonObject, std::exception_ptr>;
using ReplyContinuation = OneShotContinuation<Reply>;

// Resumes from the event loop, never from inside the signal that brought
// the answer: the waiter may end the very child whose signal is running.
template <class T>
void resumeLater(QObject* context, const std::shared_ptr<OneShotContinuation<T>>& continuation, T value)
{
    // The context bounds the callback: if it is destroyed before the timer fires, the callback is
    // dropped and the waiter is not resumed.
    QTimer::singleShot(0, context, [continuation, value = std::move(value)]() mutable {
        continuation->resume(std::move(value));
    });
}

// The last line of what the child wrote to its standard error, short.
QString lastLine(const QByteArray& tail)
{
    // Trimming comes first, or a final line feed would yield an empty last line: "a\nb\n" gives
    // "b".
    const QList<QByteArray> lines = tail.trimmed().split('\n');
    QString line = lines.isEmpty() ? QString() : QString::fromUtf8(lines.last()).trimmed();
    return RedactedPreview::leftElided(line, 200);
}

} // namespace

PluginError PluginError::notRunning(const QString& pluginID)
{
    return PluginError(Code::notRunning, u"Plugin '"_s + pluginID + u"' is not running"_s);
}

PluginError PluginError::startFailed(const QString& message)
{
    return PluginError(Code::startFailed, u"Failed to start plugin: "_s + message);
}

PluginError PluginError::rpcError(const QString& message)
{
    return PluginError(Code::rpcError, u"Plugin RPC error: "_s + message);
}

PluginError PluginError::timeout() { return PluginError(Code::timeout, u"Plugin call timed out"_s); }

PluginError PluginError::invalidResponse()
{
    return PluginError(Code::invalidResponse, u"Invalid response from plugin"_s);
}

PluginError PluginError::exited(const QString& pluginID, const QString& detail)
{
    QString text = u"Plugin '"_s + pluginID + u"' exited before answering"_s;
    if (!detail.isEmpty())
        text += u" ("_s + detail + u')';
    return PluginError(Code::exited, text);
}

// One request awaiting its reply, stored under the request's id. Whoever settles it takes the
// entry out of the table, so a reply that arrives after a timeout finds nothing and is dropped.
struct PluginExecutor::Pending {
    std::shared_ptr<ReplyContinuation> continuation;
    std::shared_ptr<QTimer> timer;
};

// The state of one server process. The session map and the running coroutines share ownership,
// while signal handlers hold weak pointers and do nothing once the child is gone.
struct PluginExecutor::Child {
    QString pluginID;
    PluginManifest manifest;
    QList<MCPToolDef> tools;
    // Null once endChild has taken the process away; code that may run after that has to check it.
    QProcess* process = nullptr;  // owned by the executor
    QByteArray output;            // not yet cut into lines
    QByteArray stderrTail;
    // Set by childEnded and endChild. From then on requests and writes are refused and session()
    // reports nothing, even if the child is still in the map.
    bool ended = false;
    // Lets startChild tell a server that never came up from one that broke off during the
    // handshake.
    bool hasAnswered = false;  // sent at least one message
    QString endReason;
    QHash<qint64, Pending> pending;
    // Resumed once the child has ended (for the start-up wait).
    std::shared_ptr<OneShotContinuation<bool>> endedSignal = std::make_shared<OneShotContinuation<bool>>();
};

namespace {

// The length of one step of the wind-down. The blocking form waits at most three steps, 1500 ms;
// the event-driven form in endChild sends TERM after 500 ms and KILL after 1000 ms.
constexpr int kEndStepMs = 500;

// Servers end when their input closes; npx passes that on to the server it
// started, which a kill of npx alone would orphan. Then TERM, then KILL.
void windDownNow(QProcess* process)
{
    process->closeWriteChannel();
    if (!process->waitForFinished(kEndStepMs)) {
        process->terminate();
        if (!process->waitForFinished(kEndStepMs))
            process->kill();
    }
    // Collects the process after a kill; for one that has already finished it returns at once.
    process->waitForFinished(kEndStepMs);
}

}  // namespace

PluginExecutor::PluginExecutor(Options options, QObject* parent) : QObject(parent), m_options(std::move(options))
{
}

// Ends the children by blocking, because the timers of the event-driven wind-down need an event
// loop that may not run again. Processes already winding down are finished the same way, and those
// that have deleted themselves show up as null pointers.
PluginExecutor::~PluginExecutor()
{
    const QList<std::shared_ptr<Child>> children = m_sessions.values();
    m_sessions.clear();
    for (const std::shared_ptr<Child>& child : children)
        endChild(child, Ending::waiting);
    for (const QPointer<QProcess>& process : std::exchange(m_windingDown, {}))
        if (process)
            windDownNow(process);
}

// The variables of the app's own environment that a server may see. Anything else, such as a token
// set in the shell that started the app, reaches a server only when the caller of launch passes it
// explicitly.
const QStringList& PluginExecutor::inheritedVariables()
{
    static const QStringList names{u"PATH"_s,           u"HOME"_s,          u"USER"_s,           u"LOGNAME"_s,
                                   u"SHELL"_s,          u"TMPDIR"_s,        u"TERM"_s,           u"LANG"_s,
                                   u"LC_ALL"_s,         u"LC_CTYPE"_s,      u"XDG_DATA_HOME"_s,  u"XDG_CONFIG_HOME"_s,
                                   u"XDG_CACHE_HOME"_s, u"NODE_PATH"_s,     u"NPM_CONFIG_PREFIX"_s, u"NVM_DIR"_s};
    return names;
}

QProcessEnvironment PluginExecutor::childEnvironment(const QHash<QString, QString>& environment,
                                                     const QProcessEnvironment& own)
{
    QProcessEnvironment built;
    for (const QString& name : inheritedVariables()) {
        // A variable the app does not have stays unset for the child, which programs can tell
        // apart from an empty value.
        if (own.contains(name))
            built.insert(name, own.value(name));
    }
    // Inserted last so that the caller's values win: with PATH inherited as "/usr/bin" and given
    // as "/opt/bin", the child gets "/opt/bin".
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        built.insert(it.key(), it.value());
    return built;
}

QString PluginExecutor::pluginDataFolder(const QString& pluginID) const
{
    // The empty result travels on: packageSetup then sets no memory file and startChild no working
    // directory.
    if (m_options.dataFolder.isEmpty())
        return {};
    // An id is the folder's name when it is a plain one; any other is hashed.
    static const QRegularExpression plain(u"^[A-Za-z0-9_-][A-Za-z0-9._-]{0,63}$"_s);
    // "github" is used as it stands. "a/b" contains a slash and ".." starts with a dot, so both
    // become 32 hex digits of their hash. The same id gives the same folder at every start, which
    // is what lets a server find its data again.
    const QString name = plain.match(pluginID).hasMatch()
        ? pluginID
        : QString::fromLatin1(QCryptographicHash::hash(pluginID.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
    const QString folder = QDir(m_options.dataFolder).filePath(name);
    QDir().mkpath(folder);
    return folder;
}

PluginExecutor::PackageSetup PluginExecutor::packageSetup(const QString& packageID, const QString& dataFolder) const
{
    PackageSetup setup;
    const QString trimmed = packageID.trimmed();
    const qsizetype versionAt = trimmed.indexOf(u'@', trimmed.startsWith(u'@') ? 1 : 0);
    const QString name = versionAt < 0 ? trimmed : trimmed.left(versionAt);
    // The file-system server answers "Access denied" outside the folders it is started with.
    if (name == u"@modelcontextprotocol/server-filesystem"_s && !m_options.sharedFolder.isEmpty()) {
        QDir().mkpath(m_options.sharedFolder);
        setup.arguments.append(m_options.sharedFolder);
    }
    // The memory server writes beside its own code unless told where.
    if (!dataFolder.isEmpty())
        setup.environment.insert(u"MEMORY_FILE_PATH"_s, QDir(dataFolder).filePath(u"memory.jsonl"_s));
    return setup;
}

// Decides whether a text may be used as a package name in a command line and in a path. The checks
// run from coarse to fine: not empty, no shell characters or inner spaces, no "..", then the full
// shape of name and version. "@scope/name@^1.2.0" passes, while "name;ls" already fails in the
// character loop.
bool PluginExecutor::isValidPackageID(const QString& packageID)
{
    const QString trimmed = packageID.trimmed();
    if (trimmed.isEmpty())
        return false;
    static const QString forbidden = u";&|`$(){}<>!\\\n\r "_s + QChar(u'\0');
    for (const QChar c : trimmed) {
        if (forbidden.contains(c))
            return false;
    }
    // launchCommand joins the name to a folder path, where ".." would lead out of node_modules.
    if (trimmed.contains(".."_L1))
        return false;
    static const QRegularExpression pattern(u"^(@[a-zA-Z0-9_-]+/)?[a-zA-Z0-9._-]+(@[a-zA-Z0-9._^~>=<-]+)?$"_s);
    return pattern.isValid() && pattern.match(trimmed).hasMatch();
}

// Prefers a package installed under the configured prefix, run directly with node, and falls back
// to npx whenever something about that package is missing or does not fit.
PluginExecutor::LaunchCommand PluginExecutor::launchCommand(const QString& packageID) const
{
    // env looks the program up in the child's PATH, which is why PATH is among the inherited
    // variables. "-y" keeps npx from asking before it installs; its standard input is the message
    // channel, so nobody could answer.
    const LaunchCommand viaNpx{u"/usr/bin/env"_s, {u"npx"_s, u"-y"_s, packageID}, false};
    if (m_options.packagePrefix.isEmpty())
        return viaNpx;
    // "name", "@scope/name", either with "@version".
    const QString trimmed = packageID.trimmed();
    const qsizetype versionAt = trimmed.indexOf(u'@', trimmed.startsWith(u'@') ? 1 : 0);
    const QString name = versionAt < 0 ? trimmed : trimmed.left(versionAt);
    const QString version = versionAt < 0 ? QString() : trimmed.mid(versionAt + 1);
    const QDir packageDir(QDir(m_options.packagePrefix).filePath(u"node_modules/"_s + name));
    QFile manifestFile(packageDir.filePath(u"package.json"_s));
    if (!manifestFile.open(QIODevice::ReadOnly))
        return viaNpx;
    // A file that is not valid JSON yields an empty object, which has no "bin" and so ends at npx
    // below. The version is compared as text, so a range such as "^1.2.0" goes to npx as well.
    const QJsonObject package = QJsonDocument::fromJson(manifestFile.readAll()).object();
    // A pinned version other than the installed one goes to npx.
    if (!version.isEmpty() && version != package.value("version"_L1).toString())
        return viaNpx;
    QString binary;
    const QJsonValue bin = package.value("bin"_L1);
    if (bin.isString()) {
        binary = bin.toString();
    } else if (bin.isObject()) {
        const QJsonObject bins = bin.toObject();
        // The one binary, or the one named after the package.
        const QString shortName = name.section(u'/', -1);
        // For "@scope/name" with the binaries "name" and "name-cli" the first is chosen. If there
        // are several and none bears the short name, the result is empty and npx takes over.
        binary = bins.size() == 1 ? bins.begin().value().toString() : bins.value(shortName).toString();
    }
    if (binary.isEmpty())
        return viaNpx;
    // The entry point must lie inside the package.
    const QString root = QFileInfo(packageDir.absolutePath()).canonicalFilePath();
    // The canonical path has links and ".." resolved and is empty for a file that does not exist.
    // The slash added to the root in the check below matters: without it "/p/name-extra/x.js"
    // would count as lying inside "/p/name".
    const QString script = QFileInfo(packageDir.filePath(binary)).canonicalFilePath();
    if (root.isEmpty() || script.isEmpty() || !script.startsWith(root + u'/'))
        return viaNpx;
    // The final true marks a local start, which gets the shorter time limit in initialize and no
    // hint about downloads when it times out.
    return LaunchCommand{u"/usr/bin/env"_s, {u"node"_s, script}, true};
}

std::optional<PluginSession> PluginExecutor::session(const QString& pluginID) const
{
    const auto it = m_sessions.constFind(pluginID);
    if (it == m_sessions.cend() || (*it)->ended)
        return std::nullopt;
    // A copy taken at this moment; later changes to the child do not show in it.
    return PluginSession{(*it)->pluginID, (*it)->manifest, (*it)->tools};
}

QStringList PluginExecutor::runningPluginIDs() const
{
    QStringList ids;
    for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
        if (!(*it)->ended)
            ids.append(it.key());
    }
    ids.sort();
    return ids;
}

void PluginExecutor::stop(const QString& pluginID)
{
    // Taking the child out of the map first makes a second stop of the same id do nothing. No
    // sessionEnded follows, since endChild cuts the signals that would lead to it.
    if (const std::shared_ptr<Child> child = m_sessions.take(pluginID))
        endChild(child);
}

// Makes sure one plug-in has one child however many callers ask at once: a running session is
// returned, a start under way is joined, and only otherwise does a new start begin.
QCoro::Task<PluginSession> PluginExecutor::launch(PluginManifest manifest, QHash<QString, QString> environment)
{
    const QString id = manifest.id;
    if (std::optional<PluginSession> running = session(id))
        co_return *running;
    if (m_launching.contains(id)) {
        // Join the start under way instead of starting a second child.
        auto joined = std::make_shared<OneShotContinuation<bool>>();
        m_launching[id].append(joined);
        co_await joined->answer();
        // A joined caller is woken after success and failure alike, so the session itself has to
        // tell which it was.
        if (std::optional<PluginSession> started = session(id))
            co_return *started;
        throw PluginError::startFailed(u"Another start of '"_s + id + u"' failed"_s);
    }
    // Registered before the first suspension, so that a call arriving during the start finds the
    // entry and joins.
    m_launching.insert(id, {});
    QPointer<PluginExecutor> self(this);
    auto finish = [self, id] {
        if (!self)
            return;
        // take removes the entry before the waiters run, so one that launches again begins a new
        // start instead of joining the finished one.
        for (const auto& waiter : self->m_launching.take(id))
            resumeLater(self.data(), waiter, true);
    };
    try {
        auto starting = startChild(std::move(manifest), std::move(environment));
        PluginSession started = co_await starting;
        finish();
        co_return started;
    } catch (...) {
        // Needed on failure too: otherwise the joined callers would wait forever and later
        // launches of this id would join a start that is over.
        finish();
        throw;
    }
}

// Starts the process, watches it for the start-up wait and then does the handshake. It either
// returns a session with its tools or ends the child and throws.
QCoro::Task<PluginSession> PluginExecutor::startChild(PluginManifest manifest, QHash<QString, QString> environment)
{
    if (!isValidPackageID(manifest.mcpPackageID))
        throw PluginError::startFailed(u"Invalid MCP package ID '"_s + manifest.mcpPackageID + u"'. "_s
                                       + u"Only scoped npm packages (@scope/name) or simple package names "_s
                                       + u"(letters, numbers, hyphens, dots, underscores) are allowed."_s);
    // Nothing reaches a plug-in (its environment's keys, the calls' texts)
    // before the keyring's secrets are known; an executor gone meanwhile
    // resumes nobody.
    if (!SecretRedaction::knownSecretsAreLoaded()) {
        const QPointer<PluginExecutor> self(this);
        co_await SecretRedaction::whenKnownSecretsLoaded();
        if (!self)
            co_await std::suspend_always{};
    }
    LaunchCommand command = launchCommand(manifest.mcpPackageID);
    const QString dataFolder = pluginDataFolder(manifest.id);
    const PackageSetup setup = packageSetup(manifest.mcpPackageID, dataFolder);
    command.arguments += setup.arguments;
    for (auto it = setup.environment.cbegin(); it != setup.environment.cend(); ++it) {
        // The package's defaults only fill gaps; a MEMORY_FILE_PATH given by the caller stays.
        if (!environment.contains(it.key()))
            environment.insert(it.key(), it.value());
    }

    auto child = std::make_shared<Child>();
    child->pluginID = manifest.id;
    child->manifest = manifest;
    child->process = new QProcess(this);
    QProcess* process = child->process;
    process->setProgram(command.program);
    process->setArguments(command.arguments);
    // Replaces the whole environment, so nothing is inherited beyond what childEnvironment picked.
    process->setProcessEnvironment(childEnvironment(environment, QProcessEnvironment::systemEnvironment()));
    // Files that a server writes under relative paths then land in the plug-in's own folder.
    if (!dataFolder.isEmpty())
        process->setWorkingDirectory(dataFolder);

    const std::weak_ptr<Child> weak = child;
    connect(process, &QProcess::readyReadStandardOutput, this, [this, weak] {
        if (const std::shared_ptr<Child> alive = weak.lock())
            readOutput(alive);
    });
    // Drained always: a talkative server must never block on a full pipe.
    connect(process, &QProcess::readyReadStandardError, this, [weak] {
        if (const std::shared_ptr<Child> alive = weak.lock()) {
            alive->stderrTail += alive->process->readAllStandardError();
            if (alive->stderrTail.size() > kStderrTail)
                alive->stderrTail = alive->stderrTail.right(kStderrTail);
        }
    });
    connect(process, &QProcess::finished, this, [this, weak](int code, QProcess::ExitStatus status) {
        if (const std::shared_ptr<Child> alive = weak.lock())
            childEnded(alive, status == QProcess::CrashExit ? u"crashed"_s : u"exit code %1"_s.arg(code));
    });
    connect(process, &QProcess::errorOccurred, this, [this, weak](QProcess::ProcessError error) {
        // FailedToStart is the one error after which QProcess emits no finished signal, so it has
        // to end the child here. A crash arrives through finished.
        if (error != QProcess::FailedToStart)
            return;
        if (const std::shared_ptr<Child> alive = weak.lock())
            childEnded(alive, alive->process->errorString());
    });

    qCInfo(lcPlugin).noquote() << "PluginExecutor: starting" << manifest.id
                               << (command.fromPrefix ? "from the local package prefix" : "through npx");
    process->start();
    // Up for the start-up wait, or gone before it ends.
    {
        // Two sides can resume this wait: the timer, or the end of the child. The value is not
        // looked at, because child->ended tells the outcome. A healthy server therefore takes the
        // full wait before the handshake begins.
        auto waited = child->endedSignal;
        QTimer::singleShot(m_options.startWait, this, [waited] { waited->resume(false); });
        co_await waited->answer();
    }
    if (child->ended) {
        const QString detail = lastLine(child->stderrTail);
        // When the program could not be started at all, the process's own error text says more
        // than the general sentence.
        const QString reason = process->error() == QProcess::FailedToStart ? child->endReason
                                                                            : u"Process exited immediately"_s;
        endChild(child);
        throw PluginError::startFailed(detail.isEmpty() ? reason : reason + u" ("_s + detail + u')');
    }

    // In the map before the handshake, so that stop can reach a child that is still initializing
    // and childEnded can report its end.
    m_sessions.insert(manifest.id, child);
    try {
        auto handshake = initialize(child);
        child->tools = co_await handshake;
    } catch (const PluginError& error) {
        // While the handshake was waiting, childEnded or stop may have removed the entry already;
        // only this very child may be taken out.
        if (m_sessions.value(manifest.id) == child)
            m_sessions.remove(manifest.id);
        endChild(child);
        if (error.code() == PluginErrorCode::timeout && !command.fromPrefix)
            throw PluginError::startFailed(
                    u"the server did not answer within %1 seconds. Its first start downloads the package with "
                    u"npx, which can take longer on a slow network; try again once the download has finished."_s
                            .arg(m_options.firstStartTimeLimit.count() / 1000));
        // Gone before it said anything: however long node took to notice,
        // the server never started.
        if (error.code() == PluginErrorCode::exited && !child->hasAnswered) {
            const QString detail = lastLine(child->stderrTail);
            throw PluginError::startFailed(u"Process exited immediately"_s
                                           + (detail.isEmpty() ? QString() : u" ("_s + detail + u')'));
        }
        // The server had spoken before it went away, so the exit text is kept, but callers of
        // launch still see it as a failed start.
        if (error.code() == PluginErrorCode::exited)
            throw PluginError::startFailed(error.message());
        throw;
    }
    qCInfo(lcPlugin).noquote() << "PluginExecutor:" << manifest.id << "ready with" << child->tools.size() << "tools";
    co_return PluginSession{child->pluginID, child->manifest, child->tools};
}

// Performs the handshake in the order the protocol asks for: the initialize request, the
// initialized notification, then the tool list. An answer without a usable list gives an empty
// one, and the session starts without tools.
QCoro::Task<QList<MCPToolDef>> PluginExecutor::initialize(std::shared_ptr<Child> child)
{
    const bool viaNpx = !launchCommand(child->manifest.mcpPackageID).fromPrefix;
    const QJsonObject params{
            {u"protocolVersion"_s, QString::fromLatin1(kProtocolVersion)},
            {u"capabilities"_s, QJsonObject()},
            {u"clientInfo"_s, QJsonObject{{u"name"_s, u"Tovimble"_s}, {u"version"_s, u"1.0.0"_s}}},
    };
    // Any reply lets the handshake go on, an error reply too.
    const std::chrono::milliseconds firstLimit =
            viaNpx ? std::max(m_options.firstStartTimeLimit, m_options.requestTimeLimit) : m_options.requestTimeLimit;
    auto initializing = sendRequest(child, u"initialize"_s, params, firstLimit, CancelToken());
    co_await initializing;
    // A notification has no id and gets no reply, so a failed write is the only sign that the
    // child is gone.
    if (!writeMessage(*child, QJsonObject{{u"jsonrpc"_s, u"2.0"_s}, {u"method"_s, u"notifications/initialized"_s}}))
        throw PluginError::exited(child->pluginID, lastLine(child->stderrTail));
    auto listing = sendRequest(child, u"tools/list"_s, std::nullopt, m_options.requestTimeLimit, CancelToken());
    const QJsonObject reply = co_await listing;

    QList<MCPToolDef> tools;
    const QJsonValue result = reply.value("result"_L1);
    if (!result.isObject())
        co_return tools;
    const QJsonValue list = result.toObject().value("tools"_L1);
    if (!list.isArray())
        co_return tools;
    const QJsonArray elements = list.toArray();
    for (const QJsonValue& element : elements) {
        // One element that is not an object discards the whole list, whereas an object without a
        // text name or description is merely skipped below. [tool, 5] gives no tools; [tool,
        // {"name":"b"}] gives the first.
        if (!element.isObject())
            co_return QList<MCPToolDef>();
    }
    for (const QJsonValue& element : elements) {
        const QJsonObject object = element.toObject();
        const QJsonValue name = object.value("name"_L1);
        const QJsonValue description = object.value("description"_L1);
        if (!name.isString() || !description.isString())
            continue;
        MCPToolDef tool{name.toString(), description.toString(), std::nullopt};
        if (const QJsonValue schema = object.value("inputSchema"_L1); schema.isObject())
            tool.inputSchema = schema.toObject();
        tools.append(std::move(tool));
    }
    co_return tools;
}

// Arguments are taken by value because the coroutine outlives the call expression. Failures of the
// protocol are thrown, while a failure the tool reports about itself comes back as an outcome with
// its error flag set.
QCoro::Task<PluginToolOutcome> PluginExecutor::callTool(QString pluginID, QString toolName, QJsonObject arguments,
                                                        CancelToken cancel)
{
    const std::shared_ptr<Child> child = m_sessions.value(pluginID);
    if (!child || child->ended)
        throw PluginError::notRunning(pluginID);
    const QJsonObject params{{u"name"_s, toolName}, {u"arguments"_s, arguments}};
    auto calling = sendRequest(child, u"tools/call"_s, params, m_options.requestTimeLimit, std::move(cancel));
    const QJsonObject reply = co_await calling;

    if (const QJsonValue error = reply.value("error"_L1); error.isObject()) {
        const QJsonValue message = error.toObject().value("message"_L1);
        throw PluginError::rpcError(message.isString() ? message.toString() : u"Unknown error"_s);
    }
    const QJsonValue result = reply.value("result"_L1);
    if (!result.isObject())
        co_return PluginToolOutcome{u"OK"_s, false};
    const QJsonObject resultObject = result.toObject();
    const bool isError = resultObject.value("isError"_L1).toBool(false);
    const QJsonValue content = resultObject.value("content"_L1);
    const QJsonArray parts = content.toArray();
    const bool allObjects =
            content.isArray() && std::all_of(parts.begin(), parts.end(), [](const QJsonValue& v) { return v.isObject(); });
    // Content that is missing, is not an array or has an element that is not an object gives "OK"
    // with the tool's own flag. An empty array passes the test and gives an empty text.
    if (!allObjects)
        co_return PluginToolOutcome{u"OK"_s, isError};
    QStringList texts;
    for (const QJsonValue& part : parts) {
        const QJsonObject object = part.toObject();
        // Other kinds of parts are left out: text "a", an image and text "b" give "a\nb".
        if (object.value("type"_L1).toString() == "text"_L1 && object.value("text"_L1).isString())
            texts.append(object.value("text"_L1).toString());
    }
    co_return PluginToolOutcome{texts.join(u'\n'), isError};
}

// Sends one request and waits until a reply, the time limit, a cancellation or the child's end
// settles it. Only the reply returns normally, and it may still be a JSON-RPC error object for the
// caller to examine.
QCoro::Task<QJsonObject> PluginExecutor::sendRequest(std::shared_ptr<Child> child, QString method,
                                                     std::optional<QJsonObject> params,
                                                     std::chrono::milliseconds limit, CancelToken cancel)
{
    if (child->ended)
        throw PluginError::exited(child->pluginID, lastLine(child->stderrTail));
    // Taken in one step: ids stay unique however requests interleave.
    const qint64 id = ++m_requestID;
    QJsonObject request{{u"jsonrpc"_s, u"2.0"_s}, {u"id"_s, id}, {u"method"_s, method}};
    if (params)
        request.insert(u"params"_s, *params);

    auto continuation = std::make_shared<ReplyContinuation>();
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    const std::weak_ptr<Child> weak = child;
    QObject::connect(timer.get(), &QTimer::timeout, this, [weak, id] {
        const std::shared_ptr<Child> alive = weak.lock();
        if (!alive)
            return;
        // Taking the entry decides the race: if the reply came first there is none left, and the
        // timeout does nothing.
        const Pending pending = alive->pending.take(id);
        if (pending.continuation)
            pending.continuation->resume(std::make_exception_ptr(PluginError::timeout()));
    });
    // Entered before the write, so the request is already known when its reply is read. The clock
    // starts only after the write has succeeded.
    child->pending.insert(id, Pending{continuation, timer});
    if (!writeMessage(*child, request)) {
        child->pending.remove(id);
        throw PluginError::exited(child->pluginID, lastLine(child->stderrTail));
    }
    timer->start(limit);

    const CancelToken::Registration registration = cancel.onCancel([this, weak, id, continuation] {
        const std::shared_ptr<Child> alive = weak.lock();
        if (!alive)
            return;
        // With the entry gone, a reply the server still sends is ignored. The handler therefore
        // resumes through its own pointer to the continuation.
        alive->pending.remove(id);
        // The server may stop the work it no longer needs to do.
        writeMessage(*alive, QJsonObject{{u"jsonrpc"_s, u"2.0"_s},
                                         {u"method"_s, u"notifications/cancelled"_s},
                                         {u"params"_s, QJsonObject{{u"requestId"_s, id}}}});
        resumeLater<Reply>(this, continuation, std::make_exception_ptr(OperationCancelledError()));
    });

    const Reply reply = co_await continuation->answer();
    // Reached however the wait ended, so no timer outlives its request.
    timer->stop();
    if (const auto* error = std::get_if<std::exception_ptr>(&reply))
        std::rethrow_exception(*error);
    co_return std::get<QJsonObject>(reply);
}

bool PluginExecutor::writeMessage(Child& child, const QJsonObject& message)
{
    // A child that is gone takes no more input; the write must not reach it.
    if (child.ended || !child.process || child.process->state() != QProcess::Running)
        return false;
    // Compact JSON escapes line feeds inside strings, so the one added here is the only one in the
    // message and marks its end.
    const QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
    // True means QProcess accepted every byte, not that the server has read them.
    return child.process->write(line) == line.size();
}

// Output arrives in pieces that need not end at a line. Whole lines are handled and the rest is
// kept: after "{…}\n{\"id" one message is processed and "{\"id" waits for the next piece.
void PluginExecutor::readOutput(const std::shared_ptr<Child>& child)
{
    child->output += child->process->readAllStandardOutput();
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = child->output.indexOf('\n', start);
        if (end < 0)
            break;
        const QByteArray line = child->output.mid(start, end - start);
        start = end + 1;
        handleLine(child, line);
        if (child->ended)
            return;
    }
    // Removed once after the loop, not line by line, which would shift the remaining bytes each
    // time.
    child->output.remove(0, start);
    if (child->output.size() > kMaxLine) {
        qCWarning(lcPlugin).noquote() << "PluginExecutor:" << child->pluginID << "sent an endless line; ending it";
        child->output.clear();
        // Comes before stop, which would otherwise fail the same requests with "not running" and
        // hide the real reason.
        failPending(*child, std::make_exception_ptr(PluginError::invalidResponse()));
        stop(child->pluginID);
    }
}

void PluginExecutor::handleLine(const std::shared_ptr<Child>& child, const QByteArray& line)
{
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(trimmed, &parseError);
    // Log lines, banners and broken output are not messages.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return;
    const QJsonObject message = document.object();
    // Any JSON object counts, a notification too, since it proves that the server itself is
    // running.
    child->hasAnswered = true;
    const QJsonValue id = message.value("id"_L1);
    const bool isRequestOrNotice = message.contains("method"_L1);
    if (isRequestOrNotice) {
        if (id.isUndefined() || id.isNull())
            return;  // a notification: nothing to answer
        // The server asks us something; we offer no client features, but it
        // must not wait for an answer.
        QJsonObject answer{{u"jsonrpc"_s, u"2.0"_s}, {u"id"_s, id}};
        if (message.value("method"_L1).toString() == "ping"_L1)
            answer.insert(u"result"_s, QJsonObject());
        else
            answer.insert(u"error"_s, QJsonObject{{u"code"_s, -32601}, {u"message"_s, u"Method not found"_s}});
        writeMessage(*child, answer);
        return;
    }
    // The ids sent from here are numbers, so a reply with any other kind of id belongs to no
    // request of ours.
    if (!id.isDouble())
        return;
    const qint64 key = exactInteger<qint64>(id).value_or(-1);
    const Pending pending = child->pending.take(key);
    if (!pending.continuation)
        return;  // late or unknown reply
    if (pending.timer)
        pending.timer->stop();
    // The whole message is passed on, with "result" or "error"; initialize and callTool each
    // interpret it in their own way.
    resumeLater<Reply>(this, pending.continuation, message);
}

// Handles a child that ended without being asked to. The order matters: remaining output is read
// first, then open requests fail, then the start-up wait is released and the session's end is
// announced.
void PluginExecutor::childEnded(const std::shared_ptr<Child>& child, const QString& reason)
{
    if (child->ended)
        return;
    child->ended = true;
    child->endReason = reason;
    child->stderrTail += child->process->readAllStandardError();
    // Replies that came with the end are still answers.
    child->output += child->process->readAllStandardOutput();
    // A last reply may lack its line feed, and readOutput handles only finished lines.
    if (!child->output.isEmpty() && !child->output.endsWith('\n'))
        child->output += '\n';
    // readOutput stops after one line when the child counts as ended, so the mark is lifted while
    // the remaining lines are handled and set again afterwards.
    child->ended = false;
    readOutput(child);
    child->ended = true;
    const QString detail = lastLine(child->stderrTail);
    failPending(*child, std::make_exception_ptr(PluginError::exited(child->pluginID, detail.isEmpty() ? reason : detail)));
    resumeLater(this, child->endedSignal, true);
    // False while the start-up wait is still running, because the child is not in the map yet;
    // startChild then reports the failure and no signal is sent.
    const bool wasSession = m_sessions.value(child->pluginID) == child;
    if (wasSession) {
        // Removed before the signal, so a receiver that launches the plug-in again does not meet
        // the old entry.
        m_sessions.remove(child->pluginID);
        qCWarning(lcPlugin).noquote() << "PluginExecutor:" << child->pluginID << "ended:" << reason;
        emit sessionEnded(child->pluginID, reason);
    }
}

void PluginExecutor::failPending(Child& child, const std::exception_ptr& error)
{
    // The table is emptied before anyone is resumed, so none of these requests can be settled a
    // second time through it.
    const QHash<qint64, Pending> pending = std::exchange(child.pending, {});
    for (const Pending& waiting : pending) {
        if (waiting.timer)
            waiting.timer->stop();
        resumeLater<Reply>(this, waiting.continuation, error);
    }
}


// Ends a child on the executor's behalf. Taking the pointer out first makes a second call return
// at once, and the process is then wound down on its own, apart from the child's state.
void PluginExecutor::endChild(const std::shared_ptr<Child>& child, Ending ending)
{
    QProcess* process = std::exchange(child->process, nullptr);
    if (!process)
        return;
    // Must come before the process is closed: its finished signal would otherwise enter
    // childEnded, which uses the pointer just cleared.
    process->disconnect(this);
    child->ended = true;
    failPending(*child, std::make_exception_ptr(PluginError::notRunning(child->pluginID)));
    resumeLater(this, child->endedSignal, true);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    if (ending == Ending::waiting) {
        windDownNow(process);
        process->deleteLater();
        return;
    }
    // Drops the pointers of processes that have deleted themselves meanwhile, so the list does not
    // grow with each stop.
    m_windingDown.removeAll(nullptr);
    m_windingDown.append(process);
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->closeWriteChannel();
    // With the process as context, both timers are dropped when it is deleted, so one that ends on
    // closed input gets neither signal.
    QTimer::singleShot(kEndStepMs, process, [process] { process->terminate(); });
    QTimer::singleShot(2 * kEndStepMs, process, [process] { process->kill(); });
}
