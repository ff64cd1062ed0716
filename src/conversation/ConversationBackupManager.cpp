/*
 * Writes, dates and thins out zip archives of the conversation files. The plain methods do the
 * work under one mutex, while the async forms queue those same methods on a one-thread pool and
 * hand the outcome to the awaiting coroutine. No index is kept: pruning and the search for the
 * newest date list the backups folder anew, so names and times on disk are the whole record. The
 * daily run chains the three operations: newest date, then create, then prune.
 */
#include "conversation/ConversationBackupManager.h"

#include "conversation/ConversationFile.h"
#include "core/AppSupportDirectory.h"
#include "core/IsoDate.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/ZipWriter.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

const QString kBackupPrefix = QStringLiteral("backup_");
const QString kBackupSuffix = QStringLiteral(".zip");

QString backupErrorDescription(ConversationBackupErrorCode code)
{
    switch (code) {
    case ConversationBackupErrorCode::noConversations:
        return QStringLiteral("No conversations to back up.");
    case ConversationBackupErrorCode::zipFailed:
        return QStringLiteral("Failed to create backup archive.");
    case ConversationBackupErrorCode::unzipFailed:
        return QStringLiteral("Failed to extract backup archive.");
    }
    return {};
}

// One folder entry whose name fits. The size stays 0 when the entry could not be examined, so it
// adds nothing to the total that pruneBackups weighs.
struct BackupArchive {
    QString name;
    std::optional<QDateTime> date;
    qint64 size = 0;
};

// The visible regular files named "backup_….zip", each dated by its name,
// else by its modification time. Empty when the folder cannot be listed.
QList<BackupArchive> listBackupArchives(const QString& dir)
{
    QList<BackupArchive> archives;
    DIR* folder = ::opendir(QFile::encodeName(dir).constData());
    if (!folder)
        return archives;
    // The descriptor belongs to the directory stream and closedir releases it, so it must not be
    // closed separately.
    const int folderFd = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!name.startsWith(kBackupPrefix) || !name.endsWith(kBackupSuffix))
            continue;
        // The name is asked first because a copied or restored archive may carry a new
        // modification time but keeps its stamp.
        BackupArchive archive{name, ConversationBackupManager::dateFromBackupFileName(name), 0};
        struct stat info;
        // A link is not an archive of ours: never followed, never removed.
        if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            archives.append(archive);  // vanished or unreadable: undated unless its name says
            continue;
        }
        if (!S_ISREG(info.st_mode))
            continue;
        archive.size = qint64(info.st_size);
        if (!archive.date) {
            // Seconds and nanoseconds join as milliseconds: 10 s and 250000000 ns give 10250.
            archive.date = QDateTime::fromMSecsSinceEpoch(qint64(info.st_mtim.tv_sec) * 1000 +
                                                              info.st_mtim.tv_nsec / 1000000,
                                                          Qt::UTC);
        }
        archives.append(archive);
    }
    ::closedir(folder);
    return archives;
}

} // namespace

ConversationBackupError::ConversationBackupError(Code code) : ComponentError(code, backupErrorDescription(code)) {}

ConversationBackupManager::ConversationBackupManager(QString conversationsDir, QString backupsDir)
    : m_conversationsDir(std::move(conversationsDir)), m_backupsDir(std::move(backupsDir)),
      m_now([] { return QDateTime::currentDateTimeUtc(); })
{
    m_worker.setMaxThreadCount(1);
    // A failure shows up when a backup is written.
    QDir().mkpath(m_backupsDir);
    restrictToOwner(m_backupsDir);
}

ConversationBackupManager::~ConversationBackupManager()
{
    // Queued lambdas hold a bare this, so they have to end while the lock, the paths and the clock
    // still exist.
    m_worker.waitForDone();
}

void ConversationBackupManager::setClock(std::function<QDateTime()> now)
{
    std::lock_guard guard(m_lock);
    m_now = std::move(now);
}

// Takes no lock itself: createBackup and pruneBackups call it with m_lock held, and locking a
// std::mutex twice on one thread would hang.
QDateTime ConversationBackupManager::now() const
{
    return m_now().toUTC();
}

QString ConversationBackupManager::backupFileName(const QDateTime& createdAt)
{
    // dateFromBackupFileName reverses this form, so the two must change together. With whole
    // seconds, two archives made within the same second get the same name.
    return kBackupPrefix + isoDateStringWholeSeconds(createdAt).replace(QLatin1Char(':'), QLatin1Char('-')) +
           kBackupSuffix;
}

std::optional<QDateTime> ConversationBackupManager::dateFromBackupFileName(QStringView name)
{
    // The pattern must cover the whole name. For "backup_2025-03-01T14-05-09Z.zip" the groups are
    // "2025-03-01T", "14", "05" and "09Z"; joined with colons they give "2025-03-01T14:05:09Z" for
    // the parser.
    static const QRegularExpression stamped(QRegularExpression::anchoredPattern(
        QStringLiteral("backup_(\\d{4}-\\d{2}-\\d{2}T)(\\d{2})-(\\d{2})-(\\d{2}Z)\\.zip")));
    const QRegularExpressionMatch match = stamped.match(name);
    if (!match.hasMatch())
        return std::nullopt;
    return parseIsoDateWholeSeconds(match.captured(1) + match.captured(2) + QLatin1Char(':') + match.captured(3) +
                                    QLatin1Char(':') + match.captured(4));
}

QString ConversationBackupManager::createBackup()
{
    std::lock_guard guard(m_lock);
    // Checked before the backups folder is touched, so a call with nothing to archive leaves it as
    // it was.
    const QList<ConversationFileEntry> files = conversationFiles(m_conversationsDir);
    if (files.isEmpty())
        throw BackupError(BackupError::Code::noConversations);

    // Archives cut short by a crash are not archives; they would only fill
    // the disk.
    removeStaleWriteTemporaries(m_backupsDir, QStringLiteral("backup_.*\\.zip"));
    const QString name = backupFileName(now());
    const QString path = QDir(m_backupsDir).filePath(name);
    const QDir conversations(m_conversationsDir);
    int archived = 0;
    // Separates the one failure that has no error text, every listed file being gone, from real
    // read or write errors.
    bool allVanished = false;
    QString error;
    const bool written = writeFileAtomically(
        path,
        [&](QIODevice& device, QString* writeError) {
            ZipWriter zip(device);
            for (const ConversationFileEntry& entry : files) {
                QFile file(conversations.filePath(entry.name));
                if (!file.open(QIODevice::ReadOnly)) {
                    // Deleted since the listing: it is no longer a conversation.
                    if (file.error() == QFileDevice::OpenError && !file.exists())
                        continue;
                    *writeError = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
                    return false;
                }
                // On a read error readAll returns just the bytes it got, so the check below is
                // what keeps half a conversation out of the archive.
                const QByteArray content = file.readAll();
                if (file.error() != QFileDevice::NoError) {
                    *writeError = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
                    return false;
                }
                // The time comes from the listing, cut from nanoseconds to milliseconds.
                const QDateTime modified =
                    QDateTime::fromMSecsSinceEpoch(entry.stamp.modifiedNs / 1000000, Qt::UTC);
                if (!zip.addFile(entry.name, content, modified, writeError))
                    return false;
                ++archived;
            }
            // An archive without entries would count as the newest backup and hold off the next
            // daily one, so the write is given up instead.
            if (archived == 0) {
                allVanished = true;
                return false;
            }
            return zip.finish(writeError);
        },
        &error);
    if (!written) {
        if (allVanished)
            throw BackupError(BackupError::Code::noConversations);
        qCCritical(lcStorage).noquote() << "ConversationBackupManager:" << error;
        throw BackupError(BackupError::Code::zipFailed);
    }
    qCInfo(lcStorage, "Conversation backup created: %s (%ld conversations)", qUtf8Printable(name), long(archived));
    return path;
}

void ConversationBackupManager::pruneBackups(int keep)
{
    std::lock_guard guard(m_lock);
    QList<BackupArchive> archives = listBackupArchives(m_backupsDir);
    // Newest first; an archive without a date counts as the oldest.
    std::sort(archives.begin(), archives.end(), [](const BackupArchive& a, const BackupArchive& b) {
        // Dated archives come before undated ones, then newer before older. Names settle ties,
        // which keeps the order the same from run to run.
        if (a.date.has_value() != b.date.has_value())
            return a.date.has_value();
        if (a.date && *a.date != *b.date)
            return *a.date > *b.date;
        return a.name > b.name;
    });
    const QDateTime current = now();
    QList<bool> marked(archives.size(), false);
    for (qsizetype i = 0; i < archives.size(); ++i) {
        const BackupArchive& archive = archives[i];
        // With keep at 5, indexes 0 to 4 pass the first test; a negative keep acts as 0 and marks
        // everything. An undated archive goes whatever its place. One exactly 30 days old stays,
        // as does one dated in the future, whose age is negative.
        if (i >= std::max(keep, 0) || !archive.date || archive.date->msecsTo(current) > maximumAge * 1000)
            marked[i] = true;
    }
    qint64 total = 0;
    for (qsizetype i = 0; i < archives.size(); ++i) {
        if (!marked[i])
            total += archives[i].size;
    }
    // Walks from the oldest survivor to the newest. Survivors of 500, 400 and 300 MiB, newest
    // first, total 1200; dropping the 300 leaves 900, under the limit of 1024. The newest is not
    // exempt: alone and above the limit, it goes too.
    for (qsizetype i = archives.size() - 1; i >= 0 && total > maximumTotalSize; --i) {
        if (marked[i])
            continue;
        marked[i] = true;
        total -= archives[i].size;
    }
    const QDir folder(m_backupsDir);
    long pruned = 0;
    for (qsizetype i = 0; i < archives.size(); ++i) {
        if (!marked[i])
            continue;
        ++pruned;
        QFile::remove(folder.filePath(archives[i].name));
    }
    if (pruned > 0)
        qCInfo(lcStorage, "Pruned %ld old backup(s)", pruned);
}

std::optional<QDateTime> ConversationBackupManager::latestBackupDate()
{
    std::lock_guard guard(m_lock);
    std::optional<QDateTime> latest;
    for (const BackupArchive& archive : listBackupArchives(m_backupsDir)) {
        // Undated archives are passed over, so a folder holding only those reads as having no
        // backup.
        if (archive.date && (!latest || *archive.date > *latest))
            latest = archive.date;
    }
    return latest;
}

// The futures are named locals on purpose: g++ 12 destroys temporaries
// of a co_await full-expression twice, and the lambdas hold copies.

QCoro::Task<QString> ConversationBackupManager::createBackupAsync()
{
    // The exception travels as a value because QFuture would replace one not derived from
    // QException with QUnhandledException, and callers could no longer catch
    // ConversationBackupError.
    QFuture<std::pair<QString, std::exception_ptr>> operation =
        QtConcurrent::run(&m_worker, [this]() -> std::pair<QString, std::exception_ptr> {
            try {
                return {createBackup(), nullptr};
            } catch (...) {
                return {QString(), std::current_exception()};
            }
        });
    const std::pair<QString, std::exception_ptr> result = co_await operation;
    if (result.second)
        std::rethrow_exception(result.second);
    co_return result.first;
}

QCoro::Task<void> ConversationBackupManager::pruneBackupsAsync(int keep)
{
    QFuture<void> operation = QtConcurrent::run(&m_worker, [this, keep] { pruneBackups(keep); });
    co_await operation;
}

QCoro::Task<std::optional<QDateTime>> ConversationBackupManager::latestBackupDateAsync()
{
    QFuture<std::optional<QDateTime>> operation = QtConcurrent::run(&m_worker, [this] { return latestBackupDate(); });
    co_return co_await operation;
}

// The shared pointer is taken by value so that it lives in the coroutine frame and keeps the
// manager alive across each suspension.
QCoro::Task<bool> ConversationBackupManager::runDailyBackup(std::shared_ptr<ConversationBackupManager> manager)
{
    auto latestTask = manager->latestBackupDateAsync();
    const std::optional<QDateTime> latest = co_await latestTask;
    // A newest archive exactly 86400 seconds old still counts as fresh; one millisecond more
    // starts a backup. A date in the future gives a negative age and also skips the run.
    if (latest && latest->msecsTo(manager->now()) <= dailyInterval * 1000)
        co_return false;
    try {
        auto createTask = manager->createBackupAsync();
        co_await createTask;
    } catch (const std::exception& error) {
        qCCritical(lcStorage, "Auto-backup failed: %s", error.what());
        // Leaving here skips the pruning, so old archives are not thinned out when no new one was
        // made. Having no conversations ends here as well.
        co_return false;
    }
    // Runs after the new archive exists, so that one takes up one of the five places.
    auto pruneTask = manager->pruneBackupsAsync(dailyKeep);
    co_await pruneTask;
    co_return true;
}
