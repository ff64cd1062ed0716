#pragma once

#include "assistant/VMAgentState.h"
#include "tools/VMAppToolProvider.h"
#include "vm/desktop/VMAppCatalogue.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

#include "workspace/EditSnapshotCapture.h"
class LinuxBridge;
class VMState;
class WorkspaceOrganizer;

// The semantic index over the workspace's files, when one is attached:
// files_search_semantic and files_ask ask it.
class WorkspaceFileIndex {
public:
    struct Hit {
        QString path;
        int startLine = 0;
        int endLine = 0;
        double similarity = 0;
        QString snippet;
    };
    virtual ~WorkspaceFileIndex() = default;
    virtual QCoro::Task<QList<Hit>> search(QString query, int count) = 0;
    virtual QCoro::Task<QString> ask(QString query, int count) = 0;
};

// The workspace's file manager: the files_* tools through which the agent
// lists, reads, writes, appends to, deletes, moves and finds the guest's
// files, every one through the bridge. Changes are allowed only inside
// /root, /tmp and /mnt/workspace; each is recorded in the edit history
// when a capture is attached, and a delete that could not be put back
// says so. Main thread.
class VMFilesApp : public QObject, public VMAppToolProvider {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the workspace bootstrap")
    Q_PROPERTY(QString currentPath READ currentPath WRITE setCurrentPath NOTIFY currentPathChanged)
    Q_PROPERTY(QString selectedFile READ selectedFileText WRITE setSelectedFileText NOTIFY selectedFileChanged)

public:
    VMFilesApp(VMState* vmState, LinuxBridge* bridge, QObject* parent = nullptr);
    ~VMFilesApp() override;

    void setSnapshotCapture(EditSnapshotCapture* capture) { m_snapshotCapture = capture; }
    void setWorkspaceOrganizer(std::shared_ptr<WorkspaceOrganizer> organizer) { m_organizer = std::move(organizer); }
    void setFileIndex(std::shared_ptr<WorkspaceFileIndex> index) { m_fileIndex = std::move(index); }

    const VMAppDescriptor& descriptor() const { return m_descriptor; }
    QString currentPath() const { return m_currentPath; }
    void setCurrentPath(const QString& path);
    const std::optional<QString>& selectedFile() const { return m_selectedFile; }
    QString selectedFileText() const { return m_selectedFile.value_or(QString()); }
    void setSelectedFileText(const QString& path);

    // Tool provider.
    QString appID() const override { return m_descriptor.id; }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;

    // Where files_write puts `path`: a bare name into its kind's folder of
    // the workspace when organising is on, anything else unchanged.
    QString resolveWritePath(const QString& path) const;
    // "n B", "n KB" or "n MB", rounded down.
    static QString formatSize(qint64 bytes);
    // Why a change of `path` is refused; empty when it lies inside /root,
    // /tmp or /mnt/workspace.
    static QString changeRefusal(const QString& path);
    static QString formatSearchHit(int number, const WorkspaceFileIndex::Hit& hit);

signals:
    void currentPathChanged();
    void selectedFileChanged();

private:
    QCoro::Task<ToolResultPayload> run(ToolCall call);
    void setAgentState(VMAgentStatus status, const QString& task, const std::optional<QString>& path);
    void refreshTree();
    bool isShadowed() const;
    void record(const QString& filePath, const QString& operation, const QString& toolName,
                std::optional<QString> before, std::optional<QString> after, QHash<QString, QString> metadata = {});

    VMAppDescriptor m_descriptor;
    QPointer<VMState> m_vmState;
    QPointer<LinuxBridge> m_bridge;
    QString m_currentPath = QStringLiteral("/root");
    std::optional<QString> m_selectedFile;
    QPointer<EditSnapshotCapture> m_snapshotCapture;
    std::shared_ptr<WorkspaceOrganizer> m_organizer;
    std::shared_ptr<WorkspaceFileIndex> m_fileIndex;
};
