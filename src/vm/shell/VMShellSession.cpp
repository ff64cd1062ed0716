/*
 * Makes separate guest commands act like one continuing shell session. Folder and variables live
 * in this object: each run wraps the command in a script, passes the state as arguments through
 * the bridge, and takes the final folder from the returned state bytes. A variable set here
 * therefore reaches the guest only with the next command. The folder is replaced after parsing,
 * since the parser's message names the old one.
 */
#include "vm/shell/VMShellSession.h"

#include "core/UuidText.h"
#include "core/SecretRedaction.h"
#include "vm/bridge/LinuxBridge.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

#include <cmath>

Q_LOGGING_CATEGORY(lcShellSession, "com.tovimble.app.shell-session")

VMShellSession::VMShellSession(LinuxBridge& bridge)
    : m_bridge(bridge),
      m_sessionMarker(QStringLiteral("TOVIMBLE_PROMPT_") + uuidText(QUuid::createUuid()).left(8)),
      m_workingDirectory(QStringLiteral("/root"))
{
}

VMShellSession::~VMShellSession() = default;

bool VMShellSession::isValidVariableName(QStringView key)
{
    // The pattern is anchored because match() alone would accept a valid name anywhere inside the
    // key. `FOO_1` passes; `1FOO`, `A B` and an empty key do not. The script relies on this when
    // it exports "$1=$2".
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z_][A-Za-z0-9_]*")));
    return pattern.match(key).hasMatch();
}

bool VMShellSession::setEnvironmentVariable(const QString& key, const QString& value, QString* refusal)
{
    if (!isValidVariableName(key)) {
        qCWarning(lcShellSession) << "Shell session: refused the variable name" << key;
        if (refusal)
            *refusal = QStringLiteral("Invalid variable name: ") + key;
        return false;
    }
    // The total is counted as if the variable were already stored. An old value under the same key
    // is left out, so replacing 100 characters with 40 counts only the 40.
    qsizetype characters = key.size() + value.size();
    for (auto it = m_environment.cbegin(); it != m_environment.cend(); ++it) {
        if (it.key() != key)
            characters += it.key().size() + it.value().size();
    }
    const bool added = !m_environment.contains(key);
    // The count limit applies to new names only: with 256 variables stored, an existing one can
    // still change. A total of exactly 131072 characters is accepted.
    if ((added && m_environment.size() >= kEnvironmentVariableLimit) || characters > kEnvironmentCharacterLimit) {
        if (refusal)
            *refusal = QStringLiteral("%1 was not set: the session keeps at most %2 variables and %3 characters of "
                                      "their names and values. Unset one first.")
                           .arg(key)
                           .arg(kEnvironmentVariableLimit)
                           .arg(kEnvironmentCharacterLimit);
        return false;
    }
    m_environment.insert(key, value);
    return true;
}

void VMShellSession::unsetEnvironmentVariable(const QString& key)
{
    m_environment.remove(key);
}

// The command runs in braces, not in a subshell, so its `cd` still shows in $PWD afterwards. The
// newline before the closing brace lets a command end in a comment, as in `ls # all`. The status
// is saved at once because the next printf would overwrite $?. A command that itself calls `exit`
// ends the shell before the folder is written, and the session then stays where it was.
QString VMShellSession::buildCommandLine(const QString& command) const
{
    // $1 the folder, then name and value pairs (names checked when stored).
    // The command's own text runs with fd 4 closed; only the lines after it
    // write the folder there. `builtin`: the command may define functions.
    // A folder that went away (or cannot be entered) runs nothing there: the
    // line says so and the session moves home, so the next command runs.
    return QStringLiteral("builtin cd -- \"$1\" 2>/dev/null || { builtin cd; builtin printf \"The session's folder %s cannot be entered "
                          "any more; the command did not run. The session is now in %s.\\n\" \"$1\" \"$PWD\"; "
                          "builtin printf '%s' \"$PWD\" >&4; builtin exit 1; }\n"
                          "shift\n"
                          "while [ \"$#\" -gt 1 ]; do builtin export \"$1=$2\"; shift 2; done\n"
                          "{ ")
        + command
        + QStringLiteral("\n} 4>&-\n"
                         "TOVIMBLE_STATUS=$?\n"
                         "builtin printf '%s' \"$PWD\" >&4\n"
                         "builtin exit \"$TOVIMBLE_STATUS\"\n");
}

QStringList VMShellSession::commandArguments() const
{
    // The folder must come first: the script enters $1, shifts it away and reads the rest in
    // pairs.
    QStringList arguments{m_workingDirectory};
    for (auto it = m_environment.cbegin(); it != m_environment.cend(); ++it)
        arguments << it.key() << it.value();
    return arguments;
}

VMShellSession::ParsedOutput VMShellSession::parseOutput(const QString& output, const QByteArray& state) const
{
    ParsedOutput parsed;
    QStringList kept = output.split(QLatin1Char('\n'));
    // Lines of nothing but whitespace are dropped from the end only; blank lines before the last
    // text stay.
    while (!kept.isEmpty() && kept.last().trimmed().isEmpty())
        kept.removeLast();
    parsed.stdout_ = kept.join(QLatin1Char('\n'));
    // An absolute folder begins with a slash. Anything else, empty state included, leaves
    // `directory` unset, which means no move.
    if (!state.startsWith('/'))
        return parsed;
    // A name that is not UTF-8 cannot travel back as the next command's
    // folder: the session stays where it was, and says so.
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The type must be spelled out: decode() returns a lazy object, and the conversion to QString
    // does the decoding. hasError() says nothing useful before that.
    const QString directory = decoder.decode(state);
    if (decoder.hasError()) {
        if (!parsed.stdout_.isEmpty())
            parsed.stdout_ += QLatin1Char('\n');
        parsed.stdout_ += QStringLiteral("[The command ended in a folder whose name is not UTF-8 text (%1); the session stays in %2.]")
                              .arg(directory, m_workingDirectory);
        return parsed;
    }
    parsed.directory = directory;
    return parsed;
}

bool VMShellSession::isDirectoryChange(const QString& command)
{
    // `cdrecord x` does not count, because a space must follow `cd`; `make && cd out` does.
    const QString trimmed = command.trimmed();
    return trimmed.startsWith(QLatin1String("cd ")) || trimmed == QLatin1String("cd")
        || trimmed.contains(QLatin1String(" && cd ")) || trimmed.contains(QLatin1String("; cd "));
}

void VMShellSession::refreshWorkingDirectory(const ParsedOutput& parsed)
{
    // Only a folder the guest really reported moves the session; a
    // simulated shadow answer has none.
    if (parsed.directory && !parsed.directory->isEmpty())
        m_workingDirectory = *parsed.directory;
}

QCoro::Task<VMShellSession::ShellResult> VMShellSession::execute(QString command, double timeoutSeconds)
{
    auto task = executeWith(std::move(command), timeoutSeconds, QStringList());
    co_return co_await task;
}

// The parameters are taken by value because the coroutine suspends while the guest works, and
// references to a caller's temporaries could dangle by then. The folder is sent as it stands at
// the start and stored when the answer arrives, so of two overlapping commands the last to finish
// sets it.
QCoro::Task<VMShellSession::ShellResult> VMShellSession::executeWith(QString command, double timeoutSeconds, QStringList extraVariables)
{
    QElapsedTimer clock;
    clock.start();
    const QString line = buildCommandLine(command);
    qCInfo(lcShellSession).noquote() << QStringLiteral("Shell exec (%1): %2 (cwd: %3)").arg(m_sessionMarker, SecretRedaction::redacted(command), m_workingDirectory);
    // Infinity, NaN, zero and negative values become 0. The cap comes before the cast, since
    // converting a double outside int's range is undefined. Fractions are cut: 2.9 gives 2.
    const int timeout = std::isfinite(timeoutSeconds) && timeoutSeconds > 0 ? int(std::min(timeoutSeconds, 2147483.0)) : 0;
    // The extra pairs go last, so for a name the session also holds, the later export wins.
    const GuestCommandResult result = co_await m_bridge.exec(line, commandArguments() + extraVariables, timeout);
    const ParsedOutput parsed = parseOutput(result.output, result.state);
    const double duration = double(clock.nsecsElapsed()) / 1e9;
    refreshWorkingDirectory(parsed);

    ShellResult shell;
    shell.stdout_ = parsed.stdout_;
    shell.exitCode = result.exitCode;
    shell.workingDirectory = m_workingDirectory;
    shell.duration = duration;
    co_return shell;
}

QCoro::Task<VMShellSession::ShellResult> VMShellSession::changeDirectory(QString path)
{
    // The path travels as a variable of this one line, never as its text.
    const QStringList target{QStringLiteral("TOVIMBLE_TARGET"), path};
    // A relative path starts from the session's folder, which the script enters first. If `cd`
    // fails, $PWD is unchanged and so is the session's folder. The variable is not stored in the
    // environment, so later commands do not see it.
    auto task = executeWith(QStringLiteral("cd -- \"$TOVIMBLE_TARGET\" && pwd"), 5, target);
    co_return co_await task;
}
