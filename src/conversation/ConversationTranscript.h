#pragma once

#include "conversation/Conversation.h"

#include <QDateTime>
#include <QString>

// The Markdown transcript of a conversation and the file names it is saved
// under: the rules the chat's transcript saver and the export share.
struct ConversationTranscript {
    // The creation time ("yyyy-MM-dd_HH-mm", local time), "_", the cleaned
    // title, "." and the extension.
    static QString datedFileName(const Conversation& conversation, const QString& extension);
    // Letters and digits of any script kept, each run of blanks, hyphens and
    // underscores one "_", everything else dropped; no "_" at either end;
    // "conversation" when nothing is left; at most 60 characters.
    static QString safeTitle(const QString& title);
    // The Markdown transcript, ending in a line feed.
    static QString renderMarkdown(const Conversation& conversation);
    // A date as transcripts show it: medium date and short time in the
    // current locale and time zone ("Mar 1, 2025, 2:05 PM").
    static QString displayDateTime(const QDateTime& dateTime);
    // "name(a: 1, b: x)", the arguments in ascending text order.
    static QString toolCallText(const ToolCall& call);

    // A copy for a place outside the app's keeping (the workspace's chat
    // copies): every text of it redacted by the shared rules
    // (SecretRedaction), the title as redactedTitle gives it. A copy that
    // cannot be made whole has no messages.
    static Conversation redactedCopy(const Conversation& conversation);
    // The title redacted; a title cut from the first message (which may end
    // in the start of a key, too short to be seen as one) is made again
    // from the redacted message.
    static QString redactedTitle(const Conversation& conversation);
    // datedFileName of the redacted title: not even the start of a key
    // pasted into the first message shows in it.
    static QString redactedFileName(const Conversation& conversation, const QString& extension);
};
