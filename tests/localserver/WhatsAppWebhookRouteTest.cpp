/*
 * Posts signed and unsigned deliveries to the server's webhook route over HTTPS and checks which
 * of them come out of the adapter as messages. The adapter talks to a fake HTTP server in place of
 * the real API, and its messages are appended to a list the test reads. The deliveries run in
 * sequence and the list grows with them, so the expected sizes depend on the order of the posts.
 */
#include "gateway/whatsapp/WhatsAppAdapter.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "LocalServerFixture.h"
#include "SignedDeliveries.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>

using lstest::ServerFixture;

namespace {

// The message is taken by value because a coroutine keeps its parameters in its own frame, where a
// reference to the caller's object could outlive that object.
QCoro::Task<void> routeRecord(QList<PlatformMessage>* into, PlatformMessage message)
{
    into->append(std::move(message));
    co_return;
}

} // namespace

// WhatsApp's deliveries as WhatsApp sends them: signed by openssl, posted
// by curl to the server's webhook route, checked by the real adapter.
class WhatsAppWebhookRouteTest : public QObject {
    Q_OBJECT

private slots:
    void onlySignedDeliveriesReachTheAgent()
    {
        FakeHttpServer graph;
        graph.setHandler([](const FakeHttpServer::Request& request) {
            // A GET is answered with the same id the adapter is built with; other methods get a
            // plain success.
            if (request.method == "GET")
                return FakeHttpServer::Response::json(200, QJsonObject{{"id", "1065"}});
            return FakeHttpServer::Response::json(200, QJsonObject{{"success", true}});
        });
        QNetworkAccessManager network;
        // The third argument is the secret that the accepted deliveries below are signed with.
        WhatsAppAdapter adapter("EAAG-token", "1065", "route-s3cret", &network, graph.baseURL() + "/v21.0");
        QList<PlatformMessage> got;
        awaitTask(adapter.start(std::nullopt, [&got](PlatformMessage message) {
            return routeRecord(&got, std::move(message));
        }));
        ServerFixture fixture;
        // The fixture is declared after the adapter, so it is destroyed first and the server does
        // not outlive the receiver it points to.
        fixture.server.setWebhookReceivers([&adapter](const QString& platform) -> PlatformWebhookReceiver* {
            return platform == QLatin1String("whatsapp") ? &adapter : nullptr;
        });

        const QByteArray delivery = whatsAppDelivery({{"wamid.route", "15551234567", "hello over https"}});
        const QString forged = opensslSignature("guess", delivery);
        const ServerFixture::Answer refused =
            fixture.post("/webhook/whatsapp", delivery, {"-H", "X-Hub-Signature-256: " + forged});
        QCOMPARE(refused.status, 401);
        // The same body with no signature header is refused like the one signed with a wrong
        // secret.
        QCOMPARE(fixture.post("/webhook/whatsapp", delivery).status, 401);
        QVERIFY(got.isEmpty());

        const QString signature = opensslSignature("route-s3cret", delivery);
        const ServerFixture::Answer accepted =
            fixture.post("/webhook/whatsapp", delivery, {"-H", "X-Hub-Signature-256: " + signature});
        QCOMPARE(accepted.status, 200);
        QCOMPARE(accepted.body, QByteArray(R"({"status":"ok"})"));
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.first().text, QStringLiteral("hello over https"));

        // A time far beyond any calendar is not taken: the message keeps
        // the time it arrived.
        QByteArray farOff = whatsAppDelivery({{"wamid.far", "15551234567", "from the far future"}});
        // The time is changed before signing, since the signature covers the exact bytes posted.
        // The check after it makes sure the replacement found something to replace.
        farOff.replace("\"1700000000\"", "\"1e300\"");
        QVERIFY(farOff.contains("1e300"));
        const QDateTime before = QDateTime::currentDateTimeUtc();
        QCOMPARE(fixture.post("/webhook/whatsapp", farOff,
                              {"-H", "X-Hub-Signature-256: " + opensslSignature("route-s3cret", farOff)})
                     .status,
                 200);
        QCOMPARE(got.size(), 2);
        // The time must lie between the moment before the post, less one second of slack, and now.
        QVERIFY2(got.last().timestamp >= before.addSecs(-1) && got.last().timestamp <= QDateTime::currentDateTimeUtc(),
                 qPrintable(got.last().timestamp.toString(Qt::ISODate)));

        // Cut-off JSON with a valid signature: the answer is 400 and not 401, so the body is what
        // gets refused here.
        const QByteArray broken = "{\"entry\":";
        const ServerFixture::Answer malformed = fixture.post(
            "/webhook/whatsapp", broken, {"-H", "X-Hub-Signature-256: " + opensslSignature("route-s3cret", broken)});
        QCOMPARE(malformed.status, 400);
    }
};

TOVIMBLE_TEST(WhatsAppWebhookRouteTest)
#include "WhatsAppWebhookRouteTest.moc"
