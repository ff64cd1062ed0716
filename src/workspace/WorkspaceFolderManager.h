#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <optional>

class LinuxBridge;
class TovimbleSettingsStore;

// One of the person's own folders shared into the workspace. On this
// platform the "bookmark" is the folder's absolute path (UTF-8): there are
// no security-scoped bookmarks, and the path is re-checked at each start.
struct WorkspaceFolderBookmark {
    QUuid id;
    QString displayName;  // the folder's own name
    QByteArray bookmarkData;
    QString mountPoint;   // "/mnt/workspace/" + displayName
    QDateTime addedAt;

    QString hostPath() const { return QString::fromUtf8(bookmarkData); }
    // Keys "id", "displayName", "bookmarkData" (Base64), "mountPoint",
    // "addedAt" (seconds since 2001-01-01 UTC); all required.
    QJsonObject toJson() const;
    static WorkspaceFolderBookmark fromJson(const QJsonObject& object);  // throws JsonDecodeError
    bool operator==(const WorkspaceFolderBookmark&) const = default;
};

// What one copy of a folder into the guest did.
struct FolderSyncReport {
    int copied = 0;
    QStringList skippedLinks;  // relative paths; links are never followed
    QStringList skippedLarge;  // files of kMaxFileBytes or more
    int skippedOverLimit = 0;  // files past the first kMaxFiles
    QString error;             // why the copy did not happen; empty when it did

    // "Copied 500 file(s); skipped 1 link, 1 file of 5 MiB or more and 99 files over the 500-file limit."
    QString text() const;
    bool operator==(const FolderSyncReport&) const = default;
};

// The person's folders shared into the workspace: the list (kept in the
// settings, saved whenever it changes), and one-way copies of each folder
// into "/mnt/workspace/<name>" of the guest, at addition and at each
// start. The originals are never written. Main thread only.
class WorkspaceFolderManager : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxFiles = 500;
    static constexpr qint64 kMaxFileBytes = 5242880;  // 5 MiB: files this size or larger are skipped
    static constexpr char kMountRoot[] = "/mnt/workspace/";

    // Neither is owned; without the settings nothing is loaded or saved,
    // without the bridge nothing is copied.
    WorkspaceFolderManager(LinuxBridge* bridge, TovimbleSettingsStore* settingsStore, QObject* parent = nullptr);

    const QList<WorkspaceFolderBookmark>& folders() const { return m_folders; }
    // The last copy of each folder, by id.
    std::optional<FolderSyncReport> lastReport(const QUuid& id) const;

    // Adds the folder at `hostPath` and copies it into the guest. Answers
    // the new record, or throws std::runtime_error with the person's words
    // (not a folder, already shared, no name).
    QCoro::Task<WorkspaceFolderBookmark> addFolder(QString hostPath);
    // Drops the folder from the list and deletes its copy in the guest.
    QCoro::Task<void> removeFolder(QUuid id);
    // Copies every listed folder into the guest again.
    QCoro::Task<void> mountAll();
    // Copies the folder's regular files (below kMaxFileBytes, the first
    // kMaxFiles by path) and folders into its mount point, never through a
    // link; hidden entries are left out.
    QCoro::Task<FolderSyncReport> syncFolder(WorkspaceFolderBookmark record, QString hostPath);

    // The mount point of a folder name; empty when the name cannot be one.
    static QString mountPointFor(const QString& name);

signals:
    void foldersChanged();
    void reportsChanged();

private:
    void loadFolders();
    void saveFolders();

    QPointer<LinuxBridge> m_bridge;
    QPointer<TovimbleSettingsStore> m_settingsStore;
    QList<WorkspaceFolderBookmark> m_folders;
    QHash<QUuid, FolderSyncReport> m_reports;
};
