#pragma once

#include "assistant/ToolApprover.h"
#include "core/OneShotContinuation.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

// The approval cards of the chat: every call of a confirm or restricted tool
// waits here, one row per call, until the person allows it once, allows the
// tool for the rest of the conversation, or denies it. Several calls may
// wait at once; each gets its own answer. A stopped turn withdraws its
// cards (the router then reports the call as cancelled). Each call is shown
// in one place only, and only with its conversation: on its Python block's
// card while that card is on screen, else on the chat's approval card.
// Main thread only.
class ToolApprovalListModel : public QAbstractListModel, public ToolApprover {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the chat view model")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The chat's approval card: the oldest call it shows, as {requestID,
    // toolName, label, reason, level, readableArguments: [{name, value,
    // shownName, shown, summary}], standingAnswer: {label, tip}}; empty
    // when none waits. The others it shows wait behind it in order.
    Q_PROPERTY(QVariantMap current READ current NOTIFY currentChanged)
    Q_PROPERTY(int currentCount READ currentCount NOTIFY currentChanged)
    // The call Escape denies, wherever the keyboard is: the oldest one a
    // card of the conversation on screen shows, the chat's or a block's.
    Q_PROPERTY(QString frontRequestID READ frontRequestID NOTIFY currentChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        ToolNameRole,
        LabelRole,   // what the call would do
        ReasonRole,  // why the rule asks
        LevelRole,   // "confirm" or "restricted"
        ArgumentsRole,          // compact JSON
        ReadableArgumentsRole,  // [{name, value, shownName, shown, summary}], see ToolCallCardRules::shownArgument
        BlockCallIDRole,        // the call of the Python block whose code asks; "" for the model's own call
        BlockMessageIDRole,     // the reply holding that call; "" when not known
        ConversationRole,       // the conversation the call belongs to; "" for none
        StandingAnswerRole,     // {label, tip}: what "allow for this conversation" covers, in words
    };

    // Which conversation a call belongs to, for "allow for this conversation".
    using ConversationOfCall = std::function<std::optional<QUuid>()>;

    explicit ToolApprovalListModel(ConversationOfCall conversationOfCall, QObject* parent = nullptr);
    ~ToolApprovalListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(m_pending.size()); }
    QVariantMap current() const;
    int currentCount() const;
    QString frontRequestID() const;
    // The conversation on screen: the chat's card shows its calls and those
    // of no conversation, never another conversation's.
    void setViewedConversation(std::optional<QUuid> conversationID);
    // The calls the Python block of the call `blockCallID` in the reply
    // `messageID` of the conversation waits on, oldest first, each as
    // `current` has it. Providers reuse call ids, also within one
    // conversation, so all three are the key.
    Q_INVOKABLE QVariantList requestsOfBlock(const QString& conversationID, const QString& messageID,
                                             const QString& blockCallID) const;
    // A block's card comes on screen and asks its block's calls itself, or
    // goes; the chat's card shows them while no card of theirs is shown.
    Q_INVOKABLE void showBlockCard(const QString& conversationID, const QString& messageID,
                                   const QString& blockCallID);
    Q_INVOKABLE void hideBlockCard(const QString& conversationID, const QString& messageID,
                                   const QString& blockCallID);

    // ToolApprover
    QCoro::Task<ToolApprovalDecision> requestApproval(ToolApprovalRequest request, CancelToken cancel) override;

    // The person's answer to one card; false when no such card waits.
    bool answer(const QUuid& requestID, ToolApprovalDecision decision);
    // "allowOnce", "allowForConversation" or "deny".
    Q_INVOKABLE bool answer(const QString& requestID, const QString& decision);

    // Forgets the conversation's "allow for this conversation" answers.
    void forgetConversation(const QUuid& conversationID);

signals:
    void countChanged();
    void currentChanged();

private:
    using Answer = OneShotContinuation<std::optional<ToolApprovalDecision>>;  // none: withdrawn
    struct Pending {
        QUuid id;
        ToolApprovalRequest request;
        std::optional<QUuid> conversation;
        std::shared_ptr<Answer> answer;
    };
    using BlockKey = std::pair<QUuid, CodeActBlockID>;  // conversation, block

    QVariantMap rowMap(int row) const;
    // Whether a card of the conversation on screen shows the call.
    bool showsOnScreen(const Pending& pending) const;
    // Whether the chat's card shows the call.
    bool showsOnChatCard(const Pending& pending) const;
    // Takes the card out and hands its waiter the answer on a later pass.
    void close(const QUuid& requestID, std::optional<ToolApprovalDecision> decision);

    ConversationOfCall m_conversationOfCall;
    QList<Pending> m_pending;
    QHash<QUuid, QSet<QString>> m_allowedTools;  // per conversation
    std::optional<QUuid> m_viewedConversation;
    QHash<BlockKey, int> m_blockCards;  // cards on screen per block
};
