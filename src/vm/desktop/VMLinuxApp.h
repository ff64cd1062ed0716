#pragma once

#include "assistant/VMAgentState.h"
#include "tools/VMAppToolProvider.h"
#include "vm/desktop/VMAppCatalogue.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/guest/GuestCommandResult.h"
#include "vm/terminal/VMTerminalApp.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include "workspace/EditSnapshotCapture.h"
class LinuxBootManager;
class LinuxVM;
class VMState;
Q_MOC_INCLUDE("vm/guest/LinuxBootManager.h")
Q_MOC_INCLUDE("vm/guest/LinuxVM.h")

// The workspace's Linux app: the guest itself, with its console and boot
// images, and the linux_* tools through which the agent runs commands,
// background jobs, installs, file copies and requests in it. Every command
// goes through the bridge's command channel, one process per command with
// its values as arguments, so no text of a call can reach another call's
// command or forge its exit status. Main thread.
class VMLinuxApp : public QObject, public VMAppToolProvider {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the workspace bootstrap")
    Q_PROPERTY(LinuxVM* linuxVM READ linuxVM CONSTANT)
    Q_PROPERTY(LinuxBootManager* bootManager READ bootManager CONSTANT)
    Q_PROPERTY(bool isBooted READ isBooted WRITE setBooted NOTIFY isBootedChanged)

public:
    static constexpr int kDefaultExecTimeout = 30;
    static constexpr int kMaxExecTimeout = 300;

    VMLinuxApp(VMState* vmState, LinuxVM* linuxVM, LinuxBootManager* bootManager, QObject* parent = nullptr);

    LinuxVM* linuxVM() const;
    LinuxBootManager* bootManager() const;
    VMState* vmState() const;
    VMTerminalApp* terminalApp() const;
    void setTerminalApp(VMTerminalApp* app);
    // The road every command takes; without it the tools answer that the
    // workspace is not available.
    void setBridge(LinuxBridge* bridge) { m_bridge = bridge; }
    // Records linux_fs_write's edits; absent: none are recorded.
    void setSnapshotCapture(EditSnapshotCapture* capture) { m_snapshotCapture = capture; }

    bool isBooted() const { return m_isBooted; }
    void setBooted(bool booted);

    const VMAppDescriptor& descriptor() const { return m_descriptor; }

    // Tool provider.
    QString appID() const override { return m_descriptor.id; }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;
    std::optional<double> executionTimeLimit(const QString& toolName) const override;

    // What a call finds when the guest is stopped and cannot be booted.
    QString setupGuidance() const;
    // "Stopped", "Preparing...", "Booting...", "Running", "Shutting down...", "Error".
    static QString statusLabel(const LinuxVM* vm);
    // Why a URL may not be fetched from the guest; empty when it may. Only
    // http and https; the guest's own loopback is fine, the host's
    // addresses behind the user network (10.0.2.0/24) and private ranges
    // are not.
    static QString curlRefusal(const QString& url);

signals:
    void isBootedChanged();

private:
    QCoro::Task<ToolResultPayload> boot(ToolCall call);
    QCoro::Task<ToolResultPayload> dispatch(ToolCall call);
    QCoro::Task<ToolResultPayload> execTool(ToolCall call);
    QCoro::Task<ToolResultPayload> backgroundTool(ToolCall call);
    QCoro::Task<ToolResultPayload> installTool(ToolCall call);
    QCoro::Task<ToolResultPayload> writeTool(ToolCall call);
    QCoro::Task<ToolResultPayload> curlTool(ToolCall call);
    QCoro::Task<ToolResultPayload> statusTool(ToolCall call);
    QCoro::Task<ToolResultPayload> copyTool(ToolCall call, bool upload);
    // One command through the bridge, its values as "$1"...; with the
    // variables linux_env_set gave exported first.
    QCoro::Task<GuestCommandResult> run(QString script, QStringList arguments, int timeoutSeconds);
    void setAgentState(VMAgentStatus status, const QString& task, const std::optional<QString>& path = std::nullopt);
    void echo(const QString& text, VMTerminalApp::TerminalLine::Kind kind);
    bool isShadowed() const;

    VMAppDescriptor m_descriptor;
    QPointer<VMState> m_vmState;
    QPointer<LinuxVM> m_linuxVM;
    QPointer<LinuxBootManager> m_bootManager;
    QPointer<VMTerminalApp> m_terminalApp;
    QPointer<LinuxBridge> m_bridge;
    QPointer<EditSnapshotCapture> m_snapshotCapture;
    bool m_isBooted = false;
    // What linux_env_set gave, in order; every later command sees it.
    QList<std::pair<QString, QString>> m_environment;
};
