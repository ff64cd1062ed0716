/*
 * Calls the email tools by name, as a caller of the provider does, and compares the text they
 * answer with. The first test needs no server and fixes the order in which a call can fail; the
 * others run against a local IMAP server, with a local SMTP server where mail is sent. In the long
 * test later steps depend on earlier ones: the numbers given out by the first list are used again
 * after a second client deletes a message, and the count of delivered mails is carried along to
 * the end. Failures arrive as results with isError set, so the tests read their text and catch
 * nothing.
 */
#include "integrations/email/IMAPClient.h"
#include "integrations/email/MimeText.h"
#include "integrations/tools/EmailToolProvider.h"
#include "settings/KeychainHelper.h"

#include "AwaitTask.h"
#include "MailServers.h"
#include "TestRegistry.h"

#include <QTest>
#include <QUuid>

using namespace mailtest;

namespace {

// Each test asks once and passes the name to its keychain, which keeps its passwords apart from
// those of other tests and runs.
QString testService()
{
    return QStringLiteral("com.tovimble.app.test.email.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Waits for the coroutine to finish, so the tests can be written as plain steps. The call gets a
// new id and a cancel token that nobody triggers.
ToolResultPayload call(EmailToolProvider& provider, const QString& name, ToolValueObject arguments = {})
{
    ToolCall toolCall{QUuid::createUuid().toString(QUuid::WithoutBraces), name, std::move(arguments)};
    return awaitTask(provider.execute(toolCall, CancelToken()));
}

// The values are decoded as UTF-8, so umlauts in the literals reach the tools intact.
ToolValue text(const char* value)
{
    return ToolValue::string(QString::fromUtf8(value));
}

// The headers must already end with a line break. The one added here is then the empty line that
// ends them: "Subject: Old\r\n" and "old\r\n" become a header, an empty line and a body.
QByteArray message(const QByteArray& headers, const QByteArray& body)
{
    return headers + "\r\n" + body;
}

}  // namespace

class EmailToolProviderTest : public QObject {
    Q_OBJECT

private slots:
    void accountFailuresComeFirst()
    {
        KeychainHelper keychain(testService());
        EmailToolProvider provider(EmailAccountConfig(), nullptr, keychain);
        // The tool does not exist, yet the answer is about the account: the configuration is
        // checked before the name.
        const ToolResultPayload unknown = call(provider, QStringLiteral("email_rename"));
        QVERIFY(unknown.isError);
        QCOMPARE(unknown.content, QStringLiteral("Email not configured. Go to Settings > Email to add your account."));

        provider.setConfig({QStringLiteral("imap.example.org"), 993, QStringLiteral("smtp.example.org"), 465,
                            QStringLiteral("ada@example.org"), true});
        // The account is now complete but the keyring has no password for it. The call stops
        // there, before the example host would be contacted.
        QCOMPARE(call(provider, QStringLiteral("email_list")).content,
                 QStringLiteral("Email password not found in the keyring. Re-enter in Settings."));
        // The password is filed under "email_" and the user name. Once it is there, calls get as
        // far as their arguments.
        QVERIFY(keychain.saveAPIKey(QStringLiteral("pw"), QStringLiteral("email_ada@example.org")));
        const ToolResultPayload missing = call(provider, QStringLiteral("email_read"));
        QCOMPARE(missing.content, QStringLiteral("Missing 'messageSeq'"));
        // In IMAP "1:*" means all messages. The argument must name a single message, so a range is
        // refused instead of being passed on.
        const ToolResultPayload range =
            call(provider, QStringLiteral("email_read"), {{QStringLiteral("messageSeq"), text("1:*")}});
        QVERIFY(range.isError);
        // The same call as at the start now gets past the account checks and reaches the lookup of
        // the name.
        QCOMPARE(call(provider, QStringLiteral("email_rename")).content, QStringLiteral("Unknown tool: email_rename"));
        // Another address takes the old one's password out of the keyring.
        QVERIFY(provider.saveAccount({QStringLiteral("imap.example.org"), 993, QStringLiteral("smtp.example.org"), 465,
                                      QStringLiteral("bea@example.org"), true},
                                     QStringLiteral("pw2")));
        QVERIFY(!keychain.readAPIKey(QStringLiteral("email_ada@example.org")));
        QCOMPARE(keychain.readAPIKey(QStringLiteral("email_bea@example.org")), std::optional<QString>(QStringLiteral("pw2")));
        // Removing the account has to clear both places, the password in the keyring and the
        // configuration in the provider.
        provider.removeAccount();
        QVERIFY(!keychain.readAPIKey(QStringLiteral("email_bea@example.org")));
        QVERIFY(!provider.config().isConfigured());
    }

    void listReadSearchSendAndReplyAgainstRealServers()
    {
        DovecotServer imap;
        if (!imap.start())
            QFAIL("dovecot did not start (scripts/install-deps installs it)");
        SmtpServer smtp;
        if (!smtp.start(QStringLiteral("tls")))
            QFAIL("aiosmtpd did not start (scripts/install-deps installs python3-aiosmtpd)");
        // The last argument stores the mail as already seen, which the list shows as "flags:
        // read"; the second mail goes without it and is listed as unread.
        imap.append(QStringLiteral("INBOX"),
                    message("From: Bob <bob@example.org>\r\nSubject: Lunch\r\nMessage-ID: <lunch@example.org>\r\n"
                            "Date: Mon, 07 Dec 2026 10:00:00 +0000\r\n",
                            "Shall we say \"noon\"?\r\n"),
                    true);
        // This mail gathers the awkward cases: an encoded sender and subject, a bar in the
        // subject, a reply address other than the sender, a quoted-printable body and no Date
        // header.
        imap.append(QStringLiteral("INBOX"),
                    message("From: =?UTF-8?B?SsO2cmc=?= <joerg@example.org>\r\nReply-To: desk@example.org\r\n"
                            "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= | weekly\r\nMessage-ID: <gruss@example.org>\r\n"
                            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                            "Sch=C3=B6ne Gr=C3=BC=C3=9Fe aus K=C3=B6ln\r\n"));
        imap.append(QStringLiteral("Archive"), message("From: old@example.org\r\nSubject: Old\r\n", "old\r\n"));

        KeychainHelper keychain(testService());
        // The SMTP port is a free one and not 587, so the account uses TLS from the first byte,
        // the mode the server was started in.
        const EmailAccountConfig account{QStringLiteral("127.0.0.1"), imap.imapsPort, QStringLiteral("127.0.0.1"),
                                         smtp.port, imap.user, true};
        EmailToolProvider provider(EmailAccountConfig(), nullptr, keychain);
        provider.setConnectionOptions(clientOptions());
        QVERIFY(provider.saveAccount(account, imap.password));

        // Newest first, in the line format the app reads.
        const ToolResultPayload list = call(provider, QStringLiteral("email_list"));
        QVERIFY2(!list.isError, qPrintable(list.content));
        const QStringList lines = list.content.split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        // The bar of the subject is replaced so that it does not divide fields. The missing Date
        // leaves an empty value, which is why two blanks stand after "date:".
        QCOMPARE(lines[0], QStringLiteral("seq: 2 | from: Jörg <joerg@example.org> | subject: Grüße ¦ weekly | date:  | "
                                          "flags: unread"));
        QVERIFY(lines[1].startsWith(QStringLiteral("seq: 1 | from: Bob <bob@example.org> | subject: Lunch")));
        QVERIFY(lines[1].endsWith(QStringLiteral("flags: read")));
        // No line break means exactly one line, so a list that ignored the limit would fail here.
        QCOMPARE(call(provider, QStringLiteral("email_list"), {{QStringLiteral("limit"), ToolValue::number(1)}})
                     .content.count(QLatin1Char('\n')),
                 0);

        // Reading decodes the text and leaves the mail unread.
        const ToolResultPayload read =
            call(provider, QStringLiteral("email_read"), {{QStringLiteral("messageSeq"), text("2")}});
        QVERIFY2(read.content.contains(QStringLiteral("Schöne Grüße aus Köln")), qPrintable(read.content));
        QVERIFY(read.content.startsWith(QStringLiteral("From: Jörg <joerg@example.org>\n")));
        // The list is asked for again because the flag lives on the server; a read that marked the
        // mail as seen would show here.
        QVERIFY(call(provider, QStringLiteral("email_list")).content.split(QLatin1Char('\n'))[0].endsWith(
            QStringLiteral("unread")));

        // Quotes and non-ASCII text in a query stay one search key.
        const ToolResultPayload quoted =
            call(provider, QStringLiteral("email_search"), {{QStringLiteral("query"), text("say \"noon\"")}});
        // The quotes are part of the text looked for. Left bare, they would end the IMAP string
        // early and turn the rest into something else.
        QVERIFY2(quoted.content.contains(QStringLiteral("seq: 1 |")), qPrintable(quoted.content));
        const ToolResultPayload umlaut =
            call(provider, QStringLiteral("email_search"), {{QStringLiteral("query"), text("Köln")}});
        // The mail holds the word as "K=C3=B6ln", so a hit needs the query sent as UTF-8 and the
        // body decoded before the comparison.
        QVERIFY2(umlaut.content.contains(QStringLiteral("seq: 2 |")), qPrintable(umlaut.content));
        QVERIFY(!umlaut.content.contains(QStringLiteral("seq: 1 |")));
        // Finding nothing gives a sentence that names the query and the folder. No folder was
        // passed, so it also shows that INBOX is the default.
        QCOMPARE(call(provider, QStringLiteral("email_search"), {{QStringLiteral("query"), text("nothing-like-it")}})
                     .content,
                 QStringLiteral("No messages matching \"nothing-like-it\" in INBOX."));

        const QStringList folders = call(provider, QStringLiteral("email_folders")).content.split(QLatin1Char('\n'));
        QVERIFY(folders.contains(QStringLiteral("INBOX")));
        QVERIFY(folders.contains(QStringLiteral("Archive")));
        QVERIFY(call(provider, QStringLiteral("email_list"), {{QStringLiteral("folder"), text("Archive")}})
                    .content.contains(QStringLiteral("subject: Old")));

        // Sending with a non-ASCII subject.
        const ToolResultPayload sent = call(provider, QStringLiteral("email_send"),
                                            {{QStringLiteral("to"), text("bob@example.org, cy@example.org")},
                                             {QStringLiteral("subject"), text("Übermorgen: Café?")},
                                             {QStringLiteral("body"), text("Passt dir 12 Uhr?\n")},
                                             {QStringLiteral("bcc"), text("archive@example.org")}});
        // The answer names the To addresses and leaves the Bcc address out.
        QCOMPARE(sent.content, QStringLiteral("Email sent to bob@example.org, cy@example.org"));
        QCOMPARE(smtp.messages().size(), 1);
        const MimeText::Message outgoing = MimeText::parseMessage(smtp.messages().first());
        // The subject is compared after parsing, so the test asks that the text survives encoding
        // and does not fix how it is encoded.
        QCOMPARE(outgoing.header(QStringLiteral("Subject")), QStringLiteral("Übermorgen: Café?"));
        QCOMPARE(outgoing.header(QStringLiteral("From")), imap.user);
        // Two To addresses and one Bcc make three recipients. The Bcc address has to be in the
        // envelope, since that is what decides the delivery.
        QCOMPARE(smtp.envelope(1).value("to").toArray().size(), 3);

        // The reply goes to the Reply-To address, threaded to the original.
        const ToolResultPayload reply = call(provider, QStringLiteral("email_reply"),
                                             {{QStringLiteral("messageSeq"), text("2")},
                                              {QStringLiteral("body"), text("Danke!")}});
        QVERIFY2(!reply.isError, qPrintable(reply.content));
        QCOMPARE(reply.content, QStringLiteral("Reply sent to desk@example.org (Re: Grüße | weekly)"));
        const MimeText::Message answer = MimeText::parseMessage(smtp.messages().at(1));
        QCOMPARE(answer.header(QStringLiteral("To")), QStringLiteral("desk@example.org"));
        // In-Reply-To must repeat the Message-ID of the original exactly, since mail programs use
        // it to build the thread.
        QCOMPARE(answer.header(QStringLiteral("In-Reply-To")), QStringLiteral("<gruss@example.org>"));
        QCOMPARE(answer.header(QStringLiteral("Subject")), QStringLiteral("Re: Grüße | weekly"));

        // Mail deleted elsewhere (a phone) between the list and the next call:
        // the listed number still names the same message, never its neighbour.
        const bool expunged = awaitTask([&]() -> QCoro::Task<bool> {
            // A separate connection does the deleting, so the provider gets no word of it from the
            // test.
            IMAPClient client(QStringLiteral("127.0.0.1"), imap.imapsPort, MailTransportSecurity::implicitTLS,
                              clientOptions());
            co_await client.connect();
            co_await client.login(imap.user, imap.password);
            // STORE and EXPUNGE work on the selected mailbox, so SELECT comes first. STORE only
            // marks message 1; EXPUNGE removes it, and the server then counts the former message 2
            // as 1.
            co_await client.sendCommand(QStringLiteral("SELECT \"INBOX\""));
            co_await client.sendCommand(QStringLiteral("STORE 1 +FLAGS (\\Deleted)"));
            const IMAPResponse done = co_await client.sendCommand(QStringLiteral("EXPUNGE"));
            co_await client.logout();
            co_return done.ok();
        }());
        QVERIFY(expunged);
        // On the server this mail is now number 1. The caller still holds the 2 from the list, and
        // that must lead to the same mail.
        const ToolResultPayload again =
            call(provider, QStringLiteral("email_read"), {{QStringLiteral("messageSeq"), text("2")}});
        QVERIFY2(again.content.startsWith(QStringLiteral("From: Jörg <joerg@example.org>\n")), qPrintable(again.content));
        // Taken as a server number, 1 would now be Jörg's mail, and the reply would go to the
        // wrong person. The call has to fail, and the count of two mails below shows that nothing
        // was sent.
        const ToolResultPayload gone =
            call(provider, QStringLiteral("email_reply"), {{QStringLiteral("messageSeq"), text("1")},
                                                           {QStringLiteral("body"), text("Too late")}});
        QVERIFY(gone.isError);
        QVERIFY2(gone.content.contains(QStringLiteral("there is no message 1 in INBOX")), qPrintable(gone.content));
        QCOMPARE(smtp.messages().size(), 2);
        // A new list keeps the number 2 as well, so numbers handed out earlier stay usable after
        // it.
        QVERIFY(call(provider, QStringLiteral("email_list")).content.startsWith(QStringLiteral("seq: 2 | from: Jörg")));

        // A wrong password fails with the server's own words.
        QVERIFY(keychain.saveAPIKey(QStringLiteral("wrong"), EmailAccountConfig::passwordKeyName(imap.user)));
        const ToolResultPayload refused = call(provider, QStringLiteral("email_list"));
        QVERIFY(refused.isError);
        // The start of the text has two layers, the tool's "IMAP error: " and the client's own
        // message; what follows is left open because it is the server's wording.
        QVERIFY2(refused.content.startsWith(QStringLiteral("IMAP error: IMAP authentication failed: ")),
                 qPrintable(refused.content));
        const ToolResultPayload refusedSend =
            call(provider, QStringLiteral("email_send"),
                 {{QStringLiteral("to"), text("bob@example.org")}, {QStringLiteral("subject"), text("x")},
                  {QStringLiteral("body"), text("y")}});
        QVERIFY2(refusedSend.content.startsWith(QStringLiteral("SMTP error: SMTP authentication failed")),
                 qPrintable(refusedSend.content));
        QCOMPARE(smtp.messages().size(), 2);
    }

    void replyWithoutSenderSendsNothing()
    {
        DovecotServer imap;
        if (!imap.start())
            QFAIL("dovecot did not start (scripts/install-deps installs it)");
        // With neither From nor Reply-To there is no address the reply could go to.
        imap.append(QStringLiteral("INBOX"), message("Subject: anonymous\r\n", "who sent this?\r\n"));
        KeychainHelper keychain(testService());
        EmailToolProvider provider(EmailAccountConfig(), nullptr, keychain);
        provider.setConnectionOptions(clientOptions());
        // No SMTP server at all: the call must stop before it needs one.
        QVERIFY(provider.saveAccount({QStringLiteral("127.0.0.1"), imap.imapsPort, QStringLiteral("127.0.0.1"),
                                      freePort(), imap.user, true},
                                     imap.password));
        const ToolResultPayload reply = call(provider, QStringLiteral("email_reply"),
                                             {{QStringLiteral("messageSeq"), text("1")},
                                              {QStringLiteral("body"), text("hello?")}});
        QVERIFY(reply.isError);
        // An attempt to send would have ended in an SMTP error instead, so the exact text also
        // shows where the call stopped.
        QCOMPARE(reply.content, QStringLiteral("Message 1 has no sender address to reply to; nothing was sent."));
    }
};

TOVIMBLE_TEST(EmailToolProviderTest)
#include "EmailToolProviderTest.moc"
