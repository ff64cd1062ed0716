/*
 * Keeps a list of terminal tabs, runs guest commands in them and offers the same actions as named
 * tools. A tool call enters through execute, which turns exceptions into error results, and run
 * picks the handler by name. Tabs live in m_sessions, their shells in m_shells under the same id,
 * and m_activeSessionID says which tab the handlers act on. Commands go to the tab's shell, or
 * straight to the bridge when there is no shell. Because a wait can outlast a tab or this object,
 * the coroutines hold the shell and the tab's id across it and look the tab up again afterwards.
 */
#include "vm/terminal/VMTerminalApp.h"

#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/SecretRedaction.h"
#include "core/DetachedTask.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/clitools/VMToolRegistry.h"
#include "vm/desktop/VMState.h"
#include "vm/shell/DestructiveCommandGuard.h"
#include "vm/shell/VMShellSession.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

using namespace Qt::Literals::StringLiterals;
using Kind = VMTerminalApp::TerminalLine::Kind;

namespace {

// A number argument truncated toward zero; absent for any other value, and
// saturated at the ends of the integer range.
std::optional<qint64> integerMember(const ToolValueObject& arguments, const QString& key)
{
    const auto found = arguments.find(key);
    if (found == arguments.end() || found->kind() != ToolValue::Kind::number)
        return std::nullopt;
    // 2.9 becomes 2 and -2.9 becomes -2.
    const double value = std::trunc(found->numberPayload());
    // NaN compares false with both limits below, so without this test it would reach the integer
    // cast, where its conversion is undefined.
    if (std::isnan(value))
        return std::nullopt;
    // Casting a double outside the target range is undefined. The limit sits a little under 2^63
    // (about 9.223e18), so whatever passes both tests fits in a qint64.
    if (value >= 9.2e18)
        return std::numeric_limits<qint64>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<qint64>::min();
    return qint64(value);
}

ToolResultPayload answer(const ToolCall& call, QString content, bool isError)
{
    return ToolResultPayload{call.id, std::move(content), isError, false};
}

}  // namespace

// Opens the first tab, so the list is never empty; closeSession keeps it that way, and active()
// and activeSession() index into it relying on that. The bridge must be set before makeSession
// runs, which the initialiser list ensures.
VMTerminalApp::VMTerminalApp(VMState* vmState, LinuxBridge* bridge, QObject* parent)
    : QObject(parent), m_vmState(vmState), m_bridge(bridge)
{
    m_sessions.append(makeSession(u"bash"_s));
    m_activeSessionID = m_sessions.front().id;
}

VMTerminalApp::~VMTerminalApp() = default;

// May be left unset: runCommand tests the pointer before it asks for a tool scan.
void VMTerminalApp::setToolRegistry(VMToolRegistry* registry)
{
    m_toolRegistry = registry;
}

VMToolRegistry* VMTerminalApp::toolRegistry() const
{
    return m_toolRegistry;
}

// Builds the tab and registers its shell, but leaves adding it to m_sessions to the caller.
// Without a bridge no shell is stored, and a later lookup by this id yields null, which the
// command methods treat as a case of its own.
VMTerminalApp::TerminalSession VMTerminalApp::makeSession(const QString& name)
{
    TerminalSession session;
    session.id = QUuid::createUuid();
    session.name = name;
    // A starting value, replaced by the directory that later commands report.
    session.workingDirectory = u"/root"_s;
    if (m_bridge)
        m_shells.insert(session.id, std::make_shared<VMShellSession>(*m_bridge));
    return session;
}

// Returns null for an unknown tab or one without a shell. The pointer carries no ownership:
// closing the tab drops the map's reference, so a caller that waits should copy the shared pointer
// from m_shells, as the coroutines here do.
VMShellSession* VMTerminalApp::shell(const QUuid& sessionID) const
{
    return m_shells.value(sessionID).get();
}

LinuxBridge* VMTerminalApp::bridge() const
{
    return m_bridge;
}

// Runs a command in a given tab, active or not, and hands back the cleaned output. Unlike
// runCommand it writes nothing to the scrollback or the history and does not consult the
// destructive-command check.
QCoro::Task<GuestCommandResult> VMTerminalApp::runInTab(QUuid sessionID, QString command, int timeoutSeconds)
{
    QPointer<VMTerminalApp> self(this);
    // Closing the tab meanwhile leaves the shell to this run.
    const std::shared_ptr<VMShellSession> shell = m_shells.value(sessionID);
    // A missing shell means an unknown or closed tab, or no bridge. With a bridge the command
    // still runs, outside any tab's directory and variables; without one the result is a message
    // and exit code -1.
    if (!shell) {
        if (!m_bridge)
            co_return GuestCommandResult{u"The Linux bridge is not available."_s, -1};
        QPointer<LinuxBridge> bridge = m_bridge;
        co_return co_await bridge->exec(command, timeoutSeconds);
    }
    const VMShellSession::ShellResult result = co_await shell->execute(command, timeoutSeconds);
    // The terminal object may have been destroyed during the wait, so members are touched only if
    // self still holds. The tab is looked up afresh because it may have been closed, and the
    // signal goes out only when the directory really changed.
    if (self && !result.workingDirectory.isEmpty()) {
        if (TerminalSession* session = sessionByID(sessionID); session && session->workingDirectory != result.workingDirectory) {
            session->workingDirectory = result.workingDirectory;
            emit sessionsChanged();
        }
    }
    // This part also runs when self is gone, so it uses just the result and the shell held by this
    // coroutine. The exit code is clamped before narrowing to int: 300 becomes 255 and -7 becomes
    // -1.
    co_return GuestCommandResult{withoutShellMarkers(result.stdout_, shell->sessionMarker()),
                                 int(qBound(qint64(-1), result.exitCode, qint64(255)))};
}

// The pointer leads into the list's storage and goes stale once a tab is added or removed. Don't
// keep it across a co_await; keep the id and call this again.
VMTerminalApp::TerminalSession* VMTerminalApp::sessionByID(const QUuid& id)
{
    for (TerminalSession& session : m_sessions) {
        if (session.id == id)
            return &session;
    }
    return nullptr;
}

const VMTerminalApp::TerminalSession& VMTerminalApp::activeSession() const
{
    return m_sessions[activeSessionIndex()];
}

VMTerminalApp::TerminalSession& VMTerminalApp::active()
{
    return m_sessions[activeSessionIndex()];
}

int VMTerminalApp::activeSessionIndex() const
{
    for (int i = 0; i < m_sessions.size(); ++i) {
        if (m_sessions[i].id == m_activeSessionID)
            return i;
    }
    // An id that matches no tab falls back to the first one, which exists because the list is
    // never empty.
    return 0;
}

// Adds one entry to the active tab and then trims that tab's scrollback from the oldest end. An
// entry may hold many lines of text, which is why both the number of entries and the total
// characters are limited.
void VMTerminalApp::appendLine(const QString& text, TerminalLine::Kind kind)
{
    TerminalSession& session = active();
    QString kept = text;
    if (kept.size() > maxLineCharacters) {
        const QString note = u"[%1 characters of output not kept]\n"_s.arg(kept.size() - maxLineCharacters);
        // Keeps the end of the text, where the outcome of a command usually stands. The note's own
        // length is taken off the tail, so note and tail together come to maxLineCharacters.
        kept = note + kept.right(maxLineCharacters - note.size());
    }
    session.outputLines.append(TerminalLine{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), kind, kept});
    qsizetype characters = scrollBackCharacters(session);
    qsizetype dropped = 0;
    // Counts how many old entries must go and removes them in one step afterwards, which avoids
    // shifting the list for each. With maxLines + 1 entries and few characters, one pass is
    // enough. The newest entry stays even if it alone exceeds the character limit.
    while (session.outputLines.size() - dropped > 1
           && (session.outputLines.size() - dropped > maxLines || characters > maxScrollBackCharacters)) {
        characters -= session.outputLines[dropped].text.size();
        ++dropped;
    }
    session.outputLines.remove(0, dropped);
    emit sessionsChanged();
}

qsizetype VMTerminalApp::scrollBackCharacters(const TerminalSession& session)
{
    qsizetype characters = 0;
    for (const TerminalLine& line : session.outputLines)
        characters += line.text.size();
    return characters;
}

// Removes the status lines the shell adds behind a command's output, including ones cut in two
// when the console shortened a long output. With marker MK, "doneMK_EXIT_0" becomes "done", and a
// line "MK_EXIT_0" disappears whole. Text that merely resembles a status is kept unless the
// marker, or a cut piece of it, stands right before it.
QString VMTerminalApp::withoutShellMarkers(const QString& output, const QString& marker)
{
    if (marker.isEmpty())
        return output;
    // The status part after the marker: "_EXIT_<n>" or "_STATE_<n>_<dir>".
    static const QRegularExpression status(u"_(EXIT_-?\\d+\\s*$|STATE_-?\\d+_)"_s);
    // Where the guest's console left out the middle of a long output; the
    // kept end begins on the next line, possibly inside a marker line.
    static const QRegularExpression cutNote(u"^\\[\\d+ bytes of output left out\\]$"_s);
    // Takes what stands before the final number of a line: "XIT_0" gives "XIT_". The lazy group
    // leaves a minus sign to the number, so "XIT_-1" gives the same.
    static const QRegularExpression exitEnd(u"^(.*?)-?\\d+\\s*$"_s);
    // The same for a state line, whose number is followed by an underscore and a directory:
    // "ATE_0_/root" gives "ATE_".
    static const QRegularExpression stateEnd(u"^(.*?)-?\\d+_.*$"_s);
    const QString exitPrefix = marker + u"_EXIT_"_s;
    const QString statePrefix = marker + u"_STATE_"_s;
    QStringList kept;
    bool changed = false;
    bool afterCut = false;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        // Reads the flag left by the previous line and sets it for the next in one step, so
        // cutBefore is true just for the line directly after a cut note.
        const bool cutBefore = std::exchange(afterCut, cutNote.match(line.trimmed()).hasMatch());
        // The column where the marker begins. -1 means the line holds none and 0 means the whole
        // line is dropped.
        qsizetype cut = -1;
        QRegularExpressionMatchIterator matches = status.globalMatch(line);
        // A line can contain a look-alike before the real status, so later matches are tried until
        // one has the marker in front of it.
        while (cut < 0 && matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            const QStringView before = QStringView(line).left(match.capturedStart());
            // The longest end of the text before it that ends the marker:
            // all of it, or a part that begins the line (the output was cut
            // inside the marker).
            for (qsizetype length = std::min(before.size(), marker.size()); length > 0; --length) {
                if (!before.endsWith(QStringView(marker).right(length)))
                    continue;
                // With marker MK, "K_EXIT_0" has "K" before the status: one character matches and
                // it is the whole beginning, so cut is 0. In "bookK_EXIT_0" the "K" is neither the
                // full marker nor the start of the line, so the line is kept as ordinary output.
                if (length == marker.size() || length == before.size())
                    cut = before.size() - length;
                break;
            }
        }
        // Cut inside "_EXIT_" or "_STATE_" themselves: the whole first line
        // after the note is the rest of a marker line.
        if (cut < 0 && cutBefore) {
            const QString head = exitEnd.match(line).captured(1);
            const QString stateHead = stateEnd.match(line).captured(1);
            // An empty head has to be ruled out because every string ends with the empty string;
            // otherwise a plain "42" right after the note would be removed. "XIT_" is an end of
            // the exit prefix, so "XIT_0" goes.
            if ((!head.isEmpty() && exitPrefix.endsWith(head))
                || (!stateHead.isEmpty() && statePrefix.endsWith(stateHead)))
                cut = 0;
        }
        if (cut < 0) {
            kept << line;
            continue;
        }
        changed = true;
        // Output without a final line break glues the marker to its last line.
        if (cut > 0)
            kept << line.left(cut);
    }
    // Output without markers is returned exactly as it came, trailing blank lines included.
    if (!changed)
        return output;
    // Once a marker has been removed, the blank lines at the end go too. If nothing else was
    // printed, the result is an empty string.
    while (!kept.isEmpty() && kept.last().trimmed().isEmpty())
        kept.removeLast();
    return kept.join(QLatin1Char('\n'));
}

// Opens a tab and makes it the active one; nullopt means the limit is reached and nothing changed.
// Names need not be unique. The new id is set before either signal, so listeners see the finished
// state.
std::optional<QUuid> VMTerminalApp::newSession(const QString& name)
{
    if (m_sessions.size() >= maxSessions)
        return std::nullopt;
    m_sessions.append(makeSession(name));
    m_activeSessionID = m_sessions.back().id;
    emit sessionsChanged();
    emit activeSessionIDChanged();
    return m_activeSessionID;
}

// The last tab cannot be closed, which keeps the list non-empty for the methods that index it. An
// unknown id is ignored.
void VMTerminalApp::closeSession(const QUuid& id)
{
    if (m_sessions.size() < 2)
        return;
    int position = -1;
    for (int i = 0; i < m_sessions.size(); ++i) {
        if (m_sessions[i].id == id)
            position = i;
    }
    if (position < 0)
        return;
    // Must be read before the removal, after which the same position belongs to another tab or to
    // none.
    const bool wasActive = m_sessions[position].id == m_activeSessionID;
    m_sessions.removeAt(position);
    // A command still running keeps its own reference to the shell.
    m_shells.remove(id);
    // The tab that moved into the gap takes over, or the new last one if the end was closed. With
    // three tabs, closing active tab 1 selects qMin(1, 1), the former tab 2; closing active tab 2
    // selects qMin(2, 1), the former tab 1.
    if (wasActive)
        m_activeSessionID = m_sessions[qMin(position, int(m_sessions.size()) - 1)].id;
    emit sessionsChanged();
    if (wasActive)
        emit activeSessionIDChanged();
}

// Unknown ids and the tab already active are ignored, so the signal always means a real change.
void VMTerminalApp::switchSession(const QUuid& id)
{
    if (!sessionByID(id) || id == m_activeSessionID)
        return;
    m_activeSessionID = id;
    emit activeSessionIDChanged();
}

void VMTerminalApp::switchSession(int index)
{
    if (index < 0 || index >= m_sessions.size())
        return;
    switchSession(m_sessions[index].id);
}

// Empties the scrollback; history, directory and shell state stay.
void VMTerminalApp::clearActiveSession()
{
    active().outputLines.clear();
    emit sessionsChanged();
}

// Stores the trimmed command unless it repeats the newest entry: "ls", "ls" is kept once, but
// "ls", "pwd", "ls" gives three entries. Beyond maxHistorySize the oldest go first.
void VMTerminalApp::addToHistory(const QString& command)
{
    const QString trimmed = command.trimmed();
    if (trimmed.isEmpty())
        return;
    TerminalSession& session = active();
    if (session.commandHistory.isEmpty() || session.commandHistory.back() != trimmed) {
        session.commandHistory.append(trimmed);
        if (session.commandHistory.size() > maxHistorySize)
            session.commandHistory.remove(0, session.commandHistory.size() - maxHistorySize);
    }
    // -1 means the user is not browsing. It is reset even for a repeated command, so the next
    // historyUp starts at the newest entry.
    session.historyIndex = -1;
    emit sessionsChanged();
}

// Steps towards older commands and stays on the oldest. With three entries, repeated calls from -1
// give index 2, 1, 0 and then 0 again. nullopt means the history is empty.
std::optional<QString> VMTerminalApp::historyUp()
{
    TerminalSession& session = active();
    if (session.commandHistory.isEmpty())
        return std::nullopt;
    if (session.historyIndex == -1)
        session.historyIndex = int(session.commandHistory.size()) - 1;
    else if (session.historyIndex > 0)
        --session.historyIndex;
    session.historyIndex = qMin(session.historyIndex, int(session.commandHistory.size()) - 1);
    return session.commandHistory[session.historyIndex];
}

// Steps towards newer commands. nullopt means no browsing was under way and the input should be
// left alone, while an empty string means the step went past the newest entry and the input should
// be blank.
std::optional<QString> VMTerminalApp::historyDown()
{
    TerminalSession& session = active();
    if (session.historyIndex == -1)
        return std::nullopt;
    if (session.historyIndex < session.commandHistory.size() - 1) {
        ++session.historyIndex;
        return session.commandHistory[session.historyIndex];
    }
    session.historyIndex = -1;
    return QString();
}

// ---------------------------------------------------------------------------
// Tools

QStringList VMTerminalApp::providedToolNames() const
{
    return {u"terminal_run"_s, u"terminal_read"_s, u"terminal_clear"_s, u"terminal_echo"_s, u"terminal_cd"_s,
            u"terminal_env"_s, u"terminal_list_sessions"_s, u"terminal_switch_session"_s, u"terminal_new_session"_s};
}

QList<QJsonObject> VMTerminalApp::toolDefinitions(ToolDefinitionFormat format) const
{
    // Binds the requested format once, so each entry below states only its name, description,
    // properties and required arguments.
    auto make = [format](const QString& name, const QString& description, const QJsonObject& properties,
                         const QStringList& required = {}) {
        return toolDefinition(format, name, description, objectSchema(properties, required));
    };
    // The timeout figures in the text are literals, whereas clampTimeout works from constants;
    // change them together. Arguments listed as required are still checked in run, since a call
    // may arrive without them.
    return {
        make(u"terminal_run"_s,
             u"Run any shell command in the Linux environment. Full access to bash, all system commands, package "
             u"managers, etc."_s,
             {{"command"_L1, schemaProperty("string", "Shell command to execute (e.g., 'uname -a', 'python3 script.py', "
                                                "'apt install curl')")},
              {"timeout"_L1, schemaProperty("integer", "Timeout in seconds (default: 30, max: 300)")}},
             {u"command"_s}),
        make(u"terminal_read"_s, u"Read recent terminal output"_s,
             {{"lines"_L1, schemaProperty("integer", "Number of recent lines, default 20")}}),
        make(u"terminal_clear"_s, u"Clear the terminal screen"_s, {}),
        make(u"terminal_echo"_s, u"Print a message to the terminal"_s,
             {{"text"_L1, schemaProperty("string", "Text to print")}}, {u"text"_s}),
        make(u"terminal_cd"_s,
             u"Change the terminal's working directory. The directory persists across commands."_s,
             {{"path"_L1, schemaProperty("string", "Directory path to change to (absolute or relative)")}}, {u"path"_s}),
        make(u"terminal_env"_s, u"Get or set environment variables in the terminal session."_s,
             {{"action"_L1, schemaProperty("string", "Action: 'get' (read one or all), 'set', or 'unset'")},
              {"key"_L1, schemaProperty("string", "Environment variable name")},
              {"value"_L1, schemaProperty("string", "Value to set (only for 'set' action)")}},
             {u"action"_s}),
        make(u"terminal_list_sessions"_s,
             u"List all terminal tabs with their names, working directories, and index."_s, {}),
        make(u"terminal_switch_session"_s, u"Switch the active terminal tab by index (0-based) or name."_s,
             {{"index"_L1, schemaProperty("integer", "Tab index (0-based)")},
              {"name"_L1, schemaProperty("string", "Tab name to switch to")}}),
        make(u"terminal_new_session"_s, u"Create a new terminal tab. Max %1 tabs."_s.arg(maxSessions),
             {{"name"_L1, schemaProperty("string", "Session name (default: 'bash')")}}),
    };
}

QString VMTerminalApp::displayLabel(const ToolCall& call) const
{
    // A missing argument counts as empty text, so a label can be built from an incomplete call
    // too.
    const auto text = [&call](const QString& key) { return textMember(call.arguments, key).value_or(QString()); };
    if (call.name == "terminal_run"_L1)
        return u"Run: "_s + text(u"command"_s);
    if (call.name == "terminal_cd"_L1)
        return u"cd "_s + text(u"path"_s);
    if (call.name == "terminal_env"_L1)
        return u"env "_s + text(u"action"_s) + u' ' + text(u"key"_s);
    if (call.name == "terminal_list_sessions"_L1)
        return u"List terminal tabs"_s;
    if (call.name == "terminal_switch_session"_L1)
        return u"Switch terminal tab"_s;
    if (call.name == "terminal_new_session"_L1)
        return u"New terminal tab"_s;
    // Tools without a wording of their own show their plain name.
    return call.name;
}

std::optional<double> VMTerminalApp::executionTimeLimit(const QString& toolName) const
{
    // Ten seconds beyond the longest command timeout, so that the command's own timeout can end it
    // and report before this outer limit applies.
    if (toolName == "terminal_run"_L1)
        return maxTimeoutSeconds + 10;
    return std::nullopt;
}

// A missing timeout gets the default and others are pulled into the allowed range. Clamping
// happens in 64 bits before the cast, so even a request that integerMember saturated ends at
// maxTimeoutSeconds.
int VMTerminalApp::clampTimeout(std::optional<qint64> requested)
{
    if (!requested)
        return defaultTimeoutSeconds;
    return int(std::clamp<qint64>(*requested, minTimeoutSeconds, maxTimeoutSeconds));
}

// Awaiting inside the try block is what brings exceptions from run, including those thrown after a
// suspension, into the handler, where they become an ordinary error result for the same call.
QCoro::Task<ToolResultPayload> VMTerminalApp::execute(ToolCall call, CancelToken /*cancel*/)
{
    try {
        QCoro::Task<ToolResultPayload> running = run(call);
        co_return co_await running;
    } catch (const std::exception& error) {
        co_return answer(call, u"Error: "_s + QString::fromUtf8(error.what()), true);
    }
}

QCoro::Task<ToolResultPayload> VMTerminalApp::run(ToolCall call)
{
    const ToolValueObject& args = call.arguments;
    // The handlers report failure through a pointer to this local. It stays valid over their waits
    // because it lives in this coroutine's frame, which remains suspended until they finish.
    bool isError = false;
    if (call.name == "terminal_run"_L1) {
        const std::optional<QString> command = textMember(args, u"command"_s);
        if (!command)
            co_return answer(call, u"Error: Missing command"_s, true);
        const QString text = co_await runCommand(*command, integerMember(args, u"timeout"_s), &isError);
        co_return answer(call, text, isError);
    }
    if (call.name == "terminal_cd"_L1) {
        const std::optional<QString> path = textMember(args, u"path"_s);
        if (!path)
            co_return answer(call, u"Error: Missing path"_s, true);
        const QString text = co_await changeDirectory(*path, &isError);
        co_return answer(call, text, isError);
    }
    if (call.name == "terminal_env"_L1) {
        const std::optional<QString> action = textMember(args, u"action"_s);
        if (!action)
            co_return answer(call, u"Error: Missing action"_s, true);
        const QString text =
            co_await environment(*action, textMember(args, u"key"_s), textMember(args, u"value"_s), &isError);
        co_return answer(call, text, isError);
    }
    if (call.name == "terminal_read"_L1) {
        const qint64 wanted = integerMember(args, u"lines"_s).value_or(20);
        const QList<TerminalLine>& lines = activeSession().outputLines;
        // Limits the request to what exists. With five entries, 20 gives all five, 2 starts at
        // index 3, and a negative number gives none and so the "(terminal empty)" text. Entries
        // are counted, so one command's long output is a single one.
        const qsizetype count = std::clamp<qint64>(wanted, 0, lines.size());
        QStringList texts;
        for (qsizetype i = lines.size() - count; i < lines.size(); ++i)
            texts.append(lines[i].text);
        const QString joined = texts.join(u'\n');
        co_return answer(call, joined.isEmpty() ? u"(terminal empty)"_s : joined, false);
    }
    if (call.name == "terminal_clear"_L1) {
        clearActiveSession();
        co_return answer(call, u"Terminal cleared."_s, false);
    }
    if (call.name == "terminal_echo"_L1) {
        const std::optional<QString> text = textMember(args, u"text"_s);
        if (!text)
            co_return answer(call, u"Error: Missing text"_s, true);
        appendLine(*text, Kind::output);
        co_return answer(call, *text, false);
    }
    if (call.name == "terminal_list_sessions"_L1) {
        QStringList rows;
        const int activeIndex = activeSessionIndex();
        for (int i = 0; i < m_sessions.size(); ++i) {
            // The number shown is the index terminal_switch_session accepts, as in "[0] bash
            // (active) — /root". Closing a tab shifts the numbers of those behind it.
            rows.append(u"[%1] "_s.arg(i) + m_sessions[i].name + (i == activeIndex ? u" (active)"_s : QString())
                        + u" \u2014 "_s + m_sessions[i].workingDirectory);
        }
        co_return answer(call, rows.join(u'\n'), false);
    }
    if (call.name == "terminal_switch_session"_L1) {
        const QString text = switchTab(integerMember(args, u"index"_s), textMember(args, u"name"_s), &isError);
        co_return answer(call, text, isError);
    }
    if (call.name == "terminal_new_session"_L1) {
        const QString name = textMember(args, u"name"_s).value_or(u"bash"_s);
        if (!newSession(name))
            co_return answer(call, u"Error: Cannot create more tabs. Maximum is %1."_s.arg(maxSessions), true);
        // newSession has made the new tab active, so the active index is the new tab's index.
        co_return answer(call, u"Created new tab [%1] '"_s.arg(activeSessionIndex()) + name + u'\'', false);
    }
    co_return answer(call, u"Error: Unknown terminal tool"_s, true);
}

// Checks the command, records it, runs it in the active tab's shell and records the outcome. The
// returned text is the output itself on success and starts with "Exit n:" on failure.
QCoro::Task<QString> VMTerminalApp::runCommand(QString command, std::optional<qint64> timeout, bool* isError)
{
    QPointer<VMTerminalApp> self(this);
    const int seconds = clampTimeout(timeout);
    // A convenience against mistakes, not a boundary: it matches text, and a
    // line of Python or a script does the same unseen. What the guest may
    // reach is enforced outside it (QEMU's restricted network, the proxy).
    if (const std::optional<QString> reason = destructiveCommandReason(command)) {
        // A refused command returns before the input line, the history and the shell are reached.
        // The log gets the redacted form, since a command line can carry credentials.
        qCCritical(lcVm).noquote() << "Blocked command in terminal:" << SecretRedaction::redacted(command) << "— reason:" << *reason;
        appendLine(u"Command blocked: "_s + *reason, Kind::error);
        *isError = true;
        co_return u"Error: Command blocked: "_s + *reason + u". The VM protects against obviously destructive operations."_s;
    }
    appendLine(u"$ "_s + command, Kind::input);
    addToHistory(command);
    if (m_vmState) {
        m_vmState->setAgentState(VMAgentState{VMAgentStatus::working, u"Running: "_s + command, u"terminal"_s,
                                              std::nullopt, 0, QDateTime::currentDateTimeUtc()});
    }
    qCInfo(lcVm).noquote() << "Terminal exec:" << SecretRedaction::redacted(command);

    // The tab's own shell: its directory and variables.
    const QUuid tab = m_activeSessionID;
    const std::shared_ptr<VMShellSession> shell = m_shells.value(tab);
    QString output;
    // Starts as a failure, so with neither shell nor bridge the answer is "Exit -1:" followed by
    // the message set below.
    qint64 exitCode = -1;
    QString directory;
    if (shell) {
        const VMShellSession::ShellResult result = co_await shell->execute(command, seconds);
        output = withoutShellMarkers(result.stdout_, shell->sessionMarker());
        exitCode = result.exitCode;
        directory = result.workingDirectory;
    } else if (m_bridge) {
        const GuestCommandResult result = co_await m_bridge->exec(command, seconds);
        output = result.output;
        exitCode = result.exitCode;
        // A direct bridge call reports no directory, so the tab shows the starting one again.
        directory = u"/root"_s;
    } else {
        output = u"The Linux bridge is not available."_s;
    }
    // If the terminal object is gone, the output can still be returned, but no member may be used
    // from here on.
    if (!self) {
        *isError = exitCode != 0;
        co_return output;
    }
    appendLine(output, exitCode != 0 ? Kind::error : Kind::output);
    // The user may have switched or closed tabs during the wait, so the directory goes to the tab
    // the command started in, if it still exists.
    if (TerminalSession* session = sessionByID(tab); session && !directory.isEmpty()) {
        session->workingDirectory = directory;
        emit sessionsChanged();
    }
    if (m_vmState)
        m_vmState->logActivity(VMActivityKind::toolCalled, u"terminal"_s, u"exec: "_s + command, RedactedPreview::left(output, 200));
    if (exitCode != 0) {
        *isError = true;
        co_return u"Exit %1:\n"_s.arg(exitCode) + output;
    }
    // Reached only after a successful command. The scan is not awaited, so the answer does not
    // wait for it.
    if (m_toolRegistry && VMToolRegistry::isInstallCommand(command))
        runDetached(m_toolRegistry->scanInstalledTools(), lcVm, u"VMTerminalApp: tool scan after an install"_s);
    co_return output;
}

QCoro::Task<QString> VMTerminalApp::changeDirectory(QString path, bool* isError)
{
    QPointer<VMTerminalApp> self(this);
    appendLine(u"cd "_s + path, Kind::input);
    const QUuid tab = m_activeSessionID;
    const std::shared_ptr<VMShellSession> shell = m_shells.value(tab);
    QString directory;
    // Stays true when there is neither shell nor bridge, which leads to the error answer.
    bool failed = true;
    if (shell) {
        const VMShellSession::ShellResult result = co_await shell->changeDirectory(path);
        directory = result.workingDirectory;
        failed = result.exitCode != 0;
    } else if (m_bridge) {
        // The path travels as a separate argument and is expanded inside quotes, so spaces or
        // shell characters in it are not interpreted. The "--" keeps a path starting with a dash
        // from being read as an option, and pwd returns the resolved directory.
        const QStringList arguments{path};
        const GuestCommandResult result = co_await m_bridge->exec(u"cd -- \"$1\" && pwd"_s, arguments, 5);
        directory = result.output.trimmed();
        failed = result.exitCode != 0;
    }
    if (!self)
        co_return QString();
    // A shell reports its directory separately from the exit code, so its value is taken even
    // after a failed cd. In the bridge case the directory is the command's output, which is a path
    // only on success.
    if (TerminalSession* session = sessionByID(tab); session && !directory.isEmpty() && (shell || !failed)) {
        session->workingDirectory = directory;
        emit sessionsChanged();
    }
    if (failed) {
        appendLine(u"cd: "_s + path + u": No such file or directory"_s, Kind::error);
        *isError = true;
        co_return u"Error: Failed to change directory to: "_s + path;
    }
    appendLine(directory, Kind::system);
    co_return u"Changed directory to: "_s + directory;
}

QCoro::Task<QString> VMTerminalApp::environment(QString action, std::optional<QString> key,
                                                std::optional<QString> value, bool* isError)
{
    // A key reaches a shell command: only a variable name may.
    if (key && !key->isEmpty() && !VMShellSession::isValidVariableName(*key)) {
        *isError = true;
        co_return u"Error: Invalid variable name: "_s + *key;
    }
    const std::shared_ptr<VMShellSession> shell = m_shells.value(m_activeSessionID);
    // After the waits in this branch only locals are used, so no check that the terminal object
    // still exists is needed.
    if (action == "get"_L1) {
        // Read through the tab's shell, which exports its own variables first.
        const QString command = key && !key->isEmpty() ? u"printenv -- "_s + *key : u"env"_s;
        QString output;
        if (shell) {
            const VMShellSession::ShellResult result = co_await shell->execute(command, 5);
            output = result.stdout_;
        } else if (m_bridge) {
            const GuestCommandResult result = co_await m_bridge->exec(command, 5);
            output = result.output;
        }
        // One variable is answered as KEY=value without the line break printenv adds. A variable
        // that is not set prints nothing and gives "KEY=". Without a key the whole listing is
        // returned as it came.
        if (key && !key->isEmpty())
            co_return *key + u'=' + output.trimmed();
        co_return output;
    }
    if (action == "set"_L1) {
        // Only an absent value is refused; an empty one is a legitimate setting.
        if (!key || !value) {
            *isError = true;
            co_return u"Error: Missing key or value for 'set' action"_s;
        }
        QString refusal;
        // The shell can turn the assignment down and supplies the reason; returning here keeps the
        // export line out of the scrollback.
        if (shell && !shell->setEnvironmentVariable(*key, *value, &refusal)) {
            *isError = true;
            co_return u"Error: "_s + refusal;
        }
        appendLine(u"export "_s + *key + u'=' + *value, Kind::system);
        co_return u"Set "_s + *key + u'=' + *value;
    }
    if (action == "unset"_L1) {
        if (!key) {
            *isError = true;
            co_return u"Error: Missing key for 'unset' action"_s;
        }
        if (shell)
            shell->unsetEnvironmentVariable(*key);
        appendLine(u"unset "_s + *key, Kind::system);
        co_return u"Unset "_s + *key;
    }
    *isError = true;
    co_return u"Error: Unknown env action: "_s + action + u". Use 'get', 'set', or 'unset'."_s;
}

QString VMTerminalApp::switchTab(std::optional<qint64> index, std::optional<QString> name, bool* isError)
{
    // The index wins when both arguments are given, and an index out of range is an error even if
    // the name would match. With three tabs the message gives the range 0-2.
    if (index) {
        if (*index < 0 || *index >= m_sessions.size()) {
            *isError = true;
            return u"Error: Invalid tab index %1. Valid range: 0-%2"_s.arg(*index).arg(m_sessions.size() - 1);
        }
        // The cast to int loses nothing, because the range check has already bounded the value by
        // the number of tabs.
        switchSession(int(*index));
        return u"Switched to tab [%1] "_s.arg(*index) + m_sessions[int(*index)].name;
    }
    if (name) {
        // The first tab with exactly this name is chosen. Tabs may share a name, "bash" being the
        // default, and later ones are then reached by index.
        for (const TerminalSession& session : std::as_const(m_sessions)) {
            if (session.name == *name) {
                switchSession(session.id);
                return u"Switched to tab '"_s + *name + u'\'';
            }
        }
        *isError = true;
        return u"Error: No tab named '"_s + *name + u"'. Use terminal_list_sessions to see available tabs."_s;
    }
    *isError = true;
    return u"Error: Provide either 'index' or 'name' to switch sessions."_s;
}
