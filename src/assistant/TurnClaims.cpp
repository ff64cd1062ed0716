/*
 * Lets one turn at a time hold a conversation, and one turn at a time hold the service. What is
 * held lives in a shared state whose destructor gives it back, so freeing needs no explicit call.
 * Giving back emits changed(), which wakes the waiting coroutines; they then check everything
 * again, since a wake-up promises nothing. A claim also leads its turn's records in the store:
 * keepQuestion() first, then keepTurnSoFar() as often as needed, then noteEnded().
 */
#include "assistant/TurnClaims.h"

#include "conversation/ConversationStore.h"
#include "core/DetachedTask.h"
#include "core/FirstOutcome.h"
#include "core/Logging.h"

#include <QPointer>
#include <QScopeGuard>

#include <variant>

// A claim's writes of what its turn has so far: they may outlast the claim.
struct TurnClaims::SoFarWrites {
    QUuid conversationID;
    ConversationStore* store = nullptr;  // the claim's while its turn is noted under way
    std::optional<QList<AssistantMessage>> waiting;  // given and not yet taken by a write
    bool writing = false;
};

struct TurnClaims::Claim::State {
    QPointer<TurnClaims> owner;
    QUuid conversationID;
    Holder holder = Holder::window;
    quint64 serial = 0;
    // Set once the turn is noted under way, until its end is noted.
    ConversationStore* notedIn = nullptr;
    std::shared_ptr<SoFarWrites> soFar = std::make_shared<SoFarWrites>();

    // Runs when the last reference to the state goes. It frees the conversation but does not note
    // the turn's end, which takes noteEnded().
    ~State()
    {
        if (owner)
            owner->release(conversationID, serial);
    }
};

struct TurnClaims::ServiceTurn::State {
    QPointer<TurnClaims> owner;

    ~State()
    {
        if (owner)
            owner->freeService();
    }
};

TurnClaims::~TurnClaims() = default;

QUuid TurnClaims::Claim::conversationID() const
{
    return m_state ? m_state->conversationID : QUuid();
}

TurnClaims::Holder TurnClaims::Claim::holder() const
{
    return m_state ? m_state->holder : Holder::window;
}

QCoro::Task<void> TurnClaims::Claim::keepQuestion(ConversationStore& store, Conversation conversation)
{
    // This copy keeps the conversation claimed during the save and spares the code after it from
    // touching the Claim object. If the save throws, notedIn stays null and noteEnded() has
    // nothing to note.
    const std::shared_ptr<State> state = m_state;
    QCoro::Task<void> saving = store.saveTurnStartAsync(std::move(conversation));
    co_await saving;
    if (state) {
        state->notedIn = &store;
        state->soFar->conversationID = state->conversationID;
        state->soFar->store = &store;
    }
}

void TurnClaims::Claim::noteEnded()
{
    if (!m_state)
        return;
    // Cleared before the end's note is queued, so the writing loop starts no write behind it.
    m_state->soFar->store = nullptr;
    m_state->soFar->waiting.reset();
    // The exchange makes a second call do nothing.
    if (ConversationStore* store = std::exchange(m_state->notedIn, nullptr)) {
        runDetached(store->noteTurnEndedAsync(m_state->conversationID), lcStorage,
                    QStringLiteral("TurnClaims: noting a turn's end"));
    }
}

// Does not wait, and does not look at the line of tickets.
std::optional<TurnClaims::Claim> TurnClaims::claim(const QUuid& conversationID, Holder holder)
{
    if (m_claims.contains(conversationID))
        return std::nullopt;
    Claim claim;
    claim.m_state = std::make_shared<Claim::State>();
    claim.m_state->owner = this;
    claim.m_state->conversationID = conversationID;
    claim.m_state->holder = holder;
    claim.m_state->serial = ++m_serial;
    m_claims.insert(conversationID, {holder, claim.m_state->serial});
    m_claimStates.insert(conversationID, claim.m_state);
    emit claimsChanged();
    emit changed(QPrivateSignal());
    return claim;
}

// Serves the waiting turns of a conversation by ticket. With 1 and 2 in line, a release wakes
// both, but 2 finds 1 in front and waits again.
QCoro::Task<TurnClaims::Claim> TurnClaims::claimWhenFree(QUuid conversationID, Holder holder, CancelToken cancel)
{
    const QPointer<TurnClaims> self(this);
    const quint64 ticket = ++m_tickets;
    m_lines[conversationID].append(ticket);
    // Runs on success, cancellation and destruction alike; a ticket left behind would block those
    // after it.
    const auto leaving = qScopeGuard([self, conversationID, ticket] {
        if (self)
            self->leaveLine(conversationID, ticket);
    });
    for (;;) {
        // The object may have gone during the wait, so this comes before its members are used.
        if (!self)
            throw OperationCancelledError();
        cancel.throwIfCancelled();
        if (m_lines.value(conversationID).constFirst() == ticket) {
            if (std::optional<Claim> claimed = claim(conversationID, holder))
                co_return std::move(*claimed);
        }
        QCoro::Task<> waiting = nextChange(cancel);
        co_await waiting;
    }
}

void TurnClaims::leaveLine(const QUuid& conversationID, quint64 ticket)
{
    const auto it = m_lines.find(conversationID);
    if (it == m_lines.end())
        return;
    it->removeOne(ticket);
    if (it->isEmpty())
        m_lines.erase(it);
    // Another ticket may be first now and has to wake to find out.
    emit changed(QPrivateSignal());
}

void TurnClaims::keepTurnSoFar(const QUuid& conversationID, QList<AssistantMessage> messages)
{
    const std::shared_ptr<Claim::State> state = m_claimStates.value(conversationID).lock();
    // Before the question is saved and after the end is noted there is no store, and the copy is
    // dropped.
    if (!state || !state->soFar->store)
        return;
    // Replaces a copy not yet taken: when B and C arrive while A is being saved, only A and C are
    // written.
    state->soFar->waiting = std::move(messages);
    if (!state->soFar->writing) {
        // Set before the coroutine starts, because that runs at once up to its first wait and
        // clears the flag itself when it finishes.
        state->soFar->writing = true;
        runDetached(writeTurnSoFar(state->soFar), lcStorage, QStringLiteral("TurnClaims: keeping what a turn has so far"));
    }
}

QCoro::Task<void> TurnClaims::writeTurnSoFar(std::shared_ptr<SoFarWrites> writes)
{
    const auto done = qScopeGuard([writes] { writes->writing = false; });
    // Each write is queued on the store's worker ahead of the end's note,
    // which removes what it wrote; a copy given after the end stays here.
    while (writes->waiting && writes->store) {
        QList<AssistantMessage> messages = std::move(*writes->waiting);
        writes->waiting.reset();
        QCoro::Task<void> saving = writes->store->saveTurnSoFarAsync(writes->conversationID, std::move(messages));
        co_await saving;
    }
}

std::optional<TurnClaims::Holder> TurnClaims::holderOf(const QUuid& conversationID) const
{
    const auto it = m_claims.constFind(conversationID);
    if (it == m_claims.cend())
        return std::nullopt;
    return it->first;
}

void TurnClaims::release(const QUuid& conversationID, quint64 serial)
{
    // Only the claim whose serial the entry carries may remove it.
    const auto it = m_claims.constFind(conversationID);
    if (it == m_claims.cend() || it->second != serial)
        return;
    m_claims.erase(it);
    m_claimStates.remove(conversationID);
    emit claimsChanged();
    emit changed(QPrivateSignal());
}

std::optional<TurnClaims::ServiceTurn> TurnClaims::takeService()
{
    if (m_serviceTaken)
        return std::nullopt;
    m_serviceTaken = true;
    ServiceTurn turn;
    turn.m_state = std::make_shared<ServiceTurn::State>();
    turn.m_state->owner = this;
    return turn;
}

// Keeps no line: whichever waiter checks first after a release gets the service. A stopped caller
// never gets it; the predicate only lets it wait until the service is free before it returns
// empty.
QCoro::Task<std::optional<TurnClaims::ServiceTurn>> TurnClaims::takeServiceWhenFree(
    CancelToken cancel, std::function<bool()> waitsOnceStopped)
{
    const QPointer<TurnClaims> self(this);
    for (;;) {
        if (!self)
            co_return std::nullopt;
        const bool stopped = cancel.isCancelled();
        if (!m_serviceTaken) {
            if (stopped)
                co_return std::nullopt;
            // Nothing suspends between the test and this call, so the service is still free.
            co_return takeService();
        }
        if (stopped && !(waitsOnceStopped && waitsOnceStopped()))
            co_return std::nullopt;
        // Once stopped, only a change wakes it: the stop has had its say.
        QCoro::Task<> waiting = nextChange(stopped ? CancelToken() : cancel);
        co_await waiting;
    }
}

void TurnClaims::freeService()
{
    m_serviceTaken = false;
    emit changed(QPrivateSignal());
}

// Ends at the first change, destruction or stop without telling which, so callers have to check
// for themselves.
QCoro::Task<> TurnClaims::nextChange(CancelToken stop)
{
    // The stop may come on another thread: the outcome takes it from any.
    const auto woken = std::make_shared<FirstOutcome<std::monostate>>();
    // As the context of both connections it cuts them when the coroutine ends.
    QObject guard;
    connect(this, &TurnClaims::changed, &guard, [woken] { woken->setValue({}); });
    connect(this, &QObject::destroyed, &guard, [woken] { woken->setValue({}); });
    const CancelToken::Registration stopping = stop.onCancel([woken] { woken->setValue({}); });
    co_await *woken;
}
