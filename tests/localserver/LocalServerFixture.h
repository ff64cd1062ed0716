#pragma once

#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "core/AppSupportDirectory.h"
#include "core/CancelToken.h"
#include "localserver/DevicePairingManager.h"
#include "localserver/LocalServer.h"
#include "localserver/LocalServerChat.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/PrivacyRegistry.h"

#include "TestDataFolder.h"

#include <QAbstractEventDispatcher>
#include <QAbstractSocket>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>


namespace lstest {

struct ClientRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs an outside client while this process's event loop (and with it
// the server under test) keeps turning; returns when the client ended.
inline ClientRun runClient(const QString& program, const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    process.closeWriteChannel();
    // Waits for the client's end, not for a time; the event loop keeps turning meanwhile.
    QSignalSpy finished(&process, &QProcess::finished);
    if (process.state() != QProcess::NotRunning)
        finished.wait(600000);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

// The chat as the server sees it: records what it is asked, streams two
// pieces of a reply, and can hold a turn open until told to finish.
class FakeChat : public LocalServerChat {
public:
    bool processing = false;
    bool holdTurns = false;
    QList<QPair<QString, QUuid>> turns;
    QList<QUuid> opened;
    int stops = 0;
    ConversationStore* store = nullptr;
    // Once, when the server first asks whether a device's turn may begin.
    mutable std::function<void()> whenAsked;

    bool isProcessing() const override { return processing; }
    bool takesDeviceTurn(const std::optional<QUuid>&) const override
    {
        if (whenAsked)
            std::exchange(whenAsked, {})();
        return !processing;
    }
    void openConversation(const Conversation& conversation) override { opened.append(conversation.id); }
    void stopCurrentTurn() override { ++stops; }
    QCoro::Task<Conversation> runDeviceTurn(QString text, QUuid conversationID, PlatformTurnOptions options) override
    {
        turns.append({text, conversationID});
        if (options.onStreamedText) {
            options.onStreamedText(QStringLiteral("Hello"));
            options.onStreamedText(QStringLiteral("Hello from the agent"));
        }
        while (holdTurns && !options.cancel.isCancelled()) {
            QCoro::Task<> pause = cancellableSleep(std::chrono::milliseconds(10), CancelToken());
            co_await pause;
        }
        Conversation conversation = Conversation::make();
        conversation.id = conversationID;
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, text));
        conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, QStringLiteral("Hello from the agent")));
        if (store)
            store->save(conversation);
        co_return conversation;
    }
};

// A running server on 127.0.0.1 with a real pairing manager, conversation
// store and keyring, and the fake chat.
struct ServerFixture {
    TestDataFolder data;
    QString conversationsDir = appSupportDirectory(QStringLiteral("v2/Conversations"));
    TovimbleSettingsStore settings{appSupportDirectory(QStringLiteral("v2")), KeychainHelper::shared()};
    ConversationSearchIndex index{conversationsDir};
    PrivacyRegistry privacy;
    ConversationStore store{conversationsDir, index, privacy};
    DevicePairingManager pairing;
    FakeChat chat;
    QObject chatOwner;
    const KeychainHelper& keychain;
    LocalServer server{settings, keychain};

    explicit ServerFixture(LocalServer::Limits limits = {}, const KeychainHelper& keyring = KeychainHelper::shared())
        : keychain(keyring)
    {
        chat.store = &store;
        server.setLimits(limits);
        server.setConversationStore(&store);
        server.setChat(&chat, &chatOwner);
        server.setPairingManager(&pairing);
        server.start(0);
    }

    QString url(const QString& path) const
    {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(server.assignedPort()).arg(path);
    }
    QString wsURL(const QString& query = {}) const
    {
        return QStringLiteral("wss://127.0.0.1:%1/ws%2").arg(server.assignedPort()).arg(query);
    }

    // curl's answer: the body, and the status on the last line.
    struct Answer {
        int status = 0;
        QByteArray body;
        QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    };
    Answer curl(const QString& path, QStringList arguments = {}) const { return curlURL(url(path), arguments); }
    static Answer curlURL(const QString& address, QStringList arguments = {})
    {
        arguments = QStringList{QStringLiteral("-sk"), QStringLiteral("-w"), QStringLiteral("\n%{http_code}")}
                    + arguments + QStringList{address};
        const ClientRun run = runClient(QStringLiteral("curl"), arguments);
        const qsizetype cut = run.out.lastIndexOf('\n');
        return {run.out.mid(cut + 1).toInt(), run.out.left(qMax<qsizetype>(cut, 0))};
    }
    // From another loopback address (Linux routes all of 127/8 to lo).
    Answer curlFrom(const QString& source, const QString& path, QStringList arguments = {}) const
    {
        return curl(path, QStringList{QStringLiteral("--interface"), source} + arguments);
    }
    Answer post(const QString& path, const QByteArray& body, QStringList arguments = {}) const
    {
        return curl(path, QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                      QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                      QString::fromUtf8(body)}
                              + arguments);
    }
    static QStringList bearer(const QString& token)
    {
        return {QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + token};
    }
};

// Debian's Python, which has python3-websockets (another python3 may come
// first on the PATH).
inline const QString kPython = QStringLiteral("/usr/bin/python3");

// One WebSocket session of the Python client, driven line by line.
class WebSocketClient {
public:
    // `origin`: sent as a browser would, naming the page that opens it.
    explicit WebSocketClient(const QString& url, const QString& authorization = {}, const QString& origin = {})
    {
        QStringList arguments{QStringLiteral(TOVIMBLE_LOCALSERVER_CLIENT), QStringLiteral("ws"), url};
        if (!authorization.isEmpty() || !origin.isEmpty())
            arguments << authorization;
        if (!origin.isEmpty())
            arguments << origin;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(kPython, arguments);
    }
    ~WebSocketClient()
    {
        if (QTest::currentTestFailed())
            qWarning().noquote() << "WebSocket client printed:" << lines().join(u'\n');
        m_process.kill();
        m_process.waitForFinished();
    }

    void send(const QString& line)
    {
        m_process.write(line.toUtf8() + '\n');
    }
    // The lines printed so far ("OPEN", "MSG …", "CLOSED 1008").
    QStringList lines()
    {
        while (m_process.canReadLine())
            m_lines.append(QString::fromUtf8(m_process.readLine()).chopped(1));
        return m_lines;
    }
    // Messages of that type received so far, as JSON objects.
    QList<QJsonObject> messages(const QString& type)
    {
        QList<QJsonObject> found;
        for (const QString& line : lines()) {
            if (!line.startsWith(QLatin1String("MSG ")))
                continue;
            const QJsonObject object = QJsonDocument::fromJson(line.mid(4).toUtf8()).object();
            if (object.value(QStringLiteral("type")).toString() == type)
                found.append(object);
        }
        return found;
    }
    bool saw(const QString& line) { return lines().contains(line); }
    // Waits for the line without turning this thread's event loop.
    bool waitBlocking(const QString& line, const QDeadlineTimer& deadline)
    {
        while (!saw(line)) {
            if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
                return false;
            m_process.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)));
        }
        return true;
    }
    bool closed() { return closeLine().has_value(); }
    std::optional<QString> closeLine()
    {
        for (const QString& line : lines()) {
            if (line.startsWith(QLatin1String("CLOSED")) || line.startsWith(QLatin1String("REFUSED"))
                || line.startsWith(QLatin1String("FAILED")))
                return line;
        }
        return std::nullopt;
    }

private:
    QProcess m_process;
    QStringList m_lines;
};

// A sync message as the client's "SEND" line.
inline QString sendLine(const QString& type, const QJsonObject& data = {})
{
    return QStringLiteral("SEND ")
           + QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("data"), data}})
                                   .toJson(QJsonDocument::Compact));
}

inline QByteArray pairingBody(const QString& pin)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("pin"), pin}, {QStringLiteral("deviceName"), QStringLiteral("Guess")}})
        .toJson(QJsonDocument::Compact);
}

// A six-digit PIN that is not `pin`.
inline QString otherPIN(const QString& pin)
{
    return QStringLiteral("%1").arg((pin.toInt() + 1) % 1000000, 6, 10, QLatin1Char('0'));
}

// 127.0.0.<first> to 127.0.0.<first + count - 1>: all of 127/8 reaches lo.
inline QStringList loopbackSources(int first, int count)
{
    QStringList sources;
    for (int i = 0; i < count; ++i)
        sources.append(QStringLiteral("127.0.0.%1").arg(first + i));
    return sources;
}

// Whether this run has a network of its own (as root): see OwnNetwork.cpp.
bool inOwnNetwork();

namespace testaddr {

// This computer's own addresses on its network, an IPv4 and an IPv6 one
// (not link-local), when it has them: a connection from one to the other
// comes to the server as from the network.
inline QStringList ownNetworkAddresses()
{
    QString ipv4;
    QString ipv6;
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.isLoopback() || address.isLinkLocal())
            continue;
        if (address.protocol() == QAbstractSocket::IPv4Protocol && ipv4.isEmpty())
            ipv4 = address.toString();
        else if (address.protocol() == QAbstractSocket::IPv6Protocol && ipv6.isEmpty())
            ipv6 = address.toString();
    }
    return ipv4.isEmpty() || ipv6.isEmpty() ? QStringList() : QStringList{ipv4, ipv6};
}

// Puts addresses on lo of the run's own network (`ip -batch`); false when
// `ip` would not.
inline bool addToOwnNetwork(const QStringList& commands)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("-batch"), QStringLiteral("-")});
    if (!ip.waitForStarted())
        return false;
    ip.write(commands.join(u'\n').toUtf8() + '\n');
    ip.closeWriteChannel();
    return ip.waitForFinished() && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

inline const QString kOwnIPv4 = QStringLiteral("198.18.77.1");
inline const QString kOwnIPv6 = QStringLiteral("fd7e:7e::77");

} // namespace testaddr

// An IPv4 and an IPv6 address of this computer that are neither loopback
// nor link-local, as a device on the network reaches it: in the run's own
// network two put on its lo, otherwise the machine's own when it has both;
// empty when there are none.
inline QStringList networkAddresses()
{
    static const QStringList found = [] {
        if (!inOwnNetwork())
            return testaddr::ownNetworkAddresses();
        const bool added = testaddr::addToOwnNetwork(
            {QStringLiteral("address add %1/32 dev lo").arg(testaddr::kOwnIPv4),
             QStringLiteral("address add %1/128 dev lo nodad").arg(testaddr::kOwnIPv6)});
        return added ? QStringList{testaddr::kOwnIPv4, testaddr::kOwnIPv6} : QStringList();
    }();
    return found;
}

// `count` more IPv6 addresses of this computer, as many devices on its
// network (or one that takes a new address for each connection) come from;
// only in the run's own network, empty elsewhere.
inline QStringList networkIPv6Sources(int count)
{
    static QStringList added;
    if (!inOwnNetwork() || networkAddresses().isEmpty())
        return {};
    QStringList commands;
    for (int i = int(added.size()); i < count; ++i)
        commands.append(QStringLiteral("address add fd7e:7e::1:%1/128 dev lo nodad").arg(i + 1, 0, 16));
    if (!commands.isEmpty()) {
        if (!testaddr::addToOwnNetwork(commands))
            return {};
        for (int i = int(added.size()); i < count; ++i)
            added.append(QStringLiteral("fd7e:7e::1:%1").arg(i + 1, 0, 16));
    }
    return added.mid(0, count);
}

// Opens the fixture's server to the run's own network: `host` to reach it
// at and `count` IPv6 sources there. False where no such network can be had.
inline bool openToOwnNetwork(ServerFixture& fixture, int count, QString& host, QStringList& sources)
{
    sources = networkIPv6Sources(count);
    if (sources.isEmpty())
        return false;
    host = networkAddresses()[1];
    fixture.server.stop();
    fixture.server.start(0, true);
    return true;
}

// One pairing attempt from each source, in turn; the status of each.
inline QList<int> guessFrom(const QString& host, int port, const QString& pin, const QStringList& sources)
{
    const ClientRun run = runClient(kPython, QStringList{QStringLiteral(TOVIMBLE_LOCALSERVER_CLIENT), QStringLiteral("guess"),
                                                         host, QString::number(port), QString::fromUtf8(pairingBody(pin))}
                                                 + sources);
    QList<int> statuses;
    for (const QByteArray& line : run.out.split('\n')) {
        if (!line.isEmpty())
            statuses.append(line.toInt());
    }
    return statuses;
}

// Requests one after the other, each on a connection of its own, until one
// fails: how many were answered 200.
inline int servedOf(const QString& host, int port, const QString& path, int count, const QString& authorization = {})
{
    const ClientRun run =
        runClient(kPython, {QStringLiteral(TOVIMBLE_LOCALSERVER_CLIENT), QStringLiteral("get"), host, QString::number(port),
                            path, QString::number(count), authorization});
    const int served = int(run.out.split('\n').count("200"));
    if (served < count)
        qWarning().noquote() << "the client printed:" << run.out << run.err;
    return served;
}

// A host as an address names it: an IPv6 address in brackets.
inline QString urlHost(const QString& host)
{
    return host.contains(u':') ? u'[' + host + u']' : host;
}

// Connections held open from many addresses, as an attacker holds them,
// until the holder goes.
class ConnectionHolder {
public:
    ConnectionHolder(const QString& kind, const QString& host, int port, int perSource, const QStringList& sources)
    {
        m_process.start(kPython, QStringList{QStringLiteral(TOVIMBLE_LOCALSERVER_CLIENT), QStringLiteral("hold"), kind, host,
                                             QString::number(port), QString::number(perSource)}
                                     + sources);
    }
    ~ConnectionHolder()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    // The number that opened, once all were tried.
    std::optional<int> held()
    {
        m_out += m_process.readAllStandardOutput();
        const qsizetype at = m_out.indexOf("HELD ");
        if (at < 0)
            return std::nullopt;
        return m_out.mid(at + 5).trimmed().toInt();
    }

private:
    QProcess m_process;
    QByteArray m_out;
};

// Connections from many addresses, each opened again the moment it ends,
// until the churner goes.
class Churner {
public:
    Churner(const QString& kind, const QString& host, int port, int perSource, const QStringList& sources)
    {
        m_process.start(kPython, QStringList{QStringLiteral(TOVIMBLE_LOCALSERVER_CLIENT), QStringLiteral("churn"), kind,
                                             host, QString::number(port), QString::number(perSource)}
                                     + sources);
    }
    ~Churner() { stop(); }
    // Every connection was tried once: each ended, closed by the server or
    // refused. A connection the server never took keeps it from saying so.
    bool churning()
    {
        m_out += m_process.readAllStandardOutput();
        return m_out.contains("CHURNING");
    }
    // Connections it opened again since it was churning, by the thousand.
    int reopened()
    {
        churning();
        const qsizetype at = m_out.lastIndexOf("OPENED ");
        return at < 0 ? 0 : m_out.mid(at + 7, m_out.indexOf('\n', at) - at - 7).toInt();
    }
    // It ended before that (a client that could not start, or failed): what
    // it printed.
    std::optional<QString> ended()
    {
        if (m_process.state() != QProcess::NotRunning || churning())
            return std::nullopt;
        return QString::fromUtf8(m_out + m_process.readAllStandardError());
    }
    // All its connections go at once.
    void stop()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
    QByteArray m_out;
};

// A mode of the client of the server's tests, run until it goes, and
// what it printed so far.
class PrintingClient {
public:
    explicit PrintingClient(const QStringList& arguments)
    {
        m_process.start(kPython, QStringList{QStringLiteral(TOVIMBLE_LOCALSERVER_CLIENT)} + arguments);
    }
    ~PrintingClient() { stop(); }
    bool saw(const QByteArray& word) { return read().contains(word); }
    // It failed or ended: what it printed.
    std::optional<QString> failed()
    {
        if (!read().contains("FAILED") && m_process.state() != QProcess::NotRunning)
            return std::nullopt;
        return QString::fromUtf8(m_out + m_process.readAllStandardError());
    }
    void stop()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    const QByteArray& read()
    {
        m_out += m_process.readAllStandardOutput();
        return m_out;
    }
    QProcess m_process;
    QByteArray m_out;
};

// WebSocket sessions without a token that send without end and never
// read, as a device that means harm does.
class Flood : public PrintingClient {
public:
    // `count` sessions, from each of `sources` when given.
    Flood(const QString& kind, int port, int count, const QStringList& sources = {})
        : PrintingClient(QStringList{QStringLiteral("flood"), kind, QStringLiteral("127.0.0.1"), QString::number(port),
                                     QString::number(count)}
                         + sources)
    {
    }
    bool open() { return saw("OPEN\n"); }
    // The server ended every one of them.
    bool dropped() { return saw("DROPPED"); }
};

// Counts the socket activity handled on this thread, the window's.
class SocketWorkHere : public QObject {
public:
    SocketWorkHere() { QCoreApplication::instance()->installEventFilter(this); }
    ~SocketWorkHere() override { QCoreApplication::instance()->removeEventFilter(this); }
    int count() const { return m_count; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::SockAct) {
            for (QObject* object = watched; object; object = object->parent()) {
                if (qobject_cast<QAbstractSocket*>(object)) {
                    ++m_count;
                    break;
                }
            }
        }
        return false;
    }

private:
    int m_count = 0;
};

// The files this process has open.
inline int openFiles()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).size());
}

// Holds the server's network thread (its connections, their TLS and the
// reading of their requests) while it lives: what comes meanwhile waits
// unseen. Empty when the thread is not found or would not stop.
class NetworkHold {
public:
    static std::unique_ptr<NetworkHold> of(LocalServer& server)
    {
        QThread* thread = server.findChild<QThread*>(QStringLiteral("LocalServer network"));
        QAbstractEventDispatcher* dispatcher = thread ? QAbstractEventDispatcher::instance(thread) : nullptr;
        if (!dispatcher)
            return nullptr;
        auto hold = std::unique_ptr<NetworkHold>(new NetworkHold);
        QMetaObject::invokeMethod(
            dispatcher,
            [held = hold->m_held, release = hold->m_release] {
                held->release();
                release->acquire();
            },
            Qt::QueuedConnection);
        if (!hold->m_held->tryAcquire(1, 30000))
            return nullptr;
        return hold;
    }
    ~NetworkHold() { m_release->release(); }

private:
    NetworkHold() = default;
    std::shared_ptr<QSemaphore> m_held = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> m_release = std::make_shared<QSemaphore>();
};

// A GET whose answer is read no further than its first byte until told:
// the answer stays under way meanwhile. Or one whose request is not sent
// until told, its TLS handshake done; or one connected that begins its
// handshake only when told.
class HeldAnswer {
public:
    enum class Pause { inAnswer, beforeRequest, beforeHandshake };
    HeldAnswer(int port, const QString& path, const QString& authorization, Pause pause = Pause::inAnswer)
        : m_stop(pause == Pause::inAnswer ? "ANSWERING" : pause == Pause::beforeRequest ? "HANDSHAKEN" : "CONNECTED")
    {
        const QString mode = pause == Pause::inAnswer        ? QStringLiteral("unread")
                             : pause == Pause::beforeRequest ? QStringLiteral("late")
                                                             : QStringLiteral("mute");
        m_process.start(kPython, {QStringLiteral(TOVIMBLE_LOCALSERVER_CLIENT), mode, QStringLiteral("127.0.0.1"),
                                  QString::number(port), path, authorization});
    }
    ~HeldAnswer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    // It stopped where it waits to be told (false: the client ended first).
    bool waiting(int timeoutMs)
    {
        (void)QTest::qWaitFor([&] { return read().contains(m_stop) || m_process.state() == QProcess::NotRunning; },
                        timeoutMs);
        return read().contains(m_stop);
    }
    // Reads the rest: "STATUS <code> BYTES <body length> WHOLE" (or CUT),
    // or "FAILED …" when the connection ended early.
    QString finish(int timeoutMs)
    {
        m_process.write("read\n");
        m_process.closeWriteChannel();
        (void)QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
        const QByteArray printed = read() + m_process.readAllStandardError();
        const qsizetype at = std::max(printed.indexOf("STATUS "), printed.indexOf("FAILED"));
        return at < 0 ? QString::fromUtf8(printed) : QString::fromUtf8(printed.mid(at)).trimmed();
    }

private:
    QByteArray read()
    {
        m_printed += m_process.readAllStandardOutput();
        return m_printed;
    }

    const QByteArray m_stop;
    QProcess m_process;
    QByteArray m_printed;
};

// A page in headless Chromium, driven over its DevTools protocol: `script`
// runs once the page has loaded, and its value is `result()`. The browser
// stays while the page lives.
class BrowserPage {
public:
    BrowserPage(const QString& url, const QString& script, const QStringList& chromiumArguments = {})
    {
        m_process.start(kPython, QStringList{QStringLiteral(TOVIMBLE_LOCALSERVER_CLIENT), QStringLiteral("page"),
                                             QStandardPaths::findExecutable(QStringLiteral("chromium")), url, script}
                                     + chromiumArguments);
    }
    ~BrowserPage()
    {
        m_process.closeWriteChannel();
        QSignalSpy finished(&m_process, &QProcess::finished);
        if (m_process.state() != QProcess::NotRunning && !finished.wait(30000))
            m_process.kill();
        m_process.waitForFinished();
    }
    // RESULT <json> or FAILED <why>, once the script ran.
    std::optional<QString> outcome()
    {
        m_out += m_process.readAllStandardOutput();
        for (const QByteArray& line : m_out.split('\n')) {
            if (line.startsWith("RESULT ") || line.startsWith("FAILED "))
                return QString::fromUtf8(line);
        }
        if (m_process.state() == QProcess::NotRunning)
            return QStringLiteral("FAILED the page's driver ended: ") + QString::fromUtf8(m_process.readAllStandardError());
        return std::nullopt;
    }
    // The script's value, when it gave one.
    QJsonValue result()
    {
        const QString line = outcome().value_or(QString());
        if (!line.startsWith(QLatin1String("RESULT ")))
            return QJsonValue::Undefined;
        return QJsonDocument::fromJson("[" + line.mid(7).toUtf8() + "]").array().at(0);
    }

private:
    QProcess m_process;
    QByteArray m_out;
};

} // namespace lstest
