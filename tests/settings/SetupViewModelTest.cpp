#include "settings/KeychainHelper.h"
#include "settingswindow/SetupViewModel.h"
#include "settings/TovimbleSettingsStore.h"

#include "FakeHttpServer.h"
#include "FullFileSystem.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A keyring that keeps what it is given in memory.
class MemoryKeyring : public KeychainHelper {
public:
    MemoryKeyring() : KeychainHelper(u"com.tovimble.app.test.setup"_s) {}
    std::optional<QByteArray> fetch(const QString& account) const override
    {
        return items.contains(account) ? std::optional(items.value(account)) : std::nullopt;
    }
    void store(const QString& account, const QByteArray& data) const override { items.insert(account, data); }
    void remove(const QString& account) const override { items.remove(account); }
    mutable QHash<QString, QByteArray> items;
};

}  // namespace

// The first-run setup's choices, what finishing stores, and the local
// servers it finds running.
class SetupViewModelTest : public QObject {
    Q_OBJECT

private:
    struct Fixture {
        QTemporaryDir folder;
        MemoryKeyring keyring;
        QNetworkAccessManager session;
        TovimbleSettingsStore store{folder.path(), keyring};
        int completions = 0;
        std::unique_ptr<SetupViewModel> setup;
        explicit Fixture(QHash<ModelProvider, QString> servers = {})
        {
            // Nothing listens on port 9 of the loopback: no server found.
            for (ModelProvider local : {ModelProvider::ollama, ModelProvider::lmStudio}) {
                if (!servers.contains(local))
                    servers.insert(local, u"http://127.0.0.1:9"_s);
            }
            setup = std::make_unique<SetupViewModel>(store, nullptr, keyring, session, [this] { ++completions; },
                                                     servers);
        }
    };

private slots:
    void choosingAProviderSetsWhatItNeeds_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("authMethod");
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("keyField");
        QTest::addColumn<bool>("continuesWithoutKey");
        QTest::newRow("deepseek") << u"deepseek"_s << u"apiKey"_s << u"deepseek-chat"_s << true << false;
        QTest::newRow("openAI") << u"openAI"_s << u"oauth"_s << u"gpt-4o"_s << false << false;
        QTest::newRow("ollama") << u"ollama"_s << u"none"_s << u"llama3.1"_s << false << true;
        QTest::newRow("lmStudio") << u"lmStudio"_s << u"none"_s << QString() << false << true;
        // A custom server may be a local one: its key is optional.
        QTest::newRow("custom") << u"custom"_s << u"apiKey"_s << QString() << true << true;
    }
    void choosingAProviderSetsWhatItNeeds()
    {
        QFETCH(QString, provider);
        QFETCH(QString, authMethod);
        QFETCH(QString, model);
        QFETCH(bool, keyField);
        QFETCH(bool, continuesWithoutKey);
        Fixture fixture;
        SetupViewModel& setup = *fixture.setup;
        QVERIFY(!setup.canContinue());
        setup.setAPIKey(u"typed before"_s);
        setup.selectProvider(provider);
        QCOMPARE(setup.selectedAuthMethodText(), authMethod);
        QCOMPARE(setup.modelName(), model);
        QCOMPARE(setup.apiKey(), QString());  // a new choice drops the key
        QCOMPARE(setup.showsKeyField(), keyField);
        QCOMPARE(setup.canContinue(), continuesWithoutKey);
        if (keyField && !continuesWithoutKey) {
            setup.setAPIKey(u"   "_s);
            QVERIFY(!setup.canContinue());
            setup.setAPIKey(u"k"_s);
            QVERIFY(setup.canContinue());
        }
    }

    void oauthProvidersCanSwitchToAKey()
    {
        Fixture fixture;
        SetupViewModel& setup = *fixture.setup;
        setup.selectProvider(u"google"_s);
        QVERIFY(setup.showsAuthPicker());
        QVERIFY(setup.showsOAuth());
        QVERIFY(setup.showsClientIDField());
        QVERIFY(!setup.canContinue());
        setup.setSelectedAuthMethod(u"apiKey"_s);
        QVERIFY(setup.showsKeyField());
        QVERIFY(!setup.showsOAuth());
        QCOMPARE(setup.keyPlaceholder(), u"AIza... (or use OAuth login)"_s);
        setup.setAPIKey(u"key"_s);
        QVERIFY(setup.canContinue());
    }

    void finishingStoresATrimmedKeyInADefaultProfile()
    {
        Fixture fixture;
        SetupViewModel& setup = *fixture.setup;
        setup.selectProvider(u"anthropic"_s);
        setup.setAPIKey(u"  sk-ant-test \n"_s);
        setup.setModelName(u"  "_s);
        setup.advance();
        QCOMPARE(setup.currentStepText(), u"ready"_s);
        setup.back();
        QCOMPARE(setup.currentStepText(), u"pickProvider"_s);
        QCOMPARE(setup.apiKey(), u"  sk-ant-test \n"_s);  // going back keeps everything
        setup.advance();
        setup.advance();  // on the ready page: finishes

        QCOMPARE(fixture.completions, 1);
        const TovimbleSettings& settings = fixture.store.settings();
        QVERIFY(settings.hasCompletedSetup);
        QVERIFY(settings.setupCompletedAt.has_value());
        QVERIFY(settings.modelProvider == ModelProvider::anthropic);
        QCOMPARE(settings.apiKey, u"sk-ant-test"_s);
        QCOMPARE(settings.modelName, defaultModelName(ModelProvider::anthropic));
        QCOMPARE(settings.apiBaseURL, defaultBaseURL(ModelProvider::anthropic));
        QCOMPARE(fixture.store.profiles().size(), 1);
        const TovimbleProfile& profile = fixture.store.profiles().first();
        QCOMPARE(profile.name, u"Default"_s);
        QCOMPARE(profile.colorHex, u"#C89B3C"_s);
        QVERIFY(profile.automationMode == AutomationMode::askFirst);
        QVERIFY(fixture.store.activeProfileID() == std::optional(profile.id));
        QCOMPARE(fixture.keyring.readAPIKey(u"anthropic"_s).value_or(QString()), u"sk-ant-test"_s);
        QVERIFY(fixture.store.lastSaveError() == std::nullopt);
    }

    // Settings that cannot be written keep the setup open with the reason;
    // finishing again once they can leads on, with one profile.
    void aSetupThatCannotBeSavedStaysOpenAndSaysWhy()
    {
        FullFileSystem disk;
        MemoryKeyring keyring;
        QNetworkAccessManager session;
        TovimbleSettingsStore store(disk.path(), keyring);
        int completions = 0;
        SetupViewModel setup(store, nullptr, keyring, session, [&completions] { ++completions; },
                             {{ModelProvider::ollama, u"http://127.0.0.1:9"_s},
                              {ModelProvider::lmStudio, u"http://127.0.0.1:9"_s}});
        QString error;
        QVERIFY2(disk.fill(&error), qPrintable(error));
        setup.selectProvider(u"anthropic"_s);
        setup.setAPIKey(u"sk-ant-test"_s);
        setup.advance();
        setup.advance();
        QCOMPARE(completions, 0);
        QVERIFY(!store.settings().hasCompletedSetup);
        QVERIFY2(setup.validationError().startsWith(u"Your settings could not be saved"_s),
                 qPrintable(setup.validationError()));
        QCOMPARE(setup.currentStepText(), u"ready"_s);

        disk.release();
        setup.advance();
        QCOMPARE(completions, 1);
        QVERIFY(store.settings().hasCompletedSetup);
        QCOMPARE(store.profiles().size(), 1);
        QVERIFY(QFile::exists(store.fileURL()));
    }

    void aKeyTypedBeforeChoosingALocalServerIsNotStored()
    {
        Fixture fixture;
        SetupViewModel& setup = *fixture.setup;
        setup.selectProvider(u"ollama"_s);
        setup.setAPIKey(u"stray"_s);
        setup.completeSetup();
        QCOMPARE(fixture.store.settings().apiKey, QString());
        QVERIFY(fixture.store.settings().authMethod == AuthMethod::none);
        QVERIFY(!fixture.keyring.readAPIKey(u"ollama"_s).has_value());
    }

    void aRunningLocalServerIsFoundAndOffered()
    {
        FakeHttpServer lmStudio;
        lmStudio.setHandler([](const FakeHttpServer::Request& request) {
            if (request.path() == u"/v1/models"_s)
                return FakeHttpServer::Response::json(
                    200, QJsonObject{{u"data"_s, QJsonArray{QJsonObject{{u"id"_s, u"qwen-7b"_s}}}}});
            return FakeHttpServer::Response::text(404, "no");
        });
        Fixture fixture({{ModelProvider::lmStudio, lmStudio.baseURL()}});
        SetupViewModel& setup = *fixture.setup;
        const auto found = [&](const QString& id) {
            for (const QVariant& card : setup.providers()) {
                if (card.toMap().value(u"id"_s) == id)
                    return card.toMap().value(u"found"_s).toBool();
            }
            return false;
        };
        QTRY_VERIFY(found(u"lmStudio"_s));
        QVERIFY(!found(u"ollama"_s));
        QVERIFY(setup.foundLocalProviders() == QList<ModelProvider>{ModelProvider::lmStudio});

        setup.selectProvider(u"lmStudio"_s);
        QCOMPARE(setup.apiBaseURL(), lmStudio.baseURL());
        QCOMPARE(setup.availableModels(), QStringList{u"qwen-7b"_s});
        QCOMPARE(setup.modelName(), u"qwen-7b"_s);  // the server's model in place of an empty default
        QVERIFY(setup.canContinue());
        setup.advance();
        setup.completeSetup();
        QVERIFY(fixture.store.settings().modelProvider == ModelProvider::lmStudio);
        QCOMPARE(fixture.store.settings().apiBaseURL, lmStudio.baseURL());
        QCOMPARE(fixture.store.settings().modelName, u"qwen-7b"_s);
    }

    void aFinishedSetupAsksNoServer()
    {
        FakeHttpServer ollama;
        QTemporaryDir folder;
        MemoryKeyring keyring;
        QNetworkAccessManager session;
        TovimbleSettingsStore store(folder.path(), keyring);
        store.editSettings([](TovimbleSettings& settings) { settings.hasCompletedSetup = true; });
        SetupViewModel setup(store, nullptr, keyring, session, [] {}, {{ModelProvider::ollama, ollama.baseURL()}});
        // A probe is a request on the session from the start.
        QVERIFY(session.findChildren<QNetworkReply*>().isEmpty());
        QVERIFY(ollama.requests().isEmpty());
    }
};

TOVIMBLE_TEST(SetupViewModelTest)
#include "SetupViewModelTest.moc"
