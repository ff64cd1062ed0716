/*
 * Drives a running LocalServer over real connections and checks the status, the exact body and the
 * effect each request leaves in the fixture's pairing, chat and store. A test builds its own
 * ServerFixture, so rate-limit counts, PINs and paired devices do not carry over, except for the
 * token table, whose rows share one. Ordinary requests go through curl, while requests that must
 * arrive in chosen pieces go through a Python client. The small classes at the top record what the
 * server hands to a webhook receiver, note which thread reads a secret, and stop the server at a
 * chosen moment.
 */
#include "core/Crypto.h"
#include "core/UuidText.h"
#include "gateway/PlatformAdapter.h"
#include "localserver/SyncEnvelope.h"

#include "LocalServerFixture.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QMutex>
#include <QTcpSocket>
#include <QThread>
#include <QRegularExpression>

using lstest::ServerFixture;

namespace {

// Stands in for the WhatsApp adapter: answers with the verdict it is given
// and keeps what it was handed.
class FakeWebhookReceiver : public PlatformWebhookReceiver {
public:
    WebhookVerdict verdict = WebhookVerdict::accepted;
    QList<QByteArray> bodies;
    QHash<QString, QString> lastHeaders;
    // The body is kept before the verdict is returned, so refused deliveries count as well:
    // whatsAppWebhooks ends with three bodies, one each for accepted, unauthorized and malformed.
    // The headers of an earlier call are overwritten.
    WebhookVerdict handleWebhook(const QByteArray& body, const QHash<QString, QString>& headers) override
    {
        bodies.append(body);
        lastHeaders = headers;
        return verdict;
    }
};

// The app's keyring, noting the threads on which the Slack signing secret
// is read.
class WatchedKeyring : public KeychainHelper {
public:
    WatchedKeyring() : KeychainHelper(QString::fromLatin1(kService)) {}
    // Notes the thread, then passes the lookup on to the real keyring, so a read that finds
    // nothing is counted too. The override is const, which is why the mutex and the list are
    // mutable.
    std::optional<QByteArray> fetch(const QString& account) const override
    {
        if (account == LocalServer::kSlackSecretAccount) {
            // The lock covers the append alone and is released before the real lookup, since that
            // lookup needs none of this class's state.
            QMutexLocker locked(&m_mutex);
            m_slackReads.append(QThread::currentThread());
        }
        return KeychainHelper::fetch(account);
    }
    // Returns a copy taken under the lock, because reads may be noted from another thread
    // meanwhile. The pointers serve for comparison only; a thread in the list may have ended by
    // then.
    QList<QThread*> slackReads() const
    {
        QMutexLocker locked(&m_mutex);
        return m_slackReads;
    }

private:
    mutable QMutex m_mutex;
    mutable QList<QThread*> m_slackReads;
};

// The device name is fixed, and pairListOpenAndSend looks for it in the list of paired devices, so
// the two must change together.
QByteArray pinBody(const QString& pin)
{
    return QJsonDocument(QJsonObject{{"pin", pin}, {"deviceName", "Test Phone"}}).toJson(QJsonDocument::Compact);
}

// Stops the server (and starts it again) on the first call it is handed
// from another thread, before that call runs.
class StopOnFirstCall : public QObject {
public:
    // The server is held by reference and must outlive this object. In the test it is declared
    // after the fixture and so is destroyed first, which also takes the filter off again.
    StopOnFirstCall(LocalServer& server, bool startAgain) : m_server(server), m_startAgain(startAgain)
    {
        server.installEventFilter(this);
    }
    bool stopped = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // MetaCall is the event Qt posts to an object for a queued call, which is how a call from
        // another thread reaches the server.
        if (watched == &m_server && event->type() == QEvent::MetaCall && !stopped) {
            // Set before the stop, so that further calls delivered while the server stops or
            // starts do not enter this branch again.
            stopped = true;
            m_server.stop();
            if (m_startAgain)
                m_server.start(0);
        }
        // False lets the event go on to the server: the call still runs, but after the stop, which
        // is the very order the test needs.
        return false;
    }

private:
    LocalServer& m_server;
    bool m_startAgain;
};

} // namespace

// The routes through real clients (curl, a raw TLS client) against the
// server on 127.0.0.1.
class LocalServerRoutesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerFixture> m_shared;
    // Belongs to the device paired in m_shared and means nothing to another fixture, so the two
    // are set together.
    QString m_sharedToken;

private slots:
    // Qt Test calls this after the last test, so the shared server goes down there and not when
    // the test object is destroyed.
    void cleanupTestCase() { m_shared.reset(); }

    // The main road: pair by PIN, list, open, send and see the reply in the
    // conversation.
    void pairListOpenAndSend()
    {
        ServerFixture fixture;
        Conversation saved = Conversation::make();
        saved.title = QStringLiteral("Trip");
        saved.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("Plan a trip")));
        fixture.store.save(saved);

        // A wrong PIN is answered 200 with success false, so the status alone does not tell a
        // refusal from a pairing. This test posts three times to the pairing route, which stays
        // under the five tries an address has.
        const ServerFixture::Answer wrong = fixture.post("/api/pair", pinBody(QStringLiteral("abcdef")));
        QCOMPARE(wrong.status, 200);
        QCOMPARE(wrong.json().value("data").toObject().value("success").toBool(), false);
        QVERIFY(!wrong.json().value("data").toObject().contains("token"));

        const QString pin = fixture.pairing.currentPIN();
        const ServerFixture::Answer paired = fixture.post("/api/pair", pinBody(pin));
        QCOMPARE(paired.status, 200);
        const QString token = paired.json().value("data").toObject().value("token").toString();
        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(token).hasMatch());
        QCOMPARE(fixture.pairing.pairedDevices().last().name, QStringLiteral("Test Phone"));
        // The PIN served once.
        QCOMPARE(fixture.post("/api/pair", pinBody(pin)).json().value("data").toObject().value("success").toBool(),
                 pin == fixture.pairing.currentPIN());

        const ServerFixture::Answer list = fixture.curl("/api/conversations", ServerFixture::bearer(token));
        QCOMPARE(list.status, 200);
        QCOMPARE(list.json().value("type").toString(), "conversationList");
        QCOMPARE(list.json().value("data").toArray().at(0).toObject().value("title").toString(), "Trip");

        // Here the id is lower-cased and the token travels in the query; the later request for the
        // same conversation sends the id as uuidText gives it and the token in the header. Both
        // forms have to work.
        const ServerFixture::Answer detail =
            fixture.curl("/api/conversations/" + uuidText(saved.id).toLower() + "?token=" + token);
        QCOMPARE(detail.status, 200);
        QCOMPARE(detail.json().value("data").toObject().value("messages").toArray().size(), 1);

        // The spaces around the text are there to be trimmed: the chat must receive "More please".
        const QByteArray send = QJsonDocument(QJsonObject{{"text", "  More please "}, {"conversationID", uuidText(saved.id)}})
                                    .toJson(QJsonDocument::Compact);
        const ServerFixture::Answer sent = fixture.post("/api/send", send, ServerFixture::bearer(token));
        QCOMPARE(sent.status, 200);
        QCOMPARE(sent.json().value("status").toString(), "sent");
        // The answer may come before the turn is recorded, so the check keeps turning the event
        // loop until it is.
        QTRY_COMPARE(fixture.chat.turns.size(), 1);
        QCOMPARE(fixture.chat.turns.first().first, QStringLiteral("More please"));
        QCOMPARE(fixture.chat.turns.first().second, saved.id);
        // The reply is looked for in the stored conversation only once the turn has ended; asked
        // earlier, the detail might not hold it yet.
        QTRY_VERIFY(!fixture.curl("/api/status", ServerFixture::bearer(token)).json().value("isProcessing").toBool());
        const ServerFixture::Answer after = fixture.curl("/api/conversations/" + uuidText(saved.id), ServerFixture::bearer(token));
        QVERIFY(after.body.contains("Hello from the agent"));
    }

    // A refused send says why, and never looks like success.
    void sendReportsRefusals()
    {
        ServerFixture fixture;
        // Pairs directly, without a PIN or a request, so the token costs no pairing try.
        const QString token = fixture.pairing.pair(QStringLiteral("P")).pairingToken;
        const QStringList auth = ServerFixture::bearer(token);
        QCOMPARE(fixture.post("/api/send", R"({"text":"   "})", auth).body, QByteArray(R"({"error":"empty message"})"));
        QCOMPARE(fixture.post("/api/send", R"({"text":5})", auth).status, 400);
        // A well-formed id that no stored conversation has: 404, unlike the 400 for a text of the
        // wrong type.
        QCOMPARE(fixture.post("/api/send", R"({"text":"hi","conversationID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})", auth)
                     .status,
                 404);
        // Marks the chat as busy without a turn sent by a device, the other way a send can meet a
        // running turn.
        fixture.chat.processing = true;
        const ServerFixture::Answer busy = fixture.post("/api/send", R"({"text":"hi"})", auth);
        QCOMPARE(busy.status, 409);
        QCOMPARE(busy.body, QByteArray(R"({"error":"busy"})"));
        fixture.chat.processing = false;
        // A device's own turn in flight is busy too, until cancelled.
        fixture.chat.holdTurns = true;
        // Held turns do not finish, so "first" is still in flight when "second" arrives and is
        // refused.
        QCOMPARE(fixture.post("/api/send", R"({"text":"first"})", auth).status, 200);
        QCOMPARE(fixture.post("/api/send", R"({"text":"second"})", auth).status, 409);
        QCOMPARE(fixture.post("/api/cancel", "{}", auth).body, QByteArray(R"({"status":"cancelled"})"));
        QCOMPARE(fixture.chat.stops, 1);
        fixture.chat.holdTurns = false;
        // Sent once the cancelled turn has wound down.
        QTRY_VERIFY(!fixture.curl("/api/status", auth).json().value("isProcessing").toBool());
        QCOMPARE(fixture.post("/api/send", R"({"text":"third"})", auth).status, 200);
        // The two turns are "first" and "third"; a refused send must leave no turn behind.
        QCOMPARE(fixture.chat.turns.size(), 2);
    }

    // Without a token only the page, the pairing and the short status
    // answer; everything else is 401.
    void withoutATokenOnlyThePublicRoutesAnswer_data()
    {
        // Qt Test fills the table before the test body runs, when no token exists yet. The rows
        // therefore write GOOD, and the body puts the real token in its place in both the path and
        // the extra curl arguments.
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<int>("status");
        QTest::newRow("page") << "GET" << "/" << QStringList() << 200;
        QTest::newRow("page by POST") << "POST" << "/index.html" << QStringList() << 200;
        QTest::newRow("short status") << "GET" << "/api/status" << QStringList() << 200;
        // A browser sends its preflight without the Authorization header, so this has to be
        // answered without a token or no page could go on to the real request.
        QTest::newRow("preflight") << "OPTIONS" << "/api/send" << QStringList() << 200;
        QTest::newRow("list") << "GET" << "/api/conversations" << QStringList() << 401;
        QTest::newRow("send") << "POST" << "/api/send" << QStringList() << 401;
        QTest::newRow("cancel") << "POST" << "/api/cancel" << QStringList() << 401;
        // Without a token an unknown path gives 401 and not 404, as the token is checked before
        // the path is found to be missing.
        QTest::newRow("unknown path") << "GET" << "/nothing" << QStringList() << 401;
        // The token is a good one; the lower-case scheme word alone gets it refused.
        QTest::newRow("lower-case bearer") << "GET" << "/api/conversations"
                                           << QStringList{"-H", "Authorization: bearer GOOD"} << 401;
        // A valid header does not rescue a wrong token in the query.
        QTest::newRow("good header, wrong query") << "GET" << "/api/conversations?token=wrong"
                                                  << QStringList{"-H", "Authorization: Bearer GOOD"} << 401;
        // With a good token the request gets past the check and finds no GET route there, hence
        // 404 in place of 401.
        QTest::newRow("good token, GET pair") << "GET" << "/api/pair" << QStringList{"-H", "Authorization: Bearer GOOD"}
                                              << 404;
        QTest::newRow("good query token") << "GET" << "/api/conversations?token=GOOD" << QStringList() << 200;
    }
    void withoutATokenOnlyThePublicRoutesAnswer()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QStringList, extra);
        QFETCH(int, status);
        // One server for the whole table.
        if (!m_shared) {
            m_shared = std::make_unique<ServerFixture>();
            m_sharedToken = m_shared->pairing.pair(QStringLiteral("P")).pairingToken;
        }
        ServerFixture* fixture = m_shared.get();
        const QString& token = m_sharedToken;
        path.replace("GOOD", token);
        for (QString& argument : extra)
            argument.replace("GOOD", token);
        const ServerFixture::Answer answer = fixture->curl(path, QStringList{"-X", method} + extra);
        QCOMPARE(answer.status, status);
        if (status == 401)
            QCOMPARE(answer.body, QByteArray(R"({"error":"unauthorized"})"));
        // Just the short status row has exactly this path. Its caller counts as not paired but is
        // still told the certificate's fingerprint.
        if (path == QLatin1String("/api/status")) {
            QCOMPARE(answer.json().value("paired").toBool(), false);
            QCOMPARE(answer.json().value("certFingerprint").toString(), fixture->server.certFingerprint());
        }
    }

    // Five tries a minute per address; the sixth is refused, right PIN or
    // not.
    void pairingIsRateLimited()
    {
        LogCapture log;
        ServerFixture fixture;
        for (int i = 0; i < 5; ++i)
            QCOMPARE(fixture.post("/api/pair", pinBody("x")).status, 200);
        // The line is already there after the fifth try, before a sixth is sent: the limit is
        // noted when the last allowed try is used up, not at the first refusal.
        QCOMPARE(log.count("com.tovimble.app.assistant", "Pairing rate limit exceeded for IP 127.0.0.1"), 1);
        const ServerFixture::Answer refused = fixture.post("/api/pair", pinBody(fixture.pairing.currentPIN()));
        QCOMPARE(refused.status, 429);
        QCOMPARE(refused.body, QByteArray(R"({"error":"too many requests"})"));
        QVERIFY(fixture.pairing.pairedDevices().isEmpty());
        QVERIFY(fixture.server.isPairingRateLimited("127.0.0.1"));
    }

    // Guessing locks out the addresses that guess, never the owner's, and a
    // new PIN lifts no lock-out: each guesser's address is refused with the
    // PIN then shown, while the owner's pairs with it.
    void aNewPinLiftsNoLockout()
    {
        ServerFixture fixture;
        const QString first = fixture.pairing.currentPIN();
        const auto from = [](int host) { return QStringList{"--interface", QStringLiteral("127.0.0.%1").arg(host)}; };
        // Five addresses with five wrong tries each make 25 failures. The sixth try from each
        // carries the right PIN and is refused all the same.
        for (int host = 2; host <= 6; ++host) {
            for (int i = 0; i < 5; ++i)
                fixture.post("/api/pair", pinBody("wrong"), from(host));
            QCOMPARE(fixture.post("/api/pair", pinBody(first), from(host)).status, 429);
        }
        // All these failures together also pause the pairing as a whole, while the owner's
        // address, which has not posted yet, has no limit of its own.
        QVERIFY(fixture.pairing.isPairingPaused());
        QVERIFY(!fixture.server.isPairingRateLimited("127.0.0.1"));
        fixture.pairing.regeneratePIN();
        for (int host = 2; host <= 6; ++host) {
            QVERIFY(fixture.server.isPairingRateLimited(QStringLiteral("127.0.0.%1").arg(host)));
            QCOMPARE(fixture.post("/api/pair", pinBody(fixture.pairing.currentPIN()), from(host)).status, 429);
        }
        QVERIFY(fixture.pairing.pairedDevices().isEmpty());
        const ServerFixture::Answer paired = fixture.post("/api/pair", pinBody(fixture.pairing.currentPIN()));
        QCOMPARE(paired.status, 200);
        // A refused PIN is answered 200 too, so success has to be read from the body; the body is
        // printed if the check fails.
        QVERIFY2(paired.json().value("data").toObject().value("success").toBool(), paired.body.constData());
        QCOMPARE(fixture.pairing.pairedDevices().size(), 1);
    }

    // A PIN of the wrong JSON type is refused with 400 but uses up a try, as does a body that is
    // not JSON. One such request and four more make five, so the sixth gets 429 although its PIN
    // is right.
    void aNumberAsPinIsABadRequestThatCounts()
    {
        ServerFixture fixture;
        const ServerFixture::Answer answer = fixture.post("/api/pair", R"({"pin":123456})");
        QCOMPARE(answer.status, 400);
        QCOMPARE(answer.body, QByteArray(R"({"success":false})"));
        for (int i = 0; i < 4; ++i)
            fixture.post("/api/pair", "not json");
        QCOMPARE(fixture.post("/api/pair", pinBody(fixture.pairing.currentPIN())).status, 429);
    }

    // A POST that arrives in several pieces is read whole; one that never
    // finishes is answered 408, one too large 413.
    void requestsAreReadWhole()
    {
        LocalServer::Limits limits;
        // Short enough that the unfinished request below is given up soon, yet long enough for the
        // four pieces of the split one to arrive.
        limits.readTimeoutMs = 1500;
        ServerFixture fixture(limits);
        const QString token = fixture.pairing.pair(QStringLiteral("P")).pairingToken;
        const QString body = R"({"text":"split in pieces"})";
        // The doubled backslashes leave the escapes as text, which the Python client turns into
        // real line ends. The length is counted in characters, which equals bytes as long as the
        // body stays ASCII.
        const QString head = QStringLiteral("POST /api/send HTTP/1.1\\r\\nHost: x\\r\\nAuthorization: Bearer %1\\r\\n"
                                            "Content-Type: application/json\\r\\nContent-Length: %2\\r\\n\\r\\n")
                                 .arg(token)
                                 .arg(body.size());
        // Four pieces: the first cut falls inside the word Host, after "Hos", the second between
        // head and body, and the third after {"text": in the body. A cut must not fall inside a
        // written escape, or the client could not read it.
        const lstest::ClientRun split = lstest::runClient(
            lstest::kPython, {TOVIMBLE_LOCALSERVER_CLIENT, "raw", QString::number(fixture.server.assignedPort()),
                        head.left(30), head.mid(30), body.left(8), body.mid(8)});
        QVERIFY2(split.out.startsWith("HTTP/1.1 200 OK"), split.out.constData());
        QTRY_COMPARE(fixture.chat.turns.size(), 1);
        QCOMPARE(fixture.chat.turns.first().first, QStringLiteral("split in pieces"));

        // Announces 50 bytes and sends 6, so the server waits for the other 44 until its read
        // timeout. No token is needed, as pairing is a public route.
        const lstest::ClientRun unfinished = lstest::runClient(
            lstest::kPython, {TOVIMBLE_LOCALSERVER_CLIENT, "raw", QString::number(fixture.server.assignedPort()),
                        "POST /api/pair HTTP/1.1\\r\\nContent-Length: 50\\r\\n\\r\\n{\"pin\""});
        QVERIFY2(unfinished.out.startsWith("HTTP/1.1 408"), unfinished.out.constData());

        // None of the announced body is sent, so the 413 rests on the declared length alone.
        const lstest::ClientRun large = lstest::runClient(
            lstest::kPython, {TOVIMBLE_LOCALSERVER_CLIENT, "raw", QString::number(fixture.server.assignedPort()),
                        "POST /api/pair HTTP/1.1\\r\\nContent-Length: 99999999\\r\\n\\r\\n"});
        QVERIFY2(large.out.startsWith("HTTP/1.1 413"), large.out.constData());
    }

    // A connection that has shown no paired device's token waits in a small
    // room: a newcomer over it closes the oldest from its address, so idle
    // handshakes never keep the address out.
    void connectionsAreCapped()
    {
        LocalServer::Limits limits;
        limits.maxUnprovenPerAddress = 2;
        // Idle the moment their handshakes are done.
        limits.handshakeGraceMs = 0;
        ServerFixture fixture(limits);
        QList<QSslSocket*> held;
        for (int i = 0; i < 2; ++i) {
            // The test object is the parent, so a check that fails and returns early does not leak
            // the sockets.
            auto* socket = new QSslSocket(this);
            socket->setPeerVerifyMode(QSslSocket::VerifyNone);
            socket->connectToHostEncrypted("127.0.0.1", quint16(fixture.server.assignedPort()));
            // Each handshake is finished before the next socket is opened, which makes held[0] the
            // older of the two.
            QTRY_VERIFY(socket->isEncrypted());
            held.append(socket);
        }
        // This is the third connection with room for two. It is served, and held[0] has to go
        // while held[1] stays.
        QCOMPARE(fixture.curl("/api/status").status, 200);
        QTRY_COMPARE(held[0]->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(held[1]->state(), QAbstractSocket::ConnectedState);
        for (QSslSocket* socket : held)
            socket->abort();
        qDeleteAll(held);
    }

    // Connections that never start a handshake count from the start, keep
    // nobody out, are dropped after the handshake deadline, and never stop
    // the listener.
    void idleConnectionsDoNotStopTheListener()
    {
        LocalServer::Limits limits;
        limits.handshakeTimeoutMs = 1500;
        ServerFixture fixture(limits);
        // Sockets can be neither copied nor moved, so the vector holds pointers; they close when
        // it goes out of scope.
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 40; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QHostAddress::LocalHost, quint16(fixture.server.assignedPort()));
        }
        // Counts the sockets that have noticed their closing. Their state changes only while the
        // event loop runs, so the count has to be polled.
        const auto closed = [&] {
            return std::count_if(idle.cbegin(), idle.cend(), [](const std::unique_ptr<QTcpSocket>& socket) {
                return socket->state() == QAbstractSocket::UnconnectedState;
            });
        };
        // This address and another are served meanwhile.
        const QStringList bounded{"--max-time", "20"};
        // The time limit makes curl give up after 20 seconds, so a listener that has stalled fails
        // the test and does not hang it.
        QCOMPARE(fixture.curl("/api/status", bounded).status, 200);
        QCOMPARE(fixture.curl("/api/status", bounded + QStringList{"--interface", "127.0.0.2"}).status, 200);
        // They go at the deadline, and this address is served again.
        QTRY_COMPARE_WITH_TIMEOUT(closed(), qsizetype(idle.size()), 20000);
        QCOMPARE(fixture.curl("/api/status", bounded).status, 200);
    }

    // A head of exactly the limit is served whether its blank line comes
    // in one read or is cut across two; one byte more is refused.
    void aHeadAtTheLimitIsServedHoweverItArrives()
    {
        ServerFixture fixture;
        const QString start = QStringLiteral("GET /api/status HTTP/1.1\\r\\nX-Pad: ");
        // The request line is 24 bytes, its line end 2 and "X-Pad: " 7, together 33. The string
        // itself is 35 characters long, because its one line end is written as four, so its size
        // cannot be used here.
        const int startBytes = 33;  // the line above once its escapes are read
        // Sends a head of headBytes, not counting the blank line that ends it, and returns the
        // first 12 bytes of the answer, enough for "HTTP/1.1 200". The cut is given in bytes from
        // the end, but each byte is written as a two-character escape, hence the doubling: a cut
        // of 1 leaves the last \\n for the second piece.
        auto send = [&](int headBytes, int cutBeforeEnd) {
            const QString head = start + QString(headBytes - startBytes, u'a');
            QStringList pieces;
            if (cutBeforeEnd == 0)
                pieces << head + "\\r\\n\\r\\n";
            else
                pieces << head + QStringLiteral("\\r\\n\\r\\n").chopped(2 * cutBeforeEnd)
                       << QStringLiteral("\\r\\n\\r\\n").right(2 * cutBeforeEnd);
            const lstest::ClientRun run = lstest::runClient(
                lstest::kPython,
                QStringList{TOVIMBLE_LOCALSERVER_CLIENT, "raw", QString::number(fixture.server.assignedPort())} + pieces);
            return run.out.left(12);
        };
        // The limit leaves out the four closing bytes: a head at the limit puts limit + 4 bytes on
        // the wire and is still served, wherever the cut falls among them.
        const int limit = int(localhttp::kMaxHeaderBytes);
        QCOMPARE(send(limit, 0), QByteArray("HTTP/1.1 200"));
        QCOMPARE(send(limit, 1), QByteArray("HTTP/1.1 200"));
        QCOMPARE(send(limit, 2), QByteArray("HTTP/1.1 200"));
        QCOMPARE(send(limit + 1, 2), QByteArray("HTTP/1.1 413"));
    }

    void listensOnLoopbackUnlessAllowed()
    {
        ServerFixture fixture;
        QCOMPARE(fixture.server.listenAddress(), QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(fixture.server.localIPAddress(), QStringLiteral("127.0.0.1"));
        fixture.server.stop();
        QVERIFY(!fixture.server.isRunning());
        fixture.server.start(0, true);
        QCOMPARE(fixture.server.listenAddress(), QHostAddress(QHostAddress::Any));
        QCOMPARE(fixture.curl("/api/status").status, 200);
    }

    // Webhooks prove themselves by the platform's own checks, never by a
    // device token.
    // A request read whole just as the person stops the server (or stops
    // and starts it again) is not served after the stop: a PIN sent then
    // pairs no device.
    void aRequestReadBeforeAStopIsNotServedAfterIt_data()
    {
        QTest::addColumn<bool>("startAgain");
        QTest::newRow("stopped") << false;
        QTest::newRow("stopped and started again") << true;
    }
    void aRequestReadBeforeAStopIsNotServedAfterIt()
    {
        QFETCH(bool, startAgain);
        ServerFixture fixture;
        // The server stops as the first word from its network thread, the
        // whole request, reaches it.
        StopOnFirstCall stopper(fixture.server, startAgain);
        const ServerFixture::Answer answer = fixture.post("/api/pair", pinBody(fixture.pairing.currentPIN()));
        // Shows that the stop really fell within this request, without which the checks below
        // would say nothing about that order.
        QVERIFY(stopper.stopped);
        // Zero stands for no HTTP answer at all. That holds in the second row too, where the
        // server is running again: the new run does not answer for the old one.
        QCOMPARE(answer.status, 0);
        QVERIFY(fixture.pairing.pairedDevices().isEmpty());
        QCOMPARE(fixture.server.isRunning(), startAgain);
    }

    // Takes one server through its states in order: no receivers set, a lookup that finds none,
    // then a live receiver with each verdict, and last the GET handshake. No request here carries
    // a device token.
    void whatsAppWebhooks()
    {
        LogCapture log;
        ServerFixture fixture;
        FakeWebhookReceiver receiver;
        const QByteArray delivery = R"({"entry":[]})";
        QCOMPARE(fixture.post("/webhook/whatsapp", delivery).body, QByteArray(R"({"error":"gateway not available"})"));
        bool active = false;
        // The flag and the receiver are captured by reference, so setting active later changes
        // what the server finds without registering again.
        fixture.server.setWebhookReceivers([&](const QString& platform) -> PlatformWebhookReceiver* {
            return active && platform == QLatin1String("whatsapp") ? &receiver : nullptr;
        });
        const ServerFixture::Answer inactive = fixture.post("/webhook/whatsapp", delivery);
        QCOMPARE(inactive.status, 503);
        QCOMPARE(inactive.body, QByteArray(R"({"error":"whatsapp adapter not active"})"));
        active = true;
        const ServerFixture::Answer accepted =
            fixture.post("/webhook/whatsapp", delivery, {"-H", "X-Hub-Signature-256: sha256=abc"});
        QCOMPARE(accepted.status, 200);
        QCOMPARE(accepted.body, QByteArray(R"({"status":"ok"})"));
        QCOMPARE(receiver.bodies, QList<QByteArray>{delivery});
        // The header was sent in mixed case and is looked up in lower case: receivers get the
        // names lower-cased.
        QCOMPARE(receiver.lastHeaders.value("x-hub-signature-256"), QStringLiteral("sha256=abc"));
        receiver.verdict = WebhookVerdict::unauthorized;
        QCOMPARE(fixture.post("/webhook/whatsapp", delivery).status, 401);
        receiver.verdict = WebhookVerdict::malformed;
        const ServerFixture::Answer failed = fixture.post("/webhook/whatsapp", delivery);
        QCOMPARE(failed.status, 400);
        QCOMPARE(failed.body, QByteArray(R"({"error":"webhook processing failed"})"));
        // Five posts have gone to this route by now but four are logged, so a step added above
        // changes this count.
        QCOMPARE(log.count("com.tovimble.app.gateway", "Received webhook for platform: whatsapp"), 4);
        // Only the platforms that post here have a route.
        for (const QString name : {"WhatsApp", "telegram", "", "whatsapp/x"}) {
            // The names differ from the known one by case, by platform, by being empty and by an
            // extra path segment; the match has to be exact.
            const ServerFixture::Answer unknown = fixture.post("/webhook/" + name, delivery);
            QCOMPARE(unknown.status, 404);
            QCOMPARE(unknown.body, QByteArray(R"({"error":"not found"})"));
        }
        // Still three: neither the posts without a live receiver nor the unknown names reached it.
        QCOMPARE(receiver.bodies.size(), 3);

        // The subscription handshake answers only the configured token.
        const QString handshake = "/webhook/whatsapp?hub.mode=subscribe&hub.challenge=ch%2042&hub.verify_token=";
        // This test has set no verify token yet, and until one is set no token offered may pass.
        QCOMPARE(fixture.curl(handshake + "anything").status, 401);
        QCOMPARE(log.count("com.tovimble.app.gateway", "WhatsApp webhook verification rejected: invalid verify_token"), 1);
        // Takes effect on the next request, with no restart, unlike the Slack secret in the next
        // test.
        fixture.settings.editSettings([](TovimbleSettings& s) { s.platformGateway.whatsAppVerifyToken = "sesame"; });
        QCOMPARE(fixture.curl(handshake + "wrong").status, 401);
        // "-D -" makes curl write the headers to its output ahead of the body, so both can be
        // checked in one text. The challenge must come back decoded, ch%2042 as "ch 42", with
        // nothing after it.
        const ServerFixture::Answer verified = fixture.curl(handshake + "sesame", {"-D", "-"});
        QCOMPARE(verified.status, 200);
        QVERIFY(verified.body.endsWith("\r\n\r\nch 42"));
        QVERIFY(verified.body.contains("Content-Type: text/plain"));
        // A query without the mode and the token is not a handshake and finds no route.
        QCOMPARE(fixture.curl("/webhook/whatsapp?hub.challenge=x").status, 404);
        QCOMPARE(fixture.curl("/webhook/telegram?x=1").status, 404);
    }

    // The signing secret is read from the keyring once per start, off the
    // main thread, however many posts come.
    void slackChallengeNeedsTheSigningSecret()
    {
        LogCapture log;
        // Declared before the fixture so that it outlives the server that reads from it.
        WatchedKeyring keyring;
        // The keyring is a real one and outlasts a run, so a secret left in it could change what
        // the first requests get.
        keyring.delete_(LocalServer::kSlackSecretAccount);
        ServerFixture fixture({}, keyring);
        const QByteArray body = R"({"type":"url_verification","challenge":"abc123"})";
        const QString timestamp = QString::number(QDateTime::currentSecsSinceEpoch());
        // Builds the two headers of Slack's v0 scheme: an HMAC-SHA256 over "v0:", the timestamp, a
        // colon and the body. Timestamp and body are shared by all requests, so the secret is the
        // one thing that differs between them.
        auto signedBy = [&](const QByteArray& secret) {
            return QStringList{"-H", "X-Slack-Request-Timestamp: " + timestamp, "-H",
                               "X-Slack-Signature: v0=" + hmacSha256(secret, "v0:" + timestamp.toUtf8() + ':' + body).toHex()};
        };
        // The signature is well formed, but there is no stored secret to check it against, so it
        // is refused.
        QCOMPARE(fixture.post("/webhook/slack", body, signedBy("s3cret")).status, 401);
        QCOMPARE(fixture.curl("/webhook/slack", signedBy("s3cret")).status, 401);
        QCOMPARE(log.count("com.tovimble.app.gateway", "Slack webhook verification rejected: invalid signature"), 2);
        keyring.store(LocalServer::kSlackSecretAccount, "s3cret");
        // Storing the secret is not enough: it is read when the server starts, so the server must
        // go off and on to learn it.
        fixture.server.stop();
        fixture.server.start(0);
        QCOMPARE(fixture.post("/webhook/slack", body, signedBy("other")).status, 401);
        const ServerFixture::Answer ok = fixture.post("/webhook/slack", body, signedBy("s3cret"));
        QCOMPARE(ok.status, 200);
        QCOMPARE(ok.body, QByteArray(R"({"challenge":"abc123"})"));
        QCOMPARE(fixture.post("/webhook/slack", body, signedBy("s3cret")).status, 200);
        keyring.delete_(LocalServer::kSlackSecretAccount);
        const QList<QThread*> reads = keyring.slackReads();
        // One read for the fixture's start and one for the restart, although five requests came
        // in.
        QCOMPARE(reads.size(), 2);
        QVERIFY(!reads.contains(QThread::currentThread()));
    }
};

TOVIMBLE_TEST(LocalServerRoutesTest)
#include "LocalServerRoutesTest.moc"
