#include "settings/PlatformGatewaySettings.h"

#include "core/JsonFields.h"

#include <QJsonArray>

QJsonObject PlatformGatewaySettings::toJson() const
{
    QJsonObject allowed;
    for (auto it = allowedUserIDs.constBegin(); it != allowedUserIDs.constEnd(); ++it)
        allowed.insert(it.key(), QJsonArray::fromStringList(it.value()));
    return QJsonObject{
        {QStringLiteral("isEnabled"), isEnabled},
        {QStringLiteral("enabledPlatforms"), QJsonArray::fromStringList(enabledPlatforms)},
        {QStringLiteral("tunnelEnabled"), tunnelEnabled},
        {QStringLiteral("allowedUserIDs"), allowed},
        {QStringLiteral("whatsAppVerifyToken"), whatsAppVerifyToken},
    };
}

PlatformGatewaySettings PlatformGatewaySettings::fromJson(const QJsonObject& json, QStringList* problems,
                                                          const QString& path)
{
    PlatformGatewaySettings settings;
    JsonFieldReader reader(json, path, problems);
    reader.flag("isEnabled", settings.isEnabled);
    reader.textList("enabledPlatforms", settings.enabledPlatforms);
    reader.flag("tunnelEnabled", settings.tunnelEnabled);
    reader.object("allowedUserIDs", settings.allowedUserIDs,
                  [problems](const QJsonObject& lists, const QString& listsPath) {
                      QMap<QString, QStringList> allowed;
                      JsonFieldReader listReader(lists, listsPath, problems);
                      for (const QString& platform : lists.keys()) {
                          QStringList users;
                          if (listReader.textList(platform.toUtf8().constData(), users))
                              allowed.insert(platform, users);
                      }
                      return allowed;
                  });
    reader.text("whatsAppVerifyToken", settings.whatsAppVerifyToken);
    reader.reportUnknownKeys();
    return settings;
}
