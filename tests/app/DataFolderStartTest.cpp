/*
 * Starts the app over a data folder that refuses writes and follows the reason from the lock to
 * stderr to the window. Both rows take the same path on a small mounted file system: write
 * settings, a conversation and a leftover lock, then fill the disk or remount it, then look
 * through DataFolderLock, a separate app process and a window in this process. The order matters,
 * since nothing can be prepared once the folder refuses writes.
 */
#include "app/AppCoordinator.h"
#include "app/TovimbleApp.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "core/AppSupportDirectory.h"
#include "core/UuidText.h"
#include "platform/DataFolderLock.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/PrivacyRegistry.h"

#include "FullFileSystem.h"
#include "MainWindowDriver.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <sys/mount.h>

using namespace Qt::StringLiterals;

namespace {

// XDG_DATA_HOME pointed at a folder for the fixture's life.
struct DataHomeAt {
    // The old value is read in the initialiser, before the body overwrites it. A variable that was
    // unset comes back as an empty one, which the XDG rules treat the same way.
    explicit DataHomeAt(const QString& path) : previous(qgetenv("XDG_DATA_HOME"))
    {
        qputenv("XDG_DATA_HOME", path.toLocal8Bit());
    }
    ~DataHomeAt() { qputenv("XDG_DATA_HOME", previous); }
    QByteArray previous;
};

} // namespace

// A data folder that cannot be written (a full disk, a read-only file
// system) is no folder in use: the app opens it read-only, says why in the
// window, and the conversations kept there can still be read.
class DataFolderStartTest : public QObject {
    Q_OBJECT

private slots:
    void anUnwritableFolderOpensReadOnly_data()
    {
        // Picks how the folder becomes unwritable; `reason` is the exact text expected from the
        // lock, and again inside the notice and the banner.
        QTest::addColumn<bool>("full");
        QTest::addColumn<QString>("reason");
        QTest::newRow("full") << true << u"the disk is full"_s;
        QTest::newRow("read-only") << false << u"the file system is read-only"_s;
    }
    void anUnwritableFolderOpensReadOnly()
    {
        QFETCH(bool, full);
        QFETCH(QString, reason);
        FullFileSystem disk(2048);
        if (!disk.isTmpfs())
            QSKIP("mounting a file system needs root");
        // Declared after `disk`, so the variable is put back before the file system object goes
        // away. The paths below are asked for only now, so that they land on the mounted disk.
        DataHomeAt home(disk.path());
        const QString root = appSupportRoot();
        const QString v2 = appSupportDirectory(u"v2"_s);

        // While there was room: a finished setup, a kept conversation and
        // the lock of an app that died.
        {
            TovimbleSettingsStore settings(v2, KeychainHelper::shared());
            settings.editSettings([](TovimbleSettings& s) {
                s.modelProvider = ModelProvider::ollama;
                s.authMethod = AuthMethod::none;
                // A loopback address and no auth: the test needs neither a key nor an outside
                // service.
                s.apiBaseURL = u"http://127.0.0.1:9"_s;
                s.hasCompletedSetup = true;
            });
            QVERIFY(settings.save());
        }
        Conversation kept = Conversation::make();
        kept.title = u"Kept before the disk filled"_s;
        kept.messages.append(AssistantMessage::make(MessageRole::user, u"Remember the plan"_s));
        {
            // The block ends the store and its index before the folder turns unwritable. `kept`
            // lives outside it because its id names the row looked for at the end.
            const QString folder = appSupportDirectory(u"v2/Conversations"_s);
            ConversationSearchIndex index(folder);
            PrivacyRegistry privacy;
            ConversationStore store(folder, index, privacy);
            store.save(kept);
        }
        {
            QFile lock(v2 + u"/app.lock"_s);
            QVERIFY(lock.open(QIODevice::WriteOnly));
            // The host is this machine's own name, so the leftover lock looks local. The outcome
            // below must be `unwritable` all the same.
            lock.write("999999\nTovimble\n" + QSysInfo::machineHostName().toUtf8() + "\n");
        }
        if (full) {
            QString error;
            QVERIFY2(disk.fill(&error), qPrintable(error));
        } else {
            // MS_REMOUNT changes the flags of the existing mount, so what was written above stays
            // readable.
            QVERIFY(::mount(nullptr, QFile::encodeName(disk.path()).constData(), nullptr, MS_REMOUNT | MS_RDONLY,
                            nullptr) == 0);
        }

        const DataFolderLock lock(v2);
        QCOMPARE(int(lock.outcome()), int(DataFolderLock::Outcome::unwritable));
        QCOMPARE(lock.reason(), reason);

        // The app itself: it says why on stderr and keeps running, never
        // "already running".
        QProcess app;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_DATA_HOME"_s, disk.path());
        // The offscreen platform lets the app run without a display.
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        app.setProcessEnvironment(environment);
        app.start(QStringLiteral(TOVIMBLE_APP_PATH), {});
        QString said;
        // The macro evaluates its expression on each try, and reading stderr removes what it
        // returns. Appending to `said` therefore still finds a text that arrives in two pieces.
        QTRY_VERIFY_WITH_TIMEOUT((said += QString::fromUtf8(app.readAllStandardError())).contains(u"opened read-only"_s),
                                 30000);
        QVERIFY2(said.contains(TovimbleApp::readOnlyNotice(root, reason)), qPrintable(said));
        QVERIFY2(!said.contains(u"already running"_s), qPrintable(said));
        QCOMPARE(app.state(), QProcess::Running);
        app.kill();
        // The app is meant to keep running, so it is killed, and its end awaited before this
        // process opens a window over the same folder.
        QVERIFY(app.waitForFinished(20000));

        // The window: the banner says why, and the kept conversation is listed.
        AppCoordinator coordinator;
        coordinator.setReadOnlyNotice(TovimbleApp::readOnlyNotice(root, lock.reason()));
        MainWindowDriver window(coordinator);
        QVERIFY(window.window && QTest::qWaitForWindowExposed(window.window));
        QTRY_VERIFY(window.shown(u"readOnlyBanner"_s));
        QCOMPARE(window.shown(u"readOnlyBannerText"_s)->property("text").toString(),
                 u"Tovimble's data folder "_s + root + u" cannot be written: "_s + reason
                     + u". It opened read-only: you can read and export your conversations, but nothing new is "
                       u"saved until this is fixed."_s);
        // The row's name holds the saved conversation's id, so another conversation in the list
        // would not satisfy this.
        QTRY_VERIFY_WITH_TIMEOUT(window.shown(u"conversationRow_"_s + uuidText(kept.id)), 10000);
    }
};

// The .moc include below brings in the meta-object code for a Q_OBJECT class declared in a source
// file; without it the class would not link.
TOVIMBLE_TEST(DataFolderStartTest)
#include "DataFolderStartTest.moc"
