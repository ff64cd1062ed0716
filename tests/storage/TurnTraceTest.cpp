/*
 * Checks how agent events turn into the timed spans of one conversation turn. The first tests
 * convert single events with TurnTrace::spanFromEvent and look at times, numbers, names and copied
 * fields. The last two build a TurnTrace for one conversation and turn, filled from an event store
 * or by merging live events, and compare the order of its spans. Events come from turnEvent, which
 * gives them the shared ids and a time relative to kT, so a test changes only the fields it is
 * about.
 */
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "storage/TurnTrace.h"

#include "storage/PrivacyRegistry.h"
#include "core/UuidText.h"

#include "TestRegistry.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

namespace {

// A fixed moment in UTC keeps the expected times independent of the clock and the local time zone.
const QDateTime kT(QDate(2025, 3, 7), QTime(12, 0), QTimeZone::utc());
// The ids are random but stay the same for the whole run, so events and traces built in different
// places agree on them.
const QUuid kConversation = QUuid::createUuid();
const QUuid kTurn = QUuid::createUuid();

// The tool name is always set here, even when it is an empty string. A test that needs it absent
// has to overwrite the field afterwards. Each call makes a new event; to get a second version of
// the same one, copy it, as the live test does.
AgentEvent turnEvent(AgentEventType type, const QString& toolName, qint64 msAfterT = 0)
{
    AgentEvent e = AgentEvent::make(type, EventLogLevel::userFacing);
    e.timestamp = kT.addMSecs(msAfterT);
    e.toolName = toolName;
    e.conversationID = uuidText(kConversation);
    e.messageID = uuidText(kTurn);
    return e;
}

// Reduces spans to their display names in list order, so one comparison covers both which spans
// are present and how they are sorted.
QStringList names(const QList<TraceSpan>& spans)
{
    QStringList result;
    for (const TraceSpan& span : spans)
        result << span.displayName;
    return result;
}

} // namespace

// A slot ending in _data fills the table for the slot of the same name. QFETCH needs exactly the
// type given to addColumn, so the optional types must match in both places.
class TurnTraceTest : public QObject {
    Q_OBJECT

private slots:
    // The event's own timestamp counts as the end of the span, and the start lies the duration
    // before it. Readable epoch times in the metadata take precedence over both.
    void timesComeFromMetadataOrTheEvent_data()
    {
        QTest::addColumn<std::optional<QString>>("metadata");
        QTest::addColumn<std::optional<double>>("durationMs");
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QDateTime>("end");
        QTest::addColumn<double>("duration");
        using M = std::optional<QString>;
        using D = std::optional<double>;
        // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC, so this equals the
        // startEpochMs used below.
        const QDateTime epochStart = QDateTime(QDate(2023, 11, 14), QTime(22, 13, 20), QTimeZone::utc());
        const M times = M(QStringLiteral(R"({"startEpochMs":"1700000000000","endEpochMs":"1700000002500"})"));
        // The end is kT and the start is 1500 ms earlier.
        QTest::newRow("duration only") << M() << D(1500) << kT.addMSecs(-1500) << kT << 1500.0;
        QTest::newRow("nothing") << M() << D() << kT << kT << 0.0;
        QTest::newRow("epoch times") << times << D() << epochStart << epochStart.addMSecs(2500) << 2500.0;
        // The two times lie 2500 ms apart, yet the span keeps the event's 900 ms. The duration is
        // derived from the times only when the event has none.
        QTest::newRow("epoch times, duration wins") << times << D(900) << epochStart << epochStart.addMSecs(2500) << 900.0;
        // Both times are kept as given, but the duration becomes 0 instead of -2500.
        QTest::newRow("start after end")
            << M(QStringLiteral(R"({"startEpochMs":"1700000002500","endEpochMs":"1700000000000"})")) << D()
            << epochStart.addMSecs(2500) << epochStart << 0.0;
        // With only an end, the start is counted back from it: 2500 - 500 leaves 2000 ms after
        // epochStart.
        QTest::newRow("end only, duration back from it")
            << M(QStringLiteral(R"({"endEpochMs":"1700000002500"})")) << D(500) << epochStart.addMSecs(2000)
            << epochStart.addMSecs(2500) << 500.0;
        // A leading space is enough to make a time unreadable. Both ends then come from the event:
        // kT and 100 ms before it.
        QTest::newRow("unreadable times fall back")
            << M(QStringLiteral(R"({"startEpochMs":" 1700000000000","endEpochMs":"soon"})")) << D(100)
            << kT.addMSecs(-100) << kT << 100.0;
        // A floating-point parser could accept this word, so the row makes sure it never ends up
        // as a time.
        QTest::newRow("not a number falls back") << M(QStringLiteral(R"({"startEpochMs":"nan"})")) << D() << kT << kT << 0.0;
    }

    void timesComeFromMetadataOrTheEvent()
    {
        QFETCH(std::optional<QString>, metadata);
        QFETCH(std::optional<double>, durationMs);
        QFETCH(QDateTime, start);
        QFETCH(QDateTime, end);
        QFETCH(double, duration);
        AgentEvent e = turnEvent(AgentEventType::toolCall, QStringLiteral("shell"));
        e.metadata = metadata;
        e.durationMs = durationMs;
        const std::optional<TraceSpan> span = TurnTrace::spanFromEvent(e);
        QVERIFY(span);
        QCOMPARE(span->startTime, start);
        QCOMPARE(span->endTime, end);
        QCOMPARE(span->durationMs, duration);
    }

    // An unreadable depth becomes 0, just like a missing one, while an unreadable byte count stays
    // absent. This is why the expected depth is a plain number and the others are optional.
    void numbersInMetadataReadStrictly_data()
    {
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<qint64>("depth");
        QTest::addColumn<std::optional<qint64>>("inputBytes");
        QTest::addColumn<std::optional<QString>>("model");
        using B = std::optional<qint64>;
        using M = std::optional<QString>;
        QTest::newRow("texts") << R"({"depth":"2","inputBytes":"120","model":"m"})" << qint64(2) << B(120) << M("m");
        // Both signs are accepted: "-1" stays negative and "+7" reads as 7.
        QTest::newRow("signs") << R"({"depth":"-1","inputBytes":"+7"})" << qint64(-1) << B(7) << M();
        QTest::newRow("decimal point") << R"({"depth":"1.0"})" << qint64(0) << B() << M();
        QTest::newRow("leading space") << R"({"depth":" 1"})" << qint64(0) << B() << M();
        QTest::newRow("empty") << R"({"depth":""})" << qint64(0) << B() << M();
        QTest::newRow("trailing space") << R"({"inputBytes":"12 "})" << qint64(0) << B() << M();
        // The largest signed 64-bit value is 9223372036854775807. One more gives no value at all;
        // it is neither clamped nor wrapped around.
        QTest::newRow("past 64 bits") << R"({"inputBytes":"9223372036854775808"})" << qint64(0) << B() << M();
        // Metadata values must be JSON strings. A single bare number makes the whole object
        // unreadable, so the well-formed model and inputBytes are lost as well.
        QTest::newRow("a number hides every key") << R"({"depth":1,"model":"m","inputBytes":"5"})" << qint64(0) << B() << M();
    }

    void numbersInMetadataReadStrictly()
    {
        QFETCH(QString, metadata);
        QFETCH(qint64, depth);
        QFETCH(std::optional<qint64>, inputBytes);
        QFETCH(std::optional<QString>, model);
        AgentEvent e = turnEvent(AgentEventType::apiCall, QStringLiteral("anthropic"));
        e.metadata = metadata;
        const std::optional<TraceSpan> span = TurnTrace::spanFromEvent(e);
        QVERIFY(span);
        QCOMPARE(span->depth, depth);
        QCOMPARE(span->inputBytes, inputBytes);
        QCOMPARE(span->model, model);
    }

    // The rows pin down the order in which a name is chosen. For model requests an empty tool name
    // gives the generic label, then a model gives "llm: " and its name, and otherwise the tool
    // name is used.
    void kindsAndDisplayNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<std::optional<QString>>("toolName");
        QTest::addColumn<std::optional<QString>>("metadata");
        QTest::addColumn<QString>("displayName");  // empty: no span
        using S = std::optional<QString>;
        const S model = S(QStringLiteral(R"({"model":"claude-sonnet"})"));
        // The model in the metadata has no effect on a tool call; only model requests use it.
        QTest::newRow("tool call") << int(AgentEventType::toolCall) << S("shell") << model << "shell";
        QTest::newRow("model request") << int(AgentEventType::apiCall) << S("anthropic") << model << "llm: claude-sonnet";
        // The model only has to be present, not filled, so the name ends after the prefix and its
        // space.
        QTest::newRow("model request, empty model") << int(AgentEventType::apiCall) << S("anthropic")
                                                    << S(R"({"model":""})") << "llm: ";
        // The empty tool name wins over the model, which is why "claude-sonnet" does not appear.
        QTest::newRow("model request, empty tool name") << int(AgentEventType::apiCall) << S("") << model << "LLM Request";
        QTest::newRow("model request, no model") << int(AgentEventType::apiCall) << S("anthropic") << S() << "anthropic";
        QTest::newRow("memory") << int(AgentEventType::memoryAccess) << S() << S() << "Memory";
        QTest::newRow("healing") << int(AgentEventType::healingEvent) << S() << S() << "Self-Heal";
        // An empty tool name falls back to the generic label, as the absent ones do in the two
        // rows above.
        QTest::newRow("skill") << int(AgentEventType::skillInvocation) << S("") << S() << "Skill";
        // These types never give a span. They carry a usable tool name, so the missing span can
        // only be due to the type.
        for (AgentEventType type : {AgentEventType::toolResult, AgentEventType::userMessage, AgentEventType::error,
                                    AgentEventType::critique, AgentEventType::triggerFired})
            QTest::newRow(qPrintable(toString(type))) << int(type) << S("x") << S() << "";
    }

    void kindsAndDisplayNames()
    {
        QFETCH(int, type);
        QFETCH(std::optional<QString>, toolName);
        QFETCH(std::optional<QString>, metadata);
        QFETCH(QString, displayName);
        AgentEvent e = turnEvent(AgentEventType(type), QString());
        e.toolName = toolName;
        e.metadata = metadata;
        const std::optional<TraceSpan> span = TurnTrace::spanFromEvent(e);
        // Covers both directions: a span where none is expected fails, and so does a missing one.
        QCOMPARE(span.has_value(), !displayName.isEmpty());
        if (span) {
            QCOMPARE(span->displayName, displayName);
            // The fallback affects the display name only. The span's tool name stays as the event
            // had it, absent for "Memory" and empty for "Skill".
            QCOMPARE(span->toolName, toolName);
        }
    }

    void fieldsAreCopiedFromTheEvent()
    {
        AgentEvent e = turnEvent(AgentEventType::apiCall, QStringLiteral("anthropic"));
        // A status of false must arrive as a set value, distinct from an event that has no status.
        e.outputStatus = false;
        e.errorCode = QStringLiteral("HTTP_500");
        e.tokensUsed = 300;
        e.cost = 0.02;
        // The numbers are written as text because metadata holds strings; they come back as 64-bit
        // integers in the span.
        e.metadata = encodeEventMetadata({{"toolCallID", "call_1"}, {"provider", "anthropic"}, {"model", "m"},
                                          {"inputTokens", "200"}, {"outputTokens", "100"}, {"outputBytes", "9"}});
        const TraceSpan span = *TurnTrace::spanFromEvent(e);
        QCOMPARE(span.id, e.id);
        QVERIFY(span.kind == TraceSpanKind::apiCall);
        QCOMPARE(span.success, std::optional<bool>(false));
        QCOMPARE(span.errorCode, e.errorCode);
        QCOMPARE(span.totalTokens, std::optional<qint64>(300));
        QCOMPARE(span.cost, std::optional<double>(0.02));
        QCOMPARE(span.toolCallID, std::optional<QString>(QStringLiteral("call_1")));
        QCOMPARE(span.provider, std::optional<QString>(QStringLiteral("anthropic")));
        QCOMPARE(span.inputTokens, std::optional<qint64>(200));
        QCOMPARE(span.outputTokens, std::optional<qint64>(100));
        QCOMPARE(span.outputBytes, std::optional<qint64>(9));
        // Label and colour depend on the kind alone, so they are checked here without a span of
        // that kind.
        QCOMPARE(label(TraceSpanKind::subAgentSpawn), QStringLiteral("Sub-Agent"));
        QCOMPARE(color(TraceSpanKind::toolCall), QColor(200, 155, 60));
    }

    // Eight events are logged and four must come back. The rest differ in one respect each: a type
    // without spans, another turn, a differently written turn id, or no conversation.
    void loadKeepsTheTurnsSpansSortedByStart()
    {
        QTemporaryDir dir;
        auto database = std::make_shared<AgentDatabase>(dir.filePath(QStringLiteral("agent.db")));
        PrivacyRegistry privacy;
        AgentEventStore store(database, privacy);

        // Logged before the tool call with the same start, yet expected after it, so the result
        // cannot simply follow the order of logging.
        store.log(turnEvent(AgentEventType::apiCall, QStringLiteral("model-at-0"), 0));
        store.log(turnEvent(AgentEventType::toolCall, QStringLiteral("tool-at-0"), 0));
        store.log(turnEvent(AgentEventType::memoryAccess, QStringLiteral("memory-at-500"), 500));
        store.log(turnEvent(AgentEventType::toolCall, QStringLiteral("tool-at-1000"), 1000));
        store.log(turnEvent(AgentEventType::toolResult, QStringLiteral("result"), 200));
        AgentEvent otherTurn = turnEvent(AgentEventType::toolCall, QStringLiteral("other turn"), 100);
        otherTurn.messageID = uuidText(QUuid::createUuid());
        store.log(otherTurn);
        AgentEvent lowerCase = turnEvent(AgentEventType::toolCall, QStringLiteral("lower case"), 100);
        // The same id in lower case is not found: ids are matched as exact text, so events must be
        // stored in the form uuidText produces.
        lowerCase.messageID = lowerCase.messageID->toLower();
        store.log(lowerCase);
        AgentEvent noConversation = turnEvent(AgentEventType::toolCall, QStringLiteral("no conversation"), 100);
        // The turn id alone is not enough; an event without the conversation's id is left out even
        // though its messageID matches.
        noConversation.conversationID.reset();
        store.log(noConversation);

        TurnTrace trace(kConversation, kTurn);
        trace.loadSpans(store);
        // Equal starts keep the query order: tool calls before model requests.
        QCOMPARE(names(trace.spans()), (QStringList{"tool-at-0", "model-at-0", "memory-at-500", "tool-at-1000"}));
    }

    void liveEventsReplaceInPlaceOrInsertByStart()
    {
        // No store is involved: live events can be merged into a trace that was never loaded.
        TurnTrace trace(kConversation, kTurn);
        AgentEvent first = turnEvent(AgentEventType::toolCall, QStringLiteral("first"), 0);
        AgentEvent second = turnEvent(AgentEventType::toolCall, QStringLiteral("second"), 1000);
        // The later event is merged first, so the order checked below must come from the start
        // times and not from arrival.
        QVERIFY(trace.mergeLiveEvent(second));
        QVERIFY(trace.mergeLiveEvent(first));
        QCOMPARE(names(trace.spans()), (QStringList{"first", "second"}));

        // The finished call replaces its span where it is, though it now
        // starts after the other one.
        AgentEvent finished = first;
        // The copy keeps the id of the first event, and that is how the trace recognises the span
        // to replace. Without a duration its start is the new timestamp, 5000 ms after kT.
        finished.toolName = QStringLiteral("first, finished");
        finished.timestamp = kT.addMSecs(5000);
        QVERIFY(trace.mergeLiveEvent(finished));
        QCOMPARE(names(trace.spans()), (QStringList{"first, finished", "second"}));

        // A new span sorts the whole list again; with an equal start it goes
        // after the existing span.
        QVERIFY(trace.mergeLiveEvent(turnEvent(AgentEventType::apiCall, QStringLiteral("same start"), 1000)));
        // The starts are now 1000, 1000 and 5000 ms after kT, so the replaced span moves to the
        // end only with this insertion.
        QCOMPARE(names(trace.spans()), (QStringList{"second", "same start", "first, finished"}));

        // Refused events return false and leave the list alone, one for its foreign turn id and
        // the next because its type has no span. The count of 3 below confirms that neither
        // slipped in.
        AgentEvent otherTurn = turnEvent(AgentEventType::toolCall, QStringLiteral("other"), 0);
        otherTurn.messageID = uuidText(QUuid::createUuid());
        QVERIFY(!trace.mergeLiveEvent(otherTurn));
        QVERIFY(!trace.mergeLiveEvent(turnEvent(AgentEventType::critique, QStringLiteral("critique"), 0)));
        QCOMPARE(trace.spans().size(), 3);
    }
};

TOVIMBLE_TEST(TurnTraceTest)
#include "TurnTraceTest.moc"
