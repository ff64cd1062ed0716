/*
 * Keeps integer preferences in one JSON object on disk, reading the whole file for each lookup and
 * rewriting all of it for each change, with nothing cached in between.
 */
#include "core/Saturating.h"
#include "core/UserDefaults.h"

#include "core/AppSupportDirectory.h"
#include "core/JsonFile.h"
#include "core/Logging.h"

#include <QDir>
#include <QJsonObject>

namespace {

QString userDefaultsPath()
{
    return QDir(appSupportDirectory(QStringLiteral("v2"))).filePath(QStringLiteral("user-defaults.json"));
}

QJsonObject readUserDefaults()
{
    const JsonReadResult read = readJsonFile(userDefaultsPath());
    // JSON that holds something other than an object reads as an empty one too, so callers just
    // find the key absent.
    return read.ok() ? read.value.toObject() : QJsonObject();
}

}  // namespace

namespace UserDefaults {

int integer(const QString& key)
{
    const QJsonValue value = readUserDefaults().value(key);
    return exactInteger<int>(value).value_or(0);
}

void setInteger(const QString& key, int value)
{
    QJsonObject all = readUserDefaults();
    all.insert(key, value);
    QString error;
    if (!writeJsonFile(userDefaultsPath(), all, &error))
        qCWarning(lcStorage).noquote() << "UserDefaults: could not save" << key << "—" << error;
}

}  // namespace UserDefaults
