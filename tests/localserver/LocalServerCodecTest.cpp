/*
 * Tests the parsing and writing of HTTP, WebSocket frames and sync messages, and the Slack
 * signature check, by calling them directly on bytes with no server running. Most tests are
 * tables: a function ending in _data fills the rows, and its partner fetches one row per run and
 * compares. The readers that take bytes as they arrive, for requests and for frames, are fed the
 * same input whole and in pieces and must come to the same result. The two helpers at the top
 * build a client's frame and turn a reader's events into words that a row can list.
 */
#include "core/Crypto.h"
#include "localserver/HttpCodec.h"
#include "localserver/LocalServer.h"
#include "localserver/SyncEnvelope.h"
#include "localserver/WebSocketCodec.h"

#include "TestRegistry.h"

#include <QJsonDocument>
#include <QtEndian>

namespace {

// A client's frame: masked, as a client must.
QByteArray clientFrame(quint8 first, const QByteArray& payload, bool masked = true)
{
    // The first byte is taken as given, final bit and opcode together, so a row can also build
    // frames that break the protocol. 0x81 is a whole text message, 0x01 the start of one in
    // fragments.
    QByteArray bytes(1, char(first));
    const char mask = masked ? char(0x80) : char(0);
    // The length takes the shortest of three forms. Five bytes stand in the second byte itself;
    // 300 is written as 126 and then 01 2C; 70000 as 127 and then eight bytes, highest first. The
    // mask bit shares the second byte with the length.
    if (payload.size() < 126) {
        bytes.append(char(mask | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        bytes.append(char(mask | 126));
        bytes.append(char(payload.size() >> 8)).append(char(payload.size() & 0xFF));
    } else {
        bytes.append(char(mask | 127));
        QByteArray length(8, Qt::Uninitialized);
        qToBigEndian(quint64(payload.size()), length.data());
        bytes.append(length);
    }
    if (!masked)
        return bytes + payload;
    // A fixed key keeps the frames the same from run to run. The size is given so that the array
    // holds exactly the four bytes.
    const QByteArray key("\x11\x22\x33\x44", 4);
    bytes.append(key);
    // The key repeats every four bytes: payload bytes 0 and 4 are both combined with 0x11. The
    // same step on the reader's side gives the payload back.
    for (qsizetype i = 0; i < payload.size(); ++i)
        bytes.append(char(payload[i] ^ key[i % 4]));
    return bytes;
}

// What the reader made of the bytes, as words: "text:<payload>",
// "ping:<payload>", "close:<code>", then "error:<code>" if it failed.
QStringList readFrames(const QByteArray& bytes, qsizetype maxMessage, bool byteByByte)
{
    websocket::FrameReader reader(maxMessage);
    QStringList seen;
    // Takes events until the reader has none ready, since one append can complete several frames.
    const auto drain = [&] {
        while (const std::optional<websocket::Event> event = reader.next()) {
            using Kind = websocket::Event::Kind;
            switch (event->kind) {
            case Kind::message:
                seen.append((event->isText ? QStringLiteral("text:") : QStringLiteral("binary:"))
                            + QString::fromUtf8(event->payload));
                break;
            case Kind::ping: seen.append(QStringLiteral("ping:") + QString::fromUtf8(event->payload)); break;
            case Kind::pong: seen.append(QStringLiteral("pong:") + QString::fromUtf8(event->payload)); break;
            case Kind::close: seen.append(QStringLiteral("close:%1").arg(event->code)); break;
            }
        }
    };
    // Draining after each byte lets an event out as soon as its last byte is in. The view covers
    // just the loop's own variable and is good for that one turn.
    if (byteByByte) {
        for (char c : bytes) {
            reader.append(QByteArrayView(&c, 1));
            drain();
        }
    } else {
        reader.append(bytes);
        drain();
    }
    // The error goes last, after the events that came before it, so a row can tell what was still
    // delivered before the reader gave up.
    if (reader.error())
        seen.append(QStringLiteral("error:%1").arg(*reader.error()));
    return seen;
}

} // namespace

// The HTTP codec, the sync messages and the Slack signature check: the
// pieces the server's routes stand on.
class LocalServerCodecTest : public QObject {
    Q_OBJECT

private slots:
    void parsesRequestLinesQueriesAndHeaders_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        // The parameters are flattened to one sorted string because the order in which the map
        // gives them is no part of the check.
        QTest::addColumn<QString>("query");  // "k=v;k=v", sorted
        QTest::addColumn<bool>("hasBody");
        // With nothing to parse, the method falls back to GET and the path to the root.
        QTest::newRow("empty") << QByteArray() << "GET" << "/" << "" << false;
        // The escape %20 becomes a space, while the empty piece between the two ampersands and the
        // bare w, which has no equals sign, leave no parameter.
        QTest::newRow("query pieces") << QByteArray("GET /a?x=1&y=%20z&&w HTTP/1.1\r\n\r\n") << "GET" << "/a"
                                      << "x=1;y= z" << false;
        // A value keeps its later equals signs, so m is "a=b". In "=c=d" the leading sign is
        // dropped and c becomes the name. The plus is not turned into a space, and of the two
        // values for k the second stays.
        QTest::newRow("plus stays, bad escape raw, last wins")
            << QByteArray("GET /q?p=a+b&e=%zz&k=1&k=2&m=a=b&=c=d HTTP/1.1\r\n\r\n") << "GET" << "/q"
            << "c=d;e=%zz;k=2;m=a=b;p=a+b" << false;
        QTest::newRow("method alone") << QByteArray("DELETE") << "DELETE" << "/" << "" << false;
        QTest::newRow("two spaces") << QByteArray("GET  /x HTTP/1.1\r\n\r\n") << "GET" << "/x" << "" << false;
        // With nothing before the question mark, what follows it is taken as the path and there is
        // no query.
        QTest::newRow("leading question mark") << QByteArray("GET ?a=1 HTTP/1.1\r\n\r\n") << "GET" << "a=1" << ""
                                               << false;
        QTest::newRow("body with blank lines")
            << QByteArray("POST /api/send HTTP/1.1\r\nContent-Length: 9\r\n\r\nab\r\n\r\ncd!") << "POST" << "/api/send"
            << "" << true;
        // A head with nothing after its blank line gives no body at all, which is not the same as
        // an empty one.
        QTest::newRow("ends at blank line") << QByteArray("POST / HTTP/1.1\r\n\r\n") << "POST" << "/" << "" << false;
    }
    void parsesRequestLinesQueriesAndHeaders()
    {
        QFETCH(QByteArray, raw);
        const LocalHTTPRequest request = localhttp::parseRequest(raw);
        QFETCH(QString, method);
        QCOMPARE(request.method, method);
        QFETCH(QString, path);
        QCOMPARE(request.path, path);
        QStringList pairs;
        for (auto it = request.queryParams.cbegin(); it != request.queryParams.cend(); ++it)
            pairs << it.key() + u'=' + it.value();
        // Must come before the join, as the rows list their pairs in sorted order.
        pairs.sort();
        QFETCH(QString, query);
        QCOMPARE(pairs.join(u';'), query);
        QFETCH(bool, hasBody);
        QCOMPARE(request.body.has_value(), hasBody);
    }

    void headersAreLowerCasedAndKeptAsSent()
    {
        // A header is split at a colon and one space. The second space after "Host:" therefore
        // stays in the value, and "X-A:1", which has no space, is not kept. Of two headers with
        // one name the later wins. The body begins after the first blank line, so its own blank
        // line stays in it.
        const LocalHTTPRequest request = localhttp::parseRequest(
            "POST /x HTTP/1.1\r\nContent-Type: application/json\r\nHost:  a\r\nX-A:1\r\n"
            "Authorization: Bearer one\r\nAuthorization: Bearer two\r\n\r\nab\r\n\r\ncd");
        QCOMPARE(request.headers.value("content-type"), "application/json");
        QCOMPARE(request.headers.value("host"), " a");
        QVERIFY(!request.headers.contains("x-a"));
        QCOMPARE(request.headers.value("authorization"), "Bearer two");
        QCOMPARE(*request.body, QByteArray("ab\r\n\r\ncd"));
    }

    // A request is whole only once its head ended and Content-Length
    // bytes arrived; oversized or undecidable ones are refused: the same
    // whether its bytes come at once, in two reads or one by one.
    void requestProgressWaitsForTheWholeRequest_data()
    {
        using State = localhttp::RequestProgress::State;
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("length");
        // The declared 11 bytes are exactly those of {"text":12}, so the rows below can stop short
        // of them, meet them or go past them.
        const QByteArray head = "POST /api/send HTTP/1.1\r\nContent-Length: 11\r\n\r\n";
        QTest::newRow("head cut") << QByteArray("POST /api/send HTTP/1.1\r\nContent-Le") << int(State::incomplete) << 0;
        QTest::newRow("body cut") << head + "{\"text\"" << int(State::incomplete) << 0;
        QTest::newRow("whole") << head + "{\"text\":12}" << int(State::complete) << int(head.size() + 11);
        // The length covers the head and the 11 declared bytes; the three bytes after them are not
        // counted in.
        QTest::newRow("more than declared") << head + "{\"text\":12}XYZ" << int(State::complete)
                                            << int(head.size() + 11);
        QTest::newRow("no length") << QByteArray("GET / HTTP/1.1\r\n\r\n") << int(State::complete) << 18;
        // Only the head is given: the declared length alone is enough for the refusal, before a
        // byte of the body comes.
        QTest::newRow("body over the cap")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: ") + QByteArray::number(localhttp::kMaxBodyBytes + 1)
                   + "\r\n\r\n"
            << int(State::tooLarge) << 0;
        QTest::newRow("head over the cap") << QByteArray("GET /") + QByteArray(localhttp::kMaxHeaderBytes + 1, 'a')
                                           << int(State::tooLarge) << 0;
        // A head of exactly the limit is waited for however the reads cut
        // its blank line; one byte more is refused.
        const QByteArray fullHead = QByteArray("GET /") + QByteArray(localhttp::kMaxHeaderBytes - 5, 'a');
        for (int cut = 1; cut <= 3; ++cut)
            QTest::addRow("head at the cap, blank line cut %d", cut)
                << fullHead + QByteArray("\r\n\r\n").chopped(cut) << int(State::incomplete) << 0;
        QTest::newRow("head at the cap, whole") << fullHead + "\r\n\r\n" << int(State::complete)
                                                << int(fullHead.size() + 4);
        // Here the extra letter already makes the head one byte too long, whatever the rest of the
        // blank line brings.
        QTest::newRow("head over the cap, blank line cut") << fullHead + "a\r\n" << int(State::tooLarge) << 0;
        QTest::newRow("length not a number") << QByteArray("POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n")
                                             << int(State::malformed) << 0;
        // Two lengths that disagree leave the end of the body undecidable, and so does a chunked
        // body, which the next row refuses.
        QTest::newRow("two lengths") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n")
                                     << int(State::malformed) << 0;
        QTest::newRow("chunked") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                                 << int(State::malformed) << 0;
    }
    void requestProgressWaitsForTheWholeRequest()
    {
        QFETCH(QByteArray, received);
        QFETCH(int, state);
        QFETCH(int, length);
        // The length is compared for a complete request alone. A failed check returns from this
        // lambda and is recorded with the words in how, which name the way the bytes were fed.
        const auto expect = [&](const localhttp::RequestProgress& progress, const char* how) {
            QVERIFY2(int(progress.state) == state, how);
            if (progress.state == localhttp::RequestProgress::State::complete)
                QVERIFY2(int(progress.length) == length, how);
        };
        expect(localhttp::requestProgress(received), "at once");
        // About seven cuts are spread over a long request, while a short one is cut more closely:
        // 18 bytes give steps of 2, at 1, 3 and on to 17. Each cut needs a fresh reader, because a
        // reader keeps what it was fed.
        for (qsizetype cut = 1; cut < received.size(); cut += std::max<qsizetype>(received.size() / 7, 1)) {
            localhttp::RequestReader halves;
            halves.feed(QByteArrayView(received).first(cut));
            expect(halves.feed(QByteArrayView(received).sliced(cut)), qPrintable(QStringLiteral("cut at %1").arg(cut)));
        }
        localhttp::RequestReader bytes;
        localhttp::RequestProgress progress;
        // Just the answer to the last byte is compared, so a refusal or a complete request found
        // earlier must still stand when more bytes follow.
        for (const char byte : received)
            progress = bytes.feed(QByteArrayView(&byte, 1));
        expect(progress, "one byte at a time");
    }

    void responsesCloseTheConnectionAndCountTheBody()
    {
        // An empty body is still a body and is announced with a length of 0, while a response
        // whose body was never set, as below, carries no Content-Length.
        const QByteArray ok = localhttp::serialize(localhttp::jsonResponse(QByteArray(), 200));
        QVERIFY(ok.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(ok.contains("Content-Length: 0\r\n"));
        QVERIFY(ok.endsWith("Connection: close\r\n\r\n"));
        LocalHTTPResponse bodiless;
        QVERIFY(!localhttp::serialize(bodiless).contains("Content-Length"));
        const QByteArray limited = localhttp::serialize(localhttp::rateLimitedResponse());
        QVERIFY(limited.startsWith("HTTP/1.1 429 Too Many Requests\r\n"));
        QVERIFY(limited.endsWith("\r\n\r\n{\"error\":\"too many requests\"}"));
    }

    void envelopesListDataBeforeTypeAndLeaveAbsentMembersOut()
    {
        // QJsonObject keeps its keys sorted, which puts data before type. The order is looked for
        // in the raw bytes, because parsing them would lose it.
        const QByteArray status = SyncEnvelope::buildAgentStatus({true, std::nullopt, QStringLiteral("Tovimble")});
        QVERIFY(status.indexOf("\"data\"") < status.indexOf("\"type\""));
        QVERIFY(!status.contains("currentTask"));
        const QJsonObject delta = QJsonDocument::fromJson(SyncEnvelope::buildStreamingDelta("Hi", std::nullopt)).object();
        QCOMPARE(delta.value("data").toObject().keys(), QStringList{"text"});

        // The same moment is used for the metrics and passed to the builder, so the results are
        // exact and do not depend on how fast the test runs.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        StreamingMetrics metrics;
        metrics.startTime = now.addMSecs(-3500);
        metrics.firstTokenTime = now.addSecs(-2);
        // The rate counts from the first token and not from the start: 50 chunks in 2 seconds are
        // 25 per second, while the elapsed time is the full 3.5 seconds. The count sent is the 50
        // chunks, not the 7 in outputTokens.
        metrics.outputChunksSoFar = 50;
        metrics.outputTokens = 7;
        const QJsonObject data =
            QJsonDocument::fromJson(SyncEnvelope::buildStreamingDelta("Hi", metrics, now)).object().value("data").toObject();
        QCOMPARE(data.value("elapsedSeconds").toDouble(), 3.5);
        QCOMPARE(data.value("outputTokens").toInt(), 50);
        QCOMPARE(data.value("tokensPerSecond").toDouble(), 25.0);

        // A conversation without messages still gets a preview text and a count of 0. The closing
        // Z marks the time as UTC.
        const QJsonObject list = QJsonDocument::fromJson(SyncEnvelope::buildConversationList({Conversation::make()})).object();
        const QJsonObject summary = list.value("data").toArray().at(0).toObject();
        QCOMPARE(summary.value("preview").toString(), "Empty conversation");
        QCOMPARE(summary.value("messageCount").toInt(), 0);
        QVERIFY(summary.value("updatedAt").toString().endsWith(u'Z'));
    }

    void incomingEnvelopesBecomeActions_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The index is the place of the action's type in the variant IncomingAction, so a change
        // in the order of its types changes these numbers.
        QTest::addColumn<int>("expected");  // the action's index, -1: nothing
        QTest::newRow("send with lower-case id")
            << QByteArray(R"({"type":"sendMessage","data":{"text":"hi","conversationID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}})")
            << 0;
        // An id that cannot be read does not stop a message from being sent, whereas selecting a
        // conversation needs its id.
        QTest::newRow("send with a bad id still sends") << QByteArray(R"({"type":"sendMessage","data":{"text":"hi","conversationID":"x"}})") << 0;
        QTest::newRow("send without text") << QByteArray(R"({"type":"sendMessage","data":{}})") << -1;
        QTest::newRow("pairing") << QByteArray(R"({"type":"pairingRequest","data":{"pin":"000042"}})") << 1;
        // A PIN has to be text: as a number, 000042 could not keep its leading zeros.
        QTest::newRow("pin as number") << QByteArray(R"({"type":"pairingRequest","data":{"pin":42}})") << -1;
        QTest::newRow("select") << QByteArray(R"({"type":"selectConversation","data":{"conversationID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}})") << 2;
        QTest::newRow("select without id") << QByteArray(R"({"type":"selectConversation","data":{}})") << -1;
        QTest::newRow("cancel") << QByteArray(R"({"type":"cancelRequest","data":{}})") << 3;
        QTest::newRow("list") << QByteArray(R"({"type":"requestConversationList","data":{}})") << 4;
        // The data member must be there even for an action that takes nothing from it.
        QTest::newRow("data missing") << QByteArray(R"({"type":"cancelRequest"})") << -1;
        QTest::newRow("wrong case") << QByteArray(R"({"type":"CancelRequest","data":{}})") << -1;
        QTest::newRow("not json") << QByteArray("hello") << -1;
    }
    void incomingEnvelopesBecomeActions()
    {
        QFETCH(QByteArray, bytes);
        const std::optional<SyncEnvelope::IncomingAction> action = SyncEnvelope::parseIncoming(bytes);
        QFETCH(int, expected);
        QCOMPARE(action.has_value() ? int(action->index()) : -1, expected);
    }

    // A client's frames as they come, whole or a byte at a time: messages
    // joined from their fragments, control frames between them, and a
    // peer that breaks the protocol or sends past the limit stopped with
    // the code to close with, before the rest of its message is held.
    void webSocketFramesAreReadAsTheyCome_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("seen");
        // As long as the limit the test gives its reader, so this message just passes and one byte
        // more does not.
        const QByteArray big(70000, 'b');
        QTest::newRow("text") << clientFrame(0x81, "hello") << QStringList{"text:hello"};
        // A ping may come between the fragments of a message. It is reported at once, ahead of the
        // text, which is complete only with the frame 0x80 that ends it.
        QTest::newRow("fragments with a ping between")
            << clientFrame(0x01, "hel") + clientFrame(0x89, "p") + clientFrame(0x80, "lo")
            << QStringList{"ping:p", "text:hello"};
        QTest::newRow("16-bit length") << clientFrame(0x82, QByteArray(300, 'a'))
                                       << QStringList{"binary:" + QString(300, u'a')};
        QTest::newRow("64-bit length, at the limit")
            << clientFrame(0x81, big) << QStringList{"text:" + QString::fromLatin1(big)};
        QTest::newRow("over the limit") << clientFrame(0x81, big + 'x') << QStringList{"error:1009"};
        // Each fragment is within the limit by itself; it is their sum of 70001 bytes that is
        // refused.
        QTest::newRow("fragments over the limit")
            << clientFrame(0x01, big) + clientFrame(0x80, "x") << QStringList{"error:1009"};
        QTest::newRow("unmasked") << clientFrame(0x81, "hi", false) << QStringList{"error:1002"};
        // 0xC1 is 0x81 with one of the reserved bits set, which are refused here as a breach of
        // the protocol.
        QTest::newRow("reserved bits") << clientFrame(0xC1, "hi") << QStringList{"error:1002"};
        QTest::newRow("unknown opcode") << clientFrame(0x83, "hi") << QStringList{"error:1002"};
        // Control frames may be neither split nor longer than 125 bytes: 0x09 is a ping without
        // the final bit, and the next row's ping has 126 bytes.
        QTest::newRow("fragmented ping") << clientFrame(0x09, "p") << QStringList{"error:1002"};
        QTest::newRow("long ping") << clientFrame(0x89, QByteArray(126, 'p')) << QStringList{"error:1002"};
        QTest::newRow("continuation first") << clientFrame(0x80, "x") << QStringList{"error:1002"};
        QTest::newRow("new message inside one")
            << clientFrame(0x01, "a") + clientFrame(0x81, "b") << QStringList{"error:1002"};
        QTest::newRow("text not UTF-8") << clientFrame(0x81, "\xff\xfe") << QStringList{"error:1007"};
        // The bytes 03 E8 are the code 1000. The literal is split because "b" and "e" are hex
        // digits too and would otherwise be read as part of the escape.
        QTest::newRow("close with code") << clientFrame(0x88, QByteArray("\x03\xe8" "bye", 5)) << QStringList{"close:1000"};
        // A close frame may be empty and is then reported as 1005. With a single byte, as in the
        // next row, it holds half a code and is an error.
        QTest::newRow("close without code") << clientFrame(0x88, {}) << QStringList{"close:1005"};
        QTest::newRow("close of one byte") << clientFrame(0x88, "x") << QStringList{"error:1002"};
        // Starts from an empty masked frame, changes its length byte to 127 and puts eight bytes
        // of FF behind it. The length announced is then the largest 64-bit number, which would be
        // negative if read as signed. The refusal has to come from the header, as no payload
        // follows.
        QByteArray huge = clientFrame(0x82, "");
        huge[1] = char(0x80 | 127);
        huge.insert(2, QByteArray("\xff\xff\xff\xff\xff\xff\xff\xff", 8));
        QTest::newRow("length past any limit") << huge << QStringList{"error:1009"};
    }
    void webSocketFramesAreReadAsTheyCome()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, seen);
        // The limit must match the size of the big payload in the rows.
        QCOMPARE(readFrames(bytes, 70000, false), seen);
        QCOMPARE(readFrames(bytes, 70000, true), seen);
    }

    // The server's own frames and its answer to an upgrade.
    void webSocketFramesAreWrittenUnmasked()
    {
        // The sample key and answer from the WebSocket standard.
        QCOMPARE(websocket::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
        QCOMPARE(websocket::frame(websocket::Opcode::text, "hi"), QByteArray("\x81\x02hi", 4));
        // The length bytes show that the mask bit is clear: 0x7E is 126, followed by 01 2C for
        // 300. Below, 0x7F is 127, followed by eight bytes that hold 0x11170, which is 70000.
        QCOMPARE(websocket::frame(websocket::Opcode::binary, QByteArray(300, 'a')).left(4), QByteArray("\x82\x7e\x01\x2c", 4));
        QCOMPARE(websocket::frame(websocket::Opcode::text, QByteArray(70000, 'a')).left(10),
                 QByteArray("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
        // Of the 125 bytes two go to the code, 03 F0 for 1008, which leaves 123 for the text. An é
        // takes two bytes in UTF-8, so 61 of them fit, 122 bytes, and the payload is 124 or 0x7C.
        const QByteArray close = websocket::closeFrame(1008, QString(200, u'é'));
        // Cut to a control frame's 125 bytes, whole characters only.
        QCOMPARE(close.left(4), QByteArray("\x88\x7c\x03\xf0", 4));
        QCOMPARE(close.size(), 2 + 124);
    }

    void slackSignaturesMustBeFreshAndCorrect_data()
    {
        QTest::addColumn<QString>("timestamp");
        QTest::addColumn<QString>("signature");  // "good", "GOOD" or a literal
        QTest::addColumn<bool>("accepted");
        const QString now = QString::number(QDateTime::currentSecsSinceEpoch());
        QTest::newRow("good") << now << "good" << true;
        QTest::newRow("upper-case hex") << now << "GOOD" << true;
        // These rows are signed correctly for their own timestamp, so it is the age that refuses
        // them. A time ahead of the clock is refused like one behind it.
        QTest::newRow("301 s old") << QString::number(QDateTime::currentSecsSinceEpoch() - 301) << "good" << false;
        QTest::newRow("301 s ahead") << QString::number(QDateTime::currentSecsSinceEpoch() + 301) << "good" << false;
        // A time that is no finite number cannot be fresh, signed or not.
        QTest::newRow("not a number") << "soon" << "good" << false;
        QTest::newRow("far beyond any calendar") << "1e300" << "good" << false;
        QTest::newRow("not finite") << "inf" << "good" << false;
        QTest::newRow("no number at all") << "nan" << "good" << false;
        // Three hex digits do not make whole bytes. In the row after it, the prefix has to be in
        // lower case, although the digits after it may be in either.
        QTest::newRow("odd hex") << now << "v0=abc" << false;
        QTest::newRow("prefix in upper case") << now << "V0=00" << false;
        QTest::newRow("wrong") << now << "v0=00" << false;
    }
    void slackSignaturesMustBeFreshAndCorrect()
    {
        QFETCH(QString, timestamp);
        QFETCH(QString, signature);
        LocalHTTPRequest request;
        request.body = QByteArray(R"({"challenge":"c1"})");
        // What is signed is "v0:", the timestamp as sent, a colon and the body. It is worked out
        // here from the row's timestamp, so that a row can ask for a signature that fits it.
        const QByteArray mac = hmacSha256("shh", "v0:" + timestamp.toUtf8() + ':' + *request.body).toHex();
        // Turns the row's word into the real signature; other texts go in as they stand. For
        // "GOOD" just the digits are put in upper case and the prefix is left alone.
        if (signature == QLatin1String("good"))
            signature = QStringLiteral("v0=") + QString::fromLatin1(mac);
        else if (signature == QLatin1String("GOOD"))
            signature = QStringLiteral("v0=") + QString::fromLatin1(mac).toUpper();
        request.headers.insert("x-slack-request-timestamp", timestamp);
        request.headers.insert("x-slack-signature", signature);
        QFETCH(bool, accepted);
        QCOMPARE(LocalServer::verifySlackSignature(request, "shh"), accepted);
        QVERIFY(!LocalServer::verifySlackSignature(request, QString()));
    }
};

TOVIMBLE_TEST(LocalServerCodecTest)
#include "LocalServerCodecTest.moc"
