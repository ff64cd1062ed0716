/*
 * Names, lists, writes and reads the JSON files of the conversations folder, and tells whether a
 * file is still the version that something was derived from. Writing streams a Conversation
 * straight to text through IndentedJsonWriter, while reading goes through QJsonDocument and
 * Conversation::fromJson. Stamps taken from a path, a listing or an open file are all built by one
 * helper, so they can be compared with each other. A file or folder that cannot be read gives an
 * empty result, or false from the version check.
 */
#include "conversation/ConversationFile.h"

#include "core/IndentedJsonWriter.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/UuidText.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

FileStamp stampOf(const struct stat& info)
{
    // The seconds are widened to 64 bits before the multiplication, which would overflow in 32.
    // For example, 1700000000 s and 5 ns give 1700000000000000005.
    return {qint64(info.st_size), qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, quint64(info.st_ino)};
}

// The fields below are those of the records' toJson, in the sorted order
// QJsonObject gives them: a field added there is added here too (the tests
// compare the two texts).
void writeFileMetadata(IndentedJsonWriter& json, const MessageMetadata& metadata)
{
    json.beginObject();
    json.optionalField("appUsed"_L1, metadata.appUsed);
    json.optionalField("author"_L1, metadata.author);
    json.optionalField("cacheCreationInputTokens"_L1, metadata.cacheCreationInputTokens);
    json.optionalField("cacheReadInputTokens"_L1, metadata.cacheReadInputTokens);
    json.optionalField("costUSD"_L1, metadata.costUSD);
    json.optionalField("groundingNote"_L1, metadata.groundingNote);
    json.optionalField("groundingStatus"_L1, metadata.groundingStatus);
    json.optionalField("healingNote"_L1, metadata.healingNote);
    // A list that is present but empty still writes its key; only an absent one leaves it out.
    if (metadata.imageAttachments) {
        json.key("imageAttachments"_L1);
        json.beginArray();
        for (const ImageAttachment& image : *metadata.imageAttachments)
            json.value(image.toJson());
        json.endArray();
    }
    json.optionalField("inputTokens"_L1, metadata.inputTokens);
    json.optionalField("latencyMs"_L1, metadata.latencyMs);
    json.optionalField("modelUsed"_L1, metadata.modelUsed);
    json.optionalField("outputTokens"_L1, metadata.outputTokens);
    json.optionalField("platformMessageID"_L1, metadata.platformMessageID);
    json.optionalField("sourcePlatform"_L1, metadata.sourcePlatform);
    json.optionalField("stopReason"_L1, metadata.stopReason);
    json.optionalField("tokensUsed"_L1, metadata.tokensUsed);
    json.optionalField("wasShadow"_L1, metadata.wasShadow);
    json.endObject();
}

void writeFileMessage(IndentedJsonWriter& json, const AssistantMessage& message)
{
    json.beginObject();
    json.field("id"_L1, uuidText(message.id));
    if (message.metadata) {
        json.key("metadata"_L1);
        writeFileMetadata(json, *message.metadata);
    }
    json.field("role"_L1, toString(message.role));
    json.field("text"_L1, message.text);
    json.field("timestamp"_L1, isoDateStringWholeSeconds(message.timestamp));
    // As with the attachments, an empty list of calls keeps its key, so the text can tell it from
    // no list at all.
    if (message.toolCalls) {
        json.key("toolCalls"_L1);
        json.beginArray();
        for (const ToolCall& call : *message.toolCalls)
            json.value(call.toJson());
        json.endArray();
    }
    if (message.toolResult)
        json.field("toolResult"_L1, message.toolResult->toJson());
    json.endObject();
}

} // namespace

QString conversationFileName(const QUuid& conversationID)
{
    // The search index keys its rows by this name and compares them with the names in the folder
    // listing, so both must agree to the letter.
    return uuidText(conversationID) + QStringLiteral(".json");
}

const QString& conversationFileNamePattern()
{
    // Built once, at the first call, so the returned reference stays valid. The pattern has no
    // anchors: whether a longer name that contains a match counts depends on how it is applied.
    static const QString pattern =
        QStringLiteral("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\.json");
    return pattern;
}

std::optional<FileStamp> fileStamp(const QString& path)
{
    struct stat info;
    // A missing path and one that is not a regular file, such as a directory, both give nothing;
    // links are followed.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return stampOf(info);
}

quint32 fileContentCheck(QByteArrayView bytes)
{
    // With a null buffer zlib returns its starting value, 0, which is therefore also the check of
    // empty input.
    uLong check = ::crc32(0L, Z_NULL, 0);
    // zlib takes at most a uInt at a time.
    for (qsizetype at = 0; at < bytes.size();) {
        // Each piece continues from the check so far, so splitting does not change the result. For
        // example, 2.5 GiB go in as 1, 1 and 0.5 GiB.
        const uInt piece = uInt(std::min<qsizetype>(bytes.size() - at, 1 << 30));
        check = ::crc32(check, reinterpret_cast<const Bytef*>(bytes.data() + at), piece);
        at += piece;
    }
    return quint32(check);
}

bool isSameVersion(const QString& path, const FileStamp& current, const FileStamp& known,
                   std::optional<quint32> knownCheck)
{
    // The usual case, settled without opening the file.
    if (current == known)
        return true;
    // Past this line only the inode differs. A default stamp, with size -1, never gets further
    // against a real file.
    if (!knownCheck || current.size != known.size || current.modifiedNs != known.modifiedNs)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    const QByteArray bytes = file.readAll();
    // The size is compared again because the file may have been replaced since it was stamped, or
    // the read may have stopped short.
    return bytes.size() == current.size && fileContentCheck(bytes) == *knownCheck;
}

QList<ConversationFileEntry> conversationFiles(const QString& dir)
{
    // The directory is read directly: one stat per entry, which a listing
    // needs anyway for the stamps.
    QList<ConversationFileEntry> entries;
    // A folder that does not exist lists as empty, just like one without conversations.
    DIR* folder = ::opendir(QFile::encodeName(dir).constData());
    if (!folder)
        return entries;
    // The descriptor belongs to the open folder and is closed with it, so it must not be closed
    // separately.
    const int folderFd = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const QString name = QFile::decodeName(entry->d_name);
        // Only the ending is tested, not the UUID pattern, so another visible .json file is listed
        // too. The index's own search.db is left out.
        if (name.startsWith(QLatin1Char('.')) || !name.endsWith(QLatin1String(".json")))
            continue;
        struct stat info;
        // Links are followed, as for any other reader of the folder.
        if (::fstatat(folderFd, entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode))
            continue;
        entries.append({name, stampOf(info)});
    }
    ::closedir(folder);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const ConversationFileEntry& a, const ConversationFileEntry& b) { return a.name < b.name; });
    return entries;
}

QStringList conversationFilePaths(const QString& dir)
{
    const QDir folder(dir);
    QStringList paths;
    // Keeps the listing's order. The paths are absolute only if the given folder is.
    for (const ConversationFileEntry& entry : conversationFiles(dir))
        paths << folder.filePath(entry.name);
    return paths;
}

QByteArray encodeConversationFile(const Conversation& conversation)
{
    // The text of encodeJson(conversation.toJson()), written directly: a
    // long conversation is saved after every message. The file format has
    // every "/" as "\/".
    IndentedJsonWriter json(true, 1024 + conversation.messages.size() * 512);
    json.beginObject();
    if (conversation.collaborationSession)
        json.field("collaborationSession"_L1, conversation.collaborationSession->toJson());
    if (conversation.compactedHistory) {
        json.key("compactedHistory"_L1);
        json.beginArray();
        for (const CompactedSegment& segment : *conversation.compactedHistory)
            json.value(segment.toJson());
        json.endArray();
    }
    json.field("createdAt"_L1, isoDateStringWholeSeconds(conversation.createdAt));
    json.optionalField("folderName"_L1, conversation.folderName);
    if (conversation.forkedFromMessageID)
        json.field("forkedFromMessageID"_L1, uuidText(*conversation.forkedFromMessageID));
    json.field("id"_L1, uuidText(conversation.id));
    json.field("isPinned"_L1, conversation.isPinned);
    // Unlike the optional keys, this one is written even when there are no messages.
    json.key("messages"_L1);
    json.beginArray();
    for (const AssistantMessage& message : conversation.messages)
        writeFileMessage(json, message);
    json.endArray();
    if (conversation.parentID)
        json.field("parentID"_L1, uuidText(*conversation.parentID));
    json.field("privacy"_L1, toString(conversation.privacy));
    if (conversation.profileID)
        json.field("profileID"_L1, uuidText(*conversation.profileID));
    json.optionalField("sourcePlatform"_L1, conversation.sourcePlatform);
    json.field("title"_L1, conversation.title);
    json.field("updatedAt"_L1, isoDateStringWholeSeconds(conversation.updatedAt));
    json.endObject();
    return json.take();
}

std::optional<Conversation> readConversationFile(const QString& path, QString* error, int* leftOutMessages,
                                                 FileStamp* stamp, quint32* contentCheck)
{
    QFile file(path);
    // Unbuffered: readAll then reads straight into its result.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    // Taken from the open descriptor, not the path: if a save replaces the file meanwhile, the
    // stamp still belongs to the bytes read below. When fstat fails, the caller's value stays as
    // it was.
    if (stamp) {
        struct stat info;
        if (::fstat(file.handle(), &info) == 0)
            *stamp = stampOf(info);
    }
    const QByteArray bytes = file.readAll();
    // Set before parsing, so the caller gets it even for a file that does not decode.
    if (contentCheck)
        *contentCheck = fileContentCheck(bytes);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return std::nullopt;
    }
    try {
        // A document whose top level is not an object arrives here as an empty object, so fromJson
        // decides what becomes of it.
        return Conversation::fromJson(document.object(), leftOutMessages);
    } catch (const JsonDecodeError& decodeError) {
        // Only decoding errors become a message here; other exceptions pass on to the caller.
        if (error)
            *error = decodeError.message();
        return std::nullopt;
    }
}
