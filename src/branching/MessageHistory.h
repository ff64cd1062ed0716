#pragma once

#include "conversation/AssistantMessage.h"

#include <QList>
#include <QString>
#include <QStringView>

struct Conversation;

// Stateless helpers that keep model requests and tool records small, or
// measure them, without changing the stored conversation. Character counts
// are of characters as a reader counts them (grapheme clusters).

// The text a compaction summary message begins with: the user message that
// stands for the older messages a compaction folded into a segment.
inline constexpr QStringView kCompactedSummaryMarker = u"[Compacted summary of earlier conversation]";

// A user message whose text begins with the marker.
bool isCompactionSummary(const AssistantMessage& message);

// The last `keepLastUserTurns` user turns (a user message with the replies
// after it), behind one user note that says how many older messages were
// left out; the input unchanged when there is nothing to leave out. The cut
// always lands on a user message that has a reply, so a tool call is never
// separated from its result. A compaction summary at the head is always
// kept, before the note: it is all the request knows of the older turns.
QList<AssistantMessage> trimMessageHistory(const QList<AssistantMessage>& messages, qsizetype keepLastUserTurns);

// The estimated tokens of every text, tool call and tool result of the
// conversation.
qint64 estimateConversationTokens(const Conversation& conversation);

// A text of at most `limit` characters unchanged; a longer one as its head
// (two thirds of the limit), a note of how much was cut, and its tail (a
// third of the limit). The note says the result is incomplete and how to
// get the rest (fetch it again in parts), so nothing is written back from
// the shortened copy.
QString truncateToolResultText(const QString& text, qsizetype limit);

// The bytes of the arguments as compact JSON.
qint64 toolInputByteCount(const ToolValueObject& arguments);
