#pragma once

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "storage/AgentEventStore.h"

#include <QFuture>
#include <QList>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <functional>

// How a view follows the event log: one read on a worker thread, then the
// events the store publishes, delivered on the owner's thread. Events
// published while the read runs are held and handed on once it has landed,
// so none is lost and the view sees them after what the read found. A
// restart or stop drops a read still under way.
class LiveEventFollower {
public:
    using OnEvent = std::function<void(const AgentEvent&)>;

    ~LiveEventFollower() { stop(); }

    bool isLoading() const { return m_loading; }

    // Follows `store`: each published event goes to `onEvent`, called in
    // `owner`'s thread. Then runs `read` on a worker and hands its result
    // to `land` in `owner`'s thread.
    template <class T>
    void start(QObject* owner, AgentEventStore* store, OnEvent onEvent, std::function<T()> read,
               std::function<void(T)> land)
    {
        stop();
        m_onEvent = std::move(onEvent);
        m_subscription = QObject::connect(store, &AgentEventStore::eventPublisher, owner,
                                          [this](const AgentEvent& event) {
                                              if (m_loading)
                                                  m_held.append(event);
                                              else
                                                  m_onEvent(event);
                                          },
                                          Qt::QueuedConnection);
        reload<T>(owner, std::move(read), std::move(land));
    }

    // Reads again while still following.
    template <class T>
    void reload(QObject* owner, std::function<T()> read, std::function<void(T)> land)
    {
        m_loading = true;
        const quint64 generation = ++m_generation;
        auto landing = [](QPointer<QObject> owner, LiveEventFollower* self, quint64 generation, QFuture<T> reading,
                          std::function<void(T)> land) -> QCoro::Task<> {
            T result = co_await reading;
            if (!owner || generation != self->m_generation)
                co_return;
            self->m_loading = false;
            land(std::move(result));
            for (const AgentEvent& event : std::exchange(self->m_held, {}))
                self->m_onEvent(event);
        };
        runDetached(landing(QPointer(owner), this, generation, QtConcurrent::run(std::move(read)), std::move(land)),
                    lcStorage, QStringLiteral("LiveEventFollower: reading the event log"));
    }

    void stop()
    {
        ++m_generation;
        QObject::disconnect(m_subscription);
        m_subscription = {};
        m_held.clear();
        m_loading = false;
    }

private:
    QMetaObject::Connection m_subscription;
    OnEvent m_onEvent;
    QList<AgentEvent> m_held;
    bool m_loading = false;
    quint64 m_generation = 0;
};
