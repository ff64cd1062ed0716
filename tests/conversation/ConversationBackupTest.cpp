/*
 * Checks how conversation backups are made, dated, pruned and run daily, using real files in
 * temporary folders. Most tests build a BackupFolders, plant files whose ages count back from the
 * fixed time kNow, call the manager once or twice and then compare the whole folder listing.
 * Listings are compared in full, so a leftover temporary file fails a test just as a missing
 * archive does. Archives are read back with the unzip program, and log lines are counted to
 * confirm what the manager reports. The full-disk test has its own manager, because its backup
 * folder must lie on a file system that can run out of space.
 */
#include "conversation/ConversationBackupManager.h"

#include "FullFileSystem.h"
#include "LogCapture.h"
#include "TestRegistry.h"
#include "Unzip.h"
#include "AwaitTask.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/time.h>

#include <memory>

namespace {

// The manager's clock is set to this moment, so the archive it makes has a predictable name:
// 12:00:00 UTC on 20 March 2025 gives backup_2025-03-20T12-00-00Z.zip.
const QDateTime kNow(QDate(2025, 3, 20), QTime(12, 0, 0), Qt::UTC);

// A failed check returns from this helper, not from the test that called it; the test is marked as
// failed but runs on. The file is closed on return, so a later setModified is not undone by a
// delayed write.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(file.write(content), content.size());
}

// Sets the file's modification time.
void setModified(const QString& path, const QDateTime& at)
{
    struct timeval times[2];
    // utimes takes the access time first and the modification time second. Both are set to the
    // same whole second, so a time without a fraction reads back exactly equal.
    times[0].tv_sec = times[1].tv_sec = at.toSecsSinceEpoch();
    times[0].tv_usec = times[1].tv_usec = 0;
    QCOMPARE(::utimes(QFile::encodeName(path).constData(), times), 0);
}

// Hidden and System are included so that dot files, leftovers and odd entries show up as well.
// Sorting makes the result independent of directory order, so expected lists must be sorted too.
QStringList namesIn(const QString& dir)
{
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
    names.sort();
    return names;
}

// Member order matters: root comes first because the two paths are initialised from it, and
// manager comes last so that its reference is dropped before the folder is deleted. Only the
// conversations folder is made here; addBackup and the tests write straight into backups, so they
// rely on it existing once the manager is constructed.
struct BackupFolders {
    QTemporaryDir root;
    QString conversations = root.filePath(QStringLiteral("Conversations"));
    QString backups = root.filePath(QStringLiteral("Backups"));
    std::shared_ptr<ConversationBackupManager> manager;

    BackupFolders()
    {
        QDir().mkpath(conversations);
        manager = std::make_shared<ConversationBackupManager>(conversations, backups);
        manager->setClock([] { return kNow; });
    }
    // An archive of the given age (by its name) and size.
    QString addBackup(qint64 ageSeconds, qint64 size = 100)
    {
        // The age goes into the name only: an age of 60 gives backup_2025-03-20T11-59-00Z.zip,
        // while the modification time is that of the actual write until a test changes it.
        const QString path = QDir(backups).filePath(ConversationBackupManager::backupFileName(kNow.addSecs(-ageSeconds)));
        QFile file(path);
        // resize sets the length without writing data, so large archives cost little. qFatal is
        // used because the QVERIFY macros return without a value, which a function returning a
        // QString cannot do.
        if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
            qFatal("cannot make %s", qPrintable(path));
        return path;
    }
};

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data first fills the rows for
// the slot it is named after. The tests share no folders, so they do not depend on their order.
class ConversationBackupTest : public QObject {
    Q_OBJECT

private slots:
    void archiveHoldsExactlyTheConversationFiles()
    {
        BackupFolders f;
        const QDir conversations(f.conversations);
        const QByteArray first = "{\n    \"id\": \"3F2504E0-4F89-11D3-9A0C-0305E82C3301\"\n}\n";
        const QByteArray second = QByteArray(200000, 'x');  // compresses
        writeFile(conversations.filePath(QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301.json")), first);
        writeFile(conversations.filePath(QStringLiteral("A1B2C3D4-0000-4000-8000-000000000001.json")), second);
        // Never archived: the index, its journals, hidden files, other
        // extensions, kept copies and folders.
        for (const char* other : {"search.db", "search.db-wal", "search.db-shm", ".hidden.json", "notes.txt",
                                  "UPPER.JSON", "3F2504E0-4F89-11D3-9A0C-0305E82C3301.json.undecodable-20250301-120000"})
            writeFile(conversations.filePath(QLatin1String(other)), "not a conversation");
        // A folder whose name has the right extension shows that the extension alone does not get
        // an entry archived.
        QVERIFY(conversations.mkdir(QStringLiteral("folder.json")));

        // The capture has to exist before createBackup runs, or the line it counts below would
        // already have gone by.
        LogCapture log;
        const QString archive = f.manager->createBackup();
        QCOMPARE(QFileInfo(archive).fileName(), QStringLiteral("backup_2025-03-20T12-00-00Z.zip"));
        QCOMPARE(QFileInfo(archive).dir().absolutePath(), QDir(f.backups).absolutePath());
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(archive).constData(), &info), 0);
        // The mask drops the file type bits and leaves the permissions: the owner may read and
        // write, group and others get nothing.
        QCOMPARE(info.st_mode & 0777, 0600u);
        QCOMPARE(namesIn(f.backups), QStringList{QStringLiteral("backup_2025-03-20T12-00-00Z.zip")});
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.storage"),
                           QStringLiteral("Conversation backup created: backup_2025-03-20T12-00-00Z.zip (2 conversations)")),
                 1);

        // Read back by unzip, not by us.
        int status = -1;
        // -tq makes unzip check every entry against its checksum, and status 0 means that none
        // failed. Below, -Z1 lists bare names, one to a line, and -p writes an entry's bytes to
        // standard output with nothing added.
        runUnzip({QStringLiteral("-tq"), archive}, &status);
        QCOMPARE(status, 0);
        QStringList listed = QString::fromUtf8(runUnzip({QStringLiteral("-Z1"), archive})).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        listed.sort();
        QCOMPARE(listed, (QStringList{QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301.json"),
                                      QStringLiteral("A1B2C3D4-0000-4000-8000-000000000001.json")}));
        QCOMPARE(runUnzip({QStringLiteral("-p"), archive, QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301.json")}), first);
        QCOMPARE(runUnzip({QStringLiteral("-p"), archive, QStringLiteral("A1B2C3D4-0000-4000-8000-000000000001.json")}), second);
        // The second file is 200,000 equal bytes, so the archive must be under 20,000 bytes.
        // Storing the entries uncompressed would fail this.
        QVERIFY(QFileInfo(archive).size() < second.size() / 10);
    }

    // An archive cut short by a crash is no backup: the next backup removes
    // it once it is stale, and leaves a fresh one (another write in progress).
    void interruptedArchivesAreCleared()
    {
        BackupFolders f;
        writeFile(QDir(f.conversations).filePath(QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301.json")), "{}");
        const QDir backups(f.backups);
        const QString stale = backups.filePath(QStringLiteral("backup_2025-03-19T12-00-00Z.zip.AbCdEf"));
        const QString fresh = backups.filePath(QStringLiteral("backup_2025-03-20T11-59-59Z.zip.GhIjKl"));
        writeFile(stale, "half an archive");
        // The hour is taken off the machine's clock and not kNow, because the fresh file below
        // gets its modification time from the actual write.
        setModified(stale, QDateTime::currentDateTimeUtc().addSecs(-3600));
        writeFile(fresh, "being written");
        f.manager->createBackup();
        QCOMPARE(namesIn(f.backups), (QStringList{QStringLiteral("backup_2025-03-20T11-59-59Z.zip.GhIjKl"),
                                                  QStringLiteral("backup_2025-03-20T12-00-00Z.zip")}));
        // Neither counts as an archive.
        f.manager->pruneBackups(0);
        // Keeping none removes the finished archive of 12:00:00, but the name that goes on after
        // .zip stays.
        QCOMPARE(namesIn(f.backups), QStringList{QStringLiteral("backup_2025-03-20T11-59-59Z.zip.GhIjKl")});
    }

    // The folder is not empty, as it holds the index, yet nothing in it can be archived. The
    // manager must throw and leave neither an empty archive nor a temporary file.
    void noConversationFilesMeansNoArchive()
    {
        BackupFolders f;
        writeFile(QDir(f.conversations).filePath(QStringLiteral("search.db")), "index");
        try {
            f.manager->createBackup();
            QFAIL("a backup of nothing was made");
        } catch (const ConversationBackupError& error) {
            QCOMPARE(error.code(), ConversationBackupError::Code::noConversations);
            QCOMPARE(error.message(), QStringLiteral("No conversations to back up."));
        }
        QCOMPARE(namesIn(f.backups), QStringList());
    }

    void fullDiskLeavesNoArchive()
    {
        FullFileSystem disk;
        QTemporaryDir conversations;
        writeFile(QDir(conversations.path()).filePath(QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301.json")),
                  QByteArray(100000, 'c'));
        // The conversations are on the ordinary disk and only the backups are on the small one, so
        // reading succeeds and writing the archive is what fails. The disk is filled after the
        // manager is constructed, so construction still has room.
        ConversationBackupManager manager(conversations.path(), disk.path());
        QString error;
        QVERIFY2(disk.fill(&error), qPrintable(error));
        try {
            manager.createBackup();
            QFAIL("the backup was reported as made on a full disk");
        } catch (const ConversationBackupError& failure) {
            QCOMPARE(failure.code(), ConversationBackupError::Code::zipFailed);
            QCOMPARE(failure.message(), QStringLiteral("Failed to create backup archive."));
        }
        disk.release();
        // Nothing that could pass for the newest backup.
        QCOMPARE(manager.latestBackupDate(), std::nullopt);
        // Only the prefix is checked, so other entries on this file system do no harm. It also
        // catches a partial archive with a temporary ending, which latestBackupDate would not
        // count.
        for (const QString& name : namesIn(disk.path()))
            QVERIFY2(!name.startsWith(QLatin1String("backup_")), qPrintable(name));
    }

    void pruneKeepsTheNewest_data()
    {
        QTest::addColumn<QList<qint64>>("ages");   // seconds before now, one archive each
        QTest::addColumn<QList<qint64>>("sizes");  // bytes; 100 when empty
        QTest::addColumn<int>("keep");
        QTest::addColumn<QList<qint64>>("kept");   // the ages left
        // The rows cover three separate limits: the number to keep, an age of 30 days and a total
        // size of 1 GiB. An archive goes as soon as one of them is passed, so the 31-day-old one
        // is removed although three archives are fewer than five.
        const qint64 day = 86400;
        QTest::newRow("seven recent, keep five") << QList<qint64>{1, 2, 3, 4, 5, 6, 7} << QList<qint64>() << 5
                                                 << QList<qint64>{1, 2, 3, 4, 5};
        QTest::newRow("oldest 31 days") << QList<qint64>{day, 2 * day, 31 * day} << QList<qint64>() << 5
                                        << QList<qint64>{day, 2 * day};
        QTest::newRow("exactly 30 days stays") << QList<qint64>{30 * day} << QList<qint64>() << 5
                                               << QList<qint64>{30 * day};
        // 1 GiB is 1,073,741,824 bytes. The three newest archives add up to 900,000,000 and fit; a
        // fourth would make 1,200,000,000, so it and the fifth go although five may be kept.
        QTest::newRow("over 1 GiB") << QList<qint64>{1, 2, 3, 4, 5}
                                    << QList<qint64>{300000000, 300000000, 300000000, 300000000, 300000000} << 5
                                    << QList<qint64>{1, 2, 3};
        QTest::newRow("keep none") << QList<qint64>{1, 2} << QList<qint64>() << 0 << QList<qint64>();
    }
    void pruneKeepsTheNewest()
    {
        QFETCH(QList<qint64>, ages);
        QFETCH(QList<qint64>, sizes);
        QFETCH(int, keep);
        QFETCH(QList<qint64>, kept);
        BackupFolders f;
        QStringList expected;
        for (qsizetype i = 0; i < ages.size(); ++i) {
            // Sparse files: the size without the disk space.
            const QString path = f.addBackup(ages[i], sizes.isEmpty() ? 100 : sizes[i]);
            // Every file looks just made, as after a copy or on a file
            // system without creation times: the name alone dates it.
            setModified(path, kNow);
            // The age identifies an archive here, so the ages in a row must differ.
            if (kept.contains(ages[i]))
                expected << QFileInfo(path).fileName();
        }
        expected.sort();
        LogCapture log;
        f.manager->pruneBackups(keep);
        QCOMPARE(namesIn(f.backups), expected);
        // In the first row 7 - 5 gives "Pruned 2 old backup(s)", logged once. Where nothing is
        // removed, no line saying "Pruned 0" may appear.
        const int pruned = int(ages.size() - kept.size());
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.storage"), QStringLiteral("Pruned %1 old backup(s)").arg(pruned)),
                 pruned > 0 ? 1 : 0);
    }

    void archivesAreDatedByTheirNames()
    {
        // Modification times say nothing of an archive's age (a copied
        // folder, a restored disk): the stamp in the name does.
        BackupFolders f;
        const QString recent = f.addBackup(60);
        // The modification times contradict the names: the archive one minute old looks 100 days
        // old, and the one 40 days old looks new. Going by modification time would remove the
        // wrong one.
        setModified(recent, kNow.addDays(-100));
        const QString old = f.addBackup(40 * 86400);
        setModified(old, kNow);
        QCOMPARE(f.manager->latestBackupDate(), kNow.addSecs(-60));
        f.manager->pruneBackups(5);
        QCOMPARE(namesIn(f.backups), QStringList{QFileInfo(recent).fileName()});
    }

    void anArchiveWithoutAStampIsDatedByItsModificationTime()
    {
        BackupFolders f;
        const QString manual = QDir(f.backups).filePath(QStringLiteral("backup_manual.zip"));
        writeFile(manual, "zip");
        setModified(manual, kNow.addDays(-2));
        QCOMPARE(f.manager->latestBackupDate(), kNow.addDays(-2));
        f.manager->pruneBackups(5);
        QVERIFY(QFile::exists(manual));
        // The same file is moved from 2 days to 31 days old, so its age alone decides that it now
        // goes; the count of five is never reached.
        setModified(manual, kNow.addDays(-31));
        f.manager->pruneBackups(5);
        QVERIFY(!QFile::exists(manual));
    }

    void otherFilesAreNeverTouched()
    {
        BackupFolders f;
        const QDir backups(f.backups);
        // Each name misses the pattern in one way: no prefix, a leading dot, another extension, a
        // capital letter. They are all years old and none are to be kept, so any name taken for an
        // archive would be deleted.
        QStringList others = {QStringLiteral("notes.zip"), QStringLiteral(".backup_2020-01-01T00-00-00Z.zip"),
                              QStringLiteral("backup_2020-01-01T00-00-00Z.txt"), QStringLiteral("Backup_2020-01-01T00-00-00Z.zip")};
        for (const QString& name : others) {
            writeFile(backups.filePath(name), "keep me");
            setModified(backups.filePath(name), kNow.addYears(-5));
        }
        // These two names match the pattern fully, so only their type can spare them. The link
        // points to a regular file, so a check that followed links would take it for an archive.
        QVERIFY(backups.mkdir(QStringLiteral("backup_2020-01-02T00-00-00Z.zip")));
        QVERIFY(QFile::link(backups.filePath(QStringLiteral("notes.zip")),
                            backups.filePath(QStringLiteral("backup_2020-01-03T00-00-00Z.zip"))));
        others << QStringLiteral("backup_2020-01-02T00-00-00Z.zip") << QStringLiteral("backup_2020-01-03T00-00-00Z.zip");
        others.sort();
        QCOMPARE(f.manager->latestBackupDate(), std::nullopt);
        f.manager->pruneBackups(0);
        QCOMPARE(namesIn(f.backups), others);
    }

    void dailyBackupAtStartUp_data()
    {
        QTest::addColumn<QList<qint64>>("ages");
        QTest::addColumn<bool>("conversations");
        QTest::addColumn<bool>("made");
        QTest::addColumn<int>("archivesAfter");
        // A backup is due only when the newest archive is more than 86,400 seconds old, so exactly
        // a day is not enough. In the third row six archives and the new one make seven, and
        // pruning leaves five. In the last row a backup is due but fails, and the old archive
        // stays.
        QTest::newRow("none yet") << QList<qint64>() << true << true << 1;
        QTest::newRow("newest exactly a day old") << QList<qint64>{86400, 90000} << true << false << 2;
        QTest::newRow("newest a day and a second old")
            << QList<qint64>{86401, 90000, 100000, 110000, 120000, 130000} << true << true << 5;
        QTest::newRow("no conversations") << QList<qint64>{200000} << false << false << 1;
    }
    void dailyBackupAtStartUp()
    {
        QFETCH(QList<qint64>, ages);
        QFETCH(bool, conversations);
        QFETCH(bool, made);
        QFETCH(int, archivesAfter);
        BackupFolders f;
        for (qint64 age : ages)
            f.addBackup(age);
        if (conversations)
            writeFile(QDir(f.conversations).filePath(QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301.json")), "{}");
        LogCapture log;
        // A failed backup does not reach the caller as an exception: the task gives false and the
        // reason goes to the log, which the last check counts.
        QCOMPARE(awaitTask(ConversationBackupManager::runDailyBackup(f.manager)), made);
        const QStringList archives = namesIn(f.backups);
        QCOMPARE(archives.size(), archivesAfter);
        QCOMPARE(archives.contains(ConversationBackupManager::backupFileName(kNow)), made);
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.storage"),
                           QStringLiteral("Auto-backup failed: No conversations to back up.")),
                 conversations ? 0 : 1);
    }
};

TOVIMBLE_TEST(ConversationBackupTest)
#include "ConversationBackupTest.moc"
