#include "preview/views/FilePreviewViewModel.h"

#include "PreviewFixtures.h"
#include "PreviewViewFixture.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using PreviewViewFixture::pane;
using PreviewViewFixture::paneName;
using PreviewViewFixture::paneProperty;
using PreviewViewFixture::show;
using PreviewFixtures::writeFile;

namespace {

// Runs a Debian tool that makes a fixture; false when it is missing or
// fails.
bool runTool(const QString& program, const QStringList& arguments)
{
    if (QStandardPaths::findExecutable(program).isEmpty())
        return false;
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

// The audio and video panes: they start paused and play on request, and
// say so when a file cannot be played.
class MediaPreviewPanesTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // Spoken by espeak-ng, made stereo and 44.1 kHz by sox.
    void audioLoadsPausedAndPlaysOnRequest()
    {
        const QString spoken = m_dir.filePath(u"spoken.wav"_s);
        const QString audio = m_dir.filePath(u"greeting.wav"_s);
        if (!runTool(u"espeak-ng"_s, {u"-w"_s, spoken, u"Hello from the preview."_s})
            || !runTool(u"sox"_s, {spoken, u"-c"_s, u"2"_s, u"-r"_s, u"44100"_s, audio}))
            QFAIL("espeak-ng and sox make the audio fixture (scripts/install-deps installs them)");
        const auto fixture = show(audio);
        QQuickItem* audioPane = pane(*fixture);
        QVERIFY(audioPane);
        QCOMPARE(audioPane->objectName(), u"audioPreviewPane"_s);
        QTRY_VERIFY_WITH_TIMEOUT(audioPane->property("ready").toBool() || audioPane->property("loadFailed").toBool(), 10000);
        QVERIFY(audioPane->property("ready").toBool());
        QCOMPARE(fixture->text("audioFileName"), u"greeting.wav"_s);
        PreviewFixtures::saveShot(fixture->view, audio);
        QObject* player = audioPane->property("player").value<QObject*>();
        // The length comes after the load; previewing makes no sound by
        // itself (a play would have begun with the load).
        QTRY_VERIFY_WITH_TIMEOUT(player->property("duration").toLongLong() > 500, 10000);
        QVERIFY(player->property("playbackState").toInt() != 1);
        QVERIFY(clickItem(fixture->item("playPauseButton")));
        QTRY_COMPARE_WITH_TIMEOUT(player->property("playbackState").toInt(), 1, 5000);
        QVERIFY(clickItem(fixture->item("playPauseButton")));
        QTRY_COMPARE_WITH_TIMEOUT(player->property("playbackState").toInt(), 2, 5000);
    }

    void aTextWithAnAudioNameCannotBeOpened()
    {
        const auto fixture = show(PreviewFixtures::writeFile(m_dir.filePath(u"words.mp3"_s), "no sound here") ? m_dir.filePath(u"words.mp3"_s) : QString());
        QQuickItem* audioPane = pane(*fixture);
        QVERIFY(audioPane);
        QTRY_VERIFY_WITH_TIMEOUT(audioPane->property("loadFailed").toBool(), 10000);
        QVERIFY(fixture->visible("audioFailure"));
        QCOMPARE(fixture->text("audioFailure"), u"Could not open audio file"_s);
        QVERIFY(!fixture->visible("audioControls"));
    }

    // A WebM made by GStreamer's own test source.
    void videoLoadsPausedAndPlaysOnRequest()
    {
        const QString video = m_dir.filePath(u"clip.webm"_s);
        if (!runTool(u"gst-launch-1.0"_s, {u"-q"_s, u"videotestsrc"_s, u"num-buffers=20"_s, u"!"_s,
                                           u"video/x-raw,width=160,height=120,framerate=10/1"_s, u"!"_s, u"vp8enc"_s, u"!"_s,
                                           u"webmmux"_s, u"!"_s, u"filesink"_s, u"location="_s + video}))
            QFAIL("gst-launch-1.0 makes the video fixture (scripts/install-deps installs it)");
        const auto fixture = show(video);
        QQuickItem* videoPane = pane(*fixture);
        QVERIFY(videoPane);
        QCOMPARE(videoPane->objectName(), u"videoPreviewPane"_s);
        QTRY_VERIFY_WITH_TIMEOUT(videoPane->property("ready").toBool() || videoPane->property("loadFailed").toBool(), 10000);
        QVERIFY(videoPane->property("ready").toBool());
        // The picture for people shows the first frame once it is there.
        (void)QTest::qWaitFor([&] { return fixture->item("videoOutput")->property("sourceRect").toRectF().isValid(); },
                              5000);
        PreviewFixtures::saveShot(fixture->view, video);
        QObject* player = videoPane->property("player").value<QObject*>();
        // Previewing plays nothing by itself (a play would have begun with the load).
        QVERIFY(player->property("playbackState").toInt() != 1);
        QVERIFY(clickItem(fixture->item("playPauseButton")));
        QTRY_COMPARE_WITH_TIMEOUT(player->property("playbackState").toInt(), 1, 5000);
        // Leaving the preview stops it.
        fixture->root->setProperty("hostPath", QString());
        QCoreApplication::processEvents();
        QVERIFY(!pane(*fixture));
    }

    void aVideoThatCannotPlaySaysSo()
    {
        writeFile(m_dir.filePath(u"broken.mkv"_s), QByteArray(2048, '\x07'));
        const auto fixture = show(m_dir.filePath(u"broken.mkv"_s));
        QQuickItem* videoPane = pane(*fixture);
        QVERIFY(videoPane);
        QTRY_VERIFY_WITH_TIMEOUT(videoPane->property("loadFailed").toBool(), 10000);
        QCOMPARE(fixture->text("failureMessage"), u"Could not play video"_s);
        QCOMPARE(fixture->text("failureFileName"), u"broken.mkv"_s);
        PreviewFixtures::saveShot(fixture->view, u"broken.mkv"_s);
    }

};

TOVIMBLE_TEST(MediaPreviewPanesTest)
#include "MediaPreviewPanesTest.moc"
