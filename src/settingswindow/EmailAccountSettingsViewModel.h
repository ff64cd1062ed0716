#pragma once

#include "integrations/EmailProviderPreset.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class EmailToolProvider;
class KeychainHelper;
class TovimbleSettingsStore;

// The "Email Account" section of the Tools tab: a connected card with
// "Disconnect", or the form that connects a mailbox from a provider
// preset. Connecting writes the password into the keyring and the record
// into the e-mail tools and the settings (saved at once); no server is
// contacted here. Without an e-mail tool provider the form is shown and
// connecting still saves the settings. Main thread only.
class EmailAccountSettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the settings window")
    // {id, name} per preset, in picker order.
    Q_PROPERTY(QVariantList presets READ presets CONSTANT)
    Q_PROPERTY(QString selectedPreset READ selectedPreset WRITE setSelectedPreset NOTIFY formChanged)
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY formChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY formChanged)
    Q_PROPERTY(QString customIMAPHost READ customIMAPHost WRITE setCustomIMAPHost NOTIFY formChanged)
    Q_PROPERTY(QString customSMTPHost READ customSMTPHost WRITE setCustomSMTPHost NOTIFY formChanged)
    Q_PROPERTY(QString customIMAPPort READ customIMAPPort WRITE setCustomIMAPPort NOTIFY formChanged)
    Q_PROPERTY(QString customSMTPPort READ customSMTPPort WRITE setCustomSMTPPort NOTIFY formChanged)
    Q_PROPERTY(bool customUseTLS READ customUseTLS WRITE setCustomUseTLS NOTIFY formChanged)
    Q_PROPERTY(bool isCustom READ isCustom NOTIFY formChanged)
    Q_PROPERTY(QString passwordLabel READ passwordLabel NOTIFY formChanged)
    Q_PROPERTY(QString passwordPlaceholder READ passwordPlaceholder NOTIFY formChanged)
    Q_PROPERTY(QString helpText READ helpText NOTIFY formChanged)
    // A guide box (steps and a button to the app-password page) rather
    // than a warning line.
    Q_PROPERTY(bool showsGuide READ showsGuide NOTIFY formChanged)
    Q_PROPERTY(QStringList guideSteps READ guideSteps NOTIFY formChanged)
    Q_PROPERTY(QString guideButtonLabel READ guideButtonLabel NOTIFY formChanged)
    Q_PROPERTY(bool isFormValid READ isFormValid NOTIFY formChanged)
    Q_PROPERTY(bool connecting READ connecting NOTIFY formChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY formChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY accountChanged)
    Q_PROPERTY(QString connectedAddress READ connectedAddress NOTIFY accountChanged)
    Q_PROPERTY(QString connectedHost READ connectedHost NOTIFY accountChanged)
    // The person's consent to the calendar tools: the setting, and
    // "calendar" among the enabled apps so the model is offered them.
    Q_PROPERTY(bool calendarEnabled READ calendarEnabled WRITE setCalendarEnabled NOTIFY accountChanged)
    // A CalDAV server's calendar instead of the app's own files: the form's
    // address, account and password, the server in use and the last word.
    Q_PROPERTY(QString calendarServerField READ calendarServerField WRITE setCalendarServerField NOTIFY formChanged)
    Q_PROPERTY(QString calendarUsernameField READ calendarUsernameField WRITE setCalendarUsernameField NOTIFY formChanged)
    Q_PROPERTY(QString calendarPasswordField READ calendarPasswordField WRITE setCalendarPasswordField NOTIFY formChanged)
    Q_PROPERTY(bool usesCalendarServer READ usesCalendarServer NOTIFY accountChanged)
    Q_PROPERTY(QString calendarServerSummary READ calendarServerSummary NOTIFY accountChanged)
    Q_PROPERTY(QString calendarServerStatus READ calendarServerStatus NOTIFY formChanged)

public:
    EmailAccountSettingsViewModel(EmailToolProvider* provider, TovimbleSettingsStore& store,
                                  const KeychainHelper& keychain, QObject* parent = nullptr);

    static QVariantList presets();
    QString selectedPreset() const { return toString(m_preset); }
    void setSelectedPreset(const QString& preset);
    QString address() const { return m_address; }
    void setAddress(const QString& text);
    QString password() const { return m_password; }
    void setPassword(const QString& text);
    QString customIMAPHost() const { return m_customIMAPHost; }
    void setCustomIMAPHost(const QString& text);
    QString customSMTPHost() const { return m_customSMTPHost; }
    void setCustomSMTPHost(const QString& text);
    QString customIMAPPort() const { return m_customIMAPPort; }
    void setCustomIMAPPort(const QString& text);
    QString customSMTPPort() const { return m_customSMTPPort; }
    void setCustomSMTPPort(const QString& text);
    bool customUseTLS() const { return m_customUseTLS; }
    void setCustomUseTLS(bool on);
    bool isCustom() const { return m_preset == EmailProviderPreset::custom; }

    QString passwordLabel() const;
    QString passwordPlaceholder() const;
    QString helpText() const;
    bool showsGuide() const { return hasAppPasswordPage(m_preset); }
    QStringList guideSteps() const;
    QString guideButtonLabel() const;
    bool isFormValid() const;
    bool connecting() const { return m_connecting; }
    QString statusMessage() const { return m_statusMessage; }

    bool isConnected() const;
    QString connectedAddress() const;
    QString connectedHost() const;
    bool calendarEnabled() const;
    void setCalendarEnabled(bool on);
    QString calendarServerField() const { return m_calendarServer; }
    void setCalendarServerField(const QString& text);
    QString calendarUsernameField() const { return m_calendarUsername; }
    void setCalendarUsernameField(const QString& text);
    QString calendarPasswordField() const { return m_calendarPassword; }
    void setCalendarPasswordField(const QString& text);
    bool usesCalendarServer() const;
    QString calendarServerSummary() const;
    QString calendarServerStatus() const { return m_calendarStatus; }
    // "Use Server": the address and account into the settings (saved), the
    // password into the keyring. Only https, or http to this machine: the
    // password travels with every request.
    Q_INVOKABLE void saveCalendarServer();
    // Back to the app's own calendar files; the password leaves the keyring.
    Q_INVOKABLE void removeCalendarServer();

    // "Connect": the record from the preset and the fields, the password
    // into the keyring; "Connected as …" or what failed.
    Q_INVOKABLE void connectAccount();
    // "Disconnect": the password of the shown account deleted, the record
    // reset; the typed address, password and status emptied.
    Q_INVOKABLE void disconnectAccount();
    // Opens the preset's app-password page in the browser.
    Q_INVOKABLE void openHelpPage() const;

signals:
    void formChanged();
    void accountChanged();

private:
    EmailAccountConfig formRecord() const;
    const EmailAccountConfig& currentRecord() const;

    QPointer<EmailToolProvider> m_provider;
    TovimbleSettingsStore& m_store;
    const KeychainHelper& m_keychain;
    EmailProviderPreset m_preset = EmailProviderPreset::gmail;
    QString m_address;
    QString m_password;
    QString m_customIMAPHost;
    QString m_customSMTPHost;
    QString m_customIMAPPort = QStringLiteral("993");
    QString m_customSMTPPort = QStringLiteral("465");
    bool m_customUseTLS = true;
    bool m_connecting = false;
    QString m_statusMessage;
    QString m_calendarServer;
    QString m_calendarUsername;
    QString m_calendarPassword;
    QString m_calendarStatus;
};
