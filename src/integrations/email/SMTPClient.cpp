/*
 * Sends mail over SMTP as a strict exchange of one command and one reply. connect() has to come
 * first and leaves the session greeted and, where configured, encrypted; authenticate() and
 * sendMail() build on that, and quit() ends it. Each command goes through command(), which writes
 * the bytes and has readReply() collect the answer, and the calling step compares the code with
 * the one it needs. Wire failures pass through rethrow() or the STARTTLS step, which mark the
 * connection broken so that quit() does not try to talk on it.
 */
#include "integrations/email/SMTPClient.h"

#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "integrations/email/MimeText.h"

#include <QLocale>
#include <QTimeZone>
#include <QUuid>

namespace {

// What EHLO says about us: no host name of the machine leaks out.
constexpr char kLocalName[] = "tovimble.localhost";

}  // namespace

SMTPError SMTPError::sendFailed(const QString& message)
{
    return SMTPError(SMTPErrorCode::sendFailed, QStringLiteral("SMTP error: ") + message);
}

// Adds the server's own words when there are any: "535 no" gives "SMTP authentication failed (535
// no)" followed by the hint.
SMTPError SMTPError::authFailed(const QString& serverReply)
{
    QString text = QStringLiteral("SMTP authentication failed");
    if (!serverReply.isEmpty())
        text += QStringLiteral(" (") + serverReply + QStringLiteral(")");
    text += QStringLiteral(
        " \u2014 check that you used an App Password (not your account password) for Gmail/Yahoo/iCloud.");
    return SMTPError(SMTPErrorCode::authFailed, text);
}

// One line for error texts: code 250 with the lines "a" and "b" reads "250 a / b".
QString SMTPReply::text() const
{
    return QString::number(code) + QLatin1Char(' ') + lines.join(QStringLiteral(" / "));
}

SMTPClient::SMTPClient(QString host, quint16 port, MailTransportSecurity security, MailConnectionOptions options,
                       CancelToken cancel)
    : m_host(std::move(host)), m_port(port), m_security(security), m_options(std::move(options)),
      m_cancel(std::move(cancel))
{
}

SMTPClient::~SMTPClient() = default;

// Throws on every path, which is why readReply() has nothing to return after calling it. The
// connection is marked first, because after a wire error it is unknown how much of a command or
// reply went through. Cancellation and TLS errors take the default case and keep their message.
void SMTPClient::rethrow(const MailConnectionError& error)
{
    m_broken = true;
    switch (error.code()) {
    case MailConnectionErrorCode::timedOut:
        throw SMTPError(SMTPErrorCode::timeout, QStringLiteral("SMTP connection timed out (") + error.message() +
                                                    QLatin1Char(')'));
    case MailConnectionErrorCode::closed:
        throw SMTPError::sendFailed(QStringLiteral("the server closed the connection"));
    default:
        throw SMTPError::sendFailed(error.message());
    }
}

// Gathers a reply that may span lines: "250-a" announces another line, "250 b" or a bare "250"
// ends it. Both lines end up in one SMTPReply with code 250 and the texts "a" and "b".
QCoro::Task<SMTPReply> SMTPClient::readReply()
{
    SMTPReply reply;
    try {
        for (int count = 0;; ++count) {
            // Each line has its own length limit, and this bounds their number, so a server that
            // never ends its reply cannot hold the client forever.
            if (count >= 1000)
                throw SMTPError::sendFailed(QStringLiteral("reply longer than 1000 lines"));
            QByteArray line = co_await m_connection->readLine(64 * 1024);
            while (line.endsWith('\n') || line.endsWith('\r'))
                line.chop(1);
            bool ok = false;
            const int code = line.left(3).toInt(&ok);
            // A bare three-digit code is valid; anything longer needs a blank or "-" after it. The
            // quoted line is cut short and redacted because it ends up in an error message.
            if (!ok || code < 100 || code > 599 || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
                throw SMTPError::sendFailed(QStringLiteral("malformed reply: ") + RedactedPreview::left(QString::fromUtf8(line), 200));
            // Code 0 means that no line has been read yet, which cannot be mistaken for a real
            // code since those start at 100.
            if (reply.code != 0 && code != reply.code)
                throw SMTPError::sendFailed(QStringLiteral("reply lines with different codes"));
            reply.code = code;
            // Skips the code and its separator. A bare code adds an empty text, so there is one
            // entry for each line.
            reply.lines << QString::fromUtf8(line.mid(4));
            if (line.size() <= 3 || line[3] == ' ')
                co_return reply;
        }
    } catch (const MailConnectionError& error) {
        rethrow(error);
    }
}

// Sends the bytes exactly as given, so the caller supplies the closing CR LF. Message data and
// credentials come this way directly; textual commands go through send().
QCoro::Task<SMTPReply> SMTPClient::command(QByteArray line)
{
    if (!m_connection)
        throw SMTPError(SMTPErrorCode::notConnected, QStringLiteral("Not connected to SMTP server"));
    try {
        co_await m_connection->write(line);
    } catch (const MailConnectionError& error) {
        rethrow(error);
    }
    co_return co_await readReply();
}

// Line breaks inside the text become blanks before the real one is added, so one call is one
// command on the wire whatever an argument contains.
QCoro::Task<SMTPReply> SMTPClient::send(QString command)
{
    QByteArray line = command.toUtf8();
    line.replace('\r', ' ').replace('\n', ' ');
    // The parameter hides the method of the same name, hence `this->`.
    co_return co_await this->command(line + "\r\n");
}

// The first line of the reply is the server's greeting and the rest are its extensions:
// "250-host", "250-STARTTLS", "250 SIZE 1000" leave "STARTTLS" and "SIZE 1000". The list is
// replaced as a whole, so a second call forgets the first answer.
QCoro::Task<void> SMTPClient::ehlo()
{
    const SMTPReply reply = co_await send(QStringLiteral("EHLO ") + QLatin1String(kLocalName));
    if (reply.code != 250)
        throw SMTPError::sendFailed(QStringLiteral("EHLO rejected: ") + reply.text());
    m_extensions = reply.lines.mid(1);
}

// The order is fixed by the protocol: the server speaks first with 220, then EHLO asks for its
// extensions, and STARTTLS may follow. With implicit TLS the connection is already encrypted when
// open() returns, so the greeting is read through it.
QCoro::Task<void> SMTPClient::connect()
{
    m_connection = std::make_unique<MailConnection>(m_host, m_port, m_security, m_options, m_cancel);
    try {
        co_await m_connection->open();
    } catch (const MailConnectionError& error) {
        rethrow(error);
    }
    const SMTPReply greeting = co_await readReply();
    if (greeting.code != 220)
        throw SMTPError::sendFailed(QStringLiteral("the server refused the connection: ") + greeting.text());
    co_await ehlo();
    if (m_security != MailTransportSecurity::startTLS)
        co_return;
    // Extension names are compared without regard to case, on the whole line.
    const bool offered = std::any_of(m_extensions.cbegin(), m_extensions.cend(), [](const QString& line) {
        return line.trimmed().compare(QLatin1String("STARTTLS"), Qt::CaseInsensitive) == 0;
    });
    // Fails instead of going on in clear: an account set to STARTTLS is not quietly used without
    // it.
    if (!offered)
        throw SMTPError(SMTPErrorCode::starttlsFailed,
                        QStringLiteral("STARTTLS upgrade failed: %1 does not offer STARTTLS").arg(m_host));
    // The 220 must be read before the handshake starts, because the bytes after it are TLS and no
    // longer reply lines.
    const SMTPReply answer = co_await send(QStringLiteral("STARTTLS"));
    if (answer.code != 220)
        throw SMTPError(SMTPErrorCode::starttlsFailed, QStringLiteral("STARTTLS upgrade failed: ") + answer.text());
    // Handled here and not by rethrow(), so that the caller sees starttlsFailed instead of a
    // general send error.
    try {
        co_await m_connection->startTLS();
    } catch (const MailConnectionError& error) {
        m_broken = true;
        throw SMTPError(SMTPErrorCode::starttlsFailed, QStringLiteral("STARTTLS upgrade failed: ") + error.message());
    }
    // What the server said in clear no longer counts.
    co_await ehlo();
}

QCoro::Task<void> SMTPClient::authenticate(QString username, QString password)
{
    if (!m_connection)
        throw SMTPError(SMTPErrorCode::notConnected, QStringLiteral("Not connected to SMTP server"));
    // Checked before AUTH is even sent. The Base64 used below is an encoding that anybody can
    // reverse, so TLS or a loopback peer is what keeps the password off the network.
    if (!m_connection->isEncrypted() && !m_connection->peerIsLoopback())
        throw SMTPError(SMTPErrorCode::insecure,
                        QStringLiteral("Refusing to send the password to %1 in clear text: turn TLS on for this "
                                       "account (clear text is allowed only to this computer).")
                            .arg(m_host));
    // The server asks twice with 334, for the name and then for the password, and confirms with
    // 235. A server that refuses the method itself is reported as an authentication failure as
    // well.
    const SMTPReply start = co_await send(QStringLiteral("AUTH LOGIN"));
    if (start.code != 334)
        throw SMTPError::authFailed(start.text());
    // Base64 has no line breaks here, so the value is one line of its own: "user" goes out as
    // "dXNlcg==".
    const SMTPReply user = co_await command(username.toUtf8().toBase64() + "\r\n");
    if (user.code != 334)
        throw SMTPError::authFailed(user.text());
    const SMTPReply pass = co_await command(password.toUtf8().toBase64() + "\r\n");
    if (pass.code != 235)
        throw SMTPError::authFailed(pass.text());
}

// Accepts a bare address only, not the form with a display name. The address is placed between "<"
// and ">" in MAIL FROM and RCPT TO, where a bracket would end it early and a blank or line break
// would start something new.
void SMTPClient::validateAddress(const QString& address)
{
    for (QChar c : address) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('<') || c == QLatin1Char('>') ||
            c == QChar(0) || c.isSpace())
            throw SMTPError::sendFailed(QStringLiteral("Invalid character in email address: ") +
                                        MimeText::headerSafe(address));
    }
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    const QString local = at < 0 ? QString() : address.left(at);
    const QString domain = at < 0 ? QString() : address.mid(at + 1);
    if (local.isEmpty() || domain.isEmpty() || !domain.contains(QLatin1Char('.')) ||
        domain.startsWith(QLatin1Char('.')) || domain.endsWith(QLatin1Char('.')))
        throw SMTPError::sendFailed(QStringLiteral("Invalid email address format: ") + address);
}

// Uses the C locale, as mail dates need English day and month names whatever the system speaks.
QString SMTPClient::dateHeader(const QDateTime& now)
{
    const int offset = now.offsetFromUtc();
    // The sign is written separately, so the division works on the absolute value. An offset of
    // -12600 seconds is 210 minutes, or 3 hours and 30 minutes, and gives "-0330".
    const int minutes = std::abs(offset) / 60;
    return QLocale::c().toString(now, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss ")) +
           QLatin1Char(offset < 0 ? '-' : '+') + QStringLiteral("%1%2")
                                                      .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                                                      .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// Builds headers, a blank line and the encoded body. Time and ID are passed in, so the result
// depends on the arguments alone. Blind-copy recipients are not written here; they appear in the
// RCPT TO commands of sendMail() and nowhere in the message.
QByteArray SMTPClient::formatMessage(const OutgoingMail& mail, const QDateTime& now, const QString& messageID)
{
    QByteArray out;
    auto header = [&out](const char* name, const QByteArray& value) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    };
    auto addressList = [](const QStringList& list) {
        return MimeText::headerSafe(list.join(QStringLiteral(", "))).toUtf8();
    };
    header("From", MimeText::headerSafe(mail.from).toUtf8());
    header("To", addressList(mail.to));
    if (!mail.cc.isEmpty())
        header("Cc", addressList(mail.cc));
    // 9 is the length of "Subject: ", as 12 below is that of "References: "; the folding counts
    // them on the first line.
    header("Subject", MimeText::encodeHeaderValue(mail.subject, 9));
    header("Date", dateHeader(now).toLatin1());
    header("Message-ID", MimeText::headerSafe(messageID).toUtf8());
    if (!mail.inReplyTo.isEmpty())
        header("In-Reply-To", MimeText::headerSafe(mail.inReplyTo).toUtf8());
    if (!mail.references.isEmpty())
        header("References", MimeText::encodeHeaderValue(mail.references, 12));
    header("MIME-Version", "1.0");
    // These two headers describe what encodeQuotedPrintable() produces and have to change together
    // with it.
    header("Content-Type", "text/plain; charset=utf-8");
    header("Content-Transfer-Encoding", "quoted-printable");
    out += "\r\n";
    out += MimeText::encodeQuotedPrintable(mail.body);
    return out;
}

// Runs one whole mail transaction on a connected session. All addresses are checked before the
// first command, so a bad one fails without the server having seen anything of the mail.
QCoro::Task<void> SMTPClient::sendMail(OutgoingMail mail)
{
    validateAddress(mail.from);
    const QStringList recipients = mail.to + mail.cc + mail.bcc;
    if (recipients.isEmpty())
        throw SMTPError::sendFailed(QStringLiteral("no recipient"));
    for (const QString& address : recipients)
        validateAddress(address);

    const SMTPReply from = co_await send(QStringLiteral("MAIL FROM:<%1>").arg(mail.from));
    if (from.code != 250)
        throw SMTPError::sendFailed(QStringLiteral("MAIL FROM rejected: ") + from.text());
    // One refused recipient stops the mail for all of them, before any content is sent. 251 is
    // accepted too: the server will forward. An address listed twice gets two commands.
    for (const QString& address : recipients) {
        const SMTPReply rcpt = co_await send(QStringLiteral("RCPT TO:<%1>").arg(address));
        if (rcpt.code != 250 && rcpt.code != 251)
            throw SMTPError::sendFailed(QStringLiteral("RCPT TO rejected for %1: %2").arg(address, rcpt.text()));
    }
    const SMTPReply data = co_await send(QStringLiteral("DATA"));
    if (data.code != 354)
        throw SMTPError::sendFailed(QStringLiteral("DATA rejected: ") + data.text());
    // validateAddress() has made sure that there is an "@" with a domain after it. Together with a
    // random UUID it makes the ID unique.
    const QString domain = mail.from.mid(mail.from.lastIndexOf(QLatin1Char('@')) + 1);
    const QString messageID = QStringLiteral("<%1@%2>").arg(QUuid::createUuid().toString(QUuid::WithoutBraces), domain);
    QByteArray message = formatMessage(mail, QDateTime::currentDateTime(), messageID);
    // The line end before the final dot belongs to the message.
    message += message.endsWith("\r\n") ? QByteArray(".\r\n") : QByteArray("\r\n.\r\n");
    // Goes through command(), as send() would flatten the line breaks. The body encoder escapes
    // dots at the start of a line, so the lone dot added above is the one that ends the data. A
    // body "Hi" leaves as "Hi\r\n.\r\n".
    const SMTPReply accepted = co_await command(message);
    // 354 merely invited the data; this 250 is the server's acceptance of the mail.
    if (accepted.code != 250)
        throw SMTPError::sendFailed(QStringLiteral("Message rejected: ") + accepted.text());
}

// May be called repeatedly, as without a connection it does nothing. Errors during the farewell
// are logged and not thrown, since the outcome of the mail is already decided by then.
QCoro::Task<void> SMTPClient::quit()
{
    if (!m_connection)
        co_return;
    // On a broken connection QUIT is left out: waiting for its answer could cost another full step
    // limit.
    if (!m_broken) {
        try {
            auto task = send(QStringLiteral("QUIT"));
            co_await task;
        } catch (const std::exception& error) {
            qCDebug(lcEmail).noquote() << "SMTPClient: quit —" << error.what();
        }
    }
    m_connection->close();
    // With the pointer cleared, later commands fail with notConnected instead of using a closed
    // socket.
    m_connection.reset();
}
