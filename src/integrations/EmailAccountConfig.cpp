/*
 * Converts the e-mail account record to and from JSON, and derives from the TLS flag and the port
 * how each connection is protected. The keys written and read must stay the same, or a saved field
 * falls back to its default on loading.
 */
#include "integrations/EmailAccountConfig.h"

#include "core/JsonFields.h"

QJsonObject EmailAccountConfig::toJson() const
{
    return QJsonObject{
        {QStringLiteral("imapHost"), imapHost},
        {QStringLiteral("imapPort"), double(imapPort)},
        {QStringLiteral("smtpHost"), smtpHost},
        {QStringLiteral("smtpPort"), double(smtpPort)},
        {QStringLiteral("username"), username},
        {QStringLiteral("useTLS"), useTLS},
    };
}

EmailAccountConfig EmailAccountConfig::fromJson(const QJsonObject& json, QStringList* problems, const QString& path)
{
    // Starts from the struct's defaults, which stay wherever the reader finds nothing usable.
    EmailAccountConfig config;
    JsonFieldReader reader(json, path, problems);
    reader.text("imapHost", config.imapHost);
    reader.integer("imapPort", config.imapPort);
    reader.text("smtpHost", config.smtpHost);
    reader.integer("smtpPort", config.smtpPort);
    reader.text("username", config.username);
    reader.flag("useTLS", config.useTLS);
    reader.reportUnknownKeys();
    return config;
}

bool EmailAccountConfig::isConfigured() const
{
    return !imapHost.isEmpty() && !smtpHost.isEmpty() && !username.isEmpty();
}

MailTransportSecurity EmailAccountConfig::imapSecurity() const
{
    if (!useTLS)
        return MailTransportSecurity::none;
    // Only 143 upgrades: 993 and an unusual port such as 1143 both give implicitTLS.
    return imapPort == 143 ? MailTransportSecurity::startTLS : MailTransportSecurity::implicitTLS;
}

MailTransportSecurity EmailAccountConfig::smtpSecurity() const
{
    if (!useTLS)
        return MailTransportSecurity::none;
    return smtpPort == 587 || smtpPort == 25 ? MailTransportSecurity::startTLS : MailTransportSecurity::implicitTLS;
}

bool isUsableMailPort(qint64 port)
{
    // The 64-bit parameter matters: cut to 16 bits first, 70000 would become 4464 and pass.
    return port >= 1 && port <= 65535;
}
