#include "core/HttpRequest.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>
#include <QTest>

#include <qcoro/qcoronetworkreply.h>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(FakeHttpServer::Response)

namespace {

using Framing = FakeHttpServer::Response::Framing;

constexpr qint64 kCap = 1024 * 1024;

FakeHttpServer::Response answerOf(QList<QByteArray> parts, Framing framing, int partDelayMs = 0)
{
    FakeHttpServer::Response response = FakeHttpServer::Response::text(200, QByteArray());
    response.parts = std::move(parts);
    response.framing = framing;
    response.partDelayMs = partDelayMs;
    return response;
}

// A server that sends one byte every `delayMs`: never silent for long, never done.
FakeHttpServer::Response trickle(int bytes, int delayMs)
{
    return answerOf(QList<QByteArray>(bytes, QByteArray("x")), Framing::chunked, delayMs);
}

QList<QByteArray> pieces(int count, qsizetype size)
{
    return QList<QByteArray>(count, QByteArray(size, 'a'));
}

// How a request ended: "ok <bytes>", "timeout", "too large" or the error text.
QString outcomeOf(const HttpTransportError& error)
{
    if (error.isTooLarge())
        return u"too large"_s;
    if (error.isTimeout())
        return u"timeout"_s;
    return error.message();
}

} // namespace

// Every request has an overall deadline and a size cap: a server that
// trickles its answer, or sends (or announces) too much, fails the request
// however the answer is framed, read whole or as a stream.
class HttpLimitsTest : public QObject {
    Q_OBJECT

private slots:
    void theDeadlineAndTheCapHold_data()
    {
        QTest::addColumn<FakeHttpServer::Response>("answer");
        QTest::addColumn<QString>("expected");

        // One byte every 40 ms for 16 s.
        QTest::newRow("trickling") << trickle(400, 40) << u"timeout"_s;
        QTest::newRow("announced too large") << answerOf(pieces(1, kCap + 1), Framing::contentLength)
                                             << u"too large"_s;
        // 2.5 MiB over about a second.
        QTest::newRow("chunked past the cap") << answerOf(pieces(160, 16 * 1024), Framing::chunked, 5)
                                              << u"too large"_s;
        QTest::newRow("unframed past the cap") << answerOf(pieces(160, 16 * 1024), Framing::closeDelimited, 5)
                                               << u"too large"_s;
        QTest::newRow("exactly the cap") << answerOf(pieces(16, 64 * 1024), Framing::chunked, 5)
                                         << u"ok 1048576"_s;
    }
    void theDeadlineAndTheCapHold()
    {
        QFETCH(FakeHttpServer::Response, answer);
        QFETCH(QString, expected);
        FakeHttpServer server;
        server.enqueue(answer);
        server.enqueue(answer);
        QNetworkAccessManager session;
        // The idle limit never fires; the deadline leaves a slow machine
        // time to reach the cap first.
        HttpRequest request = HttpRequest::get(server.url(u"/answer"_s), 10s);
        request.deadline = 3s;
        request.sizeCap = kCap;

        // Read whole.
        try {
            const std::optional<HttpResponse> response = awaitTask(fetchHttp(&session, request), 10000);
            QVERIFY(response);
            QCOMPARE(u"ok %1"_s.arg(response->body.size()), expected);
        } catch (const HttpTransportError& error) {
            QCOMPARE(outcomeOf(error), expected);
        }

        // Read as it comes, the way a model's stream is: stopped long before
        // its end.
        NetworkReplyPointer reply(request.send(session));
        qint64 read = 0;
        QNetworkReply* pending = reply.get();
        const auto reading = [](QNetworkReply* pending, qint64* read) -> QCoro::Task<void> {
            while (pending->isOpen() && !(pending->isFinished() && pending->bytesAvailable() == 0))
                *read += (co_await qCoro(pending).readAll()).size();
        };
        awaitTask(reading(pending, &read), 10000);
        if (failedInTransport(*reply))
            QCOMPARE(outcomeOf(HttpTransportError::fromReply(*reply)), expected);
        else
            QCOMPARE(u"ok %1"_s.arg(read), expected);
        QVERIFY2(read < 2 * kCap, qPrintable(QString::number(read)));
    }

    // The deadline also ends a server that never answers, long before the
    // idle limit would.
    void aSilentServerMeetsTheDeadline()
    {
        FakeHttpServer server;
        FakeHttpServer::Response silent;
        silent.silent = true;
        server.enqueue(silent);
        QNetworkAccessManager session;
        HttpRequest request = HttpRequest::get(server.url(u"/"_s), 60s);
        request.deadline = 300ms;
        try {
            awaitTask(fetchHttp(&session, request), 10000);
            QFAIL("the request outlived its deadline");
        } catch (const HttpTransportError& error) {
            QVERIFY(error.isTimeout());
            QCOMPARE(error.message(), u"The request took longer than its time limit."_s);
        }
    }
};

TOVIMBLE_TEST(HttpLimitsTest)
#include "HttpLimitsTest.moc"
