#include "settings/KeychainHelper.h"

#include "core/SecretRedaction.h"

#include "SettingsTestSupport.h"
#include "TestRegistry.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <thread>

class KeychainHelperTest : public QObject {
    Q_OBJECT

private slots:
    void sharedInstanceUsesTheAppService()
    {
        QCOMPARE(KeychainHelper::shared().service(), QStringLiteral("com.tovimble.app"));
        QCOMPARE(&KeychainHelper::shared(), &KeychainHelper::shared());
    }

    void saveReadDelete()
    {
        const KeychainHelper keychain(uniqueTestService());
        const QByteArray binary("\x00\xff\x80 secret", 10);
        QVERIFY(!keychain.read(QStringLiteral("account")).has_value());
        QVERIFY(keychain.save(QStringLiteral("account"), QByteArrayLiteral("first")));
        QVERIFY(keychain.save(QStringLiteral("account"), binary));
        QCOMPARE(keychain.read(QStringLiteral("account")), std::optional<QByteArray>(binary));

        QVERIFY(keychain.delete_(QStringLiteral("account")));
        QVERIFY(!keychain.read(QStringLiteral("account")).has_value());
        QVERIFY(keychain.delete_(QStringLiteral("account")));  // nothing to delete is fine

        // Another service never sees the item.
        QVERIFY(keychain.save(QStringLiteral("account"), binary));
        const KeychainHelper other(uniqueTestService());
        QVERIFY(!other.read(QStringLiteral("account")).has_value());
    }

    void apiKeyAccounts()
    {
        const KeychainHelper keychain(uniqueTestService());
        QVERIFY(keychain.saveAPIKey(QStringLiteral("sk-ant-1"), QStringLiteral("anthropic")));
        QCOMPARE(keychain.read(QStringLiteral("api_key_anthropic")), std::optional<QByteArray>("sk-ant-1"));
        QCOMPARE(keychain.readAPIKey(QStringLiteral("anthropic")), std::optional<QString>(QStringLiteral("sk-ant-1")));

        const QString profile = QStringLiteral("profile_E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
        keychain.storeAPIKey(QStringLiteral("ключ"), profile);
        QCOMPARE(keychain.fetch(QStringLiteral("api_key_") + profile), std::optional<QByteArray>(QStringLiteral("ключ").toUtf8()));

        // Empty text is an item with empty data; bytes that are not UTF-8
        // count as no key.
        QVERIFY(keychain.saveAPIKey(QString(), QStringLiteral("none")));
        QCOMPARE(keychain.readAPIKey(QStringLiteral("none")), std::optional<QString>(QString()));
        QVERIFY(keychain.save(QStringLiteral("api_key_openAI"), QByteArray("\xc3\x28", 2)));
        QVERIFY(!keychain.readAPIKey(QStringLiteral("openAI")).has_value());
        QVERIFY(!keychain.fetchAPIKey(QStringLiteral("openAI")).has_value());
    }

    // A save replaces the item in one step: a reader running at the same
    // time always finds either the old or the new value, never nothing.
    void replaceLeavesNoMomentWithoutTheItem()
    {
        const KeychainHelper keychain(uniqueTestService());
        const QString account = QStringLiteral("api_key_deepseek");
        keychain.store(account, QByteArrayLiteral("value-0"));

        std::atomic<bool> writing{true};
        std::atomic<int> reads{0};
        std::atomic<int> missing{0};
        std::thread reader([&] {
            while (writing) {
                const std::optional<QByteArray> value = keychain.read(account);
                ++reads;
                if (!value || !value->startsWith("value-"))
                    ++missing;
            }
        });
        for (int i = 1; i <= 40; ++i)
            keychain.store(account, QByteArray("value-") + QByteArray::number(i));
        writing = false;
        reader.join();

        QVERIFY(reads > 10);
        QCOMPARE(missing.load(), 0);
        QCOMPARE(keychain.fetch(account), std::optional<QByteArray>("value-40"));
    }

    void checkedFormsTellMissingFromFailure()
    {
        const KeychainHelper keychain(uniqueTestService());
        QVERIFY(!keychain.fetch(QStringLiteral("nothing")).has_value());
        keychain.remove(QStringLiteral("nothing"));  // does not throw

        const RefusingKeychain refusing(uniqueTestService());
        QVERIFY(!refusing.save(QStringLiteral("a"), QByteArrayLiteral("b")));
        QVERIFY(!refusing.saveAPIKey(QStringLiteral("b"), QStringLiteral("a")));
        try {
            refusing.storeAPIKey(QStringLiteral("sk-secret"), QStringLiteral("anthropic"));
            QFAIL("a refused write must throw");
        } catch (const KeychainError& error) {
            QVERIFY(error.code() == KeychainError::Code::unavailable);
            QVERIFY(!error.message().contains(QLatin1String("sk-secret")));
        }
    }

    // Items a run before this one stored (here: a process of its own) are
    // remembered for redaction by the sweep, before anything reads them;
    // another service's are not.
    void theSweepRemembersItemsOfEarlierRuns()
    {
        static const char writerVariable[] = "TOVIMBLE_TEST_KEYRING_WRITER";
        const QString telegram = QStringLiteral("harbor-quill-meadow-spark");
        const QString access = QStringLiteral("lumen-fable-crater-wisp");
        const QString elsewhere = QStringLiteral("gravel-orchid-tundra-mint");
        if (qEnvironmentVariableIsSet(writerVariable)) {
            const QStringList services = qEnvironmentVariable(writerVariable).split(QLatin1Char(' '));
            const KeychainHelper keychain(services.value(0));
            QVERIFY(keychain.saveAPIKey(telegram, QStringLiteral("gateway_telegram_token")));
            const QJsonObject token{{QStringLiteral("accessToken"), access}, {QStringLiteral("tokenType"), QStringLiteral("Bearer")}};
            QVERIFY(keychain.save(QStringLiteral("oauth_token_google"), QJsonDocument(token).toJson(QJsonDocument::Compact)));
            QVERIFY(keychain.save(QStringLiteral("master"), QByteArray("\x00\xff\x80 key", 8)));
            QVERIFY(KeychainHelper(services.value(1)).saveAPIKey(elsewhere, QStringLiteral("gateway_discord_token")));
            return;
        }
        const QString service = uniqueTestService();
        QProcess writer;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(writerVariable), service + QLatin1Char(' ') + uniqueTestService());
        writer.setProcessEnvironment(environment);
        writer.setProcessChannelMode(QProcess::MergedChannels);
        writer.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--class=KeychainHelperTest"), QStringLiteral("theSweepRemembersItemsOfEarlierRuns")});
        QVERIFY2(writer.waitForFinished(120000), "the writer hung");
        const QByteArray output = writer.readAll();
        QVERIFY2(writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0, output.constData());

        QVERIFY(!SecretRedaction::rememberedSecrets().contains(telegram));
        QCOMPARE(KeychainHelper(service).rememberStoredSecrets(), std::optional<int>(3));
        const QStringList remembered = SecretRedaction::rememberedSecrets();
        QVERIFY(remembered.contains(telegram));
        QVERIFY(remembered.contains(access));
        QVERIFY(!remembered.contains(elsewhere));
        QCOMPARE(SecretRedaction::redacted(QStringLiteral("token ") + telegram), QStringLiteral("token [redacted]"));
    }
};

TOVIMBLE_TEST(KeychainHelperTest)
#include "KeychainHelperTest.moc"
