/*
 * Drives SMTPClient against a real aiosmtpd and against scripted peers, then checks what arrived
 * or which error was raised. submit() runs a whole session from connecting to quitting, and
 * smtpFailureOf() turns an SMTPError into text that can be compared. The real server covers TLS
 * modes, login and encoding, and the scripted peers cover split replies, silence and a missing
 * STARTTLS. Address checks and header formatting are tested without a connection.
 */
#include "integrations/email/MimeText.h"
#include "integrations/email/SMTPClient.h"

#include "AwaitTask.h"
#include "MailServers.h"
#include "ScriptedPeer.h"
#include "TestRegistry.h"

#include <QTest>
#include <QTimeZone>

using namespace mailtest;

namespace {

// Takes a callable that returns a task and runs it to its end. Only SMTPError is turned into text;
// another exception passes through and fails the test. The text for no failure matches none of the
// prefixes the tests expect.
template <class Body>
QString smtpFailureOf(Body body)
{
    try {
        awaitTask(body());
    } catch (const SMTPError& error) {
        return error.message();
    }
    return QStringLiteral("<no failure>");
}

// The strings and the mail are taken by value, so the coroutine frame owns them and they stay
// valid across each suspension.
QCoro::Task<void> submit(quint16 port, MailTransportSecurity security, QString user, QString password,
                         OutgoingMail mail)
{
    SMTPClient client(QStringLiteral("127.0.0.1"), port, security, clientOptions());
    // co_await is not allowed inside a catch block. The error is therefore stored, quit() runs
    // after success and failure alike, and the error is rethrown afterwards.
    std::exception_ptr failure;
    try {
        co_await client.connect();
        co_await client.authenticate(user, password);
        co_await client.sendMail(mail);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await client.quit();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace

class SMTPClientTest : public QObject {
    Q_OBJECT

private slots:
    void aiosmtpdReceivesAnEncodedMessage_data()
    {
        QTest::addColumn<QString>("mode");
        // The enum travels as an int, which Qt Test can store without a metatype declaration, and
        // is cast back in the test.
        QTest::addColumn<int>("security");
        QTest::newRow("implicit TLS") << "tls" << int(MailTransportSecurity::implicitTLS);
        QTest::newRow("STARTTLS") << "starttls" << int(MailTransportSecurity::startTLS);
        QTest::newRow("clear text to loopback") << "plain" << int(MailTransportSecurity::none);
    }

    void aiosmtpdReceivesAnEncodedMessage()
    {
        QFETCH(QString, mode);
        QFETCH(int, security);
        SmtpServer server;
        if (!server.start(mode))
            QFAIL("aiosmtpd did not start (scripts/install-deps installs python3-aiosmtpd)");
        OutgoingMail mail;
        mail.from = server.user;
        mail.to = {QStringLiteral("bob@example.org"), QStringLiteral("cy@example.org")};
        mail.cc = {QStringLiteral("dee@example.org")};
        mail.bcc = {QStringLiteral("hidden@example.org")};
        // Non-ASCII and too long for one encoded word, so the subject has to be split and joined
        // again without loss.
        mail.subject = QStringLiteral("Grüße aus Köln — ein langer Betreff, der über mehrere kodierte Wörter geht");
        // A lone dot would end the message early and a leading dot would be lost if dots were not
        // escaped in transit. The 120 x's exceed the line limit checked below, and the space
        // before the last line break must survive too.
        mail.body = QStringLiteral("Hallo Bob,\n.\n..two dots\nEine sehr lange Zeile: ") + QString(120, QLatin1Char('x')) +
                    QStringLiteral("\nTschüss \n");
        awaitTask(submit(server.port, MailTransportSecurity(security), server.user, server.password, mail));

        const QList<QByteArray> messages = server.messages();
        QCOMPARE(messages.size(), 1);
        const QByteArray raw = messages.first();
        // Splitting at the line feed leaves the carriage return on each line, so 79 bytes allow 78
        // characters of text.
        for (const QByteArray& line : raw.split('\n'))
            QVERIFY2(line.size() <= 79, line.constData());
        // Blind recipients may appear in the envelope but not in the message that everyone
        // receives.
        QVERIFY(!raw.contains("hidden@example.org"));
        QVERIFY(raw.contains("Subject: =?UTF-8?B?"));
        const MimeText::Message parsed = MimeText::parseMessage(raw);
        QCOMPARE(parsed.header(QStringLiteral("Subject")), mail.subject);
        QCOMPARE(parsed.header(QStringLiteral("To")), QStringLiteral("bob@example.org, cy@example.org"));
        QCOMPARE(parsed.header(QStringLiteral("Cc")), QStringLiteral("dee@example.org"));
        QVERIFY(!parsed.header(QStringLiteral("Message-ID")).isEmpty());
        QCOMPARE(parsed.text, mail.body);
        const QJsonObject envelope = server.envelope(1);
        // Two To, one Cc and one Bcc recipient make four, which shows that the hidden one was
        // still addressed.
        QCOMPARE(envelope.value("to").toArray().size(), 4);
    }

    void aiosmtpdRefusesAWrongPassword()
    {
        SmtpServer server;
        if (!server.start(QStringLiteral("tls")))
            QFAIL("aiosmtpd did not start (scripts/install-deps installs python3-aiosmtpd)");
        OutgoingMail mail{server.user, {QStringLiteral("bob@example.org")}, {}, {}, QStringLiteral("s"),
                          QStringLiteral("b"), {}, {}};
        const QString failure = smtpFailureOf(
            [&] { return submit(server.port, MailTransportSecurity::implicitTLS, server.user, "wrong", mail); });
        // 535 is the SMTP code for rejected credentials. Only the start is compared, because the
        // rest is the server's wording.
        QVERIFY2(failure.startsWith(QStringLiteral("SMTP authentication failed (535")), qPrintable(failure));
        QVERIFY(server.messages().isEmpty());
    }

    void repliesAreReadWholeAcrossReads()
    {
        // A multi-line greeting and EHLO answer arrive in pieces; every
        // later reply must still pair with its own command.
        ScriptedPeer peer({"220-mail.test hello\r\n220", " ready\r\n"}, [](ScriptedPeer& peer, const QByteArray& line) {
            // A hyphen after the code means more lines follow and a space marks the last one. The
            // pieces break inside a keyword (AUTH LO, GIN) and inside a code (33, 4), so a client
            // that took each read as a whole reply would fall out of step.
            if (line.startsWith("EHLO"))
                peer.send({"250-mail.test\r\n250-AUTH LO", "GIN\r\n250 8BITMIME\r\n"});
            else if (line.startsWith("AUTH LOGIN"))
                peer.send({"334 VXNlcm5hbWU6\r\n"});
            else if (line.startsWith("dQ=="))
                peer.send({"33", "4 UGFzc3dvcmQ6\r\n"});
            else if (line.startsWith("cA=="))
                peer.send({"235 2.7.0 ok\r\n"});
            else if (line.startsWith("MAIL FROM") || line.startsWith("RCPT TO"))
                peer.send({"250 ok\r\n"});
            else if (line.startsWith("DATA"))
                peer.send({"354 go ahead\r\n"});
            else if (line == ".\r\n")
                peer.send({"250-queued\r\n", "250 as 1\r\n"});
            else if (line.startsWith("QUIT"))
                peer.send({"221 bye\r\n"});
        });
        OutgoingMail mail{QStringLiteral("u@example.org"), {QStringLiteral("bob@example.org")}, {}, {},
                          QStringLiteral("s"), QStringLiteral("body"), {}, {}};
        awaitTask(submit(peer.port(), MailTransportSecurity::none, QStringLiteral("u"), QStringLiteral("p"), mail));
        // submit() quits after a failure as well, so the login and delivery are proved by
        // awaitTask not throwing; this line proves that the session was closed properly.
        QVERIFY(peer.received().contains("QUIT\r\n"));
    }

    void silenceMissingStartTlsAndBadAddressesFail()
    {
        // Greets the client but never answers EHLO, so the 200 ms step timeout has to end
        // connect().
        ScriptedPeer silent({"220 ready\r\n"}, [](ScriptedPeer&, const QByteArray&) {});
        const QString timedOut = smtpFailureOf([&]() -> QCoro::Task<void> {
            SMTPClient client(QStringLiteral("127.0.0.1"), silent.port(), MailTransportSecurity::none,
                              clientOptions(std::chrono::milliseconds(200)));
            co_await client.connect();
        });
        QVERIFY2(timedOut.startsWith(QStringLiteral("SMTP connection timed out")), qPrintable(timedOut));

        // The EHLO answer offers AUTH LOGIN but not STARTTLS. A client asked for STARTTLS must
        // fail here and not go on in clear text.
        ScriptedPeer plainOnly({"220 ready\r\n"}, [](ScriptedPeer& peer, const QByteArray& line) {
            if (line.startsWith("EHLO"))
                peer.send({"250-mail.test\r\n250 AUTH LOGIN\r\n"});
        });
        const QString noStartTls = smtpFailureOf([&]() -> QCoro::Task<void> {
            SMTPClient client(QStringLiteral("127.0.0.1"), plainOnly.port(), MailTransportSecurity::startTLS,
                              clientOptions());
            co_await client.connect();
        });
        QVERIFY2(noStartTls.startsWith(QStringLiteral("STARTTLS upgrade failed:")), qPrintable(noStartTls));

        // In turn: no @, nothing before the @, a domain without a dot, a line break that would
        // start a second command, and a space.
        const QStringList bad{QStringLiteral("no-at.example.org"), QStringLiteral("@example.org"),
                              QStringLiteral("a@nodot"), QStringLiteral("a@b.org>\r\nRCPT TO:<c@d.org"),
                              QStringLiteral("a b@example.org")};
        for (const QString& address : bad) {
            bool refused = false;
            try {
                SMTPClient::validateAddress(address);
            } catch (const SMTPError& error) {
                refused = error.message().startsWith(QStringLiteral("SMTP error: Invalid"));
            }
            QVERIFY2(refused, qPrintable(address));
        }
        // Two @ signs are accepted, with example.org as the domain after the last one. A throw
        // here would fail the test.
        SMTPClient::validateAddress(QStringLiteral("odd@name@example.org"));
    }

    void headersCannotBeInjected()
    {
        OutgoingMail mail{QStringLiteral("a@example.org"), {QStringLiteral("b@example.org")}, {}, {},
                          QStringLiteral("Hi\r\nBcc: evil@example.org"), QStringLiteral("x"), {}, {}};
        // A fixed time makes the Date header predictable: an offset of 3600 seconds is written as
        // +0100, and single-digit hours and days get a leading zero.
        const QDateTime when(QDate(2026, 3, 5), QTime(9, 4, 5), QTimeZone(3600));
        const QByteArray raw = SMTPClient::formatMessage(mail, when, QStringLiteral("<1@example.org>"));
        // The line break in the subject becomes one space, so the Bcc text stays part of the
        // subject's value and starts no header of its own.
        QVERIFY(raw.contains("Subject: Hi Bcc: evil@example.org\r\n"));
        QVERIFY(raw.contains("Date: Thu, 05 Mar 2026 09:04:05 +0100\r\n"));
        QVERIFY(!raw.contains("\r\nBcc:"));
    }
};

TOVIMBLE_TEST(SMTPClientTest)
#include "SMTPClientTest.moc"
