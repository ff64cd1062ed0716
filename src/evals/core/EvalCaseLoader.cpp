/*
 * Loads evaluation cases from the JSON files of a folder into one sorted list. Each accepted file
 * is read whole, then decoded as an array of cases or, failing that, as a single case. Decode
 * errors are caught per file and thrown again with the file's path and name, so callers of the
 * folder load get one error type for folder, read and decode problems.
 */
#include "evals/core/EvalCaseLoader.h"

#include "core/JsonDecoding.h"
#include "core/Text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// Case files are small; a larger file is not read into memory.
constexpr qint64 kMaxCaseFileBytes = 8 * 1024 * 1024;

// Parses the bytes again, this time keeping the parse error, so that invalid JSON is reported with
// its reason and offset.
EvalCase decodeOneCase(const QByteArray& bytes)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, QString(),
                              u"not valid JSON ("_s + parseError.errorString() + u" at offset "_s
                                  + QString::number(parseError.offset) + u')');
    }
    if (!document.isObject())
        throw JsonDecodeError(JsonDecodeError::Code::typeMismatch, QString(), u"expected an object"_s);
    return EvalCase::fromJson(document.object());
}

} // namespace

QList<EvalCase> EvalCaseLoader::decodeCases(const QByteArray& bytes)
{
    // The parse error is not asked for: invalid JSON gives a null document, which is no array, and
    // so reaches decodeOneCase, which reports it.
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isArray()) {
        try {
            return decodeJsonList<EvalCase>(document.array());
        } catch (const JsonDecodeError&) {
            // The one-case attempt's error is the one reported.
        }
    }
    return {decodeOneCase(bytes)};
}

QList<EvalCase> EvalCaseLoader::loadDirectory(const QString& folder)
{
    const QFileInfo folderInfo(folder);
    const QDir dir(folder);
    if (!folderInfo.isDir() || !dir.isReadable()) {
        throw EvalCaseLoaderError(EvalCaseLoaderErrorCode::directoryUnreadable, folder,
                                  u"Could not list eval cases at "_s + folder);
    }
    // Hidden entries are left out: QDir lists them only when asked.
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Unsorted);
    QList<EvalCase> cases;
    for (const QFileInfo& entry : entries) {
        // The suffix is what follows the last dot, so "a.b.JSON" is taken and "a.json.bak" is not.
        if (entry.suffix().toLower() != u"json"_s || entry.fileName().startsWith(u'.'))
            continue;
        QFile file(entry.filePath());
        QByteArray bytes;
        QString readError;
        // A non-empty readError marks failure for the whole chain. A folder gets this far only if
        // its own name ends in ".json", and it then fails the load. The size is tested before
        // opening, so an oversized file is never read.
        if (entry.isDir())
            readError = u"is a folder"_s;
        else if (entry.size() > kMaxCaseFileBytes)
            readError = u"larger than 8 MiB"_s;
        else if (!file.open(QIODevice::ReadOnly))
            readError = file.errorString();
        else {
            bytes = file.readAll();
            // readAll returns whatever it got before an error, so without this check a cut-off
            // file would go on to the decoder.
            if (file.error() != QFileDevice::NoError)
                readError = file.errorString();
        }
        if (!readError.isEmpty()) {
            throw EvalCaseLoaderError(EvalCaseLoaderErrorCode::fileUnreadable, entry.filePath(),
                                      u"Could not read "_s + entry.fileName() + u": "_s + readError);
        }
        // The first error leaves the function, and the cases gathered so far are dropped with it.
        try {
            cases += decodeCases(bytes);
        } catch (const JsonDecodeError& error) {
            throw EvalCaseLoaderError(EvalCaseLoaderErrorCode::decodeFailed, entry.filePath(),
                                      u"Could not decode "_s + entry.fileName() + u": "_s + error.message());
        }
    }
    // The folder was listed unsorted, so this sort sets the order. An absent category compares as
    // an empty string and comes first. Being stable, it keeps cases with equal category and name
    // in the order they were read, such as two from one array.
    std::stable_sort(cases.begin(), cases.end(), [](const EvalCase& a, const EvalCase& b) {
        const QString categoryA = a.category.value_or(QString());
        const QString categoryB = b.category.value_or(QString());
        if (categoryA != categoryB)
            return codePointLess(categoryA, categoryB);
        return codePointLess(a.name, b.name);
    });
    return cases;
}
