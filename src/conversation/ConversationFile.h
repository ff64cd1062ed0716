#pragma once

#include "conversation/Conversation.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// The layout of the conversations folder, shared by the store, the search
// index and every reader of conversation files: one file per conversation,
// "<UUID>.json" with the UUID upper-case; pretty-printed, keys sorted,
// every "/" in a string escaped as "\/", dates in whole seconds.

// "3F2504E0-4F89-11D3-9A0C-0305E82C3301.json"
QString conversationFileName(const QUuid& conversationID);

// The visible files of `dir` whose extension is exactly "json", sorted by
// name; empty when the folder cannot be listed.
QStringList conversationFilePaths(const QString& dir);

QByteArray encodeConversationFile(const Conversation& conversation);

// Nothing when the file cannot be read or does not decode as a conversation.
// `error` (when given) says why; `leftOutMessages` (when given) counts the
// messages that did not decode and were left out.
std::optional<Conversation> readConversationFile(const QString& path, QString* error = nullptr,
                                                 int* leftOutMessages = nullptr);
