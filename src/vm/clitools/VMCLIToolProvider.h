#pragma once

#include "tools/VMAppToolProvider.h"

#include <QPointer>

#include <optional>

class LinuxBridge;
class VMToolRegistry;

// One agent tool per installed, agent-usable catalogue tool, named
// "vm_cli_" + its executable. The call's "args" text is split into words
// as a shell would (quotes, backslashes) and each word is quoted on its
// way to the guest: the tool gets arguments, never a shell of its own.
// Main thread.
class VMCLIToolProvider : public VMAppToolProvider {
public:
    static constexpr int defaultTimeoutSeconds = 60;
    static constexpr int maxTimeoutSeconds = 300;

    // Replaces the registry's onInstalledToolsChanged with its own refresh.
    VMCLIToolProvider(VMToolRegistry* registry, LinuxBridge* bridge);

    QString appID() const override { return QStringLiteral("vm_cli"); }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    QStringList providedToolNames() const override { return m_cachedToolNames; }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;
    std::optional<double> executionTimeLimit(const QString&) const override { return maxTimeoutSeconds + 10; }

    void refresh();

    // The words of `text` as a POSIX shell splits them, without expanding
    // anything; none for an unclosed quote or a trailing backslash.
    static std::optional<QStringList> splitArguments(const QString& text);
    // The guest command for an executable and its argument text; none when
    // the text does not split.
    static std::optional<QString> commandLine(const QString& binaryName, const QString& args);

private:
    QPointer<VMToolRegistry> m_registry;
    QPointer<LinuxBridge> m_bridge;
    mutable QList<QJsonObject> m_cachedToolDefs;
    mutable std::optional<ToolDefinitionFormat> m_cachedFormat;
    QStringList m_cachedToolNames;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

public:
    ~VMCLIToolProvider() override;
};
