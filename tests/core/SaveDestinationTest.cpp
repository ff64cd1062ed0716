#include "core/SaveDestination.h"

#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// What a save dialog answers, as the file written. "{dir}" is an existing
// folder, "{shown}" the folder the dialog shows; an answer without a
// scheme is what the dialog makes of a typed name: the shown folder, a
// slash and the text.
class SaveDestinationTest : public QObject {
    Q_OBJECT

private slots:
    void theAnswerBecomesAPlainLocalPath_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("written");
        QTest::newRow("a file picked") << u"file://{dir}/b.json"_s << u"{dir}/b.json"_s;
        QTest::newRow("a folder picked") << u"file://{dir}"_s << u"{dir}/replay-1.json"_s;
        QTest::newRow("a name typed") << u"{shown}/mine.json"_s << u"{shown}/mine.json"_s;
        QTest::newRow("a name typed without its suffix") << u"{shown}/mine"_s << u"{shown}/mine.json"_s;
        QTest::newRow("a name with # and ? typed") << u"{shown}/a#b?c d.json"_s << u"{shown}/a#b?c d.json"_s;
        QTest::newRow("a name typed at /") << u"//mine.json"_s << u"/mine.json"_s;
        QTest::newRow("a folder typed") << u"{shown}//{dir}"_s << u"{dir}/replay-1.json"_s;
        QTest::newRow("a folder typed with its slash") << u"{shown}//{dir}/"_s << u"{dir}/replay-1.json"_s;
        QTest::newRow("a folder typed at /") << u"//{dir}"_s << u"{dir}/replay-1.json"_s;
        QTest::newRow("a new folder typed with its slash") << u"{shown}//{dir}/new/"_s << u"{dir}/new/replay-1.json"_s;
        QTest::newRow("a file's path typed") << u"{shown}//{dir}/b.json"_s << u"{dir}/b.json"_s;
        QTest::newRow("a path with doubled slashes typed") << u"{shown}//{dir}//b.json"_s << u"{dir}/b.json"_s;
        QTest::newRow("a file URL of a path typed") << u"file://{shown}//{dir}/b.json"_s << u"{dir}/b.json"_s;
        QTest::newRow("a relative path") << u"b.json"_s << QString();
        QTest::newRow("another scheme") << u"https://example.com/b.json"_s << QString();
        QTest::newRow("a file on another host") << u"file://server/share/b.json"_s << QString();
        QTest::newRow("nothing") << QString() << QString();
    }
    void theAnswerBecomesAPlainLocalPath()
    {
        QFETCH(QString, answer);
        QFETCH(QString, written);
        QTemporaryDir dir;
        QTemporaryDir shown;
        const auto fill = [&](QString text) {
            return text.replace(u"{dir}"_s, dir.path()).replace(u"{shown}"_s, shown.path());
        };
        QCOMPARE(SaveDestination::filePath(QUrl(fill(answer)), u"replay-1.json"_s), fill(written));
    }

    // Before anything is written: a file there already is replaced only
    // once the person says so, a folder typed with its slash is made, a
    // folder that is not there otherwise (a typo in a path) stops the save.
    void theChoiceIsKnownBeforeWriting_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("replaces");
        QTest::addColumn<QString>("newFolder");
        QTest::addColumn<bool>("problem");
        QTest::newRow("a new name") << u"file://{dir}/new.json"_s << u"{dir}/new.json"_s << false << QString() << false;
        QTest::newRow("a file there") << u"file://{dir}/old.json"_s << u"{dir}/old.json"_s << true << QString() << false;
        QTest::newRow("a file there, named without its suffix") << u"{dir}/old"_s << u"{dir}/old.json"_s << true
                                                               << QString() << false;
        QTest::newRow("the proposed name in a folder, there") << u"file://{dir}/has"_s << u"{dir}/has/replay-1.json"_s
                                                             << true << QString() << false;
        QTest::newRow("a link there") << u"file://{dir}/link.json"_s << u"{dir}/link.json"_s << true << QString() << false;
        QTest::newRow("a new folder with its slash") << u"{dir}//{dir}/a/b/"_s << u"{dir}/a/b/replay-1.json"_s << false
                                                     << u"{dir}/a/b"_s << false;
        QTest::newRow("a folder that is not there") << u"file://{dir}/nowhere/x.json"_s << QString() << false
                                                    << QString() << true;
        QTest::newRow("a folder named as the file") << u"file://{dir}/taken"_s << QString() << false << QString() << true;
        QTest::newRow("no local path") << u"https://example.com/b.json"_s << QString() << false << QString() << true;
    }
    void theChoiceIsKnownBeforeWriting()
    {
        QFETCH(QString, answer);
        QFETCH(QString, path);
        QFETCH(bool, replaces);
        QFETCH(QString, newFolder);
        QFETCH(bool, problem);
        QTemporaryDir dir;
        const auto fill = [&](QString text) { return text.replace(u"{dir}"_s, dir.path()); };
        QVERIFY(QDir(dir.path()).mkpath(u"has"_s));
        QVERIFY(QDir(dir.path()).mkpath(u"taken/replay-1.json"_s));
        for (const QString& name : {u"old.json"_s, u"has/replay-1.json"_s}) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::link(dir.filePath(u"elsewhere.json"_s), dir.filePath(u"link.json"_s)));
        const SaveDestination::Choice choice = SaveDestination::choose(QUrl(fill(answer)), u"replay-1.json"_s);
        QCOMPARE(choice.path, fill(path));
        QCOMPARE(choice.replaces, replaces);
        QCOMPARE(choice.newFolder, fill(newFolder));
        QCOMPARE(!choice.problem.isEmpty(), problem);
        if (!choice.newFolder.isEmpty()) {
            QCOMPARE(SaveDestination::makeFolder(choice.newFolder), QString());
            QVERIFY(QFileInfo(choice.newFolder).isDir());
        }
    }

    // The person's home is a fresh folder here: the real one is never touched.
    void theDialogsOpenInDocumentsElseHome()
    {
        QTemporaryDir home;
        const QByteArray previous = qgetenv("HOME");
        qputenv("HOME", home.path().toLocal8Bit());
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        const QString withoutDocuments = SaveDestination::defaultFolder();
        QDir().mkpath(documents);
        const QString withDocuments = SaveDestination::defaultFolder();
        qputenv("HOME", previous);
        QVERIFY(documents.startsWith(home.path() + u'/'));
        QCOMPARE(withoutDocuments, home.path());
        QCOMPARE(withDocuments, documents);
    }
};

TOVIMBLE_TEST(SaveDestinationTest)
#include "SaveDestinationTest.moc"
