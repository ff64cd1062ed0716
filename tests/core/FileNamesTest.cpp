/*
 * Pins down how FileNames takes a path apart and puts a number into it. One table drives split,
 * extensionOf and numbered together, so the three must agree on where the extension starts; a
 * second covers lastComponent. split keeps the dot and the case of the extension, while
 * extensionOf gives it without the dot and in lower case.
 */
#include "core/FileNames.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

// The desktop, the workspace folders, the previews and the bridge all split
// names here; a leading dot is part of the stem.
class FileNamesTest : public QObject {
    Q_OBJECT

private slots:
    void namesSplitAtTheLastDot_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("stem");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("lowerExtension");
        QTest::addColumn<QString>("second");
        QTest::newRow("plain") << u"notes.txt"_s << u"notes"_s << u".txt"_s << u"txt"_s << u"notes 2.txt"_s;
        QTest::newRow("two dots") << u"a.tar.GZ"_s << u"a.tar"_s << u".GZ"_s << u"gz"_s << u"a.tar 2.GZ"_s;
        // The only dot leads the name, so there is no extension and the number goes at the very
        // end.
        QTest::newRow("hidden") << u".bashrc"_s << u".bashrc"_s << QString() << QString() << u".bashrc 2"_s;
        QTest::newRow("hidden with extension") << u".env.local"_s << u".env"_s << u".local"_s << u"local"_s
                                               << u".env 2.local"_s;
        QTest::newRow("no dot") << u"Makefile"_s << u"Makefile"_s << QString() << QString() << u"Makefile 2"_s;
        // split keeps the lone dot as extension, so stem and extension still join to the full
        // name; extensionOf has nothing left after it.
        QTest::newRow("trailing dot") << u"odd."_s << u"odd"_s << u"."_s << QString() << u"odd 2."_s;
        // The stem holds the folders too, the dot in "src.d" included.
        QTest::newRow("path") << u"/root/src.d/main.PY"_s << u"/root/src.d/main"_s << u".PY"_s << u"py"_s
                              << u"/root/src.d/main 2.PY"_s;
    }
    void namesSplitAtTheLastDot()
    {
        QFETCH(QString, path);
        QFETCH(QString, stem);
        QFETCH(QString, extension);
        QFETCH(QString, lowerExtension);
        QFETCH(QString, second);
        const FileNames::StemAndExtension parts = FileNames::split(path);
        QCOMPARE(parts.stem, stem);
        QCOMPARE(parts.extension, extension);
        // The extension of a path looks at its last component only.
        QCOMPARE(FileNames::extensionOf(path), lowerExtension);
        // Zero means no number: the path comes back unchanged.
        QCOMPARE(FileNames::numbered(path, 0), path);
        // The number goes between stem and extension after a blank: "a.tar.GZ" becomes "a.tar
        // 2.GZ".
        QCOMPARE(FileNames::numbered(path, 2), second);
    }

    void theLastComponent_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("last");
        QTest::newRow("file") << u"/root/a.txt"_s << u"a.txt"_s;
        QTest::newRow("bare name") << u"a.txt"_s << u"a.txt"_s;
        QTest::newRow("trailing slashes") << u"/root/src//"_s << u"src"_s;
        // Without its slash nothing is left of the root, so the result is empty.
        QTest::newRow("root") << u"/"_s << QString();
        QTest::newRow("empty") << QString() << QString();
    }
    void theLastComponent()
    {
        QFETCH(QString, path);
        QFETCH(QString, last);
        QCOMPARE(FileNames::lastComponent(path), last);
        // A dot in a folder's name is no extension of what it holds.
        QCOMPARE(FileNames::extensionOf(u"/root/site.d/README"_s), QString());
    }
};

TOVIMBLE_TEST(FileNamesTest)
#include "FileNamesTest.moc"
