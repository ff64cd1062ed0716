#pragma once

#include "tools/VMAppToolProvider.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

class EditSnapshotCapture;
class LinuxBridge;
class VMState;

// The workspace's document editor: one open document (its guest path, its
// text as edited and whether it has unsaved changes), shared by the Notes
// windows and the agent's notes_* tools. Edits stay in memory until a
// create or a save writes them through the bridge; every change is
// recorded in the edit history when a capture is attached. A document
// opened over unsaved changes waits as the pending one until the person
// keeps or discards the edits. Main thread.
class VMNotesApp : public QObject, public VMAppToolProvider {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app")
    Q_PROPERTY(QString openDocPath READ openDocPathText NOTIFY documentChanged)
    Q_PROPERTY(QString openDocContent READ openDocContent WRITE edit NOTIFY documentChanged)
    Q_PROPERTY(bool isDirty READ isDirty NOTIFY documentChanged)
    Q_PROPERTY(QString pendingDocPath READ pendingDocPathText NOTIFY pendingChanged)
    Q_PROPERTY(bool isSaving READ isSaving NOTIFY savingChanged)
    // Why the last save from the window failed; empty after one that worked.
    Q_PROPERTY(QString saveError READ saveError NOTIFY savingChanged)

public:
    static inline const QString kDocsDir = QStringLiteral("/root/documents");
    // The open document is held here until it is saved, and a block can
    // append to it without end: a create, edit or append that would make
    // it longer is refused. Its UTF-8 stays within what notes_open reads.
    static constexpr qsizetype kDocumentCharacterLimit = qsizetype(8) << 20;

    explicit VMNotesApp(VMState* vmState = nullptr, LinuxBridge* bridge = nullptr, QObject* parent = nullptr);
    ~VMNotesApp() override;

    void setSnapshotCapture(EditSnapshotCapture* capture);

    const std::optional<QString>& openDocPath() const { return m_openDocPath; }
    QString openDocPathText() const { return m_openDocPath.value_or(QString()); }
    QString openDocContent() const { return m_openDocContent; }
    bool isDirty() const { return m_isDirty; }
    bool isSaving() const { return m_saving > 0; }
    QString saveError() const { return m_saveError; }

    // Shows the document, clean. Refused (false) while another document has
    // unsaved changes: it then waits as the pending document.
    bool openDocument(const QString& path, const QString& content);
    // The person's typing: any keystroke leaves the document dirty.
    void edit(const QString& content);

    const std::optional<QString>& pendingDocPath() const { return m_pendingDocPath; }
    QString pendingDocPathText() const { return m_pendingDocPath.value_or(QString()); }
    // Discards the unsaved changes and shows the pending document.
    Q_INVOKABLE void openPendingDocument();
    // Keeps the edited document; the pending one is dropped.
    Q_INVOKABLE void dropPendingDocument();
    // The window's Save: the same notes_save the agent runs.
    Q_INVOKABLE void save();

    // Tool provider: the notes_* tools.
    QString appID() const override { return QStringLiteral("notes"); }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;

    // Why `name` cannot be a document of the notes folder; empty when it
    // is a plain file name.
    static QString nameRefusal(const QString& name);

signals:
    void documentChanged();
    void pendingChanged();
    void savingChanged();

private:
    QCoro::Task<ToolResultPayload> run(ToolCall call);
    QCoro::Task<ToolResultPayload> saveDocument(ToolCall call);
    void show(const QString& path, const QString& content);
    void setEdited(const QString& content);
    void setWorking(const QString& task, const QString& path);
    void record(const QString& path, const QString& operation, const QString& toolName,
                std::optional<QString> before, std::optional<QString> after);
    bool isShadowed() const;

    QPointer<VMState> m_vmState;
    QPointer<LinuxBridge> m_bridge;
    QPointer<EditSnapshotCapture> m_snapshotCapture;
    std::optional<QString> m_openDocPath;
    QString m_openDocContent;
    bool m_isDirty = false;
    // Bumped on every change of the open text: a save clears the dirty
    // flag only when nothing changed while it wrote.
    quint64 m_revision = 0;
    std::optional<QString> m_pendingDocPath;
    QString m_pendingDocContent;
    int m_saving = 0;
    QString m_saveError;
};
