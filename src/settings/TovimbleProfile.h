#pragma once

#include "settings/ModelProvider.h"
#include "settings/SettingsEnumerations.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <optional>

// A saved provider-and-model profile; activating it copies its eight
// working fields (modelProvider to specialInstructions) into the settings.
// Identified by `id`; "profiles.json" holds a JSON array of them.
struct TovimbleProfile {
    QUuid id;
    QString name;
    QString colorHex;
    ModelProvider modelProvider = ModelProvider::none;
    AuthMethod authMethod = AuthMethod::apiKey;
    QString apiKey;  // kept in the keyring, blank in the file
    QString modelName;
    QString apiBaseURL;  // sealed in the file
    AutomationMode automationMode = AutomationMode::automate;
    SelfCritiqueMode selfCritiqueMode = SelfCritiqueMode::askToContinue;
    QString specialInstructions;  // sealed in the file
    QDateTime createdAt;
    std::optional<QDateTime> lastUsedAt;

    // A new profile: fresh id, created now (to the second, as stored),
    // never used.
    static TovimbleProfile make(const QString& name, const QString& colorHex, ModelProvider modelProvider,
                                AuthMethod authMethod, const QString& apiKey, const QString& modelName,
                                const QString& apiBaseURL, AutomationMode automationMode,
                                SelfCritiqueMode selfCritiqueMode, const QString& specialInstructions);

    QJsonObject toJson() const;
    // Field by field, as TovimbleSettings::fromJson. Nothing when there is
    // no usable `id`: a profile cannot be told apart, nor its key found,
    // without it. A missing name or colour takes "Profile" or "#C89B3C", a
    // missing creation date the time of reading.
    static std::optional<TovimbleProfile> fromJson(const QJsonObject& json, QStringList* problems = nullptr,
                                                   const QString& path = QStringLiteral("profile"));

    // The current time to the whole second, as dates are stored, so a
    // stamped profile reads back equal.
    static QDateTime stampNow();

    // "profile_" + the id as upper-case text: the keyring name of its key.
    QString keychainName() const;

    struct ProtectedText {
        const char* path;
        QString* text;
    };
    std::array<ProtectedText, 2> protectedTexts();

    bool operator==(const TovimbleProfile&) const = default;
};
