#pragma once

#include <QByteArray>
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

// Reads the head (up to the first blank line) and, when it declares a
// Content-Length, waits for that many body bytes.
RequestProgress requestProgress(const QByteArray& received);

} // namespace localhttp
