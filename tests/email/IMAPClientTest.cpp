/*
 * Tests the IMAP client at the level of its protocol: tags, literals, logins, TLS and time limits.
 * A real Dovecot server shows that whole dialogues work, while scripted peers send what a real
 * server seldom does, such as a status line cut in two or no answer at all. The client work runs
 * in coroutines that are awaited to the end, and their results are checked afterwards in the test
 * itself. Refused logins and broken connections arrive as IMAPError, whereas a refused plain
 * command is an ordinary response.
 */
#include "integrations/email/IMAPClient.h"

#include "AwaitTask.h"
#include "MailServers.h"
#include "ScriptedPeer.h"
#include "TestRegistry.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

using namespace mailtest;

namespace {

// The fake status lines carry tags that the client really uses: in the first test LOGIN is A1,
// SELECT is A2 and FETCH is A3. The last line comes after them, so finding it proves that reading
// went on past the fakes.
const QByteArray kTrickyMessage = "From: Bob <bob@example.org>\r\n"
                                  "To: ada@example.org\r\n"
                                  "Subject: status\r\n"
                                  "\r\n"
                                  "The server said:\r\n"
                                  "A3 OK done\r\n"
                                  "A4 OK done\r\n"
                                  "and more after it.\r\n";

// Gives the message of the expected error. An exception of another type passes through and is not
// mistaken for it. The body is held here by value until the wait is over, which matters because a
// coroutine lambda keeps its captures in the lambda object and not in its own frame.
template <class Error, class Body>
QString failureOf(Body body)
{
    try {
        awaitTask(body());
    } catch (const Error& error) {
        return error.message();
    }
    // Returned when nothing was thrown, so that the comparison in the test fails with a readable
    // text.
    return QStringLiteral("<no failure>");
}

}  // namespace

class IMAPClientTest : public QObject {
    Q_OBJECT

private slots:
    void dovecotAnswersWholeResponsesWithLiterals()
    {
        DovecotServer server;
        if (!server.start())
            QFAIL("dovecot did not start (scripts/install-deps installs it)");
        server.append(QStringLiteral("INBOX"), kTrickyMessage);

        // The results are carried out of the coroutine because the Qt Test macros leave a function
        // with a plain return, which a coroutine does not allow.
        struct Seen {
            IMAPResponse select, fetch, bad;
            QByteArray selectTag, fetchTag;
        };
        // The lambda is called on the spot and lives until the end of the whole statement, so its
        // captures stay valid while awaitTask runs.
        const Seen seen = awaitTask([&]() -> QCoro::Task<Seen> {
            IMAPClient client(QStringLiteral("127.0.0.1"), server.imapsPort, MailTransportSecurity::implicitTLS,
                              clientOptions());
            co_await client.connect();
            co_await client.login(server.user, server.password);
            Seen out;
            out.select = co_await client.sendCommand(QStringLiteral("SELECT \"INBOX\""));
            // The tag is copied before the next command, which replaces it.
            out.selectTag = client.lastTag();
            // PEEK fetches the whole message without marking it as seen.
            out.fetch = co_await client.sendCommand(QStringLiteral("FETCH 1 (BODY.PEEK[])"));
            out.fetchTag = client.lastTag();
            // "abc" is no message number, so the server answers BAD. The logout after it shows
            // that the connection is still in step.
            out.bad = co_await client.sendCommand(QStringLiteral("FETCH abc (FLAGS)"));
            co_await client.logout();
            co_return out;
        }());
        QVERIFY(seen.select.ok());
        QCOMPARE(seen.selectTag, QByteArray("A2"));
        // The body holds "A3 OK" at a line start; the command is A3 and
        // must still end at its real status line.
        QCOMPARE(seen.fetchTag, QByteArray("A3"));
        QVERIFY(seen.fetch.ok());
        // The lines inside the literal belong to the one FETCH answer and must not be counted as
        // answers of their own.
        QCOMPARE(seen.fetch.untagged.size(), 1);
        QVERIFY(seen.fetch.untagged.first().contains("and more after it."));
        // A refused command comes back as an answer, not a failure.
        QCOMPARE(seen.bad.status, QByteArray("BAD"));
    }

    void dovecotLoginFailuresAndTransports()
    {
        DovecotServer server;
        if (!server.start())
            QFAIL("dovecot did not start (scripts/install-deps installs it)");

        const QString wrong = failureOf<IMAPError>([&]() -> QCoro::Task<void> {
            IMAPClient client(QStringLiteral("127.0.0.1"), server.imapsPort, MailTransportSecurity::implicitTLS,
                              clientOptions());
            co_await client.connect();
            co_await client.login(server.user, QStringLiteral("wrong"));
        });
        QVERIFY2(wrong.startsWith(QStringLiteral("IMAP authentication failed: ")), qPrintable(wrong));

        // STARTTLS on the plain port, with a non-ASCII password sent as a
        // literal (refused, but the dialogue stays in step).
        const auto [refusedLiteral, listed] = awaitTask([&]() -> QCoro::Task<std::pair<bool, bool>> {
            // This is the clear text port; the connection turns to TLS inside connect(), before a
            // password is sent.
            IMAPClient client(QStringLiteral("127.0.0.1"), server.imapPort, MailTransportSecurity::startTLS,
                              clientOptions());
            co_await client.connect();
            bool refused = false;
            try {
                // A quoted IMAP string cannot carry the "ä", so the password goes as a literal:
                // the client announces its length and waits for the server before it sends the
                // bytes.
                co_await client.login(server.user, QStringLiteral("pässword"));
            } catch (const IMAPError&) {
                refused = true;
            }
            // The second login uses the same connection. It can succeed only if the literal and
            // the refusal were both read to their end.
            co_await client.login(server.user, server.password);
            const IMAPResponse list = co_await client.sendCommand(QStringLiteral("LIST \"\" \"*\""));
            co_await client.logout();
            co_return std::pair{refused, list.ok()};
        }());
        QVERIFY(refusedLiteral);
        QVERIFY(listed);

        // Verification stays on: without the test CA the handshake fails.
        MailConnectionOptions untrusted = clientOptions();
        // The list is emptied on a copy, so the other clients keep the test CA.
        untrusted.tls.setCaCertificates({});
        const QString tls = failureOf<IMAPError>([&]() -> QCoro::Task<void> {
            IMAPClient client(QStringLiteral("127.0.0.1"), server.imapsPort, MailTransportSecurity::implicitTLS,
                              untrusted);
            // The failure has to come from connect() alone; no login is tried, so no password is
            // at stake.
            co_await client.connect();
        });
        QVERIFY2(tls.contains(QStringLiteral("certificate"), Qt::CaseInsensitive), qPrintable(tls));

        // Clear text to this computer is allowed.
        awaitTask([&]() -> QCoro::Task<void> {
            IMAPClient client(QStringLiteral("127.0.0.1"), server.imapPort, MailTransportSecurity::none,
                              clientOptions());
            co_await client.connect();
            co_await client.login(server.user, server.password);
            co_await client.logout();
        }());
    }

    void responsesEndOnlyAtTheTaggedLine()
    {
        // The status line arrives split across reads; a literal holds a
        // line that looks like the status; an untagged OK precedes a
        // tagged NO for the login.
        ScriptedPeer peer({"* OK ready\r\n"}, [](ScriptedPeer& peer, const QByteArray& line) {
            // The script goes by tag: the first login is refused, the second accepted, then comes
            // the fetch. Each list entry is a piece of its own. The literal of 14 bytes is "A3 OK
            // fake" with 10, its line break with 2, and the 2 bytes of line break that open the
            // next piece; the closing bracket follows after it.
            if (line.startsWith("A1 LOGIN"))
                peer.send({"* OK [ALERT] OK OK\r\n", "A1 NO [AUTHENTICATIONFAILED] nope\r\n"});
            else if (line.startsWith("A2 LOGIN"))
                peer.send({"A2 O", "K welcome\r\n"});
            else if (line.startsWith("A3 FETCH"))
                peer.send({"* 1 FETCH (BODY[] {14}\r\nA3 OK fake\r\n", "\r\n)\r\n", "A3 OK", " done\r\n"});
        });
        struct Seen {
            bool refused = false;
            IMAPResponse fetch;
        };
        const Seen seen = awaitTask([&]() -> QCoro::Task<Seen> {
            IMAPClient client(QStringLiteral("127.0.0.1"), peer.port(), MailTransportSecurity::none,
                              clientOptions());
            co_await client.connect();
            Seen out;
            try {
                co_await client.login(QStringLiteral("u"), QStringLiteral("p"));
            } catch (const IMAPError& error) {
                // Had the untagged OK been taken as the answer, the login would have passed and
                // this would stay false. The server's own word "nope" must also reach the message.
                out.refused = error.code() == IMAPErrorCode::authFailed &&
                              error.message().contains(QStringLiteral("nope"));
            }
            co_await client.login(QStringLiteral("u"), QStringLiteral("p"));
            out.fetch = co_await client.sendCommand(QStringLiteral("FETCH 1 (BODY[])"));
            co_return out;
        }());
        QVERIFY(seen.refused);
        QVERIFY(seen.fetch.ok());
        QCOMPARE(seen.fetch.untagged.size(), 1);
        // The bracket after the literal is still part of the same answer, so the text has to end
        // with it.
        QVERIFY(seen.fetch.untagged.first().endsWith(")\r\n"));
        // The status came as "A3 OK" and " done"; the text is right only if the client waited for
        // the line break before judging the line.
        QCOMPARE(seen.fetch.statusText(), QStringLiteral("done"));
        // The exact bytes show that both values are sent quoted and that the login is the first
        // thing the client says.
        QCOMPARE(peer.received().first(), QByteArray("A1 LOGIN \"u\" \"p\"\r\n"));
    }

    void silenceAndBadGreetingsFail()
    {
        ScriptedPeer silent({"* OK ready\r\n"}, [](ScriptedPeer&, const QByteArray&) {});
        const QString timedOut = failureOf<IMAPError>([&]() -> QCoro::Task<void> {
            // The greeting does arrive, so it is the NOOP that runs into the limit. 200
            // milliseconds keep the test short.
            IMAPClient client(QStringLiteral("127.0.0.1"), silent.port(), MailTransportSecurity::none,
                              clientOptions(std::chrono::milliseconds(200)));
            co_await client.connect();
            co_await client.sendCommand(QStringLiteral("NOOP"));
        });
        QCOMPARE(timedOut, QStringLiteral("IMAP connection timed out"));

        // BYE in place of the OK greeting means that the server turns the client away, so
        // connect() itself must fail and pass on the reason.
        ScriptedPeer bye({"* BYE too busy\r\n"}, [](ScriptedPeer&, const QByteArray&) {});
        const QString refused = failureOf<IMAPError>([&]() -> QCoro::Task<void> {
            IMAPClient client(QStringLiteral("127.0.0.1"), bye.port(), MailTransportSecurity::none, clientOptions());
            co_await client.connect();
        });
        QVERIFY2(refused.contains(QStringLiteral("too busy")), qPrintable(refused));

        // A server that wants TLS by STARTTLS but does not offer it.
        ScriptedPeer noTls({"* OK ready\r\n"}, [](ScriptedPeer& peer, const QByteArray& line) {
            // The peer repeats the tag of the line it got, so "A1 STARTTLS" is answered with "A1
            // BAD unknown command". A wrong tag would leave the client waiting for its answer.
            peer.send({line.left(line.indexOf(' ')) + " BAD unknown command\r\n"});
        });
        const QString noStartTls = failureOf<IMAPError>([&]() -> QCoro::Task<void> {
            IMAPClient client(QStringLiteral("127.0.0.1"), noTls.port(), MailTransportSecurity::startTLS,
                              clientOptions());
            co_await client.connect();
        });
        // The client must give up here and not go on in clear text.
        QVERIFY2(noStartTls.contains(QStringLiteral("STARTTLS")), qPrintable(noStartTls));
    }

    void clearTextLoginOnlyToLoopback()
    {
        QHostAddress outside;
        // The last IPv4 address outside the loopback is kept; if there is none, the address stays
        // null and the steps below try to make one.
        for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
                outside = address;
        }
        // A machine with only the loopback (a bare CI container, run as root)
        // gets an address of the test's own on it, taken off again after.
        bool added = false;
        const QString spare = QStringLiteral("198.18.0.77");
        if (outside.isNull()) {
            // The exit code 0 means that the address was added. Without the rights or the program
            // it is something else, and the test is skipped further down.
            added = QProcess::execute(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("add"),
                                                             spare + QStringLiteral("/32"), QStringLiteral("dev"),
                                                             QStringLiteral("lo")}) == 0;
            if (added)
                outside = QHostAddress(spare);
        }
        // Set up before the first macro that can leave the test, so the address is removed on each
        // way out. It is declared before the peer and so runs after the peer has closed.
        const auto removeSpare = qScopeGuard([&] {
            if (added)
                QProcess::execute(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("del"),
                                                         spare + QStringLiteral("/32"), QStringLiteral("dev"),
                                                         QStringLiteral("lo")});
        });
        if (outside.isNull())
            QSKIP("no address outside the loopback, and none could be added (needs root and iproute2)");
        // The peer listens on the outside address and would accept the login, so a failure can
        // only come from the client's own refusal.
        ScriptedPeer peer({"* OK ready\r\n"},
                          [](ScriptedPeer& peer, const QByteArray&) { peer.send({"A1 OK fine\r\n"}); }, outside);
        const QString refused = failureOf<IMAPError>([&]() -> QCoro::Task<void> {
            IMAPClient client(outside.toString(), peer.port(), MailTransportSecurity::none, clientOptions());
            co_await client.connect();
            co_await client.login(QStringLiteral("u"), QStringLiteral("secret"));
        });
        QVERIFY2(refused.startsWith(QStringLiteral("Refusing to send the password")), qPrintable(refused));
        // An error alone is not enough: the peer must not have received a single line, or the
        // password might already have been on its way.
        QVERIFY(peer.received().isEmpty());
    }
};

TOVIMBLE_TEST(IMAPClientTest)
#include "IMAPClientTest.moc"
