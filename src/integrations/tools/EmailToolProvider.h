#pragma once

#include "integrations/EmailAccountConfig.h"
#include "integrations/email/MailConnection.h"
#include "integrations/email/SMTPClient.h"
#include "tools/VMAppToolProvider.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <functional>

class KeychainHelper;
class TovimbleSettingsStore;

// The agent's six e-mail tools over the one configured account: list,
// read, search, send, reply and folders. Every call opens its own IMAP
// (and SMTP) connection and closes it before it answers. The e-mail app
// and its compose sheet call execute() with calls of their own, so the
// person and the agent see the same texts.
//
// Result formats (one both the agent and the app read):
//   email_list / email_search: one message per line, newest first,
//     "seq: 7 | from: Ann <ann@x.org> | subject: Hi | date: … | flags: unread"
//     (a "|" inside a value becomes "¦"); lines without a "key:" piece are
//     notes for the agent, such as "No messages in INBOX.".
//   email_read: "From:", "To:", "Date:", "Subject:" lines, a blank line and
//     the message's plain text, without marking it read.
//   email_folders: one folder name per line.
class EmailToolProvider : public QObject, public VMAppToolProvider {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app coordinator")

public:
    // Sends one message some other way than the SMTP client (the curl
    // path for Microsoft-hosted accounts); throws SMTPError.
    using MailSender = std::function<QCoro::Task<void>(EmailAccountConfig account, QString password,
                                                       OutgoingMail mail, CancelToken cancel)>;

    EmailToolProvider(EmailAccountConfig config, TovimbleSettingsStore* settingsStore,
                      const KeychainHelper& keychain);

    QString appID() const override { return QStringLiteral("email"); }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override { return activityLabel(call.name); }
    // A tool call makes a few network round trips, each with its own limit.
    std::optional<double> executionTimeLimit(const QString&) const override { return 150.0; }

    static QString activityLabel(const QString& toolName);

    const EmailAccountConfig& config() const { return m_config; }
    // Whether saveAccount keeps the account in the settings as well.
    bool hasSettingsStore() const { return m_settingsStore != nullptr; }
    void setConfig(const EmailAccountConfig& config);

    // The one road for writers of the account (settings window, the
    // agent's connection tool): the password into the keyring under the
    // record's user name, the record into this provider and the settings,
    // which are saved. Returns false when the keyring refused the password
    // (the record is not changed then).
    bool saveAccount(const EmailAccountConfig& config, const QString& password);
    // Deletes the password of the current user name and resets both copies
    // of the record to the default.
    void removeAccount();

    // Time limits and trust of the connections (tests add their CA).
    void setConnectionOptions(MailConnectionOptions options) { m_connectionOptions = std::move(options); }
    const MailConnectionOptions& connectionOptions() const { return m_connectionOptions; }

    // Microsoft-hosted SMTP servers go through `sender`; a host decides by
    // `isOutlookHost` unless a test sets its own predicate.
    void setAlternateSender(MailSender sender, std::function<bool(const QString& smtpHost)> uses = {});
    static bool isOutlookHost(const QString& smtpHost);

    // The key-value line of one message in the list format.
    static QString listLine(qint64 seq, const QString& from, const QString& subject, const QString& date,
                            bool unread);

signals:
    void configChanged();

private:
    struct Account {
        EmailAccountConfig config;
        QString password;
    };
    QCoro::Task<ToolResultPayload> run(ToolCall call, Account account, CancelToken cancel);
    QCoro::Task<void> submit(Account account, OutgoingMail mail, CancelToken cancel);

    EmailAccountConfig m_config;
    TovimbleSettingsStore* m_settingsStore;
    const KeychainHelper& m_keychain;
    MailConnectionOptions m_connectionOptions;
    MailSender m_alternateSender;
    std::function<bool(const QString&)> m_usesAlternateSender;
};
