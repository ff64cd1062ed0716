#include "core/JsonFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <unistd.h>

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
    return writeFileAtomically(
        path,
        [&bytes](QIODevice& file, QString* writeError) {
            if (file.write(bytes) == bytes.size())
                return true;
            *writeError = file.errorString();
            return false;
        },
        error);
}

bool writeFileAtomically(const QString& path, const FileContentWriter& writeContent, QString* error)
{
    const auto fail = [&](const QString& what, const QString& reason) {
        if (error)
            *error = what.arg(path, reason);
        return false;
    };
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot open %1 for writing: %2"), file.errorString());
    // Only the owner reads the app's files; an existing file's wider mode
    // is narrowed too. A file system without modes (FAT) refuses, and the
    // document is still saved.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A small document stays in QFileDevice's buffer until the flush, and
    // QSaveFile::commit() renames the temporary file even when that flush
    // failed (a full disk): so the write and the flush are checked here.
    QString writeError;
    if (!writeContent(file, &writeError) || !file.flush()) {
        const QString reason = writeError.isEmpty() ? file.errorString() : writeError;
        file.cancelWriting();
        return fail(QStringLiteral("cannot write %1: %2"), reason);
    }
    if (::fsync(file.handle()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return fail(QStringLiteral("cannot write %1: %2"), reason);
    }
    if (!file.commit())
        return fail(QStringLiteral("cannot save %1: %2"), file.errorString());
    return true;
}

int removeStaleWriteTemporaries(const QString& folder, const QString& targetPattern)
{
    const QRegularExpression temporary(
        QRegularExpression::anchoredPattern(QStringLiteral("(?:%1)\\.[A-Za-z]{6}").arg(targetPattern)));
    const QDateTime staleBefore = QDateTime::currentDateTimeUtc().addSecs(-60);
    const QDir dir(folder);
    int removed = 0;
    for (const QString& name : dir.entryList({QStringLiteral("*.??????")}, QDir::Files | QDir::Hidden)) {
        if (!temporary.match(name).hasMatch())
            continue;
        const QString path = dir.filePath(name);
        if (QFileInfo(path).lastModified().toUTC() <= staleBefore && QFile::remove(path))
            ++removed;
    }
    return removed;
}

QString undecodableCopyPath(const QString& path)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString copyPath = path + QStringLiteral(".undecodable-") + stamp;
    for (int n = 2; QFile::exists(copyPath); ++n)
        copyPath = path + QStringLiteral(".undecodable-%1-%2").arg(stamp).arg(n);
    return copyPath;
}

bool removeUndecodableCopies(const QString& path)
{
    const QFileInfo file(path);
    const QRegularExpression copy(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(file.fileName()) + QStringLiteral("\\.undecodable-\\d{8}-\\d{6}(?:-\\d+)?")));
    const QDir dir = file.dir();
    bool removedAll = true;
    for (const QString& name : dir.entryList({file.fileName() + QStringLiteral(".undecodable-*")}, QDir::Files | QDir::Hidden)) {
        if (copy.match(name).hasMatch() && !QFile::remove(dir.filePath(name)))
            removedAll = false;
    }
    return removedAll;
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
