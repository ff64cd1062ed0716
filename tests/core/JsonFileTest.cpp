/*
 * Tests the JSON file helpers against real files, and the ISO date functions beside them.
 * writeJsonFile either replaces the target whole or leaves the old content and fills in an error
 * text; readJsonFile reports its outcome as a status, so that a missing, an unreadable and a
 * malformed file can be told apart. parseIsoDate and isoDateString are checked against each other:
 * what the first accepts, the second must write so that it reads back as the same instant.
 */
#include "core/IsoDate.h"
#include "core/JsonFile.h"

#include "FullFileSystem.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTest>

namespace {

// A file that cannot be opened gives an empty array, so compare the result only with content known
// not to be empty.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class JsonFileTest : public QObject {
    Q_OBJECT

private slots:
    void writesIndentedSortedJsonThatReadsBack()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        // Keys are given out of order at both levels; the checks below expect alpha, mid, zeta,
        // and a before b.
        const QJsonObject document{{"zeta", 1}, {"alpha", QJsonObject{{"b", true}, {"a", "x"}}}, {"mid", QJsonArray{1, 2}}};
        QString error;
        QVERIFY2(writeJsonFile(path, document, &error), qPrintable(error));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(text.contains("\n    \"alpha\""));  // indented
        QVERIFY(text.indexOf("\"alpha\"") < text.indexOf("\"mid\""));
        QVERIFY(text.indexOf("\"mid\"") < text.indexOf("\"zeta\""));
        // The quotes are part of the search, so "a" does not match inside "alpha".
        QVERIFY(text.indexOf("\"a\"") < text.indexOf("\"b\""));

        const JsonReadResult read = readJsonFile(path);
        QVERIFY(read.ok());
        QCOMPARE(read.value.toObject(), document);
        // Nothing but the target is left in the folder.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"settings.json"});
    }

    void failedWriteKeepsTheOldFile_data()
    {
        QTest::addColumn<int>("newSize");
        // Below 16 KiB the text only leaves Qt's buffer at the last flush.
        QTest::newRow("small document") << 200;
        // 16000 characters and the JSON around them stay under 16384 bytes, so the disk error
        // shows only at the flush; a writer that checked just its write calls would miss it.
        QTest::newRow("just under the buffer") << 16000;
        QTest::newRow("larger than the buffer") << 100000;
    }

    void failedWriteKeepsTheOldFile()
    {
        QFETCH(int, newSize);
        FullFileSystem disk;
        const QString path = QDir(disk.path()).filePath(QStringLiteral("profiles.json"));
        // The old file has to be written before the disk is filled.
        QVERIFY(writeJsonFile(path, QJsonArray{QJsonObject{{"name", "Default"}}}));
        const QByteArray old = fileBytes(path);
        QString error;
        QVERIFY2(disk.fill(&error), qPrintable(error));

        const bool written = writeJsonFile(path, QJsonArray{QJsonObject{{"name", QString(newSize, u'x')}}}, &error);
        QVERIFY(!written);
        QVERIFY2(error.startsWith(QStringLiteral("cannot write %1: ").arg(path)), qPrintable(error));
        QCOMPARE(fileBytes(path), old);
        // No temporary file is left behind.
        QCOMPARE(QDir(disk.path()).entryList(QDir::Files), QStringList{QStringLiteral("profiles.json")});
    }

    void writtenFilesAreReadableByTheOwnerOnly()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        QVERIFY(writeJsonFile(path, QJsonObject{{"a", 1}}));
        // On Unix Qt reports what the running user may do beside the owner's bits, so mode 0600 on
        // one's own file yields all four flags.
        QCOMPARE(QFile::permissions(path), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                                               | QFileDevice::WriteUser);
        // A file made wider by hand is narrowed at the next write.
        QVERIFY(QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOther | QFileDevice::ReadGroup));
        QVERIFY(writeJsonFile(path, QJsonObject{{"a", 2}}));
        QVERIFY(!(QFile::permissions(path) & (QFileDevice::ReadOther | QFileDevice::ReadGroup)));
    }

    void readReportsEachFailureToItsCaller_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("status");
        // The status travels as an int, since a column of the enum type would need it registered
        // with Qt.
        QTest::newRow("truncated") << QByteArray("{\"a\": [1, 2") << int(JsonReadResult::Status::malformed);
        // The file exists, so an empty one is malformed and not missing.
        QTest::newRow("empty") << QByteArray() << int(JsonReadResult::Status::malformed);
        // Valid JSON by the standard, but the reader takes only an object or an array at the top.
        QTest::newRow("bare value") << QByteArray("42") << int(JsonReadResult::Status::malformed);
        QTest::newRow("not utf-8 json") << QByteArray("\xff\xfe{}") << int(JsonReadResult::Status::malformed);
        QTest::newRow("array") << QByteArray("[1]") << int(JsonReadResult::Status::ok);
    }

    void readReportsEachFailureToItsCaller()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, status);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        const JsonReadResult read = readJsonFile(path);
        QCOMPARE(int(read.status), status);
        if (!read.ok())
            QVERIFY(!read.error.isEmpty());
    }

    void readOfAMissingFileSaysMissing()
    {
        QTemporaryDir dir;
        const JsonReadResult read = readJsonFile(dir.filePath(QStringLiteral("none.json")));
        QCOMPARE(read.status, JsonReadResult::Status::missing);
        // The folder exists but cannot be read as a file, which is a different answer from
        // missing.
        QCOMPARE(readJsonFile(dir.path()).status, JsonReadResult::Status::unreadable);
    }

    void isoDates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected");
        const QDateTime base(QDate(2025, 3, 7), QTime(14, 5, 9), QTimeZone::utc());
        QTest::newRow("utc") << "2025-03-07T14:05:09Z" << base;
        QTest::newRow("fraction") << "2025-03-07T14:05:09.25Z" << base.addMSecs(250);
        QTest::newRow("long fraction") << "2025-03-07T14:05:09.123456Z" << base.addMSecs(123);
        // 16:05:09 less two hours is 14:05:09 UTC; the next row adds five hours to 09:05:09 for
        // the same instant.
        QTest::newRow("offset") << "2025-03-07T16:05:09+02:00" << base;
        QTest::newRow("compact offset") << "2025-03-07T09:05:09-0500" << base;
        // An invalid QDateTime as the expected value means that the text must be refused; without
        // a zone the instant is not known.
        QTest::newRow("no zone") << "2025-03-07T14:05:09" << QDateTime();
        QTest::newRow("date only") << "2025-03-07" << QDateTime();
        QTest::newRow("bad month") << "2025-13-07T14:05:09Z" << QDateTime();
        QTest::newRow("garbage") << "yesterday" << QDateTime();
        QTest::newRow("last instant") << "9999-12-31T23:59:59Z" << QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), QTimeZone::utc());
        // In UTC this is 04:00 on 1 January 10000, a year that four digits cannot hold.
        QTest::newRow("offset past year 9999") << "9999-12-31T23:00:00-05:00" << QDateTime();
        // One hour back leads to 23:30 on the last day before year 1.
        QTest::newRow("offset before year 1") << "0001-01-01T00:30:00+01:00" << QDateTime();
    }

    void isoDates()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const std::optional<QDateTime> parsed = parseIsoDate(text);
        QCOMPARE(parsed.has_value(), expected.isValid());
        if (parsed) {
            QCOMPARE(*parsed, expected);
            QCOMPARE(parseIsoDate(isoDateString(*parsed)), parsed);  // every accepted date writes back
        }
    }

    void isoDatesRoundTrip()
    {
        const QDateTime whole(QDate(2025, 3, 7), QTime(14, 5, 9), QTimeZone::utc());
        QCOMPARE(isoDateString(whole), QStringLiteral("2025-03-07T14:05:09Z"));
        // Milliseconds are padded to three digits, 7 becoming .007, while a whole second gets no
        // fraction.
        QCOMPARE(isoDateString(whole.addMSecs(7)), QStringLiteral("2025-03-07T14:05:09.007Z"));
        // The current time is in the local zone and may have milliseconds; it must come back as
        // the same instant.
        const QDateTime local = QDateTime::currentDateTime();
        QCOMPARE(parseIsoDate(isoDateString(local)), std::optional<QDateTime>(local.toUTC()));
    }
};

TOVIMBLE_TEST(JsonFileTest)
#include "JsonFileTest.moc"
