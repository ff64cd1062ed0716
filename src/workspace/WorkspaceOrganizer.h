#pragma once

#include "core/ComponentError.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QPointer>
#include <QHash>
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

enum class WorkspaceOrganizerErrorCode { stageFailed, noFreeName };

// Whether staging replaces a file of the same name or picks a free one
// ("name 1.ext", "name 2.ext", …).
enum class StageMode { keepBoth, replace };

// What one sweep of loose files did.
struct WorkspaceOrganizeSummary {
    struct Move {
        QString from;
        QString to;
        QString kind;  // the kind's folder name: "Documents", …
        bool operator==(const Move&) const = default;
    };
    QList<Move> moves;
    QStringList skipped;
    QStringList errors;

    // "Organized N file(s) out of M considered." and the moves (first 30)
    // and errors (first 10), joined by line feeds.
    QString text() const;
    QJsonObject toJson() const;
    static WorkspaceOrganizeSummary fromJson(const QJsonObject& object);
};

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

    static constexpr char kDefaultRoot[] = "/root/Workspace";
    // The settings' workspace root trimmed of spaces and tabs, read afresh
    // at each call; "/root/Workspace" when that leaves nothing or the
    // setting is refused (see rootProblem).
    QString workspaceRoot() const;
    // Why a workspace root cannot be used (empty when it can): it must be
    // an absolute path strictly inside /root, /mnt/workspace or /tmp, with
    // no "." or ".." component and no single quote or control character.
    static QString rootProblem(const QString& root);
    // Whether new files are filed by kind and loose files swept at start.
    bool autoOrganizeEnabled() const;
    // The root, "/" and the kind's folder name.
    QString folderPath(WorkspaceKind kind) const;
    // "/" and "\" become "_", spaces and tabs at both ends go, an empty name
    // becomes "untitled", and a hidden name other than ".json…" gets "_" in
    // front (".env" → "_.env").
    static QString sanitizedFileName(const QString& name);

    // Writes the text as the file of the sanitized name in the kind's
    // folder and answers its guest path. A file of that name is kept and a
    // free name taken unless `mode` asks to replace it; throws
    // WorkspaceOrganizerError when every name is taken or the guest did not
    // answer, else the bridge's error.
    virtual QCoro::Task<QString> stageText(WorkspaceKind kind, QString fileName, QString text,
                                           StageMode mode = StageMode::keepBoth);
    // The same for bytes, sent through a private temporary file on the
    // host; throws WorkspaceOrganizerError when that cannot be written.
    virtual QCoro::Task<QString> stageData(WorkspaceKind kind, QString fileName, QByteArray data,
                                           StageMode mode = StageMode::keepBoth);
    // Writes the text into the hidden ".json" folder of the chats folder,
    // replacing the conversation's earlier copy.
    virtual QCoro::Task<QString> stageChatJSON(QString fileName, QString text);

    // Where a file of this name is filed: its kind and a free path in the
    // kind's folder (made when missing); writes nothing. Never throws: when
    // the guest cannot answer, the path of the sanitized name.
    QCoro::Task<std::pair<WorkspaceKind, QString>> destinationPath(QString fileName);
    // Of these guest paths, those the guest could tell about: true when a
    // file (or link) of that name is there, false when its folder is there
    // without it. Nothing when the guest did not answer; never throws.
    virtual QCoro::Task<QHash<QString, bool>> presentFiles(QStringList paths);
    // The regular files directly in `folder` (hidden ones too); 0 when the
    // guest answers nothing usable.
    QCoro::Task<int> fileCount(QString folder);

    // Moves the regular, non-hidden files lying directly in `folder` into
    // their kinds' folders, never over an existing file ("name 1.ext", …).
    // Only the workspace root, /root and folders under them are swept (see
    // organizeProblem); never throws: failures are the summary's errors.
    QCoro::Task<WorkspaceOrganizeSummary> organize(QString folder);
    // Why `folder` may not be swept; empty when it may.
    QString organizeProblem(const QString& folder) const;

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
    QCoro::Task<QString> writeText(QString folder, QString fileName, QString text, StageMode mode);
    // `folder`/`name`, or with " 1", " 2"… before the extension when taken.
    QCoro::Task<QString> freePath(QString folder, QString name, StageMode mode);

    QPointer<LinuxBridge> m_bridge;
    QPointer<TovimbleSettingsStore> m_settingsStore;
    QSet<QString> m_ensuredDirectories;
};
