/*
 * Sends one mail through curl to a local SMTP server over TLS, then compares what arrived with
 * what was meant, in both the message and its envelope. A second attempt with a wrong password
 * must raise an error and deliver nothing.
 */
#include "integrations/email/CurlMailSender.h"
#include "integrations/email/MimeText.h"

#include "AwaitTask.h"
#include "MailServers.h"
#include "TestRegistry.h"

#include <QTest>

using namespace mailtest;

class CurlMailSenderTest : public QObject {
    Q_OBJECT

private slots:
    void sendsThroughCurlWithThePasswordInAFile()
    {
        // The quote and the backslash are escaped and the line break is dropped: unescaped, a
        // quote would end the value early, and a break would start a new line of curl's config.
        QCOMPARE(CurlMailSender::userLine(QStringLiteral("a@b.org"), QStringLiteral("p\"w\\x\ny")),
                 QByteArray("user = \"a@b.org:p\\\"w\\\\xy\"\n"));

        SmtpServer smtp;
        if (!smtp.start(QStringLiteral("tls")))
            QSKIP("aiosmtpd did not start (scripts/install-deps installs python3-aiosmtpd)");
        CurlMailSender curl;
        curl.caFile = TestCertificates::shared().caPath;
        const EmailAccountConfig account{QStringLiteral("imap.unused"), 993, QStringLiteral("localhost"), smtp.port,
                                         smtp.user, true};
        // The line break in the subject must not start a header of its own: CR and LF each become
        // a blank, hence the two blanks expected below. The lone dot in the body would end the
        // message in SMTP if it were not doubled on the way.
        OutgoingMail mail{smtp.user,
                          {QStringLiteral("bob@example.org")},
                          {QStringLiteral("cy@example.org")},
                          {QStringLiteral("hidden@example.org")},
                          QStringLiteral("Grüße\r\nBcc: evil@example.org"),
                          QStringLiteral("Line one\n.\nLine three\n"),
                          {},
                          {}};
        awaitTask(curl.send(account, smtp.password, mail));
        QCOMPARE(smtp.messages().size(), 1);
        const QByteArray raw = smtp.messages().first();
        QVERIFY(!raw.contains("\r\nBcc:"));
        const MimeText::Message parsed = MimeText::parseMessage(raw);
        QCOMPARE(parsed.header(QStringLiteral("Subject")), QStringLiteral("Grüße  Bcc: evil@example.org"));
        QCOMPARE(parsed.text, mail.body);
        // To, Cc and Bcc give one recipient each: the hidden one appears in the envelope only.
        QCOMPARE(smtp.envelope(1).value("to").toArray().size(), 3);

        bool refused = false;
        try {
            awaitTask(curl.send(account, QStringLiteral("wrong"), mail));
        } catch (const SMTPError& error) {
            // The prefix is 12 characters long, so a longer message must also carry a reason.
            refused = error.message().startsWith(QStringLiteral("SMTP error: ")) && error.message().size() > 12;
        }
        QVERIFY(refused);
        QCOMPARE(smtp.messages().size(), 1);
    }
};

TOVIMBLE_TEST(CurlMailSenderTest)
#include "CurlMailSenderTest.moc"
