/*
 * Serves the daemon's clients over a Unix socket: one loop thread owns the connections, while task
 * requests run on the main thread where the host lives. A connection is accepted on the socket's
 * thread, admitted by the loop, read in pieces, checked for its token and decoded; its request is
 * queued to the main thread, and the answer is posted back as a job. Broadcasts go from their
 * caller's thread into one bounded queue per subscriber, which the loop writes out. What crosses
 * threads is the inbox, the atomics, and the subscriber table and queues under their locks; an
 * eventfd wakes the loop.
 */
#include "daemon/DaemonServer.h"

#include "core/JsonDecoding.h"
#include "core/Logging.h"
#include "core/SecretRedaction.h"
#include "daemon/DaemonTaskHost.h"

#include <QCoreApplication>
#include <QFuture>
#include <QHash>
#include <QMetaObject>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

using Clock = std::chrono::steady_clock;
using HeldCount = std::shared_ptr<std::atomic<int>>;

// Counts a message for as long as it waits for the secrets.
class HeldMark {
public:
    // The count is shared, so a mark stays valid wherever it is moved and whatever outlives what.
    // Exactly one live mark stands for one waiting message: construction adds one, destruction of
    // a mark that still has its count takes one off.
    explicit HeldMark(HeldCount count) : m_count(std::move(count)) { ++*m_count; }
    ~HeldMark()
    {
        if (m_count)
            --*m_count;
    }
    // The source is left without a count, so its destructor takes nothing off and the message
    // stays counted once.
    HeldMark(HeldMark&& other) noexcept : m_count(std::exchange(other.m_count, nullptr)) {}
    HeldMark& operator=(HeldMark&& other) noexcept
    {
        // Swapping hands the old count to the other mark, whose destructor then takes it off; no
        // count is lost or taken twice.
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
    // Redaction comes before encoding, since the encoded frame is not touched again. An envelope
    // carries its text in the response or the notification, so both are covered here and callers
    // may pass texts as they were.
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

// One subscriber's notifications in the order they were broadcast: filled
// by broadcast on any thread, written out by the connection loop. What it
// holds unsent (queued, and the one being written) is bounded: a subscriber
// that does not read is dropped rather than kept in the daemon's memory.
// What was broadcast before the keyring's secrets were known waits for
// them, and everything behind it.
struct NotificationQueue {
    struct Entry {
        QByteArray frame;
        // Kept apart from frame.size() because flush may replace the frame by one of another
        // length. If 500 bytes were counted and the new frame has 480, 500 must be taken off
        // again, or unsent would drift.
        qint64 size = 0;  // as counted in unsent
        // Set when the notification was made before the secrets were known: the unredacted
        // envelope from which flush builds the frame that is really sent. The frame stored beside
        // it then serves for its size.
        std::optional<DaemonEnvelope> early;
        std::optional<HeldMark> held;
    };

    std::mutex lock;
    std::deque<Entry> entries;
    // Bytes of the queued entries plus the one being written. It grows in broadcast and shrinks in
    // written(), so an entry taken out of the deque still counts until its last byte has gone.
    qint64 unsent = 0;
    bool stopped = false;

    // The caller holds the lock. Stopping is final: the queued frames are freed at once, and
    // broadcast skips the queue from then on.
    void stopLocked()
    {
        stopped = true;
        entries.clear();
        unsent = 0;
    }
    void stop()
    {
        std::lock_guard guard(lock);
        stopLocked();
    }
    void written(qint64 size)
    {
        std::lock_guard guard(lock);
        // stopLocked already set unsent to zero, so a frame that finishes afterwards must not be
        // subtracted, or the sum would go negative.
        if (!stopped)
            unsent -= size;
    }
};

// A frame on its way out of one connection.
struct Writing {
    QByteArray frame;
    qsizetype done = 0;
    std::function<void()> then;                      // an answer's, once it went
    std::shared_ptr<NotificationQueue> notifications; // a notification's queue
    qint64 notificationSize = 0;
};

// An answer that waits for the keyring's secrets.
struct Parked {
    QUuid correlationID;
    DaemonResponse response;
    bool closeAfter = false;
    HeldMark mark;
};

// One connection, as the loop keeps it.
struct Connection {
    quint64 id = 0;
    std::shared_ptr<UnixSocketConnection> socket;
    FrameReader reader;
    DaemonEnvelopeScanner scanner;  // of the frame being read
    qsizetype scanned = 0;
    bool tokenChecked = false;      // the frame's token matched before its end
    qint64 countedHeld = 0;         // the reader's bytes, as counted
    qint64 countedUnverified = 0;   // of them, those whose token is unknown
    // Set by dispatch and cleared by answerReady. While it is set nothing more is read, so a
    // connection has at most one request under way and one answer to send.
    bool inService = false;         // its request is with the host
    std::optional<Parked> parked;
    std::optional<Writing> answer;  // made, not yet begun
    std::optional<Writing> writing;
    std::shared_ptr<NotificationQueue> notifications;  // while subscribed
    QUuid subscription;
    bool closing = false;           // closes once its answer is out
    bool dead = false;
    Clock::time_point lastRead;
    Clock::time_point lastWrite;    // the writing's start or last progress
};

// Runs on the main thread, where the host lives.
DaemonResponse dispatchToHost(DaemonTaskHost* host, const DaemonRequest& request)
{
    // The host is held through a QPointer, which turns null when the host is destroyed; a request
    // still queued on the main thread then gets a proper answer instead of a dangling call.
    if (!host)
        return DaemonResponse::failure(DaemonError(DaemonErrorCode::daemonShuttingDown, u"Daemon is shutting down"_s));
    using Kind = DaemonRequest::Kind;
    switch (request.kind) {
    case Kind::submitTask: {
        // A DaemonError keeps its own code for the client; other standard exceptions become
        // internalError with their text. They are caught here because this runs inside a queued
        // call of the event loop, which has nobody to pass them to.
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
        // The difference is in milliseconds and the answer in seconds: 1500 ms becomes 1.5.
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
        // Subscribe, unsubscribe and shutdown do not come this way: handleFrame answers them on
        // the loop's thread.
        return DaemonResponse::of(DaemonResponse::Kind::acknowledged);
    }
}

} // namespace

// The state the threads share, owned by the server through a shared_ptr. Callbacks that may run
// late hold a weak_ptr and do nothing once it is gone. Each part has its rule: stateLock for
// subscribers and shutdown, inboxLock for the inbox and loopRunning, the main thread for host and
// server, and the loop's thread alone for the connections.
struct DaemonServer::Shared {
    Shared(QString token_, QString path, DaemonConnectionLimits limits_)
        : token(std::move(token_)), limits(limits_), socket(std::move(path))
    {
    }
    ~Shared()
    {
        if (wakeFD >= 0)
            ::close(wakeFD);
    }

    const QString token;
    const DaemonConnectionLimits limits;
    UnixSocketServer socket;
    QPointer<DaemonTaskHost> host;      // read on the main thread only
    QPointer<DaemonServer> server;      // read on the main thread only
    // Weak, since a strong pointer to itself would keep the object alive for good. Callbacks copy
    // it.
    std::weak_ptr<Shared> self;

    // Answers and notifications waiting for the keyring's secrets.
    const HeldCount held = std::make_shared<std::atomic<int>>(0);

    // Never held together with a queue's lock: the queue pointers are copied or removed under this
    // one, and the queues are locked after it is released. That leaves no lock order to get wrong.
    std::mutex stateLock;  // subscribers and isShuttingDown
    QHash<QUuid, std::shared_ptr<NotificationQueue>> subscribers;
    bool isShuttingDown = false;

    std::atomic<qint64> heldBytes = 0;
    // The highest heldBytes ever reached; it only rises, and a stop of the loop does not reset it.
    std::atomic<qint64> peakHeldBytes = 0;

    // Main thread only, because it follows the QPointer to the server. When the server has been
    // destroyed the call does nothing.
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

    // MARK: The loop's door (any thread)

    using Job = std::function<void(Shared&)>;

    // Runs `job` on the loop's thread; false (and the job dropped) when the
    // loop does not run.
    bool post(Job job)
    {
        {
            std::lock_guard guard(inboxLock);
            if (!loopRunning)
                return false;
            inbox.push_back(std::move(job));
        }
        // Waking after the lock is released lets the loop take the inbox without waiting for the
        // poster. A wake that comes before the loop reaches poll is not lost, since the eventfd
        // stays readable until it is read.
        wake();
        return true;
    }

    void wake()
    {
        // An eventfd adds up what is written, so several wakes before the loop's next turn merge
        // into one. It does not block; the loop needs to see only that the count is not zero.
        const uint64_t one = 1;
        (void)::write(wakeFD, &one, sizeof one);
    }

    void startLoop()
    {
        std::lock_guard guard(inboxLock);
        if (loopRunning)
            return;
        // The descriptor is made once and kept over a stop and a later start; the destructor
        // closes it. If it cannot be made, the throw comes before loopRunning is set, so post goes
        // on refusing jobs.
        if (wakeFD < 0)
            wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFD < 0)
            throw UnixSocketError::withErrno(UnixSocketError::Code::listenFailed, errno);
        stopping = false;
        loopRunning = true;
        // Started under inboxLock and after both flags are set: the new thread would leave at once
        // if it still saw stopping as true.
        loopThread = std::thread([this] { runLoop(); });
    }

    void stopLoop()
    {
        {
            std::lock_guard guard(inboxLock);
            if (!loopRunning)
                return;
            // Cleared under the lock before the join, so that from here on post refuses jobs and
            // none can arrive that nobody would run.
            loopRunning = false;
        }
        stopping = true;
        wake();
        // A thread cannot join itself, so a call on the loop's own thread only asks it to end.
        if (loopThread.joinable() && loopThread.get_id() != std::this_thread::get_id())
            loopThread.join();
        std::lock_guard guard(inboxLock);
        // Jobs posted before the refusal but never run are dropped here, along with the sockets
        // and responses they hold.
        inbox.clear();
    }

    std::mutex inboxLock;
    std::vector<Job> inbox;
    bool loopRunning = false;
    // Atomic because the loop tests it without taking inboxLock.
    std::atomic<bool> stopping = false;
    int wakeFD = -1;
    std::thread loopThread;

    // MARK: The loop (its thread only)

    std::map<quint64, Connection> connections;  // oldest first
    // Ids are not reused, so an answer that comes for a closed connection finds nothing instead of
    // reaching a newer one.
    quint64 nextID = 1;
    qint64 unverifiedBytes = 0;
    // True while a continuation on the keyring's reading is outstanding; it keeps awaitSecrets
    // from adding another for each waiting message.
    bool awaitingSecrets = false;
    int refusedSinceNote = 0;
    Clock::time_point lastRefusalNote;

    void runLoop();
    void runInbox();
    Clock::time_point enforceLimits(Clock::time_point now);
    void admit(std::shared_ptr<UnixSocketConnection> socket);
    void readFrom(Connection& connection);
    bool checkTokenEarly(Connection& connection);
    void handleFrame(Connection& connection, const QByteArray& body);
    void dispatch(Connection& connection, const QUuid& correlationID, const DaemonRequest& request);
    void answerReady(quint64 id, const QUuid& correlationID, DaemonResponse response);
    void deliver(Connection& connection, const QUuid& correlationID, DaemonResponse response, bool closeAfter);
    void queueAnswer(Connection& connection, const QUuid& correlationID, DaemonResponse response, bool closeAfter,
                     std::function<void()> then = {});
    void flush(Connection& connection);
    bool hasReadyOutput(Connection& connection);
    void close(Connection& connection);
    void account(Connection& connection);
    void newFrame(Connection& connection);
    void awaitSecrets();
    void secretsKnown();

    static bool wantsRead(const Connection& connection)
    {
        // Reading stops from the moment a request is taken until its answer is fully written, so
        // answers keep the order of the requests and the single parked and answer slots are never
        // overwritten. A notification being written does not count, so a subscriber can still send
        // requests.
        return !connection.dead && !connection.closing && !connection.inService && !connection.parked
            && !connection.answer && !(connection.writing && !connection.writing->notifications);
    }
    // Owes a request: idle time counts.
    static bool owesRequest(const Connection& connection)
    {
        // A subscriber between frames may stay silent for as long as it likes; one that has begun
        // a frame must go on with it. Others owe a request from the moment they connect.
        return wantsRead(connection) && (!connection.notifications || !connection.reader.isAtBoundary());
    }
    // May give way to a new connection.
    static bool isIdle(const Connection& connection)
    {
        // Excludes subscribers even in the middle of a frame, and connections that are still being
        // written to, so making room never cuts off someone who is being served.
        return owesRequest(connection) && !connection.notifications && !connection.writing;
    }
};

// MARK: The connection loop

void DaemonServer::Shared::runLoop()
{
    // Linux takes at most 15 characters for a thread name and refuses longer ones; this has 14.
    pthread_setname_np(pthread_self(), "tovimble.conns");
    std::vector<pollfd> fds;
    std::vector<quint64> ids;
    while (!stopping) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point next = enforceLimits(now);
        fds.clear();
        ids.clear();
        // The wake descriptor has slot 0, so the connection ids[i] belongs to fds[i + 1]. Both
        // lists are rebuilt each turn and must skip the same connections.
        fds.push_back({wakeFD, POLLIN, 0});
        for (auto& [id, connection] : connections) {
            if (connection.dead)
                continue;
            short events = 0;
            if (wantsRead(connection))
                events |= POLLIN;
            if (hasReadyOutput(connection))
                events |= POLLOUT;
            // Added even with no events wanted: poll reports a hang-up or an error regardless,
            // which is how a client that leaves during its request is noticed.
            fds.push_back({connection.socket->fd(), events, 0});
            ids.push_back(id);
        }
        int timeout = -1;
        // Rounded up, so the loop does not wake just short of a deadline and spin: 1.2 ms left
        // gives a timeout of 2. The cap of 60000 keeps the value within int; waking early only
        // means computing it again.
        if (next != Clock::time_point::max())
            timeout = int(std::clamp<qint64>(
                std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, 60000));
        // A reading of the keyring that ends without a word is noticed too.
        if (awaitingSecrets && (timeout < 0 || timeout > 1000))
            timeout = 1000;
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeout);
        // EINTR is harmless: ready is then negative, the connection events are skipped and the
        // rest of the turn runs as usual.
        if (ready < 0 && errno != EINTR) {
            qCCritical(lcAssistant, "DaemonServer poll failed: %s", std::strerror(errno));
            break;
        }
        if (stopping)
            break;
        if (fds[0].revents != 0) {
            uint64_t count = 0;
            (void)::read(wakeFD, &count, sizeof count);
        }
        // Jobs run before the socket events and may add or close connections. That is why the
        // events below look each connection up by id instead of keeping pointers from before the
        // poll.
        runInbox();
        if (awaitingSecrets && SecretRedaction::knownSecretsAreLoaded())
            secretsKnown();
        for (size_t i = 0; ready > 0 && i < ids.size(); ++i) {
            const auto found = connections.find(ids[i]);
            if (found == connections.end() || found->second.dead)
                continue;
            Connection& connection = found->second;
            const pollfd& polled = fds[i + 1];
            if (polled.revents & POLLIN)
                readFrom(connection);
            // readFrom may have closed the connection, so dead is tested again before each further
            // step.
            if (!connection.dead && (polled.revents & POLLOUT))
                flush(connection);
            // Gone while its answer is made: nobody is left to read it.
            if (!connection.dead && (polled.revents & (POLLHUP | POLLERR)) && !(polled.events & POLLIN))
                close(connection);
        }
        // Notifications broadcast meanwhile, answers made meanwhile.
        for (auto& [id, connection] : connections) {
            if (!connection.dead)
                flush(connection);
        }
        // The one place in the running loop where entries leave the map. Erasing earlier would
        // break the iterations above and the references held by the methods they call.
        std::erase_if(connections, [](const auto& entry) { return entry.second.dead; });
    }
    // The loop is ending, so the sockets are closed directly and unsent answers go without their
    // callbacks, unlike in close().
    for (auto& [id, connection] : connections) {
        connection.socket->close();
        if (connection.notifications)
            connection.notifications->stop();
    }
    connections.clear();
    unverifiedBytes = 0;
    heldBytes = 0;
}

void DaemonServer::Shared::runInbox()
{
    // The jobs are swapped out and run without the lock. A job can itself post, as secretsKnown
    // does through awaitSecrets, and would deadlock on a held inboxLock. What it posts runs in the
    // next turn, which the wake brings on at once.
    std::vector<Job> jobs;
    {
        std::lock_guard guard(inboxLock);
        jobs.swap(inbox);
    }
    for (Job& job : jobs)
        job(*this);
}

// Closes what went past its time; returns when the next one would.
Clock::time_point DaemonServer::Shared::enforceLimits(Clock::time_point now)
{
    // Stays at max when no connection has a deadline, which the loop turns into a poll without
    // timeout.
    Clock::time_point next = Clock::time_point::max();
    for (auto& [id, connection] : connections) {
        if (connection.dead)
            continue;
        if (connection.writing) {
            // Counts from the last progress, not from the start of the frame: a slow reader of a
            // large frame is kept as long as some bytes go out within each writeLimit.
            const Clock::time_point due = connection.lastWrite + limits.writeLimit;
            if (due <= now) {
                const UnixSocketError error = UnixSocketError::withErrno(UnixSocketError::Code::writeFailed, ETIMEDOUT);
                qCCritical(lcAssistant, "DaemonServer write error: %s", error.what());
                close(connection);
                continue;
            }
            next = std::min(next, due);
        }
        if (owesRequest(connection)) {
            // Any bytes received renew lastRead, so the limit is on silence and not on how long a
            // whole frame takes.
            const Clock::time_point due = connection.lastRead + limits.idleLimit;
            if (due <= now) {
                qCDebug(lcAssistant, "DaemonServer closed a connection that sent nothing for %lld ms",
                        qlonglong(limits.idleLimit.count()));
                close(connection);
                continue;
            }
            next = std::min(next, due);
        }
    }
    return next;
}

// When the table is full, the idle connection that has been silent longest gives way. With three
// places taken, last heard at seconds 10, 12 and 15 and all idle, the first is closed. If none is
// idle the newcomer is refused.
void DaemonServer::Shared::admit(std::shared_ptr<UnixSocketConnection> socket)
{
    const Clock::time_point now = Clock::now();
    qsizetype open = 0;
    Connection* idlest = nullptr;
    for (auto& [id, connection] : connections) {
        if (connection.dead)
            continue;
        // Dead entries stay in the map until the turn ends, so the open ones are counted rather
        // than taking the map's size.
        ++open;
        if (isIdle(connection) && (!idlest || connection.lastRead < idlest->lastRead))
            idlest = &connection;
    }
    if (open >= limits.maxConnections) {
        if (!idlest) {
            // A script that opens connections in a loop would fill the log.
            ++refusedSinceNote;
            if (refusedSinceNote == 1 || now - lastRefusalNote > std::chrono::seconds(5)) {
                qCWarning(lcAssistant, "DaemonServer refused %d connection(s): %d are open, none of them idle",
                          refusedSinceNote, limits.maxConnections);
                refusedSinceNote = 0;
                lastRefusalNote = now;
            }
            socket->close();
            return;
        }
        close(*idlest);
    }
    // One thread serves all connections, so a read or write that blocked would hold up every
    // client.
    socket->setNonBlocking();
    const quint64 id = nextID++;
    Connection& connection = connections[id];
    connection.id = id;
    connection.socket = std::move(socket);
    // Without this the default time point would make the new connection look long overdue to
    // enforceLimits.
    connection.lastRead = now;
}

// Brings the shared sums in line with what this connection's reader holds now, by adding only the
// change since the last call: from 100 counted bytes to 250 adds 150. It must follow each change
// of reader, tokenChecked or dead; a dead connection counts as zero, and a checked token moves its
// bytes out of the unverified sum.
void DaemonServer::Shared::account(Connection& connection)
{
    const qint64 held = connection.dead ? 0 : connection.reader.heldBytes();
    const qint64 unverified = connection.tokenChecked ? 0 : held;
    // fetch_add returns the sum before the addition, so the same change is added again to get the
    // new total for the peak.
    const qint64 total = heldBytes.fetch_add(held - connection.countedHeld) + held - connection.countedHeld;
    connection.countedHeld = held;
    unverifiedBytes += unverified - connection.countedUnverified;
    connection.countedUnverified = unverified;
    qint64 peak = peakHeldBytes.load();
    // A failed exchange reloads peak, and the loop ends once the stored value is at least total.
    while (total > peak && !peakHeldBytes.compare_exchange_weak(peak, total)) {
    }
}

// Forgets what was learned about the last frame. A token counts for its own frame only, so the
// next request on the same connection is checked afresh.
void DaemonServer::Shared::newFrame(Connection& connection)
{
    connection.scanner = DaemonEnvelopeScanner();
    connection.scanned = 0;
    connection.tokenChecked = false;
}

void DaemonServer::Shared::readFrom(Connection& connection)
{
    // A few reads a turn, so one busy client does not hold up the others.
    for (int round = 0; round < 16 && wantsRead(connection); ++round) {
        FrameReader::Progress progress = FrameReader::Progress::none;
        try {
            progress = connection.reader.readSome(connection.socket->fd());
        } catch (const UnixSocketError& error) {
            if (error.code() != UnixSocketError::Code::peerClosed && !connection.socket->isClosed())
                qCCritical(lcAssistant, "DaemonServer read error: %s", error.what());
            close(connection);
            return;
        }
        // Nothing more to read now; the next poll reports when there is.
        if (progress == FrameReader::Progress::none)
            return;
        connection.lastRead = Clock::now();
        if (progress == FrameReader::Progress::frameComplete) {
            // A frame that came whole is read as one that came in pieces.
            if (!checkTokenEarly(connection))
                return;
            // The body is taken before the per-frame state is reset, and account follows both, so
            // the finished frame leaves the sums before its request is handled. The next round
            // asks wantsRead again, which is false once a request is with the host.
            const QByteArray body = connection.reader.takeBody();
            newFrame(connection);
            account(connection);
            handleFrame(connection, body);
            continue;
        }
        account(connection);
        if (!checkTokenEarly(connection))
            return;
        // The limit is on the sum over all connections. The one that pays is the one that just
        // read, and only if it holds unverified bytes itself; a client whose token has matched is
        // not closed for what others hold.
        if (connection.countedUnverified > 0 && unverifiedBytes > limits.maxUnverifiedFrameBytes) {
            qCWarning(lcAssistant,
                      "DaemonServer refused a frame: the frames whose token has not come hold more than %lld bytes",
                      qlonglong(limits.maxUnverifiedFrameBytes));
            close(connection);
            return;
        }
    }
}

// The token of a frame is checked as soon as it is in: a wrong one is
// refused before the rest of the body is taken. A frame that came whole
// goes through here too, so the verdict is the same however its bytes came.
// False when the connection reads no more.
bool DaemonServer::Shared::checkTokenEarly(Connection& connection)
{
    // When the scanner gave up, the frame is left to handleFrame, which decodes it whole and
    // checks the token there.
    if (connection.tokenChecked || connection.scanner.state() == DaemonEnvelopeScanner::State::gaveUp)
        return true;
    const QByteArrayView body = connection.reader.bodySoFar();
    // Only the new bytes are fed, as the scanner keeps its place: with 100 scanned and 160 in, it
    // gets the last 60. Scanning from the start on every read would make a large frame cost
    // quadratic time.
    if (body.size() > connection.scanned) {
        connection.scanner.feed(body.sliced(connection.scanned));
        connection.scanned = body.size();
    }
    if (connection.scanner.tokenRead()) {
        if (DaemonServer::tokensMatch(connection.scanner.token().value_or(QString()), token)) {
            connection.tokenChecked = true;
            // The bytes held so far stop counting as unverified right away, which makes room for
            // other connections' frames.
            account(connection);
            return true;
        }
        // Copied before newFrame resets the scanner they come from. Replacing the reader frees the
        // part of the body already taken.
        const std::optional<qint64> version = connection.scanner.protocolVersion();
        const QUuid correlationID = connection.scanner.correlationID();
        connection.reader = FrameReader();
        newFrame(connection);
        account(connection);
        // A different protocol version is the more useful answer, so it is preferred when the
        // version was read before the token was judged; otherwise the client hears that the token
        // is wrong. Either way the connection closes after the answer.
        queueAnswer(connection, correlationID,
                    version && *version != DaemonEnvelope::currentProtocolVersion
                        ? DaemonResponse::failure(
                              DaemonError::versionMismatch(DaemonEnvelope::currentProtocolVersion, *version))
                        : DaemonResponse::failure(DaemonError(DaemonErrorCode::unauthorized, u"Invalid auth token"_s)),
                    true);
        return false;
    }
    // An envelope that ended without its token is judged whole once its
    // frame is in (blanks may follow it); one followed by anything else
    // cannot be read.
    if (connection.scanner.state() == DaemonEnvelopeScanner::State::trailingBytes) {
        qCCritical(lcAssistant, "DaemonServer read error: the frame goes on past its envelope");
        close(connection);
        return false;
    }
    return true;
}

// Judges a complete frame in a fixed order: decoding, version, presence of a request, token,
// shutdown, and only then the request itself. An unreadable frame, or an envelope without a
// request, closes the connection without an answer; the other refusals are answered first and then
// close it.
void DaemonServer::Shared::handleFrame(Connection& connection, const QByteArray& body)
{
    DaemonEnvelope envelope;
    try {
        if (body.isEmpty())
            throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, QString(), u"empty frame"_s);
        envelope = daemonJSONDecoder().decode(body);
    } catch (const std::exception& error) {
        qCCritical(lcAssistant, "DaemonServer read error: %s", error.what());
        close(connection);
        return;
    }
    const QUuid correlationID = envelope.correlationID;
    if (envelope.protocolVersion != DaemonEnvelope::currentProtocolVersion) {
        queueAnswer(connection, correlationID,
                    DaemonResponse::failure(
                        DaemonError::versionMismatch(DaemonEnvelope::currentProtocolVersion, envelope.protocolVersion)),
                    true);
        return;
    }
    if (!envelope.request) {
        close(connection);
        return;
    }
    // Needed although checkTokenEarly ran: it lets a frame through when its scanner gave up or the
    // envelope ended without a token. A missing token is compared as an empty one.
    if (!DaemonServer::tokensMatch(envelope.token.value_or(QString()), token)) {
        queueAnswer(connection, correlationID,
                    DaemonResponse::failure(DaemonError(DaemonErrorCode::unauthorized, u"Invalid auth token"_s)), true);
        return;
    }
    const DaemonRequest& request = *envelope.request;
    // Shutdown itself is still let through, so a repeated request is acknowledged rather than
    // refused.
    if (shuttingDown() && request.kind != DaemonRequest::Kind::shutdown) {
        queueAnswer(connection, correlationID,
                    DaemonResponse::failure(DaemonError(DaemonErrorCode::daemonShuttingDown, u"Daemon is shutting down"_s)),
                    true);
        return;
    }
    switch (request.kind) {
    case DaemonRequest::Kind::subscribe:
        // A second subscribe on the same connection keeps the queue it has and is simply
        // confirmed, so nobody gets notifications twice.
        if (!connection.notifications) {
            connection.subscription = QUuid::createUuid();
            connection.notifications = std::make_shared<NotificationQueue>();
            std::lock_guard guard(stateLock);
            subscribers.insert(connection.subscription, connection.notifications);
        }
        // A broadcast may fill the new queue before this line, but only this thread writes it out
        // and the answer is put first, so a new subscriber reads the confirmation before its first
        // notification.
        queueAnswer(connection, correlationID, DaemonResponse::of(DaemonResponse::Kind::subscribed), false);
        return;
    case DaemonRequest::Kind::unsubscribe:
        if (connection.notifications) {
            {
                std::lock_guard guard(stateLock);
                subscribers.remove(connection.subscription);
            }
            // Queued notifications are dropped. One already being written keeps the queue alive
            // through its own pointer and is finished before the answer, so the stream is never
            // cut in the middle of a frame.
            connection.notifications->stop();
            connection.notifications.reset();
        }
        queueAnswer(connection, correlationID, DaemonResponse::of(DaemonResponse::Kind::unsubscribed), true);
        return;
    case DaemonRequest::Kind::shutdown: {
        qCInfo(lcAssistant, "DaemonServer shutdown requested — exiting");
        // Once the acknowledgement went (or could not go).
        std::weak_ptr<Shared> weak = self;
        // The callback runs on the loop's thread, but the shutdown joins that thread and reads
        // main-thread pointers. It is therefore queued to the application object, and so to the
        // main thread.
        queueAnswer(connection, correlationID, DaemonResponse::of(DaemonResponse::Kind::acknowledged), true, [weak] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [weak] {
                    if (const std::shared_ptr<Shared> shared = weak.lock())
                        shared->finishShutdown();
                },
                Qt::QueuedConnection);
        });
        return;
    }
    default:
        dispatch(connection, correlationID, request);
        return;
    }
}

// Task requests run on the main thread, one at a time; the connection reads
// nothing more until the answer is out.
void DaemonServer::Shared::dispatch(Connection& connection, const QUuid& correlationID, const DaemonRequest& request)
{
    // The request is copied into the call and the connection is named by id, because it may be
    // closed and erased before the main thread gets to it. The answer returns through post, as
    // only the loop's thread may touch the connection.
    connection.inService = true;
    std::weak_ptr<Shared> weak = self;
    const quint64 id = connection.id;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak, id, correlationID, request] {
            const std::shared_ptr<Shared> shared = weak.lock();
            if (!shared)
                return;
            DaemonResponse response = dispatchToHost(shared->host.data(), request);
            shared->post([id, correlationID, response = std::move(response)](Shared& loop) mutable {
                loop.answerReady(id, correlationID, std::move(response));
            });
        },
        Qt::QueuedConnection);
}

void DaemonServer::Shared::answerReady(quint64 id, const QUuid& correlationID, DaemonResponse response)
{
    const auto found = connections.find(id);
    // The client left while the host was working; the result is dropped, though the work itself
    // has been done.
    if (found == connections.end() || found->second.dead)
        return;
    Connection& connection = found->second;
    connection.inService = false;
    // A plain connection is closed after one answered request; one that is subscribed stays open
    // for notifications and further requests.
    deliver(connection, correlationID, std::move(response), !connection.notifications);
}

// An answer that may quote the person waits for the keyring's secrets,
// holding up this connection's later answers (it reads nothing meanwhile);
// every answer goes with its texts redacted.
void DaemonServer::Shared::deliver(Connection& connection, const QUuid& correlationID, DaemonResponse response,
                                   bool closeAfter)
{
    if (carriesPersonsText(response) && !SecretRedaction::knownSecretsAreLoaded()) {
        connection.parked.emplace(Parked{correlationID, std::move(response), closeAfter, HeldMark(held)});
        // A parked answer also stops the reading through wantsRead. It leaves through
        // secretsKnown, or is dropped by close.
        awaitSecrets();
        return;
    }
    queueAnswer(connection, correlationID, std::move(response), closeAfter);
}

// Callers rely on wantsRead to let no second request in while an answer is pending, as the slot
// holds just one. `then` runs once the answer is written in full, or when it can no longer be; it
// must not expect the connection to be alive.
void DaemonServer::Shared::queueAnswer(Connection& connection, const QUuid& correlationID, DaemonResponse response,
                                       bool closeAfter, std::function<void()> then)
{
    DaemonEnvelope envelope;
    envelope.correlationID = correlationID;
    envelope.response = std::move(response);
    const QByteArray frame = clientFrame(std::move(envelope));
    // Set before flush, which closes the connection as soon as the answer is out. It also keeps
    // notifications still in the queue from being begun after the last answer.
    if (closeAfter)
        connection.closing = true;
    if (frame.isEmpty()) {
        // Cannot be written; the connection goes on as if sent.
        if (then)
            then();
    } else {
        connection.answer = Writing{frame, 0, std::move(then), nullptr, 0};
    }
    flush(connection);
}

bool DaemonServer::Shared::hasReadyOutput(Connection& connection)
{
    if (connection.writing || connection.answer)
        return true;
    if (!connection.notifications || connection.closing)
        return false;
    std::lock_guard guard(connection.notifications->lock);
    const auto& entries = connection.notifications->entries;
    // A stopped queue counts as output so that flush comes to close the connection. An entry that
    // waits for the secrets does not: the socket would report itself writable at once and the loop
    // would spin until they are known.
    return connection.notifications->stopped
        || (!entries.empty() && (!entries.front().early || SecretRedaction::knownSecretsAreLoaded()));
}

// Writes what the socket takes now: the answer first, then the
// notifications in order; a frame once begun goes on to its end.
void DaemonServer::Shared::flush(Connection& connection)
{
    while (!connection.dead) {
        if (!connection.writing) {
            if (connection.answer) {
                connection.writing = std::move(connection.answer);
                // Moving from an optional leaves it holding an emptied value, so it must be reset
                // or the answer would seem pending still.
                connection.answer.reset();
            } else if (connection.notifications && !connection.closing) {
                NotificationQueue& queue = *connection.notifications;
                NotificationQueue::Entry entry;
                enum class Next { entry, none, held, dropped } next = Next::entry;
                {
                    std::lock_guard guard(queue.lock);
                    if (queue.stopped)
                        next = Next::dropped;
                    else if (queue.entries.empty())
                        next = Next::none;
                    else if (queue.entries.front().early && !SecretRedaction::knownSecretsAreLoaded())
                        next = Next::held;
                    else {
                        // Taken out under the lock, while redaction and writing happen without it,
                        // so a broadcast never waits for a client's socket. The size stays in
                        // unsent until written() is called.
                        entry = std::move(queue.entries.front());
                        queue.entries.pop_front();
                    }
                }
                if (next == Next::dropped) {
                    // Dropped by broadcast: it left too much unread.
                    close(connection);
                    return;
                }
                if (next == Next::held)
                    awaitSecrets();
                if (next != Next::entry)
                    break;
                if (entry.early) {
                    // Redacted again, from the texts as they were.
                    entry.frame = clientFrame(*entry.early);
                    entry.held.reset();
                }
                if (entry.frame.isEmpty()) {
                    // A frame that cannot be encoded is skipped, but its bytes must still come off
                    // the count.
                    queue.written(entry.size);
                    continue;
                }
                connection.writing = Writing{entry.frame, 0, {}, connection.notifications, entry.size};
            }
            if (!connection.writing)
                break;
            // The write limit starts with the frame; an older time, from a frame long finished,
            // could make it overdue at once.
            connection.lastWrite = Clock::now();
        }
        Writing& writing = *connection.writing;
        qsizetype wrote = 0;
        try {
            wrote = connection.socket->writeSome(writing.frame.constData() + writing.done,
                                                 writing.frame.size() - writing.done);
        } catch (const UnixSocketError& error) {
            qCCritical(lcAssistant, "DaemonServer write error: %s", error.what());
            close(connection);
            return;
        }
        // The socket takes no more now. The rest stays in writing, hasReadyOutput asks for
        // POLLOUT, and a later flush goes on from done.
        if (wrote == 0)
            break;
        connection.lastWrite = Clock::now();
        writing.done += wrote;
        if (writing.done < writing.frame.size())
            continue;
        Writing done = std::move(*connection.writing);
        // Cleared before the callback runs, so the connection is already in its finished state by
        // then.
        connection.writing.reset();
        if (done.notifications)
            done.notifications->written(done.notificationSize);
        if (done.then)
            done.then();
    }
    // Closing waits for everything owed: a frame half written, an answer not begun, one parked for
    // the secrets, or a request still with the host.
    if (!connection.dead && connection.closing && !connection.writing && !connection.answer && !connection.parked
        && !connection.inService)
        close(connection);
}

// Ends the connection but leaves its map entry for the loop to erase, so callers may still hold
// the reference and must test dead. Calling it twice is harmless.
void DaemonServer::Shared::close(Connection& connection)
{
    if (connection.dead)
        return;
    connection.dead = true;
    connection.socket->close();
    if (connection.notifications) {
        {
            std::lock_guard guard(stateLock);
            // Taken out of the table first, so that later broadcasts do not find the queue; one
            // that has already copied the pointer sees it stopped.
            subscribers.remove(connection.subscription);
        }
        connection.notifications->stop();
        connection.notifications.reset();
    }
    connection.parked.reset();
    connection.reader = FrameReader();
    account(connection);
    for (std::optional<Writing>* unsent : {&connection.writing, &connection.answer}) {
        // An answer that will never go still runs its callback. A shutdown therefore proceeds even
        // when the client that asked for it left before the acknowledgement.
        if (*unsent && (*unsent)->then)
            (*unsent)->then();
        unsent->reset();
    }
}

// Sees to it that secretsKnown runs on the loop's thread when the keyring's reading ends. The
// continuation may run on another thread, so it only posts a job, and it holds the state weakly in
// case the server is gone by then.
void DaemonServer::Shared::awaitSecrets()
{
    if (awaitingSecrets)
        return;
    awaitingSecrets = true;
    std::weak_ptr<Shared> weak = self;
    const auto known = [weak] {
        if (const std::shared_ptr<Shared> shared = weak.lock())
            shared->post([](Shared& loop) { loop.secretsKnown(); });
    };
    std::optional<QFuture<void>> pending = SecretRedaction::knownSecretsPending();
    if (!pending) {
        // With no reading to wait for, the job is posted at once. It runs in the next turn, not
        // inside the caller, which may be in the middle of a flush.
        known();
        return;
    }
    // Runs where the reading ends; the loop takes it from there.
    pending->then(known);
}

void DaemonServer::Shared::secretsKnown()
{
    // Both the continuation and the loop's own check lead here; whichever comes second finds the
    // flag cleared and returns.
    if (!awaitingSecrets)
        return;
    awaitingSecrets = false;
    // The reading ended without giving the secrets, so parked answers stay parked and the wait
    // begins again.
    if (!SecretRedaction::knownSecretsAreLoaded()) {
        awaitSecrets();
        return;
    }
    // Only answers need releasing here. Held notifications stay in their queues and go out with
    // the flush of all connections at the end of the loop's turn.
    for (auto& [id, connection] : connections) {
        if (connection.dead || !connection.parked)
            continue;
        Parked parked = std::move(*connection.parked);
        // Reset before queueAnswer, whose flush would otherwise see an answer still parked and not
        // close the connection.
        connection.parked.reset();
        queueAnswer(connection, parked.correlationID, std::move(parked.response), parked.closeAfter);
    }
}

// MARK: DaemonServer

DaemonServer::DaemonServer(DaemonTaskHost* host, QString token, QString socketPath, QObject* parent)
    : DaemonServer(host, std::move(token), std::move(socketPath), DaemonConnectionLimits{}, parent)
{
}

DaemonServer::DaemonServer(DaemonTaskHost* host, QString token, QString socketPath, DaemonConnectionLimits limits,
                           QObject* parent)
    : QObject(parent), m_host(host),
      m_shared(std::make_shared<Shared>(std::move(token), std::move(socketPath), limits))
{
    m_shared->host = host;
    m_shared->server = this;
    // Can be set only now: the weak pointer needs the shared_ptr that owns the object, which does
    // not exist inside Shared's own constructor.
    m_shared->self = m_shared;
}

DaemonServer::~DaemonServer()
{
    // Joins the loop before the members go, and only then is the host's handler taken away, so the
    // host keeps no callback into a destroyed server.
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
    // The loop comes before the listening socket, because post drops a job while no loop runs and
    // the first connections would be lost. If listening fails the loop is stopped again and the
    // error goes on to the caller.
    m_shared->startLoop();
    std::weak_ptr<Shared> weak = m_shared;
    try {
        // The accepting thread only hands each connection to the loop.
        m_shared->socket.start([weak](std::shared_ptr<UnixSocketConnection> connection) {
            if (const std::shared_ptr<Shared> shared = weak.lock())
                shared->post([connection](Shared& loop) { loop.admit(connection); });
        });
    } catch (...) {
        m_shared->stopLoop();
        throw;
    }
    if (m_host) {
        QPointer<DaemonServer> self = this;
        m_host->broadcastHandler = [self](const DaemonNotification& notification) {
            if (self)
                self->broadcast(notification);
        };
    }
    qCInfo(lcAssistant, "DaemonServer listening on %s", qUtf8Printable(socketPath()));
}

// Goes from the outside in: new requests are refused, subscribers are cut off, accepting ends, and
// last the loop is joined, which closes the connections. Queued notifications are discarded, not
// sent. A second call finds nothing left in the table and no running loop.
void DaemonServer::stop()
{
    QList<std::shared_ptr<NotificationQueue>> taken;
    {
        std::lock_guard guard(m_shared->stateLock);
        m_shared->isShuttingDown = true;
        taken = m_shared->subscribers.values();
        m_shared->subscribers.clear();
    }
    for (const std::shared_ptr<NotificationQueue>& queue : taken)
        queue->stop();
    m_shared->socket.stop();
    m_shared->stopLoop();
}

// May be called on any thread. The frame is made once, before any lock is taken, and the same
// bytes go to every subscriber's queue; no socket is touched here, so a slow client cannot delay
// the caller.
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
    QList<std::shared_ptr<NotificationQueue>> targets;
    {
        std::lock_guard guard(m_shared->stateLock);
        // A copy of the pointers, so stateLock is free again before the queues are locked one by
        // one. A queue removed in between has been stopped or soon is.
        targets = m_shared->subscribers.values();
    }
    if (targets.isEmpty())
        return;
    for (const std::shared_ptr<NotificationQueue>& queue : targets) {
        qint64 over = 0;
        {
            std::lock_guard guard(queue->lock);
            if (queue->stopped)
                continue;
            // A notification given to a subscriber with nothing unsent goes
            // whole, however large.
            if (queue->unsent > 0 && queue->unsent + frame.size() > maxUnsentNotificationBytes) {
                // Noted before stopLocked sets it to zero, and logged after the lock is released.
                // If the limit were 1000 with 900 unsent, a frame of 100 would still fit and one
                // of 101 would drop the subscriber. The loop closes the connection when it finds
                // the queue stopped.
                over = queue->unsent;
                queue->stopLocked();
            } else {
                queue->unsent += frame.size();
                NotificationQueue::Entry entry{frame, frame.size(), early, std::nullopt};
                if (early)
                    entry.held.emplace(m_shared->held);
                queue->entries.push_back(std::move(entry));
            }
        }
        if (over > 0)
            qCWarning(lcAssistant, "DaemonServer dropped a subscriber that left %lld bytes unread", qlonglong(over));
    }
    // One wake after all queues are filled is enough, since the loop flushes every connection in
    // each turn.
    m_shared->wake();
}

// Parked answers and early notifications together, one for each subscriber's copy. It is atomic
// and may be read on any thread, but can be out of date by the time it is used.
int DaemonServer::heldOutCount() const
{
    return m_shared->held->load();
}

qint64 DaemonServer::frameBytesHeld() const
{
    return m_shared->heldBytes.load();
}

qint64 DaemonServer::peakFrameBytesHeld() const
{
    return m_shared->peakHeldBytes.load();
}

void DaemonServer::finishShutdown()
{
    // The tasks are stopped while the loop still runs, before stop() cuts the subscribers off.
    // onShutdown comes last, when no connection is left.
    if (m_host)
        m_host->stopAllTasks();
    stop();
    if (onShutdown)
        onShutdown();
}

// Compares the UTF-8 bytes to the length of the longer text, with zero for what the shorter lacks,
// and gathers the differences without leaving early. The size is compared separately, since
// padding alone would make a text equal to itself with a zero byte added. An empty expected token
// matches nothing, not even an empty one.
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
