#pragma once

#include "core/ComponentError.h"
#include "integrations/email/MailConnection.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

enum class IMAPErrorCode { commandFailed, notConnected, authFailed, timeout, insecure };

// The IMAP client's failures, each with its user-readable text.
class IMAPError : public ComponentError<IMAPErrorCode> {
public:
    using ComponentError::ComponentError;
    static IMAPError commandFailed(const QString& message);
    static IMAPError notConnected();
    static IMAPError authFailed(const QString& serverText);
    static IMAPError timeout();
};

// A command, split where a literal goes: each literal is announced with
// {n} and sent after the server's "+" continuation (or at once with
// LITERAL+). Text segments go out as they are.
struct IMAPCommandPart {
    QByteArray bytes;
    bool literal = false;
};

// The whole answer to one command: the untagged responses (each with its
// literals inline, line ends kept) and the tagged status line.
struct IMAPResponse {
    QList<QByteArray> untagged;  // each starts with "* " (or "+ ")
    QByteArray status;           // "OK", "NO" or "BAD"
    QByteArray statusLine;       // the whole tagged line
    QByteArray raw;              // everything, as received

    bool ok() const { return status == "OK"; }
    // The status line's text after tag and status, without the line end.
    QString statusText() const;
};

// An IMAP4rev1 client over one connection. Responses are read whole:
// literals ({n} then n bytes) are taken as data, and a response ends only
// at a line that begins with the command's tag, so mail text can never end
// it early. Every wait has a time limit (MailConnectionOptions). One
// client serves one tool call: connect, login, commands, logout.
class IMAPClient {
public:
    IMAPClient(QString host, quint16 port, MailTransportSecurity security, MailConnectionOptions options = {},
               CancelToken cancel = {});
    ~IMAPClient();

    // Connects, reads the greeting (a BYE or a broken greeting fails),
    // and upgrades with STARTTLS when asked.
    QCoro::Task<void> connect();
    // LOGIN; refused over a clear-text connection to anything but a
    // loopback peer. Fails with authFailed (and the server's text) unless
    // the tagged status is OK.
    QCoro::Task<void> login(QString username, QString password);
    // Tags the command ("A1", "A2", …) and returns its whole response; a
    // NO or BAD is returned, not thrown. Fails past the response bound.
    QCoro::Task<IMAPResponse> sendCommand(QList<IMAPCommandPart> parts);
    QCoro::Task<IMAPResponse> sendCommand(QString command);
    // LOGOUT (its answer ignored) and close; never fails.
    QCoro::Task<void> logout();

    const QByteArray& lastTag() const { return m_lastTag; }
    const QList<QByteArray>& capabilities() const { return m_capabilities; }

    // "text" as an IMAP string: quoted when it is ASCII without CR or LF
    // (backslash and double quote escaped), otherwise a literal.
    static IMAPCommandPart astring(const QString& text);
    // The bytes of an IMAP quoted string.
    static QByteArray quoted(const QByteArray& text);

    static constexpr qsizetype kMaxResponseBytes = 16 * 1024 * 1024;

private:
    QCoro::Task<IMAPResponse> readResponse(QByteArray tag);
    QCoro::Task<QByteArray> readResponseLine(qsizetype* budget);
    [[noreturn]] void rethrow(const MailConnectionError& error);

    QString m_host;
    quint16 m_port;
    MailTransportSecurity m_security;
    MailConnectionOptions m_options;
    CancelToken m_cancel;
    std::unique_ptr<MailConnection> m_connection;
    qint64 m_tagCounter = 0;
    QByteArray m_lastTag;
    QList<QByteArray> m_capabilities;
    bool m_broken = false;  // a wire failure: LOGOUT would only wait
};
