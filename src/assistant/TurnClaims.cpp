#include "assistant/TurnClaims.h"

#include "conversation/ConversationStore.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"

#include <QPointer>

struct TurnClaims::Claim::State {
    QPointer<TurnClaims> owner;
    QUuid conversationID;
    Holder holder = Holder::window;
    quint64 serial = 0;
    // Set once the turn is noted under way, until its end is noted.
    ConversationStore* notedIn = nullptr;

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
    const std::shared_ptr<State> state = m_state;
    QCoro::Task<void> saving = store.saveTurnStartAsync(std::move(conversation));
    co_await saving;
    if (state)
        state->notedIn = &store;
}

void TurnClaims::Claim::noteEnded()
{
    if (!m_state)
        return;
    if (ConversationStore* store = std::exchange(m_state->notedIn, nullptr)) {
        runDetached(store->noteTurnEndedAsync(m_state->conversationID), lcStorage,
                    QStringLiteral("TurnClaims: noting a turn's end"));
    }
}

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
    emit claimsChanged();
    return claim;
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
    const auto it = m_claims.constFind(conversationID);
    if (it == m_claims.cend() || it->second != serial)
        return;
    m_claims.erase(it);
    emit claimsChanged();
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

void TurnClaims::freeService()
{
    m_serviceTaken = false;
    emit serviceFreed();
}
