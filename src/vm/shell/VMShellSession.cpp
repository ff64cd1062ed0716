#include "vm/shell/VMShellSession.h"

#include "core/ShellQuote.h"
#include "core/UuidText.h"
#include "vm/bridge/LinuxBridge.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

Q_LOGGING_CATEGORY(lcShellSession, "com.tovimble.app.shell-session")

namespace {

std::optional<qint64> parseStatus(QStringView text)
{
    const QStringView trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace

VMShellSession::VMShellSession(LinuxBridge& bridge)
    : m_bridge(bridge),
      m_sessionMarker(QStringLiteral("TOVIMBLE_PROMPT_") + uuidText(QUuid::createUuid()).left(8)),
      m_workingDirectory(QStringLiteral("/root"))
{
}

VMShellSession::~VMShellSession() = default;

bool VMShellSession::isValidVariableName(QStringView key)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z_][A-Za-z0-9_]*")));
    return pattern.match(key).hasMatch();
}

bool VMShellSession::setEnvironmentVariable(const QString& key, const QString& value)
{
    if (!isValidVariableName(key)) {
        qCWarning(lcShellSession) << "Shell session: refused the variable name" << key;
        return false;
    }
    m_environment.insert(key, value);
    return true;
}

void VMShellSession::unsetEnvironmentVariable(const QString& key)
{
    m_environment.remove(key);
}

QString VMShellSession::buildCommandLine(const QString& command) const
{
    QStringList parts;
    parts << QStringLiteral("cd ") + shellQuote(m_workingDirectory) + QStringLiteral(" 2>/dev/null");
    for (auto it = m_environment.cbegin(); it != m_environment.cend(); ++it) {
        // Names were checked when stored; a value is always quoted.
        parts << QStringLiteral("export ") + it.key() + QLatin1Char('=') + shellQuote(it.value());
    }
    // Grouped, so a command of several statements succeeds or fails as one.
    parts << QStringLiteral("{ ") + command + QStringLiteral("\n}");
    parts << QStringLiteral("echo \"") + m_sessionMarker + QStringLiteral("_EXIT_$?\"");
    return parts.join(QStringLiteral(" && ")) + QStringLiteral("; printf '\\n%s_STATE_%s_%s\\n' '") + m_sessionMarker
        + QStringLiteral("' \"$?\" \"$PWD\"");
}

VMShellSession::ParsedOutput VMShellSession::parseOutput(const QString& output) const
{
    const QString exitPrefix = m_sessionMarker + QStringLiteral("_EXIT_");
    const QString statePrefix = m_sessionMarker + QStringLiteral("_STATE_");
    ParsedOutput parsed;
    QStringList kept;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        const qsizetype state = line.indexOf(statePrefix);
        if (state >= 0) {
            const QString rest = line.mid(state + statePrefix.size());
            const qsizetype separator = rest.indexOf(QLatin1Char('_'));
            if (separator >= 0) {
                parsed.lineStatus = parseStatus(QStringView(rest).left(separator));
                parsed.directory = rest.mid(separator + 1);
            }
            if (state > 0)
                kept << line.left(state);
            continue;
        }
        const qsizetype marker = line.indexOf(exitPrefix);
        if (marker >= 0) {
            // A command whose output lacks a final line break glues the
            // marker onto its last line: keep the text before it.
            if (const auto status = parseStatus(QStringView(line).mid(marker + exitPrefix.size())))
                parsed.markerStatus = status;
            if (marker > 0)
                kept << line.left(marker);
            continue;
        }
        kept << line;
    }
    while (!kept.isEmpty() && kept.last().trimmed().isEmpty())
        kept.removeLast();
    parsed.stdout_ = kept.join(QLatin1Char('\n'));
    return parsed;
}

bool VMShellSession::isDirectoryChange(const QString& command)
{
    const QString trimmed = command.trimmed();
    return trimmed.startsWith(QLatin1String("cd ")) || trimmed == QLatin1String("cd")
        || trimmed.contains(QLatin1String(" && cd ")) || trimmed.contains(QLatin1String("; cd "));
}

void VMShellSession::refreshWorkingDirectory(const ParsedOutput& parsed)
{
    // Only a state line the guest really printed moves the session; a
    // simulated shadow answer has none.
    if (parsed.lineStatus && parsed.directory && !parsed.directory->trimmed().isEmpty())
        m_workingDirectory = parsed.directory->trimmed();
}

QCoro::Task<VMShellSession::ShellResult> VMShellSession::execute(QString command, double timeoutSeconds)
{
    QElapsedTimer clock;
    clock.start();
    const QString line = buildCommandLine(command);
    qCInfo(lcShellSession).noquote() << QStringLiteral("Shell exec: %1 (cwd: %2)").arg(command, m_workingDirectory);
    const int timeout = std::isfinite(timeoutSeconds) && timeoutSeconds > 0 ? int(std::min(timeoutSeconds, 2147483.0)) : 0;
    const GuestCommandResult result = co_await m_bridge.exec(line, timeout);
    const ParsedOutput parsed = parseOutput(result.output);
    const double duration = double(clock.nsecsElapsed()) / 1e9;
    if (isDirectoryChange(command))
        refreshWorkingDirectory(parsed);

    ShellResult shell;
    shell.stdout_ = parsed.stdout_;
    shell.exitCode = parsed.markerStatus ? *parsed.markerStatus : parsed.lineStatus ? *parsed.lineStatus : result.exitCode;
    shell.workingDirectory = m_workingDirectory;
    shell.duration = duration;
    co_return shell;
}

QCoro::Task<VMShellSession::ShellResult> VMShellSession::changeDirectory(QString path)
{
    co_return co_await execute(QStringLiteral("cd ") + shellQuote(path) + QStringLiteral(" && pwd"), 5);
}
