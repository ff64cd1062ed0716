/*
 * Turns a conversation into Markdown, a file name or a redacted copy. Rendering walks the messages
 * once and gathers a list of lines, joined at the end; tool calls and results pass through the
 * backtick helpers, so text inside them cannot end its code span or block. Redaction works from
 * the unredacted conversation: the title is compared with the original first user message before
 * anything is replaced, because afterwards the two might no longer match.
 */
#include "conversation/ConversationTranscript.h"

#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/SecretRedaction.h"
#include "core/Text.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace {

constexpr qsizetype kSafeTitleLength = 60;

// Conversation::titleFromText of a redacted text, its cut moved before a
// marker it would split.
QString autoTitleOfRedacted(const QString& redacted)
{
    const QString whole = redacted.trimmed();
    const QString title = Conversation::titleFromText(whole);
    if (title == whole)
        return title;
    // The count less one leaves out the ellipsis that ends a cut title; it is put back once the
    // cut has been moved.
    return RedactedPreview::leftOfRedacted(whole, title.size() - 1) + QChar(0x2026);
}

QString roleName(MessageRole role)
{
    switch (role) {
    case MessageRole::user: return QStringLiteral("User");
    case MessageRole::assistant: return QStringLiteral("Assistant");
    case MessageRole::system: return QStringLiteral("System");
    case MessageRole::tool: return QStringLiteral("Tool");
    }
    return {};
}

// The longest run of backticks in the text.
qsizetype longestBacktickRun(const QString& text)
{
    qsizetype longest = 0;
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c == QLatin1Char('`') ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The text as inline code: between runs of backticks longer than any in
// it, padded with a space where it begins or ends with a backtick, so it
// cannot close its own span.
QString inlineCode(const QString& text)
{
    // One backtick more than the longest run: plain text gets one on each side, text holding two
    // in a row gets three.
    const QString fence(longestBacktickRun(text) + 1, QLatin1Char('`'));
    // Markdown strips one space from each end only when both ends have one, so both are padded
    // even if just one end has a backtick.
    const bool pad = text.startsWith(QLatin1Char('`')) || text.endsWith(QLatin1Char('`'));
    const QString inner = pad ? QLatin1Char(' ') + text + QLatin1Char(' ') : text;
    return fence + inner + fence;
}

// The lines of a fenced code block holding the text, its fence longer than
// any run of backticks in it (three at least), each line after `indent`.
QStringList codeBlock(const QString& text, const QString& indent = QString())
{
    const QString fence(std::max<qsizetype>(3, longestBacktickRun(text) + 1), QLatin1Char('`'));
    QStringList lines{indent + fence};
    for (const QString& line : text.split(QLatin1Char('\n')))
        lines << (line.isEmpty() ? line : indent + line);
    lines << indent + fence;
    return lines;
}

// "- `name(a: 1, b: x)`", the arguments in ascending text order; a call
// whose text runs over several lines is a code block inside the item, so
// a blank or Markdown-looking line in an argument cannot end it.
QStringList toolCallLines(const ToolCall& call)
{
    const QString text = ConversationTranscript::toolCallText(call);
    if (!text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return {QStringLiteral("- ") + inlineCode(text)};
    QString unified = text;
    // The pair goes first: replacing the single carriage return before it would turn each "\r\n"
    // into two line feeds.
    unified.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Two spaces match the width of "- ", which keeps the block inside the list item.
    return QStringList{QStringLiteral("- ") + inlineCode(call.name)} + codeBlock(unified, QStringLiteral("  "));
}

} // namespace

QString ConversationTranscript::toolCallText(const ToolCall& call)
{
    QStringList arguments;
    for (auto it = call.arguments.cbegin(); it != call.arguments.cend(); ++it)
        arguments << it.key() + QStringLiteral(": ") + it.value().stringValue();
    // Whole "key: value" texts are compared, not keys alone, so "a1: x" comes before "a: x": the
    // digit sorts below the colon.
    std::sort(arguments.begin(), arguments.end(), codePointLess);
    return call.name + QLatin1Char('(') + arguments.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QString ConversationTranscript::datedFileName(const Conversation& conversation, const QString& extension)
{
    return QLocale::c().toString(conversation.createdAt.toLocalTime(), QStringLiteral("yyyy-MM-dd_HH-mm")) +
           QLatin1Char('_') + safeTitle(conversation.title) + QLatin1Char('.') + extension;
}

QString ConversationTranscript::safeTitle(const QString& title)
{
    QString result;
    bool separatorOpen = false;
    // Going by code point tests a letter outside the basic plane as one letter rather than as two
    // surrogates.
    for (const char32_t scalar : title.toUcs4()) {
        if (QChar::isLetterOrNumber(scalar)) {
            result.append(QString::fromUcs4(&scalar, 1));
            separatorOpen = false;
        } else if (scalar == U' ' || scalar == U'-' || scalar == U'_') {
            // In "a / b" the first blank writes "_", the slash is dropped and the second blank
            // finds the run still open, so the result is "a_b".
            if (!separatorOpen)
                result.append(QLatin1Char('_'));
            separatorOpen = true;
        }
        // Anything else is dropped and leaves a separator run open.
    }
    // Trimming precedes the empty check, since a title such as "---" has become a single "_" and
    // must still end as the fallback name.
    qsizetype begin = 0;
    qsizetype end = result.size();
    while (begin < end && result[begin] == QLatin1Char('_'))
        ++begin;
    while (end > begin && result[end - 1] == QLatin1Char('_'))
        --end;
    result = result.mid(begin, end - begin);
    if (result.isEmpty())
        return QStringLiteral("conversation");
    if (characterCount(result) > kSafeTitleLength)
        result = prefixCharacters(result, kSafeTitleLength);
    return result;
}

QString ConversationTranscript::displayDateTime(const QDateTime& dateTime)
{
    const QLocale locale;
    // The medium date: the long form without the weekday, with short month
    // names ("Mar 1, 2025").
    static const QRegularExpression weekday(QStringLiteral("\\s*dddd[,.]?\\s*"));
    QString dateFormat = locale.dateFormat(QLocale::LongFormat);
    // A space stands in for the weekday so its neighbours do not join. "dddd, MMMM d, yyyy"
    // becomes " MMMM d, yyyy", then "MMM d, yyyy" after trimming and shortening.
    dateFormat.replace(weekday, QStringLiteral(" "));
    dateFormat = dateFormat.trimmed().replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    const QDateTime local = dateTime.toLocalTime();
    return locale.toString(local.date(), dateFormat) + QStringLiteral(", ") +
           locale.toString(local.time(), QLocale::ShortFormat);
}

QString ConversationTranscript::renderMarkdown(const Conversation& conversation)
{
    QStringList lines;
    lines << QStringLiteral("# ") + conversation.title << QString();
    lines << QStringLiteral("_Started: ") + displayDateTime(conversation.createdAt) + QLatin1Char('_');
    lines << QStringLiteral("_Updated: ") + displayDateTime(conversation.updatedAt) + QLatin1Char('_');
    if (conversation.sourcePlatform)
        lines << QStringLiteral("_Source: ") + *conversation.sourcePlatform + QLatin1Char('_');
    // Without the blank line before it, Markdown would read "---" as the underline of a heading
    // made of the lines above.
    lines << QString() << QStringLiteral("---") << QString();

    for (const AssistantMessage& message : conversation.messages) {
        lines << QStringLiteral("## ") + roleName(message.role) + QStringLiteral(" \u00B7 ") +
                     displayDateTime(message.timestamp);
        lines << QString();
        if (const QString text = message.text.trimmed(); !text.isEmpty())
            lines << text << QString();
        if (message.toolCalls && !message.toolCalls->isEmpty()) {
            lines << QStringLiteral("**Tool calls:**");
            for (const ToolCall& call : *message.toolCalls)
                lines << toolCallLines(call);
            lines << QString();
        }
        if (message.toolResult) {
            lines << (message.toolResult->isError ? QStringLiteral("**Tool error:**") : QStringLiteral("**Tool result:**"));
            lines << codeBlock(message.toolResult->content) << QString();
        }
        if (message.metadata && message.metadata->imageAttachments && !message.metadata->imageAttachments->isEmpty()) {
            lines << QStringLiteral("**Attachments:**");
            for (const ImageAttachment& image : *message.metadata->imageAttachments) {
                const QString alt = image.altText.value_or(QString());
                lines << QStringLiteral("- ![") + alt + QStringLiteral("](") + image.path + QLatin1Char(')');
            }
            lines << QString();
        }
    }
    // An empty string is the last entry whichever blocks were written, and joining turns it into
    // the closing line feed.
    return lines.join(QLatin1Char('\n'));
}

Conversation ConversationTranscript::redactedCopy(const Conversation& conversation)
{
    Conversation copy;
    try {
        copy = Conversation::fromJson(SecretRedaction::redactedJson(conversation.toJson()));
    } catch (const std::exception& error) {
        qCWarning(lcStorage) << "ConversationTranscript: no redacted copy —" << error.what();
        copy = conversation;
        // This copy starts from the unredacted conversation, so its messages are cleared rather
        // than passed on.
        copy.messages.clear();
    }
    // Taken from the original, not from the copy, whose first message is by now redacted or gone;
    // set in both outcomes.
    copy.title = redactedTitle(conversation);
    return copy;
}

QString ConversationTranscript::redactedTitle(const Conversation& conversation)
{
    const QString& title = conversation.title;
    const auto first = std::find_if(conversation.messages.cbegin(), conversation.messages.cend(),
                                    [](const AssistantMessage& m) { return m.role == MessageRole::user; });
    if (first != conversation.messages.cend() && !title.isEmpty()) {
        const QString cut = title.endsWith(QChar(0x2026)) ? title.chopped(1) : title;
        const QString text = first->text.trimmed();
        // The title counts as cut from the message if it is the whole of it or a start that had an
        // ellipsis. For "Fix the login page", "Fix the…" leaves 7 of 8 characters and is remade;
        // "Fix the" has neither mark and is redacted as it stands. An empty cut is ruled out
        // because every text starts with it.
        if (!cut.isEmpty() && text.startsWith(cut) && (cut.size() == text.size() || cut.size() < title.size()))
            return autoTitleOfRedacted(SecretRedaction::redacted(text));
    }
    return SecretRedaction::redacted(title);
}

QString ConversationTranscript::redactedFileName(const Conversation& conversation, const QString& extension)
{
    // datedFileName reads the title from its conversation, so a copy carries the redacted one and
    // the caller's stays unchanged.
    Conversation named = conversation;
    named.title = redactedTitle(conversation);
    return datedFileName(named, extension);
}
