/*
 * Tests how a new start of the app passes addresses, or a request to show the window, to an
 * instance that already listens on a local socket. The cases either call InstanceHandOver directly
 * or start the real program as a child process while the test itself plays the running instance.
 * The socket path depends on the runtime folder and the data folder in use, so a case sets these
 * up before it asks for the path. The children get the same folders through their environment and
 * so arrive at the same socket. Some cases also check that the second start leaves the data folder
 * as it was.
 */
#include "app/InstanceHandOver.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Points XDG_RUNTIME_DIR at a private folder of the test's own.
class RuntimeFolder {
public:
    RuntimeFolder() : m_previous(qgetenv("XDG_RUNTIME_DIR"))
    {
        // The XDG base directory specification asks for a runtime folder that its owner alone can
        // enter, mode 0700.
        QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", m_dir.path().toLocal8Bit());
    }
    // The body of a destructor runs before the members go, so the variable points back at the
    // earlier folder before QTemporaryDir removes this one.
    ~RuntimeFolder() { qputenv("XDG_RUNTIME_DIR", m_previous); }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};

} // namespace

class InstanceHandOverTest : public QObject {
    Q_OBJECT

private slots:
    void onlyOurAddressesCount()
    {
        // An option, a web address and a file address stand around the one address with the app's
        // scheme. That one has to come back alone, its query intact.
        const QList<QUrl> urls = InstanceHandOver::openedURLs(
            {u"--verbose"_s, u"tovimble-app://oauth/callback?code=a&state=b"_s, u"https://example.com/"_s, u"file:///tmp/x"_s});
        QCOMPARE(urls, QList<QUrl>{QUrl(u"tovimble-app://oauth/callback?code=a&state=b"_s)});
    }

    void aSecondLaunchHandsItsAddressOverAndExits()
    {
        RuntimeFolder runtime;
        TestDataFolder data;
        const QString path = InstanceHandOver::socketPath();
        QVERIFY(path.startsWith(runtime.path()));
        InstanceHandOver running(path);
        QVERIFY(running.isListening());
        // The spy is connected before the child starts, so the signal cannot come unrecorded.
        QSignalSpy received(&running, &InstanceHandOver::urlReceived);

        QProcess second;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_RUNTIME_DIR"_s, runtime.path());
        environment.insert(u"XDG_DATA_HOME"_s, data.path());
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        second.setProcessEnvironment(environment);
        // The code holds a percent-encoded slash, so the comparison at the end covers the escaping
        // on the way through the command line and the socket too.
        const QString address = u"tovimble-app://oauth/callback?code=4%2FAB&state=E621E1F8-C36C-495A-93FC-0C247A3E6E5F"_s;
        second.start(QStringLiteral(TOVIMBLE_APP_PATH), {address});
        // The listener lives in this process and needs its event loop to accept and read. These
        // macros keep the loop running, while a blocking waitForFinished would leave the child
        // without an answer.
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(received.first().first().toUrl(), QUrl(address));
        // It built nothing of its own: no data folder was made.
        QVERIFY(!QFile::exists(data.appRoot()));
    }

    void noRunningInstance()
    {
        RuntimeFolder runtime;
        const QString path = InstanceHandOver::socketPath();
        // The first call has a proper path where nobody listens, the second has no path at all.
        // Both have to report that nothing was handed over.
        QVERIFY(!InstanceHandOver::passToRunningInstance({QUrl(u"tovimble-app://oauth/callback"_s)}, path, 500));
        QVERIFY(!InstanceHandOver::passToRunningInstance({QUrl(u"tovimble-app://oauth/callback"_s)}, QString(), 500));
    }

    // A plain second start on a data folder that a running app holds asks
    // that app to show its window and exits; with nobody answering it says
    // the folder is in use. Either way it writes nothing there.
    void aSecondAppOnTheSameDataFolderHandsOverOrSaysSo()
    {
        RuntimeFolder runtime;
        TestDataFolder data;
        QDir().mkpath(data.appRoot() + u"/v2"_s);
        // The lock is taken before the files are listed, so app.lock belongs to the list the later
        // ones are compared with.
        QLockFile held(data.appRoot() + u"/v2/app.lock"_s);  // as the running app holds it
        QVERIFY(held.tryLock(0));
        // Lists paths, hidden ones included, so it notices files that appear or vanish, not
        // changed contents. The list is sorted because QDirIterator promises no order.
        const auto filesNow = [&data] {
            QStringList files;
            QDirIterator it(data.appRoot(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext())
                files.append(it.next());
            files.sort();
            return files;
        };
        const QStringList before = filesNow();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_RUNTIME_DIR"_s, runtime.path());
        environment.insert(u"XDG_DATA_HOME"_s, data.path());
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);

        {
            // The listener lives in this block alone. Once it is gone, the third start below finds
            // the folder still locked but nobody answering.
            InstanceHandOver running(InstanceHandOver::socketPath());
            QVERIFY(running.isListening());
            QSignalSpy shown(&running, &InstanceHandOver::showRequested);
            QProcess second;
            second.setProcessEnvironment(environment);
            second.start(QStringLiteral(TOVIMBLE_APP_PATH), {});
            QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
            QCOMPARE(second.exitCode(), 0);
        }
        QCOMPARE(filesNow(), before);

        // Nobody answers: it says so, on stderr and in a window that waits
        // for the person, then stops.
        QProcess third;
        third.setProcessEnvironment(environment);
        third.start(QStringLiteral(TOVIMBLE_APP_PATH), {});
        QString said;
        // Standard error may come in pieces and the macro evaluates its condition again and again,
        // so what is read is added up. A sentence split over two reads is still found.
        QTRY_VERIFY_WITH_TIMEOUT((said += QString::fromUtf8(third.readAllStandardError()))
                                     .contains(u"already running with the data folder "_s + data.appRoot()),
                                 20000);
        // QLockFile writes the holder's process id into the lock file, and the holder here is the
        // test itself.
        QVERIFY2(said.contains(u"(process "_s + QString::number(QCoreApplication::applicationPid()) + u')'),
                 qPrintable(said));
        QCOMPARE(third.state(), QProcess::Running);  // the window is open
        third.kill();
        QVERIFY(third.waitForFinished(20000));
        QCOMPARE(filesNow(), before);

        // Another data folder is another app's: no hand-over between them.
        const QString mine = InstanceHandOver::socketPath();
        // The runtime folder stays the same, so the difference in the path comes from the data
        // folder.
        TestDataFolder other;
        QVERIFY(InstanceHandOver::socketPath() != mine);
    }

    void aLeftOverSocketFileIsReplaced()
    {
        RuntimeFolder runtime;
        const QString path = InstanceHandOver::socketPath();
        {
            // On Unix a local socket cannot be bound to a path that exists, whatever kind of file
            // is there, so an empty plain file does for a left-over socket.
            QFile leftOver(path);
            QVERIFY(leftOver.open(QIODevice::WriteOnly));
        }
        InstanceHandOver running(path);
        QVERIFY(running.isListening());
        // A second listener in the same folder sees the live one and stays quiet.
        InstanceHandOver other(path);
        QVERIFY(!other.isListening());
        QVERIFY(running.isListening());
    }
};

TOVIMBLE_TEST(InstanceHandOverTest)
#include "InstanceHandOverTest.moc"
