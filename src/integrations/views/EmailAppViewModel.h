#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

class EmailToolProvider;

// One row of the e-mail app's message list.
struct EmailListItem {
    QString id;  // seq + "_" + position, unique in the list
    QString seq;
    QString from;
    QString subject;
    QString date;
    std::optional<QString> snippet;
    bool unread = false;

    bool operator==(const EmailListItem&) const = default;
};

// The e-mail app of the workspace desktop. It speaks no mail protocol:
// every action is a call of the agent's own e-mail tools, and it reads
// their texts (the list format of EmailToolProvider). Loads are not
// queued; the last one to finish decides the list. Main thread only.
class EmailAppViewModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(EmailToolProvider* provider READ provider WRITE setProvider NOTIFY providerChanged)
    Q_PROPERTY(bool isConfigured READ isConfigured NOTIFY accountChanged)
    Q_PROPERTY(QString accountName READ accountName NOTIFY accountChanged)
    Q_PROPERTY(QString currentFolder READ currentFolder NOTIFY folderChanged)
    Q_PROPERTY(QStringList folders READ folders NOTIFY foldersChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY loadingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorChanged)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY selectionChanged)
    Q_PROPERTY(QVariantMap selectedEmail READ selectedEmail NOTIFY selectionChanged)
    // The body of the selected message; empty while it loads.
    Q_PROPERTY(QString emailBody READ emailBody NOTIFY bodyChanged)
    Q_PROPERTY(bool isBodyLoading READ isBodyLoading NOTIFY bodyChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, SeqRole, FromRole, SubjectRole, DateRole, SnippetRole, UnreadRole };

    explicit EmailAppViewModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    EmailToolProvider* provider() const { return m_provider; }
    void setProvider(EmailToolProvider* provider);
    bool isConfigured() const;
    QString accountName() const;
    QString currentFolder() const { return m_currentFolder; }
    QStringList folders() const { return m_folders; }
    bool isLoading() const { return m_loading; }
    QString errorMessage() const { return m_errorMessage; }
    int selectedIndex() const { return m_selectedIndex; }
    QVariantMap selectedEmail() const;
    QString emailBody() const { return m_emailBody.value_or(QString()); }
    bool isBodyLoading() const { return m_selectedIndex >= 0 && !m_emailBody; }
    const QList<EmailListItem>& emails() const { return m_emails; }

    // The mail screen came on screen: folders, then the list.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void chooseFolder(const QString& folder);
    // Shows the row's message (a row already shown starts no new read).
    Q_INVOKABLE void select(int index);
    // "Open Settings" on the not-connected screen.
    Q_INVOKABLE void openSettings();

    // One row per line that holds at least one "key: value" piece; keys
    // are "seq"/"#", "from"/"sender", "subject"/"subj", "date",
    // "snippet"/"preview", "flags"; a later key replaces an earlier one.
    static QList<EmailListItem> parseEmailList(const QString& text);
    // One folder per non-empty line, trimmed.
    static QStringList parseFolders(const QString& text);

signals:
    void providerChanged();
    void accountChanged();
    void folderChanged();
    void foldersChanged();
    void loadingChanged();
    void errorChanged();
    void selectionChanged();
    void bodyChanged();
    // Asks the window to open the settings (the app's notices carry it).
    void settingsRequested();

private:
    QCoro::Task<void> loadFolders();
    QCoro::Task<void> loadEmails();
    QCoro::Task<void> loadBody(EmailListItem item);

    QPointer<EmailToolProvider> m_provider;
    QList<EmailListItem> m_emails;
    int m_selectedIndex = -1;
    std::optional<QString> m_emailBody;
    bool m_loading = false;
    QString m_errorMessage;
    QString m_currentFolder = QStringLiteral("INBOX");
    QStringList m_folders{QStringLiteral("INBOX")};
    quint64 m_listGeneration = 0;
    quint64 m_bodyGeneration = 0;
};

// The compose sheet: writes one message and sends it through email_send,
// the agent's own tool. Closes itself (closeRequested) 1.5 s after a
// successful send; stays open with the error after a failed one.
class ComposeEmailViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(EmailToolProvider* provider READ provider WRITE setProvider NOTIFY providerChanged)
    Q_PROPERTY(QString toAddress READ toAddress WRITE setToAddress NOTIFY fieldsChanged)
    Q_PROPERTY(QString ccAddress READ ccAddress WRITE setCcAddress NOTIFY fieldsChanged)
    Q_PROPERTY(QString subject READ subject WRITE setSubject NOTIFY fieldsChanged)
    Q_PROPERTY(QString emailBody READ emailBody WRITE setEmailBody NOTIFY fieldsChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY fieldsChanged)
    Q_PROPERTY(bool isSending READ isSending NOTIFY stateChanged)
    Q_PROPERTY(QString sendResult READ sendResult NOTIFY stateChanged)
    Q_PROPERTY(bool sendFailed READ sendFailed NOTIFY stateChanged)
    Q_PROPERTY(QString fromAddress READ fromAddress NOTIFY fromAddressChanged)

public:
    explicit ComposeEmailViewModel(QObject* parent = nullptr);

    EmailToolProvider* provider() const { return m_provider; }
    void setProvider(EmailToolProvider* provider);
    QString toAddress() const { return m_to; }
    void setToAddress(const QString& text);
    QString ccAddress() const { return m_cc; }
    void setCcAddress(const QString& text);
    QString subject() const { return m_subject; }
    void setSubject(const QString& text);
    QString emailBody() const { return m_body; }
    void setEmailBody(const QString& text);
    bool canSend() const;
    bool isSending() const { return m_sending; }
    QString sendResult() const { return m_sendResult; }
    bool sendFailed() const { return m_failed; }
    QString fromAddress() const;

    Q_INVOKABLE void send();
    // How long the sheet stays after a successful send (tests shorten it).
    void setCloseDelay(int milliseconds) { m_closeDelayMs = milliseconds; }

signals:
    void providerChanged();
    void fieldsChanged();
    void stateChanged();
    void closeRequested();
    // The provider, or its account, changed.
    void fromAddressChanged();

private:
    QCoro::Task<void> sendNow();

    QPointer<EmailToolProvider> m_provider;
    QString m_to, m_cc, m_subject, m_body;
    bool m_sending = false;
    bool m_failed = false;
    QString m_sendResult;
    int m_closeDelayMs = 1500;
};
