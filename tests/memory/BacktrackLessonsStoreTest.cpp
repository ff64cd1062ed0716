/*
 * Checks how lessons travel between memory and the text file that holds them. Some tests record
 * through the store and read the file; others write the file by hand and let a new store load it.
 * Together they pin down what is trimmed or skipped, what becomes of a damaged line, and that the
 * limit of 500 applies to the loaded list while the file goes on growing.
 */
#include "memory/BacktrackLessonsStore.h"

#include "TestRegistry.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class BacktrackLessonsStoreTest : public QObject {
    Q_OBJECT

    static QString fileText(const BacktrackLessonsStore& store)
    {
        // A file that cannot be opened reads as empty text.
        QFile file(store.fileURL());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // Returns void because QVERIFY leaves a failing function with a plain return.
    static void write(const QString& path, const QString& text)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }

private slots:
    void lessonsAreDatedLinesUnderTheTemplate()
    {
        QTemporaryDir folder;
        // The Memory folder does not exist yet; the store has to make it when it first writes.
        BacktrackLessonsStore store(folder.path() + QStringLiteral("/Memory"));
        // A body of nothing but white space is dropped, and not even the template is written for
        // it.
        store.recordLesson(QStringLiteral("backtrack"), QStringLiteral(" \n "));
        QVERIFY(!QFile::exists(store.fileURL()));
        store.recordLesson(QStringLiteral("backtrack"), QStringLiteral("parser split\ntoo early  "));
        QCOMPARE(store.lessons().size(), 1);
        // In memory the body is trimmed but keeps its inner line break. In the file the break
        // becomes a space, since a lesson is one line there, so the reloaded store below gives the
        // joined form.
        QCOMPARE(store.lessons().first().body, QStringLiteral("parser split\ntoo early"));
        const QString text = fileText(store);
        QCOMPARE(BacktrackLessonsStore::fileTemplate().size(), 140);
        QVERIFY(text.startsWith(BacktrackLessonsStore::fileTemplate() + QStringLiteral("- ")));
        QVERIFY(text.endsWith(QStringLiteral(" [backtrack] parser split too early\n")));

        BacktrackLessonsStore reloaded(folder.path() + QStringLiteral("/Memory"));
        QCOMPARE(reloaded.lessons().size(), 1);
        QCOMPARE(reloaded.lessons().first().body, QStringLiteral("parser split too early"));
    }

    void loadingReadsOnlyWellFormedLinesUnderTheHeading()
    {
        QTemporaryDir folder;
        // Three of these lines load. The one above the heading, "- short" and the one without
        // brackets are skipped. Empty brackets give an empty category and body, and "[a]b] body"
        // is cut at the first closing bracket.
        write(folder.path() + QStringLiteral("/lessons.md"),
              QStringLiteral("- 2025-03-05 14:07 [early] above the heading\n## Lessons\n- short\n"
                             "- 2025-03-05 14:07[]\n- 2025-03-05 14:07 [a]b] body\n- 2025-13-45 99:99 [x] y\n"
                             "- 2025-03-05 14:07 no brackets\n"));
        BacktrackLessonsStore store(folder.path());
        const QList<BacktrackLessonsStore::Lesson>& lessons = store.lessons();
        QCOMPARE(lessons.size(), 3);
        QCOMPARE(lessons.at(0).category, QString());
        QCOMPARE(lessons.at(0).body, QString());
        QCOMPARE(lessons.at(0).date, QDateTime(QDate(2025, 3, 5), QTime(14, 7)));
        QCOMPARE(lessons.at(1).category, QStringLiteral("a"));
        QCOMPARE(lessons.at(1).body, QStringLiteral("b] body"));
        // Month 13 and hour 99 make no date, so the lesson is kept with the time of loading.
        QVERIFY(qAbs(lessons.at(2).date.secsTo(QDateTime::currentDateTime())) < 60);
    }

    // A bad byte from a hand edit used to hide every lesson; now only its
    // own line is touched, and the file stays as it is.
    void aBadByteHidesNoOtherLesson()
    {
        QTemporaryDir folder;
        const QString path = folder.path() + QStringLiteral("/lessons.md");
        // 0xE9 alone is not valid UTF-8 and decodes to U+FFFD.
        const QByteArray bytes = "## Lessons\n- 2025-03-05 14:07 [a] first\n- 2025-03-05 14:08 [b] caf\xE9 au lait\n"
                                 "- 2025-03-05 14:09 [c] third\n";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        BacktrackLessonsStore store(folder.path());
        QCOMPARE(store.lessons().size(), 3);
        QCOMPARE(store.lessons().at(0).body, QStringLiteral("first"));
        QCOMPARE(store.lessons().at(1).body, QStringLiteral("caf\uFFFD au lait"));
        QCOMPARE(store.lessons().at(2).body, QStringLiteral("third"));
        store.recordLesson(QStringLiteral("d"), QStringLiteral("fourth"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Recording appends: the old bytes, the bad one included, are still there unchanged.
        QVERIFY(file.readAll().startsWith(bytes));
    }

    void theNewest500AreKept()
    {
        QTemporaryDir folder;
        QString text = BacktrackLessonsStore::fileTemplate();
        for (int i = 0; i < 600; ++i)
            text += QStringLiteral("- 2025-03-05 14:07 [c] lesson %1\n").arg(i);
        write(folder.path() + QStringLiteral("/lessons.md"), text);
        BacktrackLessonsStore store(folder.path());
        QCOMPARE(store.lessons().size(), 500);
        // Of lessons 0 to 599 the last 500 stay, so the list starts at 100. One more recorded
        // lesson pushes that one out.
        QCOMPARE(store.lessons().first().body, QStringLiteral("lesson 100"));
        store.recordLesson(QStringLiteral("c"), QStringLiteral("one more"));
        QCOMPARE(store.lessons().size(), 500);
        QCOMPARE(store.lessons().first().body, QStringLiteral("lesson 101"));
        // The limit does not shorten the file: 600 written lines and one recorded make 601.
        QCOMPARE(fileText(store).count(QStringLiteral("\n- ")), 601);
    }
};

TOVIMBLE_TEST(BacktrackLessonsStoreTest)
#include "BacktrackLessonsStoreTest.moc"
