// The chat view model's side of context compaction: the event and failure
// of a compaction, the banner of the newest segment, its sheet and restore.
#include "chat/ChatViewModel.h"
#include "chat/ChatViewModelTurn.h"

#include "branching/ContextCompactor.h"
#include "branching/MessageHistory.h"
#include "conversation/ConversationStore.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "storage/PrivacyRegistry.h"

#include <QLocale>

using namespace Qt::Literals::StringLiterals;
using namespace chatvm;

namespace {

// Takes a compaction's result into the window and lets the person look at it or undo it. Segments
// sit in a conversation's compactedHistory, whose last entry is treated as the newest: the banner
// counts its messages, the sheet lists those of the segment being inspected, and a restore hands
// that segment's id to the compactor. Loading and restoring are coroutines, so after each wait
// they check again what the window holds before they change it. The list shows summaries, which
// are rebuilt whenever a conversation is taken in or restored.
bool holdsSegment(const Conversation& conversation, const QUuid& segmentID)
{
    // An unset history counts as an empty one. The list is kept in a local so that both iterators
    // come from the same copy.
    const QList<CompactedSegment> segments = conversation.compactedHistory.value_or(QList<CompactedSegment>());
    return std::any_of(segments.cbegin(), segments.cend(), [&](const CompactedSegment& s) { return s.id == segmentID; });
}

// "turn" or "turns" after the count.
QString turnWord(qsizetype count)
{
    return count == 1 ? u"turn"_s : u"turns"_s;
}

} // namespace

void ChatViewModel::handleCompactionEvent(const CompactionEvent& event)
{
    m_lastCompactionEvent = event;
    emit lastCompactionEventChanged();
    const QUuid id = event.conversationID;
    // Being open is not enough: the copy must already hold this very segment. Then it is up to
    // date and only its summary in the list is renewed.
    const bool openHoldsIt = m_activeConversation && m_activeConversation->id == id
        && holdsSegment(*m_activeConversation, event.segmentID);
    if (openHoldsIt) {
        // The list is changed in a copy and handed back through setConversations. The break after
        // the move is needed, because the loop would otherwise go on over a list that has been
        // moved away.
        QList<ConversationSummary> conversations = m_conversations;
        for (ConversationSummary& listed : conversations) {
            if (listed.id == id) {
                listed = ConversationSummary::of(*m_activeConversation);
                setConversations(std::move(conversations));
                break;
            }
        }
        return;
    }
    // Compacted elsewhere: the file has it (the compactor saves first). The
    // copies here keep what they hold that is newer than the file.
    auto reload = [](WeakSelf self, ConversationStore* store, QUuid id, QUuid segmentID) -> QCoro::Task<> {
        QCoro::Task<std::optional<Conversation>> reading = store->loadAsync(id);
        const std::optional<Conversation> saved = co_await reading;
        // A record that is missing or does not hold the segment is not taken in, so the window
        // keeps what it has.
        if (!self || !saved || !holdsSegment(*saved, segmentID))
            co_return;
        std::optional<Conversation> current = *saved;
        // The open conversation is looked at after the load, so a message that arrived meanwhile
        // is part of the merge. If another one is open by now, only the list changes.
        if (self->m_activeConversation && self->m_activeConversation->id == id) {
            current = mergedConversation(*saved, *self->m_activeConversation);
            self->setActive(current);
        }
        // Read after the load too; a copy from before it could undo changes made to the list in
        // between.
        QList<ConversationSummary> conversations = self->m_conversations;
        for (ConversationSummary& listed : conversations) {
            if (listed.id == id) {
                listed = ConversationSummary::of(*current);
                self->setConversations(std::move(conversations));
                break;
            }
        }
    };
    runDetached(reload(WeakSelf(this), &m_conversationStore, id, event.segmentID), lcStorage,
                u"ChatViewModel: taking in a compacted conversation"_s);
}

void ChatViewModel::handleCompactionFailure(const QUuid& conversationID, const QString& message, bool cancelled)
{
    // A stopped turn says so itself; the person sees the failure of the
    // conversation they have open.
    if (cancelled || !m_activeConversation || m_activeConversation->id != conversationID)
        return;
    setErrorMessage(message);
}

void ChatViewModel::setInspectingCompactedSegment(std::optional<CompactedSegment> segment)
{
    // Setting the same segment again sends no signal.
    if (m_inspectingCompactedSegment == segment)
        return;
    m_inspectingCompactedSegment = std::move(segment);
    emit inspectingCompactedSegmentChanged();
}

void ChatViewModel::inspectLatestCompactedSegment()
{
    if (!m_activeConversation || !m_activeConversation->compactedHistory
        || m_activeConversation->compactedHistory->isEmpty())
        return;
    setInspectingCompactedSegment(m_activeConversation->compactedHistory->last());
}

QVariantMap ChatViewModel::compactionBanner() const
{
    // The banner follows m_shownConversation, while inspecting and restoring work on
    // m_activeConversation.
    if (!m_shownConversation || !m_shownConversation->compactedHistory
        || m_shownConversation->compactedHistory->isEmpty())
        return {};
    const CompactedSegment& segment = m_shownConversation->compactedHistory->last();
    // Each message counts as one turn here: a question and its answer read "Compacted 2 earlier
    // turns into summary", a single message "Compacted 1 earlier turn into summary".
    const qsizetype count = segment.originalMessages.size();
    return {
        {u"segmentID"_s, segment.id.toString(QUuid::WithoutBraces)},
        {u"count"_s, int(count)},
        {u"text"_s, u"Compacted "_s + QString::number(count) + u" earlier "_s + turnWord(count) + u" into summary"_s},
        {u"hint"_s, u"↩︎ tap to expand"_s},
        {u"help"_s, u"View the compacted turns or restore them to the conversation"_s},
    };
}

QVariantMap ChatViewModel::compactedSegmentSheet() const
{
    if (!m_inspectingCompactedSegment)
        return {};
    const CompactedSegment& segment = *m_inspectingCompactedSegment;
    const QLocale locale;
    QVariantList messages;
    for (const AssistantMessage& message : segment.originalMessages) {
        QStringList tools;
        // Just the names of the tools are listed, without arguments. A message without calls gives
        // an empty text instead of a bare "→ tools:".
        for (const ToolCall& call : message.toolCalls.value_or(QList<ToolCall>()))
            tools.append(call.name);
        messages.append(QVariantMap{
            {u"id"_s, message.id.toString(QUuid::WithoutBraces)},
            {u"role"_s, toString(message.role)},
            {u"label"_s, toString(message.role).toUpper()},
            {u"time"_s, locale.toString(message.timestamp.toLocalTime(), u"MMM d, HH:mm"_s)},
            {u"text"_s, message.text},
            {u"tools"_s, tools.isEmpty() ? QString() : u"→ tools: "_s + tools.join(u", "_s)},
        });
    }
    // Only a normal conversation is on disk; a private one's compacted
    // messages live as long as the window holds it.
    const bool onDisk = m_activeConversation && m_activeConversation->privacy == ConversationPrivacy::normal
        && !m_privacyRegistry.isPrivate(m_activeConversation->id);
    const qsizetype count = segment.originalMessages.size();
    return {
        {u"segmentID"_s, segment.id.toString(QUuid::WithoutBraces)},
        {u"title"_s, QString::number(count) + u" compacted "_s + turnWord(count)},
        {u"compactedAt"_s, u"Compacted "_s
             + locale.toString(segment.compactedAt.toLocalTime(), u"MMM d, yyyy 'at' "_s)
             + locale.toString(segment.compactedAt.toLocalTime().time(), QLocale::ShortFormat)},
        {u"summary"_s, segment.summary},
        {u"messages"_s, messages},
        {u"storedOnDisk"_s, onDisk},
        {u"footnote"_s, onDisk ? u"These messages are stored on disk and don't count against the running token budget."_s
                               : u"This private chat is never written to disk: these messages are kept in memory "
                                 u"only and don't count against the running token budget."_s},
    };
}

void ChatViewModel::restoreInspectedSegment()
{
    // The segment is passed by value, so the restore does not depend on the sheet staying open.
    if (m_inspectingCompactedSegment)
        runDetached(restoreCompactedSegment(*m_inspectingCompactedSegment), lcAssistant,
                    u"ChatViewModel: restoring compacted messages"_s);
}

QCoro::Task<void> ChatViewModel::restoreCompactedSegment(CompactedSegment segment)
{
    if (!m_activeConversation)
        co_return;
    // A running turn has its own working copy, taken before the restore, so the restore is refused
    // until the turn has ended.
    if (turnOf(m_activeConversation->id)) {
        setErrorMessage(u"The compacted messages can be restored once the agent has finished this reply."_s);
        co_return;
    }
    const std::shared_ptr<ContextCompactor> compactor = m_engine->service->collaborators().contextCompactor;
    if (!compactor) {
        setErrorMessage(u"The compacted messages could not be restored: compaction is not available."_s);
        co_return;
    }
    WeakSelf self(this);
    // The engine is held across the wait because the last line still uses its service.
    const std::shared_ptr<Engine> engine = m_engine;
    // The compactor works on a copy. The open conversation stays as it is until setActive below,
    // so a failed restore leaves it untouched.
    Conversation restored = *m_activeConversation;
    QCoro::Task<bool> restoring = compactor->restore(segment.id, &restored);
    const bool done = co_await restoring;
    // Members, the error message among them, may be used only after this check.
    if (!self)
        co_return;
    if (!done) {
        setErrorMessage(u"The compacted messages could not be restored: this conversation no longer holds them. "
                        u"Nothing was changed."_s);
        co_return;
    }
    // The list is renewed even if the person has opened another conversation since, because the
    // restore has been done either way.
    QList<ConversationSummary> conversations = m_conversations;
    for (ConversationSummary& listed : conversations) {
        if (listed.id == restored.id) {
            listed = ConversationSummary::of(restored);
            setConversations(std::move(conversations));
            break;
        }
    }
    if (!m_activeConversation || m_activeConversation->id != restored.id)
        co_return;  // saved; shown when it is opened again
    if (turnOf(restored.id)) {
        // A turn began from the copy before the restore; its end would write
        // the segment back. Say so rather than lose either.
        setErrorMessage(u"A new reply began before the compacted messages were back; restore them again when it ends."_s);
        co_return;
    }
    // Reached only when the restored conversation is still open and no turn runs in it, so no
    // reply in progress is replaced.
    setActive(restored);
    // Closes the sheet, since its segment has just been restored.
    setInspectingCompactedSegment(std::nullopt);
    // The session total was counted for the compacted history. It is estimated anew from the
    // restored messages so that it fits what the conversation now holds.
    engine->service->setSessionTokenTotal(estimateConversationTokens(restored));
}
