/*
 * Fills in the email account form through its view model and checks what reaches the form state,
 * the settings store and the keyring. The store, the provider and the section share one keychain
 * object, so a password saved through the section can be read back directly. The steps of the
 * first test build on each other: validity is checked field by field, then the account is
 * connected, reread from disk and disconnected. The second test covers the calendar switch with no
 * provider at all.
 */
#include "integrations/tools/EmailToolProvider.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/EmailAccountSettingsViewModel.h"

#include "TestRegistry.h"

#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

class EmailAccountSettingsTest : public QObject {
    Q_OBJECT

private slots:
    void connectAndDisconnectThroughTheSection()
    {
        QTemporaryDir data;
        // A new UUID in the service name keeps the entries of one run apart from those of another,
        // so a leftover password cannot satisfy a check.
        KeychainHelper keychain(QStringLiteral("com.tovimble.app.test.emailsettings.") +
                                QUuid::createUuid().toString(QUuid::WithoutBraces));
        TovimbleSettingsStore store(data.path(), keychain);
        EmailToolProvider provider(store.settings().emailConfig, &store, keychain);
        EmailAccountSettingsViewModel section(&provider, store, keychain);

        QVERIFY(!section.isConnected());
        QCOMPARE(section.selectedPreset(), QStringLiteral("gmail"));
        QVERIFY(section.showsGuide());
        QCOMPARE(section.guideSteps().size(), 4);
        QCOMPARE(section.passwordLabel(), QStringLiteral("App Password"));

        section.setAddress(QStringLiteral(" ada@example.org\n"));
        QVERIFY(!section.isFormValid());
        // Three blanks count as no password, while "app pass" with a blank inside is accepted and
        // is stored unchanged.
        section.setPassword(QStringLiteral("   "));
        QVERIFY(!section.isFormValid());
        section.setPassword(QStringLiteral("app pass"));
        QVERIFY(section.isFormValid());

        // Custom needs both hosts and usable ports; hidden host fields of
        // other presets are ignored.
        section.setSelectedPreset(QStringLiteral("custom"));
        QVERIFY(!section.showsGuide());
        QCOMPARE(section.passwordLabel(), QStringLiteral("Password"));
        section.setCustomIMAPHost(QStringLiteral(" imap.example.org "));
        QVERIFY(!section.isFormValid());
        section.setCustomSMTPHost(QStringLiteral("smtp.example.org"));
        // 70000 is above 65535, the highest TCP port, so the form stays invalid although both
        // hosts are filled in; changing just the port to 587 makes it valid.
        section.setCustomSMTPPort(QStringLiteral("70000"));
        QVERIFY(!section.isFormValid());
        section.setCustomSMTPPort(QStringLiteral("587"));
        QVERIFY(section.isFormValid());
        // The custom hosts stay filled in while another preset is chosen. The saved IMAP host must
        // then be the preset's, not imap.example.org.
        section.setSelectedPreset(QStringLiteral("outlook"));

        section.connectAccount();
        QVERIFY(section.isConnected());
        QCOMPARE(section.connectedAddress(), QStringLiteral("ada@example.org"));
        // The form gives up the typed password once it is connected; the keyring copy is the one
        // that remains.
        QCOMPARE(section.password(), QString());
        const EmailAccountConfig saved = store.settings().emailConfig;
        QCOMPARE(saved, provider.config());
        QCOMPARE(saved.imapHost, QStringLiteral("outlook.office365.com"));
        QCOMPARE(saved.smtpPort, qint64(587));
        QCOMPARE(saved.smtpSecurity(), MailTransportSecurity::startTLS);
        QCOMPARE(keychain.readAPIKey(QStringLiteral("email_ada@example.org")), QStringLiteral("app pass"));

        // Saved on disk: a new store reads the account back.
        TovimbleSettingsStore reread(data.path(), keychain);
        QCOMPARE(reread.settings().emailConfig, saved);

        section.disconnectAccount();
        QVERIFY(!section.isConnected());
        QVERIFY(!keychain.readAPIKey(QStringLiteral("email_ada@example.org")));
        QCOMPARE(store.settings().emailConfig, EmailAccountConfig());
        // Disconnecting empties the address but keeps the preset last chosen.
        QCOMPARE(section.selectedPreset(), QStringLiteral("outlook"));
        QCOMPARE(section.address(), QString());
    }

    void calendarConsentEnablesTheApp()
    {
        QTemporaryDir data;
        KeychainHelper keychain(QStringLiteral("com.tovimble.app.test.emailsettings.") +
                                QUuid::createUuid().toString(QUuid::WithoutBraces));
        TovimbleSettingsStore store(data.path(), keychain);
        EmailAccountSettingsViewModel section(nullptr, store, keychain);
        QVERIFY(!section.calendarEnabled());
        QVERIFY(!store.settings().enabledAppIDs.contains(QStringLiteral("calendar")));
        section.setCalendarEnabled(true);
        QVERIFY(store.settings().calendarEnabled);
        // Counting instead of asking for presence also catches an id that was added twice.
        QCOMPARE(store.settings().enabledAppIDs.count(QStringLiteral("calendar")), 1);
        section.setCalendarEnabled(false);
        QVERIFY(!store.settings().enabledAppIDs.contains(QStringLiteral("calendar")));
    }
};

TOVIMBLE_TEST(EmailAccountSettingsTest)
#include "EmailAccountSettingsTest.moc"
