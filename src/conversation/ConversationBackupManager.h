#pragma once

#include "core/ComponentError.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

enum class ConversationBackupErrorCode { noConversations, zipFailed, unzipFailed };

class ConversationBackupError : public ComponentError<ConversationBackupErrorCode> {
public:
    using ComponentError::ComponentError;
    // With the description that goes with the code.
    explicit ConversationBackupError(Code code);
};

// Keeps dated zip archives of the conversation files: "backup_<UTC time
// stamp>.zip" in the backups folder, the "json" files of the conversations
// folder at the top level of each. Archives are written by our own ZIP
// writer straight from the files, owner-only and atomically, so a full
// disk or a crash never leaves a short archive that would count as the
// newest backup, and no copy of a conversation passes through the shared
// temporary folder.
//
// An archive is dated by the stamp in its name (file systems seldom keep a
// creation time), else by its modification time. Only files named
// "backup_….zip" count as archives: nothing else in the folder is ever
// removed.
//
// An actor: every public operation holds one lock for its whole body. The
// *Async forms run on the manager's own worker, in call order, for callers
// on the GUI thread.
class ConversationBackupManager {
public:
    using BackupError = ConversationBackupError;

    // The start-up task's rule: a backup when the newest is older than a day,
    // then keep the 5 newest.
    static constexpr qint64 dailyInterval = 86400;  // seconds
    static constexpr int dailyKeep = 5;
    static constexpr qint64 maximumAge = 2592000;          // 30 days, in seconds
    static constexpr qint64 maximumTotalSize = 1073741824;  // 1 GiB

    // Creates the backups folder (owner-only) when missing, ignoring errors.
    ConversationBackupManager(QString conversationsDir, QString backupsDir);
    ~ConversationBackupManager();  // finishes queued operations first
    ConversationBackupManager(const ConversationBackupManager&) = delete;
    ConversationBackupManager& operator=(const ConversationBackupManager&) = delete;

    const QString& conversationsDir() const { return m_conversationsDir; }
    const QString& backupsDir() const { return m_backupsDir; }

    // The current time; tests set their own.
    void setClock(std::function<QDateTime()> now);

    // The path of the new archive. Throws ConversationBackupError:
    // noConversations when there is no conversation file, zipFailed when a
    // file could not be read or the archive not written (the reason is
    // logged; no archive is left behind).
    QString createBackup();
    // Removes all but the `keep` newest archives, those older than 30 days
    // and, oldest first, those that make the total exceed 1 GiB. Never
    // fails.
    void pruneBackups(int keep);
    // The date of the newest archive; none when there is none.
    std::optional<QDateTime> latestBackupDate();

    QCoro::Task<QString> createBackupAsync();
    QCoro::Task<void> pruneBackupsAsync(int keep);
    QCoro::Task<std::optional<QDateTime>> latestBackupDateAsync();

    // The start-up task: a backup when there is none or the newest is more
    // than a day old, then prune to the 5 newest. A failure is logged
    // ("Auto-backup failed: …") and nothing is pruned. True when a backup
    // was made. The task holds the manager until it ends.
    static QCoro::Task<bool> runDailyBackup(std::shared_ptr<ConversationBackupManager> manager);

    // "backup_2025-03-01T14-05-09Z.zip"
    static QString backupFileName(const QDateTime& createdAt);
    // The time stamp of such a name; none for any other name.
    static std::optional<QDateTime> dateFromBackupFileName(QStringView name);

private:
    QDateTime now() const;

    std::mutex m_lock;
    const QString m_conversationsDir;
    const QString m_backupsDir;
    std::function<QDateTime()> m_now;
    QThreadPool m_worker;  // a single thread: async calls run in order
};
