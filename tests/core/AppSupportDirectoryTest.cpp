#include "core/AppSupportDirectory.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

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

    void returnsThePathEvenWhenTheFolderCannotBeCreated()
    {
        TestDataFolder data;
        // A file where the "Tovimble" folder should be blocks creation.
        QFile blocker(data.appRoot());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        const QString path = appSupportDirectory(QStringLiteral("v2/Skills"));
        QCOMPARE(path, data.appRoot() + QStringLiteral("/v2/Skills"));
        QVERIFY(!QFileInfo(path).exists());
    }
};

TOVIMBLE_TEST(AppSupportDirectoryTest)
#include "AppSupportDirectoryTest.moc"
