/*
 * Checks the mail account record: its JSON form, when it counts as configured, which transport
 * security follows from its flag and ports, and how the provider presets fill it in. The presets
 * produce the same record that the other tests examine, so the rules for ports and hosts apply to
 * them as well.
 */
#include "integrations/EmailAccountConfig.h"
#include "integrations/EmailProviderPreset.h"

#include "TestRegistry.h"

#include <QTest>

class EmailAccountConfigTest : public QObject {
    Q_OBJECT

private slots:
    void defaultRecordIsNotConfiguredAndEncodesSixKeys()
    {
        const EmailAccountConfig config;
        QVERIFY(!config.isConfigured());
        const QJsonObject json = config.toJson();
        // Default values are written out too, so a fresh record has as many keys as a filled one.
        QCOMPARE(json.keys().size(), 6);
        QCOMPARE(json.value("imapPort").toInt(), 993);
        QCOMPARE(json.value("smtpPort").toInt(), 587);
        QCOMPARE(json.value("useTLS").toBool(), true);
        QCOMPARE(EmailAccountConfig::fromJson(json), config);
    }

    void configuredNeedsBothHostsAndUserButNoPorts()
    {
        // Neither 0 nor 70000 is a port one can connect to, as ports end at 65535, yet the record
        // counts as configured. Code that needs a working port has to ask isUsableMailPort as
        // well.
        EmailAccountConfig config{QStringLiteral("imap.x"), 0, QStringLiteral("smtp.x"), 70000, QStringLiteral(" "),
                                  true};
        QVERIFY(config.isConfigured());  // blanks count, ports are not looked at
        config.smtpHost.clear();
        QVERIFY(!config.isConfigured());
        QVERIFY(!isUsableMailPort(0));
        QVERIFY(!isUsableMailPort(70000));
        QVERIFY(isUsableMailPort(465));
    }

    void securityFollowsTlsFlagAndPort_data()
    {
        QTest::addColumn<bool>("useTLS");
        QTest::addColumn<int>("imapPort");
        QTest::addColumn<int>("smtpPort");
        QTest::addColumn<int>("imap");
        QTest::addColumn<int>("smtp");
        // Carried as int so that the table needs no meta type for the enum.
        const int none = int(MailTransportSecurity::none), tls = int(MailTransportSecurity::implicitTLS),
                  start = int(MailTransportSecurity::startTLS);
        QTest::newRow("hosted implicit") << true << 993 << 465 << tls << tls;
        QTest::newRow("submission port") << true << 993 << 587 << tls << start;
        // With TLS wanted, ports 143 and 25 are upgraded by STARTTLS. They do not fall back to
        // plain text.
        QTest::newRow("plain imap port") << true << 143 << 25 << start << start;
        // A port without a rule of its own gets implicit TLS, for IMAP and SMTP alike.
        QTest::newRow("odd ports") << true << 10993 << 2465 << tls << tls;
        // The flag outranks the ports: even 993 is plain once TLS is switched off.
        QTest::newRow("no tls") << false << 993 << 587 << none << none;
    }

    void securityFollowsTlsFlagAndPort()
    {
        QFETCH(bool, useTLS);
        QFETCH(int, imapPort);
        QFETCH(int, smtpPort);
        QFETCH(int, imap);
        QFETCH(int, smtp);
        const EmailAccountConfig config{QStringLiteral("i"), imapPort, QStringLiteral("s"), smtpPort,
                                        QStringLiteral("u"), useTLS};
        QCOMPARE(int(config.imapSecurity()), imap);
        QCOMPARE(int(config.smtpSecurity()), smtp);
    }

    void presetsBuildTheirRecords()
    {
        QCOMPARE(allEmailProviderPresets().size(), std::size_t(5));
        QVERIFY(emailProviderPresetFromString(u"icloud") == EmailProviderPreset::icloud);
        // The lookup is exact about case: only the lower-case spelling names a preset, and
        // anything else gives an empty result.
        QVERIFY(!emailProviderPresetFromString(u"Gmail"));
        for (EmailProviderPreset preset : allEmailProviderPresets()) {
            const EmailProviderPresetInfo& info = emailProviderPresetInfo(preset);
            QCOMPARE(toString(preset), info.rawValue);
            QCOMPARE(hasAppPasswordPage(preset), !info.guideSteps.isEmpty());
            // The blanks and the line break around the address have to go, as they would otherwise
            // become part of the user name.
            const EmailAccountConfig config = emailAccountConfig(preset, QStringLiteral("  ada@example.org\n"));
            QCOMPARE(config.username, QStringLiteral("ada@example.org"));
            QCOMPARE(config.imapPort, qint64(993));
            QVERIFY(config.useTLS);
            // By the port rules tested above, 587 means STARTTLS and 465 implicit TLS, so the port
            // alone settles how each preset connects.
            QCOMPARE(config.smtpPort, qint64(preset == EmailProviderPreset::outlook ? 587 : 465));
            // Without typed hosts the custom preset still gets default ports and TLS, but it lacks
            // the two hosts and so is not configured.
            QCOMPARE(config.isConfigured(), preset != EmailProviderPreset::custom);
        }
        QVERIFY(hasAppPasswordPage(EmailProviderPreset::gmail));
        QVERIFY(!hasAppPasswordPage(EmailProviderPreset::outlook));
        QCOMPARE(emailProviderPresetInfo(EmailProviderPreset::gmail).appPasswordURL.path(),
                 QStringLiteral("/apppasswords"));

        // The custom preset takes what the person typed, hosts trimmed.
        const EmailAccountConfig custom = emailAccountConfig(
            EmailProviderPreset::custom, QStringLiteral("me@example.org"),
            {QStringLiteral(" imap.example.org "), std::nullopt, QStringLiteral("smtp.example.org"), 587, false});
        QCOMPARE(custom.imapHost, QStringLiteral("imap.example.org"));
        QCOMPARE(custom.imapPort, qint64(993));
        QCOMPARE(custom.smtpPort, qint64(587));
        QVERIFY(!custom.useTLS);
        QVERIFY(custom.isConfigured());
        // The key is "email_" followed by the user name, so another user name leads to another
        // key.
        QCOMPARE(EmailAccountConfig::passwordKeyName(custom.username), QStringLiteral("email_me@example.org"));
    }
};

TOVIMBLE_TEST(EmailAccountConfigTest)
#include "EmailAccountConfigTest.moc"
