/*
 * Shortens a conversation by having a model summarise its older messages and putting one summary
 * message in their place. compactIfNeeded decides by size and settings, then hands over to
 * compact, which picks a split point, lets memory extraction read the older part, asks for the
 * summary and only then changes the conversation. The replaced messages are kept as a segment in
 * the conversation's history, from which restore brings them back. The awaits let other code run
 * in between, so compact checks afterwards that the service still exists and that the conversation
 * still starts with the messages it summarised.
 */
#include "branching/ContextCompactorService.h"

#include "assistant/AssistantService.h"
#include "branching/MessageHistory.h"
#include "conversation/ConversationStore.h"
#include "core/Logging.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/PrivacyRegistry.h"

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

QString roleLabel(MessageRole role)
{
    return toString(role).toUpper();
}

// The summary message with that summary, standing for a segment. It takes
// the time of the last message it replaces, so that ordering by time (as
// merging copies of a conversation does) keeps it before the recent part.
AssistantMessage summaryMessage(const QString& summary, const QDateTime& lastReplaced)
{
    AssistantMessage message =
        AssistantMessage::make(MessageRole::user, kCompactedSummaryMarker.toString() + u'\n' + summary);
    if (lastReplaced.isValid())
        message.timestamp = lastReplaced;
    return message;
}

// Only the first summary matters: compact puts its summary at the front, and a later compaction
// takes that one into the next segment.
qsizetype firstSummaryIndex(const QList<AssistantMessage>& messages)
{
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (isCompactionSummary(messages.at(i)))
            return i;
    }
    return -1;
}

// The messages of the segment in place of the first summary message, or
// before everything when there is none.
void putBack(QList<AssistantMessage>& messages, const QList<AssistantMessage>& originals)
{
    // The summary is removed before the originals go in, so they start at exactly its index and
    // the messages after it keep their order.
    qsizetype at = firstSummaryIndex(messages);
    if (at >= 0)
        messages.removeAt(at);
    else
        at = 0;
    for (qsizetype i = 0; i < originals.size(); ++i)
        messages.insert(at + i, originals.at(i));
}

// Compares IDs only and allows a longer list, so messages added while the summary was being made
// do not spoil it. Removed, replaced or reordered older ones do.
bool samePrefix(const QList<AssistantMessage>& messages, const QList<AssistantMessage>& prefix)
{
    if (messages.size() < prefix.size())
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        if (messages.at(i).id != prefix.at(i).id)
            return false;
    }
    return true;
}

} // namespace

ContextCompactorService::ContextCompactorService(ConversationStore& conversationStore,
                                                 PrivacyRegistry& privacyRegistry, QObject* parent)
    : QObject(parent), m_conversationStore(conversationStore), m_privacyRegistry(privacyRegistry)
{
    // Listeners take the events on a later pass of the run loop.
    qRegisterMetaType<CompactionEvent>();
}

// MARK: Rules

qsizetype ContextCompactorService::messagesKept(std::optional<CompactionMode> mode)
{
    // Without a mode the conservative number applies.
    if (!mode)
        return 10;
    switch (*mode) {
    // Large enough that compact finds nothing to summarise in a conversation of ordinary length,
    // so an explicit call does nothing either while the mode is off.
    case CompactionMode::off: return 999999;
    case CompactionMode::conservative: return 10;
    case CompactionMode::aggressive: return 6;
    }
    return 10;
}

double ContextCompactorService::threshold(double setting, CompactionMode mode)
{
    // NaN is caught first because std::clamp would hand it through, and the limit worked out from
    // it would be meaningless. The aggressive factor comes after clamping, so that mode can go
    // below 0.3: a setting of 0.5 gives 0.35, and the lowest possible result is 0.21.
    const double clamped = std::isnan(setting) ? 0.3 : std::clamp(setting, 0.3, 0.95);
    return mode == CompactionMode::aggressive ? clamped * 0.7 : clamped;
}

// Moves the split back until it no longer separates tool calls from their results. With a target
// of 2, calls in message 1 and their result in message 2, it answers 1, so both stay in the recent
// part. 0 means there is no usable split, and compact then gives up.
qsizetype ContextCompactorService::splitIndex(const QList<AssistantMessage>& messages, qsizetype target)
{
    if (target < 0)
        return 0;
    qsizetype point = std::min(target, messages.size());
    while (point > 0) {
        const AssistantMessage& before = messages.at(point - 1);
        const bool callsBefore = before.role == MessageRole::assistant && before.toolCalls && !before.toolCalls->isEmpty();
        // At the very end of the list there is no message after the split, so the index is checked
        // before it is read.
        const bool resultAt = point < messages.size() && messages.at(point).role == MessageRole::tool;
        if (!callsBefore && !resultAt)
            return point;
        --point;
    }
    return 0;
}

// Tool calls appear by name only, without their arguments. A message with both text and calls
// gives two entries, one with neither gives none, so the result can be empty even for a filled
// list.
QString ContextCompactorService::renderTranscript(const QList<AssistantMessage>& messages)
{
    QStringList entries;
    for (const AssistantMessage& message : messages) {
        const QString label = roleLabel(message.role);
        const QString text = message.text.trimmed();
        if (!text.isEmpty())
            entries.append(label + u": "_s + text);
        if (message.toolCalls && !message.toolCalls->isEmpty()) {
            QStringList names;
            for (const ToolCall& call : *message.toolCalls)
                names.append(call.name);
            entries.append(label + u" (tool calls): "_s + names.join(u", "_s));
        }
    }
    return entries.join(u'\n');
}

// compact uses the reply as it comes, apart from trimming and a leading marker, which is why the
// prompt insists on no preamble and no headings.
QString ContextCompactorService::summarySystemPrompt()
{
    return u"You are a conversation compactor. Read the transcript below and produce a dense factual summary of ONLY "
           u"what the agent needs to continue the conversation. Preserve, in this order:\n"
           u"  1. The user's stated goals and decisions.\n"
           u"  2. Key decisions, conclusions, and commitments.\n"
           u"  3. File paths, URLs, and identifiers mentioned.\n"
           u"  4. Tools used and their key outcomes.\n"
           u"  5. Unresolved questions and pending action items.\n"
           u"  6. Named entities (people, projects, services).\n"
           u"Use telegraphic style. No pleasantries, no filler, no repetition. Hard limit: 400 tokens. Output the "
           u"summary directly with no preamble and no markdown headings."_s;
}

QString ContextCompactorService::summaryRequest(const QList<AssistantMessage>& older)
{
    // A summary from an earlier compaction stands first in the list, so looking at the first
    // message is enough to tell a repeated compaction from a first one.
    if (!older.isEmpty() && isCompactionSummary(older.first())) {
        return u"Below is a previous compaction summary followed by additional turns. Produce a single new summary "
               u"that subsumes both. Stay under 400 tokens.\n\n"_s
            + older.first().text + u"\n\nADDITIONAL TURNS:\n"_s + renderTranscript(older);
    }
    return u"Compact the following conversation transcript into a dense summary:\n\n"_s + renderTranscript(older);
}

// MARK: Operations

std::optional<CompactionMode> ContextCompactorService::compactionMode() const
{
    if (!m_settingsStore)
        return std::nullopt;
    return m_settingsStore->settings().compactionMode;
}

// Both the conversation's own setting and the registry must say normal. If either does not, the
// conversation is neither given to memory extraction nor saved from here.
bool ContextCompactorService::isNormal(const Conversation& conversation) const
{
    return conversation.privacy == ConversationPrivacy::normal
        && m_privacyRegistry.mode(conversation.id) == ConversationPrivacy::normal;
}

QCoro::Task<bool> ContextCompactorService::compactIfNeeded(Conversation* conversation, qint64 currentTokens,
                                                           qint64 contextWindow, CancelToken cancel)
{
    // A window of zero or less would give a limit that any token count reaches.
    if (contextWindow <= 0)
        co_return false;
    const std::optional<CompactionMode> mode = compactionMode();
    if (mode == CompactionMode::off)
        co_return false;
    const double fraction = m_settingsStore ? threshold(m_settingsStore->settings().compactionThreshold, *mode)
                                            : kDefaultThreshold;
    // With a fraction of 0.5 and a window of 100000 the limit is 50000, and reaching it exactly is
    // enough to compact.
    const qint64 limit = qint64(fraction * double(contextWindow));
    if (currentTokens < limit)
        co_return false;
    // After a failure the size stays over the limit, so each further check would ask the model
    // again. The conversation has to grow by kRetryAfterMessages first. Calling compact directly
    // skips this wait.
    if (const auto failed = m_failedAtSize.constFind(conversation->id);
        failed != m_failedAtSize.cend() && conversation->messages.size() < *failed + kRetryAfterMessages)
        co_return false;
    QCoro::Task<bool> compacting = compact(conversation, cancel);
    co_return co_await compacting;
}

QCoro::Task<bool> ContextCompactorService::compact(Conversation* conversation, CancelToken cancel)
{
    // The service may be destroyed during any of the awaits below. Members are touched after one
    // only once this pointer has been checked.
    const QPointer<ContextCompactorService> self(this);
    const QPointer<AssistantService> service = m_assistantService;
    if (!service)
        co_return false;
    const qsizetype kept = messagesKept(compactionMode());
    // With 10 kept, a compacted conversation holds the summary and 10 messages. Those 11 are left
    // alone; otherwise the next call would summarise nothing but the summary.
    if (conversation->messages.size() <= kept + 1)
        co_return false;
    const qsizetype split = splitIndex(conversation->messages, conversation->messages.size() - kept);
    if (split == 0)
        co_return false;
    // A copy, since the conversation can change during the awaits. It serves as the model's input,
    // as the yardstick for samePrefix and as the content of the segment.
    const QList<AssistantMessage> older = conversation->messages.mid(0, split);
    const QUuid conversationID = conversation->id;

    // Memory learns from what is about to leave the live history; a
    // private conversation teaches it nothing.
    if (isNormal(*conversation)) {
        QCoro::Task<void> extracting = extractMemories(older, conversationID);
        co_await extracting;
        if (!self)
            co_return false;
    }

    QString failure;
    std::optional<QString> reply;
    if (!cancel.isCancelled() && service) {
        QCoro::Task<std::optional<QString>> summarising =
            service->utilityCompletion(summarySystemPrompt(), summaryRequest(older), conversationID, cancel, &failure);
        reply = co_await summarising;
        if (!self)
            co_return false;
    }
    QString summary = reply.value_or(QString()).trimmed();
    // The model may repeat the marker it saw in the previous summary. summaryMessage adds its own,
    // so it would otherwise stand there twice.
    if (summary.startsWith(kCompactedSummaryMarker))
        summary = summary.mid(kCompactedSummaryMarker.size()).trimmed();
    // Read once, so that the decision, the message and the signal agree even if cancelling happens
    // in between.
    const bool cancelled = cancel.isCancelled();
    // The conversation must still begin with the messages summarised.
    if (summary.isEmpty() || cancelled || !samePrefix(conversation->messages, older)) {
        QString message;
        if (cancelled) {
            message = u"Summarising the older messages was stopped; the conversation is unchanged."_s;
        } else {
            if (failure.isEmpty())
                failure = reply ? u"the model's summary was empty"_s : u"no answer came"_s;
            message = u"The older messages could not be summarised ("_s + failure
                + u"); the conversation is unchanged."_s;
            // Only real failures are remembered. A cancelled attempt leaves no entry, so the next
            // check may try again at once.
            m_failedAtSize.insert(conversationID, conversation->messages.size());
        }
        qCWarning(lcAssistant).noquote() << "ContextCompactor:" << message;
        emit compactionFailed(conversationID, message, cancelled);
        co_return false;
    }
    m_failedAtSize.remove(conversationID);

    CompactedSegment segment;
    segment.id = QUuid::createUuid();
    segment.compactedAt = QDateTime::currentDateTimeUtc();
    segment.summary = summary;
    // If the older part began with an earlier summary, that message is stored here too. restore
    // relies on it to find the place of an older segment.
    segment.originalMessages = older;
    QList<CompactedSegment> history = conversation->compactedHistory.value_or(QList<CompactedSegment>());
    history.append(segment);
    conversation->compactedHistory = std::move(history);
    QList<AssistantMessage> messages{summaryMessage(summary, older.last().timestamp)};
    // Takes the list as it is now, so messages that arrived during the awaits are kept. Of 30
    // messages with 10 kept, 20 go into the segment and the new list has 11.
    messages.append(conversation->messages.mid(split));
    conversation->messages = std::move(messages);

    // Saved before it is announced, so whoever hears of it finds it on disk.
    if (isNormal(*conversation)) {
        QCoro::Task<void> saving = persist(*conversation, "failed to persist compacted conversation");
        co_await saving;
        // Still true, because the conversation has already been changed; only the event is left
        // out.
        if (!self)
            co_return true;
    }
    const CompactionEvent event{conversationID, segment.id, int(older.size()), segment.compactedAt};
    emit compactionEvents(event);
    co_return true;
}

// Works on the conversation without a break up to the save, so the reference into its history
// stays valid while it is used.
QCoro::Task<bool> ContextCompactorService::restore(QUuid segmentID, Conversation* conversation)
{
    if (!conversation->compactedHistory)
        co_return false;
    QList<CompactedSegment>& history = *conversation->compactedHistory;
    const auto found =
        std::find_if(history.begin(), history.end(), [&](const CompactedSegment& s) { return s.id == segmentID; });
    if (found == history.end()) {
        qCWarning(lcAssistant).noquote() << "ContextCompactor: no compacted segment" << segmentID.toString(QUuid::WithoutBraces)
                                         << "in conversation" << conversation->id.toString(QUuid::WithoutBraces);
        co_return false;
    }
    const qsizetype index = found - history.begin();
    // Copied because removeAt below destroys the entry. The removal also has to wait until putBack
    // is done, as the index of the following segment would shift.
    const CompactedSegment segment = *found;
    // The newest segment's summary stands in the messages; an older one's
    // went into the next segment with the turns compacted after it.
    if (index == history.size() - 1)
        putBack(conversation->messages, segment.originalMessages);
    else
        putBack(history[index + 1].originalMessages, segment.originalMessages);
    // Restoring the newer of two segments brings the older one's summary back into the messages
    // with it. The older segment is then the last in the history and can be restored in the same
    // way.
    history.removeAt(index);
    if (history.isEmpty())
        conversation->compactedHistory.reset();

    if (isNormal(*conversation)) {
        QCoro::Task<void> saving = persist(*conversation, "failed to persist restored conversation");
        co_await saving;
    }
    co_return true;
}

// Does nothing without an extraction function or a settings store, or when memory is updated by
// tools alone. The messages are taken by value, so they stay alive until the extraction has
// finished.
QCoro::Task<void> ContextCompactorService::extractMemories(QList<AssistantMessage> messages, QUuid conversationID)
{
    if (!m_memoryExtraction || !m_settingsStore)
        co_return;
    if (m_settingsStore->settings().memoryUpdateMode == MemoryUpdateMode::toolOnly)
        co_return;
    const QString transcript = renderTranscript(messages);
    if (transcript.isEmpty())
        co_return;
    QCoro::Task<void> extracting = m_memoryExtraction(transcript, conversationID);
    co_await extracting;
}

// Saves its own copy, so later changes to the live conversation do not reach a save under way. A
// std::exception is logged and goes no further: compact and restore still answer true, and the
// change stays in memory.
QCoro::Task<void> ContextCompactorService::persist(Conversation conversation, const char* failureText)
{
    try {
        QCoro::Task<void> saving = m_conversationStore.saveAsync(std::move(conversation));
        co_await saving;
    } catch (const std::exception& error) {
        qCCritical(lcAssistant, "ContextCompactor: %s: %s", failureText, error.what());
    }
}
