#include "conversation/ConversationFile.h"

#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/UuidText.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

QString conversationFileName(const QUuid& conversationID)
{
    return uuidText(conversationID) + QStringLiteral(".json");
}

QStringList conversationFilePaths(const QString& dir)
{
    const QDir folder(dir);
    QStringList paths;
    // Hidden entries are left out unless QDir::Hidden is asked for.
    const QStringList names = folder.entryList(QDir::Files, QDir::Name);
    for (const QString& name : names) {
        if (name.endsWith(QLatin1String(".json")))
            paths << folder.filePath(name);
    }
    return paths;
}

QByteArray encodeConversationFile(const Conversation& conversation)
{
    QByteArray bytes = encodeJson(conversation.toJson());
    // A "/" can only stand inside a JSON string, and the encoder never
    // escapes it, so each one becomes "\/" as the file format has it.
    bytes.replace('/', "\\/");
    return bytes;
}

std::optional<Conversation> readConversationFile(const QString& path, QString* error, int* leftOutMessages)
{
    QFile file(path);
    // Unbuffered: readAll then reads straight into its result.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return std::nullopt;
    }
    try {
        return Conversation::fromJson(document.object(), leftOutMessages);
    } catch (const JsonDecodeError& decodeError) {
        if (error)
            *error = decodeError.message();
        return std::nullopt;
    }
}
