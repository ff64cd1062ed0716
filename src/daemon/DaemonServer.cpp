#include "daemon/DaemonServer.h"

#include "core/JsonDecoding.h"
#include "core/Logging.h"
#include "core/SecretRedaction.h"
#include "daemon/DaemonTaskHost.h"

#include <QCoreApplication>
#include <QHash>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <pthread.h>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// Blocks this thread (a connection's or a writer's, never the main one)
// until the keyring's secrets are known to the redaction.
void waitForKnownSecrets()
{
    if (SecretRedaction::knownSecretsAreLoaded())
        return;
    if (std::optional<QFuture<void>> pending = SecretRedaction::knownSecretsPending())
        pending->waitForFinished();
}

using HeldCount = std::shared_ptr<std::atomic<int>>;

// Counts a message for as long as it waits for the secrets.
class HeldMark {
public:
    explicit HeldMark(HeldCount count) : m_count(std::move(count)) { ++*m_count; }
    ~HeldMark()
    {
        if (m_count)
            --*m_count;
    }
    HeldMark(HeldMark&& other) noexcept : m_count(std::exchange(other.m_count, nullptr)) {}
    HeldMark& operator=(HeldMark&& other) noexcept
    {
        std::swap(m_count, other.m_count);
        return *this;
    }
    HeldMark(const HeldMark&) = delete;
    HeldMark& operator=(const HeldMark&) = delete;

private:
    HeldCount m_count;
};

// The frame of what goes to a client, its texts redacted; empty when it
// cannot be written.
QByteArray clientFrame(DaemonEnvelope envelope)
{
    if (envelope.response)
        envelope.response = withSecretsRedacted(std::move(*envelope.response));
    if (envelope.notification)
        envelope.notification = withSecretsRedacted(std::move(*envelope.notification));
    try {
        return encodeDaemonFrame(envelope);
    } catch (const std::exception&) {
        return {};
    }
}

// Writes one subscriber's notifications in the order they were broadcast,
// on a thread of its own, so a slow subscriber holds up nobody else. What
// it holds unsent is bounded: a subscriber that does not read is dropped
// rather than kept in the daemon's memory. What was broadcast before the
// keyring's secrets were known waits for them, and everything behind it.
class SerialWriter {
public:
    using OnFailure = std::function<void()>;

    static std::shared_ptr<SerialWriter> start(std::shared_ptr<UnixSocketConnection> connection, HeldCount held,
                                               OnFailure onFailure)
    {
        auto writer = std::shared_ptr<SerialWriter>(
            new SerialWriter(std::move(connection), std::move(held), std::move(onFailure)));
        std::thread([writer] { writer->run(); }).detach();
        return writer;
    }

    // `early`: the notification as broadcast before the secrets were known,
    // redacted again as it goes.
    void enqueue(const QByteArray& frame, const std::optional<DaemonEnvelope>& early)
    {
        qint64 over = 0;
        {
            std::lock_guard guard(m_lock);
            if (m_stopped)
                return;
            if (m_unsent > 0 && m_unsent + frame.size() > DaemonServer::maxUnsentNotificationBytes) {
                over = m_unsent;
                stopLocked();
            } else {
                m_unsent += frame.size();
                Entry entry{frame, frame.size(), early, std::nullopt};
                if (early)
                    entry.held.emplace(m_held);
                m_queue.push_back(std::move(entry));
            }
        }
        m_wake.notify_one();
        if (over > 0) {
            qCWarning(lcAssistant, "DaemonServer dropped a subscriber that left %lld bytes unread", qlonglong(over));
            fail();
        }
    }

    void stop()
    {
        {
            std::lock_guard guard(m_lock);
            stopLocked();
        }
        m_wake.notify_one();
    }

private:
    struct Entry {
        QByteArray frame;
        qint64 size = 0;  // as counted in m_unsent
        std::optional<DaemonEnvelope> early;
        std::optional<HeldMark> held;
    };

    SerialWriter(std::shared_ptr<UnixSocketConnection> connection, HeldCount held, OnFailure onFailure)
        : m_connection(std::move(connection)), m_held(std::move(held)), m_onFailure(std::move(onFailure))
    {
    }

    void stopLocked()
    {
        m_stopped = true;
        m_queue.clear();
        m_unsent = 0;
    }

    // The connection closes on the wire, its peer reads to the end of what
    // went out; the server forgets the subscriber.
    void fail()
    {
        m_connection->close();
        if (m_onFailure)
            m_onFailure();
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "tovimble.bcast");
        for (;;) {
            Entry entry;
            {
                std::unique_lock lock(m_lock);
                m_wake.wait(lock, [this] { return m_stopped || !m_queue.empty(); });
                if (m_stopped)
                    return;
                entry = std::move(m_queue.front());
                m_queue.pop_front();
            }
            if (entry.early) {
                waitForKnownSecrets();
                entry.frame = clientFrame(*entry.early);
                entry.held.reset();
            }
            try {
                if (!entry.frame.isEmpty() && !isStopped())
                    m_connection->writeData(entry.frame);
            } catch (const UnixSocketError&) {
                stop();
                fail();
                return;
            }
            std::lock_guard guard(m_lock);
            if (m_stopped)
                return;
            m_unsent -= entry.size;
        }
    }

    bool isStopped()
    {
        std::lock_guard guard(m_lock);
        return m_stopped;
    }

    std::shared_ptr<UnixSocketConnection> m_connection;
    HeldCount m_held;
    OnFailure m_onFailure;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Entry> m_queue;
    qint64 m_unsent = 0;  // queued and being written
    bool m_stopped = false;
};

struct Subscriber {
    std::shared_ptr<UnixSocketConnection> connection;
    std::shared_ptr<SerialWriter> writer;
};

} // namespace

struct DaemonServer::Shared {
    Shared(QString token_, QString path) : token(std::move(token_)), socket(std::move(path)) {}

    const QString token;
    UnixSocketServer socket;
    QPointer<DaemonTaskHost> host;      // read on the main thread only
    QPointer<DaemonServer> server;      // read on the main thread only

    // Answers and notifications waiting for the keyring's secrets.
    const HeldCount held = std::make_shared<std::atomic<int>>(0);

    std::mutex stateLock;  // subscribers and isShuttingDown
    QHash<QUuid, Subscriber> subscribers;
    bool isShuttingDown = false;

    void removeSubscriber(const QUuid& id)
    {
        std::optional<Subscriber> removed;
        {
            std::lock_guard guard(stateLock);
            const auto it = subscribers.find(id);
            if (it == subscribers.end())
                return;
            removed = *it;
            subscribers.erase(it);
        }
        removed->writer->stop();
        removed->connection->close();
    }

    void finishShutdown()
    {
        if (server)
            server->finishShutdown();
    }

    bool shuttingDown()
    {
        std::lock_guard guard(stateLock);
        return isShuttingDown;
    }
};

namespace {

// An answer that may quote the person waits for the keyring's secrets,
// holding up this connection's later answers; every answer goes with its
// texts redacted.
void sendResponse(DaemonServer::Shared& shared, UnixSocketConnection& connection, const QUuid& correlationID,
                  DaemonResponse response)
{
    if (carriesPersonsText(response) && !SecretRedaction::knownSecretsAreLoaded()) {
        const HeldMark held(shared.held);
        waitForKnownSecrets();
    }
    DaemonEnvelope envelope;
    envelope.correlationID = correlationID;
    envelope.response = std::move(response);
    const QByteArray frame = clientFrame(std::move(envelope));
    if (frame.isEmpty())
        return;  // cannot be written; the loop goes on as if sent
    try {
        connection.writeData(frame);
    } catch (const UnixSocketError& error) {
        qCCritical(lcAssistant, "DaemonServer write error: %s", error.what());
    }
}

// Runs on the main thread, where the host lives.
DaemonResponse dispatchToHost(DaemonTaskHost* host, const DaemonRequest& request)
{
    if (!host)
        return DaemonResponse::failure(DaemonError(DaemonErrorCode::daemonShuttingDown, u"Daemon is shutting down"_s));
    using Kind = DaemonRequest::Kind;
    switch (request.kind) {
    case Kind::submitTask: {
        try {
            DaemonResponse response{DaemonResponse::Kind::taskSubmitted};
            response.taskID = host->submit(*request.payload);
            return response;
        } catch (const DaemonError& error) {
            return DaemonResponse::failure(error);
        } catch (const std::exception& error) {
            return DaemonResponse::failure(DaemonError(DaemonErrorCode::internalError, QString::fromUtf8(error.what())));
        }
    }
    case Kind::stopTask: {
        if (!host->stopTask(request.taskID))
            return DaemonResponse::failure(DaemonError::unknownTask(request.taskID));
        DaemonResponse response{DaemonResponse::Kind::taskStopped};
        response.taskID = request.taskID;
        return response;
    }
    case Kind::taskDetail: {
        std::optional<DaemonTaskDetail> detail = host->taskDetail(request.taskID);
        if (!detail)
            return DaemonResponse::failure(DaemonError::unknownTask(request.taskID));
        DaemonResponse response{DaemonResponse::Kind::taskDetail};
        response.detail = std::move(detail);
        return response;
    }
    case Kind::ping: {
        DaemonResponse response{DaemonResponse::Kind::pong};
        response.uptime = double(host->serverStartTime.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
        return response;
    }
    case Kind::status: {
        DaemonResponse response{DaemonResponse::Kind::status};
        response.status = host->status();
        return response;
    }
    case Kind::listTasks: {
        DaemonResponse response{DaemonResponse::Kind::taskList};
        response.tasks = host->listTasks();
        return response;
    }
    case Kind::stopAllTasks:
        host->stopAllTasks();
        return DaemonResponse::of(DaemonResponse::Kind::acknowledged);
    default:
        return DaemonResponse::of(DaemonResponse::Kind::acknowledged);
    }
}

void serveConnection(std::shared_ptr<DaemonServer::Shared> shared, std::shared_ptr<UnixSocketConnection> connection);

} // namespace

DaemonServer::DaemonServer(DaemonTaskHost* host, QString token, QString socketPath, QObject* parent)
    : QObject(parent), m_host(host), m_shared(std::make_shared<Shared>(std::move(token), std::move(socketPath)))
{
    m_shared->host = host;
    m_shared->server = this;
}

DaemonServer::~DaemonServer()
{
    stop();
    if (m_host)
        m_host->broadcastHandler = nullptr;
}

const QString& DaemonServer::socketPath() const
{
    return m_shared->socket.path();
}

void DaemonServer::start()
{
    std::weak_ptr<Shared> weak = m_shared;
    m_shared->socket.start([weak](std::shared_ptr<UnixSocketConnection> connection) {
        const std::shared_ptr<Shared> shared = weak.lock();
        if (!shared)
            return;
        std::thread([shared, connection] {
            pthread_setname_np(pthread_self(), "tovimble.conn");
            serveConnection(shared, connection);
        }).detach();
    });
    if (m_host) {
        QPointer<DaemonServer> self = this;
        m_host->broadcastHandler = [self](const DaemonNotification& notification) {
            if (self)
                self->broadcast(notification);
        };
    }
    qCInfo(lcAssistant, "DaemonServer listening on %s", qUtf8Printable(socketPath()));
}

void DaemonServer::stop()
{
    QList<Subscriber> taken;
    {
        std::lock_guard guard(m_shared->stateLock);
        m_shared->isShuttingDown = true;
        taken = m_shared->subscribers.values();
        m_shared->subscribers.clear();
    }
    for (const Subscriber& subscriber : taken) {
        subscriber.writer->stop();
        subscriber.connection->close();
    }
    m_shared->socket.stop();
}

void DaemonServer::broadcast(const DaemonNotification& notification)
{
    DaemonEnvelope envelope;
    envelope.correlationID = QUuid::createUuid();
    envelope.notification = notification;
    // One made while the secrets are not known yet is redacted again with
    // them, from the texts as they were.
    std::optional<DaemonEnvelope> early;
    if (!SecretRedaction::knownSecretsAreLoaded())
        early = envelope;
    const QByteArray frame = clientFrame(std::move(envelope));
    if (frame.isEmpty())
        return;
    QList<Subscriber> targets;
    {
        std::lock_guard guard(m_shared->stateLock);
        targets = m_shared->subscribers.values();
    }
    for (const Subscriber& subscriber : targets)
        subscriber.writer->enqueue(frame, early);
}

int DaemonServer::heldOutCount() const
{
    return m_shared->held->load();
}

void DaemonServer::finishShutdown()
{
    if (m_host)
        m_host->stopAllTasks();
    stop();
    if (onShutdown)
        onShutdown();
}

bool DaemonServer::tokensMatch(const QString& given, const QString& expected)
{
    const QByteArray a = given.toUtf8();
    const QByteArray b = expected.toUtf8();
    // The time taken tells nothing about how much of the token was right.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const qsizetype length = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? uchar(a[i]) : 0;
        const unsigned char y = i < b.size() ? uchar(b[i]) : 0;
        difference |= x ^ y;
    }
    return difference == 0 && !expected.isEmpty();
}

namespace {

void serveConnection(std::shared_ptr<DaemonServer::Shared> shared, std::shared_ptr<UnixSocketConnection> connection)
{
    std::optional<QUuid> subscription;
    const auto finish = [&] {
        if (subscription)
            shared->removeSubscriber(*subscription);
        connection->close();
    };
    for (;;) {
        if (connection->isClosed()) {
            finish();
            return;
        }
        DaemonEnvelope envelope;
        try {
            const QByteArray body = connection->readFrame(UnixSocketConnection::maxFrameBody);
            if (body.isEmpty())
                throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, QString(), u"empty frame"_s);
            envelope = daemonJSONDecoder().decode(body);
        } catch (const UnixSocketError& error) {
            if (error.code() != UnixSocketError::Code::peerClosed && !connection->isClosed())
                qCCritical(lcAssistant, "DaemonServer read error: %s", error.what());
            finish();
            return;
        } catch (const std::exception& error) {
            qCCritical(lcAssistant, "DaemonServer read error: %s", error.what());
            finish();
            return;
        }
        const QUuid correlationID = envelope.correlationID;
        if (envelope.protocolVersion != DaemonEnvelope::currentProtocolVersion) {
            sendResponse(*shared, *connection, correlationID,
                         DaemonResponse::failure(
                             DaemonError::versionMismatch(DaemonEnvelope::currentProtocolVersion, envelope.protocolVersion)));
            finish();
            return;
        }
        if (!envelope.request) {
            finish();
            return;
        }
        if (!DaemonServer::tokensMatch(envelope.token.value_or(QString()), shared->token)) {
            sendResponse(*shared, *connection, correlationID,
                         DaemonResponse::failure(DaemonError(DaemonErrorCode::unauthorized, u"Invalid auth token"_s)));
            finish();
            return;
        }
        const DaemonRequest& request = *envelope.request;
        if (shared->shuttingDown() && request.kind != DaemonRequest::Kind::shutdown) {
            sendResponse(*shared, *connection, correlationID,
                         DaemonResponse::failure(DaemonError(DaemonErrorCode::daemonShuttingDown, u"Daemon is shutting down"_s)));
            finish();
            return;
        }
        switch (request.kind) {
        case DaemonRequest::Kind::subscribe:
            if (!subscription) {
                const QUuid id = QUuid::createUuid();
                std::weak_ptr<DaemonServer::Shared> weak = shared;
                Subscriber subscriber{connection, SerialWriter::start(connection, shared->held, [weak, id] {
                                          if (const auto still = weak.lock())
                                              still->removeSubscriber(id);
                                      })};
                std::lock_guard guard(shared->stateLock);
                shared->subscribers.insert(id, subscriber);
                subscription = id;
            }
            sendResponse(*shared, *connection, correlationID, DaemonResponse::of(DaemonResponse::Kind::subscribed));
            continue;
        case DaemonRequest::Kind::unsubscribe:
            if (subscription) {
                std::optional<Subscriber> removed;
                {
                    std::lock_guard guard(shared->stateLock);
                    if (shared->subscribers.contains(*subscription))
                        removed = shared->subscribers.take(*subscription);
                }
                if (removed)
                    removed->writer->stop();
                subscription.reset();
            }
            sendResponse(*shared, *connection, correlationID, DaemonResponse::of(DaemonResponse::Kind::unsubscribed));
            finish();
            return;
        case DaemonRequest::Kind::shutdown: {
            sendResponse(*shared, *connection, correlationID, DaemonResponse::of(DaemonResponse::Kind::acknowledged));
            qCInfo(lcAssistant, "DaemonServer shutdown requested — exiting");
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [shared] { shared->finishShutdown(); },
                Qt::QueuedConnection);
            finish();
            return;
        }
        default:
            break;
        }
        // Task requests run on the main thread, one at a time; this thread
        // waits for the answer.
        auto answer = std::make_shared<std::promise<DaemonResponse>>();
        std::future<DaemonResponse> future = answer->get_future();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [shared, request, answer] { answer->set_value(dispatchToHost(shared->host.data(), request)); },
            Qt::QueuedConnection);
        sendResponse(*shared, *connection, correlationID, future.get());
        if (!subscription || connection->isClosed()) {
            finish();
            return;
        }
    }
}

} // namespace
