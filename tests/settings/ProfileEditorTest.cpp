#include "memory/UserProfileFileStore.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/ProfileEditorViewModel.h"

#include "SettingsTestSupport.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTest>

using namespace Qt::StringLiterals;

// The soul and memories editors over the user-profile files, with memory
// extraction writing the same files meanwhile.
class ProfileEditorTest : public QObject {
    Q_OBJECT

    struct Fixture {
        TestDataFolder data;
        KeychainHelper keychain{uniqueTestService()};
        TovimbleSettingsStore settings{data.path(), keychain};
        std::shared_ptr<UserProfileFileStore> store =
            std::make_shared<UserProfileFileStore>(data.path() + u"/UserProfile"_s);
        ProfileEditorViewModel editor{settings, store};

        bool load()
        {
            editor.loadProfileFiles();
            return QTest::qWaitFor([this] { return editor.profileLoaded(); });
        }
    };

private slots:
    void firstShowingWritesAndShowsTheDefaults()
    {
        Fixture f;
        QVERIFY(!QFile::exists(f.store->soulPath()));
        QVERIFY(f.load());
        QCOMPARE(f.editor.soulText(), UserProfileFileStore::defaultSoul());
        QCOMPARE(f.editor.memoriesText(), UserProfileFileStore::defaultMemories());
        QCOMPARE(QString::fromUtf8(fileBytes(f.store->soulPath())), UserProfileFileStore::defaultSoul());
        QCOMPARE(f.editor.profileStatusMessage(), QString());
    }

    // A fact extracted while the editor had unsaved edits is not lost to
    // "Save": the editor says the file changed and offers both ways out.
    void saveNeverOverwritesAFileChangedSinceItWasRead()
    {
        Fixture f;
        QVERIFY(f.load());
        f.editor.setMemoriesText(f.editor.memoriesText() + u"\n- Typed by hand\n"_s);
        f.store->append(u"Likes green tea"_s, UserProfileSection::preferences);  // the extractor

        f.editor.saveMemoriesFile();
        QTRY_VERIFY(f.editor.memoriesChangedOnDisk());
        QVERIFY(QString::fromUtf8(fileBytes(f.store->memoriesPath())).contains(u"Likes green tea"_s));
        QCOMPARE(f.editor.profileStatusMessage(), QString());
        QVERIFY(f.editor.memoriesText().contains(u"Typed by hand"_s));  // the edits stay

        // Reloading takes the file's text.
        f.editor.reloadMemories();
        QTRY_VERIFY(!f.editor.memoriesChangedOnDisk());
        QVERIFY(f.editor.memoriesText().contains(u"Likes green tea"_s));
        QVERIFY(!f.editor.memoriesText().contains(u"Typed by hand"_s));

        // Keeping one's edits writes them over the file.
        f.editor.setMemoriesText(u"# Mine only\n"_s);
        f.store->append(u"Has a cat"_s, UserProfileSection::facts);
        QTRY_VERIFY(f.editor.memoriesChangedOnDisk());  // seen without pressing Save
        f.editor.overwriteMemoriesFile();
        QTRY_COMPARE(f.editor.profileStatusMessage(), u"Saved memories.md"_s);
        QCOMPARE(QString::fromUtf8(fileBytes(f.store->memoriesPath())), u"# Mine only\n"_s);
        QVERIFY(!f.editor.memoriesChangedOnDisk());
        QVERIFY(f.editor.memoriesSavedText().startsWith(u"Saved "_s));
        QCOMPARE(f.editor.soulSavedText(), QString());
    }

    // A file that is not UTF-8 shows what can be read and says so above
    // its editor; saving it keeps the original beside it and the note goes.
    void aDamagedFileIsShownWithItsProblem()
    {
        Fixture f;
        QVERIFY(f.load());
        const QByteArray damaged = "# User Memories\n- Works at ACME \xE9tudes\n";
        {
            QFile file(f.store->memoriesPath());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(damaged);
        }
        f.editor.loadProfileFiles();
        QTRY_VERIFY(!f.editor.memoriesFileProblem().isEmpty());
        QVERIFY(f.editor.memoriesFileProblem().startsWith(u"memories.md is not valid UTF-8 text"_s));
        QCOMPARE(f.editor.soulFileProblem(), QString());
        QCOMPARE(f.editor.memoriesText(), u"# User Memories\n- Works at ACME \uFFFDtudes\n"_s);

        f.editor.setMemoriesText(u"# User Memories\n- Works at ACME \u00E9tudes\n"_s);
        f.editor.saveMemoriesFile();
        QTRY_COMPARE(f.editor.profileStatusMessage(), u"Saved memories.md"_s);
        QCOMPARE(f.editor.memoriesFileProblem(), QString());
        QCOMPARE(fileBytes(f.store->memoriesPath()), QByteArray("# User Memories\n- Works at ACME \xC3\xA9tudes\n"));
        const QStringList copies = QDir(QFileInfo(f.store->memoriesPath()).path())
                                       .entryList({u"memories.md.undecodable-*"_s}, QDir::Files);
        QCOMPARE(copies.size(), 1);
    }

    // An editor without edits follows its file.
    void anUneditedEditorFollowsItsFile()
    {
        Fixture f;
        QVERIFY(f.load());
        f.store->saveSoul(u"# Someone else\n"_s);
        QTRY_COMPARE(f.editor.soulText(), u"# Someone else\n"_s);
        QVERIFY(!f.editor.soulChangedOnDisk());

        // Saving it afterwards is an ordinary save.
        f.editor.setSoulText(u"# Mine\n"_s);
        f.editor.saveSoulFile();
        QTRY_COMPARE(f.editor.profileStatusMessage(), u"Saved soul.md"_s);
        QCOMPARE(QString::fromUtf8(fileBytes(f.store->soulPath())), u"# Mine\n"_s);
        QCOMPARE(f.store->soul(), u"# Mine\n"_s);  // the prompt reads the new soul
    }

    // "Reset to default" asks first; only a confirmed reset writes.
    void resetAsksFirst()
    {
        Fixture f;
        QVERIFY(f.load());
        f.editor.setSoulText(u"# Edited\n"_s);
        f.editor.saveSoulFile();
        QTRY_COMPARE(f.editor.profileStatusMessage(), u"Saved soul.md"_s);

        f.editor.requestSoulReset();
        QVERIFY(f.editor.confirmingSoulReset());
        f.editor.cancelSoulReset();
        QVERIFY(!f.editor.confirmingSoulReset());
        // A reset would be written on a worker of the pool.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
        QCOMPARE(QString::fromUtf8(fileBytes(f.store->soulPath())), u"# Edited\n"_s);
        QCOMPARE(f.editor.soulText(), u"# Edited\n"_s);

        const QString memoriesBefore = QString::fromUtf8(fileBytes(f.store->memoriesPath()));
        f.editor.requestSoulReset();
        f.editor.confirmSoulReset();
        QTRY_COMPARE(f.editor.profileStatusMessage(), u"Reset soul.md to default"_s);
        QCOMPARE(f.editor.soulText(), UserProfileFileStore::defaultSoul());
        QCOMPARE(QString::fromUtf8(fileBytes(f.store->soulPath())), UserProfileFileStore::defaultSoul());
        QCOMPARE(QString::fromUtf8(fileBytes(f.store->memoriesPath())), memoriesBefore);
    }

    void emptyEditorSavesAnEmptyFile()
    {
        Fixture f;
        QVERIFY(f.load());
        f.editor.setMemoriesText(QString());
        f.editor.saveMemoriesFile();
        QTRY_COMPARE(f.editor.profileStatusMessage(), u"Saved memories.md"_s);
        QCOMPARE(fileBytes(f.store->memoriesPath()), QByteArray());
        QSignalSpy read(&f.editor, &ProfileEditorViewModel::textsChanged);
        f.editor.loadProfileFiles();
        QTRY_VERIFY(!read.isEmpty());
        QCOMPARE(f.editor.memoriesText(), QString());
    }

    void savedTimesReadAsElapsedTime_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("now") << 0 << u"Saved 0 seconds ago"_s;
        QTest::newRow("one minute") << 61 << u"Saved 1 minute ago"_s;
        QTest::newRow("hours") << 7300 << u"Saved 2 hours ago"_s;
        QTest::newRow("days") << 200000 << u"Saved 2 days ago"_s;
    }
    void savedTimesReadAsElapsedTime()
    {
        QFETCH(int, seconds);
        QFETCH(QString, text);
        const QDateTime now = QDateTime::currentDateTime();
        QCOMPARE(ProfileEditorViewModel::savedText(now.addSecs(-seconds), now), text);
        QCOMPARE(ProfileEditorViewModel::savedText(std::nullopt, now), QString());
    }

    void memoryUpdateModeEditsTheSettings()
    {
        Fixture f;
        QCOMPARE(f.editor.memoryUpdateMode(), 0);
        f.editor.setMemoryUpdateMode(1);
        QCOMPARE(toString(f.settings.settings().memoryUpdateMode), u"hybrid"_s);
        QCOMPARE(f.editor.memoryUpdateDescription(),
                 u"Runs the extractor every 3 turns plus on-demand when the agent decides. Middle ground."_s);
        f.editor.setMemoryUpdateMode(7);
        QCOMPARE(toString(f.settings.settings().memoryUpdateMode), u"hybrid"_s);
    }
};

TOVIMBLE_TEST(ProfileEditorTest)
#include "ProfileEditorTest.moc"
