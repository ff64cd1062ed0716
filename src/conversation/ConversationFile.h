#pragma once

#include "conversation/Conversation.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <optional>

// The layout of the conversations folder, shared by the store, the search
// index and every reader of conversation files: one file per conversation,
// "<UUID>.json" with the UUID upper-case; pretty-printed, keys sorted,
// every "/" in a string escaped as "\/", dates in whole seconds.

// "3F2504E0-4F89-11D3-9A0C-0305E82C3301.json"
QString conversationFileName(const QUuid& conversationID);
// What every such name matches, in either letter case (a pattern of
// removeStaleWriteTemporaries).
const QString& conversationFileNamePattern();

// Which version of a file was read: every atomic save makes a new file
// (a new inode), so data derived from a file is current while its stamp is.
// A copy of the folder (`cp -a`, a restored backup) keeps sizes and times
// but not inodes: see isSameVersion.
struct FileStamp {
    qint64 size = -1;
    qint64 modifiedNs = 0;
    quint64 inode = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> fileStamp(const QString& path);

// A cheap check of a file's bytes (CRC-32), kept beside a stamp.
quint32 fileContentCheck(QByteArrayView bytes);

// Whether the file at `path`, stamped `current` now, is the version that
// was stamped `known` with the content check `knownCheck`: the same stamp,
// or the same size and time under another inode (a copy) with the same
// content check, which reads the file. Without a known check, only the
// same stamp counts.
bool isSameVersion(const QString& path, const FileStamp& current, const FileStamp& known,
                   std::optional<quint32> knownCheck);

struct ConversationFileEntry {
    QString name;  // within the folder
    FileStamp stamp;
};

// The visible files of `dir` whose extension is exactly "json", sorted by
// name; empty when the folder cannot be listed.
QList<ConversationFileEntry> conversationFiles(const QString& dir);
QStringList conversationFilePaths(const QString& dir);

QByteArray encodeConversationFile(const Conversation& conversation);

// Nothing when the file cannot be read or does not decode as a conversation.
// `error` (when given) says why; `leftOutMessages` (when given) counts the
// messages that did not decode and were left out; `stamp` (when given) is
// that of the file that was read, `contentCheck` (when given) its bytes' check.
std::optional<Conversation> readConversationFile(const QString& path, QString* error = nullptr,
                                                 int* leftOutMessages = nullptr, FileStamp* stamp = nullptr,
                                                 quint32* contentCheck = nullptr);
