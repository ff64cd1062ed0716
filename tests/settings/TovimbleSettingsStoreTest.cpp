#include "settings/TovimbleSettingsStore.h"

#include "core/AppSupportDirectory.h"
#include "core/JsonFile.h"
#include "core/UuidText.h"

#include "FullFileSystem.h"
#include "SettingsTestSupport.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

TovimbleProfile profileFor(ModelProvider provider, const QString& name, const QString& key)
{
    return TovimbleProfile::make(name, QStringLiteral("#C89B3C"), provider, AuthMethod::apiKey, key,
                                 QStringLiteral("model-") + name, QStringLiteral("https://") + name + QStringLiteral(".example"),
                                 AutomationMode::askFirst, SelfCritiqueMode::off, QStringLiteral("Notes for ") + name);
}

QStringList keptCopies(const QString& folder, const QString& file)
{
    return QDir(folder).entryList({file + QStringLiteral(".undecodable-*")}, QDir::Files);
}

} // namespace

class TovimbleSettingsStoreTest : public QObject {
    Q_OBJECT

    QString folder() const { return appSupportDirectory(QStringLiteral("v2")); }
    QString settingsPath() const { return folder() + QStringLiteral("/settings.json"); }
    QString profilesPath() const { return folder() + QStringLiteral("/profiles.json"); }
    // A settings file from before keys moved to the keyring.
    bool writeSettingsWithClearKey(const QString& key) const
    {
        TovimbleSettings old;
        old.modelProvider = ModelProvider::anthropic;
        old.apiKey = key;
        return writeJsonFile(settingsPath(), old.toJson());
    }

private slots:
    void firstLaunchStartsOnDefaults()
    {
        TestDataFolder data;
        const KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(folder(), keychain);
        QVERIFY(store.settings() == TovimbleSettings());
        QVERIFY(store.profiles().isEmpty());
        QVERIFY(!store.lastSaveError().has_value());
        QVERIFY(!store.loadProblem().has_value());
        QVERIFY(!store.activeProfileID().has_value());
        QCOMPARE(store.fileURL(), settingsPath());
        QVERIFY(!QFile::exists(settingsPath()));
        QVERIFY(!QFile::exists(profilesPath()));

        QSignalSpy changed(&store, &TovimbleSettingsStore::settingsChanged);
        QVERIFY(store.save());
        QCOMPARE(changed.count(), 1);  // a save always notifies
        QCOMPARE(readJsonFile(settingsPath()).value.toObject().size(), 65);
        QCOMPARE(readJsonFile(profilesPath()).value, QJsonValue(QJsonArray()));
    }

    void privateFieldsAreSealedAndKeysKeptOutOfTheFiles()
    {
        TestDataFolder data;
        const KeychainHelper keychain(uniqueTestService());
        const QString key = QStringLiteral("sk-ant-0123456789");
        const QString profileKey = QStringLiteral("sk-ds-9876543210");
        TovimbleSettings saved;
        QList<TovimbleProfile> profiles{profileFor(ModelProvider::deepseek, QStringLiteral("work"), profileKey)};
        {
            TovimbleSettingsStore store(folder(), keychain);
            store.editSettings([&](TovimbleSettings& s) {
                s.modelProvider = ModelProvider::anthropic;
                s.apiKey = key;
                s.specialInstructions = QStringLiteral("Call me Captain");
                s.googleClientID = QStringLiteral("google-client-id");
                s.openAIClientID = QStringLiteral("openai-client-id");
                s.apiBaseURL = QStringLiteral("https://private-proxy.example");
                s.emailConfig.imapHost = QStringLiteral("imap.private.example");
                s.emailConfig.smtpHost = QStringLiteral("smtp.private.example");
                s.emailConfig.username = QStringLiteral("captain@private.example");
            });
            store.setProfiles(profiles);
            QVERIFY(store.save());
            saved = store.settings();
        }
        const QByteArray settingsBytes = fileBytes(settingsPath());
        const QByteArray profilesBytes = fileBytes(profilesPath());
        for (const char* clear : {"Captain", "google-client-id", "openai-client-id", "private-proxy", "private.example",
                                  "sk-ant-", "sk-ds-", "Notes for", "https://work.example"}) {
            QVERIFY2(!settingsBytes.contains(clear) && !profilesBytes.contains(clear), clear);
        }
        const QJsonObject settingsJson = readJsonFile(settingsPath()).value.toObject();
        QCOMPARE(settingsJson.value("apiKey").toString(), QString());
        for (const QString& field : {QStringLiteral("specialInstructions"), QStringLiteral("googleClientID"),
                                     QStringLiteral("openAIClientID"), QStringLiteral("apiBaseURL")})
            QVERIFY(settingsJson.value(field).toString().startsWith(QLatin1String("ENC:")));
        QVERIFY(settingsJson.value("emailConfig").toObject().value("username").toString().startsWith(QLatin1String("ENC:")));
        const QJsonObject profileJson = readJsonFile(profilesPath()).value.toArray().at(0).toObject();
        QCOMPARE(profileJson.value("apiKey").toString(), QString());
        QVERIFY(profileJson.value("apiBaseURL").toString().startsWith(QLatin1String("ENC:")));
        QCOMPARE(profileJson.value("name").toString(), QStringLiteral("work"));  // not private

        QCOMPARE(keychain.readAPIKey(QStringLiteral("anthropic")), std::optional<QString>(key));
        QCOMPARE(keychain.readAPIKey(QStringLiteral("profile_") + uuidText(profiles[0].id)),
                 std::optional<QString>(profileKey));

        // A new store reads back the same clear values and keys; a second
        // save seals them under fresh nonces.
        TovimbleSettingsStore reloaded(folder(), keychain);
        QVERIFY(reloaded.settings() == saved);
        QVERIFY(reloaded.profiles() == profiles);
        QVERIFY(!reloaded.loadProblem().has_value());
        QVERIFY(reloaded.save());
        QVERIFY(fileBytes(settingsPath()) != settingsBytes);
        QVERIFY(TovimbleSettingsStore(folder(), keychain).settings() == saved);
    }

    void clearKeyInAnOldFileMovesToTheKeyring()
    {
        TestDataFolder data;
        const KeychainHelper keychain(uniqueTestService());
        TovimbleSettings old;
        old.modelProvider = ModelProvider::anthropic;
        old.apiKey = QStringLiteral("sk-ant-clear");
        old.apiBaseURL = QStringLiteral("https://unsealed.example");  // from before sealing existed
        QVERIFY(writeJsonFile(settingsPath(), old.toJson()));

        TovimbleSettingsStore store(folder(), keychain);
        QCOMPARE(store.settings().apiKey, QStringLiteral("sk-ant-clear"));
        QCOMPARE(store.settings().apiBaseURL, QStringLiteral("https://unsealed.example"));
        QCOMPARE(keychain.readAPIKey(QStringLiteral("anthropic")), std::optional<QString>(QStringLiteral("sk-ant-clear")));
        QVERIFY(fileBytes(settingsPath()).contains("sk-ant-clear"));  // load never saves
        QVERIFY(store.save());
        QVERIFY(!fileBytes(settingsPath()).contains("sk-ant-clear"));
        QVERIFY(!fileBytes(settingsPath()).contains("unsealed.example"));
    }

    void emptyKeysAreFilledFromTheKeyring_data()
    {
        QTest::addColumn<QString>("auth");
        QTest::addColumn<QString>("expected");
        QTest::newRow("api key") << "api_key" << "sk-from-keyring";
        QTest::newRow("oauth") << "oauth" << "";
    }
    void emptyKeysAreFilledFromTheKeyring()
    {
        QFETCH(QString, auth);
        QFETCH(QString, expected);
        TestDataFolder data;
        const KeychainHelper keychain(uniqueTestService());
        TovimbleSettings settings;
        settings.modelProvider = ModelProvider::openAI;
        settings.authMethod = *authMethodFromString(auth);
        QVERIFY(writeJsonFile(settingsPath(), settings.toJson()));
        TovimbleProfile profile = profileFor(ModelProvider::google, QStringLiteral("p"), QString());
        profile.authMethod = settings.authMethod;
        QVERIFY(writeJsonFile(profilesPath(), QJsonArray{profile.toJson()}));
        QVERIFY(keychain.saveAPIKey(QStringLiteral("sk-from-keyring"), QStringLiteral("openAI")));
        QVERIFY(keychain.saveAPIKey(QStringLiteral("sk-from-keyring"), profile.keychainName()));

        TovimbleSettingsStore store(folder(), keychain);
        QCOMPARE(store.settings().apiKey, expected);
        QCOMPARE(store.profiles().value(0).apiKey, expected);
    }

    void providerNoneStillStoresItsKey()
    {
        TestDataFolder data;
        const KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(folder(), keychain);
        store.editSettings([](TovimbleSettings& s) { s.apiKey = QStringLiteral(" sk-none \n"); });
        QVERIFY(store.save());
        QCOMPARE(keychain.readAPIKey(QStringLiteral("none")), std::optional<QString>(QStringLiteral("sk-none")));
        QCOMPARE(store.settings().apiKey, QStringLiteral("sk-none"));  // normalised on save
    }

    // An unreadable file is left as it is at load; before the first save
    // writes over it, a copy is kept beside it.
    void undecodableFilesAreKeptBeforeBeingOverwritten_data()
    {
        QTest::addColumn<QByteArray>("settingsBytes");
        QTest::addColumn<QByteArray>("profilesBytes");
        QTest::newRow("truncated") << QByteArray("{\"assistantName\": \"Ada\", \"model") << QByteArray("[{\"id\": ");
        QTest::newRow("wrong shapes") << QByteArray("[1, 2]") << QByteArray("{\"id\": 1}");
        QTest::newRow("binary") << QByteArray("\x00\x01\x02", 3) << QByteArray("\xff\xfe", 2);
    }
    void undecodableFilesAreKeptBeforeBeingOverwritten()
    {
        QFETCH(QByteArray, settingsBytes);
        QFETCH(QByteArray, profilesBytes);
        TestDataFolder data;
        const KeychainHelper keychain(uniqueTestService());
        QVERIFY(writeBytes(settingsPath(), settingsBytes));
        QVERIFY(writeBytes(profilesPath(), profilesBytes));

        TovimbleSettingsStore store(folder(), keychain);
        QVERIFY(store.settings() == TovimbleSettings());
        QVERIFY(store.profiles().isEmpty());
        QVERIFY(store.loadProblem()->contains(QLatin1String("settings.json")));
        QVERIFY(store.loadProblem()->contains(QLatin1String("profiles.json")));
        QCOMPARE(fileBytes(settingsPath()), settingsBytes);
        QCOMPARE(fileBytes(profilesPath()), profilesBytes);

        QVERIFY(store.save());
        const QStringList settingsCopies = keptCopies(folder(), QStringLiteral("settings.json"));
        const QStringList profilesCopies = keptCopies(folder(), QStringLiteral("profiles.json"));
        QCOMPARE(settingsCopies.size(), 1);
        QCOMPARE(profilesCopies.size(), 1);
        QCOMPARE(fileBytes(folder() + QLatin1Char('/') + settingsCopies.first()), settingsBytes);
        QCOMPARE(fileBytes(folder() + QLatin1Char('/') + profilesCopies.first()), profilesBytes);
        QVERIFY(readJsonFile(settingsPath()).ok());

        QVERIFY(store.save());  // the new files decode: no further copies
        QCOMPARE(keptCopies(folder(), QStringLiteral("settings.json")).size(), 1);
    }

    // One bad or unknown entry costs only itself: the rest of the user's
    // settings and profiles load, and the file is kept before it changes.
    void partlyReadableFilesKeepEverythingElse()
    {
        TestDataFolder data;
        const KeychainHelper keychain(uniqueTestService());
        TovimbleSettings settings;
        settings.assistantName = QStringLiteral("Ada");
        settings.modelProvider = ModelProvider::deepseek;
        settings.hasCompletedSetup = true;
        settings.dailyBudgetUSD = 3.5;
        QJsonObject json = settings.toJson();
        json.remove(QStringLiteral("onBudgetExceeded"));                              // written by an older version
        json.insert(QStringLiteral("localServerPort"), 70000);                        // hand-edited
        json.insert(QStringLiteral("someFutureSetting"), QStringLiteral("enabled"));  // written by a newer version
        QVERIFY(writeJsonFile(settingsPath(), json));
        const TovimbleProfile good = profileFor(ModelProvider::deepseek, QStringLiteral("good"), QString());
        QJsonObject noColour = profileFor(ModelProvider::openAI, QStringLiteral("no-colour"), QString()).toJson();
        noColour.remove(QStringLiteral("colorHex"));
        QVERIFY(writeJsonFile(profilesPath(), QJsonArray{good.toJson(), QJsonObject{{"name", "no id"}}, 5, noColour}));
        const QByteArray originalSettings = fileBytes(settingsPath());

        LogCapture log;
        TovimbleSettingsStore store(folder(), keychain);
        QCOMPARE(store.settings().assistantName, QStringLiteral("Ada"));
        QVERIFY(store.settings().hasCompletedSetup);
        QCOMPARE(store.settings().dailyBudgetUSD, 3.5);
        QCOMPARE(toString(store.settings().modelProvider), QStringLiteral("deepseek"));
        QCOMPARE(store.settings().localServerPort, quint16(0));
        QCOMPARE(toString(store.settings().onBudgetExceeded), QStringLiteral("pause"));
        QCOMPARE(store.profiles().size(), 2);
        QCOMPARE(store.profiles().at(0).name, QStringLiteral("good"));
        QCOMPARE(store.profiles().at(1).colorHex, QStringLiteral("#C89B3C"));
        QVERIFY(store.loadProblem().has_value());
        QVERIFY(log.text().contains(QLatin1String("\"someFutureSetting\"")));

        QVERIFY(store.save());
        const QStringList copies = keptCopies(folder(), QStringLiteral("settings.json"));
        QCOMPARE(copies.size(), 1);
        QCOMPARE(fileBytes(folder() + QLatin1Char('/') + copies.first()), originalSettings);
        QCOMPARE(keptCopies(folder(), QStringLiteral("profiles.json")).size(), 1);
        QCOMPARE(TovimbleSettingsStore(folder(), keychain).settings().assistantName, QStringLiteral("Ada"));
    }

    // A file an older version wrote lacks the keys added since: they take
    // their defaults and nothing of the file is lost, so the window says
    // nothing of it and no copy is kept. A value that cannot be read beside
    // them is still said, and only it.
    void keysAnOlderFileLacksTakeTheirDefaultsUnsaid_data()
    {
        QTest::addColumn<QStringList>("settingsRemoved");
        QTest::addColumn<QString>("profileRemoved");
        QTest::addColumn<bool>("unreadableValue");
        QTest::newRow("settings keys") << QStringList{u"onBudgetExceeded"_s, u"localServerPort"_s, u"emailConfig"_s}
                                       << QString() << false;
        QTest::newRow("a profile's key") << QStringList() << u"colorHex"_s << false;
        QTest::newRow("both") << QStringList{u"dailyBudgetUSD"_s} << u"automationMode"_s << false;
        QTest::newRow("beside an unreadable value") << QStringList{u"onBudgetExceeded"_s} << QString() << true;
    }
    void keysAnOlderFileLacksTakeTheirDefaultsUnsaid()
    {
        QFETCH(QStringList, settingsRemoved);
        QFETCH(QString, profileRemoved);
        QFETCH(bool, unreadableValue);
        TestDataFolder data;
        const KeychainHelper keychain(uniqueTestService());
        TovimbleSettings settings;
        settings.assistantName = u"Ada"_s;
        settings.hasCompletedSetup = true;
        QJsonObject json = settings.toJson();
        for (const QString& key : settingsRemoved)
            json.remove(key);
        if (unreadableValue)
            json.insert(u"maxCritiqueIterations"_s, u"three"_s);
        QVERIFY(writeJsonFile(settingsPath(), json));
        QJsonObject profile = profileFor(ModelProvider::deepseek, u"work"_s, QString()).toJson();
        if (!profileRemoved.isEmpty())
            profile.remove(profileRemoved);
        QVERIFY(writeJsonFile(profilesPath(), QJsonArray{profile}));

        LogCapture log;
        TovimbleSettingsStore store(folder(), keychain);
        QCOMPARE(store.settings().assistantName, u"Ada"_s);
        QCOMPARE(toString(store.settings().onBudgetExceeded), toString(TovimbleSettings().onBudgetExceeded));
        QCOMPARE(store.profiles().size(), 1);
        QCOMPARE(store.profiles().first().name, u"work"_s);
        for (const QString& key : settingsRemoved)
            QVERIFY2(log.text().contains(u'"' + key + u'"'), qPrintable(key));
        if (unreadableValue) {
            const QString said = store.loadProblem().value_or(QString());
            QVERIFY2(said.startsWith(u"Some entries of settings.json could not be read"_s), qPrintable(said));
            QVERIFY(!said.contains(u"profiles.json"_s));
        } else {
            QVERIFY2(!store.loadProblem(), qPrintable(store.loadProblem().value_or(QString())));
        }
        QVERIFY(store.save());
        QCOMPARE(keptCopies(folder(), u"settings.json"_s).size(), unreadableValue ? 1 : 0);
        QCOMPARE(keptCopies(folder(), u"profiles.json"_s).size(), 0);
    }

    // A file that cannot be written keeps its content; the other is still
    // tried; the caller and the screen hear of it; no key is written.
    void failedWritesAreReportedAndWriteNoKey()
    {
        TestDataFolder data;
        const KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(folder(), keychain);
        store.editSettings([](TovimbleSettings& s) {
            s.modelProvider = ModelProvider::anthropic;
            s.apiKey = QStringLiteral("sk-ant-never-written");
        });
        // A folder in the place of each file refuses the write, even to root.
        QVERIFY(QDir(folder()).mkdir(QStringLiteral("settings.json")));
        QVERIFY(QDir(folder()).mkdir(QStringLiteral("profiles.json")));
        QSignalSpy errorChanged(&store, &TovimbleSettingsStore::lastSaveErrorChanged);
        LogCapture log;
        QVERIFY(!store.save());
        const QString error = store.lastSaveError().value_or(QString());
        QVERIFY2(error.startsWith(QLatin1String("Could not save settings (")), qPrintable(error));
        QVERIFY2(error.contains(QLatin1String(") and profiles (")), qPrintable(error));
        QCOMPARE(store.lastSaveErrorText(), error);
        QCOMPARE(errorChanged.count(), 1);
        QVERIFY(log.text().contains(QLatin1String("Failed to save settings.json:")));
        QVERIFY(log.text().contains(QLatin1String("Failed to save profiles.json:")));
        QVERIFY(!keychain.readAPIKey(QStringLiteral("anthropic")).has_value());

        QVERIFY(QDir(folder()).rmdir(QStringLiteral("settings.json")));
        QVERIFY(QDir(folder()).rmdir(QStringLiteral("profiles.json")));
        QVERIFY(store.save());
        QVERIFY(!store.lastSaveError().has_value());
        QCOMPARE(errorChanged.count(), 2);
        QCOMPARE(keychain.readAPIKey(QStringLiteral("anthropic")),
                 std::optional<QString>(QStringLiteral("sk-ant-never-written")));
    }

    // A keyring that refuses the write: the save says so, and the key the
    // keyring held before is still there.
    void refusedKeyringWriteIsReportedAndKeepsThePreviousKey()
    {
        TestDataFolder data;
        const QString service = uniqueTestService();
        const KeychainHelper keychain(service);
        QVERIFY(keychain.saveAPIKey(QStringLiteral("sk-previous"), QStringLiteral("anthropic")));
        TovimbleSettings settings;
        settings.modelProvider = ModelProvider::anthropic;
        QVERIFY(writeJsonFile(settingsPath(), settings.toJson()));

        const RefusingKeychain refusing(service);
        TovimbleSettingsStore store(folder(), refusing);
        QCOMPARE(store.settings().apiKey, QStringLiteral("sk-previous"));
        store.editSettings([](TovimbleSettings& s) { s.apiKey = QStringLiteral("sk-replacement"); });
        store.editProfiles([](QList<TovimbleProfile>& profiles) {
            profiles.append(profileFor(ModelProvider::openAI, QStringLiteral("spare"), QStringLiteral("sk-profile")));
            profiles.last().apiBaseURL.clear();
            profiles.last().specialInstructions.clear();
        });
        LogCapture log;
        QVERIFY(!store.save());
        const QString error = store.lastSaveError().value_or(QString());
        QVERIFY2(error.startsWith(QLatin1String("Could not save the API key in the keyring")), qPrintable(error));
        QVERIFY2(error.contains(QLatin1String("locked")), qPrintable(error));
        QVERIFY(!error.contains(QLatin1String("sk-")));
        QVERIFY(!log.text().contains(QLatin1String("sk-")));
        QCOMPARE(keychain.readAPIKey(QStringLiteral("anthropic")), std::optional<QString>(QStringLiteral("sk-previous")));
        QVERIFY(!fileBytes(settingsPath()).contains("sk-"));
    }

    // A key found in clear in a file stays there until the keyring has
    // taken it: a refusing or locked keyring never costs the only copy.
    void keyOnlyInAFileStaysUntilTheKeyringTakesIt_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::newRow("keyring refuses writes") << false;
        QTest::newRow("keyring locked") << true;
    }

    void keyOnlyInAFileStaysUntilTheKeyringTakesIt()
    {
        QFETCH(bool, locked);
        TestDataFolder data;
        const QString service = uniqueTestService();
        QVERIFY(writeSettingsWithClearKey(QStringLiteral("sk-ant-only-in-file")));
        TovimbleProfile profile = profileFor(ModelProvider::deepseek, QStringLiteral("work"), QStringLiteral("sk-ds-only-in-file"));
        profile.apiBaseURL.clear();  // nothing to seal, so the files can be written
        profile.specialInstructions.clear();
        const TovimbleProfile gone = profileFor(ModelProvider::openAI, QStringLiteral("gone"), QStringLiteral("sk-gone"));
        QJsonObject goneJson = gone.toJson();
        goneJson.insert(QStringLiteral("apiBaseURL"), QString());
        goneJson.insert(QStringLiteral("specialInstructions"), QString());
        QVERIFY(writeJsonFile(profilesPath(), QJsonArray{profile.toJson(), goneJson}));

        const auto fileKey = [&](const QString& path, int index = -1) {
            const QJsonValue value = readJsonFile(path).value;
            const QJsonObject object = index < 0 ? value.toObject() : value.toArray().at(index).toObject();
            return object.value(QStringLiteral("apiKey")).toString();
        };
        {
            const std::unique_ptr<KeychainHelper> refusing = locked ? std::make_unique<LockedKeychain>(service)
                                                                    : std::make_unique<RefusingKeychain>(service);
            TovimbleSettingsStore store(folder(), *refusing);
            QCOMPARE(store.settings().apiKey, QStringLiteral("sk-ant-only-in-file"));
            store.editSettings([](TovimbleSettings& s) { s.terminalFontSize = 15; });
            store.editProfiles([](QList<TovimbleProfile>& profiles) { profiles.removeLast(); });
            QVERIFY(!store.save());
            QVERIFY2(store.lastSaveError()->startsWith(QLatin1String("Could not save the API key in the keyring")),
                     qPrintable(*store.lastSaveError()));
            QCOMPARE(readJsonFile(settingsPath()).value.toObject().value("terminalFontSize").toInt(), 15);
            QCOMPARE(fileKey(settingsPath()), QStringLiteral("sk-ant-only-in-file"));
            QCOMPARE(fileKey(profilesPath(), 0), QStringLiteral("sk-ds-only-in-file"));
            QVERIFY(!fileBytes(profilesPath()).contains("sk-gone"));  // its profile was removed

            // A key typed now never reaches a file; the old one stays.
            store.editSettings([](TovimbleSettings& s) { s.apiKey = QStringLiteral("sk-ant-typed-now"); });
            QVERIFY(!store.save());
            QCOMPARE(fileKey(settingsPath()), QStringLiteral("sk-ant-only-in-file"));
        }
        // Once the keyring takes the keys, the files hold them no more.
        const KeychainHelper keychain(service);
        TovimbleSettingsStore store(folder(), keychain);
        QCOMPARE(store.settings().apiKey, QStringLiteral("sk-ant-only-in-file"));
        QCOMPARE(store.profiles().at(0).apiKey, QStringLiteral("sk-ds-only-in-file"));
        QVERIFY(store.save());
        QVERIFY(!fileBytes(settingsPath()).contains("only-in-file"));
        QVERIFY(!fileBytes(profilesPath()).contains("only-in-file"));
        QCOMPARE(keychain.readAPIKey(QStringLiteral("anthropic")), std::optional<QString>(QStringLiteral("sk-ant-only-in-file")));
    }

    // The keyring refuses at load but takes the key at the save: the key
    // is blanked in the file by that same save.
    void keyTakenAtTheSaveIsBlankedInTheFile()
    {
        TestDataFolder data;
        const QString service = uniqueTestService();
        QVERIFY(writeSettingsWithClearKey(QStringLiteral("sk-ant-late")));
        // A keyring that refuses while the store loads and answers after.
        class UnlockedLater : public KeychainHelper {
        public:
            using KeychainHelper::KeychainHelper;
            bool refuses = true;
            void store(const QString& account, const QByteArray& bytes) const override
            {
                if (refuses)
                    throw KeychainError(KeychainError::Code::unavailable, QStringLiteral("locked"));
                KeychainHelper::store(account, bytes);
            }
        } keychain(service);
        TovimbleSettingsStore store(folder(), keychain);
        QCOMPARE(store.settings().apiKey, QStringLiteral("sk-ant-late"));
        keychain.refuses = false;
        QVERIFY(store.save());
        QVERIFY(!fileBytes(settingsPath()).contains("sk-ant-late"));
        QCOMPARE(keychain.readAPIKey(QStringLiteral("anthropic")), std::optional<QString>(QStringLiteral("sk-ant-late")));
    }

    // Saves cut short by kill -9 leave QSaveFile's temporaries ("<file>.",
    // six letters); the next start removes those of its own files only.
    void staleTemporariesOfInterruptedSavesAreRemoved_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("old");
        QTest::addColumn<bool>("removed");
        QTest::newRow("settings temporary") << "settings.json.yBCosp" << true << true;
        QTest::newRow("profiles temporary") << "profiles.json.QwErTy" << true << true;
        QTest::newRow("temporary of a kept copy") << "settings.json.undecodable-20250307-140509.abcdef" << true << true;
        QTest::newRow("a save in progress") << "settings.json.yBCosp" << false << false;
        QTest::newRow("another file's temporary") << "notes.json.yBCosp" << true << false;
        QTest::newRow("kept copy") << "settings.json.undecodable-20250307-140509" << true << false;
        QTest::newRow("not six letters") << "settings.json.old" << true << false;
        QTest::newRow("digits") << "settings.json.abc123" << true << false;
    }

    void staleTemporariesOfInterruptedSavesAreRemoved()
    {
        QFETCH(QString, name);
        QFETCH(bool, old);
        QFETCH(bool, removed);
        TestDataFolder data;
        const KeychainHelper keychain(uniqueTestService());
        const QString path = folder() + QLatin1Char('/') + name;
        QVERIFY(writeBytes(path, "{\"assistantName\": \"half"));
        if (old) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-600), QFileDevice::FileModificationTime));
        }
        TovimbleSettingsStore store(folder(), keychain);
        QCOMPARE(QFile::exists(path), !removed);
    }

    // On a full disk both files keep what they held, and the error names
    // each file that failed.
    void fullDiskKeepsBothFilesAndSaysWhich()
    {
        FullFileSystem disk;
        const KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(disk.path(), keychain);
        store.editSettings([](TovimbleSettings& s) { s.assistantName = QStringLiteral("Before"); });
        store.setProfiles({profileFor(ModelProvider::deepseek, QStringLiteral("work"), QString())});
        QVERIFY(store.save());
        const QByteArray settingsBefore = fileBytes(store.fileURL());
        const QByteArray profilesBefore = fileBytes(store.profilesURL());
        QString error;
        QVERIFY2(disk.fill(&error), qPrintable(error));

        store.editSettings([](TovimbleSettings& s) { s.assistantName = QStringLiteral("After"); });
        store.editProfiles([](QList<TovimbleProfile>& profiles) {
            profiles.append(profileFor(ModelProvider::openAI, QStringLiteral("more"), QString()));
        });
        LogCapture log;
        QVERIFY(!store.save());
        error = store.lastSaveError().value_or(QString());
        QVERIFY2(error.startsWith(QLatin1String("Could not save settings (")), qPrintable(error));
        QVERIFY2(error.contains(store.fileURL()) && error.contains(store.profilesURL()), qPrintable(error));
        QCOMPARE(fileBytes(store.fileURL()), settingsBefore);
        QCOMPARE(fileBytes(store.profilesURL()), profilesBefore);
    }

    void activatingAProfile()
    {
        TestDataFolder data;
        const KeychainHelper keychain(uniqueTestService());
        const TovimbleProfile first = profileFor(ModelProvider::deepseek, QStringLiteral("first"), QStringLiteral("sk-1"));
        const TovimbleProfile second = profileFor(ModelProvider::anthropic, QStringLiteral("second"), QStringLiteral("sk-2"));
        {
            TovimbleSettingsStore store(folder(), keychain);
            store.setProfiles({first, second});
            QSignalSpy activeChanged(&store, &TovimbleSettingsStore::activeProfileIDChanged);
            const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
            QVERIFY(store.activateProfile(uuidText(second.id)));
            QCOMPARE(activeChanged.count(), 1);
            QCOMPARE(store.activeProfileIDText(), uuidText(second.id));
            const TovimbleSettings& s = store.settings();
            QCOMPARE(toString(s.modelProvider), QStringLiteral("anthropic"));
            QCOMPARE(s.apiKey, QStringLiteral("sk-2"));
            QCOMPARE(s.modelName, QStringLiteral("model-second"));
            QCOMPARE(s.apiBaseURL, QStringLiteral("https://second.example"));
            QCOMPARE(toString(s.automationMode), QStringLiteral("ask_first"));
            QCOMPARE(toString(s.selfCritiqueMode), QStringLiteral("off"));
            QCOMPARE(s.specialInstructions, QStringLiteral("Notes for second"));
            QVERIFY(s.hasCompletedSetup);
            QVERIFY(!store.profiles().at(0).lastUsedAt.has_value());
            const std::optional<QDateTime> used = store.profiles().at(1).lastUsedAt;
            QVERIFY(used && *used >= before && used->time().msec() == 0);

            // A profile that is not listed is copied all the same; nothing
            // is stamped.
            const TovimbleProfile unlisted = profileFor(ModelProvider::google, QStringLiteral("unlisted"), QString());
            QVERIFY(store.activateProfile(unlisted));
            QCOMPARE(toString(store.settings().modelProvider), QStringLiteral("google"));
            QCOMPARE(store.profiles().at(1).lastUsedAt, used);
            QVERIFY(store.activateProfile(uuidText(second.id)));
            QVERIFY(!store.activateProfile(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")));
        }
        TovimbleSettingsStore restarted(folder(), keychain);
        QVERIFY(!restarted.activeProfileID().has_value());
        QCOMPARE(restarted.settings().apiKey, QStringLiteral("sk-2"));
        QCOMPARE(restarted.settings().specialInstructions, QStringLiteral("Notes for second"));
        QVERIFY(restarted.profiles().at(1).lastUsedAt.has_value());
    }

    // A locked keyring at start: sealed fields cannot be opened. They stay
    // sealed in the files as they were, and a value that could not be
    // sealed is never written.
    void lockedKeyringLeavesSealedFieldsAsTheyAre()
    {
        TestDataFolder data;
        const QString service = uniqueTestService();
        const KeychainHelper keychain(service);
        {
            TovimbleSettingsStore store(folder(), keychain);
            store.editSettings([](TovimbleSettings& s) { s.specialInstructions = QStringLiteral("Call me Captain"); });
            store.setProfiles({profileFor(ModelProvider::deepseek, QStringLiteral("work"), QString())});
            QVERIFY(store.save());
        }
        const QByteArray sealedSettings = fileBytes(settingsPath());
        const QByteArray sealedProfiles = fileBytes(profilesPath());

        const LockedKeychain locked(service);
        {
            LogCapture log;
            TovimbleSettingsStore store(folder(), locked);
            QCOMPARE(store.settings().specialInstructions, QString());
            QCOMPARE(store.profiles().at(0).apiBaseURL, QString());
            QVERIFY2(store.loadProblem()->contains(QLatin1String("locked")), qPrintable(*store.loadProblem()));
            QVERIFY(!log.text().contains(QLatin1String("Captain")));

            // Saving what could not be opened writes the sealed texts back.
            store.editSettings([](TovimbleSettings& s) { s.terminalFontSize = 14; });
            QVERIFY(store.save());
            QCOMPARE(readJsonFile(settingsPath()).value.toObject().value("specialInstructions"),
                     QJsonDocument::fromJson(sealedSettings).object().value("specialInstructions"));
            QCOMPARE(fileBytes(profilesPath()), sealedProfiles);

            // A new private value cannot be sealed: the file stays as it is.
            const QByteArray before = fileBytes(settingsPath());
            store.editSettings([](TovimbleSettings& s) { s.googleClientID = QStringLiteral("new-client-id"); });
            QVERIFY(!store.save());
            QVERIFY2(store.lastSaveError()->startsWith(QLatin1String("Could not save settings (")),
                     qPrintable(*store.lastSaveError()));
            QCOMPARE(fileBytes(settingsPath()), before);
            QVERIFY(!fileBytes(settingsPath()).contains("new-client-id"));
        }
        // Once the keyring answers again, nothing was lost.
        TovimbleSettingsStore store(folder(), keychain);
        QCOMPARE(store.settings().specialInstructions, QStringLiteral("Call me Captain"));
        QCOMPARE(store.settings().terminalFontSize, qint64(14));
        QCOMPARE(store.profiles().at(0).apiBaseURL, QStringLiteral("https://work.example"));
    }

    // No key or token reaches a file, a kept copy, a log line or an error.
    void secretsNeverLeaveTheKeyring()
    {
        TestDataFolder data;
        const QString service = uniqueTestService();
        const KeychainHelper keychain(service);
        const QString sentinel = QStringLiteral("sk-SENTINEL-4f1d");
        // An older, partly unreadable file that still holds a key in clear.
        TovimbleSettings old;
        old.modelProvider = ModelProvider::openRouter;
        old.apiKey = sentinel + QStringLiteral("-settings");
        QJsonObject oldJson = old.toJson();
        oldJson.remove(QStringLiteral("fastModeEnabled"));
        // A missing key alone keeps no copy; an unreadable value does.
        oldJson.insert(QStringLiteral("maxCritiqueIterations"), QStringLiteral("three"));
        QVERIFY(writeJsonFile(settingsPath(), oldJson));
        TovimbleProfile profile = profileFor(ModelProvider::deepseek, QStringLiteral("p"), sentinel + QStringLiteral("-profile"));
        QJsonObject profileJson = profile.toJson();
        profileJson.insert(QStringLiteral("extra"), true);
        QVERIFY(writeJsonFile(profilesPath(), QJsonArray{profileJson}));

        LogCapture log;
        QStringList errors;
        {
            TovimbleSettingsStore store(folder(), keychain);
            QCOMPARE(store.settings().apiKey, sentinel + QStringLiteral("-settings"));
            QVERIFY(store.save());
            QVERIFY(QFile::remove(settingsPath()) && QDir(folder()).mkdir(QStringLiteral("settings.json")));
            QVERIFY(!store.save());
            errors << store.lastSaveError().value_or(QString());
        }
        {
            const RefusingKeychain refusing(service);
            TovimbleSettingsStore store(folder(), refusing);
            QVERIFY(!store.save());
            errors << store.lastSaveError().value_or(QString());
            errors << store.loadProblem().value_or(QString());
        }
        QVERIFY(QDir(folder()).rmdir(QStringLiteral("settings.json")));
        const LockedKeychain locked(service);
        TovimbleSettingsStore store(folder(), locked);
        store.editSettings([&](TovimbleSettings& s) {
            s.apiKey = sentinel;
            s.apiBaseURL = QStringLiteral("https://x.example");
        });
        QVERIFY(!store.save());
        errors << store.lastSaveError().value_or(QString()) << store.loadProblem().value_or(QString());

        QVERIFY(log.lines().size() > 3);
        QVERIFY2(!log.text().contains(QLatin1String("SENTINEL")), qPrintable(log.text()));
        QVERIFY2(!errors.join(' ').contains(QLatin1String("SENTINEL")), qPrintable(errors.join('\n')));
        const QStringList files = QDir(folder()).entryList(QDir::Files);
        QCOMPARE(keptCopies(folder(), QStringLiteral("settings.json")).size(), 1);
        QCOMPARE(keptCopies(folder(), QStringLiteral("profiles.json")).size(), 1);
        QVERIFY(files.contains(QStringLiteral("profiles.json")));
        for (const QString& file : files)
            QVERIFY2(!fileBytes(folder() + QLatin1Char('/') + file).contains("SENTINEL"), qPrintable(file));
    }
};

TOVIMBLE_TEST(TovimbleSettingsStoreTest)
#include "TovimbleSettingsStoreTest.moc"
