/*
 * Drives assistant turns against a fake HTTP server and checks when a failed model call is tried
 * again, how long it waits first and what the user is left with. The turn tests build their own
 * TurnFixture, queue the server's answers in order, send a message and then read back the request
 * count, the recorded waits, the events and the conversation. The first two tests skip the turn
 * and call RetryPolicy directly, pinning down the text parsing and the wait formula. Answers have
 * to be queued before the send that uses them, because fixture.send() returns when the turn is
 * over.
 */
#include "TurnTestSupport.h"

#include "providers/APIGateway.h"
#include "providers/RetryPolicy.h"

#include "LogCapture.h"
#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;
using Response = FakeHttpServer::Response;

namespace {

// The body matters as much as the code, since it becomes part of the error the user gets: a 404
// with the default body comes back as Status 404: {"error":"busy"}.
Response status(int code, const QByteArray& body = "{\"error\":\"busy\"}")
{
    return Response::text(code, body, "application/json");
}

qint64 ms(std::chrono::milliseconds wait)
{
    return wait.count();
}

} // namespace

// Qt Test runs a slot ending in _data first and then the slot of the same name once per row, so
// the column names there must match the QFETCH names here.
class ModelCallRetryTest : public QObject {
    Q_OBJECT

private slots:
    void statusesAndRetryAfterAreReadFromFailureTexts_data()
    {
        // The expected status is a plain int and the wait a plain double, with -1 standing for no
        // value, and the test turns a negative number into nullopt before comparing.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("status");  // -1: none
        QTest::addColumn<double>("retryAfter");  // -1: none
        QTest::newRow("status form") << u"Status 503: {\"error\":1}"_s << 503 << -1.0;
        // When a text holds two statuses, this row and the "HTTP wins over Status" row both expect
        // the one that comes first: 400 here, 500 there.
        QTest::newRow("status form quoting another") << u"Status 400: upstream said HTTP 503"_s << 400 << -1.0;
        QTest::newRow("HTTP form") << u"upstream said HTTP 502 from proxy"_s << 502 << -1.0;
        QTest::newRow("reason phrase") << u"got 500 Internal Server Error"_s << 500 << -1.0;
        QTest::newRow("HTTP wins over Status") << u"HTTP 500 and then Status 429: retry after 5"_s << 500 << 5.0;
        // A number in brackets is not enough to count as a status, so this text yields none
        // although it contains 401.
        QTest::newRow("authentication text") << u"Authentication failed (401). Check your API key or re-login with OAuth."_s
                                             << -1 << -1.0;
        QTest::newRow("hyphen and colon") << u"Status 429: Retry-After: 12"_s << 429 << 12.0;
        QTest::newRow("underscore, fraction") << u"Status 429: retry_after 0.2"_s << 429 << 0.2;
        QTest::newRow("blanks") << u"Status 429: please retry   after 600"_s << 429 << 600.0;
    }
    void statusesAndRetryAfterAreReadFromFailureTexts()
    {
        QFETCH(QString, text);
        QFETCH(int, status);
        QFETCH(double, retryAfter);
        QCOMPARE(RetryPolicy::statusInText(text), status < 0 ? std::nullopt : std::optional<int>(status));
        QCOMPARE(RetryPolicy::retryAfterInText(text), retryAfter < 0 ? std::nullopt : std::optional<double>(retryAfter));
    }

    void theBackOffDoublesWithJitter()
    {
        // The expected values follow 2 s doubled per attempt, times a factor from 0.8 to 1.2
        // picked by the second argument. Attempt 1 gives 2 x 0.8 = 1.6 and 2 x 1.2 = 2.4, attempt
        // 2 at the middle gives 4 x 1.0 = 4.0, and attempt 3 at the top gives 8 x 1.2 = 9.6.
        const RetryPolicy& policy = RetryPolicy::standard();
        QCOMPARE(policy.maxAttempts, 4);
        QCOMPARE(policy.delay(1, 0.0), 1.6);
        QCOMPARE(policy.delay(1, 1.0), 2.4);
        QCOMPARE(policy.delay(2, 0.5), 4.0);
        QCOMPARE(policy.delay(3, 1.0), 9.6000000000000014);
        // Without the second argument the jitter is left to the policy, so the result can only be
        // held to its range, 8 x 0.8 to 8 x 1.2. The small allowance at the top covers
        // floating-point error like that in the line above.
        for (int i = 0; i < 200; ++i) {
            const double wait = policy.delay(3);
            QVERIFY(wait >= 6.4 && wait <= 9.6 + 1e-9);
        }
    }

    void aFailedStreamIsWithdrawnAndTriedAgain()
    {
        TurnFixture fixture(ModelProvider::openAI, true);
        // The first answer breaks off after some text.
        Response broken = fixture.answer({u"Hel"_s, u"lo wor"_s, u"ld"_s});
        // Cutting the parts and dropping the connection makes the stream fail after text has
        // already been published, which is the case where something must be taken back.
        broken.parts = broken.parts.mid(0, 3);
        broken.dropAfterParts = true;
        fixture.server.enqueue(broken);
        fixture.server.enqueue(fixture.answer({u"Hello world"_s}));
        LogCapture log;
        // What the views show during the wait.
        QStringList shownDuringWait;
        fixture.service.setRetrySleep([&shownDuringWait, &fixture](std::chrono::milliseconds wait,
                                                                   CancelToken) -> QCoro::Task<> {
            // This hook replaces the one that fills fixture.sleeps in the other tests, so it has
            // to record the wait itself or the size check further down would fail. It returns at
            // once, which keeps the test from really waiting.
            fixture.sleeps.append(wait);
            shownDuringWait.append(fixture.service.streamingText());
            co_return;
        });

        QCOMPARE(fixture.send(u"say hello"_s), std::optional<QString>());
        // The withdrawn text is gone from the published state too.
        QCOMPARE(shownDuringWait, QStringList({QString()}));
        QCOMPARE(fixture.server.requestCount(), 2);
        // The partial reply was withdrawn before the retry was announced.
        QCOMPARE(fixture.eventSteps(), QStringList({u"started"_s, u"text"_s, u"retracted"_s, u"retry"_s,
                                                    u"started"_s, u"text"_s, u"done"_s}));
        // The ID is copied from the first attempt's opening event. The retraction must carry the
        // same ID, while the reply that stays must have a different one, so that views can tell
        // the two attempts apart.
        const QUuid first = *fixture.events.first().messageID();
        const auto retracted = std::find_if(fixture.events.begin(), fixture.events.end(), [](const StreamingEvent& e) {
            return e.kind() == StreamingEvent::Kind::retracted;
        });
        QCOMPARE(*retracted->messageID(), first);
        // The search result is used without a check for end(). It relies on the comparison of
        // event steps above, which leaves the test early if no retry was announced.
        const auto* progress = std::find_if(fixture.events.begin(), fixture.events.end(), [](const StreamingEvent& e) {
                                   return e.kind() == StreamingEvent::Kind::retryProgress;
                               })->as<StreamingEvent::RetryProgress>();
        // The event and the log count attempts, so the first failure is 1 of 4. The activity text
        // counts retries instead and says 1 of 3 for the same moment.
        QCOMPARE(progress->attempt, 1);
        QCOMPARE(progress->maxAttempts, 4);
        QVERIFY(progress->delaySeconds >= 1.6 && progress->delaySeconds <= 2.4);
        QCOMPARE(fixture.sleeps.size(), 1);
        // The announced delay and the actual wait must be one value, not two draws of the jitter:
        // an announced 1.8374 s has to be slept as 1837 ms.
        QCOMPARE(ms(fixture.sleeps.first()), qint64(std::llround(progress->delaySeconds * 1000)));
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, u"Transient error on attempt 1/4; retrying in "_s), 1);
        // One reply in the conversation, the second attempt's.
        QCOMPARE(fixture.roles(), QStringList({u"user"_s, u"assistant"_s}));
        QCOMPARE(fixture.conversation.messages.last().text, u"Hello world"_s);
        QVERIFY(fixture.conversation.messages.last().id != first);
    }

    void retryAfterSetsTheWait_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<qint64>("waitMs");
        // The waits are compared exactly, so a time named by the server is used without jitter and
        // replaces the back-off. It is held between 1 s and 120 s: 0.2 becomes 1000 ms, 600
        // becomes 120000 ms and 30 stays 30000 ms.
        QTest::newRow("in the text") << QByteArray("{\"error\":\"rate limited, retry after 30\"}") << QByteArray() << qint64(30000);
        QTest::newRow("short, raised to 1 s") << QByteArray("{\"error\":\"retry-after: 0.2\"}") << QByteArray() << qint64(1000);
        QTest::newRow("long, cut to 120 s") << QByteArray("{\"error\":\"retry after 600\"}") << QByteArray() << qint64(120000);
        // The body names no time here, which leaves the header as the one source of the 7 s.
        QTest::newRow("the header") << QByteArray("{\"error\":\"slow down\"}") << QByteArray("7") << qint64(7000);
    }
    void retryAfterSetsTheWait()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, header);
        QFETCH(qint64, waitMs);
        TurnFixture fixture(ModelProvider::deepseek, false);
        Response limited = status(429, body);
        // An empty column means the answer goes out without the header, not with an empty one.
        if (!header.isEmpty())
            limited.withHeader("Retry-After", header);
        fixture.server.enqueue(limited);
        fixture.server.enqueue(fixture.answer({u"fine"_s}));
        QCOMPARE(fixture.send(u"hi"_s), std::optional<QString>());
        QCOMPARE(fixture.sleeps.size(), 1);
        QCOMPARE(ms(fixture.sleeps.first()), waitMs);
        // The retry notice must not outlive the turn, even when the turn ends well.
        QCOMPARE(fixture.service.currentActivity(), QString());
    }

    void fourTransientFailuresGiveUpWithTheLastError()
    {
        TurnFixture fixture(ModelProvider::openAI, true);
        // The bodies are numbered 1 to 4 so that the final error shows which attempt it came from;
        // with equal bodies, returning the first error would pass unnoticed.
        for (int i = 0; i < 4; ++i)
            fixture.server.enqueue(status(503, "{\"error\":\"overloaded " + QByteArray::number(i + 1) + "\"}"));
        // Each retry as the pill names it, with what the server had by then.
        QStringList activities;
        // The request count is read inside the signal handler, at the moment the text changes.
        // That proves the order: "Retrying (2 of 3)" appears after the second request and before
        // the third.
        QObject::connect(&fixture.service, &AssistantService::currentActivityChanged, &fixture.service, [&] {
            if (fixture.service.currentActivity().startsWith(u"Retrying"_s))
                activities.append(fixture.service.currentActivity() + u" after "_s
                                  + QString::number(fixture.server.requestCount()));
        });

        QCOMPARE(fixture.send(u"hi"_s), std::optional<QString>(u"Status 503: {\"error\":\"overloaded 4\"}"_s));
        QCOMPARE(fixture.server.requestCount(), 4);
        QCOMPARE(fixture.sleeps.size(), 3);
        // Four attempts have three gaps, with ranges of 2, 4 and 8 s times 0.8 to 1.2. The 0.001 s
        // allowance in the check covers rounding to whole milliseconds.
        const double bounds[3][2] = {{1.6, 2.4}, {3.2, 4.8}, {6.4, 9.6}};
        for (int i = 0; i < 3; ++i) {
            const double seconds = double(ms(fixture.sleeps.at(i))) / 1000.0;
            QVERIFY2(seconds >= bounds[i][0] - 0.001 && seconds <= bounds[i][1] + 0.001, qPrintable(QString::number(seconds)));
        }
        QCOMPARE(activities, QStringList({u"Retrying (1 of 3)… after 1"_s, u"Retrying (2 of 3)… after 2"_s,
                                          u"Retrying (3 of 3)… after 3"_s}));
        // A turn that gives up keeps the user's message and leaves no empty or partial assistant
        // reply behind.
        QCOMPARE(fixture.roles(), QStringList({u"user"_s}));
    }

    void theSame429OnTheLastAttemptIsThrownWithoutAWait()
    {
        TurnFixture fixture(ModelProvider::deepseek, false);
        for (int i = 0; i < 4; ++i)
            fixture.server.enqueue(status(429, "{\"error\":\"retry after 30\"}"));
        // The server's request to wait 30 s is followed after the first three failures. After the
        // fourth there is no attempt left to wait for, so the error is returned straight away.
        QCOMPARE(fixture.send(u"hi"_s), std::optional<QString>(u"Status 429: {\"error\":\"retry after 30\"}"_s));
        QCOMPARE(fixture.server.requestCount(), 4);
        QCOMPARE(fixture.sleeps.size(), 3);
    }

    void permanentFailuresStopAtOnce_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        const QByteArray busy = "{\"error\":\"busy\"}";
        QTest::newRow("401") << 401 << busy << u"Authentication failed (401). Check your API key or re-login with OAuth."_s;
        QTest::newRow("400") << 400 << busy << u"Status 400: {\"error\":\"busy\"}"_s;
        QTest::newRow("404") << 404 << busy << u"Status 404: {\"error\":\"busy\"}"_s;
        // The status is the answer's, not one its body quotes.
        const QByteArray quoting = "{\"error\":\"upstream said HTTP 503 Service Unavailable\"}";
        QTest::newRow("400 quoting a 503") << 400 << quoting << u"Status 400: "_s + QString::fromLatin1(quoting);
    }
    void permanentFailuresStopAtOnce()
    {
        QFETCH(int, code);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        // Streaming and whole answers are both tried, each with a fresh fixture so that the counts
        // and the event list start from nothing.
        for (const bool stream : {true, false}) {
            TurnFixture fixture(ModelProvider::anthropic, stream);
            fixture.server.enqueue(status(code, body));
            QCOMPARE(fixture.send(u"hi"_s), std::optional<QString>(text));
            QCOMPARE(fixture.server.requestCount(), 1);
            QVERIFY(fixture.sleeps.isEmpty());
            QVERIFY(fixture.events.isEmpty());  // no event for a failed head
        }
    }

    void keysInStreamErrorsStayOutOfTheRetryLog()
    {
        // A rate-limit chunk inside a 2xx stream that quotes the key.
        TurnFixture fixture(ModelProvider::deepseek, true);
        const QByteArray key = TurnFixture::kKey;
        for (int i = 0; i < 4; ++i) {
            // The HTTP exchange itself succeeds and the failure arrives as a stream event. The
            // expected error shows that rate_limit_exceeded is reported as status 429, which makes
            // it worth retrying.
            fixture.server.enqueue(Response::eventStream(
                {"data: {\"error\":{\"code\":\"rate_limit_exceeded\",\"message\":\"Limit reached for " + key + "\"}}\n\n"}));
        }
        LogCapture log;
        const std::optional<QString> error = fixture.send(u"hi"_s);
        QCOMPARE(error, std::optional<QString>(
                            u"Status 429: {\"error\":{\"code\":\"rate_limit_exceeded\",\"message\":\"Limit reached for [redacted]\"}}"_s));
        QCOMPARE(fixture.server.requestCount(), 4);
        // Three lines for four attempts, because the last failure is returned and not announced as
        // a retry.
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, u"Transient error on attempt "_s), 3);
        // All captured lines are searched for the key, not just the retry ones, so a new log
        // message that quotes the raw error fails here too.
        for (const LogCapture::Line& line : log.lines())
            QVERIFY2(!line.message.contains(QString::fromLatin1(key)), qPrintable(line.message));
    }

    void anUndecodableAnswerIsNotRetried()
    {
        TurnFixture fixture(ModelProvider::openAI, false);
        // The JSON is valid but has none of the fields of a reply. Asking again is not expected to
        // help, so one request must be the end of it.
        fixture.server.enqueue(Response::json(200, QJsonObject{{"nothing"_L1, "here"_L1}}));
        const std::optional<QString> error = fixture.send(u"hi"_s);
        QVERIFY(error && error->startsWith(u"The model returned an unexpected response format."_s));
        QCOMPARE(fixture.server.requestCount(), 1);
    }

    void aGatewayRefusalIsThrownAtOnce()
    {
        TurnFixture fixture(ModelProvider::openAI, false);
        APIGateway gateway(fixture.session, nullptr);
        gateway.registerService(u"llm"_s, 1);
        // The service is handed the address of a local, so the gateway has to stay alive through
        // both sends.
        fixture.service.collaborators().apiGateway = &gateway;
        fixture.server.enqueue(fixture.answer({u"one"_s}));
        QCOMPARE(fixture.send(u"first"_s), std::optional<QString>());
        const std::optional<QString> refused = fixture.send(u"second"_s);
        // The refusal reads like a rate limit but comes from the gateway before anything is sent:
        // the server still counts one request and there was no back-off.
        QVERIFY(refused && refused->startsWith(u"Rate limited. Retry in "_s));
        QCOMPARE(fixture.server.requestCount(), 1);
        QVERIFY(fixture.sleeps.isEmpty());
    }

    void stoppingEndsABackOffAtOnce()
    {
        TurnFixture fixture(ModelProvider::openAI, false);
        // A real wait, of an hour: only the stop can end it.
        fixture.service.setRetrySleep([](std::chrono::milliseconds, CancelToken cancel) {
            // The requested wait is ignored, but the cancel token must be passed on; without it
            // the stop could not reach the sleep and the test would hang.
            return cancellableSleep(std::chrono::hours(1), std::move(cancel));
        });
        fixture.server.enqueue(status(503));
        QCoro::Task<void> turn = fixture.service.send(u"hi"_s, &fixture.conversation, false);
        // The stop has to land inside the back-off, so the test first runs the event loop until
        // the retry text shows. Stopping earlier would cancel the request instead.
        QTRY_VERIFY(fixture.service.currentActivity().startsWith(u"Retrying (1 of 3)"_s));
        QCOMPARE(fixture.stop(std::move(turn)), std::optional<QString>(u"Cancelled."_s));
        QCOMPARE(fixture.server.requestCount(), 1);
    }
};

// A Q_OBJECT class defined in a source file needs its generated .moc included in that file, after
// the class.
TOVIMBLE_TEST(ModelCallRetryTest)
#include "ModelCallRetryTest.moc"
