// The chat view model's fork operations (comparing a fork with its parent,
// closing a fork by merging it into the parent or discarding it) and the
// error message as recovery advice for the banner.
#include "chat/ChatViewModel.h"

#include "conversation/ConversationFile.h"
#include "conversation/ConversationStore.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "branching/BranchTrackerService.h"
#include "core/ShellQuote.h"
#include "core/UuidText.h"
#include "health/AppNotifications.h"
#include "health/RecoveryError.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "workspace/ConversationRemnants.h"
#include "workspace/EditSnapshotCapture.h"
#include "workspace/ForkRollback.h"

#include <QClipboard>
#include <QPointer>
#include <QGuiApplication>

#include <QtConcurrent/QtConcurrentRun>
#include <QVariantList>

#include <qcoro/qcorofuture.h>

using namespace Qt::StringLiterals;

namespace {

// The messages after the one with `anchor` ({role, text} each); all of
// them when there is no such message.
QVariantList forkMessagesAfter(const Conversation& conversation, const std::optional<QUuid>& anchor)
{
    // With the anchor at index 2 of five messages, start becomes 3 and messages 3 and 4 are
    // returned. An anchor in the last place gives an empty list.
    qsizetype start = 0;
    for (qsizetype i = 0; anchor && i < conversation.messages.size(); ++i) {
        if (conversation.messages.at(i).id == *anchor) {
            start = i + 1;
            break;
        }
    }
    QVariantList messages;
    for (qsizetype i = start; i < conversation.messages.size(); ++i) {
        const AssistantMessage& message = conversation.messages.at(i);
        messages.append(QVariantMap{{u"role"_s, toString(message.role)}, {u"text"_s, message.text}});
    }
    return messages;
}

qsizetype indexOfMessage(const Conversation& conversation, const QUuid& id)
{
    for (qsizetype i = 0; i < conversation.messages.size(); ++i) {
        if (conversation.messages.at(i).id == id)
            return i;
    }
    return -1;
}

}  // namespace

QVariantMap ChatViewModel::comparisonView() const
{
    if (!m_pendingComparison)
        return {};
    const ConversationComparison& comparison = *m_pendingComparison;
    const QVariantList parentMessages = forkMessagesAfter(comparison.parent, comparison.anchorMessageID);
    // What remains of the parent without the messages after the anchor is the common part: five
    // messages with two after the anchor leave 3. When the parent lacks the anchor, all five count
    // as later ones, so the common part is 0 and the parent is shown whole.
    const qsizetype commonCount = qMax<qsizetype>(0, comparison.parent.messages.size() - parentMessages.size());
    QVariantList commonMessages;
    for (qsizetype i = 0; i < commonCount; ++i) {
        const AssistantMessage& message = comparison.parent.messages.at(i);
        commonMessages.append(QVariantMap{{u"role"_s, toString(message.role)}, {u"text"_s, message.text}});
    }
    // canMerge says only that the fork names a parent. Whether that parent still exists and both
    // sides hold the anchor is checked by mergeFork.
    return {
        {u"parentTitle"_s, comparison.parent.title},
        {u"forkTitle"_s, comparison.fork.title},
        {u"canMerge"_s, comparison.fork.parentID.has_value()},
        {u"commonCount"_s, commonCount},
        {u"commonMessages"_s, commonMessages},
        {u"parentMessages"_s, parentMessages},
        {u"forkMessages"_s, forkMessagesAfter(comparison.fork, comparison.anchorMessageID)},
    };
}

void ChatViewModel::setClosingFork(std::optional<Conversation> fork)
{
    // Going from none to none emits nothing. Setting a fork emits even when it is the same one
    // again, as the two are not compared.
    if (!fork && !m_closingFork)
        return;
    m_closingFork = std::move(fork);
    emit closingForkChanged();
}

void ChatViewModel::beginClosingFork()
{
    if (!m_activeConversation || !m_activeConversation->parentID) {
        setErrorMessage(u"The active conversation is not a fork."_s);
        return;
    }
    // This is a copy: what is later merged or discarded is the fork as it was at this moment,
    // without messages added to the active conversation afterwards.
    setClosingFork(*m_activeConversation);
}

void ChatViewModel::beginClosingFork(const QString& conversationID)
{
    const std::optional<QUuid> id = parseUuid(conversationID);
    if (!id)
        return;
    // Open already, or held by its running turn: it opens at once.
    if ((m_activeConversation && m_activeConversation->id == *id) || turnOf(*id)) {
        // In both of these cases selectConversation finishes before it returns, so the call below
        // already finds the fork active.
        selectConversation(*id, QUuid());
        beginClosingFork();
        return;
    }
    // Here the fork becomes active only after its file is loaded, so the check for a parent waits
    // in the callback. If the person opens something else first, the callback is not run and no
    // closing begins.
    openFromFile(*id, std::nullopt, [](ChatViewModel& self) { self.beginClosingFork(); });
}

void ChatViewModel::cancelClosingFork()
{
    setClosingFork(std::nullopt);
}

// Replaces what the parent has after the anchor with what the fork has after it, then opens the
// parent. Everything is checked before the first change, and each refusal leaves m_closingFork
// set. The fork conversation itself is not deleted here.
QCoro::Task<void> ChatViewModel::mergeFork(Conversation fork)
{
    if (!fork.parentID)
        co_return;
    if (hasTurnInFlight()) {
        setErrorMessage(u"Wait for the reply to finish before merging the fork."_s);
        co_return;
    }
    WeakSelf self(this);
    // The parent as it is now: the open copy (its unsaved messages
    // included), else its file.
    std::optional<Conversation> parent;
    if (m_activeConversation && m_activeConversation->id == *fork.parentID) {
        parent = m_activeConversation;
    } else {
        QCoro::Task<std::optional<Conversation>> loading = m_conversationStore.loadAsync(*fork.parentID);
        parent = co_await loading;
        if (!self)
            co_return;
    }
    if (!parent) {
        setErrorMessage(u"Parent conversation no longer exists."_s);
        co_return;
    }
    // The anchor is looked up by ID in each conversation separately, since its position need not
    // be the same in both. A missing forkedFromMessageID counts as not found.
    const qsizetype parentAnchor = fork.forkedFromMessageID ? indexOfMessage(*parent, *fork.forkedFromMessageID) : -1;
    const qsizetype forkAnchor = fork.forkedFromMessageID ? indexOfMessage(fork, *fork.forkedFromMessageID) : -1;
    if (parentAnchor < 0 || forkAnchor < 0) {
        setErrorMessage(u"Branch anchor missing — cannot merge."_s);
        co_return;
    }
    Conversation merged = *parent;
    // With the parent P0 P1 P2 P3, the fork P0 P1 F2 and P1 as the anchor, the result is P0 P1 F2.
    // The parent's later messages P2 and P3 are not kept, and the anchor is taken once, from the
    // parent.
    merged.messages = parent->messages.mid(0, parentAnchor + 1) + fork.messages.mid(forkAnchor + 1);
    merged.updatedAt = QDateTime::currentDateTimeUtc();
    // A private parent is never written; its merge lives in memory.
    if (merged.privacy == ConversationPrivacy::normal) {
        QString failure;
        // Awaits the store directly because saveConversation keeps a failure to itself, and here a
        // failure has to end the merge before the branch, the list or the active conversation
        // changes.
        try {
            QCoro::Task<void> saving = m_conversationStore.saveAsync(merged);
            co_await saving;
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (!self)
            co_return;
        if (!failure.isEmpty()) {
            // Both stay as they were; the sheet stays open.
            qCCritical(lcStorage, "Failed to save conversation %s: %s", qPrintable(uuidText(merged.id)),
                       qPrintable(failure));
            setErrorMessage(u"The fork was not merged: the parent could not be saved ("_s + failure + u")."_s);
            co_return;
        }
    }
    // Reached only when the parent has been saved or is private and needs no saving, so a failed
    // save leaves the fork's branch unmerged.
    if (m_branchTracker)
        m_branchTracker->mergeConversation(fork.id, merged.id);
    QList<ConversationSummary> conversations = m_conversations;
    for (ConversationSummary& listed : conversations) {
        if (listed.id == merged.id)
            listed = ConversationSummary::of(merged);
    }
    setConversations(std::move(conversations));
    setActiveConversation(merged);
    setClosingFork(std::nullopt);
}

// Rolls the fork's file changes back first and deletes the conversation after that. Refusing in
// shadow mode comes before the first change, so the fork and m_closingFork are then left as they
// were.
QCoro::Task<void> ChatViewModel::discardFork(Conversation fork)
{
    WeakSelf self(this);
    LinuxBridge* bridge = m_editCapture ? m_editCapture->bridge() : nullptr;
    if (bridge && bridge->vmState() && bridge->vmState()->shadowMode()) {
        setErrorMessage(u"Turn off shadow mode to discard the fork: its file edits cannot be rolled back while changes are only simulated."_s);
        co_return;
    }
    // The turn has to stop before the rollback, or it could go on changing the files that are
    // being put back.
    if (hasTurnInFlight() && m_activeConversation && m_activeConversation->id == fork.id)
        stopCurrentTurn();
    // The fork's changes to the shared folders live on its branch copies.
    QStringList branchFolders;
    if (m_branchTracker)
        branchFolders = m_branchTracker->discardConversation(fork.id);
    std::optional<ForkRollbackReport> report;
    const std::shared_ptr<EditSnapshotStore> store = m_editCapture ? m_editCapture->store() : nullptr;
    if (store && bridge) {
        QCoro::Task<ForkRollbackReport> rolling = rollBackBranch(*store, *bridge, uuidText(fork.id));
        report = co_await rolling;
        if (!self)
            co_return;
        // Each command suspends this coroutine, and the bridge may be destroyed meanwhile. The
        // QPointer then turns null and the loop ends. The loop does not touch the view model, so
        // self needs checking only after it.
        QPointer<LinuxBridge> guest(bridge);
        for (const QString& folder : std::as_const(branchFolders)) {
            if (!guest)
                break;
            // The quoting keeps a folder name with blanks or shell characters one argument, and
            // the -- keeps a name that begins with a dash from being read as an option.
            QCoro::Task<GuestCommandResult> removing = guest->exec(u"rm -rf -- "_s + shellQuote(folder), 10);
            co_await removing;
        }
        if (!self)
            co_return;
    }
    // Its transcripts and CodeAct session go with it (see deleteConversation).
    QCoro::Task<void> deleting = deleteConversation(fork.id);
    co_await deleting;
    if (!self)
        co_return;
    // deleteConversation only starts a reload, which ends later. Taking the row out here keeps the
    // discarded fork from standing in the list until then.
    QList<ConversationSummary> conversations = m_conversations;
    conversations.removeIf([&](const ConversationSummary& listed) { return listed.id == fork.id; });
    setConversations(conversations);
    if (fork.parentID && isListed(*fork.parentID))
        selectConversation(*fork.parentID, QUuid());  // opens the parent from its file
    else if (m_activeConversation && m_activeConversation->id == fork.id)
        setActive(std::nullopt);
    setClosingFork(std::nullopt);
    if (report && !report->isComplete())
        setErrorMessage(u"Fork discarded. "_s + report->problemText());
}

void ChatViewModel::setConversationRemnants(ConversationRemnants* remnants)
{
    // May be null: deleteConversation then skips the step for what the conversation left in the
    // workspace and deletes the rest.
    m_remnants = remnants;
}

void ChatViewModel::mergeClosingFork()
{
    // mergeFork gets its own copy and clears m_closingFork only when it succeeds, so after a
    // failed save the same fork can be merged again.
    if (m_closingFork)
        runDetached(mergeFork(*m_closingFork), lcStorage, u"ChatViewModel: merging a fork"_s);
}

void ChatViewModel::discardClosingFork()
{
    if (m_closingFork)
        runDetached(discardFork(*m_closingFork), lcStorage, u"ChatViewModel: discarding a fork"_s);
}

void ChatViewModel::mergeComparedFork()
{
    if (!m_pendingComparison || !m_pendingComparison->fork.parentID)
        return;
    const Conversation fork = m_pendingComparison->fork;
    runDetached(mergeFork(fork), lcStorage, u"ChatViewModel: merging a fork"_s);
    // Does not wait for the merge, which works on its own copy of the fork. A merge that is
    // refused or fails shows up as the error message.
    closeComparison();
}

namespace {

// The chat's error message as an error: the text, and in the technical
// form the domain and code that mark the chat's own failures.
NotifiedError chatError(const QString& message)
{
    return {message, u"Tovimble error 0: "_s + message};
}

}  // namespace

QVariant ChatViewModel::errorNotice() const
{
    if (!m_errorMessage)
        return {};
    return QVariant::fromValue(chatError(*m_errorMessage));
}

// Classifies the current message anew on each call and returns an empty map when there is none. Of
// the advised actions, only those that can do something now are passed on, each with its title and
// symbol for a button.
QVariantMap ChatViewModel::errorRecovery() const
{
    if (!m_errorMessage)
        return {};
    const NotifiedError error = chatError(*m_errorMessage);
    const RecoveryError advice = RecoveryError::classify(error.description, error.technical, QString());
    QVariantList actions;
    for (RecoveryAction action : advice.availableActions) {
        // No plug-in manager yet: nothing could be disabled.
        if (action == RecoveryAction::disablePlugin)
            continue;
        // Retry sends the last question again: without one it would do nothing.
        if (action == RecoveryAction::retry && !hasQuestionToRetry())
            continue;
        actions.append(QVariantMap{{u"action"_s, toString(action)}, {u"title"_s, title(action)},
                                   {u"symbol"_s, symbolName(action)}});
    }
    return {{u"title"_s, advice.title},
            {u"message"_s, advice.message},
            {u"symbol"_s, RecoveryError::symbolName(advice.kind)},
            {u"detail"_s, advice.rawDetail.value_or(QString())},
            {u"actions"_s, actions}};
}

bool ChatViewModel::hasQuestionToRetry() const
{
    if (!m_activeConversation)
        return false;
    const QList<AssistantMessage>& messages = m_activeConversation->messages;
    // One message from the user anywhere in the conversation is enough; it need not be the last
    // message.
    return std::any_of(messages.cbegin(), messages.cend(),
                       [](const AssistantMessage& message) { return message.role == MessageRole::user; });
}

void ChatViewModel::copyErrorMessage() const
{
    if (!m_errorMessage)
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(*m_errorMessage);
}
