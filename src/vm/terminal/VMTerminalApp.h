#pragma once

#include "tools/VMAppToolProvider.h"
#include "vm/guest/GuestCommandResult.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class LinuxBridge;
class VMShellSession;
class VMState;
class VMToolRegistry;

// The workspace's Terminal app: up to eight tabs, each with its scroll-back,
// its command history and a shell session of its own (its own working
// directory and environment), one of them active. Also the provider of the
// nine terminal_* tools. Tabs live in memory only. Main thread.
class VMTerminalApp : public QObject, public VMAppToolProvider {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the workspace bootstrap")

public:
    struct TerminalLine {
        enum class Kind { input, output, error, system };
        QUuid id;
        QDateTime timestamp;
        Kind kind = Kind::output;
        QString text;
        bool operator==(const TerminalLine&) const = default;
    };
    struct TerminalSession {
        QUuid id;
        QString name;
        QList<TerminalLine> outputLines;
        QString workingDirectory;
        QStringList commandHistory;
        int historyIndex = -1;
    };

    static constexpr int maxSessions = 8;
    static constexpr int maxLines = 500;
    // A tab's scroll-back holds at most this many characters (twice as
    // many bytes), the oldest lines going first; one line keeps at most
    // maxLineCharacters, its end (where a command says how it ended).
    static constexpr qsizetype maxScrollBackCharacters = 1 << 20;
    static constexpr qsizetype maxLineCharacters = 64 << 10;
    static constexpr int maxHistorySize = 500;
    static constexpr int defaultTimeoutSeconds = 30;
    static constexpr int maxTimeoutSeconds = 300;
    // A shorter limit would end a command before it could start.
    static constexpr int minTimeoutSeconds = 1;

    VMTerminalApp(VMState* vmState, LinuxBridge* bridge, QObject* parent = nullptr);
    ~VMTerminalApp() override;

    const QList<TerminalSession>& sessions() const { return m_sessions; }
    QUuid activeSessionID() const { return m_activeSessionID; }
    const TerminalSession& activeSession() const;
    int activeSessionIndex() const;
    // Rescanned after a command that installs software; set at start-up.
    void setToolRegistry(VMToolRegistry* registry);
    VMToolRegistry* toolRegistry() const;

    // The shell of a tab; none for an unknown id or without a bridge.
    VMShellSession* shell(const QUuid& sessionID) const;
    LinuxBridge* bridge() const;

    // Runs a command a person typed in the tab's own shell, so a cd holds
    // for the tab's next command and the tab's directory follows it. The
    // result's exit code is -1 when the command could not run.
    QCoro::Task<GuestCommandResult> runInTab(QUuid sessionID, QString command, int timeoutSeconds);

    void appendLine(const QString& text, TerminalLine::Kind kind);
    // The characters a tab's scroll-back holds now.
    static qsizetype scrollBackCharacters(const TerminalSession& session);

    // A shell's output without what is left of its own marker lines: a
    // line ending in "<marker>_EXIT_<n>" or "<marker>_STATE_…" loses that
    // end, also when the output was cut inside the marker and only its
    // last part ("_PROMPT_1a2b3c4d_EXIT_0") is left at the start of a line.
    static QString withoutShellMarkers(const QString& output, const QString& marker);
    std::optional<QUuid> newSession(const QString& name);
    void closeSession(const QUuid& id);
    void switchSession(const QUuid& id);
    void switchSession(int index);
    void clearActiveSession();
    void addToHistory(const QString& command);
    std::optional<QString> historyUp();
    std::optional<QString> historyDown();

    // Tools.
    QString appID() const override { return QStringLiteral("terminal"); }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;
    // terminal_run may ask for up to maxTimeoutSeconds.
    std::optional<double> executionTimeLimit(const QString& toolName) const override;
    // The time limit terminal_run uses for a requested value.
    static int clampTimeout(std::optional<qint64> requested);

signals:
    void sessionsChanged();
    void activeSessionIDChanged();

private:
    TerminalSession& active();
    TerminalSession makeSession(const QString& name);
    QCoro::Task<ToolResultPayload> run(ToolCall call);
    QCoro::Task<QString> runCommand(QString command, std::optional<qint64> timeout, bool* isError);
    QCoro::Task<QString> changeDirectory(QString path, bool* isError);
    QCoro::Task<QString> environment(QString action, std::optional<QString> key, std::optional<QString> value,
                                     bool* isError);
    QString switchTab(std::optional<qint64> index, std::optional<QString> name, bool* isError);
    TerminalSession* sessionByID(const QUuid& id);

    QPointer<VMState> m_vmState;
    QPointer<LinuxBridge> m_bridge;
    QPointer<VMToolRegistry> m_toolRegistry;
    QList<TerminalSession> m_sessions;
    QHash<QUuid, std::shared_ptr<VMShellSession>> m_shells;
    QUuid m_activeSessionID;
};
