/*
 * Keeps the list of host folders shared with the guest and copies their contents into it, one way
 * only. addFolder() records a folder and then copies it, mountAll() copies every listed folder
 * again, and removeFolder() drops the record and deletes the guest copy. The copying itself is in
 * syncFolder(), which walks the folder, plans batches, and packs, uploads and unpacks each as a
 * tar archive. A repeated copy adds and overwrites files but does not delete those that have gone
 * from the host. The list is saved in the settings, while reports live only in memory, keyed by
 * the folder's id. Work suspends at each co_await, so the manager and the bridge are held through
 * QPointer and tested again afterwards.
 */
#include "workspace/WorkspaceFolderManager.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/Logging.h"
#include "core/PrivateTemporaryDirectory.h"
#include "core/RedactedPreview.h"
#include "core/UuidText.h"
#include "settings/TovimbleSettingsStore.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/LinuxBridge.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTimeZone>

#include <qcoro/qcoroprocess.h>

#include <algorithm>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

// Seconds between the Unix epoch and 2001-01-01T00:00:00Z, the reference
// date of the stored "addedAt".
constexpr qint64 kReferenceDateOffset = 978307200;
// A batch of files travels as one archive of at most this many bytes.
constexpr qint64 kBatchBytes = qint64(64) << 20;

// Takes the archive as $1 and the target folder as $2. The status of tar is kept in rc so that
// deleting the archive does not hide a failure, and its error text is merged into the output for
// the report. Unpacked files belong to the guest user who runs this, not to the host's owner ids.
constexpr char kExtractScript[] = R"(mkdir -p -- "$2" || exit 1
tar -x -f "$1" -C "$2" --no-same-owner --no-same-permissions 2>&1; rc=$?
rm -f -- "$1"; exit $rc)";

QString plural(qsizetype count, const QString& one, const QString& many)
{
    return QString::number(count) + u' ' + (count == 1 ? one : many);
}

// Packs `entries` (paths relative to `root`) into a new tar file with the
// host's tar, which stores links as links and never follows them; throws.
QCoro::Task<QString> packBatch(QString root, QStringList entries, QString folder)
{
    // A fresh id in the name keeps the files of two packings that run at the same time apart.
    const QString stem = QDir(folder).filePath(u"share_"_s + uuidText(QUuid::createUuid()));
    const QString listPath = stem + u".list"_s;
    const QString archivePath = stem + u".tar"_s;
    QFile list(listPath);
    if (!list.open(QIODevice::WriteOnly))
        throw std::runtime_error(("cannot write the file list: " + list.errorString()).toStdString());
    // Entries end in a null byte because a file name may contain a line break but never a null.
    for (const QString& entry : std::as_const(entries)) {
        list.write(entry.toUtf8());
        list.write(QByteArray(1, '\0'));
    }
    list.close();
    QProcess tar;
    tar.setProcessChannelMode(QProcess::MergedChannels);
    // The list already names each wanted folder and file. Without --no-recursion, a listed folder
    // would bring in everything below it, including the hidden, large and surplus files that were
    // left out. --null has to come before --files-from, since it sets how that list is read.
    tar.start(u"tar"_s, {u"--create"_s, u"--file="_s + archivePath, u"--no-recursion"_s, u"--directory="_s + root,
                         u"--null"_s, u"--files-from="_s + listPath});
    auto waiter = qCoro(tar);
    const bool finished = co_await waiter.waitForFinished(std::chrono::minutes(2));
    QFile::remove(listPath);
    const QString output = QString::fromUtf8(tar.readAll()).trimmed();
    // A timeout, a crash and a non-zero exit code all count as failure. The caller learns the
    // archive's path only on success, so a partial one has to be deleted here.
    if (!finished || tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
        QFile::remove(archivePath);
        throw std::runtime_error(("could not pack the files: " + (output.isEmpty() ? tar.errorString() : RedactedPreview::left(output, 300)))
                                     .toStdString());
    }
    co_return archivePath;
}

} // namespace

// The path bytes go out as Base64 because JSON holds only text. The date is written as seconds
// from the reference date: 978307201500 ms since the Unix epoch becomes 978307201.5 - 978307200 =
// 1.5.
QJsonObject WorkspaceFolderBookmark::toJson() const
{
    return {{u"id"_s, uuidText(id)},
            {u"displayName"_s, displayName},
            {u"bookmarkData"_s, QString::fromLatin1(bookmarkData.toBase64())},
            {u"mountPoint"_s, mountPoint},
            {u"addedAt"_s, double(addedAt.toMSecsSinceEpoch()) / 1000.0 - double(kReferenceDateOffset)}};
}

WorkspaceFolderBookmark WorkspaceFolderBookmark::fromJson(const QJsonObject& object)
{
    JsonObjectReader reader(object);
    WorkspaceFolderBookmark record;
    record.id = reader.uuid("id"_L1);
    record.displayName = reader.string("displayName"_L1);
    record.bookmarkData = QByteArray::fromBase64(reader.string("bookmarkData"_L1).toLatin1());
    record.mountPoint = reader.string("mountPoint"_L1);
    // Undoes the shift made by toJson(): a stored 0 is the first moment of 2001 in UTC, and
    // earlier dates are negative.
    record.addedAt = addSecondsSaturating(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC),
                                          reader.number("addedAt"_L1) + double(kReferenceDateOffset));
    return record;
}

// An error replaces the counts altogether. The limits are spelled out in the text while
// syncFolder() tests kMaxFileBytes and kMaxFiles, so a change to those constants needs one here as
// well.
QString FolderSyncReport::text() const
{
    if (!error.isEmpty())
        return u"Not copied: "_s + error;
    QStringList skipped;
    if (!skippedLinks.isEmpty())
        skipped.append(plural(skippedLinks.size(), u"link"_s, u"links"_s));
    if (!skippedLarge.isEmpty())
        skipped.append(plural(skippedLarge.size(), u"file of 5 MiB or more"_s, u"files of 5 MiB or more"_s));
    if (skippedOverLimit > 0)
        skipped.append(plural(skippedOverLimit, u"file"_s, u"files"_s) + u" over the 500-file limit"_s);
    QString text = u"Copied "_s + QString::number(copied) + u" file(s)"_s;
    if (!skipped.isEmpty()) {
        // The last item is taken off so that "and" can stand before it. With 12 copied, 1 link, 2
        // large and 3 over the limit, this gives "Copied 12 file(s); skipped 1 link, 2 files of 5
        // MiB or more and 3 files over the 500-file limit."
        const QString last = skipped.takeLast();
        text += u"; skipped "_s + (skipped.isEmpty() ? last : skipped.join(u", "_s) + u" and "_s + last);
    }
    return text + u'.';
}

// Only reads the saved list; nothing is copied to the guest until mountAll() or addFolder() is
// called.
WorkspaceFolderManager::WorkspaceFolderManager(LinuxBridge* bridge, TovimbleSettingsStore* settingsStore,
                                               QObject* parent)
    : QObject(parent), m_bridge(bridge), m_settingsStore(settingsStore)
{
    loadFolders();
}

// Empty until a copy of this folder has ended or failed since the manager was created, and again
// once the folder is removed.
std::optional<FolderSyncReport> WorkspaceFolderManager::lastReport(const QUuid& id) const
{
    const auto found = m_reports.constFind(id);
    if (found == m_reports.cend())
        return std::nullopt;
    return *found;
}

// Answers an empty text for a name that cannot be shared, and callers must test for it. The result
// is later given to "rm -rf", so the name has to be exactly one path component: a slash or ".."
// would aim at another folder.
QString WorkspaceFolderManager::mountPointFor(const QString& name)
{
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/'))
        return {};
    for (QChar c : name) {
        if (c.category() == QChar::Other_Control)
            return {};
    }
    return QString::fromLatin1(kMountRoot) + name;
}

void WorkspaceFolderManager::loadFolders()
{
    if (!m_settingsStore)
        return;
    QList<WorkspaceFolderBookmark> loaded;
    for (const QByteArray& blob : m_settingsStore->settings().workspaceFolderBookmarks) {
        try {
            const QJsonDocument document = QJsonDocument::fromJson(blob);
            WorkspaceFolderBookmark record = WorkspaceFolderBookmark::fromJson(document.object());
            // A damaged record must not aim a copy or a removal elsewhere.
            if (mountPointFor(record.displayName) != record.mountPoint)
                continue;
            loaded.append(std::move(record));
        } catch (const std::exception&) {
            // A record that does not decode is left out; the others load.
        }
    }
    // The list is swapped in only when complete. Records that were left out also vanish from the
    // settings at the next saveFolders(), which writes this list whole.
    m_folders = std::move(loaded);
}

void WorkspaceFolderManager::saveFolders()
{
    if (!m_settingsStore)
        return;
    QList<QByteArray> blobs;
    for (const WorkspaceFolderBookmark& record : std::as_const(m_folders))
        blobs.append(QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact));
    m_settingsStore->editSettings([&](TovimbleSettings& settings) { settings.workspaceFolderBookmarks = blobs; });
    // Written at once: quitting does not save, and the list must survive it.
    if (!m_settingsStore->save())
        qCWarning(lcStorage, "WorkspaceFolderManager: the folder list could not be saved");
}

// Throws only for a folder that cannot be listed, before anything is changed. A batch that fails
// later is told in the folder's report, and the folder stays shared.
QCoro::Task<WorkspaceFolderBookmark> WorkspaceFolderManager::addFolder(QString hostPath)
{
    const QFileInfo info(hostPath);
    if (!info.isDir())
        throw std::runtime_error(("\"" + hostPath + "\" is not a folder.").toStdString());
    // Links are resolved first, so the share is named after the real folder: a link "work" to
    // "/srv/projects" is shared as "projects". The root "/" has no last name and is refused below.
    const QString canonical = info.canonicalFilePath();
    const QString name = QFileInfo(canonical).fileName();
    const QString mountPoint = mountPointFor(name);
    if (mountPoint.isEmpty())
        throw std::runtime_error("This folder has no name that can be shared.");
    // The name alone decides the mount point, so "/a/src" and "/b/src" would be mixed in one guest
    // folder.
    for (const WorkspaceFolderBookmark& listed : std::as_const(m_folders)) {
        if (listed.displayName == name) {
            qCWarning(lcStorage, "WorkspaceFolderManager: folder '%s' already mounted", qUtf8Printable(name));
            throw std::runtime_error(("A folder named \"" + name + "\" is already shared.").toStdString());
        }
    }
    WorkspaceFolderBookmark record{QUuid::createUuid(), name, canonical.toUtf8(), mountPoint,
                                   QDateTime::currentDateTimeUtc()};
    // Listed, saved and announced before the copy starts, so the folder already shows while its
    // files travel, and a second call with the same name is refused meanwhile.
    m_folders.append(record);
    saveFolders();
    emit foldersChanged();
    auto syncing = syncFolder(record, canonical);
    co_await syncing;
    qCInfo(lcStorage, "WorkspaceFolderManager: added %s \u2192 %s", qUtf8Printable(name), qUtf8Printable(mountPoint));
    co_return record;
}

QCoro::Task<void> WorkspaceFolderManager::removeFolder(QUuid id)
{
    const auto found = std::find_if(m_folders.cbegin(), m_folders.cend(),
                                    [&](const WorkspaceFolderBookmark& record) { return record.id == id; });
    if (found == m_folders.cend())
        co_return;
    // Copied out before the erase, which invalidates the iterator; the name is still needed after
    // it.
    const WorkspaceFolderBookmark record = *found;
    m_folders.erase(found);
    m_reports.remove(id);
    saveFolders();
    emit foldersChanged();
    emit reportsChanged();
    // Nothing after the wait below touches a member, so the manager may be gone by the time the
    // guest answers.
    QPointer<LinuxBridge> bridge = m_bridge;
    const QString mountPoint = mountPointFor(record.displayName);
    // The copy goes with the folder; the path is handed over as an
    // argument and is exactly one name below /mnt/workspace.
    if (bridge && !mountPoint.isEmpty() && GuestPath::resolve(mountPoint) == mountPoint) {
        const QStringList arguments{mountPoint};
        auto removing = bridge->exec(u"rm -rf -- \"$1\""_s, arguments, 10);
        co_await removing;
    }
    qCInfo(lcStorage, "WorkspaceFolderManager: removed %s", qUtf8Printable(record.displayName));
}

QCoro::Task<void> WorkspaceFolderManager::mountAll()
{
    // Works on a copy of the list, because folders may be added or removed while a sync is
    // suspended, which would upset a loop over m_folders itself.
    const QList<WorkspaceFolderBookmark> folders = m_folders;
    QPointer<WorkspaceFolderManager> self(this);
    for (const WorkspaceFolderBookmark& record : folders) {
        const QFileInfo info(record.hostPath());
        // A folder that is gone or unreadable, perhaps on an unplugged disk, stays in the list and
        // only gets an error report; the next call tries it again.
        if (!info.isDir() || !info.isReadable()) {
            qCWarning(lcStorage, "WorkspaceFolderManager: stale bookmark for %s", qUtf8Printable(record.displayName));
            if (self) {
                m_reports.insert(record.id, FolderSyncReport{0, {}, {}, 0, u"the folder is gone or cannot be read"_s});
                emit reportsChanged();
            }
            continue;
        }
        auto syncing = syncFolder(record, record.hostPath());
        co_await syncing;
        // The manager may have been destroyed during the wait, and the next round would use its
        // members.
        if (!self)
            co_return;
    }
}

QCoro::Task<FolderSyncReport> WorkspaceFolderManager::syncFolder(WorkspaceFolderBookmark record, QString hostPath)
{
    QPointer<WorkspaceFolderManager> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    FolderSyncReport report;
    // Each co_return goes through here, so the stored report and the returned one are the same. If
    // the manager is gone, the report is only returned.
    auto finish = [&](FolderSyncReport done) {
        if (self) {
            m_reports.insert(record.id, done);
            emit reportsChanged();
        }
        return done;
    };
    const QString mountPoint = mountPointFor(record.displayName);
    if (!bridge || mountPoint.isEmpty()) {
        report.error = bridge ? u"the folder's name cannot be shared"_s : u"no workspace"_s;
        co_return finish(report);
    }

    // The walk stays inside the folder: links are listed, never entered
    // nor copied.
    const QString root = QDir(hostPath).absolutePath();
    QStringList folders;
    QList<std::pair<QString, qint64>> files;
    // Without QDir::Hidden, dot entries are not asked for, and without FollowSymlinks, linked
    // folders are not entered. QDir::System adds dangling links, so they are reported too.
    QDirIterator walk(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (relative.startsWith(u"../") || relative == u".." || relative.isEmpty())
            continue;
        // A dot at the start of any part hides the entry: ".git/config" is left out although
        // "config" itself has none.
        bool hidden = false;
        for (const QString& part : relative.split(u'/'))
            hidden = hidden || part.startsWith(u'.');
        if (hidden)
            continue;
        const QFileInfo info = walk.fileInfo();
        // The link test has to come first, because isDir() and isFile() look at the link's target.
        // Sockets, pipes and devices match none of the three and are left out without being
        // counted.
        if (info.isSymLink()) {
            report.skippedLinks.append(relative);
        } else if (info.isDir()) {
            folders.append(relative);
        } else if (info.isFile()) {
            files.append({relative, info.size()});
        }
    }
    // The walk has no fixed order. Sorting puts a folder before its contents, as "a" precedes
    // "a/b", and makes the file limit pick the same files each time for an unchanged folder.
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    std::sort(report.skippedLinks.begin(), report.skippedLinks.end());
    // One directory skipped as a link hides its contents too: they are not
    // walked, so they are neither copied nor counted.
    QList<QStringList> batches{folders};
    // The first batch starts with all the folders, so empty ones reach the guest too. Folders
    // count neither as bytes nor towards the file limit.
    qint64 batchBytes = 0;
    for (const auto& [relative, size] : std::as_const(files)) {
        // Tested before the file limit, so large files do not use up places. A file of exactly
        // kMaxFileBytes is already too large.
        if (size >= kMaxFileBytes) {
            qCInfo(lcStorage, "WorkspaceFolderManager: skipping large file %s (%lld bytes)", qUtf8Printable(relative),
                   size);
            report.skippedLarge.append(relative);
            continue;
        }
        // The loop goes on past the limit so that the report can say how many files were left out.
        if (report.copied >= kMaxFiles) {
            ++report.skippedOverLimit;
            continue;
        }
        // With 62 MiB planned, a 3 MiB file would make 65 and opens a new batch; with 61 MiB it
        // makes exactly 64 and still fits.
        if (batchBytes + size > kBatchBytes && !batches.last().isEmpty()) {
            batches.append(QStringList());
            batchBytes = 0;
        }
        batches.last().append(relative);
        batchBytes += size;
        // Counts what is planned, not what has arrived, so each failure below has to set it back
        // to 0.
        ++report.copied;
    }
    if (report.skippedOverLimit > 0) {
        qCWarning(lcStorage, "WorkspaceFolderManager: initial sync capped at %d files for %s", kMaxFiles,
                  qUtf8Printable(record.displayName));
    }

    QString temporaryError;
    const std::optional<QString> temporary = privateTemporaryDirectory(&temporaryError);
    if (!temporary) {
        report.copied = 0;
        report.error = temporaryError;
        co_return finish(report);
    }
    const QStringList makeArguments{mountPoint};
    // Made even when there is nothing to send, so an empty folder also appears in the guest. The
    // bridge needs no new test here, as nothing has suspended since the one at the top.
    auto making = bridge->exec(u"mkdir -p -- \"$1\""_s, makeArguments, 5);
    co_await making;
    for (const QStringList& batch : std::as_const(batches)) {
        if (batch.isEmpty())
            continue;
        QString archive;
        try {
            auto packing = packBatch(root, batch, *temporary);
            archive = co_await packing;
            // Packing may take minutes, and the bridge can disappear during that wait or the ones
            // before it.
            if (!bridge)
                throw std::runtime_error("the workspace is gone");
            const QString guestArchive = u"/tmp/tovimble-share-"_s + uuidText(QUuid::createUuid()) + u".tar"_s;
            auto uploading = bridge->uploadFile(archive, guestArchive);
            co_await uploading;
            QFile::remove(archive);
            // An empty name tells the handler below that the host's archive is already deleted.
            archive.clear();
            if (!bridge)
                throw std::runtime_error("the workspace is gone");
            const QStringList arguments{guestArchive, mountPoint};
            auto extracting = bridge->exec(QString::fromLatin1(kExtractScript), arguments, 120);
            const GuestCommandResult extracted = co_await extracting;
            // The script ends with tar's own status, so a non-zero code here means that making the
            // folder or unpacking failed, and the output holds the reason.
            if (extracted.exitCode != 0)
                throw std::runtime_error(("the workspace could not unpack the files: " + RedactedPreview::left(extracted.output, 300))
                                             .toStdString());
        } catch (const std::exception& error) {
            // Reached with a name only if the failure came between packing and the end of the
            // upload; packBatch() cleans up after its own failures. One failed batch ends the
            // sync, and the later ones are not tried.
            if (!archive.isEmpty())
                QFile::remove(archive);
            qCWarning(lcStorage, "WorkspaceFolderManager: failed to upload %s: %s", qUtf8Printable(record.displayName),
                      error.what());
            report.copied = 0;
            report.error = QString::fromUtf8(error.what());
            co_return finish(report);
        }
    }
    // Listings cached for this mount point may predate the copy and would not show the new files.
    // The bridge is tested again because the last unpacking was a wait too.
    if (bridge)
        bridge->treeCache().invalidate(mountPoint);
    qCInfo(lcStorage, "WorkspaceFolderManager: synced %d files for %s", report.copied,
           qUtf8Printable(record.displayName));
    co_return finish(report);
}
