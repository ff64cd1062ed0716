#include "core/JsonFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

QByteArray encodeJson(const QJsonValue& value)
{
    // QJsonObject keeps its keys sorted, so the indented form is key-sorted.
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented);
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented);
}

bool writeJsonFile(const QString& path, const QJsonValue& value, QString* error)
{
    if (!value.isObject() && !value.isArray()) {
        if (error)
            *error = QStringLiteral("only a JSON object or array can be written to %1").arg(path);
        return false;
    }
    return writeFileAtomically(path, encodeJson(value), error);
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = QStringLiteral("cannot open %1 for writing: %2").arg(path, file.errorString());
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        if (error)
            *error = QStringLiteral("cannot save %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

QString undecodableCopyPath(const QString& path)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString copyPath = path + QStringLiteral(".undecodable-") + stamp;
    for (int n = 2; QFile::exists(copyPath); ++n)
        copyPath = path + QStringLiteral(".undecodable-%1-%2").arg(stamp).arg(n);
    return copyPath;
}

JsonReadResult readJsonFile(const QString& path)
{
    JsonReadResult result;
    QFile file(path);
    if (!file.exists()) {
        result.status = JsonReadResult::Status::missing;
        result.error = QStringLiteral("%1 does not exist").arg(path);
        return result;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        result.status = JsonReadResult::Status::unreadable;
        result.error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return result;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        result.status = JsonReadResult::Status::unreadable;
        result.error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return result;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        result.status = JsonReadResult::Status::malformed;
        result.error = QStringLiteral("%1 is not valid JSON at offset %2: %3")
                           .arg(path)
                           .arg(parseError.offset)
                           .arg(parseError.errorString());
        return result;
    }
    result.status = JsonReadResult::Status::ok;
    result.value = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    return result;
}
