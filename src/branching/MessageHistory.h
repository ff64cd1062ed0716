#pragma once

#include "conversation/AssistantMessage.h"

#include <QList>
#include <QString>

struct Conversation;

// Stateless helpers that keep model requests and tool records small, or
// measure them, without changing the stored conversation. Character counts
// are of characters as a reader counts them (grapheme clusters).

// The last `keepLastUserTurns` user turns (a user message with the replies
// after it), behind one user note that says how many older messages were
// left out; the input unchanged when there is nothing to leave out. The cut
// always lands on a user message that has a reply, so a tool call is never
// separated from its result.
QList<AssistantMessage> trimMessageHistory(const QList<AssistantMessage>& messages, qsizetype keepLastUserTurns);

// The estimated tokens of every text, tool call and tool result of the
// conversation.
qint64 estimateConversationTokens(const Conversation& conversation);

// A text of at most `limit` characters unchanged; a longer one as its head
// (two thirds of the limit), a note of how much was cut, and its tail (a
// third of the limit).
QString truncateToolResultText(const QString& text, qsizetype limit);

// The bytes of the arguments as compact JSON.
qint64 toolInputByteCount(const ToolValueObject& arguments);
