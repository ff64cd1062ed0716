/*
 * Loads the email view from QML and follows it from the notice that no account is connected,
 * through reading a mail, to sending one. The provider is handed to the view, and the test reaches
 * the view models inside it by object name. Some steps go through clicks and others through the
 * models, while the checks look at what the items show. A local HTTP server stands behind a
 * picture named in one mail, so that a fetch of it would be noticed.
 */
#include "integrations/tools/EmailToolProvider.h"
#include "integrations/views/EmailAppViewModel.h"
#include "settings/KeychainHelper.h"

#include "MailServers.h"
#include "QuickViewFixture.h"
#include "FakeHttpServer.h"
#include "TestRegistry.h"

#include <QTest>
#include <QUuid>

using namespace mailtest;

namespace {

// A picture of the view for a person to look at, when asked for.
void keepPicture(QuickViewFixture& fixture, const QString& name)
{
    // Without the variable the name is empty and nothing is written, so a normal run leaves no
    // files behind.
    const QString folder = qEnvironmentVariable("TOVIMBLE_SCREENSHOT_DIR");
    if (!folder.isEmpty())
        fixture.view.grabWindow().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

}  // namespace

class EmailAppViewTest : public QObject {
    Q_OBJECT

private slots:
    void theAppShowsMailAndComposes()
    {
        DovecotServer imap;
        if (!imap.start())
            QFAIL("dovecot did not start (scripts/install-deps installs it)");
        SmtpServer smtp;
        if (!smtp.start(QStringLiteral("tls")))
            QFAIL("aiosmtpd did not start (scripts/install-deps installs python3-aiosmtpd)");
        imap.append(QStringLiteral("INBOX"), "From: Bob Stone <bob@example.org>\r\nSubject: Lunch on Friday?\r\n"
                                             "Date: Fri, 11 Dec 2026 09:12:00 +0000\r\n\r\nShall we meet at noon?\r\n",
                    true);
        // Markup in a subject is text: a picture it names is never fetched
        // (that would tell the sender the mail was seen).
        FakeHttpServer tracker;
        // The address points at the local server above, which records requests; a view that loaded
        // the picture would leave a trace there.
        const QByteArray pixel = "<img src=\"" + tracker.url(QStringLiteral("/pixel.gif")).toEncoded() + "\">";
        imap.append(QStringLiteral("INBOX"), "From: =?UTF-8?Q?J=C3=B6rg?= <joerg@example.org>\r\n"
                                             "Subject: Quarterly report " + pixel + "\r\nDate: Mon, 14 Dec 2026 08:30:00 +0000\r\n"
                                             "\r\nThe numbers are in. " + pixel + "\r\n");

        KeychainHelper keychain(QStringLiteral("com.tovimble.app.test.emailview.") +
                                QUuid::createUuid().toString(QUuid::WithoutBraces));
        // The empty account is what brings up the "not connected" notice first. The provider is
        // declared before the fixture, so it outlives the view that points to it.
        EmailToolProvider provider(EmailAccountConfig(), nullptr, keychain);
        provider.setConnectionOptions(clientOptions());
        QuickViewFixture fixture(QStringLiteral("EmailAppView.qml"),
                                 {{QStringLiteral("emailProvider"), QVariant::fromValue(&provider)}});
        QVERIFY(fixture.root);
        // The window and the root item get the same size explicitly, so the layout does not depend
        // on one following the other.
        fixture.view.resize(680, 460);
        fixture.root->setSize(QSizeF(680, 460));
        QVERIFY(fixture.visible("emailNotConnected"));
        keepPicture(fixture, QStringLiteral("email-not-connected"));

        QVERIFY(provider.saveAccount({QStringLiteral("127.0.0.1"), imap.imapsPort, QStringLiteral("127.0.0.1"),
                                      smtp.port, imap.user, true},
                                     imap.password));
        // The lookup goes by object name and gives null when the QML no longer uses that name,
        // hence the check before the pointer is used.
        auto* app = fixture.root->findChild<EmailAppViewModel*>(QStringLiteral("emailAppViewModel"));
        QVERIFY(app);
        // The test asks for no load here: saving the account must by itself make the view fetch
        // both mails.
        QTRY_COMPARE_WITH_TIMEOUT(app->rowCount(), 2, 20000);
        QVERIFY(!fixture.visible("emailNotConnected"));
        // The newest mail comes first, so row 0 is the one appended last, with the picture in it.
        app->select(0);
        QTRY_VERIFY_WITH_TIMEOUT(fixture.text("emailReaderBody").contains(QStringLiteral("The numbers are in.")), 20000);
        // The tag must appear letter for letter in the subject. Had it been read as markup, the
        // text would lack it.
        QCOMPARE(fixture.text("emailReaderSubject"), QStringLiteral("Quarterly report ") + QString::fromUtf8(pixel));
        // Shown as plain text, which never loads the pictures it names.
        for (const char* shown : {"emailReaderSubject", "emailReaderBody"})
            QCOMPARE(fixture.item(shown)->property("textFormat").toInt(), int(Qt::PlainText));
        // The order matters: a fetch could start only once the subject and the body are on show,
        // so the request list is read after both.
        QVERIFY(tracker.requests().isEmpty());
        keepPicture(fixture, QStringLiteral("email-app"));

        fixture.click("emailComposeButton");
        auto* compose = fixture.root->findChild<ComposeEmailViewModel*>(QStringLiteral("composeEmailViewModel"));
        QVERIFY(compose);
        QTRY_VERIFY(fixture.visible("composeSend"));
        // The sheet opens with Send in view but disabled, as the address and the subject are still
        // empty.
        QVERIFY(!fixture.enabled("composeSend"));
        // Filling in the model instead of typing still tests the bindings: the button has to
        // become enabled by itself, which the wait below allows for.
        compose->setToAddress(QStringLiteral("bob@example.org"));
        compose->setSubject(QStringLiteral("Re: Lunch on Friday?"));
        compose->setEmailBody(QStringLiteral("Noon works. See you there!"));
        QTRY_VERIFY(fixture.enabled("composeSend"));
        keepPicture(fixture, QStringLiteral("email-compose"));
        fixture.click("composeSend");
        QTRY_VERIFY_WITH_TIMEOUT(fixture.text("composeOutcomeText") == QStringLiteral("Email sent to bob@example.org"),
                                 20000);
        // One click must deliver one mail, not two.
        QCOMPARE(smtp.messages().size(), 1);
    }
};

TOVIMBLE_TEST(EmailAppViewTest)
#include "EmailAppViewTest.moc"
