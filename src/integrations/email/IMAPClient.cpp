/*
 * Speaks IMAP over one MailConnection, one command at a time. A command gets a fresh tag and is
 * written part by part, pausing at each literal for the server's go-ahead; then lines are
 * collected until the one with that tag. Reading goes through readResponseLine, which keeps
 * literal data inside its line and charges the bytes to a budget. Call connect first, then login,
 * then commands, and logout last. Wire failures are turned into IMAPError by rethrow, which also
 * marks the client broken so that logout skips its command.
 */
#include "integrations/email/IMAPClient.h"

#include "core/Logging.h"

#include <QRegularExpression>

IMAPError IMAPError::commandFailed(const QString& message)
{
    return IMAPError(IMAPErrorCode::commandFailed, QStringLiteral("IMAP error: ") + message);
}

IMAPError IMAPError::notConnected()
{
    return IMAPError(IMAPErrorCode::notConnected, QStringLiteral("Not connected to IMAP server"));
}

IMAPError IMAPError::authFailed(const QString& serverText)
{
    QString text = QStringLiteral("IMAP authentication failed");
    if (!serverText.trimmed().isEmpty())
        text += QStringLiteral(": ") + serverText.trimmed();
    return IMAPError(IMAPErrorCode::authFailed, text);
}

IMAPError IMAPError::timeout()
{
    return IMAPError(IMAPErrorCode::timeout, QStringLiteral("IMAP connection timed out"));
}

QString IMAPResponse::statusText() const
{
    QByteArray line = statusLine.trimmed();
    // tag SP status SP text
    const qsizetype first = line.indexOf(' ');
    // For "A2 NO Login failed" the spaces are at 2 and 5, so the result is "Login failed". A line
    // with only tag and status gives an empty string.
    const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
    return second < 0 ? QString() : QString::fromUtf8(line.mid(second + 1));
}

IMAPClient::IMAPClient(QString host, quint16 port, MailTransportSecurity security, MailConnectionOptions options,
                       CancelToken cancel)
    : m_host(std::move(host)), m_port(port), m_security(security), m_options(std::move(options)),
      m_cancel(std::move(cancel))
{
}

IMAPClient::~IMAPClient() = default;

void IMAPClient::rethrow(const MailConnectionError& error)
{
    // Set before throwing, so a later logout closes at once instead of sending LOGOUT on a dead
    // connection. Timeouts keep their own error code; the other failures become commandFailed.
    m_broken = true;
    switch (error.code()) {
    case MailConnectionErrorCode::timedOut:
        throw IMAPError::timeout();
    case MailConnectionErrorCode::closed:
        throw IMAPError::commandFailed(QStringLiteral("the server closed the connection"));
    default:
        throw IMAPError::commandFailed(error.message());
    }
}

IMAPCommandPart IMAPClient::astring(const QString& text)
{
    // The test runs on the UTF-8 bytes because a literal's length counts bytes: "pä" is three
    // bytes and goes out as {3}. Empty text stays plain and becomes "", so the argument is still
    // present.
    const QByteArray utf8 = text.toUtf8();
    bool plain = true;
    for (char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || byte == '\r' || byte == '\n' || byte == 0) {
            plain = false;
            break;
        }
    }
    if (plain)
        return {quoted(utf8), false};
    return {utf8, true};
}

QByteArray IMAPClient::quoted(const QByteArray& text)
{
    QByteArray out = "\"";
    for (char c : text) {
        // For example, a"b becomes "a\"b"; unescaped, the inner quote would end the string early.
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

QCoro::Task<void> IMAPClient::connect()
{
    m_connection = std::make_unique<MailConnection>(m_host, m_port, m_security, m_options, m_cancel);
    try {
        co_await m_connection->open();
        qsizetype budget = kMaxResponseBytes;
        const QByteArray greeting = co_await readResponseLine(&budget);
        // PREAUTH means the server already regards the session as logged in; it is accepted like
        // OK.
        if (!greeting.startsWith("* OK") && !greeting.startsWith("* PREAUTH"))
            throw IMAPError::commandFailed(QStringLiteral("the server refused the connection: ") +
                                           QString::fromUtf8(greeting.trimmed()));
    } catch (const MailConnectionError& error) {
        rethrow(error);
    }
    // The command itself travels in clear text, and the handshake may start only after the
    // server's OK. sendCommand stands outside the try because it converts wire errors itself.
    if (m_security == MailTransportSecurity::startTLS) {
        const IMAPResponse answer = co_await sendCommand(QStringLiteral("STARTTLS"));
        if (!answer.ok())
            throw IMAPError::commandFailed(QStringLiteral("the server does not offer STARTTLS: ") +
                                           answer.statusText());
        try {
            co_await m_connection->startTLS();
        } catch (const MailConnectionError& error) {
            rethrow(error);
        }
    }
}

QCoro::Task<void> IMAPClient::login(QString username, QString password)
{
    if (!m_connection)
        throw IMAPError::notConnected();
    // This check comes before the password is put into any command part, so a refused login writes
    // nothing.
    if (!m_connection->isEncrypted() && !m_connection->peerIsLoopback())
        throw IMAPError(IMAPErrorCode::insecure,
                        QStringLiteral("Refusing to send the password to %1 in clear text: turn TLS on for this "
                                       "account (clear text is allowed only to this computer).")
                            .arg(m_host));
    QList<IMAPCommandPart> parts{{"LOGIN ", false}};
    // Parts are joined without separators, so the spaces must be given here: ann and pw go out as
    // A1 LOGIN "ann" "pw".
    parts << astring(username) << IMAPCommandPart{" ", false} << astring(password);
    const IMAPResponse answer = co_await sendCommand(parts);
    if (!answer.ok())
        throw IMAPError::authFailed(answer.statusText());
}

QCoro::Task<IMAPResponse> IMAPClient::sendCommand(QString command)
{
    QList<IMAPCommandPart> parts{{command.toUtf8(), false}};
    co_return co_await sendCommand(std::move(parts));
}

QCoro::Task<IMAPResponse> IMAPClient::sendCommand(QList<IMAPCommandPart> parts)
{
    if (!m_connection)
        throw IMAPError::notConnected();
    // The counter only grows, so no two commands of this client share a tag.
    ++m_tagCounter;
    const QByteArray tag = "A" + QByteArray::number(m_tagCounter);
    m_lastTag = tag;
    try {
        // Collects bytes until a literal or the end forces a write. For a three-byte password
        // literal, everything up to {3} and its line end goes out first, then the three bytes
        // together with the closing line end.
        QByteArray pending = tag + ' ';
        // Holds what the server sends while a literal waits for its go-ahead, so that those lines
        // are not lost.
        IMAPResponse early;
        for (const IMAPCommandPart& part : parts) {
            if (!part.literal) {
                // A line break inside a text segment would start a new
                // command: commands are single lines.
                QByteArray bytes = part.bytes;
                bytes.replace('\r', ' ').replace('\n', ' ');
                pending += bytes;
                continue;
            }
            pending += '{' + QByteArray::number(part.bytes.size()) + "}\r\n";
            co_await m_connection->write(pending);
            pending.clear();
            // Wait for the go-ahead; a tagged answer instead ends the command.
            for (;;) {
                qsizetype budget = kMaxResponseBytes;
                const QByteArray line = co_await readResponseLine(&budget);
                if (line.startsWith('+'))
                    break;
                // The server has refused the command, so the literal and the parts after it are
                // never sent.
                if (line.startsWith(tag + ' ')) {
                    early.statusLine = line;
                    early.raw += line;
                    const QList<QByteArray> words = line.trimmed().split(' ');
                    early.status = words.value(1).toUpper();
                    co_return early;
                }
                early.untagged << line;
                early.raw += line;
            }
            pending += part.bytes;
        }
        // Needed after a literal too: its bytes do not end the command line.
        pending += "\r\n";
        co_await m_connection->write(pending);
        IMAPResponse response = co_await readResponse(tag);
        if (!early.untagged.isEmpty()) {
            // The early lines go in front, which keeps the order in which the server sent them.
            response.untagged = early.untagged + response.untagged;
            response.raw = early.raw + response.raw;
        }
        co_return response;
    } catch (const MailConnectionError& error) {
        rethrow(error);
    }
}

QCoro::Task<QByteArray> IMAPClient::readResponseLine(qsizetype* budget)
{
    // One response line with its literals inline: a line ending in {n}
    // (or {n+}) is followed by n bytes of data and then the rest of the line.
    static const QRegularExpression literalAtEnd(QStringLiteral("\\{(\\d{1,10})\\+?\\}\\r?\\n$"));
    // For a line ending in {5}, the five bytes hello and a closing ")" line, the loop runs twice
    // and returns all three pieces as one line.
    QByteArray whole;
    for (;;) {
        const QByteArray line = co_await m_connection->readLine(std::min<qsizetype>(*budget, 1 << 20));
        *budget -= line.size();
        whole += line;
        // The longest marker is 15 bytes: two braces, ten digits, a plus and the line end. The
        // last 16 are therefore enough, and long lines are not searched in full.
        const QRegularExpressionMatch match = literalAtEnd.match(QString::fromLatin1(line.right(16)));
        if (!match.hasMatch())
            break;
        const qint64 size = match.captured(1).toLongLong();
        // The announced size is checked before the read, so an oversized literal is refused
        // without fetching it.
        if (size > *budget)
            throw IMAPError::commandFailed(
                QStringLiteral("response larger than %1 bytes — aborting").arg(kMaxResponseBytes));
        whole += co_await m_connection->readExactly(size);
        *budget -= size;
    }
    if (*budget < 0)
        throw IMAPError::commandFailed(
            QStringLiteral("response larger than %1 bytes — aborting").arg(kMaxResponseBytes));
    co_return whole;
}

QCoro::Task<IMAPResponse> IMAPClient::readResponse(QByteArray tag)
{
    IMAPResponse response;
    // One budget covers the whole response, so many small lines reach the limit just as one large
    // literal does.
    qsizetype budget = kMaxResponseBytes;
    // The space matters: without it, tag A1 would also match a line tagged A12.
    const QByteArray prefix = tag + ' ';
    for (;;) {
        const QByteArray line = co_await readResponseLine(&budget);
        response.raw += line;
        if (line.startsWith(prefix)) {
            response.statusLine = line;
            const QList<QByteArray> words = line.trimmed().split(' ');
            // value(1) gives an empty status when the word is missing, so ok() is false.
            response.status = words.value(1).toUpper();
            co_return response;
        }
        response.untagged << line;
    }
}

QCoro::Task<void> IMAPClient::logout()
{
    if (!m_connection)
        co_return;
    // After any path out of here the connection is gone: a second logout returns at once and other
    // commands throw notConnected.
    if (m_broken) {
        m_connection->close();
        m_connection.reset();
        co_return;
    }
    try {
        // A short wait: the answer does not matter.
        auto task = sendCommand(QStringLiteral("LOGOUT"));
        co_await task;
    } catch (const std::exception& error) {
        // A failed LOGOUT is only logged, because the connection is closed below either way.
        qCDebug(lcEmail).noquote() << "IMAPClient: logout —" << error.what();
    }
    m_connection->close();
    m_connection.reset();
}
