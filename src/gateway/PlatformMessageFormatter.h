#pragma once

#include "conversation/AssistantMessage.h"
#include "gateway/PlatformAdapter.h"

#include <QList>
#include <QString>
#include <QStringList>

// The assistant's Markdown made ready for a chat platform: its dialect,
// the final reply of a turn, and long replies cut to the platform's limit.
// Pure functions.
struct PlatformMessageFormatter {
    static inline const QString kNoResponse = QStringLiteral("(No response)");

    // The text in the platform's dialect; unknown platforms get it back.
    static QString format(const QString& text, const QString& platform);
    // "(No response)" for a blank text.
    static QString formatMessage(const AssistantMessage& message, const QString& platform);
    // The last assistant message with words, formatted; "(No response)".
    static QString finalReplyText(const QList<AssistantMessage>& messages, const QString& platform);

    // Chunks of at most `max` units each, cut at a paragraph break, a line
    // end, a full stop or a space, in that order of preference, never
    // inside a character (a grapheme cluster) that fits.
    static QStringList splitMessage(const QString& text, qsizetype max,
                                    PlatformLengthUnit unit = PlatformLengthUnit::codePoints);
    // The length of the text as the platform counts it.
    static qsizetype length(const QString& text, PlatformLengthUnit unit);
    // The longest start of the text of at most `max` units, whole
    // characters only.
    static QString leading(const QString& text, qsizetype max, PlatformLengthUnit unit);

    // The text for Telegram's "Markdown" parse mode: bold runs, code and
    // links kept, every other markup character escaped so that a stray "_"
    // or "*" cannot make Telegram refuse the message.
    static QString telegramMarkdown(const QString& text);
};
