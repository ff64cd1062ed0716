#pragma once

#include <QMap>
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <qcoro/qcorotask.h>

#include <optional>

class LinuxBridge;

// A shell in the guest that behaves as if it were persistent: it keeps its
// own working directory and environment and re-applies both at the front
// of every command, because every guest command runs in a fresh shell of
// its own; nothing a bridge operation does touches this state. The folder
// and the variables reach the guest as arguments, never as shell text. The
// exit status is the guest shell's own (the runner reports it apart from
// the output), and the folder the command ended in comes back on the
// command's state channel, unframed, from a part of the line the command's
// own text runs outside of: no output, however it looks, moves either.
// Main thread only.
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
        std::optional<QString> directory;  // where the line ended, when it said
    };

    explicit VMShellSession(LinuxBridge& bridge);
    virtual ~VMShellSession();
    VMShellSession(const VMShellSession&) = delete;
    VMShellSession& operator=(const VMShellSession&) = delete;

    // "TOVIMBLE_PROMPT_" and 8 hexadecimal digits, fixed for the session;
    // it names the session in logs and frames nothing.
    const QString& sessionMarker() const { return m_sessionMarker; }
    const QString& workingDirectory() const { return m_workingDirectory; }
    const QMap<QString, QString>& environment() const { return m_environment; }

    virtual QCoro::Task<ShellResult> execute(QString command, double timeoutSeconds);
    virtual QCoro::Task<ShellResult> changeDirectory(QString path);

    // Every variable goes with each later command, and a block can set
    // them by names of its own: past so many, or so many characters of
    // names and values, a new one is refused.
    static constexpr int kEnvironmentVariableLimit = 256;
    static constexpr qsizetype kEnvironmentCharacterLimit = 128 << 10;

    // Stores one variable for later commands. Refuses (false, nothing
    // stored, why in `refusal`) a key that is not a shell variable name,
    // and one past the limits above.
    bool setEnvironmentVariable(const QString& key, const QString& value, QString* refusal = nullptr);
    void unsetEnvironmentVariable(const QString& key);
    static bool isValidVariableName(QStringView key);

    // The guest script around `command`; commandArguments() go with it.
    virtual QString buildCommandLine(const QString& command) const;
    // The session's folder, then each variable's name and value.
    QStringList commandArguments() const;
    // The output without trailing blank lines, and the folder from `state`.
    virtual ParsedOutput parseOutput(const QString& output, const QByteArray& state) const;
    static bool isDirectoryChange(const QString& command);

protected:
    // Takes the directory the line ended in, when it reported one.
    virtual void refreshWorkingDirectory(const ParsedOutput& parsed);

private:
    // `extraVariables`: name and value pairs set for this one line.
    QCoro::Task<ShellResult> executeWith(QString command, double timeoutSeconds, QStringList extraVariables);

    LinuxBridge& m_bridge;
    QString m_sessionMarker;
    QString m_workingDirectory;
    QMap<QString, QString> m_environment;
    bool m_isInitialized = false;
};
