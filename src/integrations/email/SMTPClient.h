#pragma once

#include "core/ComponentError.h"
#include "integrations/email/MailConnection.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>

enum class SMTPErrorCode { sendFailed, starttlsFailed, notConnected, authFailed, timeout, insecure };

// The SMTP client's failures, each with its user-readable text.
class SMTPError : public ComponentError<SMTPErrorCode> {
public:
    using ComponentError::ComponentError;
    static SMTPError sendFailed(const QString& message);
    static SMTPError authFailed(const QString& serverReply);
};

// One whole reply: every line of a multi-line reply ("250-…" up to the
// line whose code is followed by a blank).
struct SMTPReply {
    int code = 0;
    QStringList lines;  // text after the code, one per line

    QString text() const;  // "250 first line / second line"
};

// One message to submit. Addresses are bare ("ada@example.org").
struct OutgoingMail {
    QString from;
    QStringList to;
    QStringList cc;
    QStringList bcc;
    QString subject;
    QString body;
    QString inReplyTo;   // a Message-ID with its angle brackets, or empty
    QString references;  // the same for References
};

// An SMTP submission client: TLS from the first byte or STARTTLS, AUTH
// LOGIN, one message per connection. Every reply is read whole and every
// wait has a time limit. The password never goes out in clear except to a
// loopback peer.
class SMTPClient {
public:
    SMTPClient(QString host, quint16 port, MailTransportSecurity security, MailConnectionOptions options = {},
               CancelToken cancel = {});
    ~SMTPClient();

    // Connects, reads the greeting (must be 220), says EHLO and, for
    // STARTTLS, upgrades and says EHLO again.
    QCoro::Task<void> connect();
    // AUTH LOGIN: 334, 334, 235 or authFailed.
    QCoro::Task<void> authenticate(QString username, QString password);
    // One command line (CR LF added) and its whole reply.
    QCoro::Task<SMTPReply> send(QString command);
    // Checks every address, then MAIL FROM, RCPT TO for each recipient,
    // DATA and the message.
    QCoro::Task<void> sendMail(OutgoingMail mail);
    // QUIT (answer ignored) and close; never fails.
    QCoro::Task<void> quit();

    const QStringList& extensions() const { return m_extensions; }

    // The message as it goes after DATA, without the final "." line:
    // headers (subject and names RFC 2047-encoded, values without line
    // breaks, no Bcc), a quoted-printable UTF-8 body, CR LF line ends.
    static QByteArray formatMessage(const OutgoingMail& mail, const QDateTime& now, const QString& messageID);
    // Throws sendFailed for an address with CR, LF, "<", ">", NUL or
    // blanks inside, or without local part and dotted domain.
    static void validateAddress(const QString& address);
    static QString dateHeader(const QDateTime& now);

private:
    QCoro::Task<SMTPReply> readReply();
    QCoro::Task<SMTPReply> command(QByteArray line);
    QCoro::Task<void> ehlo();
    [[noreturn]] void rethrow(const MailConnectionError& error);

    QString m_host;
    quint16 m_port;
    MailTransportSecurity m_security;
    MailConnectionOptions m_options;
    CancelToken m_cancel;
    std::unique_ptr<MailConnection> m_connection;
    QStringList m_extensions;
    bool m_broken = false;
};
