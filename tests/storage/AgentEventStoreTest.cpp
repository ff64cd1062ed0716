/*
 * Checks an event store against database files on disk: which events it keeps and publishes, how
 * its queries filter, order and limit rows, how it adds up tool calls, and what it logs when the
 * database fails. Events go in through log, insertEvent or raw SQL, and come back out through
 * query, toolStats, direct row counts, the eventPublisher signal or captured log messages. Event
 * times are second offsets from one fixed base time, so expected orders and cutoffs can be worked
 * out by hand. Each test builds its own database, so no test depends on rows left by another.
 */
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"

#include "storage/PrivacyRegistry.h"
#include "core/UuidText.h"

#include "FullFileSystem.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimeZone>

#include <algorithm>
#include <random>

namespace {

const QString kStorage = QStringLiteral("com.tovimble.app.storage");
// A fixed UTC time in whole seconds keeps the results independent of the clock and the local time
// zone.
const QDateTime kBase(QDate(2025, 3, 7), QTime(12, 0), QTimeZone::utc());

// Replaces the timestamp given by AgentEvent::make, so that order depends on the offset and not on
// when the test runs. A negative offset gives an event before kBase.
AgentEvent makeEvent(AgentEventType type, EventLogLevel level, qint64 secondsAfterBase,
                 std::optional<QString> toolName = std::nullopt)
{
    AgentEvent e = AgentEvent::make(type, level);
    e.timestamp = kBase.addSecs(secondsAfterBase);
    e.toolName = std::move(toolName);
    return e;
}

// Keeps the order of the events, so comparing two of these lists finds missing, repeated and
// reordered events at once.
QStringList ids(const QList<AgentEvent>& events)
{
    QStringList result;
    for (const AgentEvent& e : events)
        result << e.id;
    return result;
}

// A store over a fresh database with its own privacy registry.
struct Fixture {
    QTemporaryDir dir;
    // Member order matters here: the database path needs dir, and store is built from database and
    // privacy. Destruction runs the other way, so the directory is removed last.
    std::shared_ptr<AgentDatabase> database = std::make_shared<AgentDatabase>(dir.filePath(QStringLiteral("agent.db")));
    PrivacyRegistry privacy;
    AgentEventStore store{database, privacy};

    // Writes a row without going through AgentEvent, which lets a test store type text that the
    // enum cannot express.
    void insertRaw(const QString& id, const QString& type, const QDateTime& time)
    {
        database->dbPool().write([&](SqliteDatabase& db) {
            db.prepare(QStringLiteral("INSERT INTO events (id, type, level, timestamp) VALUES (?, ?, 'userFacing', ?)"))
                .bindAll(id, type, sqlDateText(time))
                .run();
        });
    }
    // Counts in the table itself, because query applies a limit and leaves out rows it cannot
    // read. COUNT(*) gives exactly one row even for an empty table, so a single step is enough.
    qint64 rowCount()
    {
        return database->dbPool().read([](SqliteDatabase& db) {
            SqliteStatement count = db.prepare(QStringLiteral("SELECT COUNT(*) FROM events"));
            count.step();
            return count.int64(0);
        });
    }
};

// Logs from a thread of its own, as background services do.
class LoggingThread : public QThread {
public:
    // The store is held by reference and must outlive the thread; the events are the thread's own
    // list.
    LoggingThread(AgentEventStore& store, QList<AgentEvent> events) : m_store(store), m_events(std::move(events)) {}
    void run() override
    {
        for (const AgentEvent& e : m_events)
            m_store.log(e);
    }

private:
    AgentEventStore& m_store;
    QList<AgentEvent> m_events;
};

} // namespace

class AgentEventStoreTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the function of the same name without _data once for each row here. Column
    // names and types must match the QFETCH calls there.
    void privateConversationsLeaveNoTrace_data()
    {
        QTest::addColumn<int>("mode");  // -1: not registered
        QTest::addColumn<bool>("lowerCaseID");
        QTest::addColumn<bool>("kept");
        QTest::newRow("normal") << int(ConversationPrivacy::normal) << false << true;
        QTest::newRow("ephemeral") << int(ConversationPrivacy::ephemeral) << false << false;
        QTest::newRow("incognito") << int(ConversationPrivacy::incognito) << false << false;
        // The registry is given a QUuid while the event carries text, so the spelling of the id
        // must not decide whether the conversation counts as private.
        QTest::newRow("incognito, id in lower case") << int(ConversationPrivacy::incognito) << true << false;
    }

    void privateConversationsLeaveNoTrace()
    {
        QFETCH(int, mode);
        QFETCH(bool, lowerCaseID);
        QFETCH(bool, kept);
        Fixture f;
        const QUuid conversation = QUuid::createUuid();
        f.privacy.setMode(conversation, ConversationPrivacy(mode));
        QSignalSpy published(&f.store, &AgentEventStore::eventPublisher);

        AgentEvent e = makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, 0, QStringLiteral("shell"));
        e.conversationID = lowerCaseID ? uuidText(conversation).toLower() : uuidText(conversation);
        f.store.log(e);
        QCOMPARE(f.rowCount(), qint64(kept ? 1 : 0));
        QCOMPARE(published.count(), kept ? 1 : 0);

        // Text that is no UUID is logged without asking the registry.
        e = makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, 1);
        e.conversationID = QStringLiteral("not-a-uuid");
        f.store.log(e);
        // The second event adds one row in every mode: 1 + 1 = 2 for a normal conversation, 0 + 1
        // = 1 for a private one.
        QCOMPARE(f.rowCount(), qint64(kept ? 2 : 1));
    }

    // What could not be stored is not published either, and a run of
    // failures (a full disk) is logged once, not once per event.
    void eventsThatCannotBeStoredAreNotPublished()
    {
        FullFileSystem disk(1024);
        const auto database = std::make_shared<AgentDatabase>(disk.path() + QStringLiteral("/agent.db"));
        PrivacyRegistry privacy;
        AgentEventStore store(database, privacy);
        QSignalSpy published(&store, &AgentEventStore::eventPublisher);
        // Kept in a variable because the same event, with the same id, is logged again at the end.
        // Storing it now also shows that the store works before the disk is full.
        const AgentEvent first = makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, 0, QStringLiteral("shell"));
        store.log(first);
        QCOMPARE(published.count(), 1);
        QString error;
        QVERIFY2(disk.fill(&error), qPrintable(error));

        LogCapture log;
        for (int i = 1; i <= 50; ++i)
            store.log(makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, i, QStringLiteral("shell")));
        // Still 1, from the event logged before the disk was filled: none of the 50 failures was
        // published.
        QCOMPARE(published.count(), 1);
        QCOMPARE(log.count(kStorage, QStringLiteral("AgentEventStore: events cannot be stored")), 1);
        QCOMPARE(log.count(kStorage, QString()), 1);

        disk.release();
        const AgentEvent later = makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, 60);
        // The first success after a run of failures ends the run and reports its length, here the
        // 50 events from the loop.
        store.log(later);
        QCOMPARE(published.count(), 2);
        QVERIFY(published.at(1).at(0).value<AgentEvent>() == later);
        QCOMPARE(log.count(kStorage, QStringLiteral("AgentEventStore: events are stored again; 50 were dropped")), 1);

        store.log(first);  // same id: the insert fails, a new run of failures
        QCOMPARE(published.count(), 2);
        // The capture counts from its creation on, so this is one message for the full disk and
        // one for the duplicate id.
        QCOMPARE(log.count(kStorage, QStringLiteral("AgentEventStore: events cannot be stored")), 2);
        const qint64 rows = database->dbPool().read([](SqliteDatabase& db) {
            SqliteStatement count = db.prepare(QStringLiteral("SELECT COUNT(*) FROM events"));
            count.step();
            return count.int64(0);
        });
        // Only first and later are in the table; the 50 dropped events are not written afterwards.
        QCOMPARE(rows, qint64(2));
    }

    void queriesFilterAndOrderNewestFirst_data()
    {
        QTest::addColumn<std::optional<AgentEventType>>("type");
        QTest::addColumn<std::optional<EventLogLevel>>("level");
        QTest::addColumn<std::optional<QDateTime>>("since");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("expected");  // tool names
        using T = std::optional<AgentEventType>;
        using L = std::optional<EventLogLevel>;
        using S = std::optional<QDateTime>;
        // The aliases T, L and S give each value the exact optional type of its column, which Qt
        // Test requires; a bare enum value would not match. By time the events are a at 0, b at
        // 10, c at 20, d at 30 and e at 40 seconds.
        QTest::newRow("everything") << T() << L() << S() << 100 << QStringList{"e", "d", "c", "b", "a"};
        QTest::newRow("newest two") << T() << L() << S() << 2 << QStringList{"e", "d"};
        QTest::newRow("limit 0") << T() << L() << S() << 0 << QStringList{};
        // SQLite reads a negative LIMIT as no limit, so passing -1 straight through would return
        // all five events.
        QTest::newRow("negative limit") << T() << L() << S() << -1 << QStringList{};
        QTest::newRow("by type") << T(AgentEventType::toolCall) << L() << S() << 100 << QStringList{"d", "b", "a"};
        QTest::newRow("by level") << T() << L(EventLogLevel::debug) << S() << 100 << QStringList{"e", "c"};
        QTest::newRow("since is inclusive") << T() << L() << S(kBase.addSecs(20)) << 100 << QStringList{"e", "d", "c"};
        // The cutoff at 10 seconds keeps b, which lies exactly on it, and drops a; type and level
        // then drop c and e.
        QTest::newRow("all three") << T(AgentEventType::toolCall) << L(EventLogLevel::userFacing) << S(kBase.addSecs(10))
                                   << 100 << QStringList{"d", "b"};
        QTest::newRow("nothing matches") << T(AgentEventType::critique) << L() << S() << 100 << QStringList{};
    }

    void queriesFilterAndOrderNewestFirst()
    {
        QFETCH(std::optional<AgentEventType>, type);
        QFETCH(std::optional<EventLogLevel>, level);
        QFETCH(std::optional<QDateTime>, since);
        QFETCH(int, limit);
        QFETCH(QStringList, expected);
        Fixture f;
        // Logged out of time order, as several writers do.
        f.store.log(makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, 30, QStringLiteral("d")));
        f.store.log(makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, 0, QStringLiteral("a")));
        f.store.log(makeEvent(AgentEventType::apiCall, EventLogLevel::debug, 40, QStringLiteral("e")));
        f.store.log(makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, 10, QStringLiteral("b")));
        f.store.log(makeEvent(AgentEventType::apiCall, EventLogLevel::debug, 20, QStringLiteral("c")));

        QStringList names;
        for (const AgentEvent& e : f.store.query(type, level, since, limit))
            names << e.toolName.value_or(QString());
        QCOMPARE(names, expected);
    }

    void commonAndRareTypesBothReadCorrectly()
    {
        // Enough rows that a common type walks the time index and a rare
        // one goes through the type index; both must give the same answer
        // as sorting everything.
        Fixture f;
        // The fixed seed gives the same times in every run.
        std::mt19937 random(7);
        QList<AgentEvent> all;
        f.database->dbPool().write([&](SqliteDatabase& db) {
            for (int i = 0; i < 3000; ++i) {
                // Matches i = 0, 600, 1200, 1800 and 2400, so there are 5 rare events among 2995
                // common ones. With a limit of 10 the common type is cut off and the rare one
                // returns all 5.
                const AgentEventType type = i % 600 == 0 ? AgentEventType::healingEvent : AgentEventType::toolCall;
                AgentEvent e = makeEvent(type, EventLogLevel::userFacing, qint64(random() % 100000));
                all << e;
                AgentEventStore::insertEvent(db, e);
            }
        });
        std::stable_sort(all.begin(), all.end(),
                         [](const AgentEvent& a, const AgentEvent& b) { return a.timestamp > b.timestamp; });
        for (AgentEventType type : {AgentEventType::toolCall, AgentEventType::healingEvent}) {
            QList<AgentEvent> expected;
            for (const AgentEvent& e : all) {
                if (e.type == type && expected.size() < 10)
                    expected << e;
            }
            const QList<AgentEvent> found = f.store.query(type, std::nullopt, std::nullopt, 10);
            // QCOMPARE leaves the test on a mismatch, so the loop below cannot index past the end
            // of expected.
            QCOMPARE(found.size(), expected.size());
            for (int i = 0; i < found.size(); ++i)
                QCOMPARE(found.at(i).timestamp, expected.at(i).timestamp);
        }
    }

    void unreadableRowsAreSkippedNotTheWholeResult()
    {
        Fixture f;
        f.store.log(makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, 0, QStringLiteral("older")));
        // Sorts second by time, between newest at 20 and older at 0 seconds.
        f.insertRaw(QStringLiteral("FROM-A-NEWER-BUILD"), QStringLiteral("planStep"), kBase.addSecs(10));
        f.store.log(makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, 20, QStringLiteral("newest")));
        f.store.log(makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, -10, QStringLiteral("oldest")));

        LogCapture log;
        QStringList names;
        // The limit counts readable events. Four rows exist, and stopping after the first three
        // would lose oldest, because the unreadable row would use up one place.
        for (const AgentEvent& e : f.store.query(std::nullopt, std::nullopt, std::nullopt, 3))
            names << *e.toolName;
        QCOMPARE(names, (QStringList{"newest", "older", "oldest"}));
        QCOMPARE(log.count(kStorage, QStringLiteral("AgentEventStore: skipped 1 event rows")), 1);
        QCOMPARE(log.count(kStorage, QStringLiteral("Failed to query events")), 0);
    }

    void textFromOutsideIsStoredAsIs()
    {
        Fixture f;
        // The quotes would end an SQL string literal if the values were pasted into the statement.
        // Comparing the whole event afterwards shows that each field comes back unchanged.
        AgentEvent e = makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, 0,
                             QStringLiteral("x'); DROP TABLE events; --"));
        e.metadata = encodeEventMetadata({{"command", "rm -rf '/tmp/a b' \"; --"}});
        e.errorCode = QStringLiteral("%s%n ' OR 1=1");
        f.store.log(e);
        const QList<AgentEvent> found = f.store.query(AgentEventType::toolCall);
        QCOMPARE(found.size(), 1);
        QVERIFY(found.first() == e);
    }

    void toolStatsSumToolCallsByTool()
    {
        Fixture f;
        auto call = [&](const char* tool, qint64 at, std::optional<bool> ok, std::optional<double> duration,
                        std::optional<qint64> tokens = {}, std::optional<double> cost = {}) {
            AgentEvent e = makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, at,
                                 tool ? std::optional<QString>(QString::fromLatin1(tool)) : std::nullopt);
            e.outputStatus = ok;
            e.durationMs = duration;
            e.tokensUsed = tokens;
            e.cost = cost;
            f.store.log(e);
        };
        call("shell", 0, true, 100.0, 10, 0.5);
        call("shell", 10, false, std::nullopt, 5);
        call("shell", 20, std::nullopt, 300.0);
        call("read", 30, true, std::nullopt);
        call(nullptr, 40, true, 50.0);
        call("shell", -10, true, 999.0);  // before `since`
        // Has a counted tool name but is no tool call; including it would raise shell to 4 calls
        // and 2 successes.
        AgentEvent model = makeEvent(AgentEventType::apiCall, EventLogLevel::debug, 50, QStringLiteral("shell"));
        model.outputStatus = true;
        f.store.log(model);

        const QHash<QString, ToolCallStats> stats = f.store.toolStats(kBase);
        QCOMPARE(stats.keys().size(), 2);
        // Three calls from 0 to 20 seconds, the first exactly at the cutoff. One succeeded, as an
        // unknown status is not a success. The mean duration covers only calls that have one: (100
        // + 300) / 2 = 200. Tokens are 10 + 5 = 15, and the cost is 0.5.
        QCOMPARE(stats.value(QStringLiteral("shell")), (ToolCallStats{3, 1, 200.0, 15, 0.5}));
        QCOMPARE(stats.value(QStringLiteral("read")), (ToolCallStats{1, 1, 0.0, 0, 0.0}));
        // A cutoff after the last event gives an empty hash, not entries filled with zeros.
        QVERIFY(f.store.toolStats(kBase.addSecs(1000)).isEmpty());
    }

    void failedReadsAreLoggedAndGiveNothing()
    {
        Fixture f;
        f.store.log(makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, 0, QStringLiteral("shell")));
        // Without the table every later statement on events fails, while the database itself stays
        // open.
        f.database->dbPool().write([](SqliteDatabase& db) { db.execute(QStringLiteral("DROP TABLE events")); });
        LogCapture log;
        QVERIFY(f.store.query().isEmpty());
        QVERIFY(f.store.toolStats(kBase).isEmpty());
        f.store.log(makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, 0));
        QCOMPARE(log.count(kStorage, QStringLiteral("Failed to query events: ")), 1);
        QCOMPARE(log.count(kStorage, QStringLiteral("Failed to compute tool stats: ")), 1);
        QCOMPARE(log.count(kStorage, QStringLiteral("AgentEventStore: events cannot be stored")), 1);
    }

    void subscribersOnAnotherThreadSeeEachEventOnceInOrder()
    {
        Fixture f;
        QList<AgentEvent> events;
        for (int i = 0; i < 20; ++i)
            events << makeEvent(AgentEventType::toolCall, EventLogLevel::userFacing, i, QString::number(i));
        QObject receiver;  // lives on the main thread
        QList<AgentEvent> received;
        // The receiver belongs to the main thread, so a signal emitted on the writer thread is
        // queued and the lambda runs on the main thread. That is why received needs no lock.
        connect(&f.store, &AgentEventStore::eventPublisher, &receiver,
                [&](const AgentEvent& e) { received << e; });

        LoggingThread writer(f.store, events);
        writer.start();
        QVERIFY(writer.wait(10000));
        // Waiting for the thread does not deliver queued signals; QTRY_COMPARE runs the event loop
        // until all 20 have arrived or its timeout ends.
        QTRY_COMPARE(received.size(), events.size());
        QCOMPARE(ids(received), ids(events));
        QCOMPARE(f.rowCount(), qint64(events.size()));
    }
};

// The class with Q_OBJECT is defined in a source file, so its moc output is included below, after
// the class definition it needs.
TOVIMBLE_TEST(AgentEventStoreTest)
#include "AgentEventStoreTest.moc"
