/*
 * Turns raw socket bytes into recorded requests and plays scripted responses back over the same
 * socket, driven by the event loop. accept() wires each connection to readFrom(), which gathers
 * bytes until a request is whole, records it and passes it to answer(). That picks a response and
 * sends the head; writePart() then sends the body, calling itself again through timers until the
 * parts run out. Reading state lives in dynamic properties of the socket, and a held response
 * waits in m_held until releaseHeld() resumes it.
 */
#include "FakeHttpServer.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 529: return "Overloaded";
    default: return "Status";
    }
}

// The request bytes read so far on one connection.
constexpr char kBufferProperty[] = "fakeHttpBuffer";
// Set once the connection's request is whole; bytes that come later are read and dropped.
constexpr char kAnsweredProperty[] = "fakeHttpAnswered";

} // namespace

QString FakeHttpServer::Request::path() const
{
    return QUrl(QString::fromUtf8(target)).path();
}

QUrlQuery FakeHttpServer::Request::query() const
{
    return QUrlQuery(QUrl(QString::fromUtf8(target)));
}

QByteArray FakeHttpServer::Request::header(QByteArrayView name) const
{
    for (const Header& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

// Tells a missing header from one sent with an empty value, which header() returns alike.
bool FakeHttpServer::Request::hasHeader(QByteArrayView name) const
{
    for (const Header& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// A body that is broken JSON, or JSON but no object, gives an empty object and no error.
QJsonObject FakeHttpServer::Request::json() const
{
    return QJsonDocument::fromJson(body).object();
}

FakeHttpServer::Response FakeHttpServer::Response::json(int status, const QJsonObject& body)
{
    return text(status, QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json");
}

FakeHttpServer::Response FakeHttpServer::Response::text(int status, const QByteArray& body, const QByteArray& contentType)
{
    Response response;
    response.status = status;
    response.headers.append(Header{"Content-Type", contentType});
    response.parts = {body};
    return response;
}

FakeHttpServer::Response FakeHttpServer::Response::eventStream(const QList<QByteArray>& parts, int partDelayMs)
{
    Response response;
    response.headers.append(Header{"Content-Type", "text/event-stream"});
    response.headers.append(Header{"Cache-Control", "no-cache"});
    response.parts = parts;
    response.partDelayMs = partDelayMs;
    response.framing = Framing::chunked;
    return response;
}

FakeHttpServer::Response& FakeHttpServer::Response::withHeader(const QByteArray& name, const QByteArray& value)
{
    headers.append(Header{name, value});
    return *this;
}

FakeHttpServer::FakeHttpServer(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &FakeHttpServer::accept);
    // Port 0 lets the system pick a free one, so several servers can run side by side; port() and
    // baseURL() tell which.
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("FakeHttpServer: cannot listen on 127.0.0.1");
}

FakeHttpServer::~FakeHttpServer()
{
    close();
}

QString FakeHttpServer::baseURL() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

QUrl FakeHttpServer::url(const QString& path) const
{
    return QUrl(baseURL() + path);
}

quint16 FakeHttpServer::port() const
{
    return m_server.serverPort();
}

void FakeHttpServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void FakeHttpServer::enqueue(const Response& response)
{
    m_queue.push_back(response);
}

void FakeHttpServer::releaseHeld()
{
    // The list is emptied before the first write, so nothing a partWritten callback sets off can
    // change the list being walked.
    for (Held& held : std::exchange(m_held, {}))
        writePart(held.socket, std::move(held.response), held.index, QElapsedTimer());
}

void FakeHttpServer::close()
{
    m_server.close();
    // Finds the connections because accept() made each socket a child of this object.
    for (QTcpSocket* socket : findChildren<QTcpSocket*>())
        socket->abort();
}

void FakeHttpServer::accept()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        // Parts go out as they are written: no waiting for the client's
        // delayed acknowledgement of the previous one.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

// One readyRead may bring any slice of a request, so each call joins the new bytes to the stored
// ones and parses from the start. Nothing is recorded until headers and body are both complete.
void FakeHttpServer::readFrom(QTcpSocket* socket)
{
    if (socket->property(kAnsweredProperty).toBool()) {
        socket->readAll();
        return;
    }
    QByteArray buffer = socket->property(kBufferProperty).toByteArray() + socket->readAll();
    socket->setProperty(kBufferProperty, buffer);
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;

    Request request;
    // Splitting at "\n" leaves a "\r" on each line, which trimmed() removes. value() gives an
    // empty array for a missing piece, so a short request line leaves fields empty instead of
    // reading out of range.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const Header header{line.left(colon).trimmed(), line.mid(colon + 1).trimmed()};
        if (header.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = header.second.toLongLong();
        request.headers.append(header);
    }
    // The 4 skips the blank line's "\r\n\r\n". With headerEnd at 50 and a Content-Length of 10,
    // the body starts at 54 and the request is whole at 64 bytes.
    const qsizetype bodyStart = headerEnd + 4;
    if (buffer.size() - bodyStart < contentLength)
        return;
    request.body = buffer.mid(bodyStart, contentLength);
    // Marked before the signal and the handler run: should either turn the event loop, bytes
    // arriving meanwhile cannot record the same request again.
    socket->setProperty(kAnsweredProperty, true);
    m_requests.append(request);
    emit requestReceived(request);
    answer(socket, request);
}

void FakeHttpServer::answer(QTcpSocket* socket, const Request& request)
{
    Response response;
    if (!m_queue.empty()) {
        response = m_queue.front();
        m_queue.pop_front();
    } else if (m_handler) {
        response = m_handler(request);
    } else {
        response = Response::text(404, "no handler");
    }
    // A silent response has still used up its place in the queue, and the socket stays open until
    // the client or close() ends it.
    if (response.silent)
        return;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    for (const Header& header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    switch (response.framing) {
    case Response::Framing::contentLength: {
        // Counts every part, also one that writePart() will withhold: with dropAfterParts, parts
        // of 5 and 3 bytes announce 8 while only 5 are sent.
        qsizetype length = 0;
        for (const QByteArray& part : response.parts)
            length += part.size();
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        break;
    }
    case Response::Framing::chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
    case Response::Framing::closeDelimited:
        break;
    }
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    socket->flush();
    writePart(QPointer<QTcpSocket>(socket), response, 0, QElapsedTimer());
}

// Writes what is due from `index` on, then sets a timer for the next call, which carries its own
// copy of the response. The QPointer is null once the socket is deleted, and the remaining parts
// are then given up.
void FakeHttpServer::writePart(QPointer<QTcpSocket> socket, Response response, int index, QElapsedTimer clock)
{
    if (!socket)
        return;
    const bool lastPartWithheld = response.dropAfterParts && response.framing == Response::Framing::contentLength;
    const int partCount = int(response.parts.size()) - (lastPartWithheld ? 1 : 0);
    // Clearing holdFromPart lets the resumed call pass this check. An index equal to the number of
    // parts holds back just the body's end: with two parts and holdFromPart 2, both are written
    // and the close waits.
    if (index == response.holdFromPart) {
        response.holdFromPart = -1;
        m_held.append({socket, std::move(response), index});
        return;
    }
    if (index < partCount) {
        if (!clock.isValid())
            clock.start();
        // On schedule, every part already due goes out in this one write.
        int end = index + 1;
        // With a partDelayMs of 10 and 34 ms on the clock, index 1 takes parts 1, 2 and 3
        // together, as part 4 is due at 40.
        if (response.onSchedule) {
            while (end < partCount && qint64(end) * response.partDelayMs <= clock.elapsed())
                ++end;
        }
        QByteArray bytes;
        for (int part = index; part < end; ++part) {
            const QByteArray& body = response.parts.at(part);
            // An empty part is skipped when chunked, because a chunk of length zero would end the
            // body. Sizes are hexadecimal: 26 bytes are announced as "1a".
            if (response.framing != Response::Framing::chunked)
                bytes += body;
            else if (!body.isEmpty())
                bytes += QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n";
        }
        socket->write(bytes);
        socket->flush();
        if (response.partWritten) {
            for (int part = index; part < end; ++part)
                response.partWritten(part);
        }
        int delay = end < partCount ? response.partDelayMs : 0;
        // Waits only for what is left until part `end` is due, so delays do not add up: due at 40
        // ms with 34 gone, it waits 6. A part already late waits 0.
        if (response.onSchedule && end < partCount)
            delay = int(std::max<qint64>(0, qint64(end) * response.partDelayMs - clock.elapsed()));
        QTimer::singleShot(delay, this, [this, socket, response, end, clock] { writePart(socket, response, end, clock); });
        return;
    }
    if (response.dropAfterParts) {
        // A close without the body's end, not a reset: a reset may throw away
        // bytes the client has not read yet, and then the test races the kernel.
        socket->disconnectFromHost();
        return;
    }
    // The zero-length chunk marks the body as whole. disconnectFromHost() still sends what is
    // buffered before it closes.
    if (response.framing == Response::Framing::chunked)
        socket->write("0\r\n\r\n");
    socket->disconnectFromHost();
}
