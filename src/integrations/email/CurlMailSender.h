#pragma once

#include "core/CancelToken.h"
#include "integrations/EmailAccountConfig.h"
#include "integrations/email/SMTPClient.h"

#include <QString>

#include <QCoroTask>

// Sends one message through the system's curl command (the road for
// Microsoft-hosted accounts). The message is the SMTP client's own form
// (encoded headers without line breaks, quoted-printable body); the
// password reaches curl through a private config file, never its command
// line; the message goes in on standard input, written by the event
// loop. Throws SMTPError::sendFailed with curl's words on failure.
struct CurlMailSender {
    QString curlPath = QStringLiteral("/usr/bin/curl");
    // Extra CA certificates (PEM file) to trust besides the system's.
    QString caFile;
    int timeLimitSeconds = 120;

    QCoro::Task<void> send(EmailAccountConfig account, QString password, OutgoingMail mail,
                           CancelToken cancel = {}) const;

    // The curl config line that carries the credentials, quoted for
    // curl's config syntax.
    static QByteArray userLine(const QString& user, const QString& password);
};
