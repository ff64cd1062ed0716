/*
 * Hands each piece of streaming text to a worker thread, which redacts it and wraps it in an
 * envelope, then passes the result back to the thread this object lives on. Both hops are queued
 * calls, which keeps the order in which the frames were asked for. A shared State tells a queued
 * job that a newer one exists or that shutdown has begun.
 */
#include "localserver/StreamingFrames.h"

#include "core/StreamRedactor.h"
#include "localserver/SyncEnvelope.h"

#include <atomic>

struct StreamingFrames::State {
    std::atomic<bool> stopping{false};
    std::atomic<quint64> latest{0};
    StreamRedactor redactor;  // the thread's own, as is the rest
    QString lastSent;         // of the stream: the same again is not sent
};

StreamingFrames::StreamingFrames(QObject* parent) : QObject(parent), m_state(std::make_shared<State>())
{
    m_thread.setObjectName(QStringLiteral("LocalServer stream"));
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    m_thread.start();
}

StreamingFrames::~StreamingFrames()
{
    m_state->stopping.store(true);
    m_thread.quit();
    m_thread.wait();
    // Deleted after wait(), when no job can still be running on it.
    delete m_context;
}

void StreamingFrames::build(QString text, std::optional<StreamingMetrics> metrics, QDateTime now, bool final,
                            std::function<void(QByteArray)> done)
{
    // Raised on the caller's side: job 3, run after job 4 was asked for, finds 4 here and skips
    // the redaction unless it is final.
    const quint64 job = ++m_state->latest;
    QMetaObject::invokeMethod(
        m_context,
        [state = m_state, back = this, job, text = std::move(text), metrics = std::move(metrics), now, final,
         done = std::move(done)]() mutable {
            if (state->stopping.load())
                return;
            QByteArray envelope;
            if (final || job == state->latest.load()) {
                const QString redacted = state->redactor.update(text, final);
                if (!redacted.isEmpty() && redacted != state->lastSent)
                    envelope = SyncEnvelope::buildRedactedStreamingDelta(redacted, metrics, now);
                state->lastSent = final ? QString() : redacted;
            }
            // `back` outlives the thread: its end waits for this.
            QMetaObject::invokeMethod(
                back, [done = std::move(done), envelope = std::move(envelope)] { done(envelope); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}
