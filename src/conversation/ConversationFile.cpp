#include "conversation/ConversationFile.h"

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

namespace {

FileStamp stampOf(const struct stat& info)
{
    return {qint64(info.st_size), qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, quint64(info.st_ino)};
}

} // namespace

QString conversationFileName(const QUuid& conversationID)
{
    return uuidText(conversationID) + QStringLiteral(".json");
}

std::optional<FileStamp> fileStamp(const QString& path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return stampOf(info);
}

quint32 fileContentCheck(QByteArrayView bytes)
{
    uLong check = ::crc32(0L, Z_NULL, 0);
    // zlib takes at most a uInt at a time.
    for (qsizetype at = 0; at < bytes.size();) {
        const uInt piece = uInt(std::min<qsizetype>(bytes.size() - at, 1 << 30));
        check = ::crc32(check, reinterpret_cast<const Bytef*>(bytes.data() + at), piece);
        at += piece;
    }
    return quint32(check);
}

bool isSameVersion(const QString& path, const FileStamp& current, const FileStamp& known,
                   std::optional<quint32> knownCheck)
{
    if (current == known)
        return true;
    if (!knownCheck || current.size != known.size || current.modifiedNs != known.modifiedNs)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    const QByteArray bytes = file.readAll();
    return bytes.size() == current.size && fileContentCheck(bytes) == *knownCheck;
}

QList<ConversationFileEntry> conversationFiles(const QString& dir)
{
    // The directory is read directly: one stat per entry, which a listing
    // needs anyway for the stamps.
    QList<ConversationFileEntry> entries;
    DIR* folder = ::opendir(QFile::encodeName(dir).constData());
    if (!folder)
        return entries;
    const int folderFd = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name.startsWith(QLatin1Char('.')) || !name.endsWith(QLatin1String(".json")))
            continue;
        struct stat info;
        // Links are followed, as for any other reader of the folder.
        if (::fstatat(folderFd, entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode))
            continue;
        entries.append({name, stampOf(info)});
    }
    ::closedir(folder);
    std::sort(entries.begin(), entries.end(),
              [](const ConversationFileEntry& a, const ConversationFileEntry& b) { return a.name < b.name; });
    return entries;
}

QStringList conversationFilePaths(const QString& dir)
{
    const QDir folder(dir);
    QStringList paths;
    for (const ConversationFileEntry& entry : conversationFiles(dir))
        paths << folder.filePath(entry.name);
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
    if (stamp) {
        struct stat info;
        if (::fstat(file.handle(), &info) == 0)
            *stamp = stampOf(info);
    }
    const QByteArray bytes = file.readAll();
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
        return Conversation::fromJson(document.object(), leftOutMessages);
    } catch (const JsonDecodeError& decodeError) {
        if (error)
            *error = decodeError.message();
        return std::nullopt;
    }
}
