#include "core/HttpRequest.h"

#include "FakeHttpServer.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>
#include <QPointer>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// A request's reply is its session's child: a session that goes first (an
// app quitting with a request out) takes the reply with it while the
// request still waits on it. A cancel that comes after that must find
// nothing to abort, and the request, whose caller went too, stays unresumed.
class ReplyAbortTest : public QObject {
    Q_OBJECT

private slots:
    void aCancelAfterTheSessionWentIsHarmless()
    {
        FakeHttpServer server;
        // An answer that is still coming when the session goes.
        server.enqueue(FakeHttpServer::Response::eventStream(QList<QByteArray>(200, "data: x\n\n"), 50));
        auto session = std::make_unique<QNetworkAccessManager>();
        const CancelToken cancel = CancelToken::create();
        const CancelToken child = cancel.child();
        QCoro::Task<std::optional<HttpResponse>> fetching =
            fetchHttp(session.get(), HttpRequest::get(server.url(u"/slow"_s), 30s), child);
        QVERIFY(QTest::qWaitFor([&] { return server.requestCount() > 0; }));
        const QPointer<QNetworkReply> reply = session->findChild<QNetworkReply*>();
        QVERIFY(reply);
        session.reset();
        QVERIFY(!reply);
        cancel.cancel();
        QVERIFY(child.isCancelled());
        QCoreApplication::sendPostedEvents();
        QVERIFY(!fetching.isReady());
    }
};

TOVIMBLE_TEST(ReplyAbortTest)
#include "ReplyAbortTest.moc"
