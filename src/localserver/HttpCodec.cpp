/*
 * Turns received bytes into a request and a response into bytes, without touching a socket.
 * RequestReader::feed() takes bytes as they come and decides when a request is complete, too large
 * or malformed; parseRequest() has no way to refuse its input, so the reader has to be asked
 * first. Answers are built by jsonResponse() and its two short forms, and serialize() writes them
 * for a connection that closes after one response.
 */
#include "localserver/HttpCodec.h"

#include <QStringDecoder>

#include <algorithm>
#include <cctype>

namespace localhttp {

namespace {

QString percentDecodedOrRaw(const QString& text)
{
    // QUrl's decoder keeps a malformed escape as it is, which is what a
    // raw fallback means here; "+" stays a plus sign.
    const QByteArray raw = text.toUtf8();
    // One broken escape makes the whole text come back undecoded: "a%20b" gives "a b", but
    // "a%20b%" stays as it is.
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%')
            continue;
        if (i + 2 >= raw.size() || !isxdigit(uchar(raw[i + 1])) || !isxdigit(uchar(raw[i + 2])))
            return text;
        i += 2;
    }
    const QByteArray decoded = QByteArray::fromPercentEncoding(raw);
    const QString result = QString::fromUtf8(decoded);
    // Bytes that are not UTF-8 turn into replacement characters and no longer encode to the same
    // bytes: "%FF" decodes to one byte that comes back as three, so the raw text is returned.
    if (result.toUtf8() != decoded)
        return text;
    return result;
}

} // namespace

QString statusText(int status)
{
    switch (status) {
    case 201: return QStringLiteral("Created");
    case 400: return QStringLiteral("Bad Request");
    case 401: return QStringLiteral("Unauthorized");
    case 403: return QStringLiteral("Forbidden");
    case 404: return QStringLiteral("Not Found");
    case 408: return QStringLiteral("Request Timeout");
    case 409: return QStringLiteral("Conflict");
    case 413: return QStringLiteral("Payload Too Large");
    case 426: return QStringLiteral("Upgrade Required");
    case 429: return QStringLiteral("Too Many Requests");
    case 500: return QStringLiteral("Internal Server Error");
    case 503: return QStringLiteral("Service Unavailable");
    // A status without a case reads "OK", so a new error status needs its own line above.
    default: return QStringLiteral("OK");
    }
}

LocalHTTPRequest parseRequest(const QByteArray& bytes)
{
    LocalHTTPRequest request;
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    const QString head = QString::fromUtf8(headEnd < 0 ? bytes : bytes.left(headEnd));
    if (headEnd >= 0 && bytes.size() > headEnd + 4)
        request.body = bytes.mid(headEnd + 4);

    const QStringList lines = head.split(QStringLiteral("\r\n"));
    const QStringList parts = lines.value(0).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!parts.isEmpty())
        request.method = parts[0];
    const QString target = parts.size() > 1 ? parts[1] : QStringLiteral("/");

    const qsizetype question = target.indexOf(QLatin1Char('?'));
    QStringList targetParts;
    if (question < 0) {
        targetParts << target;
    } else {
        targetParts << target.left(question) << target.mid(question + 1);
        // Drops an empty query, so "/a?" leaves just the path. A second "?" stays in the query:
        // "/a?b=1?2" gives b the value "1?2".
        targetParts.removeAll(QString());
    }
    request.path = targetParts.value(0).isEmpty() ? QStringLiteral("/") : targetParts[0];
    if (targetParts.size() > 1) {
        for (const QString& piece : targetParts[1].split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
            // Leading "=" are skipped; the first "=" after some text cuts.
            qsizetype start = 0;
            while (start < piece.size() && piece[start] == QLatin1Char('='))
                ++start;
            const qsizetype cut = piece.indexOf(QLatin1Char('='), start);
            // Pieces such as "a" and "a=" are dropped. "a=b=c" gives a the value "b=c", and
            // "==a=1" gives a the value "1".
            if (cut < 0 || cut + 1 >= piece.size())
                continue;
            request.queryParams.insert(percentDecodedOrRaw(piece.mid(start, cut - start)),
                                       percentDecodedOrRaw(piece.mid(cut + 1)));
        }
    }

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (line.isEmpty())
            break;
        const qsizetype colon = line.indexOf(QStringLiteral(": "));
        if (colon < 0)
            continue;
        // Names are stored in lower case, so a lookup such as the one in isWebSocketUpgrade() must
        // use lower case.
        request.headers.insert(line.left(colon).toLower(), line.mid(colon + 2));
    }
    return request;
}

LocalHTTPResponse jsonResponse(std::optional<QByteArray> body, int status, std::optional<QString> origin)
{
    LocalHTTPResponse response;
    response.status = status;
    response.statusText = statusText(status);
    response.headers.append({QStringLiteral("Content-Type"), QStringLiteral("application/json")});
    if (origin) {
        response.headers.append({QStringLiteral("Access-Control-Allow-Origin"), *origin});
        // The answer differs by origin; Vary keeps a cache from giving one origin's answer to
        // another.
        response.headers.append({QStringLiteral("Vary"), QStringLiteral("Origin")});
    }
    response.body = std::move(body);
    return response;
}

LocalHTTPResponse rateLimitedResponse()
{
    return jsonResponse(QByteArrayLiteral("{\"error\":\"too many requests\"}"), 429);
}

LocalHTTPResponse errorResponse(int status, const QString& error)
{
    return jsonResponse(QByteArrayLiteral("{\"error\":\"") + error.toUtf8() + QByteArrayLiteral("\"}"), status);
}

QByteArray serialize(const LocalHTTPResponse& response)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.statusText.toUtf8() + "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name.toUtf8() + ": " + value.toUtf8() + "\r\n";
    // An absent body gets no Content-Length, while a present but empty one gets "Content-Length:
    // 0".
    if (response.body)
        head += "Content-Length: " + QByteArray::number(response.body->size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (response.body)
        head += *response.body;
    return head;
}

bool isUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Storing the result in a QString is what runs the decoder; operator() alone returns a lazy
    // object, and hasError() would stay false. Stateless makes a character cut off at the end an
    // error instead of a wait for more bytes.
    const QString text = decoder(bytes);
    return !decoder.hasError();
}

bool isWebSocketUpgrade(const LocalHTTPRequest& request)
{
    return request.headers.value(QStringLiteral("upgrade")).toLower() == QLatin1String("websocket");
}

RequestProgress RequestReader::decide(RequestProgress::State state, qsizetype length)
{
    // Keeps the verdict, so later feed() calls repeat it and take in no more bytes.
    m_verdict = RequestProgress{state, length};
    return *m_verdict;
}

RequestProgress RequestReader::feed(QByteArrayView bytes)
{
    if (m_verdict)
        return *m_verdict;
    m_received.append(bytes);
    if (m_bodyStart < 0) {
        // The blank line may have begun in what came before.
        const qsizetype headEnd = m_received.indexOf("\r\n\r\n", std::max<qsizetype>(m_searched - 3, 0));
        if (headEnd < 0) {
            m_searched = m_received.size();
            // The last bytes may be the start of the blank line: they are
            // not part of the head.
            qsizetype head = m_received.size();
            // Longest first, since "\r\n\r" also ends in "\r". A head of exactly kMaxHeaderBytes
            // followed by "\r\n\r" has three bytes taken off and passes, the same limit as for a
            // complete head.
            for (qsizetype partial = 3; partial > 0; --partial) {
                if (m_received.endsWith(QByteArrayView("\r\n\r\n").first(partial))) {
                    head -= partial;
                    break;
                }
            }
            if (head > kMaxHeaderBytes)
                return decide(RequestProgress::State::tooLarge);
            return {};
        }
        if (headEnd > kMaxHeaderBytes)
            return decide(RequestProgress::State::tooLarge);
        m_bodyStart = headEnd + 4;
        std::optional<qint64> declared;
        const QList<QByteArray> lines = m_received.left(headEnd).split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            // The end of the body is found by Content-Length alone, so a body framed in another
            // way cannot be followed.
            if (name == "transfer-encoding")
                return decide(RequestProgress::State::malformed);
            if (name == "content-length") {
                bool ok = false;
                const qint64 length = value.toLongLong(&ok);
                // Two equal lengths pass; "5" and then "6" do not. A number too big for 64 bits is
                // malformed, not tooLarge.
                if (!ok || length < 0 || (declared && *declared != length))
                    return decide(RequestProgress::State::malformed);
                declared = length;
            }
        }
        if (declared && *declared > kMaxBodyBytes)
            return decide(RequestProgress::State::tooLarge);
        m_declared = declared.value_or(0);
    }
    // With the body starting at 40 and 10 bytes declared, 49 received bytes are undecided and 50
    // are complete. The length stays 50 when more has come, so it marks where the request ends.
    if (m_received.size() - m_bodyStart < m_declared)
        return {};
    return decide(RequestProgress::State::complete, m_bodyStart + qsizetype(m_declared));
}

RequestProgress requestProgress(const QByteArray& received)
{
    // The reader is new on each call, so `received` must hold the request from its first byte.
    RequestReader reader;
    return reader.feed(received);
}

} // namespace localhttp

QString LocalHTTPResponse::header(const QString& name) const
{
    // The first match wins; a missing header and an empty one both give empty text.
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}
