// The chat view model's fork operations (comparing a fork with its parent,
// closing a fork by merging it into the parent or discarding it) and the
// error message as recovery advice for the banner.
#include "chat/ChatViewModel.h"

#include "conversation/ConversationFile.h"
#include "conversation/ConversationStore.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "health/RecoveryError.h"

#include <QClipboard>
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
    const qsizetype commonCount = qMax<qsizetype>(0, comparison.parent.messages.size() - parentMessages.size());
    QVariantList commonMessages;
    for (qsizetype i = 0; i < commonCount; ++i) {
        const AssistantMessage& message = comparison.parent.messages.at(i);
        commonMessages.append(QVariantMap{{u"role"_s, toString(message.role)}, {u"text"_s, message.text}});
    }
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
    setClosingFork(*m_activeConversation);
}

void ChatViewModel::cancelClosingFork()
{
    setClosingFork(std::nullopt);
}

QCoro::Task<void> ChatViewModel::mergeFork(Conversation fork)
{
    if (!fork.parentID)
        co_return;
    WeakSelf self(this);
    // The saved parent, not the listed copy.
    const QString path = m_conversationStore.filePath(*fork.parentID);
    QFuture<std::optional<Conversation>> reading = QtConcurrent::run([path] { return readConversationFile(path); });
    std::optional<Conversation> parent = co_await reading;
    if (!self)
        co_return;
    if (!parent) {
        setErrorMessage(u"Parent conversation no longer exists."_s);
        co_return;
    }
    const qsizetype parentAnchor = fork.forkedFromMessageID ? indexOfMessage(*parent, *fork.forkedFromMessageID) : -1;
    const qsizetype forkAnchor = fork.forkedFromMessageID ? indexOfMessage(fork, *fork.forkedFromMessageID) : -1;
    if (parentAnchor < 0 || forkAnchor < 0) {
        setErrorMessage(u"Branch anchor missing — cannot merge."_s);
        co_return;
    }
    parent->messages = parent->messages.mid(0, parentAnchor + 1) + fork.messages.mid(forkAnchor + 1);
    parent->updatedAt = QDateTime::currentDateTimeUtc();
    try {
        QCoro::Task<void> saving = m_conversationStore.saveAsync(*parent);
        co_await saving;
    } catch (const std::exception& error) {
        // The merged parent is still shown; its file keeps the old messages.
        qCWarning(lcStorage, "ChatViewModel: merged parent not saved — %s", error.what());
    }
    if (!self)
        co_return;
    QList<ConversationSummary> conversations = m_conversations;
    for (ConversationSummary& listed : conversations) {
        if (listed.id == parent->id)
            listed = ConversationSummary::of(*parent);
    }
    setConversations(std::move(conversations));
    setActiveConversation(*parent);
    setClosingFork(std::nullopt);
}

QCoro::Task<void> ChatViewModel::discardFork(Conversation fork)
{
    WeakSelf self(this);
    // No edit snapshots are recorded yet, so there are no file edits to roll back.
    QCoro::Task<void> deleting = deleteConversation(fork.id);
    co_await deleting;
    if (!self)
        co_return;
    QList<ConversationSummary> conversations = m_conversations;
    conversations.removeIf([&](const ConversationSummary& listed) { return listed.id == fork.id; });
    setConversations(conversations);
    if (fork.parentID && isListed(*fork.parentID))
        selectConversation(*fork.parentID, QUuid());  // opens the parent from its file
    else if (m_activeConversation && m_activeConversation->id == fork.id)
        setActive(std::nullopt);
    setClosingFork(std::nullopt);
}

void ChatViewModel::mergeClosingFork()
{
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
    closeComparison();
}

QVariantMap ChatViewModel::errorRecovery() const
{
    if (!m_errorMessage)
        return {};
    const RecoveryError advice =
        RecoveryError::classify(*m_errorMessage, u"Tovimble error 0: "_s + *m_errorMessage, QString());
    QVariantList actions;
    for (RecoveryAction action : advice.availableActions) {
        // No plug-in manager yet: nothing could be disabled.
        if (action == RecoveryAction::disablePlugin)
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

void ChatViewModel::copyErrorMessage() const
{
    if (!m_errorMessage)
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(*m_errorMessage);
}
