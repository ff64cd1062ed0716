#pragma once

#include "core/ComponentError.h"

#include <QByteArray>
#include <QPointer>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

class LinuxBridge;
class TovimbleSettingsStore;

// The kinds of output the workspace keeps apart, each in its own folder
// under the workspace root.
enum class WorkspaceKind { chat, chart, code, document, image, export_ };

// "chat", "chart", "code", "document", "image", "export".
QString toString(WorkspaceKind kind);
// "Chats", "Charts", "Code", "Documents", "Images", "Exports".
QString folderName(WorkspaceKind kind);
// The kind of a file by the lower-cased extension of its last component:
// chat, code, image or document (also for no or an unknown extension).
WorkspaceKind classifyWorkspaceKind(const QString& path);

enum class WorkspaceOrganizerErrorCode { stageFailed };

class WorkspaceOrganizerError : public ComponentError<WorkspaceOrganizerErrorCode> {
public:
    using ComponentError::ComponentError;
};

// Places files the app produces into the workspace inside the Linux guest,
// in the folder of their kind, through the Linux bridge. Main thread only.
// The staging operations are virtual so that tests can stand in for the
// guest.
class WorkspaceOrganizer {
public:
    // Neither is owned; without a bridge every staging fails.
    WorkspaceOrganizer(LinuxBridge* bridge, TovimbleSettingsStore* settingsStore);
    virtual ~WorkspaceOrganizer();
    WorkspaceOrganizer(const WorkspaceOrganizer&) = delete;
    WorkspaceOrganizer& operator=(const WorkspaceOrganizer&) = delete;

    // The settings' workspace root trimmed of spaces and tabs, read afresh
    // at each call; "/root/Workspace" when that leaves nothing.
    QString workspaceRoot() const;
    // The root, "/" and the kind's folder name.
    QString folderPath(WorkspaceKind kind) const;
    // "/" and "\" become "_", spaces and tabs at both ends go, an empty name
    // becomes "untitled", and a hidden name other than ".json…" gets "_" in
    // front (".env" → "_.env").
    static QString sanitizedFileName(const QString& name);

    // Writes the text as the file of the sanitized name in the kind's folder
    // (replacing one of that name) and answers its guest path; throws the
    // bridge's error.
    virtual QCoro::Task<QString> stageText(WorkspaceKind kind, QString fileName, QString text);
    // The same for bytes, sent through a private temporary file on the
    // host; throws WorkspaceOrganizerError when that cannot be written, else
    // the bridge's error.
    virtual QCoro::Task<QString> stageData(WorkspaceKind kind, QString fileName, QByteArray data);
    // Writes the text into the hidden ".json" folder of the chats folder.
    virtual QCoro::Task<QString> stageChatJSON(QString fileName, QString text);

    // Makes every kind's folder under the root with one guest command and
    // remembers them when it succeeds; never throws.
    QCoro::Task<void> ensureDirectories();
    bool isEnsured(const QString& folder) const { return m_ensuredDirectories.contains(folder); }

private:
    // "mkdir -p" once per folder and process; its outcome is not needed, as
    // the bridge's writes make missing parent folders themselves.
    QCoro::Task<void> ensureFolder(QString path);
    LinuxBridge& bridge() const;
    // The text as the sanitized name in the folder, made first.
    QCoro::Task<QString> writeText(QString folder, QString fileName, QString text);

    QPointer<LinuxBridge> m_bridge;
    QPointer<TovimbleSettingsStore> m_settingsStore;
    QSet<QString> m_ensuredDirectories;
};
