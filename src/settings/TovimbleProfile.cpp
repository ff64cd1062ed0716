/*
 * Creates profiles, turns them into JSON and reads them back. Dates are cut to the whole second
 * before they are stored, so a profile survives the round trip unchanged. Reading is lenient about
 * each field except the id, without which no profile comes back. The id also gives the keyring
 * name, and protectedTexts hands out the fields that are sealed in the file.
 */
#include "settings/TovimbleProfile.h"

#include "core/Color.h"
#include "core/IsoDate.h"
#include "core/JsonFields.h"
#include "core/UuidText.h"

QDateTime TovimbleProfile::stampNow()
{
    // The clock is read once, so the milliseconds taken off belong to the same instant:
    // 10:15:30.742 less 742 ms is 10:15:30.000.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return now.addMSecs(-now.time().msec());
}

TovimbleProfile TovimbleProfile::make(const QString& name, const QString& colorHex, ModelProvider modelProvider,
                                      AuthMethod authMethod, const QString& apiKey, const QString& modelName,
                                      const QString& apiBaseURL, AutomationMode automationMode,
                                      SelfCritiqueMode selfCritiqueMode, const QString& specialInstructions)
{
    // Filled by position, in the order the struct declares its members. A member added in the
    // middle there needs its value at the same place here.
    return TovimbleProfile{QUuid::createUuid(), name, colorHex, modelProvider, authMethod, apiKey, modelName,
                           apiBaseURL, automationMode, selfCritiqueMode, specialInstructions, stampNow(),
                           std::nullopt};
}

QJsonObject TovimbleProfile::toJson() const
{
    // The key and the protected texts go in just as the profile holds them; blanking and sealing
    // are not done here.
    QJsonObject json{
        {QStringLiteral("id"), uuidText(id)},
        {QStringLiteral("name"), name},
        {QStringLiteral("colorHex"), colorHex},
        {QStringLiteral("modelProvider"), toString(modelProvider)},
        {QStringLiteral("authMethod"), toString(authMethod)},
        {QStringLiteral("apiKey"), apiKey},
        {QStringLiteral("modelName"), modelName},
        {QStringLiteral("apiBaseURL"), apiBaseURL},
        {QStringLiteral("automationMode"), toString(automationMode)},
        {QStringLiteral("selfCritiqueMode"), toString(selfCritiqueMode)},
        {QStringLiteral("specialInstructions"), specialInstructions},
        {QStringLiteral("createdAt"), isoDateString(createdAt)},
    };
    // A profile never used has no such key at all, rather than a null.
    if (lastUsedAt)
        json.insert(QStringLiteral("lastUsedAt"), isoDateString(*lastUsedAt));
    return json;
}

std::optional<TovimbleProfile> TovimbleProfile::fromJson(const QJsonObject& json, QStringList* problems,
                                                         const QString& path)
{
    TovimbleProfile p;
    JsonFieldReader r(json, path, problems);
    // Comes first, so that a profile without an id is given up before the other fields are looked
    // at.
    if (!r.uuid("id", p.id)) {
        r.problem(QStringLiteral("\"%1\" without a usable id was dropped").arg(path));
        return std::nullopt;
    }
    // Fallbacks are set before the reads below, which replace them with what the JSON holds.
    p.name = QStringLiteral("Profile");
    p.colorHex = QString::fromLatin1(Color::accentGoldHex);
    p.createdAt = stampNow();
    r.text("name", p.name);
    r.text("colorHex", p.colorHex);
    // Must be read before the sign-in method, whose fallback below depends on the provider.
    r.enumeration("modelProvider", p.modelProvider, modelProviderFromString);
    // A local server saved without its sign-in method needs none.
    if (!json.contains(QStringLiteral("authMethod")) && isLocal(p.modelProvider))
        p.authMethod = AuthMethod::none;
    r.enumeration("authMethod", p.authMethod, authMethodFromString);
    r.text("apiKey", p.apiKey);
    r.text("modelName", p.modelName);
    r.text("apiBaseURL", p.apiBaseURL);
    r.enumeration("automationMode", p.automationMode, automationModeFromString);
    r.enumeration("selfCritiqueMode", p.selfCritiqueMode, selfCritiqueModeFromString);
    r.text("specialInstructions", p.specialInstructions);
    r.date("createdAt", p.createdAt);
    r.optionalDate("lastUsedAt", p.lastUsedAt);
    r.reportUnknownKeys();
    return p;
}

QString TovimbleProfile::keychainName() const
{
    // Built from the id and not the name, so renaming a profile does not lose its key.
    return QStringLiteral("profile_") + uuidText(id);
}

std::array<TovimbleProfile::ProtectedText, 2> TovimbleProfile::protectedTexts()
{
    // The pointers lead into this very profile: writing through them changes it, and they must not
    // outlive it.
    return {{{"apiBaseURL", &apiBaseURL}, {"specialInstructions", &specialInstructions}}};
}
