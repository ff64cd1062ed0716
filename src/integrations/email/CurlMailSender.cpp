/*
 * Runs curl as a child process to deliver one message and turns its exit into success or an
 * SMTPError. Addresses and port are checked first, then the credentials file and the message are
 * prepared, then curl starts and gets the message on standard input. The file, process and timer
 * live in the coroutine's frame, so they last across each wait. Cancelling and running out of time
 * both work by killing the process.
 */
#include "integrations/email/CurlMailSender.h"

#include <QProcess>
#include <QTemporaryFile>
#include <QTimer>
#include <QUuid>

#include <qcoro/qcoroprocess.h>

QByteArray CurlMailSender::userLine(const QString& user, const QString& password)
{
    QByteArray value = (user + QLatin1Char(':') + password).toUtf8();
    QByteArray quoted;
    for (char c : value) {
        // Backslash and double quote are special inside curl's quoted values: user ann with
        // password p"q gives user = "ann:p\"q".
        if (c == '\\' || c == '"')
            quoted += '\\';
        if (c == '\n' || c == '\r')
            continue;  // a line break would end the setting
        quoted += c;
    }
    return "user = \"" + quoted + "\"\n";
}

QCoro::Task<void> CurlMailSender::send(EmailAccountConfig account, QString password, OutgoingMail mail,
                                       CancelToken cancel) const
{
    SMTPClient::validateAddress(mail.from);
    const QStringList recipients = mail.to + mail.cc + mail.bcc;
    if (recipients.isEmpty())
        throw SMTPError::sendFailed(QStringLiteral("no recipient"));
    for (const QString& address : recipients)
        SMTPClient::validateAddress(address);
    if (!isUsableMailPort(account.smtpPort))
        throw SMTPError::sendFailed(QStringLiteral("Invalid port number: %1").arg(account.smtpPort));

    // The credentials in a file only we can read, removed when we return.
    QTemporaryFile config;
    if (!config.open())
        throw SMTPError::sendFailed(QStringLiteral("cannot write curl's settings: ") + config.errorString());
    config.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    config.write(userLine(account.username, password));
    // Curl opens this file by name, so the buffered line must reach it before the process starts.
    config.flush();

    const QString domain = mail.from.mid(mail.from.lastIndexOf(QLatin1Char('@')) + 1);
    const QByteArray message = SMTPClient::formatMessage(
        mail, QDateTime::currentDateTime(),
        QStringLiteral("<%1@%2>").arg(QUuid::createUuid().toString(QUuid::WithoutBraces), domain));

    // With smtps the TLS handshake comes first; with smtp, --ssl-reqd makes curl fail unless the
    // connection can be upgraded.
    const bool implicitTLS = account.smtpSecurity() == MailTransportSecurity::implicitTLS;
    QStringList arguments{QStringLiteral("--config"), config.fileName(), QStringLiteral("--url"),
                          QStringLiteral("%1://%2:%3")
                              .arg(implicitTLS ? QStringLiteral("smtps") : QStringLiteral("smtp"), account.smtpHost,
                                   QString::number(account.smtpPort)),
                          QStringLiteral("--ssl-reqd"), QStringLiteral("--mail-from"), mail.from,
                          QStringLiteral("--upload-file"), QStringLiteral("-"), QStringLiteral("--silent"),
                          QStringLiteral("--show-error"), QStringLiteral("--max-time"),
                          QString::number(timeLimitSeconds)};
    if (!caFile.isEmpty())
        arguments << QStringLiteral("--cacert") << caFile;
    // Bcc recipients are in this list too, so they get the same envelope entry as the others.
    for (const QString& recipient : recipients)
        arguments << QStringLiteral("--mail-rcpt") << recipient;

    QProcess process;
    process.setProgram(curlPath);
    process.setArguments(arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    // Queuing makes the kill run in the thread that owns the process, whichever thread cancels.
    auto registration = cancel.onCancel([&process] {
        QMetaObject::invokeMethod(&process, [&process] { process.kill(); }, Qt::QueuedConnection);
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &process, [&process] { process.kill(); });
    // The limits are staggered: with 120 seconds, curl gives up at 120, the timer kills it at 130
    // and the wait below ends at 140.
    limit.start((timeLimitSeconds + 10) * 1000);

    auto started = qCoro(process).start();
    if (!co_await started)
        throw SMTPError::sendFailed(QStringLiteral("cannot run curl: ") + process.errorString());
    // Queued in the process's buffer and written by the event loop.
    process.write(message);
    // Closing takes effect after the pending bytes are written; curl needs the end of input to
    // finish the message.
    process.closeWriteChannel();
    auto finished = qCoro(process).waitForFinished(std::chrono::milliseconds((timeLimitSeconds + 20) * 1000));
    co_await finished;
    registration.reset();
    // Tested before the exit status, since a cancelled curl would otherwise be reported as "curl
    // was stopped".
    cancel.throwIfCancelled();
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        co_return;
    QByteArray error = process.readAllStandardError().left(8192);
    QString text = QString::fromUtf8(error).trimmed();
    if (text.isEmpty())
        text = process.exitStatus() == QProcess::NormalExit
                   ? QStringLiteral("curl exited with status %1").arg(process.exitCode())
                   : QStringLiteral("curl was stopped");
    throw SMTPError::sendFailed(text);
}
