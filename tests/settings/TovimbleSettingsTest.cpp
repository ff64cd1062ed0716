#include "settings/TovimbleProfile.h"
#include "settings/TovimbleSettings.h"

#include "TestRegistry.h"

#include <QJsonArray>
#include <QTest>
#include <QTimeZone>

#include <limits>

namespace {

// A record in which every field differs from its default.
TovimbleSettings everyFieldSet()
{
    TovimbleSettings s;
    s.assistantName = QStringLiteral("Ada");
    s.specialInstructions = QStringLiteral("Answer in German.\nBe brief.");
    s.modelProvider = ModelProvider::anthropic;
    s.authMethod = AuthMethod::oauth;
    s.apiKey = QStringLiteral("sk-ant-test");
    s.googleClientID = QStringLiteral("google-client");
    s.openAIClientID = QStringLiteral("openai-client");
    s.modelName = QStringLiteral("claude-test");
    s.apiBaseURL = QStringLiteral("https://proxy.example");
    s.automationMode = AutomationMode::askFirst;
    s.selfCritiqueMode = SelfCritiqueMode::autoContinue;
    s.maxCritiqueIterations = 4;
    s.critiquePassThreshold = 8.5;
    s.verificationStrictness = VerificationStrictness::warn;
    s.maxVerificationReminders = 5;
    s.independenceLevel = IndependenceLevel::bold;
    s.clarificationTurnsTotal = 17;
    s.clarificationAsksTotal = 4;
    s.clarificationAnswersTotal = 3;
    s.enabledAppIDs = {QStringLiteral("files"), QStringLiteral("workspace"), QStringLiteral("host_control")};
    s.fallbackModelName = QStringLiteral("claude-fallback");
    s.maxTokensPerMessage = 32000;
    s.alwaysRequireApproval = true;
    s.clipboardSyncEnabled = true;
    s.streamingEnabled = false;
    s.emailConfig = {QStringLiteral("imap.example"), 1993, QStringLiteral("smtp.example"), 2587,
                     QStringLiteral("ada@example.org"), false};
    s.calendarEnabled = true;
    s.hasCompletedSetup = true;
    s.setupCompletedAt = QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9), Qt::UTC);
    s.localServerEnabled = true;
    s.localServerPort = 65535;
    s.localServerAllowsNetwork = true;
    s.platformGateway.isEnabled = true;
    s.platformGateway.enabledPlatforms = {QStringLiteral("discord")};
    s.platformGateway.tunnelEnabled = true;
    s.platformGateway.allowedUserIDs.insert(QStringLiteral("discord"), {QStringLiteral("123")});
    s.memoryUpdateMode = MemoryUpdateMode::toolOnly;
    s.groundingMode = GroundingMode::preSend;
    s.compactionMode = CompactionMode::aggressive;
    s.compactionThreshold = 0.8;
    s.whisperModel = QStringLiteral("medium");
    s.whisperLanguage = QStringLiteral("zh");
    s.terminalFontSize = 15;
    s.terminalColorScheme = QStringLiteral("solarized");
    s.shareAPIKeyWithVM = true;
    s.runInBackground = true;
    s.longRunningNotificationsEnabled = false;
    s.longRunningNotificationThreshold = 45.5;
    s.workspaceRoot = QStringLiteral("/root/Elsewhere");
    s.autoSaveChatsEnabled = false;
    s.autoOrganizeEnabled = false;
    s.workspaceFolderBookmarks = {QByteArray("\x00\x01\xff", 3), QByteArray("bookmark")};
    s.autoBranchOnWrite = false;
    s.collectTrainingData = true;
    s.autoTestNewSkills = true;
    s.selfLearningEnabled = false;
    s.selfLearningTriggerThreshold = 9;
    s.selfLearningMaxSkills = 50;
    s.selfLearningAutoEvolve = false;
    s.selfLearningRequireValidation = false;
    s.fastModeEnabled = true;
    s.fastModeDefaultTeamSize = 5;
    s.agentNetworkEnabled = true;
    AgentNetworkPeerConfig peer;
    peer.id = QUuid::createUuid();
    peer.displayName = QStringLiteral("Peer");
    peer.platform = QStringLiteral("slack");
    peer.identifier = QStringLiteral("U123");
    peer.role = AgentNetworkPeerRole::client;
    peer.permissions.canReceiveFiles = true;
    peer.permissions.maxMessageLength = 900;
    peer.isActive = true;
    s.agentNetworkPeers = {peer};
    s.hostControlAllowedBundleIDs = {QStringLiteral("org.gnome.Nautilus")};
    s.perConversationBudgetUSD = 1.25;
    s.dailyBudgetUSD = 5.5;
    s.monthlyBudgetUSD = 40;
    s.onBudgetExceeded = BudgetExceededAction::block;
    return s;
}

} // namespace

class TovimbleSettingsTest : public QObject {
    Q_OBJECT

private slots:
    // Clipboard sync is off in a new record and in a file written before the
    // setting existed; a file that turned it on keeps it on.
    void clipboardSyncIsOffUnlessAFileTurnedItOn()
    {
        QVERIFY(!TovimbleSettings().clipboardSyncEnabled);
        QJsonObject json = TovimbleSettings().toJson();
        json.remove(QStringLiteral("clipboardSyncEnabled"));
        QVERIFY(!TovimbleSettings::fromJson(json).clipboardSyncEnabled);
        json.insert(QStringLiteral("clipboardSyncEnabled"), true);
        QVERIFY(TovimbleSettings::fromJson(json).clipboardSyncEnabled);
        QVERIFY(!TovimbleSettings().localServerEnabled);
        QVERIFY(!TovimbleSettings().localServerAllowsNetwork);
    }

    void defaultsRoundTripWith65Keys()
    {
        const TovimbleSettings defaults;
        const QJsonObject json = defaults.toJson();
        QCOMPARE(json.size(), 65);
        QVERIFY(!json.contains(QLatin1String("setupCompletedAt")));
        QCOMPARE(json.value("enabledAppIDs").toArray().size(), 13);
        QCOMPARE(json.value("onBudgetExceeded").toString(), QStringLiteral("pause"));
        QCOMPARE(json.value("authMethod").toString(), QStringLiteral("api_key"));
        QStringList problems;
        QVERIFY(TovimbleSettings::fromJson(json, &problems) == defaults);
        QCOMPARE(problems, QStringList());
        QVERIFY(defaults.normalized() == defaults);
    }

    void everyFieldRoundTrips()
    {
        const TovimbleSettings settings = everyFieldSet();
        QVERIFY(!(settings == TovimbleSettings()));
        const QJsonObject json = settings.toJson();
        QCOMPARE(json.size(), 66);
        QCOMPARE(json.value("setupCompletedAt").toString(), QStringLiteral("2025-03-07T14:05:09Z"));
        QCOMPARE(json.value("workspaceFolderBookmarks").toArray().at(0).toString(), QStringLiteral("AAH/"));
        QStringList problems;
        QVERIFY(TovimbleSettings::fromJson(json, &problems) == settings);
        QCOMPARE(problems, QStringList());
        // Each field on its own makes records unequal.
        TovimbleSettings other = settings;
        other.emailConfig.smtpPort = 25;
        QVERIFY(!(other == settings));
    }

    void unknownKeysAreIgnoredAndReported()
    {
        QJsonObject json = TovimbleSettings().toJson();
        json.insert(QStringLiteral("themeColor"), QStringLiteral("blue"));
        QStringList problems;
        const TovimbleSettings decoded = TovimbleSettings::fromJson(json, &problems);
        QVERIFY(decoded == TovimbleSettings());
        QCOMPARE(problems, QStringList{QStringLiteral("unknown key \"themeColor\"")});
        QVERIFY(!decoded.toJson().contains(QLatin1String("themeColor")));
    }

    // Only what is missing or unusable takes its default; the rest stays.
    void badFieldsDefaultOneByOne_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");  // undefined: the key is removed
        QTest::newRow("missing onBudgetExceeded") << "onBudgetExceeded" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("unknown provider") << "modelProvider" << QJsonValue("OpenAI");
        QTest::newRow("port 70000") << "localServerPort" << QJsonValue(70000);
        QTest::newRow("port -1") << "localServerPort" << QJsonValue(-1);
        QTest::newRow("null text") << "assistantName" << QJsonValue(QJsonValue::Null);
        QTest::newRow("text for integer") << "maxTokensPerMessage" << QJsonValue("32000");
        QTest::newRow("fraction for integer") << "terminalFontSize" << QJsonValue(12.5);
        QTest::newRow("number for flag") << "streamingEnabled" << QJsonValue(0);
        QTest::newRow("bad date") << "setupCompletedAt" << QJsonValue("yesterday");
        QTest::newRow("date past year 9999 by its offset") << "setupCompletedAt" << QJsonValue("9999-12-31T23:00:00-05:00");
        QTest::newRow("object for list") << "enabledAppIDs" << QJsonValue(QJsonObject());
        QTest::newRow("nested record not an object") << "emailConfig" << QJsonValue("imap.example");
    }
    void badFieldsDefaultOneByOne()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        const TovimbleSettings settings = everyFieldSet();
        QJsonObject json = settings.toJson();
        if (value.isUndefined())
            json.remove(key);
        else
            json.insert(key, value);

        QStringList problems;
        const TovimbleSettings decoded = TovimbleSettings::fromJson(json, &problems);
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().contains(QLatin1Char('"') + key + QLatin1Char('"')), qPrintable(problems.first()));
        // Everything else kept its stored value; the bad key its default.
        const QJsonObject expected = [&] {
            QJsonObject fixed = settings.toJson();
            const QJsonValue defaultValue = TovimbleSettings().toJson().value(key);
            if (defaultValue.isUndefined())
                fixed.remove(key);
            else
                fixed.insert(key, defaultValue);
            return fixed;
        }();
        QCOMPARE(decoded.toJson(), expected);
    }

    void nullSetupDateIsNone()
    {
        QJsonObject json = everyFieldSet().toJson();
        json.insert(QStringLiteral("setupCompletedAt"), QJsonValue::Null);
        QStringList problems;
        QVERIFY(!TovimbleSettings::fromJson(json, &problems).setupCompletedAt.has_value());
        QCOMPARE(problems, QStringList());
    }

    void badListElementsAreDropped()
    {
        QJsonObject json = everyFieldSet().toJson();
        json.insert(QStringLiteral("hostControlAllowedBundleIDs"), QJsonArray{"a", QJsonValue::Null, "b"});
        json.insert(QStringLiteral("workspaceFolderBookmarks"), QJsonArray{"AAH/", "not base64!", "YQ"});
        QJsonArray peers = json.value("agentNetworkPeers").toArray();
        peers.append(QJsonObject{{"displayName", "no id"}});
        json.insert(QStringLiteral("agentNetworkPeers"), peers);
        QStringList problems;
        const TovimbleSettings decoded = TovimbleSettings::fromJson(json, &problems);
        QCOMPARE(decoded.hostControlAllowedBundleIDs, (QStringList{"a", "b"}));
        QCOMPARE(decoded.workspaceFolderBookmarks, (QList<QByteArray>{QByteArray("\x00\x01\xff", 3)}));
        QCOMPARE(decoded.agentNetworkPeers.size(), 1);
        QVERIFY(problems.size() >= 4);
        // Problem lines name keys, never values.
        QVERIFY(!problems.join(' ').contains(QLatin1String("not base64")));
    }

    void normalisation_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QJsonValue>("normalised");
        QTest::newRow("blank name") << "assistantName" << QJsonValue("   ") << QJsonValue("Tovimble");
        QTest::newRow("padded name") << "assistantName" << QJsonValue(" Ada\n") << QJsonValue("Ada");
        QTest::newRow("key trimmed") << "apiKey" << QJsonValue(" sk \n") << QJsonValue("sk");
        QTest::newRow("model trimmed") << "modelName" << QJsonValue("\tgpt ") << QJsonValue("gpt");
        QTest::newRow("url trimmed") << "apiBaseURL" << QJsonValue(" https://x ") << QJsonValue("https://x");
        QTest::newRow("instructions kept") << "specialInstructions" << QJsonValue(" hi ") << QJsonValue(" hi ");
        QTest::newRow("fallback kept") << "fallbackModelName" << QJsonValue(" m ") << QJsonValue(" m ");
        QTest::newRow("tokens 0") << "maxTokensPerMessage" << QJsonValue(0) << QJsonValue(1024);
        QTest::newRow("tokens 200000") << "maxTokensPerMessage" << QJsonValue(200000) << QJsonValue(128000);
        QTest::newRow("tokens 16384") << "maxTokensPerMessage" << QJsonValue(16384) << QJsonValue(16384);
        QTest::newRow("iterations -3") << "maxCritiqueIterations" << QJsonValue(-3) << QJsonValue(0);
        QTest::newRow("iterations 9") << "maxCritiqueIterations" << QJsonValue(9) << QJsonValue(5);
        QTest::newRow("threshold 12.5") << "critiquePassThreshold" << QJsonValue(12.5) << QJsonValue(10);
        QTest::newRow("threshold -1") << "critiquePassThreshold" << QJsonValue(-1) << QJsonValue(0);
        QTest::newRow("reminders 10") << "maxVerificationReminders" << QJsonValue(10) << QJsonValue(6);
        QTest::newRow("whisper tiny") << "whisperModel" << QJsonValue("tiny") << QJsonValue("small");
        QTest::newRow("whisper base") << "whisperModel" << QJsonValue("base") << QJsonValue("small");
        QTest::newRow("whisper Tiny") << "whisperModel" << QJsonValue("Tiny") << QJsonValue("Tiny");
        QTest::newRow("whisper medium") << "whisperModel" << QJsonValue("medium") << QJsonValue("medium");
        QTest::newRow("whisper padded") << "whisperModel" << QJsonValue(" small") << QJsonValue(" small");
        QTest::newRow("whisper blank") << "whisperModel" << QJsonValue("  ") << QJsonValue("small");
        QTest::newRow("language EN") << "whisperLanguage" << QJsonValue("EN") << QJsonValue("EN");
        QTest::newRow("language padded zh") << "whisperLanguage" << QJsonValue(" zh\t") << QJsonValue(" zh\t");
        QTest::newRow("language fr") << "whisperLanguage" << QJsonValue("fr") << QJsonValue("");
        QTest::newRow("language en newline") << "whisperLanguage" << QJsonValue("en\n") << QJsonValue("");
        QTest::newRow("apps empty") << "enabledAppIDs" << QJsonValue(QJsonArray{})
                                    << QJsonValue(QJsonArray{"workspace"});
        QTest::newRow("apps images") << "enabledAppIDs" << QJsonValue(QJsonArray{"images", "notes", "preview"})
                                     << QJsonValue(QJsonArray{"preview", "notes", "workspace"});
        QTest::newRow("apps images twice") << "enabledAppIDs" << QJsonValue(QJsonArray{"images", "images"})
                                           << QJsonValue(QJsonArray{"preview", "images", "workspace"});
        // The person may turn host control off, and it stays off.
        QTest::newRow("host control off") << "enabledAppIDs" << QJsonValue(QJsonArray{"notes", "workspace"})
                                          << QJsonValue(QJsonArray{"notes", "workspace"});
        QTest::newRow("port kept") << "localServerPort" << QJsonValue(0) << QJsonValue(0);
        QTest::newRow("compaction kept") << "compactionThreshold" << QJsonValue(5) << QJsonValue(5);
    }
    void normalisation()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, stored);
        QFETCH(QJsonValue, normalised);
        QJsonObject json = TovimbleSettings().toJson();
        json.insert(key, stored);
        const TovimbleSettings once = TovimbleSettings::fromJson(json).normalized();
        QCOMPARE(once.toJson().value(key), normalised);
        QJsonObject others = once.toJson();
        others.remove(key);
        QJsonObject defaults = TovimbleSettings().toJson();
        defaults.remove(key);
        QCOMPARE(others, defaults);
    }

    void secondNormalisationOfOldAppNames()
    {
        TovimbleSettings settings;
        settings.enabledAppIDs = {QStringLiteral("images"), QStringLiteral("images")};
        QCOMPARE(settings.normalized().normalized().enabledAppIDs,
                 (QStringList{"preview", "workspace"}));
        settings.critiquePassThreshold = std::numeric_limits<double>::quiet_NaN();
        QCOMPARE(settings.normalized().critiquePassThreshold, 0.0);
    }

    void effectiveProviderSettings_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("auth");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("configured");
        QTest::newRow("none with key") << "none" << "api_key" << "sk" << false;
        QTest::newRow("none local auth") << "none" << "none" << "" << false;
        QTest::newRow("anthropic blank key") << "anthropic" << "api_key" << "  \n" << false;
        QTest::newRow("anthropic key") << "anthropic" << "api_key" << "sk" << true;
        QTest::newRow("ollama no auth") << "ollama" << "none" << "" << true;
        QTest::newRow("lmStudio no auth") << "lmStudio" << "none" << "" << true;
        QTest::newRow("openAI no auth") << "openAI" << "none" << "" << false;
        QTest::newRow("custom no auth, no address") << "custom" << "none" << "" << false;
        QTest::newRow("anthropic oauth") << "anthropic" << "oauth" << "" << false;
        QTest::newRow("google oauth") << "google" << "oauth" << "" << true;
        QTest::newRow("openAI oauth") << "openAI" << "oauth" << "" << true;
    }
    void effectiveProviderSettings()
    {
        QFETCH(QString, provider);
        QFETCH(QString, auth);
        QFETCH(QString, key);
        QFETCH(bool, configured);
        TovimbleSettings settings;
        settings.modelProvider = *modelProviderFromString(provider);
        settings.authMethod = *authMethodFromString(auth);
        settings.apiKey = key;
        QCOMPARE(settings.isProviderConfigured(), configured);
        // What the composer says when it cannot send: nothing when it can.
        QCOMPARE(settings.providerProblem().isEmpty(), configured);
    }

    // Auth method none suits a server of one's own: at an address of this
    // machine or a private network, whichever provider speaks for it.
    void noCredentialsOnlyForAServerOfOnesOwn_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("baseURL");
        QTest::addColumn<bool>("configured");
        QTest::newRow("loopback") << "custom" << "http://127.0.0.1:8000/v1" << true;
        QTest::newRow("localhost") << "openAI" << "http://localhost:4000" << true;
        QTest::newRow("IPv6 loopback") << "custom" << "http://[::1]:8000" << true;
        QTest::newRow("10/8") << "custom" << "http://10.1.2.3:8000" << true;
        QTest::newRow("172.16/12") << "custom" << "http://172.31.255.1" << true;
        QTest::newRow("just past 172.16/12") << "deepseek" << "http://172.32.0.1" << false;
        QTest::newRow("192.168/16") << "anthropic" << "http://192.168.1.20:8080" << true;
        QTest::newRow("unique local IPv6") << "custom" << "http://[fd00::5]:8000" << true;
        QTest::newRow("public IPv6") << "custom" << "http://[2001:4860::8888]" << false;
        QTest::newRow("name on the local network") << "custom" << "http://ollama:11434" << true;
        QTest::newRow("mDNS name") << "custom" << "http://gpu-box.local:8000" << true;
        QTest::newRow("public name") << "custom" << "https://llm.example.com/v1" << false;
        QTest::newRow("provider default") << "google" << "" << false;
        QTest::newRow("no address") << "custom" << "not a url" << false;
    }
    void noCredentialsOnlyForAServerOfOnesOwn()
    {
        QFETCH(QString, provider);
        QFETCH(QString, baseURL);
        QFETCH(bool, configured);
        TovimbleSettings settings;
        settings.modelProvider = *modelProviderFromString(provider);
        settings.authMethod = AuthMethod::none;
        settings.apiBaseURL = baseURL;
        QCOMPARE(settings.isProviderConfigured(), configured);
        QCOMPARE(settings.providerProblem().isEmpty(), configured);
    }

    // A local server saved without its sign-in method needs none; any other
    // provider keeps the API key as its default.
    void aLocalServerSavedWithoutItsAuthMethodNeedsNone_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("auth");
        QTest::addColumn<bool>("configured");
        QTest::newRow("ollama") << "ollama" << "none" << true;
        QTest::newRow("lmStudio") << "lmStudio" << "none" << true;
        QTest::newRow("custom") << "custom" << "api_key" << false;
    }
    void aLocalServerSavedWithoutItsAuthMethodNeedsNone()
    {
        QFETCH(QString, provider);
        QFETCH(QString, auth);
        QFETCH(bool, configured);
        const QJsonObject json{{QStringLiteral("modelProvider"), provider}};
        const TovimbleSettings settings = TovimbleSettings::fromJson(json);
        QCOMPARE(toString(settings.authMethod), auth);
        QCOMPARE(settings.isProviderConfigured(), configured);
        const std::optional<TovimbleProfile> profile = TovimbleProfile::fromJson(
            QJsonObject{{QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                        {QStringLiteral("modelProvider"), provider}},
            nullptr, QStringLiteral("profile"));
        QVERIFY(profile);
        QCOMPARE(toString(profile->authMethod), auth);
    }

    void effectiveAddressModelAndTokens()
    {
        TovimbleSettings settings;
        QVERIFY(!settings.shouldStream());  // provider none
        QCOMPARE(settings.effectiveModelName(), QString());
        settings.modelProvider = ModelProvider::lmStudio;
        QCOMPARE(settings.effectiveModelName(), QString());
        QVERIFY(settings.shouldStream());
        settings.streamingEnabled = false;
        QVERIFY(!settings.shouldStream());

        settings.modelProvider = ModelProvider::custom;
        QCOMPARE(settings.effectiveAPIBaseURL(), QString());
        settings.apiBaseURL = QStringLiteral(" https://llm.example\n");
        QCOMPARE(settings.effectiveAPIBaseURL(), QStringLiteral("https://llm.example"));

        settings.modelProvider = ModelProvider::deepseek;
        settings.modelName = QStringLiteral("  deepseek-reasoner ");
        QCOMPARE(settings.effectiveModelName(), QStringLiteral("deepseek-reasoner"));
        settings.modelName = QStringLiteral("   ");
        QCOMPARE(settings.effectiveModelName(), QStringLiteral("deepseek-chat"));
        QCOMPARE(settings.maxTokensFieldName(), QStringLiteral("max_tokens"));
        settings.modelProvider = ModelProvider::openAI;
        QCOMPARE(settings.maxTokensFieldName(), QStringLiteral("max_completion_tokens"));
    }

    void profileRoundTrip()
    {
        TovimbleProfile profile = TovimbleProfile::make(
            QStringLiteral("Default"), QStringLiteral("#C89B3C"), ModelProvider::deepseek, AuthMethod::apiKey,
            QStringLiteral("sk-1"), QStringLiteral("deepseek-chat"), QString(), AutomationMode::automate,
            SelfCritiqueMode::off, QStringLiteral("Be kind"));
        QCOMPARE(profile.createdAt.time().msec(), 0);
        QJsonObject json = profile.toJson();
        QCOMPARE(json.size(), 12);
        QCOMPARE(json.value("id").toString(), profile.id.toString(QUuid::WithoutBraces).toUpper());
        QStringList problems;
        QVERIFY(TovimbleProfile::fromJson(json, &problems) == profile);

        profile.lastUsedAt = profile.createdAt.addSecs(60);
        QCOMPARE(profile.toJson().size(), 13);
        QVERIFY(TovimbleProfile::fromJson(profile.toJson(), &problems) == profile);
        QCOMPARE(problems, QStringList());

        json = profile.toJson();
        json.insert(QStringLiteral("lastUsedAt"), QJsonValue::Null);
        QVERIFY(!TovimbleProfile::fromJson(json, &problems)->lastUsedAt.has_value());

        QCOMPARE(profile.keychainName(), QStringLiteral("profile_") + json.value("id").toString());

        TovimbleProfile renamed = profile;
        renamed.name = QStringLiteral("Work");
        QVERIFY(!(renamed == profile));
        QCOMPARE(renamed.id, profile.id);
    }

    void profileDecodesFieldByField()
    {
        const TovimbleProfile profile = TovimbleProfile::make(
            QStringLiteral("Work"), QStringLiteral("#123456"), ModelProvider::openAI, AuthMethod::oauth, QString(),
            QStringLiteral("gpt-4o"), QString(), AutomationMode::askFirst, SelfCritiqueMode::autoContinue, QString());
        QJsonObject json = profile.toJson();
        json.remove(QStringLiteral("colorHex"));
        json.insert(QStringLiteral("selfCritiqueMode"), QStringLiteral("always"));
        QStringList problems;
        const std::optional<TovimbleProfile> decoded = TovimbleProfile::fromJson(json, &problems);
        QVERIFY(decoded.has_value());
        QCOMPARE(decoded->colorHex, QStringLiteral("#C89B3C"));
        QCOMPARE(toString(decoded->selfCritiqueMode), QStringLiteral("ask_to_continue"));
        QCOMPARE(decoded->name, QStringLiteral("Work"));
        QCOMPARE(toString(decoded->automationMode), QStringLiteral("ask_first"));
        QCOMPARE(problems.size(), 2);

        json.insert(QStringLiteral("id"), QStringLiteral("not-a-uuid"));
        QVERIFY(!TovimbleProfile::fromJson(json, &problems).has_value());
    }
};

TOVIMBLE_TEST(TovimbleSettingsTest)
#include "TovimbleSettingsTest.moc"
