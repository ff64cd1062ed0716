/*
 * Checks that appSupportDirectory turns a relative name into a path below the app root, creates
 * the folders on the way and holds them at mode 0700. Each test builds its own TestDataFolder
 * before the first call and takes its expected paths from appRoot(). The last test turns to the
 * failing case, where the path must still come back.
 */
#include "core/AppSupportDirectory.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

class AppSupportDirectoryTest : public QObject {
    Q_OBJECT

private slots:
    void resolvesAndCreatesFoldersUnderTheDataLocation()
    {
        TestDataFolder data;
        const QString v2 = appSupportDirectory(QStringLiteral("v2"));
        QCOMPARE(v2, data.appRoot() + QStringLiteral("/v2"));
        QVERIFY(QFileInfo(v2).isDir());

        // A fresh account gets every missing folder in one call.
        const QString conversations = appSupportDirectory(QStringLiteral("v2/Conversations"));
        QCOMPARE(conversations, data.appRoot() + QStringLiteral("/v2/Conversations"));
        QVERIFY(QFileInfo(conversations).isDir());

        // Asking again is harmless and gives the same path.
        QCOMPARE(appSupportDirectory(QStringLiteral("v2/Conversations")), conversations);

        // Crash logs lie beside "v2", not inside it.
        QCOMPARE(appSupportDirectory(QStringLiteral("crash_logs")), data.appRoot() + QStringLiteral("/crash_logs"));
    }

    void foldersAreTheOwnersAloneAndWiderOnesAreNarrowed()
    {
        TestDataFolder data;
        // info starts zeroed, so a failed stat gives mode 0, which cannot pass for 0700.
        const auto mode = [](const QString& path) {
            struct stat info {};
            ::stat(QFile::encodeName(path).constData(), &info);
            // The mask drops the file type and keeps the permission bits with setuid, setgid and
            // sticky, so a stray special bit fails the comparison too.
            return info.st_mode & 07777;
        };
        const QString conversations = appSupportDirectory(QStringLiteral("v2/Conversations"));
        for (const QString& folder : {data.appRoot(), data.appRoot() + QStringLiteral("/v2"), conversations})
            QCOMPARE(mode(folder), mode_t(0700));

        // As an older build left them.
        for (const QString& folder : {data.appRoot(), data.appRoot() + QStringLiteral("/v2"), conversations})
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        // Called for its effect on folders that already exist: naming the innermost one has to
        // narrow its parents as well.
        appSupportDirectory(QStringLiteral("v2/Conversations"));
        for (const QString& folder : {data.appRoot(), data.appRoot() + QStringLiteral("/v2"), conversations})
            QCOMPARE(mode(folder), mode_t(0700));
    }

    void returnsThePathEvenWhenTheFolderCannotBeCreated()
    {
        TestDataFolder data;
        // A file where the "Tovimble" folder should be blocks creation.
        QFile blocker(data.appRoot());
        // Opening works only while no folder stands at appRoot(), so this comes before the first
        // appSupportDirectory call.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        const QString path = appSupportDirectory(QStringLiteral("v2/Skills"));
        QCOMPARE(path, data.appRoot() + QStringLiteral("/v2/Skills"));
        QVERIFY(!QFileInfo(path).exists());
    }
};

TOVIMBLE_TEST(AppSupportDirectoryTest)
#include "AppSupportDirectoryTest.moc"
