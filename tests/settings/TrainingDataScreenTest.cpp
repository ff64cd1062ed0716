// The "Training Data" section as loaded QML over a real miner and folder:
// the switch edits the setting, the counts follow the folder, export
// reports where it went, delete asks first and empties the folder.

#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/TrainingDataViewModel.h"
#include "skills/training/TrainingDataMiner.h"
#include "storage/PrivacyRegistry.h"

#include "AwaitTask.h"
#include "QuickViewFixture.h"
#include "SettingsTestSupport.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Writes `lines` copies of one 16-byte line (15 characters and a newline), so the sizes checked
// later can be worked out by hand. The directory must exist already, as QFile does not create it.
// A failed QVERIFY returns from this helper alone: the test is marked failed, but its caller runs
// on.
void writeExamples(const QString& path, int lines)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    for (int i = 0; i < lines; ++i)
        file.write("{\"messages\":[]}\n");
}

} // namespace

// The two screen tests build a store, a miner and a view model over a temporary folder and load
// the QML section on top. Input goes through named items or straight to the view model; results
// are read back from item texts and from disk. QTRY_ macros keep the event loop running until a
// late result arrives, so a plain QCOMPARE after one demands that its value is already in place.
class TrainingDataScreenTest : public QObject {
    Q_OBJECT

private slots:
    void optInCountExportAndDelete()
    {
        QTemporaryDir folder;
        KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(folder.filePath(u"v2"_s), keychain);
        PrivacyRegistry privacy;
        const QString examples = folder.filePath(u"v2/TrainingData"_s);
        TrainingDataMiner miner(store, examples, privacy);
        TrainingDataViewModel viewModel(miner, store);
        // The view model is handed over as a bare pointer, so it must outlive the section. Locals
        // are destroyed in reverse order, which takes the QML down first.
        QuickViewFixture section(u"TrainingDataSection.qml"_s,
                                 {{u"trainingData"_s, QVariant::fromValue(&viewModel)}});
        QVERIFY(section.root);
        QVERIFY(section.text("trainingDataExplanation").contains(u'`' + QDir::toNativeSeparators(examples) + u"/`"_s));
        QTRY_COMPARE(section.text("trainingDataExamples"), u"0"_s);
        QCOMPARE(section.text("trainingDataDiskUsage"), u"Zero KB"_s);
        QVERIFY(!section.enabled("exportTrainingDataButton"));
        QVERIFY(!section.enabled("deleteTrainingDataButton"));
        QVERIFY(section.enabled("rescanTrainingDataButton"));

        QVERIFY(!store.settings().collectTrainingData);
        QQuickItem* toggle = section.item("collectTrainingDataSwitch");
        // Setting `checked` from code does not make a Switch emit `toggled`, which it keeps for
        // user interaction, so the signal is invoked by hand to run the handler.
        toggle->setProperty("checked", true);
        QMetaObject::invokeMethod(toggle, "toggled");
        QVERIFY(store.settings().collectTrainingData);

        // Files added outside the app show at the re-scan.
        writeExamples(examples + u"/2026-03-07.jsonl"_s, 2);
        writeExamples(examples + u"/2026-03-08.jsonl"_s, 1);
        section.click("rescanTrainingDataButton");
        QTRY_COMPARE(section.text("trainingDataExamples"), u"3"_s);
        // The two files hold 48 bytes together, and the text shows 1 KB rather than zero.
        QTRY_COMPARE(section.text("trainingDataDiskUsage"), u"1 KB"_s);
        QTRY_VERIFY(section.enabled("exportTrainingDataButton"));

        QTemporaryDir out;
        const QString destination = out.filePath(u"mine.jsonl"_s);
        viewModel.exportTo(QUrl::fromLocalFile(destination));
        QTRY_COMPARE(section.text("trainingDataActionMessage"), u"Exported 3 examples to "_s + destination + u'.');
        // The files of 2 and 1 lines end up in one file of 3 × 16 = 48 bytes, with nothing added
        // between them.
        QCOMPARE(QFileInfo(destination).size(), 48);
        // A file there is replaced only once the person said so.
        QFile mine(destination);
        QVERIFY(mine.open(QIODevice::WriteOnly | QIODevice::Truncate));
        mine.write("the person's own");
        mine.close();
        viewModel.exportTo(QUrl::fromLocalFile(destination));
        // The notice left by the first export begins "Exported", so this wait cannot be met by the
        // old text.
        QTRY_VERIFY(section.text("trainingDataActionMessage").startsWith(u"Export failed: "_s));
        QVERIFY2(section.text("trainingDataActionMessage").contains(u"mine.jsonl"_s),
                 qPrintable(section.text("trainingDataActionMessage")));
        // "the person's own" is 16 bytes long; a finished export would have left 48.
        QCOMPARE(QFileInfo(destination).size(), 16);
        viewModel.exportTo(QUrl::fromLocalFile(destination), true);
        QTRY_COMPARE(section.text("trainingDataActionMessage"), u"Exported 3 examples to "_s + destination + u'.');
        QCOMPARE(QFileInfo(destination).size(), 48);
        // "Export…" offers the proposed name with a Save button; a folder
        // chosen there gets the file inside it.
        QObject* dialog = section.root->findChild<QObject*>(u"trainingDataExportDialog"_s);
        QVERIFY(dialog);
        section.click("exportTrainingDataButton");
        QCOMPARE(dialog->property("acceptLabel").toString(), u"Save"_s);
        QCOMPARE(dialog->property("selectedFile").toUrl().fileName(), u"tovimble-training.jsonl"_s);
        viewModel.exportCancelled();
        QCOMPARE(section.text("trainingDataActionMessage"), u"Export cancelled."_s);
        // The path is an existing directory, so the proposed file name is added to it. The
        // mine.jsonl already there has another name, and no leave to replace is needed.
        viewModel.exportTo(QUrl::fromLocalFile(out.path()));
        QTRY_COMPARE(section.text("trainingDataActionMessage"), u"Exported 3 examples to "_s + out.filePath(u"tovimble-training.jsonl"_s) + u'.');
        QCOMPARE(QFileInfo(out.filePath(u"tovimble-training.jsonl"_s)).size(), 48);

        // Delete asks first; "Cancel" changes nothing.
        section.click("deleteTrainingDataButton");
        QObject* confirm = section.root->findChild<QObject*>(u"trainingDataDeleteConfirm"_s);
        QVERIFY(confirm);
        // A popup's `opened` turns true once its enter transition has ended, so the test waits for
        // it before acting on the dialog.
        QTRY_VERIFY(confirm->property("opened").toBool());
        QCOMPARE(confirm->property("title").toString(), u"Delete all training data?"_s);
        QMetaObject::invokeMethod(confirm, "reject");
        QCOMPARE(QDir(examples).entryList({u"*.jsonl"_s}, QDir::Files).size(), 2);
        section.click("deleteTrainingDataButton");
        QTRY_VERIFY(confirm->property("opened").toBool());
        section.click("trainingDataDeleteConfirmButton");
        QTRY_COMPARE(section.text("trainingDataActionMessage"), u"Deleted all collected training data."_s);
        // Read without waiting: the count must be back at zero by the time the notice shows.
        QCOMPARE(section.text("trainingDataExamples"), u"0"_s);
        QCOMPARE(QDir(examples).entryList({u"*.jsonl"_s}, QDir::Files), QStringList());
        QVERIFY(!section.enabled("deleteTrainingDataButton"));
    }

    // The export's notice counts as a person reads ("1 example") and
    // names the whole path written, as the other exports' notices do.
    void theExportNoticeCountsAndNamesThePath_data()
    {
        QTest::addColumn<int>("examples");
        QTest::addColumn<QString>("counted");
        QTest::newRow("one") << 1 << u"1 example"_s;
        QTest::newRow("two") << 2 << u"2 examples"_s;
    }
    void theExportNoticeCountsAndNamesThePath()
    {
        QFETCH(int, examples);
        QFETCH(QString, counted);
        QTemporaryDir folder;
        KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(folder.filePath(u"v2"_s), keychain);
        PrivacyRegistry privacy;
        const QString collected = folder.filePath(u"v2/TrainingData"_s);
        TrainingDataMiner miner(store, collected, privacy);
        TrainingDataViewModel viewModel(miner, store);
        QuickViewFixture section(u"TrainingDataSection.qml"_s,
                                 {{u"trainingData"_s, QVariant::fromValue(&viewModel)}});
        QVERIFY(section.root);
        store.editSettings([](TovimbleSettings& settings) { settings.collectTrainingData = true; });
        // QFile would not create the folder, and mkpath also succeeds when it is already there.
        QVERIFY(QDir().mkpath(collected));
        writeExamples(collected + u"/2026-03-07.jsonl"_s, examples);
        section.click("rescanTrainingDataButton");
        // Waiting for the new count makes sure the scan has seen the file before the export
        // starts.
        QTRY_COMPARE(section.text("trainingDataExamples"), QString::number(examples));
        QTemporaryDir out;
        viewModel.exportTo(QUrl::fromLocalFile(out.path()));
        const QString written = out.filePath(u"tovimble-training.jsonl"_s);
        QTRY_COMPARE(section.text("trainingDataActionMessage"), u"Exported "_s + counted + u" to "_s + written + u'.');
        QVERIFY(QFileInfo(written).isFile());
    }

    void diskUsageTexts_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        // QTest stores a plain literal as a QString, which matches the column, while the numbers
        // need the qint64 cast because a column's type must match exactly.
        QTest::newRow("none") << qint64(0) << "Zero KB";
        QTest::newRow("one byte") << qint64(1) << "1 KB";
        // Units are decimal and picked before rounding: 999,999 bytes is under a million, so it
        // stays in KB and rounds up to 1,000 instead of becoming 1.0 MB.
        QTest::newRow("999,999") << qint64(999'999) << "1,000 KB";
        QTest::newRow("1.5 MB") << qint64(1'500'000) << "1.5 MB";
        QTest::newRow("2 GB") << qint64(2'000'000'000) << "2.00 GB";
    }

    void diskUsageTexts()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        // formatSize is called on the class, so these rows need no miner, store or QML.
        QCOMPARE(TrainingDataViewModel::formatSize(bytes), text);
    }
};

// The class has Q_OBJECT inside a .cpp file, so the .moc include below must stay for its
// meta-object, through which QTest finds the slots.
TOVIMBLE_TEST(TrainingDataScreenTest)
#include "TrainingDataScreenTest.moc"
