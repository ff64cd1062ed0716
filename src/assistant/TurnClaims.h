#pragma once

#include "conversation/Conversation.h"
#include "core/CancelToken.h"

#include <QHash>
#include <QObject>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class ConversationStore;

// Which conversation each turn on an assistant service runs in, whoever
// starts it: the chat window, a paired device, a chat platform, an "/auto"
// or a scheduled run. A turn claims its conversation before it begins, and
// the claim ends with the turn, however it ends; while it stands no other
// turn begins there, so no turn's copy of a conversation is ever saved over
// another's. The service runs one turn's call at a time: a turn takes it
// here too, once it holds its claim, and gives it back when its call has
// wound down. The service keeps one; main thread only.
class TurnClaims final : public QObject {
    Q_OBJECT

public:
    enum class Holder { window, device, platform, run };

    // A claimed conversation, given back when the last copy of the claim goes.
    class Claim {
    public:
        Claim() = default;
        explicit operator bool() const { return bool(m_state); }
        QUuid conversationID() const;
        Holder holder() const;
        // Saves the conversation, which holds the turn's question, and notes
        // the turn under way beside it (ConversationStore::saveTurnStart):
        // returns once both are on disk, before the model is called. Throws
        // the store's error.
        QCoro::Task<void> keepQuestion(ConversationStore& store, Conversation conversation);
        // The turn has ended and its closing save is queued: its note goes,
        // after that save. A turn the app's end cuts off never gets here, and
        // its note tells the next start.
        void noteEnded();

    private:
        friend class TurnClaims;
        struct State;
        std::shared_ptr<State> m_state;
    };

    // The service's call, held by one turn at a time; free when the last
    // copy goes.
    class ServiceTurn {
    public:
        ServiceTurn() = default;
        explicit operator bool() const { return bool(m_state); }

    private:
        friend class TurnClaims;
        struct State;
        std::shared_ptr<State> m_state;
    };

    explicit TurnClaims(QObject* parent = nullptr) : QObject(parent) {}
    ~TurnClaims() override;

    // Nothing when the conversation is claimed already.
    std::optional<Claim> claim(const QUuid& conversationID, Holder holder);
    // What the turn in the conversation has added so far, for its store to
    // keep (ConversationStore::saveTurnSoFar) once its question is kept and
    // until its end is noted; one write at a time, a newer copy waiting in
    // place of an older one. Nothing without such a claim.
    void keepTurnSoFar(const QUuid& conversationID, QList<AssistantMessage> messages);
    // Claims the conversation once no other turn holds it, after the turns
    // that came to wait for it before, in the order they came. A stop ends
    // the wait (OperationCancelledError), and so does the end of these
    // claims.
    QCoro::Task<Claim> claimWhenFree(QUuid conversationID, Holder holder, CancelToken cancel);
    bool isClaimed(const QUuid& conversationID) const { return m_claims.contains(conversationID); }
    std::optional<Holder> holderOf(const QUuid& conversationID) const;
    bool hasClaims() const { return !m_claims.isEmpty(); }

    // Takes the service once no other turn's call holds it. No suspension
    // lies between the last look and the take, so two waiters never both go
    // ahead. A stop ends the wait at once, with nothing, unless
    // `waitsOnceStopped` tells of a call the stopped turn must see wind down
    // first; so does the end of these claims.
    QCoro::Task<std::optional<ServiceTurn>> takeServiceWhenFree(CancelToken cancel,
                                                                std::function<bool()> waitsOnceStopped = {});

signals:
    // A conversation was claimed or given back.
    void claimsChanged();
    // Anything a waiter looks at: a claim, the service, a waiter's place.
    void changed(QPrivateSignal);

private:
    // Nothing while another turn's call holds the service.
    std::optional<ServiceTurn> takeService();
    void release(const QUuid& conversationID, quint64 serial);
    void freeService();
    void leaveLine(const QUuid& conversationID, quint64 ticket);
    // Resumes at the next change, or when `stop` is cancelled.
    QCoro::Task<> nextChange(CancelToken stop);

    struct SoFarWrites;
    static QCoro::Task<void> writeTurnSoFar(std::shared_ptr<SoFarWrites> writes);

    QHash<QUuid, std::pair<Holder, quint64>> m_claims;  // holder and the claim's serial
    QHash<QUuid, std::weak_ptr<Claim::State>> m_claimStates;
    quint64 m_serial = 0;
    QHash<QUuid, QList<quint64>> m_lines;  // who waits for each conversation, by ticket
    quint64 m_tickets = 0;
    bool m_serviceTaken = false;
};
