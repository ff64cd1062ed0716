/*
 * Checks the ZIP writer from two sides: raw header fields compared at fixed offsets, and archives
 * written to a temporary directory and handed to the external unzip program. MiniZIP builds small
 * stored archives in memory in one call and throws when a limit is passed. ZipWriter writes to an
 * open device entry by entry, reports failure through its return value and an error text, and
 * needs finish() before the device is closed and read.
 */
#include "core/ZipWriter.h"

#include "TestRegistry.h"
#include "Unzip.h"

#include <QBuffer>
#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Reads through qFromLittleEndian, so neither the host's byte order nor an odd offset matters. The
// offset is not checked: two bytes from it on must lie inside the array.
quint16 u16At(const QByteArray& bytes, qsizetype offset)
{
    return qFromLittleEndian<quint16>(bytes.constData() + offset);
}

quint32 u32At(const QByteArray& bytes, qsizetype offset)
{
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

} // namespace

class ZipWriterTest : public QObject {
    Q_OBJECT

private slots:
    void crc32OfKnownTexts()
    {
        // The nine digits are the usual check input for CRC-32. The value for "abc" comes back in
        // the layout test below, where the same three bytes are an entry's content.
        QCOMPARE(MiniZIP::crc32(QByteArrayLiteral("123456789")), 0xCBF43926u);
        QCOMPARE(MiniZIP::crc32(QByteArray()), 0u);
        QCOMPARE(MiniZIP::crc32(QByteArrayLiteral("abc")), 0x352441C2u);
    }

    // The packer's records field by field: stored, no ZIP64, no file modes,
    // and the format's first day for "no time stamp" (a date of 0 would be
    // month 0, which no calendar has).
    void storedArchiveLayout()
    {
        // With no entries nothing but the end record is left: a 4-byte signature and 18 zero bytes
        // for the counts, size, offset and comment length.
        const QByteArray empty = MiniZIP::archive({});
        QCOMPARE(empty.size(), 22);
        QCOMPARE(u32At(empty, 0), 0x06054B50u);
        QCOMPARE(empty.mid(4), QByteArray(18, '\0'));

        const QByteArray one = MiniZIP::archive({{QStringLiteral("a"), QByteArrayLiteral("abc")}});
        // Local header 30, name 1, data 3, central header 46, name 1, end record 22: 103 bytes. An
        // extra field or a data descriptor would change the sum.
        QCOMPARE(one.size(), 30 + 1 + 3 + 46 + 1 + 22);
        QCOMPARE(u32At(one, 0), 0x04034B50u);
        QCOMPARE(u16At(one, 4), quint16(20));   // version needed
        QCOMPARE(u16At(one, 6), quint16(0));    // flags
        QCOMPARE(u16At(one, 8), quint16(0));    // stored
        QCOMPARE(u16At(one, 10), quint16(0));   // 00:00
        // A DOS date packs the years since 1980 from bit 9, the month from bit 5 and the day
        // below: 0x21 is 0, 1 and 1.
        QCOMPARE(u16At(one, 12), quint16(0x21)); // 1980-01-01
        QCOMPARE(u32At(one, 14), 0x352441C2u);
        // Compressed and uncompressed size, equal because the data is stored.
        QCOMPARE(u32At(one, 18), 3u);
        QCOMPARE(u32At(one, 22), 3u);
        QCOMPARE(one.mid(30, 4), QByteArrayLiteral("aabc"));
        // The directory follows the local part at once: 30 + 1 + 3 = 34.
        const qsizetype central = 34;
        QCOMPARE(u32At(one, central), 0x02014B50u);
        QCOMPARE(u16At(one, central + 4), quint16(20));  // made by: no particular system
        QCOMPARE(u16At(one, central + 10), quint16(0));
        QCOMPARE(u32At(one, central + 16), 0x352441C2u);
        QCOMPARE(u32At(one, central + 38), 0u);  // no file modes
        QCOMPARE(u32At(one, central + 42), 0u);  // local header offset
        const qsizetype end = central + 47;
        QCOMPARE(u32At(one, end), 0x06054B50u);
        QCOMPARE(u16At(one, end + 8), quint16(1));
        QCOMPARE(u16At(one, end + 10), quint16(1));
        // Size of the directory (46 + 1) and its offset, from which a reader finds the entries.
        QCOMPARE(u32At(one, end + 12), 47u);
        QCOMPARE(u32At(one, end + 16), 34u);

        // The second entry's header starts where the first entry's data ends.
        const QByteArray two = MiniZIP::archive({{QStringLiteral("a"), QByteArrayLiteral("abc")},
                                                 {QStringLiteral("dir/b.xml"), QByteArrayLiteral("<b/>")}});
        // The second local part is 30 + 9 + 4 = 43 bytes, so the directory starts at 77, and the
        // second central header follows the first one's 47 bytes at 124.
        const qsizetype secondCentral = 34 + 30 + 9 + 4 + 47;
        QCOMPARE(u32At(two, secondCentral), 0x02014B50u);
        QCOMPARE(u32At(two, secondCentral + 42), 34u);
    }

    // Stored entries come back byte for byte through Debian's unzip.
    void storedArchiveReadsBackInUnzip()
    {
        const QList<MiniZIP::Entry> entries{
            {QStringLiteral("[Content_Types].xml"), QByteArrayLiteral("<Types/>")},
            {QStringLiteral("xl/empty.xml"), QByteArray()},
            {QStringLiteral("xl/worksheets/sheet1.xml"), QByteArray(5000, 'x')},
        };
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("stored.zip"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(MiniZIP::archive(entries));
        file.close();
        // Starting from -1 means that the 0 below must have come from unzip's exit.
        int status = -1;
        runUnzip({QStringLiteral("-tq"), path}, &status);
        QCOMPARE(status, 0);
        const QString details = QString::fromUtf8(runUnzip({QStringLiteral("-Zv"), path}));
        QCOMPARE(details.count(QStringLiteral("none (stored)")), 3);
        // unzip reads its name arguments as patterns, in which square brackets form a character
        // class. Passed as it stands, "[Content_Types].xml" would not match its own entry, hence
        // unzipLiteral.
        for (const MiniZIP::Entry& entry : entries)
            QCOMPARE(runUnzip({QStringLiteral("-p"), path, unzipLiteral(entry.path)}), entry.data);
    }

    // The 16-bit fields: a name longer than 65,535 bytes would be cut (in
    // either kind of archive), and an archive without ZIP64 holds fewer
    // entries than the marker value 0xFFFF.
    void classicLimitsAreRefusedNotTruncated()
    {
        // One byte per character in UTF-8, so the name is exactly one byte over the limit, the
        // 65536 that the message must give.
        const QString longName(ZipWriter::kNameLimit + 1, QLatin1Char('n'));
        // The first round is the full writer with ZIP64 and modes, the second the plain stored
        // kind. ZIP64 widens sizes, offsets and counts but not the name length, so both must
        // refuse.
        for (const bool zip64 : {true, false}) {
            QBuffer buffer;
            buffer.open(QIODevice::WriteOnly);
            ZipWriter zip(buffer, ZipWriter::Options{.storeOnly = !zip64, .allowZip64 = zip64, .unixModes = zip64});
            QString error;
            QVERIFY(!zip.addFile(longName, QByteArrayLiteral("x"), QDateTime(), &error));
            QCOMPARE(zip.errorCode(), ZipWriterErrorCode::nameTooLong);
            QVERIFY2(error.contains(QStringLiteral("65536 bytes")), qPrintable(error));
        }
        QList<MiniZIP::Entry> many;
        for (int i = 0; i < ZipWriter::kClassicEntryLimit; ++i)
            many.append({QString::number(i), {}});
        const QByteArray full = MiniZIP::archive(many);
        // The end record is the last 22 bytes, as there is no archive comment, and the total count
        // sits 10 bytes into it. Exactly the limit must still be accepted.
        QCOMPARE(u16At(full, full.size() - 22 + 10), quint16(ZipWriter::kClassicEntryLimit));
        many.append({QStringLiteral("one more"), {}});
        try {
            // One entry more has to throw, since a count that does not fit would be cut to a wrong
            // number without notice.
            MiniZIP::archive(many);
            QFAIL("an archive beyond the classic count was written");
        } catch (const ZipWriterError& error) {
            QCOMPARE(error.code(), ZipWriterErrorCode::tooManyEntries);
        }
    }

    // Read back by Debian's unzip, a reader of its own.
    void unzipReadsEveryEntry()
    {
        QByteArray random(70000, Qt::Uninitialized);
        // The fixed seed gives the same bytes on each run. 70000 is a multiple of 4, so the 17500
        // words leave no byte of the array uninitialised.
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
        const QList<std::pair<QString, QByteArray>> entries = {
            {QStringLiteral("empty.json"), QByteArray()},
            {QStringLiteral("small.json"), QByteArrayLiteral("{\"a\": 1}\n")},
            {QStringLiteral("stored.bin"), random},  // deflating would make it larger
            {QStringLiteral("large.txt"), QByteArray(3 << 20, 'z')},
            {QStringLiteral("caf\u00e9 \u65e5\u672c.json"), QByteArrayLiteral("unicode name")},
        };
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a.zip"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        ZipWriter zip(file);
        QString error;
        // An even second on purpose: with steps of two seconds, 14:05:09 could not come back
        // unchanged.
        const QDateTime modified(QDate(2025, 3, 1), QTime(14, 5, 8));
        for (const auto& [name, content] : entries)
            QVERIFY2(zip.addFile(name, content, modified, &error), qPrintable(error));
        QVERIFY2(zip.finish(&error), qPrintable(error));
        file.close();
        // 3 MB / 50 allows about 62,900 bytes beyond the random data. Storing the repeated text
        // would exceed that many times over, while the headers fit easily.
        QVERIFY(file.size() < random.size() + (3 << 20) / 50);  // the repeated text was deflated

        int status = -1;
        runUnzip({QStringLiteral("-tq"), path}, &status);
        QCOMPARE(status, 0);
        const QStringList listed = QString::fromUtf8(runUnzip({QStringLiteral("-Z1"), path})).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(listed.size(), entries.size());
        for (qsizetype i = 0; i < entries.size(); ++i) {
            QCOMPARE(listed[i], entries[i].first);
            QCOMPARE(runUnzip({QStringLiteral("-p"), path, entries[i].first}), entries[i].second);
        }
        // Owner-only modes and the time of the file, to the two seconds the
        // format keeps.
        const QString details = QString::fromUtf8(runUnzip({QStringLiteral("-Z"), QStringLiteral("-T"), path}));
        QVERIFY2(details.contains(QStringLiteral("-rw-------")), qPrintable(details));
        QVERIFY2(details.contains(QStringLiteral("20250301.140508")), qPrintable(details));
    }

    // More entries than the classic end record counts need the ZIP64 records.
    void manyEntriesUseZip64()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("many.zip"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        ZipWriter zip(file);
        QString error;
        // Above 65,535, the largest number a 16-bit count can hold.
        const int count = 70000;
        for (int i = 0; i < count; ++i)
            QVERIFY(zip.addFile(QStringLiteral("%1.json").arg(i), QByteArray::number(i), QDateTime::currentDateTime(), &error));
        QVERIFY2(zip.finish(&error), qPrintable(error));
        file.close();
        int status = -1;
        const QStringList listed =
            QString::fromUtf8(runUnzip({QStringLiteral("-Z1"), path}, &status)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(status, 0);
        QCOMPARE(listed.size(), count);
        QCOMPARE(listed.last(), QStringLiteral("69999.json"));
        // Entry 65536 is the first whose index no longer fits 16 bits. Its content is its own
        // number, so a wrapped index would return another entry's text.
        QCOMPARE(runUnzip({QStringLiteral("-p"), path, QStringLiteral("65536.json")}), QByteArrayLiteral("65536"));
    }
};

TOVIMBLE_TEST(ZipWriterTest)
#include "ZipWriterTest.moc"
