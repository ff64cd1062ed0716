#pragma once

#include "integrations/EmailAccountConfig.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <array>
#include <optional>

// The mail providers a person can pick when connecting the e-mail
// account, in picker order. The one table of what each preset means: the
// settings window's e-mail section and the agent's connection tool both
// build their account records from it.
enum class EmailProviderPreset { gmail, outlook, yahoo, icloud, custom };

struct EmailProviderPresetInfo {
    EmailProviderPreset preset;
    QString rawValue;     // "gmail", …
    QString displayName;  // "Gmail", …
    QString imapHost;     // empty for custom: the person gives it
    qint64 imapPort;
    QString smtpHost;
    qint64 smtpPort;
    QUrl appPasswordURL;  // empty when the provider has no app-password page
    QString appPasswordButtonLabel;
    QString helpText;
    QStringList guideSteps;  // empty without an app-password page
};

QString toString(EmailProviderPreset preset);  // the raw value
// Exact, case-sensitive raw value; nothing for any other text.
std::optional<EmailProviderPreset> emailProviderPresetFromString(QStringView text);
const std::array<EmailProviderPreset, 5>& allEmailProviderPresets();

const EmailProviderPresetInfo& emailProviderPresetInfo(EmailProviderPreset preset);
// True exactly for the presets with an app-password page (Gmail, Yahoo,
// iCloud); they ask for an app password rather than the account's own.
bool hasAppPasswordPage(EmailProviderPreset preset);

// What the person fills in beyond the address; only the custom preset
// reads it. An unset port takes the custom preset's default (993, 465).
struct EmailCustomServer {
    QString imapHost;
    std::optional<qint64> imapPort;
    QString smtpHost;
    std::optional<qint64> smtpPort;
    bool useTLS = true;
};

// The account record for `address` (trimmed) with the preset's hosts and
// ports, TLS on; the custom preset takes hosts (trimmed), ports and the TLS
// flag from `custom`.
EmailAccountConfig emailAccountConfig(EmailProviderPreset preset, const QString& address,
                                      const EmailCustomServer& custom = {});
