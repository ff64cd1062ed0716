#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <deque>
#include <functional>

class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request
// and answers with scripted responses, written part by part with pauses so
// the client reads them as separate arrivals. It can stream a body in
// chunks, drop the connection in the middle of a body, or never answer.
// Each connection serves one request and is then closed.
class FakeHttpServer : public QObject {
    Q_OBJECT

public:
    using Header = QPair<QByteArray, QByteArray>;

    struct Request {
        QByteArray method;
        QByteArray target;  // path and query as sent
        QList<Header> headers;
        QByteArray body;

        QString path() const;
        QUrlQuery query() const;
        // The first header of that name (any letter case); empty when absent.
        QByteArray header(QByteArrayView name) const;
        bool hasHeader(QByteArrayView name) const;
        QJsonObject json() const;
    };

    struct Response {
        enum class Framing {
            contentLength,   // Content-Length and the whole body
            chunked,         // Transfer-Encoding: chunked, one chunk per part
            closeDelimited,  // no length: the body ends when the connection closes
        };

        int status = 200;
        QList<Header> headers;
        QList<QByteArray> parts;  // the body, written one part after another
        int partDelayMs = 0;      // pause before each part after the first
        Framing framing = Framing::contentLength;
        // Close with the body unfinished: chunked, without its last chunk;
        // with a length, the last part is counted but never written. (Qt may
        // take a chunked body cut short as whole; an announced length tells.)
        bool dropAfterParts = false;
        bool silent = false;          // read the request and never answer
        // Each part due `partDelayMs` after the one before it, counted from
        // the first part on the clock: a writer held up writes every part
        // that fell due at once, as a network hands over what piled up.
        bool onSchedule = false;
        // Told the index of each part once it is written (on the server's thread).
        std::function<void(int)> partWritten;
        // The parts from this index on wait for releaseHeld(): the client has
        // read the ones before and waits for the rest as long as it takes.
        int holdFromPart = -1;

        static Response json(int status, const QJsonObject& body);
        static Response text(int status, const QByteArray& body, const QByteArray& contentType = "text/plain");
        // A chunked "text/event-stream" body, one chunk per part.
        static Response eventStream(const QList<QByteArray>& parts, int partDelayMs = 2);
        Response& withHeader(const QByteArray& name, const QByteArray& value);
    };

    using Handler = std::function<Response(const Request&)>;

    explicit FakeHttpServer(QObject* parent = nullptr);
    ~FakeHttpServer() override;

    // "http://127.0.0.1:<port>"
    QString baseURL() const;
    QUrl url(const QString& path) const;
    quint16 port() const;

    // Answers every request that finds no queued response; 404 without one.
    void setHandler(Handler handler);
    // Answered in order, before the handler.
    void enqueue(const Response& response);

    const QList<Request>& requests() const { return m_requests; }
    int requestCount() const { return int(m_requests.size()); }

    // Responses whose body waits at its holdFromPart, and their release.
    int heldCount() const { return int(m_held.size()); }
    void releaseHeld();

    // Stops listening and drops every open connection.
    void close();

signals:
    // A request came in whole and was recorded, before its answer.
    void requestReceived(const FakeHttpServer::Request& request);

private:
    void accept();
    void readFrom(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const Request& request);
    void writePart(QPointer<QTcpSocket> socket, Response response, int index, QElapsedTimer clock);

    struct Held {
        QPointer<QTcpSocket> socket;
        Response response;
        int index = 0;
    };

    QTcpServer m_server;
    QList<Request> m_requests;
    QList<Held> m_held;
    std::deque<Response> m_queue;
    Handler m_handler;
};
