/*
 * Turns the settings into JSON and back, brings them into their allowed ranges, and answers
 * questions about the chosen model provider. Reading starts from the defaults and takes values as
 * stored; normalized is the separate step that clamps numbers and repairs old or blank values. The
 * provider questions build on one another: providerProblem asks isProviderConfigured, which uses
 * the effective address when no credential is set. They go by the settings alone and contact no
 * server.
 */
#include "settings/TovimbleSettings.h"

#include "core/Crypto.h"
#include "core/IsoDate.h"
#include "core/JsonFields.h"
#include "core/Text.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace {

// The address is this machine or a private network: a server of one's own,
// which may well take no credential. A hosted provider never does.
bool isOwnServerAddress(const QString& baseURL)
{
    const QString host = QUrl(baseURL).host().toLower();
    if (host.isEmpty())
        return false;
    // Only a literal address parses here. A name is judged by its spelling alone, with no lookup,
    // so a dotted name such as "models.example.com" is refused even if it would resolve to a
    // private address.
    QHostAddress address;
    if (!address.setAddress(host)) {
        // A name without a dot is one of the local network's ("ollama" on a
        // container network); ".local" is multicast DNS.
        return host == u"localhost" || host.endsWith(u".localhost") || host.endsWith(u".local")
            || !host.contains(u'.');
    }
    if (address.isLoopback() || address.isLinkLocal())
        return true;
    static const QList<QPair<QHostAddress, int>> privateNetworks{
        QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")), QHostAddress::parseSubnet(QStringLiteral("172.16.0.0/12")),
        QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16")), QHostAddress::parseSubnet(QStringLiteral("fc00::/7"))};
    return std::any_of(privateNetworks.begin(), privateNetworks.end(),
                       [&](const QPair<QHostAddress, int>& network) { return address.isInSubnet(network); });
}


// JSON has no type for raw bytes, so each entry becomes base64 text: the two bytes of "ab" are
// written as "YWI=". bytesElement is the way back, and the two must keep the same encoding.
QJsonArray bytesArray(const QList<QByteArray>& list)
{
    QJsonArray array;
    for (const QByteArray& bytes : list)
        array.append(QString::fromLatin1(bytes.toBase64()));
    return array;
}

// Keeps the peers in their order; each writes its own object.
QJsonArray peersArray(const QList<AgentNetworkPeerConfig>& peers)
{
    QJsonArray array;
    for (const AgentNetworkPeerConfig& peer : peers)
        array.append(peer.toJson());
    return array;
}

// Reads one entry that bytesArray wrote. Anything but a string gives nothing, as does text the
// strict decoder refuses. The unused path is there to fit the shape the reader's list call
// expects, as the peers' lambda in fromJson does.
std::optional<QByteArray> bytesElement(const QJsonValue& element, const QString&)
{
    return element.isString() ? decodeBase64Strictly(element.toString()) : std::nullopt;
}

} // namespace

// The ids here are the stored ones, so they must stay as spelled. Both "workspace" and
// "host_control" are on by default, but normalized puts back only the first when it is missing.
QStringList TovimbleSettings::defaultEnabledAppIDs()
{
    return {QStringLiteral("files"),     QStringLiteral("browser"),   QStringLiteral("notes"),
            QStringLiteral("code"),      QStringLiteral("terminal"),  QStringLiteral("linux"),
            QStringLiteral("preview"),   QStringLiteral("email"),     QStringLiteral("database"),
            QStringLiteral("workspace"), QStringLiteral("packages"),  QStringLiteral("mcp_connections"),
            QStringLiteral("host_control")};
}

// Writes the values as they are, without clamping or repairing them, and leaves the key and the
// protected texts readable in the object it returns. A field added here needs its read in fromJson
// under the same key, or it is lost on the next load.
QJsonObject TovimbleSettings::toJson() const
{
    // Whole numbers are passed as doubles, which hold them exactly up to 2^53. Choices are stored
    // as their text and not as numbers, so reordering an enum does not change what a file means.
    QJsonObject json{
        {QStringLiteral("assistantName"), assistantName},
        {QStringLiteral("specialInstructions"), specialInstructions},
        {QStringLiteral("modelProvider"), toString(modelProvider)},
        {QStringLiteral("authMethod"), toString(authMethod)},
        {QStringLiteral("apiKey"), apiKey},
        {QStringLiteral("googleClientID"), googleClientID},
        {QStringLiteral("openAIClientID"), openAIClientID},
        {QStringLiteral("modelName"), modelName},
        {QStringLiteral("apiBaseURL"), apiBaseURL},
        {QStringLiteral("automationMode"), toString(automationMode)},
        {QStringLiteral("selfCritiqueMode"), toString(selfCritiqueMode)},
        {QStringLiteral("maxCritiqueIterations"), double(maxCritiqueIterations)},
        {QStringLiteral("critiquePassThreshold"), critiquePassThreshold},
        {QStringLiteral("verificationStrictness"), toString(verificationStrictness)},
        {QStringLiteral("maxVerificationReminders"), double(maxVerificationReminders)},
        {QStringLiteral("independenceLevel"), toString(independenceLevel)},
        {QStringLiteral("clarificationTurnsTotal"), double(clarificationTurnsTotal)},
        {QStringLiteral("clarificationAsksTotal"), double(clarificationAsksTotal)},
        {QStringLiteral("clarificationAnswersTotal"), double(clarificationAnswersTotal)},
        {QStringLiteral("enabledAppIDs"), QJsonArray::fromStringList(enabledAppIDs)},
        {QStringLiteral("fallbackModelName"), fallbackModelName},
        {QStringLiteral("maxTokensPerMessage"), double(maxTokensPerMessage)},
        {QStringLiteral("alwaysRequireApproval"), alwaysRequireApproval},
        {QStringLiteral("clipboardSyncEnabled"), clipboardSyncEnabled},
        {QStringLiteral("streamingEnabled"), streamingEnabled},
        {QStringLiteral("emailConfig"), emailConfig.toJson()},
        {QStringLiteral("calendarEnabled"), calendarEnabled},
        {QStringLiteral("hasCompletedSetup"), hasCompletedSetup},
        {QStringLiteral("localServerEnabled"), localServerEnabled},
        {QStringLiteral("localServerPort"), double(localServerPort)},
        {QStringLiteral("localServerAllowsNetwork"), localServerAllowsNetwork},
        {QStringLiteral("platformGateway"), platformGateway.toJson()},
        {QStringLiteral("memoryUpdateMode"), toString(memoryUpdateMode)},
        {QStringLiteral("groundingMode"), toString(groundingMode)},
        {QStringLiteral("compactionMode"), toString(compactionMode)},
        {QStringLiteral("compactionThreshold"), compactionThreshold},
        {QStringLiteral("whisperModel"), whisperModel},
        {QStringLiteral("whisperLanguage"), whisperLanguage},
        {QStringLiteral("terminalFontSize"), double(terminalFontSize)},
        {QStringLiteral("terminalColorScheme"), terminalColorScheme},
        {QStringLiteral("shareAPIKeyWithVM"), shareAPIKeyWithVM},
        {QStringLiteral("runInBackground"), runInBackground},
        {QStringLiteral("longRunningNotificationsEnabled"), longRunningNotificationsEnabled},
        {QStringLiteral("longRunningNotificationThreshold"), longRunningNotificationThreshold},
        {QStringLiteral("workspaceRoot"), workspaceRoot},
        {QStringLiteral("autoSaveChatsEnabled"), autoSaveChatsEnabled},
        {QStringLiteral("autoOrganizeEnabled"), autoOrganizeEnabled},
        {QStringLiteral("workspaceFolderBookmarks"), bytesArray(workspaceFolderBookmarks)},
        {QStringLiteral("autoBranchOnWrite"), autoBranchOnWrite},
        {QStringLiteral("collectTrainingData"), collectTrainingData},
        {QStringLiteral("autoTestNewSkills"), autoTestNewSkills},
        {QStringLiteral("selfLearningEnabled"), selfLearningEnabled},
        {QStringLiteral("selfLearningTriggerThreshold"), double(selfLearningTriggerThreshold)},
        {QStringLiteral("selfLearningMaxSkills"), double(selfLearningMaxSkills)},
        {QStringLiteral("selfLearningAutoEvolve"), selfLearningAutoEvolve},
        {QStringLiteral("selfLearningRequireValidation"), selfLearningRequireValidation},
        {QStringLiteral("fastModeEnabled"), fastModeEnabled},
        {QStringLiteral("fastModeDefaultTeamSize"), double(fastModeDefaultTeamSize)},
        {QStringLiteral("agentNetworkEnabled"), agentNetworkEnabled},
        {QStringLiteral("agentNetworkPeers"), peersArray(agentNetworkPeers)},
        {QStringLiteral("hostControlAllowedBundleIDs"), QJsonArray::fromStringList(hostControlAllowedBundleIDs)},
        {QStringLiteral("perConversationBudgetUSD"), perConversationBudgetUSD},
        {QStringLiteral("dailyBudgetUSD"), dailyBudgetUSD},
        {QStringLiteral("monthlyBudgetUSD"), monthlyBudgetUSD},
        {QStringLiteral("onBudgetExceeded"), toString(onBudgetExceeded)},
    };
    // Left out while setup has not been completed, so a missing key is read back as no date.
    if (setupCompletedAt)
        json.insert(QStringLiteral("setupCompletedAt"), isoDateString(*setupCompletedAt));
    // Only once a calendar server is named: older files stay as they were.
    if (!calendarServerURL.isEmpty()) {
        // The server and its username travel together: a username without a server is not written.
        json.insert(QStringLiteral("calendarServerURL"), calendarServerURL);
        json.insert(QStringLiteral("calendarUsername"), calendarUsername);
    }
    return json;
}

// Begins with a default-constructed object and reads each field over it, so an older file that
// lacks newer keys still loads. Numbers outside their ranges are not corrected here; callers that
// need them in range use normalized on the result.
TovimbleSettings TovimbleSettings::fromJson(const QJsonObject& json, QStringList* problems)
{
    TovimbleSettings s;
    JsonFieldReader r(json, QString(), problems);
    r.text("assistantName", s.assistantName);
    r.text("specialInstructions", s.specialInstructions);
    // The provider has to be known before the sign-in method is read, because the fallback just
    // below asks whether it is local.
    r.enumeration("modelProvider", s.modelProvider, modelProviderFromString);
    // A local server saved without its sign-in method needs none.
    if (!json.contains(QStringLiteral("authMethod")) && isLocal(s.modelProvider))
        s.authMethod = AuthMethod::none;
    // A method stored in the file still takes precedence over that fallback, which applies only
    // when the key is absent.
    r.enumeration("authMethod", s.authMethod, authMethodFromString);
    r.text("apiKey", s.apiKey);
    r.text("googleClientID", s.googleClientID);
    r.text("openAIClientID", s.openAIClientID);
    r.text("modelName", s.modelName);
    r.text("apiBaseURL", s.apiBaseURL);
    r.enumeration("automationMode", s.automationMode, automationModeFromString);
    r.enumeration("selfCritiqueMode", s.selfCritiqueMode, selfCritiqueModeFromString);
    // Stored limits come in unchecked: a 9 here stays 9 until normalized brings it down to 5.
    r.integer("maxCritiqueIterations", s.maxCritiqueIterations);
    r.real("critiquePassThreshold", s.critiquePassThreshold);
    r.enumeration("verificationStrictness", s.verificationStrictness, verificationStrictnessFromString);
    r.integer("maxVerificationReminders", s.maxVerificationReminders);
    r.enumeration("independenceLevel", s.independenceLevel, independenceLevelFromString);
    r.integer("clarificationTurnsTotal", s.clarificationTurnsTotal);
    r.integer("clarificationAsksTotal", s.clarificationAsksTotal);
    r.integer("clarificationAnswersTotal", s.clarificationAnswersTotal);
    r.textList("enabledAppIDs", s.enabledAppIDs);
    r.text("fallbackModelName", s.fallbackModelName);
    r.integer("maxTokensPerMessage", s.maxTokensPerMessage);
    r.flag("alwaysRequireApproval", s.alwaysRequireApproval);
    r.flag("clipboardSyncEnabled", s.clipboardSyncEnabled);
    r.flag("streamingEnabled", s.streamingEnabled);
    // The nested reader gets the same problem list and the path of its object, so what it reports
    // lands beside the other problems and names its place.
    r.object("emailConfig", s.emailConfig, [problems](const QJsonObject& object, const QString& path) {
        return EmailAccountConfig::fromJson(object, problems, path);
    });
    r.flag("calendarEnabled", s.calendarEnabled);
    // Written only once a calendar server is named.
    if (json.contains(QLatin1String("calendarServerURL"))) {
        // Mirrors toJson: the username is looked at only when the server's key is there.
        r.text("calendarServerURL", s.calendarServerURL);
        r.text("calendarUsername", s.calendarUsername);
    }
    r.flag("hasCompletedSetup", s.hasCompletedSetup);
    r.optionalDate("setupCompletedAt", s.setupCompletedAt);
    r.flag("localServerEnabled", s.localServerEnabled);
    r.port("localServerPort", s.localServerPort);
    r.flag("localServerAllowsNetwork", s.localServerAllowsNetwork);
    r.object("platformGateway", s.platformGateway, [problems](const QJsonObject& object, const QString& path) {
        return PlatformGatewaySettings::fromJson(object, problems, path);
    });
    r.enumeration("memoryUpdateMode", s.memoryUpdateMode, memoryUpdateModeFromString);
    r.enumeration("groundingMode", s.groundingMode, groundingModeFromString);
    r.enumeration("compactionMode", s.compactionMode, compactionModeFromString);
    r.real("compactionThreshold", s.compactionThreshold);
    r.text("whisperModel", s.whisperModel);
    r.text("whisperLanguage", s.whisperLanguage);
    r.integer("terminalFontSize", s.terminalFontSize);
    r.text("terminalColorScheme", s.terminalColorScheme);
    r.flag("shareAPIKeyWithVM", s.shareAPIKeyWithVM);
    r.flag("runInBackground", s.runInBackground);
    r.flag("longRunningNotificationsEnabled", s.longRunningNotificationsEnabled);
    r.real("longRunningNotificationThreshold", s.longRunningNotificationThreshold);
    r.text("workspaceRoot", s.workspaceRoot);
    r.flag("autoSaveChatsEnabled", s.autoSaveChatsEnabled);
    r.flag("autoOrganizeEnabled", s.autoOrganizeEnabled);
    // The strict decoding in bytesElement decides, entry by entry, what counts as a bookmark.
    r.list("workspaceFolderBookmarks", s.workspaceFolderBookmarks, bytesElement);
    r.flag("autoBranchOnWrite", s.autoBranchOnWrite);
    r.flag("collectTrainingData", s.collectTrainingData);
    r.flag("autoTestNewSkills", s.autoTestNewSkills);
    r.flag("selfLearningEnabled", s.selfLearningEnabled);
    r.integer("selfLearningTriggerThreshold", s.selfLearningTriggerThreshold);
    r.integer("selfLearningMaxSkills", s.selfLearningMaxSkills);
    r.flag("selfLearningAutoEvolve", s.selfLearningAutoEvolve);
    r.flag("selfLearningRequireValidation", s.selfLearningRequireValidation);
    r.flag("fastModeEnabled", s.fastModeEnabled);
    r.integer("fastModeDefaultTeamSize", s.fastModeDefaultTeamSize);
    r.flag("agentNetworkEnabled", s.agentNetworkEnabled);
    // Peers without a usable id are dropped; the others keep what they have.
    r.list("agentNetworkPeers", s.agentNetworkPeers, [problems](const QJsonValue& element, const QString& path) {
        // An element that is not an object yields nothing and so is treated like a peer without an
        // id.
        return element.isObject() ? AgentNetworkPeerConfig::fromJson(element.toObject(), problems, path) : std::nullopt;
    });
    r.textList("hostControlAllowedBundleIDs", s.hostControlAllowedBundleIDs);
    r.real("perConversationBudgetUSD", s.perConversationBudgetUSD);
    r.real("dailyBudgetUSD", s.dailyBudgetUSD);
    r.real("monthlyBudgetUSD", s.monthlyBudgetUSD);
    r.enumeration("onBudgetExceeded", s.onBudgetExceeded, budgetExceededActionFromString);
    // Stays behind the reads, once the known keys have been asked for. A new field's read belongs
    // above this line.
    r.reportUnknownKeys();
    return s;
}

// Returns a corrected copy and leaves this object alone, so the caller must use the result.
// Running it again on that result changes nothing more.
TovimbleSettings TovimbleSettings::normalized() const
{
    TovimbleSettings s = *this;
    // Trimmed before the test, so a name of blanks only also falls back to the default.
    s.assistantName = s.assistantName.trimmed();
    if (s.assistantName.isEmpty())
        s.assistantName = QStringLiteral("Tovimble");
    // Blanks around a pasted key, model name or address are dropped, since they are no part of the
    // value.
    s.apiKey = s.apiKey.trimmed();
    s.modelName = s.modelName.trimmed();
    s.apiBaseURL = s.apiBaseURL.trimmed();
    // 500 is raised to 1024 and 200000 lowered to 128000; values between stay as they are.
    s.maxTokensPerMessage = std::clamp<qint64>(s.maxTokensPerMessage, 1024, 128000);
    // Zero is a valid setting here and is kept; a negative number becomes 0.
    s.maxCritiqueIterations = std::clamp<qint64>(s.maxCritiqueIterations, 0, 5);
    // NaN needs its own test: every comparison with it is false, so the clamp would hand it back
    // unchanged. Otherwise 12.5 becomes 10.0 and -1 becomes 0.0.
    s.critiquePassThreshold = std::isnan(s.critiquePassThreshold) ? 0.0 : std::clamp(s.critiquePassThreshold, 0.0, 10.0);
    // Same rule with a higher ceiling: 8 becomes 6, and 0 stays.
    s.maxVerificationReminders = std::clamp<qint64>(s.maxVerificationReminders, 0, 6);

    // "tiny" and "base" are no longer kept as choices and move to "small", as does a blank. Other
    // names, such as "medium", pass through without a check.
    if (s.whisperModel == QLatin1String("tiny") || s.whisperModel == QLatin1String("base")
        || s.whisperModel.trimmed().isEmpty())
        s.whisperModel = QStringLiteral("small");
    // An unsupported language such as "fr" falls back to empty, which stands for automatic. An
    // accepted one keeps its own spelling, so " EN " is not rewritten.
    if (!isSupportedSpeechLanguage(s.whisperLanguage))
        s.whisperLanguage.clear();

    // "images" was the old name of the preview app; the workspace is always
    // offered. Host control is not: the person may turn it off.
    const qsizetype images = s.enabledAppIDs.indexOf(QStringLiteral("images"));
    // Replaced in place, so the app keeps its position in the list.
    if (images >= 0)
        s.enabledAppIDs[images] = QStringLiteral("preview");
    // Added at the end when missing; a workspace already in the list keeps its place.
    if (!s.enabledAppIDs.contains(QStringLiteral("workspace")))
        s.enabledAppIDs.append(QStringLiteral("workspace"));
    // Must follow the renaming, which can produce a second "preview": files, preview, images
    // becomes files, preview, preview, and then files, preview once the later copy goes. The first
    // of each id stays, so the order holds.
    s.enabledAppIDs.removeDuplicates();
    return s;
}

// Says whether the settings are complete enough to try the provider, not whether the key or the
// server works.
bool TovimbleSettings::isProviderConfigured() const
{
    // Without a provider a leftover key or address counts for nothing.
    if (modelProvider == ModelProvider::none)
        return false;
    switch (authMethod) {
    case AuthMethod::apiKey:
        // Trimmed here as well, because this may be asked of settings that have not been through
        // normalized.
        return !apiKey.trimmed().isEmpty();
    case AuthMethod::oauth:
        // Asks whether the provider offers this way of signing in, not whether anyone has signed
        // in.
        return supportsOAuth(modelProvider);
    case AuthMethod::none:
        return isLocal(modelProvider) || isOwnServerAddress(effectiveAPIBaseURL());
    }
    // Reached only if the method holds none of the values handled above.
    return false;
}

// Empty text means there is no problem. It rests on isProviderConfigured, so the message and the
// yes-or-no answer cannot disagree; a new condition belongs there, with its wording here.
QString TovimbleSettings::providerProblem() const
{
    if (isProviderConfigured())
        return QString();
    // Handled before the name is looked up, as there is no provider to put into the sentence.
    if (modelProvider == ModelProvider::none)
        return QStringLiteral("No model provider is set up. Choose one in Settings → Model.");
    const QString name = displayName(modelProvider);
    // From here on the check above has failed, so the method alone tells the reason: a blank key,
    // or a provider without sign-in.
    switch (authMethod) {
    case AuthMethod::apiKey:
        return QStringLiteral("%1 has no API key. Add it in Settings → Model.").arg(name);
    case AuthMethod::oauth:
        return QStringLiteral("%1 has no sign-in. Choose an API key in Settings → Model.").arg(name);
    case AuthMethod::none:
        // No credential was chosen, yet the provider is not local and the address is not one's
        // own; the general message below fits this case.
        break;
    }
    return QStringLiteral("%1 needs an API key or a sign-in. Add one in Settings → Model.").arg(name);
}

QString TovimbleSettings::effectiveAPIBaseURL() const
{
    // An address of blanks only counts as unset and gives way to the provider's default.
    // isProviderConfigured goes through this as well, so it judges the address that applies and
    // not the raw field.
    return trimmedNonEmpty(apiBaseURL).value_or(defaultBaseURL(modelProvider));
}

QString TovimbleSettings::effectiveModelName() const
{
    // Same rule for the model: the person's choice if there is one, else the provider's default.
    return trimmedNonEmpty(modelName).value_or(defaultModelName(modelProvider));
}

QString TovimbleSettings::maxTokensFieldName() const
{
    // Decided by the provider and not by the address or model, so another provider that speaks the
    // same protocol gets "max_tokens".
    return modelProvider == ModelProvider::openAI ? QStringLiteral("max_completion_tokens")
                                                  : QStringLiteral("max_tokens");
}

bool TovimbleSettings::shouldStream() const
{
    // The stored preference is left as it is; it simply has no effect while no provider is chosen.
    return streamingEnabled && modelProvider != ModelProvider::none;
}

std::array<TovimbleSettings::ProtectedText, 7> TovimbleSettings::protectedTexts()
{
    // Each path names a field, with a dot for one inside the email settings, beside a pointer to
    // its text in this object. Writing through a pointer changes these settings, and a copy needs
    // a call of its own. The pointers end with the object. An added entry also needs the array's
    // size raised, here and in the declaration.
    return {{
        {"specialInstructions", &specialInstructions},
        {"googleClientID", &googleClientID},
        {"openAIClientID", &openAIClientID},
        {"apiBaseURL", &apiBaseURL},
        {"emailConfig.imapHost", &emailConfig.imapHost},
        {"emailConfig.smtpHost", &emailConfig.smtpHost},
        {"emailConfig.username", &emailConfig.username},
    }};
}
