/*
 * Pins down the values that settings are written with: the raw strings of the enumerations, the
 * facts tied to each model provider, and the JSON form of two nested records. The expected strings
 * are spelled out here rather than taken from the code under test, so a renamed or reordered case
 * fails. Records are turned to JSON and back, first whole and then with single fields spoiled,
 * while a list of problems collects what the decoder complains about.
 */
#include "settings/BudgetExceededAction.h"
#include "settings/AgentNetworkPeerConfig.h"
#include "settings/ModelProvider.h"
#include "settings/PlatformGatewaySettings.h"
#include "settings/SettingsEnumerations.h"

#include "TestRegistry.h"

#include <QJsonArray>
#include <QTest>

namespace {

// Every case of one enumeration turns into its raw value and back.
template <class E, std::size_t N, class FromString>
QStringList rawValuesRoundTrip(const std::array<E, N>& cases, FromString fromString)
{
    QStringList raw;
    for (E value : cases) {
        raw.append(toString(value));
        // A string that is refused gives an empty optional, which also differs from the value. The
        // marker then makes the list one entry too long, so the caller's comparison fails and
        // shows where: "off", "warn", "<no round trip>", "enforce" would blame "warn".
        if (fromString(toString(value)) != value)
            raw.append(QStringLiteral("<no round trip>"));
    }
    return raw;
}

// A peer with each field filled in. The id is new on each call, so two samples are never equal and
// a test must keep the one it compares with. The role and the length of 4000 differ from what the
// decoder falls back to, which lets a fallback be told from a value that was kept.
AgentNetworkPeerConfig samplePeer()
{
    AgentNetworkPeerConfig peer;
    peer.id = QUuid::createUuid();
    peer.displayName = QStringLiteral("Research bot");
    peer.platform = QStringLiteral("telegram");
    peer.identifier = QStringLiteral("@research_bot");
    peer.role = AgentNetworkPeerRole::collaborator;
    peer.permissions = {true, false, true, false, true, true, 4000};
    peer.isActive = true;
    return peer;
}

} // namespace

// Qt Test runs the private slots one by one, and sliderValues once for each row that
// sliderValues_data adds. The slots share no members, so none depends on another having run.
class SettingsVocabularyTest : public QObject {
    Q_OBJECT

private slots:
    // The lists fix the spelling and the order together: a case added, removed or moved in an
    // enumeration has to be changed here too.
    void rawValuesInDeclarationOrder()
    {
        QCOMPARE(rawValuesRoundTrip(allAutomationModes(), automationModeFromString),
                 (QStringList{"ask_first", "automate"}));
        QCOMPARE(rawValuesRoundTrip(allSelfCritiqueModes(), selfCritiqueModeFromString),
                 (QStringList{"off", "ask_to_continue", "auto_continue"}));
        QCOMPARE(rawValuesRoundTrip(allVerificationStrictnesses(), verificationStrictnessFromString),
                 (QStringList{"off", "warn", "enforce"}));
        QCOMPARE(rawValuesRoundTrip(allIndependenceLevels(), independenceLevelFromString),
                 (QStringList{"cautious", "balanced", "bold"}));
        QCOMPARE(rawValuesRoundTrip(allGroundingModes(), groundingModeFromString),
                 (QStringList{"off", "post_check", "pre_send"}));
        QCOMPARE(rawValuesRoundTrip(allCompactionModes(), compactionModeFromString),
                 (QStringList{"off", "conservative", "aggressive"}));
        // These are in camel case, like the providers' names below, while values such as
        // "ask_first" and "post_check" use underscores. The two styles are not interchangeable.
        QCOMPARE(rawValuesRoundTrip(allMemoryUpdateModes(), memoryUpdateModeFromString),
                 (QStringList{"llmExtract", "hybrid", "toolOnly"}));
        QCOMPARE(rawValuesRoundTrip(allAgentNetworkPeerRoles(), agentNetworkPeerRoleFromString),
                 (QStringList{"client", "collaborator", "observer"}));
        QCOMPARE(rawValuesRoundTrip(allBudgetExceededActions(), budgetExceededActionFromString),
                 (QStringList{"warn", "pause", "block"}));
        QCOMPARE(rawValuesRoundTrip(allAuthMethods(), authMethodFromString), (QStringList{"api_key", "oauth", "none"}));
        QCOMPARE(rawValuesRoundTrip(allModelProviders(), modelProviderFromString),
                 (QStringList{"none", "deepseek", "anthropic", "openAI", "google", "ollama", "lmStudio", "openRouter",
                              "custom"}));
    }

    // Each spelling is close to a real one but differs in case or underscores, as "postCheck" does
    // from "post_check". The lookup must be exact and answer with an empty optional, not with a
    // default, so that the caller can tell an unknown value from a known one.
    void otherSpellingsAreRefused()
    {
        QVERIFY(!groundingModeFromString(u"postCheck").has_value());
        QVERIFY(!memoryUpdateModeFromString(u"llm_extract").has_value());
        QVERIFY(!modelProviderFromString(u"OpenAI").has_value());
        QVERIFY(!authMethodFromString(u"apiKey").has_value());
        QVERIFY(!budgetExceededActionFromString(u"Pause").has_value());
        QVERIFY(!automationModeFromString(u"").has_value());
    }

    // The rows fit rounding to the nearest whole number, halves away from zero: 0 is cautious, 1
    // is balanced and whatever else comes out is bold. So 1.49 gives 1 and stays balanced, 1.5
    // gives 2 and is bold. Values off the scale are not pulled to the nearer end: -1 is bold as
    // well.
    void sliderValues_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("level");
        QTest::newRow("0") << 0.0 << "cautious";
        QTest::newRow("0.4") << 0.4 << "cautious";
        QTest::newRow("-0.4") << -0.4 << "cautious";
        QTest::newRow("0.5") << 0.5 << "balanced";
        QTest::newRow("1.49") << 1.49 << "balanced";
        QTest::newRow("1.5") << 1.5 << "bold";
        QTest::newRow("2") << 2.0 << "bold";
        QTest::newRow("7") << 7.0 << "bold";
        QTest::newRow("-1") << -1.0 << "bold";
    }
    void sliderValues()
    {
        QFETCH(double, value);
        QFETCH(QString, level);
        QCOMPARE(toString(independenceLevelFromSliderValue(value)), level);
    }

    void providerCatalogue()
    {
        QCOMPARE(displayName(ModelProvider::none), QStringLiteral("Not Set Up"));
        QCOMPARE(displayName(ModelProvider::anthropic), QStringLiteral("Anthropic (Claude)"));
        QCOMPARE(defaultModelName(ModelProvider::deepseek), QStringLiteral("deepseek-chat"));
        QCOMPARE(defaultModelName(ModelProvider::ollama), QStringLiteral("llama3.1"));
        QCOMPARE(defaultModelName(ModelProvider::lmStudio), QString());
        QCOMPARE(defaultModelName(ModelProvider::custom), QString());
        QCOMPARE(defaultBaseURL(ModelProvider::custom), QString());
        QCOMPARE(defaultBaseURL(ModelProvider::ollama), QStringLiteral("http://127.0.0.1:11434"));
        QCOMPARE(defaultBaseURL(ModelProvider::lmStudio), QStringLiteral("http://127.0.0.1:1234"));
        QVERIFY(defaultBaseURL(ModelProvider::openRouter).endsWith(QLatin1String("/api")));
        // Goes through the whole enumeration, so a provider added later is held to these rules
        // without a new line here.
        for (ModelProvider provider : allModelProviders()) {
            const QString url = defaultBaseURL(provider);
            QVERIFY2(!url.endsWith(QLatin1Char('/')), qPrintable(url));
            const bool local = provider == ModelProvider::ollama || provider == ModelProvider::lmStudio;
            QCOMPARE(isLocal(provider), local);
            // Each of these three traits belongs to exactly one provider.
            QCOMPARE(usesAnthropicFormat(provider), provider == ModelProvider::anthropic);
            QCOMPARE(usesGeminiFormat(provider), provider == ModelProvider::google);
            QCOMPARE(isRecommended(provider), provider == ModelProvider::deepseek);
            // Only hosted providers have an https address by default. Ollama is local and uses
            // plain http, so both sides are false; for custom the address is empty, and both are
            // false again.
            QCOMPARE(url.startsWith(QLatin1String("https://")),
                     !local && provider != ModelProvider::none && provider != ModelProvider::custom);
        }
    }

    void nestedRecordsRoundTrip()
    {
        PlatformGatewaySettings gateway;
        gateway.isEnabled = true;
        gateway.enabledPlatforms = {QStringLiteral("telegram"), QStringLiteral("slack")};
        gateway.tunnelEnabled = true;
        gateway.allowedUserIDs.insert(QStringLiteral("telegram"), {QStringLiteral("42"), QStringLiteral("7")});
        // A platform with an entry but no users, so the round trip covers an empty list too.
        gateway.allowedUserIDs.insert(QStringLiteral("slack"), {});
        // One list serves all three decodes and is checked once at the end, so a complaint from
        // any of them fails the test.
        QStringList problems;
        QVERIFY(PlatformGatewaySettings::fromJson(gateway.toJson(), &problems) == gateway);
        QVERIFY(PlatformGatewaySettings::fromJson(PlatformGatewaySettings().toJson(), &problems) == PlatformGatewaySettings());

        const AgentNetworkPeerConfig peer = samplePeer();
        // One key for each of the seven fields samplePeer sets; the permissions are six flags and
        // a length, seven again.
        QCOMPARE(peer.toJson().keys().size(), 7);
        QCOMPARE(peer.toJson().value("permissions").toObject().keys().size(), 7);
        QVERIFY(AgentNetworkPeerConfig::fromJson(peer.toJson(), &problems) == peer);
        QCOMPARE(problems, QStringList());
    }

    // One bad field costs only that field; the rest of the record stays.
    void nestedRecordsDecodeFieldByField()
    {
        PlatformGatewaySettings gateway;
        gateway.isEnabled = true;
        gateway.allowedUserIDs.insert(QStringLiteral("discord"), {QStringLiteral("u1")});
        QJsonObject json = gateway.toJson();
        // Two faults of different kinds: a key that is missing and a number among strings. The
        // first falls back to false, the second drops only the 3 and keeps its neighbours in
        // order, and each adds one problem, which makes the two counted below.
        json.remove(QStringLiteral("tunnelEnabled"));
        json.insert(QStringLiteral("enabledPlatforms"), QJsonArray{"telegram", 3, "slack"});
        QStringList problems;
        const PlatformGatewaySettings decoded = PlatformGatewaySettings::fromJson(json, &problems);
        QVERIFY(decoded.isEnabled);
        QVERIFY(!decoded.tunnelEnabled);
        QCOMPARE(decoded.enabledPlatforms, (QStringList{"telegram", "slack"}));
        QCOMPARE(decoded.allowedUserIDs, gateway.allowedUserIDs);
        QCOMPARE(problems.size(), 2);
        QVERIFY(problems.join(' ').contains(QLatin1String("\"platformGateway.tunnelEnabled\"")));

        AgentNetworkPeerConfig peer = samplePeer();
        QJsonObject peerJson = peer.toJson();
        peerJson.insert(QStringLiteral("role"), QStringLiteral("admin"));
        QJsonObject permissions = peerJson.value("permissions").toObject();
        // The right digits in the wrong type: the string is not converted, so the length becomes 0
        // instead of 4000, while the flags beside it stay as they were.
        permissions.insert(QStringLiteral("maxMessageLength"), QStringLiteral("4000"));
        peerJson.insert(QStringLiteral("permissions"), permissions);
        // Emptied so that the count below covers the peer's two faults alone.
        problems.clear();
        const std::optional<AgentNetworkPeerConfig> decodedPeer = AgentNetworkPeerConfig::fromJson(peerJson, &problems);
        QVERIFY(decodedPeer.has_value());
        QCOMPARE(toString(decodedPeer->role), QStringLiteral("observer"));  // least privilege
        QCOMPARE(decodedPeer->permissions.maxMessageLength, qint64(0));
        QVERIFY(decodedPeer->permissions.canSendMessages);
        QCOMPARE(decodedPeer->displayName, peer.displayName);
        QCOMPARE(problems.size(), 2);

        // The id is the exception to field-by-field decoding: without it there is no fallback, and
        // the whole peer is refused.
        peerJson.remove(QStringLiteral("id"));
        QVERIFY(!AgentNetworkPeerConfig::fromJson(peerJson, &problems).has_value());
    }
};

TOVIMBLE_TEST(SettingsVocabularyTest)
#include "SettingsVocabularyTest.moc"
