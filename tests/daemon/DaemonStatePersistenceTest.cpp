/*
 * Saves and loads the daemon's task list in temporary folders and looks at the file on disk, at
 * copies set aside and at the log. What a load returns is one of three things: nothing when there
 * is no file or the whole text is unusable, the full list when it is sound, or the sound records
 * alone when some are damaged. In the damaged cases the checks also ask for a copy beside the file
 * and a log line. A log capture has to exist before the load it watches.
 */
#include "core/JsonFile.h"
#include "daemon/DaemonStatePersistence.h"

#include "LogCapture.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

PersistedDaemonTask storedTask(DaemonTaskState state)
{
    // Whole seconds, so writing the time as ISO text without fractions loses nothing and the round
    // trip can compare records for equality.
    const QDateTime when = QDateTime::fromString(u"2026-03-01T14:05:09Z"_s, Qt::ISODate);
    return PersistedDaemonTask{QUuid::createUuid(), u"Title"_s, u"Request"_s, {u"a"_s}, QUuid::createUuid(),
                               u"Chat"_s, state, 1, 2, 0, when, when.addSecs(5), std::nullopt, 30, false};
}

QStringList asideCopies(const QString& folder)
{
    // The suffix after the fixed part varies, so copies are found by pattern; no match gives an
    // empty list.
    return QDir(folder).entryList({u"daemon-state.json.undecodable-*"_s}, QDir::Files);
}

bool logged(const LogCapture& log, const QString& text)
{
    // Held in a local so that both iterators below belong to one list.
    const QList<LogCapture::Line> lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const LogCapture::Line& line) {
        return line.category == u"com.tovimble.app.storage"_s && line.message.contains(text);
    });
}

} // namespace

class DaemonStatePersistenceTest : public QObject {
    Q_OBJECT

private slots:
    void roundTripAndAbsence()
    {
        QTemporaryDir folder;
        DaemonStatePersistence persistence(folder.path());
        QCOMPARE(persistence.load().has_value(), false);
        // A missing file is an ordinary first start: there is nothing to set aside.
        QVERIFY(asideCopies(folder.path()).isEmpty());
        PersistedDaemonTask failed = storedTask(DaemonTaskState::failed);
        failed.lastError = u"boom"_s;
        const QList<PersistedDaemonTask> tasks{storedTask(DaemonTaskState::running), failed};
        persistence.save({tasks, QDateTime::currentDateTimeUtc()});
        QCOMPARE(persistence.load()->tasks, tasks);
        // Pretty, sorted and private; no "lastError" without one.
        const QByteArray text = [&] {
            QFile file(persistence.filePath());
            file.open(QIODevice::ReadOnly);
            return file.readAll();
        }();
        QVERIFY(text.contains("\n    \"tasks\""));
        // Two tasks are saved and one has an error, so the key appears once.
        QCOMPARE(text.count("\"lastError\""), 1);
        QCOMPARE(QFile::permissions(persistence.filePath()) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }

    // One bad record costs only itself; the file is kept aside for a look.
    void damagedRecordsAreSkippedAndKept()
    {
        QTemporaryDir folder;
        DaemonStatePersistence persistence(folder.path());
        const PersistedDaemonTask good = storedTask(DaemonTaskState::queued);
        // Each bad record starts as a valid one with a single change, so only that change can be
        // why it is refused.
        QJsonObject missingKey = storedTask(DaemonTaskState::running).toJson();
        missingKey.remove(u"retryUntilSuccess"_s);
        QJsonObject badState = storedTask(DaemonTaskState::running).toJson();
        badState[u"state"_s] = u"Running"_s;
        QJsonObject nullError = storedTask(DaemonTaskState::completed).toJson();
        nullError.insert(u"lastError"_s, QJsonValue::Null);
        QVERIFY(writeJsonFile(persistence.filePath(),
                              QJsonObject{{u"tasks"_s, QJsonArray{missingKey, good.toJson(), badState, nullError}},
                                          {u"updatedAt"_s, u"2026-03-01T14:05:09Z"_s}}));
        LogCapture log;
        const std::optional<DaemonStateSnapshot> loaded = persistence.load();
        QVERIFY(loaded);
        // Records 0 and 2 of the four are dropped; 1 and 3 move up to places 0 and 1. A null error
        // is accepted and reads as no error.
        QCOMPARE(loaded->tasks.size(), 2);
        QCOMPARE(loaded->tasks[0], good);
        QCOMPARE(loaded->tasks[1].lastError, std::nullopt);
        QCOMPARE(asideCopies(folder.path()).size(), 1);
        // The log names a record's place in the file, not its place in the loaded list.
        QVERIFY(logged(log, u"tasks[0]"_s));
        QVERIFY(logged(log, u"tasks[2]"_s));
        QVERIFY(QFile::exists(persistence.filePath()));
    }

    void unreadableFileIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{\"tasks\": [");
        QTest::newRow("no task list") << QByteArray("{\"tasks\": 3}");
        QTest::newRow("an array") << QByteArray("[]");
    }

    void unreadableFileIsKeptAside()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir folder;
        DaemonStatePersistence persistence(folder.path());
        QFile file(persistence.filePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closed before the load, so the buffered bytes are on disk.
        file.close();
        LogCapture log;
        QCOMPARE(persistence.load().has_value(), false);
        QVERIFY(logged(log, u"DaemonStatePersistence.load failed"_s));
        const QStringList copies = asideCopies(folder.path());
        QCOMPARE(copies.size(), 1);
        QFile copy(folder.path() + u'/' + copies.first());
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), content);
    }
};

TOVIMBLE_TEST(DaemonStatePersistenceTest)
#include "DaemonStatePersistenceTest.moc"
