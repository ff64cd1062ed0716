/*
 * Drives a FilePreviewViewModel directly, with no view: a test names a source with showHostFile()
 * or showVMFile(), lets the load finish and reads the model's properties back. Workspace paths go
 * through the function given to setFetch(), here a FakeGuest copying between two temporary
 * folders, so a look into the copies folder tells what the model left behind. The fetch has to be
 * set before a workspace path is loaded. Host files share one temporary folder that lasts as long
 * as the test object.
 */
#include "preview/views/FilePreviewViewModel.h"

#include "AwaitTask.h"
#include "PreviewFixtures.h"
#include "TestRegistry.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorosignal.h>

#include <stdexcept>

using namespace Qt::StringLiterals;
using PreviewFixtures::writeFile;

namespace {

// Stands in for the bridge: copies a "workspace" file (a file under the
// guest folder) to a private host file, as the bridge does, and counts.
struct FakeGuest {
    QString guestRoot;
    QString copiesRoot;
    int copies = 0;

    // The lambda keeps a pointer to this object, so the FakeGuest must outlive the model that
    // holds the function; the tests declare it before the model for that reason.
    FilePreviewViewModel::Fetch fetch()
    {
        return [this](QString vmPath) -> QCoro::Task<QString> { return copyOut(vmPath); };
    }
    QCoro::Task<QString> copyOut(QString vmPath)
    {
        const QString source = guestRoot + vmPath;
        // An exception thrown in a coroutine is stored in its task and comes out where the task is
        // awaited, so the model meets it during its load.
        if (!QFile::exists(source))
            throw std::runtime_error("File not found: " + vmPath.toStdString());
        // The counter makes each name new, since QFile::copy() does not overwrite: voice.wav,
        // fetched twice below, becomes tovimble-download-1_voice.wav and then
        // tovimble-download-2_voice.wav. The original name stays at the end, extension included.
        const QString copy = copiesRoot + u"/tovimble-download-%1_"_s.arg(++copies) + vmPath.section(u'/', -1);
        QFile::copy(source, copy);
        co_return copy;
    }
};

} // namespace

// The view's state: host files, workspace files copied out and removed,
// the errors it shows, and late results dropped.
class FilePreviewViewModelTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString hostFile(const QString& name, const QByteArray& content)
    {
        const QString file = m_dir.filePath(name);
        writeFile(file, content);
        return file;
    }

private slots:
    void aHostFileShowsItsPayload()
    {
        FilePreviewViewModel model;
        model.showHostFile(hostFile(u"main.py"_s, "print('hi')\n"));
        // Setting the source already counts as loading. The name comes from the path at once, but
        // the symbol stays at doc until there is a payload.
        QVERIFY(model.isLoading());
        QCOMPARE(model.headerSymbol(), u"doc"_s);
        QCOMPARE(model.displayName(), u"main.py"_s);
        awaitTask(model.load());
        QVERIFY(!model.isLoading());
        QCOMPARE(model.payloadCase(), u"text"_s);
        QCOMPARE(model.language(), u"python"_s);
        QCOMPARE(model.text(), u"print('hi')\n"_s);
        QCOMPARE(model.headerSymbol(), u"chevron.left.forwardslash.chevron.right"_s);
    }

    void aMissingHostFileShowsTheLoadersReason()
    {
        FilePreviewViewModel model;
        model.showHostFile(m_dir.filePath(u"nowhere.png"_s));
        awaitTask(model.load());
        QCOMPARE(model.loadError(), u"Unable to open image: nowhere.png"_s);
        QCOMPARE(model.payloadCase(), QString());
        QCOMPARE(model.headerSymbol(), u"doc"_s);
    }

    void aWorkspaceFileWithoutTheWorkspaceSaysSo()
    {
        FilePreviewViewModel model;
        model.showVMFile(u"/root/notes.txt"_s);
        awaitTask(model.load());
        QCOMPARE(model.loadError(), u"VM not running"_s);
    }

    // The copy out of the guest is gone once the payload holds the file;
    // an error names the workspace file, not its copy.
    void workspaceCopiesAreRemovedOnceLoaded()
    {
        QTemporaryDir guest;
        QTemporaryDir copies;
        FakeGuest fake{guest.path(), copies.path()};
        writeFile(guest.filePath(u"notes.md"_s), "# Title\n");
        writeFile(guest.filePath(u"broken.png"_s), "not a picture");
        FilePreviewViewModel model;
        model.setFetch(fake.fetch());

        model.showVMFile(u"/notes.md"_s);
        awaitTask(model.load());
        QCOMPARE(model.payloadCase(), u"markdown"_s);
        QCOMPARE(model.raw(), u"# Title\n"_s);
        QCOMPARE(model.displayName(), u"notes.md"_s);
        QVERIFY(QDir(copies.path()).isEmpty());

        // Here the copy succeeds and the decoding fails, which covers removal on the error path
        // too.
        model.showVMFile(u"/broken.png"_s);
        awaitTask(model.load());
        QCOMPARE(model.loadError(), u"Unable to open image: broken.png"_s);
        QVERIFY(QDir(copies.path()).isEmpty());

        // This fails before a copy exists. The path appears twice in the message because the model
        // puts its own prefix before the exception's text.
        model.showVMFile(u"/missing.txt"_s);
        awaitTask(model.load());
        QCOMPARE(model.loadError(), u"Could not read /missing.txt: File not found: /missing.txt"_s);
    }

    // Media the pane opens later keep their copy until the preview moves on.
    void aMediaCopyLivesAsLongAsItsPane()
    {
        QTemporaryDir guest;
        QTemporaryDir copies;
        FakeGuest fake{guest.path(), copies.path()};
        writeFile(guest.filePath(u"voice.wav"_s), "RIFF....");
        // Held by pointer so that the model can be destroyed while the copies folder still exists
        // and can be checked.
        auto model = std::make_unique<FilePreviewViewModel>();
        model->setFetch(fake.fetch());
        model->showVMFile(u"/voice.wav"_s);
        awaitTask(model->load());
        QCOMPARE(model->payloadCase(), u"audio"_s);
        const QString held = model->heldCopy();
        QVERIFY(QFile::exists(held));
        QCOMPARE(model->fileUrl(), QUrl::fromLocalFile(held));

        // The old copy goes within showHostFile() itself: nothing is awaited before the check.
        model->showHostFile(hostFile(u"plain.txt"_s, "x"));
        QVERIFY(!QFile::exists(held));
        model->showVMFile(u"/voice.wav"_s);
        awaitTask(model->load());
        const QString second = model->heldCopy();
        QVERIFY(QFile::exists(second));
        model.reset();
        QVERIFY(!QFile::exists(second));
    }

    // A new source while a copy is on its way: the late copy is removed and
    // never shown.
    void aLateResultOfAnEarlierFileIsDropped()
    {
        QTemporaryDir guest;
        QTemporaryDir copies;
        FakeGuest fake{guest.path(), copies.path()};
        writeFile(guest.filePath(u"slow.txt"_s), "slow");
        QObject gate;
        FilePreviewViewModel model;
        model.setFetch([&fake, &gate](QString vmPath) -> QCoro::Task<QString> {
            // The inner coroutine captures nothing and takes its pointers as arguments: arguments
            // live in the coroutine frame across the wait, while captures would live in a lambda
            // object that may be gone when it resumes.
            return [](FakeGuest* guest, QObject* gate, QString vmPath) -> QCoro::Task<QString> {
                co_await qCoro(gate, &QObject::objectNameChanged);
                co_return co_await guest->copyOut(vmPath);
            }(&fake, &gate, vmPath);
        });
        model.showVMFile(u"/slow.txt"_s);
        QCoro::Task<void> first = model.load();
        const QString host = hostFile(u"fast.txt"_s, "fast");
        model.showHostFile(host);
        awaitTask(model.load());
        QCOMPARE(model.text(), u"fast"_s);
        // Going from an empty name to "open" emits the signal the fetch waits for; setting an
        // equal name would not. It happens only after fast.txt has loaded, so the slow copy is
        // sure to come second.
        gate.setObjectName(u"open"_s);
        awaitTask(std::move(first));
        QCOMPARE(model.text(), u"fast"_s);
        QCOMPARE(model.hostPath(), host);
        QVERIFY(QDir(copies.path()).isEmpty());
    }

    void theLoadStartsByItselfOnceTheSourceIsSet()
    {
        FilePreviewViewModel model;
        QSignalSpy loaded(&model, &FilePreviewViewModel::loaded);
        model.setMaxDimension(10);
        // This writes an empty file that the next statement replaces with the picture. That works
        // because the load starts only when wait() runs the event loop.
        model.showHostFile(hostFile(u"picture.png"_s, {}));
        PreviewFixtures::writeImage(m_dir.filePath(u"picture.png"_s), 100, 50);
        QVERIFY(loaded.wait(5000));
        QCOMPARE(model.payloadCase(), u"image"_s);
        QCOMPARE(model.image().size(), QSize(10, 5));
        QCOMPARE(model.pixelSize(), QSizeF(100, 50));
        QCOMPARE(loaded.size(), 1);
    }

    // Units are steps of 1000: 1,500,000 bytes read 1.5 MB, where steps of 1024 would give 1.4.
    // The decimal is dropped when it is zero, and 500 bytes read 1 KB, not 0.
    void byteCountsReadInKilobytesAndUp_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << u"Zero KB"_s;
        QTest::newRow("under a kilobyte") << qint64(500) << u"1 KB"_s;
        QTest::newRow("kilobytes") << qint64(15'300) << u"15 KB"_s;
        QTest::newRow("megabytes") << qint64(1'500'000) << u"1.5 MB"_s;
        QTest::newRow("whole megabytes") << qint64(2'000'000) << u"2 MB"_s;
        QTest::newRow("gigabytes") << qint64(3'260'000'000) << u"3.3 GB"_s;
    }
    void byteCountsReadInKilobytesAndUp()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(FilePreviewViewModel::byteCountText(bytes), text);
    }
};

TOVIMBLE_TEST(FilePreviewViewModelTest)
#include "FilePreviewViewModelTest.moc"
