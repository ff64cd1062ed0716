/*
 * Tests the JSON messages exchanged with a daemon: how they are written, how strictly they are
 * read, how they are framed and how a partly received envelope is scanned. The fixtures at the top
 * build sample values, and the helpers push them through the encoder and decoder, or hand raw JSON
 * straight to the decoder so that malformed shapes can be tried. Round trips prove that writer and
 * reader agree with each other, while the fixed wire texts pin the format itself, which a matching
 * mistake on both sides would otherwise hide. The two table-driven tests take their rows from the
 * slot of the same name ending in _data.
 */
#include "core/JsonDecoding.h"
#include "daemon/DaemonMessages.h"
#include "daemon/UnixSocket.h"

#include "TestRegistry.h"

#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

// A whole second in UTC, because timestamps go over the wire without fractions; a value with
// milliseconds would come back different and break the equality checks.
const QDateTime kWhen = QDateTime::fromString(u"2026-03-01T14:05:09Z"_s, Qt::ISODate);

// Both ids are random, so two calls give two different tasks. A test that needs the same summary
// twice has to keep the first one.
DaemonTaskSummary sampleSummary()
{
    return DaemonTaskSummary{QUuid::createUuid(), u"Tidy / sort"_s, DaemonTaskState::running, QUuid::createUuid(),
                             u"Chat"_s, kWhen, kWhen.addSecs(3), 0.75, 3, 4, 1};
}

// The fractional values here, 12.5 and 0.5, are exact in binary, so comparing them with == after a
// trip through JSON text is sound.
DaemonStatus sampleStatus()
{
    return DaemonStatus{true, 4242, kWhen, 12.5, 1, 2, 3, 0.5, 120, false, 1};
}

SubmitTaskPayload samplePayload()
{
    return SubmitTaskPayload{QUuid::createUuid(), u"Title"_s, u"Do it"_s, {u"a"_s, u"b"_s}, QUuid::createUuid(),
                             u"Conversation"_s, 1.5, true};
}

// Goes through the real bytes, not just the JSON objects, so escaping and number formatting are
// covered too. An exception from either side reaches the caller.
DaemonEnvelope roundTrip(const DaemonEnvelope& envelope)
{
    return daemonJSONDecoder().decode(daemonJSONEncoder().encode(envelope));
}

// Wraps a request value, well formed or not, in an otherwise valid envelope, so that a decoding
// failure can only come from the request. QUuid::toString gives lower-case digits, so these
// envelopes also carry a lower-case correlationID.
QJsonObject requestEnvelope(const QJsonValue& request)
{
    return QJsonObject{{u"protocolVersion"_s, 1}, {u"correlationID"_s, QUuid::createUuid().toString(QUuid::WithoutBraces)},
                       {u"request"_s, request}};
}

// Skips the encoder, which could not produce the malformed shapes the reading tests need.
DaemonEnvelope decodeObject(const QJsonObject& object)
{
    return daemonJSONDecoder().decode(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

// Qt Test runs each private slot as a test of its own, except those ending in _data, which supply
// rows. A failed QCOMPARE or QVERIFY ends the current slot, so checks after it do not run for that
// row.
class DaemonProtocolTest : public QObject {
    Q_OBJECT

private slots:
    // Every message kind survives the writer and the reader unchanged.
    void everyMessageRoundTrips()
    {
        const QUuid task = QUuid::createUuid();
        DaemonTaskDetail detail{sampleSummary(), u"req"_s, {u"g"_s}, {{kWhen, u"line"_s}}, u"boom"_s};
        QList<DaemonEnvelope> envelopes;
        for (const DaemonRequest& request :
             {DaemonRequest{DaemonRequest::Kind::ping}, DaemonRequest{DaemonRequest::Kind::shutdown},
              DaemonRequest::submitTask(samplePayload()), DaemonRequest::withTask(DaemonRequest::Kind::stopTask, task),
              DaemonRequest::withTask(DaemonRequest::Kind::taskDetail, task)}) {
            DaemonEnvelope envelope;
            // Requests carry a token while the responses and notifications below leave it unset,
            // so the round trip covers an envelope both with and without one.
            envelope.token = u"secret"_s;
            envelope.correlationID = QUuid::createUuid();
            envelope.request = request;
            envelopes.append(envelope);
        }
        QList<DaemonResponse> responses;
        DaemonResponse pong{DaemonResponse::Kind::pong};
        pong.uptime = 3.25;
        DaemonResponse status{DaemonResponse::Kind::status};
        status.status = sampleStatus();
        DaemonResponse list{DaemonResponse::Kind::taskList};
        // Two summaries with different ids, so a reader that dropped, repeated or reordered list
        // entries would fail the comparison.
        list.tasks = {sampleSummary(), sampleSummary()};
        DaemonResponse stopped{DaemonResponse::Kind::taskStopped};
        stopped.taskID = task;
        DaemonResponse detailed{DaemonResponse::Kind::taskDetail};
        detailed.detail = detail;
        responses << pong << status << list << stopped << detailed << DaemonResponse::of(DaemonResponse::Kind::subscribed)
                  << DaemonResponse::failure(DaemonError::unknownTask(task));
        for (const DaemonResponse& response : responses) {
            DaemonEnvelope envelope;
            envelope.correlationID = QUuid::createUuid();
            envelope.response = response;
            envelopes.append(envelope);
        }
        DaemonNotification changed{DaemonNotification::Kind::taskStateChanged, sampleSummary()};
        DaemonNotification logLine{DaemonNotification::Kind::taskLogLine};
        logLine.taskID = task;
        logLine.line = u"hello"_s;
        logLine.timestamp = kWhen;
        DaemonNotification completed{DaemonNotification::Kind::taskCompleted};
        completed.taskID = task;
        // The optional text is set here and left unset in wireForm, which expects no key for it,
        // so both forms are covered.
        completed.summaryText = u"done"_s;
        DaemonNotification failed{DaemonNotification::Kind::taskFailed};
        failed.taskID = task;
        failed.error = u"bad"_s;
        DaemonNotification daemonState{DaemonNotification::Kind::daemonStateChanged};
        daemonState.status = sampleStatus();
        for (const DaemonNotification& notification : {changed, logLine, completed, failed, daemonState}) {
            DaemonEnvelope envelope;
            envelope.correlationID = QUuid::createUuid();
            envelope.notification = notification;
            envelopes.append(envelope);
        }
        for (const DaemonEnvelope& envelope : std::as_const(envelopes))
            QCOMPARE(roundTrip(envelope), envelope);
    }

    // The exact wire form of a few messages.
    void wireForm()
    {
        // Given in lower case on purpose: the expected texts below hold the same id in upper case,
        // both as a JSON value and inside the error message.
        const QUuid task = QUuid::fromString(u"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"_s);
        DaemonEnvelope envelope;
        envelope.correlationID = task;
        envelope.response = DaemonResponse::failure(DaemonError::unknownTask(task));
        const QJsonObject written = QJsonDocument::fromJson(daemonJSONEncoder().encode(envelope)).object();
        // Comparing objects ignores the order of keys; the byte comparison further down is what
        // pins the order. The error sits under "_0", the key used for a case's single unnamed
        // value.
        QCOMPARE(written, (QJsonObject{
                              {u"protocolVersion"_s, 1},
                              {u"correlationID"_s, u"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"_s},
                              {u"response"_s, QJsonObject{{u"error"_s, QJsonObject{{u"_0"_s, QJsonObject{
                                  {u"code"_s, u"unknownTask"_s},
                                  {u"message"_s, u"No task with id E621E1F8-C36C-495A-93FC-0C247A3E6E5F"_s}}}}}}},
                          }));
        // No token, no nulls; compact; a slash in a text goes out escaped.
        DaemonEnvelope done;
        done.correlationID = task;
        DaemonNotification completed{DaemonNotification::Kind::taskCompleted};
        completed.taskID = task;
        DaemonNotification logLine{DaemonNotification::Kind::taskLogLine};
        logLine.taskID = task;
        logLine.line = u"a/b//c/"_s;
        // 750 ms past the second tells cutting from rounding: the written text must stay at
        // 14:05:09Z, where rounding would give 14:05:10Z. Reading it back therefore yields kWhen,
        // not the time that was set.
        logLine.timestamp = QDateTime::fromMSecsSinceEpoch(kWhen.toMSecsSinceEpoch() + 750, Qt::UTC);
        done.notification = completed;
        // Pins the exact bytes: keys in alphabetical order, no blanks, upper-case ids, and no
        // entry for the unset token or summary text.
        QCOMPARE(daemonJSONEncoder().encode(done),
                 QByteArray(R"({"correlationID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","notification":{"taskCompleted":{"taskID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}},"protocolVersion":1})"));
        done.notification = logLine;
        const QByteArray json = daemonJSONEncoder().encode(done);
        // In the raw string the backslashes are literal, so each of the four slashes in a/b//c/
        // must be preceded by one, including the two that stand side by side.
        QVERIFY2(json.contains(R"("line":"a\/b\/\/c\/")"), json.constData());
        QVERIFY2(json.contains(R"("timestamp":"2026-03-01T14:05:09Z")"), json.constData());
        QCOMPARE(daemonJSONDecoder().decode(json).notification->timestamp, kWhen);
        // A status of "status" under "request" is empty, under "response" it holds "_0".
        QCOMPARE(DaemonRequest{DaemonRequest::Kind::status}.toJson(), (QJsonObject{{u"status"_s, QJsonObject()}}));
        DaemonResponse status{DaemonResponse::Kind::status};
        status.status = sampleStatus();
        QVERIFY(status.toJson().value(u"status"_s).toObject().contains(u"_0"_s));
    }

    void requestReading_data()
    {
        QTest::addColumn<QJsonValue>("request");
        QTest::addColumn<int>("kind");  // -1: fails
        // A part of the failure's message, looked at only in rows whose kind is -1. Matching a
        // part leaves the rest of the wording free to change.
        QTest::addColumn<QString>("error");
        // The same message covers no known case and more than one, since only names the reader
        // knows are counted.
        const QString keys = u"Invalid number of keys found, expected one."_s;
        QTest::newRow("ping") << QJsonValue(QJsonObject{{u"ping"_s, QJsonObject()}}) << int(DaemonRequest::Kind::ping) << QString();
        QTest::newRow("ping with extras")
            << QJsonValue(QJsonObject{{u"ping"_s, QJsonObject{{u"x"_s, 1}}}}) << int(DaemonRequest::Kind::ping) << QString();
        // An unknown name is skipped, not refused: bogus beside listTasks leaves one known case
        // and reads, while bogus alone, further down, leaves none and fails.
        QTest::newRow("unknown beside a case")
            << QJsonValue(QJsonObject{{u"bogus"_s, QJsonObject()}, {u"listTasks"_s, QJsonObject()}})
            << int(DaemonRequest::Kind::listTasks) << QString();
        QTest::newRow("empty") << QJsonValue(QJsonObject()) << -1 << keys;
        QTest::newRow("two cases")
            << QJsonValue(QJsonObject{{u"ping"_s, QJsonObject()}, {u"status"_s, QJsonObject()}}) << -1 << keys;
        QTest::newRow("no case") << QJsonValue(QJsonObject{{u"bogus"_s, QJsonObject()}}) << -1 << keys;
        // Failures inside a case name the place as a dotted path from the envelope's top level,
        // here down to the missing key.
        QTest::newRow("stop without id") << QJsonValue(QJsonObject{{u"stopTask"_s, QJsonObject()}}) << -1
                                         << u"request.stopTask.taskID"_s;
        // The payload itself is complete but lies directly under submitTask instead of one level
        // deeper under "_0", so the path names the missing wrapper.
        QTest::newRow("submit without _0")
            << QJsonValue(QJsonObject{{u"submitTask"_s, samplePayload().toJson()}}) << -1 << u"request.submitTask._0"_s;
        QTest::newRow("case not an object") << QJsonValue(QJsonObject{{u"ping"_s, 1}}) << -1 << u"request.ping"_s;
        QTest::newRow("lower-case id")
            << QJsonValue(QJsonObject{{u"taskDetail"_s, QJsonObject{{u"taskID"_s, u"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"_s}}}})
            << int(DaemonRequest::Kind::taskDetail) << QString();
    }

    void requestReading()
    {
        QFETCH(QJsonValue, request);
        QFETCH(int, kind);
        QFETCH(QString, error);
        // One body serves both sorts of row. A row meant to fail that decodes is stopped by the
        // first check, and a row meant to read that throws is stopped in the handler, which prints
        // the decoder's message. Only JsonDecodeError is handled, so an exception of another type
        // also fails the test.
        try {
            const DaemonEnvelope envelope = decodeObject(requestEnvelope(request));
            QVERIFY2(kind >= 0, "read where it should fail");
            QCOMPARE(int(envelope.request->kind), kind);
        } catch (const JsonDecodeError& failure) {
            QVERIFY2(kind < 0, qPrintable(failure.message()));
            QVERIFY2(failure.message().contains(error), qPrintable(failure.message()));
        }
    }

    // A submission without any one of its eight keys is refused whole.
    void payloadNeedsEveryKey()
    {
        const QJsonObject whole = samplePayload().toJson();
        // Shows that the complete object reads; without this, the refusals below could come from
        // some other fault in the sample.
        QCOMPARE(SubmitTaskPayload::fromJson(whole).title, u"Title"_s);
        for (const QString& key : whole.keys()) {
            // Starts again from the complete object each time, so exactly one key is missing per
            // attempt.
            QJsonObject missing = whole;
            missing.remove(key);
            QVERIFY_THROWS_EXCEPTION(JsonDecodeError, SubmitTaskPayload::fromJson(missing));
        }
        // Extra keys are ignored, in contrast to missing ones: the result equals the one read
        // without them.
        QJsonObject extra = whole;
        extra.insert(u"unknown"_s, true);
        QCOMPARE(SubmitTaskPayload::fromJson(extra), SubmitTaskPayload::fromJson(whole));
    }

    void strictValues()
    {
        QJsonObject summary = sampleSummary().toJson();
        // Enum names are matched with their case, so a capital first letter is enough to be
        // refused. The error code below follows the same rule.
        summary[u"state"_s] = u"Running"_s;
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, DaemonTaskSummary::fromJson(summary));
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError,
                                 DaemonError::fromJson(QJsonObject{{u"code"_s, u"Unauthorized"_s}, {u"message"_s, u"x"_s}}));
        QJsonObject status = sampleStatus().toJson();
        // One past the largest 32-bit signed integer. A double holds both this and 2147483647
        // exactly, so the pair tests the reader's range check at its edge and not a rounding
        // effect.
        status[u"pid"_s] = 2147483648.0;
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, DaemonStatus::fromJson(status));
        status[u"pid"_s] = 2147483647.0;
        QCOMPARE(DaemonStatus::fromJson(status).pid, 2147483647);
        // Absent and null both read as no last error; none is written.
        DaemonTaskDetail detail{sampleSummary(), u"r"_s, {}, {}, std::nullopt};
        QJsonObject written = detail.toJson();
        QVERIFY(!written.contains(u"lastErrorMessage"_s));
        written.insert(u"lastErrorMessage"_s, QJsonValue::Null);
        QCOMPARE(DaemonTaskDetail::fromJson(written).lastErrorMessage, std::nullopt);
        // A number that is not finite is never written.
        DaemonEnvelope envelope;
        envelope.correlationID = QUuid::createUuid();
        DaemonResponse pong{DaemonResponse::Kind::pong};
        // JSON has no form for NaN. The encoder has to throw, and it throws DaemonError, not the
        // JsonDecodeError used on the reading side.
        pong.uptime = std::numeric_limits<double>::quiet_NaN();
        envelope.response = pong;
        QVERIFY_THROWS_EXCEPTION(DaemonError, daemonJSONEncoder().encode(envelope));
    }

    void progressAndCounts()
    {
        QCOMPARE(DaemonError::versionMismatch(1, 2).message(), u"Protocol version mismatch: local=1 remote=2"_s);
        // Envelopes read "request" and leave the rest to the server.
        QJsonObject both = requestEnvelope(QJsonObject{{u"ping"_s, QJsonObject()}});
        // An envelope holding both a request and a response still decodes, with both set, so code
        // that receives one cannot take the presence of one to mean the absence of the other.
        both.insert(u"response"_s, QJsonObject{{u"acknowledged"_s, QJsonObject()}});
        // A null token reads the same as a missing one.
        both.insert(u"token"_s, QJsonValue::Null);
        const DaemonEnvelope read = decodeObject(both);
        QVERIFY(read.request && read.response);
        QCOMPARE(read.token, std::nullopt);
    }

    void frames()
    {
        // A frame is a four-byte big-endian length followed by the body: 00 00 00 02, then the two
        // bytes of {}. The size 6 is passed explicitly because the text starts with a zero byte,
        // where a plain C string would end.
        QCOMPARE(frameFromJson("{}"), QByteArray("\x00\x00\x00\x02{}", 6));
        // The limit is inclusive. 16 MiB is 16777216 bytes, or 0x01000000, hence the prefix 01 00
        // 00 00. The body is all blanks, which shows that framing does not parse what it wraps.
        const QByteArray largest(qsizetype(UnixSocketConnection::maxFrameBody), ' ');
        QCOMPARE(frameFromJson(largest).left(4), QByteArray("\x01\x00\x00\x00", 4));
        try {
            // One byte over the limit has to throw; QFAIL catches the case where a frame comes
            // back instead.
            frameFromJson(largest + ' ');
            QFAIL("a frame over 16 MiB was built");
        } catch (const DaemonError& error) {
            QCOMPARE(toString(error.code()), toString(DaemonErrorCode::invalidPayload));
            QCOMPARE(error.message(), u"Frame exceeds max size"_s);
        }
    }

    // The scanner reads the top level of a frame still coming the way the
    // decoder reads the whole: the same whether the bytes come at once or
    // one by one.
    void scanningAnEnvelopeAsItComes_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("tokenRead");
        QTest::addColumn<QString>("token");  // of a read one; null for a null token
        QTest::addColumn<qint64>("version");  // -1: not read
        using State = DaemonEnvelopeScanner::State;
        // Most rows stop short of the closing brace, so the scanner is still expecting more when
        // it is checked.
        const int reading = int(State::reading);
        // With keys in alphabetical order the token comes last, behind the whole request. The
        // request hides an escaped quote, a brace and a bracket inside strings; a scanner that
        // counted those as structure would lose its depth and miss the token. The input ends at
        // the token's closing quote, which is enough for it to count as read.
        QTest::newRow("the encoder's order") << QByteArray("{\"correlationID\":\"x\",\"protocolVersion\":1,\"request\":{\"submitTask\":{\"title\":\"a \\\"}\\\" b\","
                                                        "\"tags\":[1,{\"k\":\"]\"}]}},\"token\":\"abc\"")
                                             << reading << true << u"abc"_s << qint64(1);
        QTest::newRow("escapes and blanks") << QByteArray("{ \"token\" :\t\"a\\/b\\u0063\" , ")
                                            << reading << true << u"a/bc"_s << qint64(-1);
        // 9007199254740993 is 2^53 + 1, which a double would turn into 9007199254740992. The row
        // passes only if the digits are read as an integer.
        QTest::newRow("a version past a double's precision")
            << QByteArray(R"({"protocolVersion":9007199254740993,"token":"abc",)") << reading << true << u"abc"_s
            << qint64(9007199254740993);
        QTest::newRow("a null token") << QByteArray(R"({"protocolVersion":2,"token":null,)")
                                      << reading << true << QString() << qint64(2);
        QTest::newRow("no token yet") << QByteArray(R"({"protocolVersion":1,"request":{"ping":{}})")
                                      << reading << false << QString() << qint64(1);
        // One more closing brace than the row above. It closes the envelope, which moves the state
        // from reading to ended and settles that no token will come.
        QTest::newRow("no token at all") << QByteArray(R"({"protocolVersion":1,"request":{"ping":{}}})")
                                         << int(State::ended) << false << QString() << qint64(1);
        QTest::newRow("an escaped name") << QByteArray(R"({"\u0074oken":"abc",)") << int(State::gaveUp) << false
                                         << QString() << qint64(-1);
        QTest::newRow("a token of the wrong kind") << QByteArray(R"({"token":7,)") << int(State::gaveUp) << false
                                                   << QString() << qint64(-1);
        QTest::newRow("not an object") << QByteArray(R"(["token"])") << int(State::gaveUp) << false << QString()
                                       << qint64(-1);
    }

    void scanningAnEnvelopeAsItComes()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, state);
        QFETCH(bool, tokenRead);
        QFETCH(QString, token);
        QFETCH(qint64, version);
        DaemonEnvelopeScanner whole;
        whole.feed(json);
        DaemonEnvelopeScanner byByte;
        // The view points at the loop variable and is valid only during the call, so the scanner
        // has to carry what it needs from one byte to the next in its own state.
        for (const char c : json)
            byByte.feed(QByteArrayView(&c, 1));
        for (const DaemonEnvelopeScanner* scanner : {&whole, &byByte}) {
            QCOMPARE(int(scanner->state()), state);
            QCOMPARE(scanner->tokenRead(), tokenRead);
            // The token column means something only when a token was read. A null token has no
            // value, so value_or turns it into the null string its row expects.
            if (tokenRead)
                QCOMPARE(scanner->token().value_or(QString()), token);
            QCOMPARE(scanner->protocolVersion().value_or(-1), version);
        }
    }

    // A token too long to keep is read as one that is never right.
    void aTokenTooLongToKeep()
    {
        DaemonEnvelopeScanner scanner;
        scanner.feed("{\"token\":\"" + QByteArray(100000, 'a') + "\",");
        // The overlong token still counts as read, so a caller is not left waiting for it;
        // tokenTooLong is what tells it apart from a token that was kept.
        QVERIFY(scanner.tokenRead());
        QVERIFY(scanner.tokenTooLong());
    }
};

// The moc output is included below because the class with Q_OBJECT is defined in this source file
// and not in a header; without it the meta-object code would be missing at link time.
TOVIMBLE_TEST(DaemonProtocolTest)
#include "DaemonProtocolTest.moc"
