/*
 * Keeps a Markdown transcript and a JSON copy of the open conversation in the workspace while it
 * changes. The chat object's signal leads to reading the open conversation, dropping repeats, and
 * then either saving at once or waiting on a timer if the last save was too recent. The save
 * itself is a coroutine that reads the conversation again before it writes. Save times, waiting
 * saves and file names are kept per conversation id, so conversations do not delay each other.
 * Nothing is followed until start() has run, and private conversations are not written.
 */
#include "conversation/ChatAutoSaver.h"

#include "conversation/ConversationFile.h"
#include "conversation/PrivacyRegistry.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "settings/TovimbleSettingsStore.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

namespace {

constexpr qsizetype kSafeTitleLength = 60;

QString roleName(MessageRole role)
{
    // With no default case, a compiler that checks enum switches can point out a role added later.
    // The empty return below only serves a value outside the enum.
    switch (role) {
    case MessageRole::user: return QStringLiteral("User");
    case MessageRole::assistant: return QStringLiteral("Assistant");
    case MessageRole::system: return QStringLiteral("System");
    case MessageRole::tool: return QStringLiteral("Tool");
    }
    return {};
}

// "name(a: 1, b: x)", the arguments in ascending text order.
QString toolCallText(const ToolCall& call)
{
    QStringList arguments;
    for (auto it = call.arguments.cbegin(); it != call.arguments.cend(); ++it)
        arguments << it.key() + QStringLiteral(": ") + it.value().stringValue();
    // The finished "key: value" texts are sorted, not the bare keys, so a call renders the same
    // whatever order the map yields. It also means that "a1: y" comes before "a: x", because the
    // digit sorts ahead of the colon.
    std::sort(arguments.begin(), arguments.end(), codePointLess);
    return call.name + QLatin1Char('(') + arguments.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// The longest run of backticks in the text.
qsizetype longestBacktickRun(const QString& text)
{
    qsizetype longest = 0;
    qsizetype run = 0;
    for (const QChar c : text) {
        // Any other character sets the count back to zero: "a``b`" reaches 2, falls to 0 at the b,
        // ends at 1, and the answer is 2.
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
    // Text without backticks gets a fence of one. For "`x`" the longest run is 1, so the fence is
    // two backticks, and the padding gives "`` `x` ``".
    const QString fence(longestBacktickRun(text) + 1, QLatin1Char('`'));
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
    // Splitting an empty text still yields one empty line, so an empty tool result shows as a
    // block with one blank line. Blank lines get no indent, which avoids trailing spaces.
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
    const QString text = toolCallText(call);
    if (!text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return {QStringLiteral("- ") + inlineCode(text)};
    QString unified = text;
    // The pair has to be replaced first. Done the other way round, "a\r\nb" would become "a\n\nb"
    // and gain a blank line.
    unified.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return QStringList{QStringLiteral("- ") + inlineCode(call.name)} + codeBlock(unified, QStringLiteral("  "));
}

} // namespace

ChatAutoSaver::ChatAutoSaver(std::shared_ptr<WorkspaceOrganizer> organizer, TovimbleSettingsStore* settingsStore,
                             PrivacyRegistry& privacyRegistry, QObject* parent)
    : QObject(parent), m_organizer(std::move(organizer)), m_settingsStore(settingsStore),
      m_privacyRegistry(privacyRegistry)
{
    // The clock counts milliseconds from here. Only differences between two readings are used, so
    // the starting point does not matter.
    m_monotonic.start();
    m_nowMs = [this] { return m_monotonic.elapsed(); };
}

ChatAutoSaver::~ChatAutoSaver() = default;

// Save times already recorded are not converted, so a replacement clock belongs before the first
// save; otherwise the throttle would subtract readings of two different clocks.
void ChatAutoSaver::setClock(std::function<qint64()> nowMs)
{
    m_nowMs = std::move(nowMs);
}

bool ChatAutoSaver::hasPendingSave(const QUuid& conversationID) const
{
    return m_pendingSaves.contains(conversationID);
}

void ChatAutoSaver::start(QObject* chatVM, OpenConversationReader readOpen)
{
    m_chatVM = chatVM;
    m_readOpen = std::move(readOpen);
    // The text-based connect lets any QObject with this signal be followed without its class being
    // known here. The price is that a wrong signal name shows up only at run time, as a failed
    // connect and the warning below.
    if (!chatVM || !connect(chatVM, SIGNAL(activeConversationChanged()), this, SLOT(chatConversationChanged()))) {
        qCWarning(lcStorage, "ChatAutoSaver: no open conversation to follow");
        return;
    }
    // The open conversation as it is now counts as the first change.
    chatConversationChanged();
}

std::optional<Conversation> ChatAutoSaver::readOpenConversation() const
{
    if (!m_chatVM || !m_readOpen)
        return std::nullopt;
    return m_readOpen();
}

void ChatAutoSaver::chatConversationChanged()
{
    openConversationChanged(readOpenConversation());
}

void ChatAutoSaver::openConversationChanged(const std::optional<Conversation>& conversation)
{
    if (!conversation)
        return;
    // Id, change time and message count stand for the whole conversation, so an edit must move one
    // of them to be noticed; Conversation::appendMessage moves two. The triple is remembered
    // before handle() runs, so a conversation that handle() skips is not offered again until it
    // changes.
    auto delivered = std::make_tuple(conversation->id, conversation->updatedAt, conversation->messages.size());
    if (m_lastDelivered == delivered)
        return;
    m_lastDelivered = std::move(delivered);
    handle(*conversation);
}

// Either source is enough: the mode stored in the conversation or the registry's entry for its id.
// Both handle() and save() ask, since the answer can change while a save waits.
bool ChatAutoSaver::isPrivate(const Conversation& conversation) const
{
    return conversation.privacy != ConversationPrivacy::normal || m_privacyRegistry.isPrivate(conversation.id);
}

void ChatAutoSaver::cancelPending(const QUuid& conversationID)
{
    const auto pending = m_pendingSaves.find(conversationID);
    if (pending == m_pendingSaves.end())
        return;
    delete pending->timer;
    m_pendingSaves.erase(pending);
}

void ChatAutoSaver::handle(const Conversation& conversation)
{
    if (!m_settingsStore || !m_settingsStore->settings().autoSaveChatsEnabled || conversation.messages.isEmpty())
        return;
    if (isPrivate(conversation)) {
        cancelPending(conversation.id);
        return;
    }
    const QUuid id = conversation.id;
    const auto lastSave = m_lastSaveAt.constFind(id);
    // Suppose the interval is 2000 ms and a save ended at 10000. Changes at 10500 and 11000 share
    // one timer, which would fire at 13000 with the later value. A change at 12100 is past the
    // interval, so it cancels the timer and saves at once; steady changes therefore cannot
    // postpone saving for ever. A conversation without a recorded save also saves at once.
    if (lastSave != m_lastSaveAt.cend() && m_nowMs() - *lastSave < throttleIntervalMs) {
        // A burst: one save of its last value, 2 seconds after its last change.
        PendingSave& pending = m_pendingSaves[id];
        if (!pending.timer) {
            pending.timer = new QTimer(this);
            pending.timer->setSingleShot(true);
            connect(pending.timer, &QTimer::timeout, this, [this, id] {
                // The lambda holds the id and looks the entry up again, because a reference into
                // the map may no longer be valid by the time the timer fires.
                const auto due = m_pendingSaves.find(id);
                if (due == m_pendingSaves.end())
                    return;
                Conversation value = std::move(due->conversation);
                // This runs inside the timer's own signal, so the timer may only be deleted later.
                // The entry goes before the save starts, so a change during the save can open a
                // new one.
                due->timer->deleteLater();
                m_pendingSaves.erase(due);
                runDetached(save(std::move(value)), lcStorage, QStringLiteral("ChatAutoSaver: save"));
            });
        }
        pending.conversation = conversation;
        // Starting a running timer restarts it, which counts the wait from the newest change.
        pending.timer->start(throttleIntervalMs);
        return;
    }
    // A value still waiting is older than this one and must not be written after it.
    cancelPending(id);
    runDetached(save(conversation), lcStorage, QStringLiteral("ChatAutoSaver: save"));
}

QCoro::Task<void> ChatAutoSaver::save(Conversation conversation)
{
    // This object may be destroyed while the coroutine is suspended. Member access therefore
    // happens before the first co_await or after a check of this pointer, and the organizer is
    // held by a shared pointer of its own.
    QPointer<ChatAutoSaver> self(this);
    // The window's version, when it still shows this conversation, is newer.
    if (std::optional<Conversation> open = readOpenConversation(); open && open->id == conversation.id)
        conversation = std::move(*open);
    // Asked again because the conversation may have been emptied or made private since handle()
    // accepted it.
    if (conversation.messages.isEmpty() || isPrivate(conversation))
        co_return;
    const QString markdown = renderMarkdown(conversation);
    const QString name = filename(conversation);
    const std::shared_ptr<WorkspaceOrganizer> organizer = m_organizer;
    try {
        auto staged = organizer->stageText(WorkspaceKind::chat, name, markdown, StageMode::replace);
        co_await staged;
    } catch (const std::exception& error) {
        qCCritical(lcStorage, "ChatAutoSaver save failed: %s", error.what());
        co_return;
    }
    // The copy is named by id, so a title does not affect it. If the encoded bytes are not valid
    // UTF-8, the copy is skipped and the save still counts.
    if (const std::optional<QString> json = decodeUtf8Strictly(encodeConversationFile(conversation))) {
        try {
            auto staged = organizer->stageChatJSON(uuidText(conversation.id) + QStringLiteral(".json"), *json);
            co_await staged;
        } catch (const std::exception&) {
            // The transcript is what counts; the copy comes with the next save.
        }
    }
    // Reached only once the transcript has been staged. A failed transcript leaves the old time in
    // place, so the failure does not start a new throttle interval.
    if (self)
        m_lastSaveAt.insert(conversation.id, m_nowMs());
}

QString ChatAutoSaver::filename(const Conversation& conversation)
{
    // The name is fixed at the first save for the life of this object. A conversation renamed from
    // "Draft" to "Plan" keeps replacing its "Draft" file instead of starting a second one.
    const auto cached = m_filenameCache.constFind(conversation.id);
    if (cached != m_filenameCache.cend())
        return *cached;
    const QString name = datedFileName(conversation, QStringLiteral("md"));
    m_filenameCache.insert(conversation.id, name);
    return name;
}

QString ChatAutoSaver::datedFileName(const Conversation& conversation, const QString& extension)
{
    // The C locale keeps digits and layout the same for every user. A conversation titled "Trip
    // plan" and created at 14:05 local time on 1 March 2025 becomes
    // "2025-03-01_14-05_Trip_plan.md".
    return QLocale::c().toString(conversation.createdAt.toLocalTime(), QStringLiteral("yyyy-MM-dd_HH-mm")) +
           QLatin1Char('_') + safeTitle(conversation.title) + QLatin1Char('.') + extension;
}

QString ChatAutoSaver::safeTitle(const QString& title)
{
    QString result;
    bool separatorOpen = false;
    // Works on whole code points, so a letter outside the basic plane is kept intact. "Q&A - notes
    // (v2)" becomes "QA_notes_v2": the ampersand and brackets vanish, and the space, hyphen and
    // space give a single underscore.
    for (const char32_t scalar : title.toUcs4()) {
        if (QChar::isLetterOrNumber(scalar)) {
            result.append(QString::fromUcs4(&scalar, 1));
            separatorOpen = false;
        } else if (scalar == U' ' || scalar == U'-' || scalar == U'_') {
            if (!separatorOpen)
                result.append(QLatin1Char('_'));
            separatorOpen = true;
        }
        // Anything else is dropped and leaves a separator run open.
    }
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

QString ChatAutoSaver::displayDateTime(const QDateTime& dateTime)
{
    const QLocale locale;
    // The medium date: the long form without the weekday, with short month
    // names ("Mar 1, 2025").
    static const QRegularExpression weekday(QStringLiteral("\\s*dddd[,.]?\\s*"));
    // In US English "dddd, MMMM d, yyyy" loses the weekday and becomes "MMM d, yyyy". The weekday
    // is replaced by a space, not by nothing, so that its neighbours stay apart in locales that
    // place it mid-pattern.
    QString dateFormat = locale.dateFormat(QLocale::LongFormat);
    dateFormat.replace(weekday, QStringLiteral(" "));
    dateFormat = dateFormat.trimmed().replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    const QDateTime local = dateTime.toLocalTime();
    return locale.toString(local.date(), dateFormat) + QStringLiteral(", ") +
           locale.toString(local.time(), QLocale::ShortFormat);
}

QString ChatAutoSaver::renderMarkdown(const Conversation& conversation)
{
    QStringList lines;
    lines << QStringLiteral("# ") + conversation.title << QString();
    lines << QStringLiteral("_Started: ") + displayDateTime(conversation.createdAt) + QLatin1Char('_');
    lines << QStringLiteral("_Updated: ") + displayDateTime(conversation.updatedAt) + QLatin1Char('_');
    if (conversation.sourcePlatform)
        lines << QStringLiteral("_Source: ") + *conversation.sourcePlatform + QLatin1Char('_');
    // The blank line before the rule is needed: directly under a line of text, "---" would make
    // that text a Markdown heading.
    lines << QString() << QStringLiteral("---") << QString();

    for (const AssistantMessage& message : conversation.messages) {
        lines << QStringLiteral("## ") + roleName(message.role) + QStringLiteral(" \u00B7 ") +
                     displayDateTime(message.timestamp);
        lines << QString();
        // A message that only carries tool calls has blank text and goes straight from its heading
        // to the calls.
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
            // The fence keeps headings or lists inside a tool's output from being read as part of
            // the transcript.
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
    return lines.join(QLatin1Char('\n'));
}
