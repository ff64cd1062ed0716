/*
 * Runs whole streamed calls against a fake HTTP server and checks the reported events and the
 * message or error that comes out. Tests queue an answer first, then a helper builds the request
 * for the provider's family, sends it, reads the reply to its end and boils the outcome down to
 * one record. The cases cover good answers, unusual framing, cut or malformed streams, size
 * limits, HTTP errors, a reply deleted during a read and the redaction of the key. A few tests
 * skip the network and hand bytes to the stream with feed(), then ask for the message with
 * finish() where one is expected.
 */
#include "core/HttpRequest.h"
#include "providers/ProviderRequestBuilder.h"
#include "providers/ProviderStream.h"

#include "FakeHttpServer.h"
#include "LogCapture.h"
#include "ProviderFixtures.h"
#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace ProviderFixtures;
using Response = FakeHttpServer::Response;

namespace {

// Given both to the request builder and to read(), which needs it to strike the key out of error
// texts. Log checks look for the upper-case word in its middle, so part of the key showing up
// fails them too.
const QString kSecret = u"sk-test-SECRET-0123456789"_s;

// One streamed call against the fake server, with the events it reported.
struct StreamRun {
    QStringList events;  // "started", "text:…", "tool:<name>", "payload"
    // Set when the read returned normally. After an exception it stays empty and the error fields
    // are filled.
    std::optional<AssistantMessage> message;
    QString error;       // the user text of what it threw
    QString errorKind;   // "api", "network", "transport"
    // Filled from service errors alone; a transport error carries no such delay.
    std::optional<double> retryAfter;
};

// `readLate`: the whole answer (and its end) has arrived before the stream
// reads it, as on a loaded machine.
StreamRun runStream(QNetworkAccessManager& session, FakeHttpServer& server, ModelProvider provider,
                    bool readLate = false)
{
    TovimbleSettings settings;
    settings.modelProvider = provider;
    settings.apiBaseURL = server.baseURL();
    settings.modelName = u"m"_s;
    HttpRequest request;
    const QJsonArray messages{QJsonObject{{"role"_L1, "user"_L1}, {"content"_L1, "hi"_L1}}};
    // The request depends on the family and not on the provider, so openAI, deepseek, openRouter
    // and ollama share one branch.
    switch (providerFamily(provider)) {
    case ProviderFamily::anthropic:
        request = ProviderRequestBuilder::anthropicRequest(messages, {}, settings, {}, kSecret, true);
        break;
    case ProviderFamily::gemini:
        // Gemini's builder takes the app's own message type, where the other two take ready JSON.
        request = ProviderRequestBuilder::geminiStreamRequest({AssistantMessage::make(MessageRole::user, u"hi"_s)}, {},
                                                              settings, {}, kSecret);
        break;
    case ProviderFamily::openAICompatible:
        request = ProviderRequestBuilder::openAIRequest(messages, {}, settings, {}, kSecret, true);
        break;
    }

    StreamRun run;
    ProviderStreamCallbacks callbacks;
    // The callbacks hold a reference to run, which is declared before them and before the stream
    // and so outlives both.
    callbacks.started = [&run] { run.events.append(u"started"_s); };
    callbacks.textDelta = [&run](const QString& delta) { run.events.append(u"text:"_s + delta); };
    callbacks.toolCallReady = [&run](const ToolCall& call) { run.events.append(u"tool:"_s + call.name); };
    callbacks.payloadDecoded = [&run](const ProviderStreamState&) { run.events.append(u"payload"_s); };
    ProviderStream stream(provider, u"m"_s, QDateTime::currentDateTimeUtc(), plainToolArgumentDecoder(), callbacks);
    // The pointer owns the reply and is the last of these locals, so the reply goes first, while
    // the caller's session still exists.
    NetworkReplyPointer reply(request.send(session));
    // Waiting runs the event loop without reading, so the body piles up in the reply. On a timeout
    // the error kind stays empty and doesn't match an expected kind.
    if (readLate && !QTest::qWaitFor([&reply] { return reply->isFinished(); }, 30000)) {
        run.error = u"the answer never ended"_s;
        return run;
    }
    try {
        run.message = awaitTask(stream.read(reply.get(), QUuid::createUuid(), kSecret));
    } catch (const AssistantServiceError& error) {
        run.error = error.errorDescription();
        // Codes other than apiError are put together as "network". That covers streams that end
        // early, hold a malformed event or run over the size limit.
        run.errorKind = error.code() == AssistantServiceErrorCode::apiError ? u"api"_s : u"network"_s;
        run.retryAfter = error.retryAfterSeconds();
    } catch (const HttpTransportError& error) {
        run.error = error.message();
        // Connection failures arrive as a separate exception type and get their own kind, so tests
        // can tell a dropped connection from a clean but early close.
        run.errorKind = u"transport"_s;
    }
    return run;
}

// One streamed call whose answer is these parts.
StreamRun runEvents(ModelProvider provider, const QList<QByteArray>& parts)
{
    // The session and server are new for each call, so no connection or queued answer is carried
    // over between runs.
    QNetworkAccessManager session;
    FakeHttpServer server;
    server.enqueue(FakeHttpServer::Response::eventStream(parts));
    return runStream(session, server, provider);
}

QStringList withoutPayloads(QStringList events)
{
    // How many payloads an answer takes depends on the family's framing, so they are removed
    // before the order of events is compared. The list is a copy and the run keeps its own.
    events.removeAll(u"payload"_s);
    return events;
}

} // namespace

// Slots ending in _data supply the rows for the test of the same name; the test body then runs
// once for each row.
class ProviderStreamTest : public QObject {
    Q_OBJECT

private slots:
    // The session goes with the app, taking its replies along, while a
    // stream waits on one (before its head or within its body): the stream
    // touches the reply no more and its caller, gone too, is not resumed.
    void aReplyGoneMidReadIsLeftAlone_data()
    {
        QTest::addColumn<bool>("headArrived");
        QTest::newRow("before the head") << false;
        QTest::newRow("within the body") << true;
    }
    void aReplyGoneMidReadIsLeftAlone()
    {
        QFETCH(bool, headArrived);
        FakeHttpServer server;
        // Two hundred events without choices keep the body going, so the session can be deleted
        // while part of it is still to come.
        server.enqueue(Response::eventStream(QList<QByteArray>(200, "data: {\"choices\":[]}\n\n"), 50));
        // Held by pointer so that the test can delete it in the middle of a read.
        auto session = std::make_unique<QNetworkAccessManager>();
        // The session owns the reply here.
        QNetworkReply* reply = HttpRequest::get(server.url(u"/stream"_s), std::chrono::seconds(30)).send(*session);
        bool started = false;
        ProviderStreamCallbacks callbacks;
        callbacks.started = [&started] { started = true; };
        ProviderStream stream(ModelProvider::openAI, u"m"_s, QDateTime::currentDateTimeUtc(),
                              plainToolArgumentDecoder(), callbacks);
        // The read runs up to its first wait and returns here. The task is kept in a local, so the
        // suspended read still exists when the session goes.
        QCoro::Task<AssistantMessage> reading = stream.read(reply, QUuid::createUuid(), kSecret);
        // The first case runs the event loop until the head is in. The other runs no event loop at
        // all, so the request has not even reached the server, which the count of 0 confirms.
        if (headArrived)
            QVERIFY(QTest::qWaitFor([&started] { return started; }));
        else
            QCOMPARE(server.requestCount(), 0);
        // Deletes the reply too, as the session is its parent. The raw pointer must not be used
        // from here on.
        session.reset();
        // The wait's wake-up after the reply went.
        QCoreApplication::sendPostedEvents();
        // The read neither returned nor threw: it stays suspended until the task is destroyed at
        // the end of the test.
        QVERIFY(!reading.isReady());
    }

    void streamedAnswersOfEachFamily_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QList<QByteArray>>("events");
        QTest::addColumn<QStringList>("reported");
        // The arguments hold a string and a number, so the test can check that types survive the
        // way through the stream.
        const QList<ToolCallFixture> calls{{u"call_1"_s, u"files_read"_s, R"({"path":"/root/a.txt","limit":20})", 3},
                                           {u"call_2"_s, u"web_search"_s, R"({"query":"qt"})", 2}};
        // In the order the checks below read them: input, output, cache creation and cache read
        // tokens.
        UsageFixture usage{120, 40, 30, 900};
        QTest::newRow("anthropic") << int(ModelProvider::anthropic) << anthropicStream({u"Hel"_s, u"lo"_s}, calls, u"tool_use"_s, usage)
                                   << QStringList{u"started"_s, u"text:Hel"_s, u"text:lo"_s, u"tool:files_read"_s, u"tool:web_search"_s};
        // This row has one more text, an empty one before "Hel": an opening delta with empty
        // content is passed on like other text.
        QTest::newRow("openai") << int(ModelProvider::openAI) << openAIStream({u"Hel"_s, u"lo"_s}, calls, u"tool_calls"_s, usage)
                                << QStringList{u"started"_s, u"text:"_s, u"text:Hel"_s, u"text:lo"_s, u"tool:files_read"_s, u"tool:web_search"_s};
        QTest::newRow("gemini") << int(ModelProvider::google) << geminiStream({u"Hel"_s, u"lo"_s}, calls, u"STOP"_s, usage)
                                << QStringList{u"started"_s, u"text:Hel"_s, u"text:lo"_s, u"tool:files_read"_s, u"tool:web_search"_s};
    }
    void streamedAnswersOfEachFamily()
    {
        QFETCH(int, provider);
        QFETCH(QList<QByteArray>, events);
        QFETCH(QStringList, reported);
        QNetworkAccessManager session;
        FakeHttpServer server;
        server.enqueue(Response::eventStream(events));
        // "started" has to come first, then the texts, then the calls in the order of the fixture.
        const StreamRun run = runStream(session, server, ModelProvider(provider));
        QVERIFY2(run.error.isEmpty(), qPrintable(run.error));
        QCOMPARE(withoutPayloads(run.events), reported);
        // A lower bound, because the families spread the same answer over different numbers of
        // events.
        QVERIFY(run.events.count(u"payload"_s) >= 4);
        // The check for an empty error above has already left the test on failure, so the message
        // is present here.
        const AssistantMessage& message = *run.message;
        QCOMPARE(message.text, u"Hello"_s);
        QCOMPARE(message.toolCalls->size(), 2);
        QCOMPARE(message.toolCalls->at(0).arguments.value(u"path"_s), ToolValue::string(u"/root/a.txt"_s));
        QCOMPARE(message.toolCalls->at(0).arguments.value(u"limit"_s), ToolValue::number(20));
        QCOMPARE(message.metadata->inputTokens, std::optional<qint64>(120));
        QCOMPARE(message.metadata->outputTokens, std::optional<qint64>(40));
        // The total is input plus output, 120 + 40 = 160. The 30 and 900 cache tokens are not part
        // of it.
        QCOMPARE(message.metadata->tokensUsed, std::optional<qint64>(160));
        QVERIFY(message.metadata->latencyMs.has_value());
        // Cache creation is compared for Anthropic alone; the cached count is compared for OpenAI
        // as well.
        if (ModelProvider(provider) == ModelProvider::anthropic) {
            QCOMPARE(message.metadata->cacheCreationInputTokens, std::optional<qint64>(30));
            QCOMPARE(message.metadata->cacheReadInputTokens, std::optional<qint64>(900));
        }
        if (ModelProvider(provider) == ModelProvider::openAI)
            QCOMPARE(message.metadata->cacheReadInputTokens, std::optional<qint64>(900));

        const FakeHttpServer::Request& sent = server.requests().value(0);
        QCOMPARE(sent.method, QByteArray("POST"));
        // The key must not be in the request's address, where it could end up in logs and
        // histories.
        QVERIFY(!sent.target.contains(kSecret.toUtf8()));
    }

    void cutAtTheTokenCapIsMarked()
    {
        QNetworkAccessManager session;
        FakeHttpServer server;
        server.enqueue(Response::eventStream(anthropicStream({u"partial"_s}, {}, u"max_tokens"_s)));
        const StreamRun run = runStream(session, server, ModelProvider::anthropic);
        // Reaching the token limit is no failure: the message is returned with its text, and the
        // stored stop reason says that it was cut.
        QCOMPARE(run.message->metadata->stopReason, std::optional<QString>(u"max_tokens"_s));
    }

    void framingVariants()
    {
        // "data:" without a blank, CRLF line ends, an event split mid-line
        // and mid-UTF-8 across network reads, comments, an event's JSON
        // over several data lines.
        QByteArray chunk = "data:{\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9 \xE2\x82\xAC\"}}]}\r\n\r\n";
        QList<QByteArray> parts;
        // The cuts after 40 and 43 bytes both fall inside the content string, so a line can't be
        // parsed before its end has arrived. The comment line in front must yield no event.
        parts << ": comment\r\n" << chunk.left(40) << chunk.mid(40, 3) << chunk.mid(43);
        // The two data lines are joined before parsing and form one chunk, whose "!" ends the
        // expected text. The event name doesn't matter for this family.
        parts << "event: chunk\ndata: {\"choices\":\ndata: [{\"delta\":{\"content\":\"!\"}}]}\n\n";
        // Text that follows [DONE] must not reach the reply; it would show up in the comparison
        // below.
        parts << "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n" << "data: [DONE]\n\n"
              << "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n";
        QNetworkAccessManager session;
        FakeHttpServer server;
        server.enqueue(Response::eventStream(parts, 10));
        // Created before the run, so that it catches what the read logs.
        LogCapture log;
        const StreamRun run = runStream(session, server, ModelProvider::deepseek);
        QVERIFY2(run.error.isEmpty(), qPrintable(run.error));
        QCOMPARE(run.message->text, QString::fromUtf8("caf\xC3\xA9 \xE2\x82\xAC!"));
        // Neither the comment nor [DONE] is JSON, yet neither may be logged as a malformed event.
        QCOMPARE(log.lines().size(), 0);
        QCOMPARE(run.message->metadata->stopReason, std::optional<QString>(u"end_turn"_s));
    }

    void streamsThatEndEarlyFail_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QList<QByteArray>>("parts");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("readLate");
        QList<QByteArray> anthropic = anthropicStream({u"a"_s, u"b"_s});
        anthropic.removeLast();  // no message_stop
        anthropic.removeLast();  // no message_delta
        // One text makes a short stream, of which the first two events are kept. The text is among
        // them, as the test expects to see it reported.
        QList<QByteArray> openAI = openAIStream({u"a"_s});
        openAI = openAI.mid(0, 2);  // no finish reason, no [DONE]
        QList<QByteArray> gemini = geminiStream({u"a"_s, u"b"_s});
        gemini.removeLast();  // the chunk with the finish reason
        // A clean close looks like success to the network layer, so the stream itself has to
        // notice that the end of the message is missing.
        QTest::newRow("anthropic clean close") << int(ModelProvider::anthropic) << anthropic << false << u"network"_s << false;
        QTest::newRow("openai clean close") << int(ModelProvider::openRouter) << openAI << false << u"network"_s << false;
        QTest::newRow("gemini clean close") << int(ModelProvider::google) << gemini << false << u"network"_s << false;
        // Here the connection breaks off, and the transport error takes the place of the stream's
        // own complaint about the missing end.
        QTest::newRow("anthropic dropped") << int(ModelProvider::anthropic) << anthropic << true << u"transport"_s << false;
        QTest::newRow("openai dropped") << int(ModelProvider::openAI) << openAI << true << u"transport"_s << false;
        // The text has no "data:" in front, so it makes no event and isn't reported as malformed.
        // What remains is a stream without an end.
        QTest::newRow("no end, no framing") << int(ModelProvider::ollama) << QList<QByteArray>{"oops\n\n"} << false
                                            << u"network"_s << false;
        // The cut-off body and the close are both there before the first read.
        QTest::newRow("anthropic dropped, read late") << int(ModelProvider::anthropic) << anthropic << true
                                                      << u"transport"_s << true;
        QTest::newRow("openai dropped, read late") << int(ModelProvider::openAI) << openAI << true << u"transport"_s
                                                   << true;
        QTest::newRow("gemini dropped, read late") << int(ModelProvider::google) << gemini << true << u"transport"_s
                                                   << true;
    }
    void streamsThatEndEarlyFail()
    {
        QFETCH(int, provider);
        QFETCH(QList<QByteArray>, parts);
        QFETCH(bool, drop);
        QFETCH(QString, kind);
        QFETCH(bool, readLate);
        QNetworkAccessManager session;
        FakeHttpServer server;
        Response response = Response::eventStream(parts);
        // With this set the server breaks the connection after the last part, where it would
        // otherwise end the answer properly.
        response.dropAfterParts = drop;
        server.enqueue(response);
        const StreamRun run = runStream(session, server, ModelProvider(provider), readLate);
        // Text received so far was passed on through the callback, but a broken stream yields no
        // message that could be taken for a whole reply.
        QVERIFY(!run.message.has_value());
        QCOMPARE(run.errorKind, kind);
        if (kind == u"network"_s)
            QVERIFY(run.error.endsWith(u"(The response stream ended before the reply was complete.)"_s));
        // The head had a good status, so the start is reported before the failure. The ollama row
        // is left out of the text check below because its body holds no text.
        QVERIFY(run.events.contains(u"started"_s));
        // What streamed before the end reached the reply however late it was read.
        if (ModelProvider(provider) != ModelProvider::ollama)
            QVERIFY2(run.events.contains(u"text:a"_s), qPrintable(run.events.join(u", "_s)));
    }

    void errorEventsInsideA200Stream()
    {
        QNetworkAccessManager session;
        FakeHttpServer server;
        QList<QByteArray> parts = anthropicStream({u"a"_s});
        // The error is put among the ordinary events, so the stream has begun well before it
        // fails.
        parts.insert(3, anthropicErrorEvent(u"overloaded_error"_s, u"Overloaded"_s));
        server.enqueue(Response::eventStream(parts));
        const StreamRun run = runStream(session, server, ModelProvider::anthropic);
        QCOMPARE(run.errorKind, u"api"_s);
        // The HTTP status was 200. The 529 is derived from the error type inside the event.
        QVERIFY2(run.error.startsWith(u"Status 529: {\"error\":{\"message\":\"Overloaded\""_s), qPrintable(run.error));

        // The same server answers a second run from the queue. Gemini's error carries its own
        // code, 429, which becomes the status.
        server.enqueue(Response::eventStream({geminiStream({u"a"_s}).first(),
                                              geminiErrorChunk(429, u"RESOURCE_EXHAUSTED"_s, u"Quota exceeded"_s)}));
        const StreamRun gemini = runStream(session, server, ModelProvider::google);
        QVERIFY2(gemini.error.startsWith(u"Status 429: "_s), qPrintable(gemini.error));
    }

    void malformedEventsFailTheAttempt_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QList<QByteArray>>("parts");
        QTest::addColumn<QString>("logged");
        // The middle of "Hello world!" is lost: that is no whole reply.
        QList<QByteArray> openAI = openAIStream({u"Hello"_s, u" world"_s, u"!"_s});
        // Replaces the chunk in the middle with JSON that breaks off inside a string. The 37 bytes
        // in the log line are the length of what follows "data: ".
        openAI[2] = "data: {\"choices\":[{\"delta\":{\"content\":\" wor\n\n";
        QTest::newRow("openai") << int(ModelProvider::openAI) << openAI
                                << u"ProviderStream: a malformed event (provider: openAI, 37 bytes)"_s;
        QList<QByteArray> anthropic = anthropicStream({u"Hello"_s, u" world"_s});
        // An array is valid JSON but no event, so it counts as malformed too. Its payload is 5
        // bytes long.
        anthropic.insert(4, "event: content_block_delta\ndata: [1,2]\n\n");
        QTest::newRow("anthropic, not an object") << int(ModelProvider::anthropic) << anthropic
                                                  << u"ProviderStream: a malformed event (provider: anthropic, 5 bytes)"_s;
        // The same word without "data:" makes no event at all. With it there is a payload of 4
        // bytes that can't be parsed.
        QTest::newRow("only a malformed event") << int(ModelProvider::ollama) << QList<QByteArray>{"data: oops\n\n"}
                                                << u"ProviderStream: a malformed event (provider: ollama, 4 bytes)"_s;
    }
    void malformedEventsFailTheAttempt()
    {
        QFETCH(int, provider);
        QFETCH(QList<QByteArray>, parts);
        QFETCH(QString, logged);
        LogCapture log;
        // The first two rows go on with good events after the bad one. The attempt fails all the
        // same, since a reply with a gap would look complete.
        const StreamRun run = runEvents(ModelProvider(provider), parts);
        QVERIFY(!run.message.has_value());
        QCOMPARE(run.errorKind, u"network"_s);  // tried again
        QVERIFY2(run.error.endsWith(u"(The response stream held a malformed event.)"_s), qPrintable(run.error));
        // Logged once, with the provider and the length. The payload itself is left out, because
        // it may hold private text.
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, logged), 1);
    }

    void aLineWithoutEndIsCapped()
    {
        // A 2xx body that never breaks its line is cut off at 16 MiB.
        QNetworkAccessManager session;
        FakeHttpServer server;
        // Eighteen blocks of 1 MiB make a line of about 18 MiB, past the limit of 16.
        const QByteArray block(1024 * 1024, 'x');
        // Opens a string inside a data line that is never closed. Without a limit the reader would
        // hold on to everything while it waits for the line's end.
        QList<QByteArray> parts{"data: {\"choices\":[{\"delta\":{\"content\":\""};
        for (int i = 0; i < 18; ++i)
            parts.append(block);
        server.enqueue(Response::eventStream(parts, 0));
        const StreamRun run = runStream(session, server, ModelProvider::openAI);
        QVERIFY(!run.message.has_value());
        QVERIFY2(run.error.endsWith(u"(The response stream sent a line longer than 16 MiB.)"_s), qPrintable(run.error));

        // So is an event of many data lines that never ends.
        ProviderStream stream(ModelProvider::openAI, u"m"_s, QDateTime::currentDateTimeUtc(), plainToolArgumentDecoder());
        // Each line is far below the line limit and ends properly. No blank line follows, so the
        // event stays open and its data adds up to about 18 MiB.
        const QByteArray line = "data: " + QByteArray(1024 * 1024, 'y') + "\n";
        // The loop goes on past the limit so that one of the calls must throw; which one is not
        // checked.
        QVERIFY_THROWS_EXCEPTION(AssistantServiceError, {
            for (int i = 0; i < 18; ++i)
                awaitTask(stream.feed(line));
        });
    }

    void streamedTokenCountsSaturate()
    {
        // Counts near the largest value sum to it; a negative one is absent.
        ProviderStream stream(ModelProvider::anthropic, u"m"_s, QDateTime::currentDateTimeUtc(), plainToolArgumentDecoder());
        // Both counts are 807 below the largest 64-bit value, so their plain sum would overflow.
        awaitTask(stream.feed(
            "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":9223372036854775000,"
            "\"cache_read_input_tokens\":-4}}}\n\n"
            "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"
            "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":9223372036854775000}}\n\n"));
        // The message can be built because the stop reason fed above marked the end.
        const AssistantMessage message = awaitTask(stream.finish(QUuid::createUuid()));
        // The sum stops at the largest value and does not wrap round to a negative total.
        QCOMPARE(message.metadata->tokensUsed, std::optional<qint64>(std::numeric_limits<qint64>::max()));
        // The single count must stay exact. Passed through a double it would come back as
        // 9223372036854774784.
        QCOMPARE(message.metadata->outputTokens, std::optional<qint64>(9223372036854775000));
        QVERIFY(!message.metadata->cacheReadInputTokens.has_value());
    }

    void errorsInsideThe2xxBody_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QList<QByteArray>>("parts");
        QTest::addColumn<QString>("error");  // empty: the reply "a"
        // "error": null is no error.
        QTest::newRow("openai null error") << int(ModelProvider::openAI)
                                           << QList<QByteArray>{"data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n\n"}
                                           << QString();
        QTest::newRow("gemini null error") << int(ModelProvider::google)
                                           << QList<QByteArray>{"data: {\"error\":null,\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]},\"finishReason\":\"STOP\"}]}\n\n"}
                                           << QString();
        // A JSON error body without event framing, after events or alone.
        QTest::newRow("gemini error after events")
            << int(ModelProvider::google)
            << QList<QByteArray>{"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]},\"finishReason\":\"STOP\"}]}\n\n",
                                 "{\n  \"error\": {\n    \"code\": 503,\n    \"status\": \"UNAVAILABLE\"\n  }\n}\n"}
            << u"Status 503: {"_s;
        // The body has no line end and no blank line, so it can't be seen as an error until the
        // stream is over. Its type gives the status 500.
        QTest::newRow("openai error body") << int(ModelProvider::openAI)
                                           << QList<QByteArray>{"{\"error\":{\"type\":\"server_error\",\"message\":\"boom\"}}"}
                                           << u"Status 500: {"_s;
    }
    void errorsInsideThe2xxBody()
    {
        QFETCH(int, provider);
        QFETCH(QList<QByteArray>, parts);
        QFETCH(QString, error);
        // In the row with an error after the events, the answer had already given its finish
        // reason. The error still has to win over the finished reply.
        const StreamRun run = runEvents(ModelProvider(provider), parts);
        if (error.isEmpty()) {
            QVERIFY2(run.error.isEmpty(), qPrintable(run.error));
            QCOMPARE(run.message->text, u"a"_s);
        } else {
            QCOMPARE(run.errorKind, u"api"_s);
            QVERIFY2(run.error.startsWith(error), qPrintable(run.error));
        }
    }

    void errorAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<QString>("expected");
        // The body is ignored for 401 and a fixed text is shown.
        QTest::newRow("401") << 401 << QByteArray(R"({"error":"bad key"})") << QByteArray()
                             << u"Authentication failed (401). Check your API key or re-login with OAuth."_s;
        const QByteArray rateBody = R"({"error":{"type":"rate_limit_error","message":"Too many requests"}})";
        // The seconds of the header are handed on with the error, so that a caller can wait that
        // long; the test checks for 20.
        QTest::newRow("429 with Retry-After") << 429 << rateBody << QByteArray("20")
                                              << u"Status 429: "_s + QString::fromUtf8(rateBody);
        // A long body is cut to 400 characters: the 6 of "<html>" and 394 more.
        QTest::newRow("500 long html") << 500 << QByteArray("<html>" + QByteArray(10000, 'x')) << QByteArray()
                                       << u"Status 500: <html>"_s + QString(394, u'x');
        // 2,001 bytes read: the last ones cut a 3-byte character in two.
        QTest::newRow("503 cut utf-8") << 503 << QByteArray(1999, 'y') + "\xE2\x82\xAC" + QByteArray(50, 'z') << QByteArray()
                                       << u"Status 503: "_s;
        QTest::newRow("echoed key") << 400 << (u"Incorrect API key provided: "_s + kSecret).toUtf8() << QByteArray()
                                    << u"Status 400: Incorrect API key provided: [redacted]"_s;
        // The key is struck out whatever its case, here once in lower and once in upper case,
        // while the text around it stays.
        QTest::newRow("echoed key in another case")
            << 400 << (u"Incorrect API key provided: "_s + kSecret.toLower() + u" ("_s + kSecret.toUpper() + u")"_s).toUtf8()
            << QByteArray() << u"Status 400: Incorrect API key provided: [redacted] ([redacted])"_s;
    }
    void errorAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, retryAfter);
        QFETCH(QString, expected);
        QNetworkAccessManager session;
        FakeHttpServer server;
        Response response = Response::text(status, body, "application/json");
        if (!retryAfter.isEmpty())
            response.withHeader("Retry-After", retryAfter);
        server.enqueue(response);
        const StreamRun run = runStream(session, server, ModelProvider::anthropic);
        QCOMPARE(run.errorKind, u"api"_s);
        // Compared whole and not by its start. So the 503 row also says that nothing of a body cut
        // inside a character is quoted.
        QCOMPARE(run.error, expected);
        // An answer with an error status is no stream, so no callback may run for it.
        QVERIFY(run.events.isEmpty());  // not even "started"
        if (!retryAfter.isEmpty())
            QCOMPARE(run.retryAfter, std::optional<double>(20));
    }

    void noServer()
    {
        QNetworkAccessManager session;
        // The port is taken from a server that is destroyed at the end of the inner block. Nobody
        // listens there afterwards, so the connection is refused.
        quint16 port = 0;
        {
            FakeHttpServer gone;
            port = gone.port();
        }
        FakeHttpServer placeholder;  // for the settings' base address
        TovimbleSettings settings;
        settings.modelProvider = ModelProvider::ollama;
        settings.apiBaseURL = u"http://127.0.0.1:%1"_s.arg(port);
        const HttpRequest request = ProviderRequestBuilder::openAIRequest({}, {}, settings, {}, {}, true);
        ProviderStream stream(ModelProvider::ollama, u"m"_s, QDateTime::currentDateTimeUtc(), plainToolArgumentDecoder());
        NetworkReplyPointer reply(request.send(session));
        // No answer means a transport error and not a service error. The key argument of read()
        // may be left out, as here, when there is none to strike out.
        QVERIFY_THROWS_EXCEPTION(HttpTransportError, awaitTask(stream.read(reply.get(), QUuid::createUuid())));
    }

    void secretsStayOutOfLogsAndErrors()
    {
        QNetworkAccessManager session;
        FakeHttpServer server;
        // Sends the key back in the body of a 403, as the worst case of a server that quotes its
        // request. The runs after the first queue their own answers.
        server.setHandler([](const FakeHttpServer::Request& request) {
            return Response::text(403, "denied for " + request.header("x-goog-api-key"));
        });
        LogCapture log;
        const StreamRun gemini = runStream(session, server, ModelProvider::google);
        // The key itself is the malformed payload, so logging the payload would give it away.
        server.enqueue(Response::eventStream({"data: " + kSecret.toUtf8() + "\n\n"}));
        const StreamRun openAI = runStream(session, server, ModelProvider::openAI);
        // The texts can't contain the key if there are no texts, so the error must be there before
        // its content says anything.
        QVERIFY(!gemini.error.isEmpty());
        QVERIFY(!gemini.error.contains(kSecret));
        QVERIFY(!openAI.error.contains(kSecret));
        // Shows that the key was really sent, and in a header. Without it the checks for its
        // absence would prove nothing.
        QCOMPARE(server.requests().value(0).header("x-goog-api-key"), kSecret.toUtf8());
        for (const LogCapture::Line& line : log.lines())
            QVERIFY2(!line.message.contains(u"SECRET"_s), qPrintable(line.message));
        // The 25 bytes are the length of the key: the event was seen and logged, by size and not
        // by content.
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, u"ProviderStream: a malformed event (provider: openAI, 25 bytes)"_s), 1);

        // Error events inside a 2xx stream that quote the key.
        QList<QByteArray> anthropic = anthropicStream({u"a"_s});
        // Written by hand and not with the fixture, so the exact text that the error should quote
        // is known.
        anthropic.insert(3, "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded for "
                                + kSecret.toUtf8() + "\"}}\n\n");
        server.enqueue(Response::eventStream(anthropic));
        const StreamRun overloaded = runStream(session, server, ModelProvider::anthropic);
        server.enqueue(Response::eventStream({"data: {\"error\":{\"code\":\"rate_limit_exceeded\",\"message\":\"Key "
                                              + kSecret.toUtf8() + " is over its limit\"}}\n\n"}));
        const StreamRun limited = runStream(session, server, ModelProvider::deepseek);
        // This body has no "data:" framing, so it takes the other way to an error, at the end of
        // the stream. The key has to be struck out there as well.
        server.enqueue(Response::eventStream({"{\"error\":{\"code\":429,\"message\":\"" + kSecret.toUtf8() + "\"}}"}));
        const StreamRun unframed = runStream(session, server, ModelProvider::google);
        // Type comes before error, in the order sent, so the payload is quoted as it came with
        // just the key replaced.
        QCOMPARE(overloaded.error, u"Status 529: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded for [redacted]\"}}"_s);
        QCOMPARE(limited.error, u"Status 429: {\"error\":{\"code\":\"rate_limit_exceeded\",\"message\":\"Key [redacted] is over its limit\"}}"_s);
        QVERIFY2(unframed.error.startsWith(u"Status 429: "_s) && !unframed.error.contains(kSecret), qPrintable(unframed.error));
        // Looked through a second time because the three runs since the first check may have
        // logged more.
        for (const LogCapture::Line& line : log.lines())
            QVERIFY2(!line.message.contains(u"SECRET"_s), qPrintable(line.message));
    }
};

TOVIMBLE_TEST(ProviderStreamTest)
#include "ProviderStreamTest.moc"
