#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// The local server's own small HTTP/1.1: one request and one response per
// connection, no keep-alive, no chunked bodies.

struct LocalHTTPRequest {
    QString method = QStringLiteral("GET");
    QString path = QStringLiteral("/");
    QHash<QString, QString> headers;  // names lower-cased, values as sent after ": "
    std::optional<QByteArray> body;    // absent when nothing follows the blank line
    QHash<QString, QString> queryParams;
};

struct LocalHTTPResponse {
    int status = 200;
    QString statusText = QStringLiteral("OK");
    QList<QPair<QString, QString>> headers;
    std::optional<QByteArray> body;  // absent: no body and no Content-Length

    QString header(const QString& name) const;
};

namespace localhttp {

// Limits on what one request may bring before the server answers.
inline constexpr qsizetype kMaxHeaderBytes = 32 * 1024;
inline constexpr qsizetype kMaxBodyBytes = 1024 * 1024;

// Parses the bytes of one whole request (head as UTF-8 text, body bytes
// kept as sent). Never fails: missing parts take their defaults.
LocalHTTPRequest parseRequest(const QByteArray& bytes);
QString statusText(int status);
LocalHTTPResponse jsonResponse(std::optional<QByteArray> body, int status,
                               std::optional<QString> origin = std::nullopt);
LocalHTTPResponse rateLimitedResponse();
LocalHTTPResponse errorResponse(int status, const QString& error);
// The response's bytes, head ending in "Connection: close".
QByteArray serialize(const LocalHTTPResponse& response);
bool isWebSocketUpgrade(const LocalHTTPRequest& request);
bool isUtf8(const QByteArray& bytes);

// Where the bytes received so far on a connection stand.
struct RequestProgress {
    enum class State {
        incomplete,   // wait for more
        complete,     // `length` bytes make the whole request
        tooLarge,     // head or declared body over its limit: 413
        malformed,    // a Content-Length that is no number, or a chunked body: 400
    };
    State state = State::incomplete;
    qsizetype length = 0;
};

// Reads a request as its bytes come, each byte once: the head (up to the
// first blank line) and, when it declares a Content-Length, that many body
// bytes. Once it has a verdict other than incomplete it keeps it.
class RequestReader {
public:
    RequestProgress feed(QByteArrayView bytes);
    const QByteArray& received() const { return m_received; }

private:
    RequestProgress decide(RequestProgress::State state, qsizetype length = 0);

    QByteArray m_received;
    qsizetype m_searched = 0;  // looked through for the blank line
    qsizetype m_bodyStart = -1;
    qint64 m_declared = 0;
    std::optional<RequestProgress> m_verdict;
};

// The same for bytes received all at once.
RequestProgress requestProgress(const QByteArray& received);

} // namespace localhttp
