#include "settings/KeychainHelper.h"

#include "core/HttpRequest.h"
#include "core/SecretRedaction.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "LockedKeyring.h"
#include "SettingsTestSupport.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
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

    // A process that used the keyring ends cleanly: the keyring's thread
    // ends with the application object, so no event of it runs while the
    // exit tears the libraries down (a writer of an item crashed so, now
    // and then). The writer checks its own threads once its app is gone.
    void theKeyringsThreadEndsWithTheApp()
    {
        const QString service = uniqueTestService();
        QProcess writer;
        writer.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tovimble_keyring_writer"),
                     {service, QStringLiteral("thread_item"), QStringLiteral("value")});
        QVERIFY(writer.waitForFinished(60000));
        QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
        QVERIFY2(writer.exitCode() != 3, "the keyring's thread still ran after the app was gone");
        QCOMPARE(writer.exitCode(), 0);
        KeychainHelper(service).delete_(QStringLiteral("thread_item"));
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

    // A process starting as the app does: the keyring's items of an earlier
    // run are read on a thread while a trigger logs them at once and a model
    // request goes out. Neither the log (the process's output, as the
    // terminal and the journal get it) nor the model server gets them
    // before they are known: the line comes out redacted, the request
    // arrives after the reading ended.
    void whatLeavesAtStartWaitsForTheKeyring()
    {
        static const char stepVariable[] = "TOVIMBLE_TEST_KEYRING_START";
        const QString smtp = QStringLiteral("Ymq7#fenwick-SMTP-2291");
        const QString fourteen = QStringLiteral("brqxtzvmnlpkds");
        const QString twentyFour = QStringLiteral("GkwQzpTrvXnbLmaHsdEcYufo");
        const QStringList values{smtp, fourteen, twentyFour};
        if (qEnvironmentVariableIsSet(stepVariable)) {
            const QStringList step = qEnvironmentVariable(stepVariable).split(QLatin1Char(' '));
            const KeychainHelper keychain(step.value(1));
            if (step.value(0) == QLatin1String("store")) {
                QVERIFY(keychain.save(QStringLiteral("smtp_password_work"), smtp.toUtf8()));
                QVERIFY(keychain.saveAPIKey(fourteen, QStringLiteral("tool_weather")));
                const QJsonObject token{{QStringLiteral("accessToken"), twentyFour}};
                QVERIFY(keychain.save(QStringLiteral("oauth_token_mail"), QJsonDocument(token).toJson(QJsonDocument::Compact)));
                return;
            }
            FakeHttpServer model;
            bool loadedWhenSent = false;
            model.setHandler([&loadedWhenSent](const FakeHttpServer::Request&) {
                loadedWhenSent = SecretRedaction::knownSecretsAreLoaded();
                return FakeHttpServer::Response::json(200, {{QStringLiteral("ok"), true}});
            });
            const QtMessageHandler previous = SecretRedaction::redactLogLines();
            keychain.loadStoredSecrets();
            static const QLoggingCategory category("com.tovimble.app.test.start");
            qCWarning(category).noquote() << "Trigger 'mail' fired: login with" << smtp << "then" << fourteen << "and"
                                          << twentyFour;
            QNetworkAccessManager session;
            const QJsonObject body{{QStringLiteral("prompt"), QStringLiteral("summarise my mail")}};
            const std::optional<HttpResponse> answer = awaitTask(
                fetchHttp(&session, HttpRequest::postJson(model.url(QStringLiteral("/v1/chat/completions")),
                                                          QJsonDocument(body).toJson(QJsonDocument::Compact),
                                                          std::chrono::seconds(30))));
            QVERIFY(answer && answer->statusCode == 200);
            awaitTask(SecretRedaction::whenKnownSecretsLoaded());
            qCWarning(category).noquote() << "model request sent after the keyring was read:" << loadedWhenSent;
            qInstallMessageHandler(previous);
            return;
        }
        const QString service = uniqueTestService();
        const auto runStep = [&service](const QString& step) {
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QString::fromLatin1(stepVariable), step + QLatin1Char(' ') + service);
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--class=KeychainHelperTest"), QStringLiteral("whatLeavesAtStartWaitsForTheKeyring")});
            if (!child.waitForFinished(120000))
                return QStringLiteral("<hung>");
            const QString output = QString::fromUtf8(child.readAll());
            return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 ? output
                                                                                       : QStringLiteral("<failed> ") + output;
        };
        const QString stored = runStep(QStringLiteral("store"));
        QVERIFY2(!stored.startsWith(QLatin1Char('<')), qPrintable(stored));
        const QString started = runStep(QStringLiteral("start"));
        QVERIFY2(!started.startsWith(QLatin1Char('<')), qPrintable(started));
        for (const QString& value : values) {
            QVERIFY2(!started.contains(value, Qt::CaseInsensitive), qPrintable(value + QStringLiteral(" left in: ") + started));
        }
        QVERIFY2(started.contains(QStringLiteral("Trigger 'mail' fired: login with [redacted] then [redacted] and [redacted]")),
                 qPrintable(started));
        QVERIFY2(started.contains(QStringLiteral("model request sent after the keyring was read: true")), qPrintable(started));
    }

    // A locked keyring holds nothing back for ever: the reading ends at
    // once with what is known, and the log says the secrets are not all
    // known; a line held meanwhile comes out redacted with what is.
    void aLockedKeyringLetsWhatWaitsGoOnAndSaysSo()
    {
        const QString service = uniqueTestService();
        const KeychainHelper keychain(service);
        QVERIFY(keychain.save(QStringLiteral("locked_item"), QByteArrayLiteral("osprey-lattice-brine-44")));
        LockedKeyring locked;
        QVERIFY(locked.isLocked());
        LogCapture capture;
        struct Restore {
            QtMessageHandler previous = SecretRedaction::redactLogLines();
            ~Restore() { qInstallMessageHandler(previous); }
        } restore;
        static const QLoggingCategory category("com.tovimble.app.test.locked");
        keychain.loadStoredSecrets();
        qCWarning(category).noquote() << "held while the keyring is read: osprey-lattice-brine-44";
        QVERIFY(waitUntil([] { return SecretRedaction::knownSecretsAreLoaded(); }, "the reading's end"));
        const QString log = capture.text();
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.test.locked: held while the keyring is read: [redacted]")), 1);
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.storage: SecretRedaction: the keyring's secrets are not all known —")),
                 1);
        QVERIFY2(log.contains(QStringLiteral("1 items are locked")), qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("osprey-lattice")));
    }
};

TOVIMBLE_TEST(KeychainHelperTest)
#include "KeychainHelperTest.moc"
