/*
 * Checks how spans and a pair of conversation and turn ids become an OTLP JSON document, and how
 * that document reaches disk. The tests work from the inside out: ids and times first, then one
 * span's JSON object, then the whole document, then saving it and naming the file. They start from
 * minimalSpan, change the fields that matter to them, and read the attribute list back through
 * attributeKeys and attributeValue. The slots share only constants and helpers, so they don't
 * depend on the order they run in.
 */
#include "storage/OtlpTraceExport.h"

#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <limits>

namespace {

// A whole second, so expected nanosecond strings read as 1700000000 followed by nine digits of
// fraction: 123 ms later is 1700000000123000000.
const QDateTime kStart(QDate(2023, 11, 14), QTime(22, 13, 20), QTimeZone::utc());  // 1,700,000,000 s

// Sets only what a plain span needs, so an export of it shows the fewest attributes and a status
// code of 0. The end is 2.5 s after the start, well clear of the one-millisecond minimum length.
TraceSpan minimalSpan()
{
    TraceSpan span;
    span.id = QStringLiteral("0F8E9B4C-1D2A-4C3B-8E5F-6A7B8C9D0E1F");
    span.kind = TraceSpanKind::toolCall;
    span.displayName = QStringLiteral("shell");
    span.startTime = kStart;
    span.endTime = kStart.addMSecs(2500);
    return span;
}

QStringList attributeKeys(const QJsonObject& span)
{
    QStringList keys;
    for (const QJsonValue& attribute : span.value(QStringLiteral("attributes")).toArray())
        keys << attribute.toObject().value(QStringLiteral("key")).toString();
    return keys;
}

// Returns the inner value object, such as the one holding intValue "-1", so a comparison covers
// the type tag along with the value. A missing key gives an empty object, which can't match an
// expected one with content.
QJsonObject attributeValue(const QJsonObject& span, const QString& key)
{
    for (const QJsonValue& attribute : span.value(QStringLiteral("attributes")).toArray()) {
        if (attribute.toObject().value(QStringLiteral("key")).toString() == key)
            return attribute.toObject().value(QStringLiteral("value")).toObject();
    }
    return {};
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class OtlpTraceExportTest : public QObject {
    Q_OBJECT

private slots:
    // The trace id is the XOR of the two UUIDs, written as 32 lower-case hex digits without
    // dashes. a and b differ only in the last byte, and 01 XOR 03 is 02, hence 31 zeros and a 2.
    // Equal ids cancel out, and an all-zero UUID leaves the other one unchanged.
    void traceIdMixesTheTwoIds()
    {
        const QUuid a(QStringLiteral("{12345678-9ABC-DEF0-1234-56789ABCDE01}"));
        const QUuid b(QStringLiteral("{12345678-9ABC-DEF0-1234-56789ABCDE03}"));
        QCOMPARE(OtlpTraceExport::otlpTraceID(a, b), QString(31, QLatin1Char('0')) + QLatin1Char('2'));
        QCOMPARE(OtlpTraceExport::otlpTraceID(a, a), QString(32, QLatin1Char('0')));
        const QUuid c(QStringLiteral("{00000000-0000-0000-0000-000000000000}"));
        QCOMPARE(OtlpTraceExport::otlpTraceID(a, c), QStringLiteral("123456789abcdef0123456789abcde01"));
    }

    // An id that is a UUID gives its first 16 hex digits in lower case, so both spellings of the
    // same UUID land on 0f8e9b4c1d2a4c3b. Other text, even when empty, must still give 16 digits,
    // and the same ones on each run.
    void spanIds_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("spanID");
        QTest::newRow("UUID") << "0F8E9B4C-1D2A-4C3B-8E5F-6A7B8C9D0E1F" << "0f8e9b4c1d2a4c3b";
        QTest::newRow("UUID in lower case") << "0f8e9b4c-1d2a-4c3b-8e5f-6a7b8c9d0e1f" << "0f8e9b4c1d2a4c3b";
        QTest::newRow("other text") << "call_1" << "970624995ebfe0a9";
        QTest::newRow("empty") << "" << "cbf29ce484222325";
        // The value starts with two zero digits, so a conversion that printed the number without
        // padding would give 14 digits and fail here.
        QTest::newRow("leading zeros kept") << "span-6800" << "003c581c31b786fa";
    }

    void spanIds()
    {
        QFETCH(QString, id);
        QFETCH(QString, spanID);
        QCOMPARE(OtlpTraceExport::otlpSpanID(id), spanID);
    }

    // Qt Test calls this before the slot of the same name, which then runs once for each row.
    void timesAreNanosecondsAndLastAtLeastAMillisecond_data()
    {
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QDateTime>("end");
        QTest::addColumn<QString>("startNanos");
        QTest::addColumn<QString>("endNanos");
        QTest::newRow("ordinary") << kStart.addMSecs(123) << kStart.addMSecs(2500) << "1700000000123000000"
                                  << "1700000002500000000";
        // Without a later end, the end becomes the start plus 1 ms, or 1,000,000 ns. The next two
        // rows reach the same result from an end 5 s too early and from an invalid one.
        QTest::newRow("end equals start") << kStart << kStart << "1700000000000000000" << "1700000000001000000";
        QTest::newRow("end before start") << kStart << kStart.addSecs(-5) << "1700000000000000000" << "1700000000001000000";
        QTest::newRow("no end") << kStart << QDateTime() << "1700000000000000000" << "1700000000001000000";
        // Both instants lie before the epoch and are held at 0; the minimum length then moves the
        // end to 1,000,000 ns, although the span really lasted 30 minutes.
        QTest::newRow("before 1970") << QDateTime(QDate(1969, 12, 31), QTime(23, 0), QTimeZone::utc())
                                     << QDateTime(QDate(1969, 12, 31), QTime(23, 30), QTimeZone::utc()) << "0"
                                     << "1000000";
        // Unsigned 64-bit nanoseconds end at 18446744073709551615, so the last whole millisecond
        // is number 18446744073709. The end is held there and the start one millisecond below,
        // which leaves room for the minimum length without wrapping round.
        QTest::newRow("past 64 bits") << QDateTime(QDate(2600, 1, 1), QTime(0, 0), QTimeZone::utc())
                                      << QDateTime(QDate(2601, 1, 1), QTime(0, 0), QTimeZone::utc())
                                      << "18446744073708000000" << "18446744073709000000";
    }

    void timesAreNanosecondsAndLastAtLeastAMillisecond()
    {
        QFETCH(QDateTime, start);
        QFETCH(QDateTime, end);
        QFETCH(QString, startNanos);
        QFETCH(QString, endNanos);
        TraceSpan span = minimalSpan();
        span.startTime = start;
        span.endTime = end;
        const std::optional<QJsonObject> object = OtlpTraceExport::otlpSpan(span, QString(32, QLatin1Char('0')));
        QVERIFY(object);
        // toString gives an empty string for a JSON number, so these comparisons also require the
        // times to be written as strings.
        QCOMPARE(object->value(QStringLiteral("startTimeUnixNano")).toString(), startNanos);
        QCOMPARE(object->value(QStringLiteral("endTimeUnixNano")).toString(), endNanos);
        QVERIFY(endNanos.toULongLong() <= std::numeric_limits<quint64>::max());
    }

    // A missing end can be derived from the start, but nothing can stand in for a missing start.
    // otlpSpan returns no value, and the export drops that span while keeping its neighbour.
    void spanWithoutAValidStartIsLeftOut()
    {
        TraceSpan broken = minimalSpan();
        broken.id = QStringLiteral("broken");
        broken.startTime = QDateTime();
        QVERIFY(!OtlpTraceExport::otlpSpan(broken, QString(32, QLatin1Char('0'))));

        const QJsonDocument document = QJsonDocument::fromJson(
            OtlpTraceExport::exportOTLP({minimalSpan(), broken}, QUuid::createUuid(), QUuid::createUuid()));
        const QJsonArray spans = document.object()[QStringLiteral("resourceSpans")][0][QStringLiteral("scopeSpans")][0]
                                     [QStringLiteral("spans")]
                                         .toArray();
        QCOMPARE(spans.size(), 1);
    }

    void attributesFollowTheSpansFields()
    {
        const QString traceID(32, QLatin1Char('0'));
        const QJsonObject minimal = *OtlpTraceExport::otlpSpan(minimalSpan(), traceID);
        // Kind and depth are written even for the bare span; the other attributes appear only once
        // their field is set.
        QCOMPARE(attributeKeys(minimal), (QStringList{"tovimble.span.kind", "tovimble.depth"}));
        QCOMPARE(minimal.keys(), (QStringList{"attributes", "endTimeUnixNano", "kind", "name", "spanId",
                                              "startTimeUnixNano", "status", "traceId"}));
        QCOMPARE(minimal.value(QStringLiteral("kind")).toInt(), 1);
        QCOMPARE(minimal.value(QStringLiteral("status")).toObject(), (QJsonObject{{"code", 0}}));
        QCOMPARE(attributeValue(minimal, QStringLiteral("tovimble.span.kind")), (QJsonObject{{"stringValue", "Tool Call"}}));

        TraceSpan full = minimalSpan();
        full.kind = TraceSpanKind::apiCall;
        // Set but null differs from unset: the attribute is still written, with an empty string as
        // its value.
        full.toolName = QString();
        full.depth = -1;
        full.success = true;
        // Paired with success to show that the two are independent: success alone picks the status
        // code, while the error code supplies the status message and an attribute.
        full.errorCode = QStringLiteral("E1");
        full.inputBytes = 1;
        full.outputBytes = 2;
        full.inputTokens = 3;
        full.outputTokens = 4;
        full.totalTokens = 7;
        full.cost = 0.5;
        full.provider = QStringLiteral("anthropic");
        full.model = QStringLiteral("m");
        full.toolCallID = QStringLiteral("call_1");
        const QJsonObject object = *OtlpTraceExport::otlpSpan(full, traceID);
        QCOMPARE(attributeKeys(object),
                 (QStringList{"tovimble.span.kind", "tovimble.depth", "tool.name", "input.bytes", "output.bytes",
                              "tokens.input", "tokens.output", "tokens.total", "cost.usd", "llm.provider", "llm.model",
                              "tool.call.id", "error.code"}));
        QCOMPARE(attributeValue(object, QStringLiteral("tovimble.depth")), (QJsonObject{{"intValue", "-1"}}));
        QCOMPARE(attributeValue(object, QStringLiteral("cost.usd")), (QJsonObject{{"doubleValue", 0.5}}));
        QCOMPARE(attributeValue(object, QStringLiteral("tool.name")), (QJsonObject{{"stringValue", ""}}));
        QCOMPARE(object.value(QStringLiteral("status")).toObject(), (QJsonObject{{"code", 1}, {"message", "E1"}}));

        full.success = false;
        // JSON has no NaN, so the cost attribute has to drop out altogether. Turning success to
        // false moves the status code from 1 to 2.
        full.cost = std::numeric_limits<double>::quiet_NaN();
        const QJsonObject failed = *OtlpTraceExport::otlpSpan(full, traceID);
        QCOMPARE(failed.value(QStringLiteral("status")).toObject().value(QStringLiteral("code")).toInt(), 2);
        QVERIFY(!attributeKeys(failed).contains(QStringLiteral("cost.usd")));
    }

    void documentIsValidOtlpJson()
    {
        const QUuid conversation = QUuid::createUuid();
        const QUuid turn = QUuid::createUuid();
        TraceSpan second = minimalSpan();
        second.id = QStringLiteral("not-a-uuid");
        const QByteArray bytes = OtlpTraceExport::exportOTLP({minimalSpan(), second}, conversation, turn);
        QVERIFY(bytes.contains("\n    "));  // pretty-printed

        QJsonParseError error;
        const QJsonObject document = QJsonDocument::fromJson(bytes, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(document.keys(), QStringList{"resourceSpans"});
        const QJsonArray resourceSpans = document.value(QStringLiteral("resourceSpans")).toArray();
        QCOMPARE(resourceSpans.size(), 1);
        const QJsonObject resource = resourceSpans[0].toObject().value(QStringLiteral("resource")).toObject();
        // The array is compared whole, so its order counts. The ids here are upper case with
        // dashes, unlike the bare lower-case digits of traceId.
        QCOMPARE(resource.value(QStringLiteral("attributes")).toArray(),
                 (QJsonArray{
                     OtlpTraceExport::otlpAttribute(QStringLiteral("service.name"), QStringLiteral("tovimble-agent")),
                     OtlpTraceExport::otlpAttribute(QStringLiteral("tovimble.conversation.id"),
                                                    conversation.toString(QUuid::WithoutBraces).toUpper()),
                     OtlpTraceExport::otlpAttribute(QStringLiteral("tovimble.turn.id"),
                                                    turn.toString(QUuid::WithoutBraces).toUpper()),
                 }));
        const QJsonArray scopeSpans = resourceSpans[0].toObject().value(QStringLiteral("scopeSpans")).toArray();
        QCOMPARE(scopeSpans.size(), 1);
        QCOMPARE(scopeSpans[0].toObject().value(QStringLiteral("scope")).toObject(),
                 (QJsonObject{{"name", "tovimble.agent.trace"}, {"version", "1.0.0"}}));
        const QJsonArray spans = scopeSpans[0].toObject().value(QStringLiteral("spans")).toArray();
        QCOMPARE(spans.size(), 2);
        const QRegularExpression traceHex(QStringLiteral("^[0-9a-f]{32}$"));
        const QRegularExpression spanHex(QStringLiteral("^[0-9a-f]{16}$"));
        const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
        for (const QJsonValue& value : spans) {
            const QJsonObject span = value.toObject();
            QCOMPARE(span.value(QStringLiteral("traceId")).toString(), OtlpTraceExport::otlpTraceID(conversation, turn));
            QVERIFY(traceHex.match(span.value(QStringLiteral("traceId")).toString()).hasMatch());
            QVERIFY(spanHex.match(span.value(QStringLiteral("spanId")).toString()).hasMatch());
            QVERIFY(digits.match(span.value(QStringLiteral("startTimeUnixNano")).toString()).hasMatch());
            QVERIFY(digits.match(span.value(QStringLiteral("endTimeUnixNano")).toString()).hasMatch());
        }

        // An export without spans keeps the full nesting around an empty array. Comparing with a
        // QJsonValue tells that apart from a missing key, which toArray would also turn into an
        // empty array.
        const QJsonObject empty = QJsonDocument::fromJson(OtlpTraceExport::exportOTLP({}, conversation, turn)).object();
        QCOMPARE(empty[QStringLiteral("resourceSpans")][0][QStringLiteral("scopeSpans")][0][QStringLiteral("spans")],
                 QJsonValue(QJsonArray()));
    }

    // Each refusal is followed by a look at the disk, because throwing is only half of the rule: a
    // failed save must also leave the folder's files as they were.
    void savingIsAtomicAndRefusesAnEmptyDocument()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("trace.json"));
        const QByteArray document = OtlpTraceExport::exportOTLP({minimalSpan()}, QUuid::createUuid(), QUuid::createUuid());
        OtlpTraceExport::save(path, document);
        QCOMPARE(readFile(path), document);

        // A document that could not be encoded is reported; the earlier file
        // stays as it was.
        try {
            OtlpTraceExport::save(path, QByteArray());
            QFAIL("an empty document must not be saved");
        } catch (const OtlpExportError& error) {
            QVERIFY(error.code() == OtlpExportError::Code::encodingFailed);
        }
        QCOMPARE(readFile(path), document);
        try {
            OtlpTraceExport::save(dir.filePath(QStringLiteral("new.json")), QByteArray());
            QFAIL("an empty document must not be saved");
        } catch (const OtlpExportError&) {
        }
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("new.json"))));

        try {
            // save doesn't create the folder; it reports writeFailed. Only the fixed start of the
            // message is compared, leaving the reason after it free to vary.
            OtlpTraceExport::save(dir.filePath(QStringLiteral("missing/trace.json")), document);
            QFAIL("a missing folder must fail");
        } catch (const OtlpExportError& error) {
            QVERIFY(error.code() == OtlpExportError::Code::writeFailed);
            QVERIFY(error.message().startsWith(QStringLiteral("Could not save the trace: ")));
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"trace.json"});  // no temporary left behind
    }

    void suggestedFileNameUsesTheTurnsFirstGroup()
    {
        QCOMPARE(OtlpTraceExport::suggestedFileName(QUuid(QStringLiteral("{1a2b3c4d-0000-4000-8000-000000000000}"))),
                 QStringLiteral("trace-1A2B3C4D.json"));
    }
};

// Q_OBJECT sits in a .cpp here, so the moc output has to be included in this same file, and below
// the class, because it needs the full definition.
TOVIMBLE_TEST(OtlpTraceExportTest)
#include "OtlpTraceExportTest.moc"
