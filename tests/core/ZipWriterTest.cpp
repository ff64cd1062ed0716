#include "core/ZipWriter.h"

#include "TestRegistry.h"
#include "Unzip.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

class ZipWriterTest : public QObject {
    Q_OBJECT

private slots:
    // Read back by Debian's unzip, a reader of its own.
    void unzipReadsEveryEntry()
    {
        QByteArray random(70000, Qt::Uninitialized);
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
        const QDateTime modified(QDate(2025, 3, 1), QTime(14, 5, 8));
        for (const auto& [name, content] : entries)
            QVERIFY2(zip.addFile(name, content, modified, &error), qPrintable(error));
        QVERIFY2(zip.finish(&error), qPrintable(error));
        file.close();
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
        QCOMPARE(runUnzip({QStringLiteral("-p"), path, QStringLiteral("65536.json")}), QByteArrayLiteral("65536"));
    }
};

TOVIMBLE_TEST(ZipWriterTest)
#include "ZipWriterTest.moc"
