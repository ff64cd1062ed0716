/*
 * Lets long operations be told to stop, through a flag and a table of callbacks kept in one
 * mutex-guarded state that copies of a token share. Registering files a callback under a fresh id
 * and hands back a registration that refers to the state weakly; cancelling sets the flag once,
 * takes the whole table and runs it. Child tokens and the cancellable sleep are both built on that
 * registration.
 */
#include "core/CancelToken.h"

#include "core/FirstOutcome.h"

#include <QHash>

#include <mutex>
#include <variant>

// Ids start at 1, so the 0 of an empty or moved-from registration never matches an entry.
struct CancelToken::Registration::State {
    std::mutex mutex;
    bool cancelled = false;
    quint64 nextID = 1;
    QHash<quint64, std::function<void()>> callbacks;
    // Keeps the link to a parent token for as long as this state lives.
    std::optional<Registration> parentLink;
};

CancelToken CancelToken::create()
{
    return CancelToken(std::make_shared<Registration::State>());
}

CancelToken CancelToken::child() const
{
    CancelToken token = create();
    if (!m_state)
        return token;
    // Weak because the parent's table holds this callback: a strong pointer would keep each
    // child's state alive as long as the parent's entry.
    std::weak_ptr<Registration::State> weakChild = token.m_state;
    Registration link = onCancel([weakChild] {
        if (auto state = weakChild.lock())
            CancelToken(state).cancel();
    });
    std::lock_guard guard(token.m_state->mutex);
    token.m_state->parentLink.emplace(std::move(link));
    return token;
}

void CancelToken::cancel() const
{
    if (!m_state)
        return;
    QHash<quint64, std::function<void()>> callbacks;
    {
        // Setting the flag and taking the table under one lock means a racing onCancel() either
        // lands in the table taken here or sees the flag and runs its callback itself.
        std::lock_guard guard(m_state->mutex);
        if (m_state->cancelled)
            return;
        m_state->cancelled = true;
        callbacks.swap(m_state->callbacks);
    }
    // Outside the lock: a callback may cancel or register on other tokens.
    for (const auto& callback : std::as_const(callbacks))
        callback();
}

bool CancelToken::isCancelled() const
{
    if (!m_state)
        return false;
    std::lock_guard guard(m_state->mutex);
    return m_state->cancelled;
}

void CancelToken::throwIfCancelled() const
{
    if (isCancelled())
        throw OperationCancelledError();
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> callback) const
{
    if (!m_state)
        return {};
    {
        std::lock_guard guard(m_state->mutex);
        if (!m_state->cancelled) {
            const quint64 id = m_state->nextID++;
            m_state->callbacks.insert(id, std::move(callback));
            return Registration(m_state, id);
        }
    }
    callback();
    return {};
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0))
{
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept
{
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void CancelToken::Registration::reset()
{
    if (auto state = m_state.lock()) {
        std::lock_guard guard(state->mutex);
        // Finds nothing once cancel() has taken the table, and does not wait for a callback
        // already running.
        state->callbacks.remove(m_id);
    }
    m_state.reset();
    m_id = 0;
}

QCoro::Task<> cancellableSleep(std::chrono::milliseconds duration, CancelToken cancel)
{
    cancel.throwIfCancelled();
    auto outcome = std::make_shared<FirstOutcome<std::monostate>>();
    DeadlineTimer timer(duration, [outcome] { outcome->setValue({}); });
    // A cancel that arrives after the check at the top still counts: onCancel() then runs the
    // callback at once.
    CancelToken::Registration registration = cancel.onCancel(
        [outcome] { outcome->setError(std::make_exception_ptr(OperationCancelledError())); });
    co_await *outcome;
    outcome->take();
}
