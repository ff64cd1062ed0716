/*
 * Checks how agent events are turned into database rows and JSON and back again, and which stored
 * values are refused. Two builders supply the extremes, an event with no optional field set and
 * one with all of them, and the round-trip tests push both through a fresh database in a temporary
 * directory and through JSON objects. Bad input is written with raw SQL or edited into the JSON,
 * and the resulting error code is compared. Metadata texts and tool statistics have coding tests
 * of their own at the end.
 */
#include "storage/AgentDatabase.h"
#include "storage/AgentEvent.h"
#include "storage/AgentEventStore.h"

#include "TestRegistry.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

namespace {

// Leaves the optional fields unset, so they must become NULL in a row and missing keys in JSON.
// The 42 milliseconds show whether the fraction is padded, as .042 and not .42.
AgentEvent requiredOnly()
{
    AgentEvent event;
    event.id = QStringLiteral("0F8E9B4C-1D2A-4C3B-8E5F-6A7B8C9D0E1F");
    event.type = AgentEventType::toolCall;
    event.level = EventLogLevel::userFacing;
    event.timestamp = QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9, 42), QTimeZone::utc());
    return event;
}

// Starts from requiredOnly(), so id and timestamp are the same in both events. outputStatus holds
// false, which is a present value and must not be confused with an unset one.
AgentEvent everyField()
{
    AgentEvent event = requiredOnly();
    event.type = AgentEventType::apiCall;
    event.level = EventLogLevel::debug;
    event.toolName = QStringLiteral("anthropic");
    event.inputHash = QStringLiteral("h1");
    event.outputStatus = false;
    event.durationMs = 1234.5;
    event.tokensUsed = 9876;
    event.cost = 0.0125;
    event.errorCode = QStringLiteral("HTTP_429");
    event.metadata = QStringLiteral(R"({"model":"claude","startEpochMs":"1700000000000"})");
    event.conversationID = QStringLiteral("6B29FC40-CA47-1067-B31D-00DD010662DA");
    event.messageID = QStringLiteral("7C3AFC40-CA47-1067-B31D-00DD010662DB");
    return event;
}

} // namespace

class AgentEventTest : public QObject {
    Q_OBJECT

private slots:
    void rawTextsRoundTrip()
    {
        // The bound is the value of apiCall, so an enumerator added after it is not visited until
        // the bound moves.
        for (int i = 0; i <= int(AgentEventType::apiCall); ++i)
            QVERIFY(agentEventTypeFromString(toString(AgentEventType(i))) == AgentEventType(i));
        for (int i = 0; i <= int(EventLogLevel::skillEngine); ++i)
            QVERIFY(eventLogLevelFromString(toString(EventLogLevel(i))) == EventLogLevel(i));
        // A round trip alone would still pass if both directions were renamed together; the fixed
        // spellings catch that.
        QCOMPARE(toString(AgentEventType::workflowExecution), QStringLiteral("workflowExecution"));
        QCOMPARE(toString(EventLogLevel::userFacing), QStringLiteral("userFacing"));
        QVERIFY(!agentEventTypeFromString(QStringLiteral("ToolCall")));
        QVERIFY(!eventLogLevelFromString(QStringLiteral("info")));
    }

    void rowsRoundTrip_data()
    {
        QTest::addColumn<AgentEvent>("event");
        QTest::addColumn<QString>("storedTypes");
        // One type per column, in the order of the SELECT in the test: four required texts, then
        // ten NULLs.
        QTest::newRow("required only") << requiredOnly()
                                       << "text,text,text,text,null,null,null,null,null,null,null,null,null,null";
        QTest::newRow("every field") << everyField()
                                     << "text,text,text,text,text,text,integer,real,integer,real,text,text,text,text";
    }

    void rowsRoundTrip()
    {
        QFETCH(AgentEvent, event);
        QFETCH(QString, storedTypes);
        QTemporaryDir dir;
        AgentDatabase database(dir.filePath(QStringLiteral("agent.db")));
        database.dbPool().write([&](SqliteDatabase& db) { AgentEventStore::insertEvent(db, event); });
        database.dbPool().read([&](SqliteDatabase& db) {
            // typeof() gives the storage class SQLite really used. Reading through a converting
            // accessor would hide, for example, a number kept as text.
            SqliteStatement types = db.prepare(QStringLiteral(
                "SELECT typeof(id) || ',' || typeof(type) || ',' || typeof(level) || ',' || typeof(timestamp) || ',' || "
                "typeof(toolName) || ',' || typeof(inputHash) || ',' || typeof(outputStatus) || ',' || typeof(durationMs) "
                "|| ',' || typeof(tokensUsed) || ',' || typeof(cost) || ',' || typeof(errorCode) || ',' || "
                "typeof(metadata) || ',' || typeof(conversationID) || ',' || typeof(messageID), timestamp, outputStatus "
                "FROM events"));
            QVERIFY(types.step());
            QCOMPARE(types.text(0), storedTypes);
            QCOMPARE(types.text(1), QStringLiteral("2025-03-07 14:05:09.042"));
            // Asks whether the optional holds a value, not whether that value is true, so
            // everyField() with its false comes in here.
            if (event.outputStatus)
                QCOMPARE(types.int64(2), qint64(0));  // false is 0, not NULL

            // fromRow() is given a row selected with columnList(), so the two have to agree on the
            // columns and their order.
            SqliteStatement row = db.prepare(QStringLiteral("SELECT ") + AgentEvent::columnList() + QStringLiteral(" FROM events"));
            QVERIFY(row.step());
            const AgentEvent read = AgentEvent::fromRow(row);
            QVERIFY(read == event);
            QCOMPARE(read.outputStatus, event.outputStatus);
        });
    }

    void unreadableRowsAreRefused_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("timestamp");
        QTest::addColumn<int>("code");
        // Each row has a single bad value beside good ones, so the expected code can come from
        // that column alone.
        const QString time = QStringLiteral("2025-03-07 14:05:09.042");
        QTest::newRow("type in another case") << "ToolCall" << "userFacing" << time << int(AgentEventError::Code::unknownType);
        QTest::newRow("type of a newer build") << "planStep" << "userFacing" << time << int(AgentEventError::Code::unknownType);
        QTest::newRow("unknown level") << "toolCall" << "verbose" << time << int(AgentEventError::Code::unknownLevel);
        QTest::newRow("not a time") << "toolCall" << "debug" << "yesterday" << int(AgentEventError::Code::invalidTimestamp);
    }

    void unreadableRowsAreRefused()
    {
        QFETCH(QString, type);
        QFETCH(QString, level);
        QFETCH(QString, timestamp);
        QFETCH(int, code);
        QTemporaryDir dir;
        AgentDatabase database(dir.filePath(QStringLiteral("agent.db")));
        database.dbPool().write([&](SqliteDatabase& db) {
            // Raw SQL goes round insertEvent(), because a typed AgentEvent has no way to carry
            // these texts.
            db.prepare(QStringLiteral("INSERT INTO events (id, type, level, timestamp) VALUES ('X', ?, ?, ?)"))
                .bindAll(type, level, timestamp)
                .run();
            SqliteStatement row = db.prepare(QStringLiteral("SELECT ") + AgentEvent::columnList() + QStringLiteral(" FROM events"));
            QVERIFY(row.step());
            // Without the QFAIL, a row that reads without throwing would pass unnoticed.
            try {
                AgentEvent::fromRow(row);
                QFAIL("the row must not read as an event");
            } catch (const AgentEventError& error) {
                QCOMPARE(int(error.code()), code);
            }
        });
    }

    void jsonUsesTheFieldNamesAndOmitsAbsentOnes()
    {
        const QJsonObject minimal = requiredOnly().toJson();
        // QJsonObject keeps its keys sorted, so the expected list is alphabetical and not in the
        // order of the fields.
        QCOMPARE(minimal.keys(), (QStringList{"id", "level", "timestamp", "type"}));
        QCOMPARE(minimal.value(QStringLiteral("timestamp")).toString(), QStringLiteral("2025-03-07T14:05:09.042Z"));
        QVERIFY(AgentEvent::fromJson(minimal) == requiredOnly());

        const QJsonObject full = everyField().toJson();
        QCOMPARE(full.size(), 14);
        // A missing key would give an undefined value, which does not equal false, so this also
        // proves that the key was written.
        QCOMPARE(full.value(QStringLiteral("outputStatus")), QJsonValue(false));
        QCOMPARE(full.value(QStringLiteral("tokensUsed")), QJsonValue(9876));
        QVERIFY(AgentEvent::fromJson(full) == everyField());

        QJsonObject noID = minimal;
        noID.remove(QStringLiteral("id"));
        QJsonObject badType = minimal;
        badType.insert(QStringLiteral("type"), QStringLiteral("toolcall"));
        for (const auto& [json, code] : {std::pair{noID, AgentEventError::Code::missingField},
                                         std::pair{badType, AgentEventError::Code::unknownType}}) {
            try {
                AgentEvent::fromJson(json);
                QFAIL("must not decode");
            } catch (const AgentEventError& error) {
                QVERIFY(error.code() == code);
            }
        }
    }

    void eventsAreEqualOnlyWhenEveryFieldIs()
    {
        AgentEvent a = everyField();
        AgentEvent b = a;
        QVERIFY(a == b);
        b.messageID.reset();
        QVERIFY(!(a == b));
        // Undoes the reset, so that one millisecond is the only difference left for the second
        // comparison.
        b = a;
        b.timestamp = b.timestamp.addMSecs(1);
        QVERIFY(!(a == b));
    }

    void metadataDecodesOnlyObjectsOfTexts_data()
    {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<int>("size");
        QTest::newRow("absent") << std::optional<QString>() << 0;
        QTest::newRow("not JSON") << std::optional<QString>(QStringLiteral("depth=1")) << 0;
        QTest::newRow("array") << std::optional<QString>(QStringLiteral(R"(["1"])")) << 0;
        // One value that is not a text empties the whole result: "model" is dropped as well,
        // giving 0 and not 1.
        QTest::newRow("a number value") << std::optional<QString>(QStringLiteral(R"({"depth":1,"model":"m"})")) << 0;
        QTest::newRow("texts") << std::optional<QString>(QStringLiteral(R"({"depth":"1","model":"m"})")) << 2;
    }

    void metadataDecodesOnlyObjectsOfTexts()
    {
        QFETCH(std::optional<QString>, text);
        QFETCH(int, size);
        QCOMPARE(decodeEventMetadata(text).size(), size);
    }

    void metadataRoundTrips()
    {
        // The quote and the backslash need JSON escaping and the é needs its encoding kept, so a
        // plain joining of strings would not come back equal.
        const AgentEventMetadata metadata{{"startEpochMs", "1700000000000"}, {"shadow", "true"}, {"path", "a\"b\\c/é"}};
        const std::optional<QString> text = encodeEventMetadata(metadata);
        QVERIFY(text);
        QCOMPARE(decodeEventMetadata(text), metadata);
    }

    void toolStatsCodeUnderTheirFieldNames()
    {
        const ToolCallStats stats{3, 1, 200.5, 42, 0.25};
        const QJsonObject json = stats.toJson();
        QCOMPARE(json.keys(), (QStringList{"avgDurationMs", "callCount", "successCount", "totalCost", "totalTokens"}));
        QCOMPARE(ToolCallStats::fromJson(json), std::optional<ToolCallStats>(stats));
        // One of the five keys is not enough. The answer is then an empty optional, where
        // AgentEvent::fromJson() throws.
        QVERIFY(!ToolCallStats::fromJson(QJsonObject{{"callCount", 1}}));
    }
};

TOVIMBLE_TEST(AgentEventTest)
#include "AgentEventTest.moc"
