#pragma once

#include "tools/VMAppToolProvider.h"

#include <memory>

class WorkspaceOrganizer;

// The organizer as two agent tools: workspace_organize sweeps loose files
// of a folder into the kind folders (only the workspace root, /root and
// folders under them), workspace_info reports the layout with a file count
// per kind folder.
class WorkspaceTool : public VMAppToolProvider {
public:
    explicit WorkspaceTool(std::shared_ptr<WorkspaceOrganizer> organizer);

    QString appID() const override { return QStringLiteral("workspace"); }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override { return activityLabel(call); }

    static QString activityLabel(const ToolCall& call);

private:
    QCoro::Task<ToolResultPayload> organizeFiles(ToolCall call);
    QCoro::Task<ToolResultPayload> workspaceInfo(ToolCall call);

    std::shared_ptr<WorkspaceOrganizer> m_organizer;
};
