/*
 * Serves an HTTP proxy on a local socket, the way the guest's requests reach the network. Each
 * accepted socket gets a GuestProxyConnection, which reads the request head, has the policy judge
 * the target, resolves a name if needed, connects, and then copies bytes both ways until one side
 * ends. Its Stage value drives this: the socket and timer handlers look at it to decide what an
 * event means, and closing is final. Refusals are answered with an HTTP status and logged through
 * the proxy, which limits how many lines a minute they take.
 */
#include "vm/network/GuestNetworkProxy.h"

#include "core/Logging.h"
#include "core/RedactedPreview.h"

#include <QFile>
#include <QHostInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// Runs from accept through name resolution, not just the head: a head that takes 25 seconds leaves
// 5 for the lookup.
constexpr int kGuestProxyHeadTimeoutMs = 30000;
constexpr int kGuestProxyConnectTimeoutMs = 20000;
// Each socket buffers at most this much it has read; a side whose peer
// holds this much unwritten is not read until it drains.
constexpr qint64 kGuestProxyReadBuffer = 256 * 1024;
// Tested before each chunk is written, so one side can hold just under 512 + 64 = 576 KiB
// unwritten.
constexpr qint64 kGuestProxyHighWater = 512 * 1024;
constexpr qint64 kGuestProxyChunk = 64 * 1024;
constexpr int kGuestProxyLogsPerMinute = 20;

bool isProxyTokenChar(char c)
{
    // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
    // 0x7f).
    return c > 0x20 && c < 0x7f;
}

// The authority of a CONNECT: host:port, the host a name or a literal
// ([…] for IPv6). Empty URL when it is anything else.
QUrl proxyConnectTarget(const QByteArray& authority)
{
    for (const char c : authority) {
        if (!isProxyTokenChar(c) || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\')
            return {};
    }
    // The last colon splits host from port, so [::1]:443 gives [::1] and 443.
    const qsizetype colon = authority.lastIndexOf(':');
    if (colon <= 0 || colon == authority.size() - 1)
        return {};
    QByteArray host = authority.left(colon);
    const QByteArray portText = authority.mid(colon + 1);
    if (host.startsWith('[')) {
        if (!host.endsWith(']'))
            return {};
        // The brackets come off because the host is handed on bare. An IPv6 literal without them
        // was ambiguous about its port and is turned away below.
        host = host.mid(1, host.size() - 2);
    } else if (host.contains(':') || host.contains('[') || host.contains(']')) {
        return {};
    }
    bool ok = false;
    const int port = portText.toInt(&ok);
    // toInt() accepts a sign, so +443 has to be refused separately; the length limit stops long
    // runs of leading zeros.
    if (!ok || portText.size() > 5 || port <= 0 || port > 65535 || portText.startsWith('+') || portText.startsWith('-'))
        return {};
    QUrl url;
    // No TLS is spoken here. The scheme lets a tunnel target pass through the same judge() as a
    // web address.
    url.setScheme(u"https"_s);
    url.setHost(QString::fromLatin1(host), QUrl::StrictMode);
    url.setPort(port);
    return url.isValid() && !url.host().isEmpty() ? url : QUrl();
}

QByteArray proxyStatusText(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
    }
}

int proxyStatusFor(GuestNetworkErrorCode code)
{
    // 403 means the policy said no, 502 that the target could not be found or reached.
    switch (code) {
    case GuestNetworkErrorCode::badRequest: return 400;
    case GuestNetworkErrorCode::portNotAllowed:
    case GuestNetworkErrorCode::addressRefused: return 403;
    case GuestNetworkErrorCode::unresolved:
    case GuestNetworkErrorCode::unreachable: return 502;
    }
    return 502;
}

// Hop-by-hop headers of the guest's request that never reach the server.
bool proxyDropsHeader(QByteArrayView name)
{
    // Host is listed because forwardedHead() writes its own from the judged URL; the guest's copy
    // could name another site.
    static const QByteArrayView dropped[] = {"proxy-connection", "proxy-authorization", "connection", "keep-alive", "host"};
    for (const QByteArrayView d : dropped) {
        if (name.compare(d, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The guest's text as a log shows it: control characters as '?'.
QString proxyPrintable(const QByteArray& text)
{
    // Latin-1 maps each byte to one character, so no input fails to decode.
    QString shown = QString::fromLatin1(text);
    for (QChar& c : shown) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u'?';
    }
    return shown;
}

// One guest connection: its request head, then the tunnel or the forwarded
// request. Deletes itself when either side is done and the other flushed.
class GuestProxyConnection : public QObject {
public:
    GuestProxyConnection(GuestNetworkProxy* proxy, QLocalSocket* client) : QObject(proxy), m_proxy(proxy), m_client(client)
    {
        // The socket arrives as a child of the QLocalServer. Taking it over keeps it alive when
        // listen() deletes that server, and ties it to this object's lifetime.
        client->setParent(this);
        client->setReadBufferSize(kGuestProxyReadBuffer);
        connect(client, &QLocalSocket::readyRead, this, [this] { clientReadable(); });
        // Once the guest has taken some bytes there is room again, so reading from the server
        // resumes here. The upstream's bytesWritten does the same for the other direction.
        connect(client, &QLocalSocket::bytesWritten, this, [this] { pump(m_upstream, m_client); });
        connect(client, &QLocalSocket::disconnected, this, [this] { clientEnded(); });
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { timedOut(); });
        m_timer.start(kGuestProxyHeadTimeoutMs);
    }

    ~GuestProxyConnection() override
    {
        // When the proxy itself is being destroyed it deletes its children from the QObject
        // destructor; the QPointer is null by then, which keeps this from calling into a
        // half-destroyed proxy.
        if (m_proxy)
            m_proxy->connectionEnded();
    }

    void refuseBusy() { respond(503, u"The proxy has too many open connections"_s); }

private:
    enum class Stage { head, resolving, connecting, relaying, closing };

    void clientReadable()
    {
        if (m_stage == Stage::relaying) {
            pump(m_client, m_upstream);
            return;
        }
        if (m_stage != Stage::head) {
            // Held in the socket until the tunnel is up (its buffer is bounded).
            return;
        }
        // Reads no more than the largest head plus its blank line. The count stays positive, since
        // a head that reached maxHeadBytes without an end was refused on the previous pass.
        // Whatever is left stays in the socket for pump().
        m_head.append(m_client->read(GuestNetworkProxy::maxHeadBytes + 4 - m_head.size()));
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_head.size() >= GuestNetworkProxy::maxHeadBytes) {
                m_requestLine = m_head.left(m_head.indexOf('\n')).trimmed();
                refuseWith(431, u"The request's head is too large"_s);
            }
            return;
        }
        // Bytes after the blank line may already be body or tunnel data; they are kept until the
        // upstream is connected.
        m_rest = m_head.mid(end + 4);
        m_head.truncate(end);
        handleHead();
    }

    void handleHead()
    {
        const QList<QByteArray> lines = m_head.split('\n');
        m_requestLine = lines.first().trimmed();
        const QList<QByteArray> parts = m_requestLine.split(' ');
        // The version is checked by prefix, so both HTTP/1.0 and HTTP/1.1 pass.
        if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
            refuse(GuestNetworkError(GuestNetworkErrorCode::badRequest, u"Not an HTTP proxy request"_s));
            return;
        }
        const QByteArray method = parts[0];
        const QByteArray target = parts[1];
        QUrl url;
        if (method == "CONNECT") {
            m_tunnel = true;
            url = proxyConnectTarget(target);
            if (!url.isValid()) {
                refuse(GuestNetworkError(GuestNetworkErrorCode::badRequest, u"CONNECT needs host:port"_s));
                return;
            }
        } else {
            if (!target.startsWith("http://") && !target.startsWith("HTTP://")) {
                refuse(GuestNetworkError(GuestNetworkErrorCode::badRequest,
                                         u"Only absolute http:// addresses are forwarded; https goes through CONNECT"_s));
                return;
            }
            url = QUrl(QString::fromLatin1(target), QUrl::StrictMode);
            if (!url.isValid() || url.scheme().toLower() != u"http"_s) {
                refuse(GuestNetworkError(GuestNetworkErrorCode::badRequest, u"Not a valid http:// address"_s));
                return;
            }
            // Built now, while the split lines are at hand, and sent by upstreamConnected() once
            // the policy has agreed and the connection is up.
            m_forwardHead = forwardedHead(method, target, parts[2], url, lines);
        }
        m_port = quint16(url.port(m_tunnel ? 443 : 80));
        std::variant<QHostAddress, QString> judged;
        try {
            judged = m_proxy->policy().judge(url);
        } catch (const GuestNetworkError& error) {
            refuse(error);
            return;
        }
        if (const QHostAddress* address = std::get_if<QHostAddress>(&judged)) {
            connectUpstream(*address);
            return;
        }
        m_name = std::get<QString>(judged);
        m_stage = Stage::resolving;
        // With this object as context, the callback is dropped if the connection is deleted before
        // the lookup ends.
        QHostInfo::lookupHost(m_name, this, [this](const QHostInfo& info) { resolved(info); });
    }

    // The request as the server gets it: origin form, the address's Host,
    // no hop-by-hop headers, and one request per connection.
    static QByteArray forwardedHead(const QByteArray& method, const QByteArray& target, const QByteArray& version,
                                    QUrl url, const QList<QByteArray>& lines)
    {
        const qsizetype pathStart = target.indexOf('/', 7);
        QByteArray path = pathStart < 0 ? QByteArray("/") : target.mid(pathStart);
        if (path.startsWith('?'))
            path.prepend('/');
        // Credentials in the address would otherwise end up in the Host header. The URL is a copy,
        // so the caller's stays as it was.
        url.setUserInfo({});
        QByteArray head = method + ' ' + path + ' ' + version + "\r\nHost: " + url.authority(QUrl::FullyEncoded).toLatin1() + "\r\n";
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            // Lines with no colon, or with nothing before it, are left out instead of being
            // forwarded.
            if (colon <= 0 || proxyDropsHeader(line.left(colon).trimmed()))
                continue;
            head += line + "\r\n";
        }
        // The server closes after its answer, and that close ends the relay through
        // upstreamEnded().
        head += "Connection: close\r\n\r\n";
        return head;
    }

    void resolved(const QHostInfo& info)
    {
        // The lookup can finish after the timer has already answered 504; the stage is then
        // closing and the result is ignored.
        if (m_stage != Stage::resolving)
            return;
        try {
            if (info.error() != QHostInfo::NoError)
                throw GuestNetworkError(GuestNetworkErrorCode::unresolved, u"'"_s + m_name + u"' does not resolve"_s);
            // pickResolved() throws before any socket exists, so a refused address never gets a
            // connection attempt.
            connectUpstream(m_proxy->policy().pickResolved(info.addresses(), m_name, m_port));
        } catch (const GuestNetworkError& error) {
            refuse(error);
        }
    }

    void connectUpstream(const QHostAddress& address)
    {
        m_stage = Stage::connecting;
        // Restarts the same timer, so connecting has its own 20 seconds whatever the head and the
        // lookup used up.
        m_timer.start(kGuestProxyConnectTimeoutMs);
        m_upstream = new QTcpSocket(this);
        m_upstream->setReadBufferSize(kGuestProxyReadBuffer);
        connect(m_upstream, &QTcpSocket::connected, this, [this] { upstreamConnected(); });
        connect(m_upstream, &QTcpSocket::readyRead, this, [this] { pump(m_upstream, m_client); });
        connect(m_upstream, &QTcpSocket::bytesWritten, this, [this] { pump(m_client, m_upstream); });
        connect(m_upstream, &QTcpSocket::disconnected, this, [this] { upstreamEnded(); });
        // While connecting, a failure still can be told to the guest as a 502. Later the guest may
        // already have received part of an answer, so the relay is just ended; an ordinary close
        // by the server is left to the disconnected signal.
        connect(m_upstream, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (m_stage == Stage::connecting)
                refuse(GuestNetworkError(GuestNetworkErrorCode::unreachable, u"Cannot connect: "_s + m_upstream->errorString()));
            else if (error != QAbstractSocket::RemoteHostClosedError)
                upstreamEnded();
        });
        // The checked address itself: no second resolution.
        m_upstream->connectToHost(address, m_port);
    }

    void upstreamConnected()
    {
        m_timer.stop();
        // Must precede the pump() call below, which does nothing in another stage.
        m_stage = Stage::relaying;
        m_upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (m_tunnel)
            m_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        else
            m_upstream->write(m_forwardHead);
        // The order keeps the guest's byte stream intact: the forwarded head first, then what was
        // read along with the head, then what still waits in the socket.
        if (!m_rest.isEmpty())
            m_upstream->write(std::exchange(m_rest, {}));
        pump(m_client, m_upstream);
        if (m_clientGone)
            clientEnded();
    }

    template <class From, class To>
    void pump(From* from, To* to)
    {
        if (m_stage != Stage::relaying || !from || !to)
            return;
        // Stopping at the high-water mark leaves data in the source's bounded read buffer; once
        // that is full, Qt stops reading and the sender is slowed down. A later bytesWritten from
        // the destination calls this again.
        while (from->bytesAvailable() > 0 && to->bytesToWrite() < kGuestProxyHighWater)
            to->write(from->read(kGuestProxyChunk));
    }

    void clientEnded()
    {
        m_clientGone = true;
        // The stage changes before anything is closed, because closing a socket can emit
        // disconnected at once and lead back into these handlers.
        if (m_stage == Stage::relaying) {
            // What the guest sent last goes out before the server's side closes.
            m_stage = Stage::closing;
            // readAll() instead of pump(), which could stop at the high-water mark and leave the
            // last bytes behind.
            if (m_upstream->isOpen())
                m_upstream->write(m_client->readAll());
            // Before relaying there is nothing to flush, so the branch below deletes the
            // connection directly. While closing, it waits for an upstream that is still sending;
            // upstreamEnded() then does the deletion.
            closeBoth();
        } else if (m_stage != Stage::closing || !m_upstream || m_upstream->state() == QAbstractSocket::UnconnectedState) {
            deleteLater();
        }
    }

    void upstreamEnded()
    {
        if (m_stage == Stage::relaying) {
            m_stage = Stage::closing;
            if (m_client->isOpen())
                m_client->write(m_upstream->readAll());
            // Deletion normally follows from clientEnded(), once the guest has taken the rest and
            // its socket disconnects.
            closeBoth();
        } else if (m_stage == Stage::closing && m_clientGone) {
            deleteLater();
        }
    }

    void closeBoth()
    {
        // Both disconnect calls let pending writes go out first, so a socket often stays connected
        // past this point and its disconnected handler finishes the job.
        if (m_upstream && m_upstream->state() != QAbstractSocket::UnconnectedState)
            m_upstream->disconnectFromHost();
        if (m_client->state() != QLocalSocket::UnconnectedState)
            m_client->disconnectFromServer();
        const bool upstreamClosed = !m_upstream || m_upstream->state() == QAbstractSocket::UnconnectedState;
        if (upstreamClosed && m_client->state() == QLocalSocket::UnconnectedState)
            deleteLater();
    }

    void timedOut()
    {
        // The timer is stopped once relaying starts, so an idle tunnel is not cut off by it.
        if (m_stage == Stage::head)
            respond(408, u"The request did not arrive in time"_s);
        else if (m_stage == Stage::resolving || m_stage == Stage::connecting)
            respond(504, u"'"_s + (m_name.isEmpty() ? QString::fromLatin1(m_requestLine.left(200)) : m_name)
                             + u"' did not answer in time"_s);
    }

    void refuse(const GuestNetworkError& error) { refuseWith(proxyStatusFor(error.code()), error.message()); }

    void refuseWith(int status, const QString& reason)
    {
        if (m_proxy)
            m_proxy->logRefusal(m_requestLine, reason);
        respond(status, reason);
    }

    void respond(int status, const QString& text)
    {
        // One answer at most: whichever of a refusal, a timeout or a failed connect comes first
        // wins.
        if (m_stage == Stage::closing)
            return;
        m_stage = Stage::closing;
        m_timer.stop();
        // Nothing is owed to the server here, so its socket is dropped without flushing. The stage
        // is already closing, so signals from the abort cannot produce a second answer.
        if (m_upstream)
            m_upstream->abort();
        // Encoded before its size is taken: Content-Length counts UTF-8 bytes and the newline, not
        // characters.
        const QByteArray body = text.toUtf8() + '\n';
        m_client->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + proxyStatusText(status)
                        + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size())
                        + "\r\nConnection: close\r\n\r\n" + body);
        closeBoth();
    }

    QPointer<GuestNetworkProxy> m_proxy;
    QLocalSocket* m_client;
    QTcpSocket* m_upstream = nullptr;
    QTimer m_timer;
    Stage m_stage = Stage::head;
    // Grows until the blank line arrives, then is cut to the head without it.
    QByteArray m_head;
    QByteArray m_rest;
    QByteArray m_requestLine;
    // Stays empty for a tunnel, where the guest's own bytes are relayed and no request is written
    // for it.
    QByteArray m_forwardHead;
    // Empty when the target was a literal address; timedOut() then shows the request line instead.
    QString m_name;
    quint16 m_port = 0;
    bool m_tunnel = false;
    bool m_clientGone = false;
};

} // namespace

GuestNetworkProxy::GuestNetworkProxy(QObject* parent) : QObject(parent)
{
    m_logWindow.start();
}

GuestNetworkProxy::~GuestNetworkProxy() = default;

bool GuestNetworkProxy::listen(const QString& path)
{
    delete m_server;
    m_server = new QLocalServer(this);
    // Has to be set before listen() to take effect; it limits the socket to the user running this
    // process.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left behind by an earlier run would make listen() fail with the address in
    // use.
    QFile::remove(path);
    if (!m_server->listen(path)) {
        qCWarning(lcVm).noquote() << "GuestNetworkProxy: cannot listen on" << path << "—" << m_server->errorString()
                                  << "; the guest has no network";
        // Back to null, so isListening() gives false and socketPath() an empty string after a
        // failure.
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &GuestNetworkProxy::acceptConnections);
    return true;
}

bool GuestNetworkProxy::isListening() const
{
    return m_server && m_server->isListening();
}

QString GuestNetworkProxy::socketPath() const
{
    return m_server ? m_server->fullServerName() : QString();
}

void GuestNetworkProxy::acceptConnections()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        auto* connection = new GuestProxyConnection(this, socket);
        // Counted before the test, refused ones included, since each connection's destructor
        // reports its end. With maxConnections open, the next one gets a 503.
        ++m_connections;
        if (m_connections > maxConnections)
            connection->refuseBusy();
    }
}

void GuestNetworkProxy::logRefusal(const QByteArray& requestLine, const QString& reason)
{
    // The window is only looked at when a refusal comes in. Of 25 refusals in one minute 20 are
    // logged and 5 counted; the first refusal after the window writes the line about those 5 and
    // starts a new window.
    if (m_logWindow.elapsed() > 60000) {
        if (m_unloggedRefusals > 0)
            qCInfo(lcVm) << "GuestNetworkProxy:" << m_unloggedRefusals << "more requests refused in the last minute";
        m_logWindow.restart();
        m_loggedInWindow = 0;
        m_unloggedRefusals = 0;
    }
    if (++m_loggedInWindow > kGuestProxyLogsPerMinute) {
        ++m_unloggedRefusals;
        return;
    }
    // Control characters are replaced before logging because noquote() prints the text raw, and a
    // line break from the guest could pass for a log line of its own.
    qCInfo(lcVm).noquote() << "GuestNetworkProxy: refused" << RedactedPreview::left(proxyPrintable(requestLine), 200)
                           << "—" << reason;
}
