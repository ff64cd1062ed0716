#pragma once

#include <QMap>
#include <QString>
#include <QStringView>

#include <qcoro/qcorotask.h>

#include <optional>

class LinuxBridge;

// A shell in the guest that behaves as if it were persistent: it keeps its
// own working directory and environment and re-applies both at the front
// of every command, because every guest command runs in a fresh shell of
// its own; nothing a bridge operation does touches this state. Each line ends with the session's marker carrying the exit
// status, then a state line with the status of the whole line and the
// directory the line ended in (read within the same guest line, so no
// other caller's command can come between). Main thread only.
class VMShellSession {
public:
    struct ShellResult {
        // stdout and stderr are macros of the C library, hence the underscores.
        QString stdout_;  // output without marker lines and trailing blank lines
        QString stderr_;  // always empty: the console carries one stream
        qint64 exitCode = -1;
        QString workingDirectory;  // after the command
        double duration = 0;       // seconds
    };
    struct ParsedOutput {
        QString stdout_;
        std::optional<qint64> markerStatus;     // from the marker line
        std::optional<qint64> lineStatus;       // from the state line
        std::optional<QString> directory;       // from the state line
    };

    explicit VMShellSession(LinuxBridge& bridge);
    virtual ~VMShellSession();
    VMShellSession(const VMShellSession&) = delete;
    VMShellSession& operator=(const VMShellSession&) = delete;

    // "TOVIMBLE_PROMPT_" and 8 hexadecimal digits, fixed for the session.
    const QString& sessionMarker() const { return m_sessionMarker; }
    const QString& workingDirectory() const { return m_workingDirectory; }
    const QMap<QString, QString>& environment() const { return m_environment; }

    virtual QCoro::Task<ShellResult> execute(QString command, double timeoutSeconds);
    virtual QCoro::Task<ShellResult> changeDirectory(QString path);

    // Stores one variable for later commands. Refuses (false, nothing
    // stored) a key that is not a shell variable name.
    bool setEnvironmentVariable(const QString& key, const QString& value);
    void unsetEnvironmentVariable(const QString& key);
    static bool isValidVariableName(QStringView key);

    virtual QString buildCommandLine(const QString& command) const;
    virtual ParsedOutput parseOutput(const QString& output) const;
    static bool isDirectoryChange(const QString& command);

protected:
    // Takes the directory the line ended in after a directory change.
    virtual void refreshWorkingDirectory(const ParsedOutput& parsed);

private:
    LinuxBridge& m_bridge;
    QString m_sessionMarker;
    QString m_workingDirectory;
    QMap<QString, QString> m_environment;
    bool m_isInitialized = false;
};
