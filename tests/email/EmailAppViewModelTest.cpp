/*
 * Checks the text format that joins the email tools to the app's list, then runs the list and the
 * compose sheet against local mail servers. The parser tests need no network: a line goes in, rows
 * come out. The last test is one long sequence in which the provider starts without an account,
 * gets one, and then serves both view models. Loading and sending finish later through the event
 * loop, so the test waits on the state of the models after each request.
 */
#include "integrations/tools/EmailToolProvider.h"
#include "integrations/views/EmailAppViewModel.h"
#include "settings/KeychainHelper.h"

#include "MailServers.h"
#include "TestRegistry.h"

#include <QSignalSpy>
#include <QTest>
#include <QUuid>

using namespace mailtest;

class EmailAppViewModelTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the slot of the same name without "_data" once for each row added here.
    void parsesTheListFormat_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");  // id|seq|from|subject|date|snippet per row
        // The id is the sequence number, an underscore and a suffix, here "7_0". The suffix keeps
        // ids apart when a number comes twice, as with "3_0" and "3_1" below.
        QTest::newRow("full line") << "seq: 7 | from: Ann | subject: Hi | date: Mon | preview: Hello"
                                   << QStringList{"7_0|7|Ann|Hi|Mon|Hello"};
        // Keys match whatever their case, and "From" wins although "Sender" stands before it. The
        // line also shows the defaults: number 1, "(no subject)", an empty date and no snippet.
        QTest::newRow("from wins over sender") << "Sender: Bob | From: Ann" << QStringList{"1_0|1|Ann|(no subject)||-"};
        // Only the first colon of a field divides key from value, so "date: 10:30" keeps "10:30"
        // whole.
        QTest::newRow("later key wins, colon in value") << "from: A | from: B | date: 10:30"
                                                        << QStringList{"1_0|1|B|(no subject)|10:30|-"};
        QTest::newRow("notes and blanks are no rows")
            << "No messages in INBOX.\n   \n\nseq: 3 | subject: x\nseq: 3 | subject: y"
            << QStringList{"3_0|3|Unknown|x||-", "3_1|3|Unknown|y||-"};
        // A subject that is present but empty stays empty; the "(no subject)" text is for a line
        // that has no subject field.
        QTest::newRow("empty value stays empty") << "seq: 4 | subject: | from: Z" << QStringList{"4_0|4|Z|||-"};
    }

    void parsesTheListFormat()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QStringList rows;
        // The snippet is optional. Writing "-" for a missing one keeps it apart from a snippet
        // that is present and empty.
        for (const EmailListItem& item : EmailAppViewModel::parseEmailList(text))
            rows << QStringList{item.id, item.seq, item.from, item.subject, item.date,
                                item.snippet.value_or(QStringLiteral("-"))}
                        .join(QLatin1Char('|'));
        QCOMPARE(rows, expected);
    }

    void toolTextAndReaderAgree()
    {
        // The writer and the parser are tested as a pair because they must agree on the divider. A
        // bar inside a subject would look like the start of a new field, so "A | B" has to arrive
        // as "A ¦ B".
        const QString line = EmailToolProvider::listLine(12, QStringLiteral("Ann <ann@x.org>"),
                                                         QStringLiteral("A | B"), QStringLiteral("Mon, 7 Dec"), true);
        const QList<EmailListItem> rows = EmailAppViewModel::parseEmailList(line);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].seq, QStringLiteral("12"));
        QCOMPARE(rows[0].from, QStringLiteral("Ann <ann@x.org>"));
        QCOMPARE(rows[0].subject, QStringLiteral("A ¦ B"));
        QCOMPARE(rows[0].date, QStringLiteral("Mon, 7 Dec"));
        QVERIFY(rows[0].unread);
        // Blank lines give no folder, and the carriage return after "Archive" is not part of its
        // name.
        QCOMPARE(EmailAppViewModel::parseFolders(QStringLiteral("INBOX\n\nArchive\r\n")),
                 (QStringList{QStringLiteral("INBOX"), QStringLiteral("Archive")}));
    }

    void appAndComposeWorkThroughTheTools()
    {
        DovecotServer imap;
        if (!imap.start())
            QFAIL("dovecot did not start (scripts/install-deps installs it)");
        SmtpServer smtp;
        if (!smtp.start(QStringLiteral("starttls")))
            QFAIL("aiosmtpd did not start (scripts/install-deps installs python3-aiosmtpd)");
        imap.append(QStringLiteral("INBOX"), "From: Bob <bob@example.org>\r\nSubject: Plans\r\n\r\nSee you at 5.\r\n");
        imap.append(QStringLiteral("Work"), "From: boss@example.org\r\nSubject: Report\r\n\r\nDue Friday.\r\n");

        KeychainHelper keychain(QStringLiteral("com.tovimble.app.test.emailapp.") +
                                QUuid::createUuid().toString(QUuid::WithoutBraces));
        EmailToolProvider provider(EmailAccountConfig(), nullptr, keychain);
        // These options carry the test CA; without it the certificate check on the local server
        // fails.
        provider.setConnectionOptions(clientOptions());
        EmailAppViewModel app;
        app.setProvider(&provider);
        QVERIFY(!app.isConfigured());
        app.appear();  // no account: nothing is called
        QVERIFY(!app.isLoading());

        // STARTTLS for sending needs port 587's rule; the test server's
        // port is free, so the account says TLS and the client is told below.
        QVERIFY(provider.saveAccount({QStringLiteral("127.0.0.1"), imap.imapsPort, QStringLiteral("127.0.0.1"),
                                      smtp.port, imap.user, true},
                                     imap.password));
        // The model sees the new account through the provider it already holds; setProvider is not
        // called again.
        QVERIFY(app.isConfigured());
        app.appear();
        // Messages and folders both load after appear() returns, so the wait asks for both before
        // the rows are used.
        QTRY_VERIFY_WITH_TIMEOUT(app.rowCount() == 1 && app.folders().contains(QStringLiteral("Work")), 20000);
        QCOMPARE(app.emails().first().subject, QStringLiteral("Plans"));
        app.select(0);
        // This must be checked straight after select(), before the event loop runs and the body
        // can arrive.
        QVERIFY(app.isBodyLoading());
        QTRY_VERIFY_WITH_TIMEOUT(app.emailBody().contains(QStringLiteral("See you at 5.")), 20000);

        app.chooseFolder(QStringLiteral("Work"));
        // INBOX also had exactly one row, so the row count alone could be met by the old list. The
        // subject shows that the row belongs to the new folder.
        QTRY_VERIFY_WITH_TIMEOUT(!app.isLoading() && app.rowCount() == 1 &&
                                     app.emails().first().subject == QStringLiteral("Report"),
                                 20000);
        // A selection made in INBOX must not carry over to a message of another folder.
        QCOMPARE(app.selectedIndex(), -1);
        app.chooseFolder(QStringLiteral("Missing"));
        QTRY_VERIFY_WITH_TIMEOUT(!app.isLoading() && !app.errorMessage().isEmpty(), 20000);
        // A folder that cannot be opened leaves an empty list, not the rows of the folder before
        // it.
        QCOMPARE(app.rowCount(), 0);

        // The compose sheet: ready only with an address and a subject; a
        // failure stays with its text, a success closes the sheet.
        ComposeEmailViewModel compose;
        compose.setProvider(&provider);
        compose.setCloseDelay(10);
        // The count stays 0 after the failed send and becomes 1 after the good one, which tells a
        // sheet that stays open from one that closes.
        QSignalSpy closed(&compose, &ComposeEmailViewModel::closeRequested);
        compose.setToAddress(QStringLiteral("  bob@example.org "));
        QVERIFY(!compose.canSend());
        compose.setSubject(QStringLiteral("   "));
        QVERIFY(!compose.canSend());
        compose.setSubject(QStringLiteral(" Grüße "));
        // A Cc of blanks counts as none: sending is still possible, and the delivered mail has no
        // Cc header.
        compose.setCcAddress(QStringLiteral("   "));
        QVERIFY(compose.canSend());
        // The server wants STARTTLS first; plain TLS from the first byte fails.
        compose.send();
        QTRY_VERIFY_WITH_TIMEOUT(!compose.isSending() && compose.sendFailed(), 20000);
        QVERIFY(compose.sendResult().startsWith(QStringLiteral("Error: SMTP error: ")));
        QCOMPARE(closed.count(), 0);

        provider.setConfig({QStringLiteral("127.0.0.1"), imap.imapsPort, QStringLiteral("127.0.0.1"), smtp.port,
                            imap.user, true});
        // The coroutine takes its arguments by value, so its frame owns them across each co_await;
        // references could outlive what they point to. The lambda captures nothing for the same
        // benefit. The second function answers true for whatever it is asked.
        provider.setAlternateSender(
            [](EmailAccountConfig account, QString password, OutgoingMail mail,
               CancelToken cancel) -> QCoro::Task<void> {
                SMTPClient client(account.smtpHost, quint16(account.smtpPort), MailTransportSecurity::startTLS,
                                  clientOptions(), cancel);
                // SMTP needs this order: the connection with its STARTTLS step comes before the
                // login, and the login before the mail.
                co_await client.connect();
                co_await client.authenticate(account.username, password);
                co_await client.sendMail(mail);
                co_await client.quit();
            },
            [](const QString&) { return true; });
        // The fields are not filled in again, so this send also shows that the failure kept them.
        compose.send();
        QTRY_VERIFY_WITH_TIMEOUT(closed.count() == 1, 20000);
        QCOMPARE(compose.sendResult(), QStringLiteral("Email sent to bob@example.org"));
        QCOMPARE(smtp.messages().size(), 1);
        // "Grüße" is not ASCII, so the subject travels as a base64 encoded word in UTF-8.
        QVERIFY(smtp.messages().first().contains("Subject: =?UTF-8?B?"));
        QVERIFY(!smtp.messages().first().contains("\r\nCc:"));
    }
};

TOVIMBLE_TEST(EmailAppViewModelTest)
#include "EmailAppViewModelTest.moc"
