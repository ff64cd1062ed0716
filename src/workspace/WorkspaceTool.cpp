/*
 * Offers the workspace organizer to the agent as two tools, one that moves loose files and one
 * that reports the layout. A call enters through execute, which picks a coroutine by tool name and
 * passes its payload back unchanged. Both coroutines only ask the shared organizer and turn its
 * answer into text. The two tool names are spelled out in the name list, the definitions, the
 * label and execute, so a rename has to touch all four.
 */
#include "workspace/WorkspaceTool.h"

#include "workspace/WorkspaceOrganizer.h"

using namespace Qt::StringLiterals;

WorkspaceTool::WorkspaceTool(std::shared_ptr<WorkspaceOrganizer> organizer) : m_organizer(std::move(organizer)) {}

QStringList WorkspaceTool::providedToolNames() const
{
    return {u"workspace_organize"_s, u"workspace_info"_s};
}

QList<QJsonObject> WorkspaceTool::toolDefinitions(ToolDefinitionFormat format) const
{
    const QJsonObject organizeProperties{
        {u"root"_s, schemaProperty(u"string"_s, u"Directory to scan. Default: '/root'. Use this to sweep a subdirectory."_s)}};
    return {
        toolDefinition(format, u"workspace_organize"_s,
                       u"Sweep loose files in `/root/` (one level deep) and move them into the right category folder "
                       u"under `/root/Workspace/`. Images go to Images/, code files to Code/, documents to Documents/, "
                       u"charts to Charts/, and anything else to Documents/. Returns a summary of moves. Ask the user "
                       u"first \u2014 this physically relocates files and breaks any hardcoded paths they may have."_s,
                       objectSchema(organizeProperties)),
        toolDefinition(format, u"workspace_info"_s,
                       u"Report the current workspace layout \u2014 lists each category folder and shows how many "
                       u"files live inside. Read-only, no permission prompt."_s,
                       objectSchema(QJsonObject())),
    };
}

QString WorkspaceTool::activityLabel(const ToolCall& call)
{
    if (call.name == u"workspace_organize") {
        const auto root = call.arguments.constFind(u"root"_s);
        // The argument comes from the model, so its kind is checked before stringPayload is read.
        // A missing or non-text root shows /root, the same default organizeFiles uses.
        const bool isText = root != call.arguments.cend() && root->kind() == ToolValue::Kind::string;
        return u"Organizing loose files under "_s + (isText ? root->stringPayload() : u"/root"_s);
    }
    if (call.name == u"workspace_info")
        return u"Reading workspace layout"_s;
    return call.name;
}

QCoro::Task<ToolResultPayload> WorkspaceTool::execute(ToolCall call, CancelToken)
{
    if (call.name == u"workspace_organize") {
        auto organizing = organizeFiles(call);
        co_return co_await organizing;
    }
    if (call.name == u"workspace_info") {
        auto reading = workspaceInfo(call);
        co_return co_await reading;
    }
    co_return ToolResultPayload{call.id, u"Unknown workspace tool: "_s + call.name, true, false};
}

// The call is taken by value so that the coroutine frame owns its id and arguments across the
// co_await.
QCoro::Task<ToolResultPayload> WorkspaceTool::organizeFiles(ToolCall call)
{
    QString folder = u"/root"_s;
    const auto root = call.arguments.constFind(u"root"_s);
    if (root != call.arguments.cend() && root->kind() == ToolValue::Kind::string) {
        const QString trimmed = root->stringPayload().trimmed();
        // A root of only spaces counts as not given and leaves /root in place.
        if (!trimmed.isEmpty())
            folder = trimmed;
    }
    std::shared_ptr<WorkspaceOrganizer> organizer = m_organizer;
    auto organizing = organizer->organize(folder);
    const WorkspaceOrganizeSummary summary = co_await organizing;
    // The result is flagged as an error only if nothing moved and something failed: 3 moves with 1
    // error is a success, and so is an empty folder with neither.
    co_return ToolResultPayload{call.id, summary.text(), summary.moves.isEmpty() && !summary.errors.isEmpty(), false};
}

QCoro::Task<ToolResultPayload> WorkspaceTool::workspaceInfo(ToolCall call)
{
    std::shared_ptr<WorkspaceOrganizer> organizer = m_organizer;
    QStringList lines{u"Workspace root: "_s + organizer->workspaceRoot(), QString()};
    // Fixes the order of the report. A new kind stays out of it until it is added here.
    for (WorkspaceKind kind : {WorkspaceKind::chat, WorkspaceKind::chart, WorkspaceKind::code, WorkspaceKind::document,
                               WorkspaceKind::image, WorkspaceKind::export_}) {
        const QString folder = organizer->folderPath(kind);
        auto counting = organizer->fileCount(folder);
        const int count = co_await counting;
        lines.append(u"\u2022 "_s + folderName(kind) + u" ("_s + folder + u"): "_s + QString::number(count)
                     + u" file(s)"_s);
    }
    co_return ToolResultPayload{call.id, lines.join(u'\n'), false, false};
}
