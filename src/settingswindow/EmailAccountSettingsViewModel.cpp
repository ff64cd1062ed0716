/*
 * Backs two forms: one connects a mailbox from a provider preset or custom servers, the other
 * points the calendar at a server. Typed text stays in members until a save, which checks it,
 * stores the password in the keyring and only then changes the settings, so a refused password
 * leaves the earlier record in place. With an e-mail tool provider present, the mailbox record is
 * read, saved and removed through it; otherwise the settings store and keyring are used directly.
 * Form edits and account changes have separate signals, and actions touching both emit both.
 */
#include "settingswindow/EmailAccountSettingsViewModel.h"

#include "core/HttpRequest.h"
#include "integrations/tools/EmailToolProvider.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include <QDesktopServices>
#include <QHostAddress>
#include <QVariantMap>

namespace {

// Turns typed text into a port, or nothing if it is not a whole number or isUsableMailPort refuses
// it. Surrounding blanks are dropped, so " 993 " is read as 993, while "99x" gives nothing.
std::optional<qint64> portField(const QString& text)
{
    bool ok = false;
    const qint64 port = text.trimmed().toLongLong(&ok);
    return ok && isUsableMailPort(port) ? std::optional(port) : std::nullopt;
}

}  // namespace

EmailAccountSettingsViewModel::EmailAccountSettingsViewModel(EmailToolProvider* provider, TovimbleSettingsStore& store,
                                                             const KeychainHelper& keychain, QObject* parent)
    : QObject(parent), m_provider(provider), m_store(store), m_keychain(keychain)
{
    // The record can change from outside this form, through the provider or the settings, so both
    // are followed.
    if (m_provider)
        connect(m_provider, &EmailToolProvider::configChanged, this, &EmailAccountSettingsViewModel::accountChanged);
    connect(&m_store, &TovimbleSettingsStore::settingsChanged, this, &EmailAccountSettingsViewModel::accountChanged);
}

QVariantList EmailAccountSettingsViewModel::presets()
{
    QVariantList out;
    for (EmailProviderPreset preset : allEmailProviderPresets()) {
        const EmailProviderPresetInfo& info = emailProviderPresetInfo(preset);
        out << QVariantMap{{QStringLiteral("id"), info.rawValue}, {QStringLiteral("name"), info.displayName}};
    }
    return out;
}

void EmailAccountSettingsViewModel::setSelectedPreset(const QString& preset)
{
    const auto found = emailProviderPresetFromString(preset);
    // An unknown preset name is ignored and the current choice kept. Choosing the same preset
    // again emits nothing.
    if (!found || *found == m_preset)
        return;
    m_preset = *found;
    emit formChanged();
}

// Generates the plain field setters. Returning early on an equal value stops a two-way binding
// from setting off another round of signals.
#define TOVIMBLE_EMAIL_FIELD_SETTER(Setter, member, Type) \
    void EmailAccountSettingsViewModel::Setter(Type value) \
    { \
        if (member == value) \
            return; \
        member = value; \
        emit formChanged(); \
    }

TOVIMBLE_EMAIL_FIELD_SETTER(setAddress, m_address, const QString&)
TOVIMBLE_EMAIL_FIELD_SETTER(setPassword, m_password, const QString&)
TOVIMBLE_EMAIL_FIELD_SETTER(setCustomIMAPHost, m_customIMAPHost, const QString&)
TOVIMBLE_EMAIL_FIELD_SETTER(setCustomSMTPHost, m_customSMTPHost, const QString&)
TOVIMBLE_EMAIL_FIELD_SETTER(setCustomIMAPPort, m_customIMAPPort, const QString&)
TOVIMBLE_EMAIL_FIELD_SETTER(setCustomSMTPPort, m_customSMTPPort, const QString&)
TOVIMBLE_EMAIL_FIELD_SETTER(setCustomUseTLS, m_customUseTLS, bool)
#undef TOVIMBLE_EMAIL_FIELD_SETTER

QString EmailAccountSettingsViewModel::passwordLabel() const
{
    return hasAppPasswordPage(m_preset) ? QStringLiteral("App Password") : QStringLiteral("Password");
}

QString EmailAccountSettingsViewModel::passwordPlaceholder() const
{
    return hasAppPasswordPage(m_preset) ? QStringLiteral("Paste the 16-character password")
                                        : QStringLiteral("Enter password");
}

QString EmailAccountSettingsViewModel::helpText() const
{
    return emailProviderPresetInfo(m_preset).helpText;
}

QStringList EmailAccountSettingsViewModel::guideSteps() const
{
    return emailProviderPresetInfo(m_preset).guideSteps;
}

QString EmailAccountSettingsViewModel::guideButtonLabel() const
{
    return emailProviderPresetInfo(m_preset).appPasswordButtonLabel;
}

bool EmailAccountSettingsViewModel::isFormValid() const
{
    // Only a rough check: the address needs an "@" and a dot somewhere, in no particular order.
    // Whether the mailbox exists is not tested.
    const QString address = m_address.trimmed();
    if (!address.contains(QLatin1Char('@')) || !address.contains(QLatin1Char('.')))
        return false;
    if (m_password.trimmed().isEmpty())
        return false;
    if (!isCustom())
        return true;
    // The custom fields count only for the custom preset, so leftover text in them cannot block
    // another one.
    return !m_customIMAPHost.trimmed().isEmpty() && !m_customSMTPHost.trimmed().isEmpty() &&
           portField(m_customIMAPPort) && portField(m_customSMTPPort);
}

EmailAccountConfig EmailAccountSettingsViewModel::formRecord() const
{
    EmailCustomServer custom;
    custom.imapHost = m_customIMAPHost;
    // Stays empty when the text is no usable port. isFormValid rules that out for the custom
    // preset only.
    custom.imapPort = portField(m_customIMAPPort);
    custom.smtpHost = m_customSMTPHost;
    custom.smtpPort = portField(m_customSMTPPort);
    custom.useTLS = m_customUseTLS;
    return emailAccountConfig(m_preset, m_address, custom);
}

const EmailAccountConfig& EmailAccountSettingsViewModel::currentRecord() const
{
    // Returns a reference into the provider or the store, so copy what is needed before changing
    // either.
    return m_provider ? m_provider->config() : m_store.settings().emailConfig;
}

bool EmailAccountSettingsViewModel::isConnected() const
{
    // Unlike currentRecord, this does not fall back to the settings: without a provider it is
    // false even if a record is saved.
    return m_provider && m_provider->config().isConfigured();
}

QString EmailAccountSettingsViewModel::connectedAddress() const
{
    return currentRecord().username;
}

QString EmailAccountSettingsViewModel::connectedHost() const
{
    return currentRecord().imapHost;
}

bool EmailAccountSettingsViewModel::calendarEnabled() const
{
    return m_store.settings().calendarEnabled;
}

void EmailAccountSettingsViewModel::setCalendarEnabled(bool on)
{
    if (on == calendarEnabled())
        return;
    m_store.editSettings([on](TovimbleSettings& settings) {
        settings.calendarEnabled = on;
        // Removing first keeps the entry unique: a list that already holds "calendar" ends with
        // exactly one, at the end, when switched on, and none when switched off.
        settings.enabledAppIDs.removeAll(QStringLiteral("calendar"));
        if (on)
            settings.enabledAppIDs.append(QStringLiteral("calendar"));
    });
    emit accountChanged();
}

void EmailAccountSettingsViewModel::setCalendarServerField(const QString& text)
{
    m_calendarServer = text;
    emit formChanged();
}

void EmailAccountSettingsViewModel::setCalendarUsernameField(const QString& text)
{
    m_calendarUsername = text;
    emit formChanged();
}

void EmailAccountSettingsViewModel::setCalendarPasswordField(const QString& text)
{
    m_calendarPassword = text;
    emit formChanged();
}

bool EmailAccountSettingsViewModel::usesCalendarServer() const
{
    // The stored URL doubles as the switch: an empty one means the app's own files are in use.
    return !m_store.settings().calendarServerURL.isEmpty();
}

QString EmailAccountSettingsViewModel::calendarServerSummary() const
{
    const TovimbleSettings& settings = m_store.settings();
    if (settings.calendarServerURL.isEmpty())
        return QStringLiteral("Tovimble's own calendar files");
    return settings.calendarUsername + QStringLiteral(" at ") + settings.calendarServerURL;
}

void EmailAccountSettingsViewModel::saveCalendarServer()
{
    const QUrl address(m_calendarServer.trimmed());
    const QString user = m_calendarUsername.trimmed();
    const QHostAddress host(address.host());
    // QHostAddress parses only numeric addresses, so isLoopback does not recognise the name
    // "localhost" and it is compared separately. Plain http to any other host name is refused.
    const bool safe = address.scheme() == QLatin1String("https")
        || (address.scheme() == QLatin1String("http") && (host.isLoopback() || address.host() == QLatin1String("localhost")));
    // The checks run in order and the first failure sets the status. An unusable address is
    // reported before its scheme is judged, and nothing is written until all of them pass.
    if (!isRequestableURL(address) || address.host().isEmpty()) {
        m_calendarStatus = QStringLiteral("Error: enter the calendar's address (https://…).");
    } else if (!safe) {
        m_calendarStatus = QStringLiteral("Error: the password would travel unencrypted; use an https address.");
    } else if (user.isEmpty() || m_calendarPassword.isEmpty()) {
        m_calendarStatus = QStringLiteral("Error: enter the account and its password.");
    } else if (!m_keychain.saveAPIKey(m_calendarPassword, QLatin1String(TovimbleSettings::calendarPasswordName))) {
        m_calendarStatus = QStringLiteral("Error: the keyring did not take the password; nothing was changed.");
    } else {
        // Reached only once the keyring has taken the password, so the settings do not name a
        // server whose password failed to be stored.
        m_store.editSettings([&](TovimbleSettings& settings) {
            settings.calendarServerURL = address.toString();
            settings.calendarUsername = user;
        });
        m_store.save();
        // The typed password is dropped after success; the address and account stay in the form.
        // After an error all three remain for another try.
        m_calendarPassword.clear();
        m_calendarStatus = QStringLiteral("Using the calendar at ") + address.toString();
    }
    emit formChanged();
    emit accountChanged();
}

void EmailAccountSettingsViewModel::removeCalendarServer()
{
    // saveAPIKey is given the bare name, whereas deletion needs the account built from it by
    // apiKeyAccount. Both must start from the same constant, or the password would stay behind.
    m_keychain.delete_(KeychainHelper::apiKeyAccount(QLatin1String(TovimbleSettings::calendarPasswordName)));
    m_store.editSettings([](TovimbleSettings& settings) {
        settings.calendarServerURL.clear();
        settings.calendarUsername.clear();
    });
    m_store.save();
    m_calendarStatus.clear();
    emit formChanged();
    emit accountChanged();
}

void EmailAccountSettingsViewModel::connectAccount()
{
    // Checked again here because the method can be invoked from QML whatever state the button is
    // in. The flag also turns away a second call made while a signal handler of the first is
    // running.
    if (!isFormValid() || m_connecting)
        return;
    m_connecting = true;
    m_statusMessage.clear();
    emit formChanged();
    const EmailAccountConfig record = formRecord();
    // Trimmed as in isFormValid, so blanks picked up when pasting are not stored.
    const QString password = m_password.trimmed();
    bool saved = false;
    if (m_provider) {
        // The provider takes both record and password and reports whether they were saved. The
        // other branch does the same by hand, keyring first.
        saved = m_provider->saveAccount(record, password);
    } else if (m_keychain.saveAPIKey(password, EmailAccountConfig::passwordKeyName(record.username))) {
        m_store.editSettings([&record](TovimbleSettings& settings) { settings.emailConfig = record; });
        m_store.save();
        saved = true;
    }
    m_connecting = false;
    if (saved) {
        // Shows the user name from the built record, which is the one saved, and not the raw text
        // of the address field.
        m_statusMessage = QStringLiteral("Connected as ") + record.username;
        // Cleared on success only, so a failed attempt can be repeated without typing the password
        // again.
        m_password.clear();
    } else {
        m_statusMessage = QStringLiteral("Error: the keyring did not take the password; nothing was changed.");
    }
    emit formChanged();
    emit accountChanged();
}

void EmailAccountSettingsViewModel::disconnectAccount()
{
    if (m_provider) {
        m_provider->removeAccount();
    } else {
        // Copied before the record is reset below, because the password's key name is derived from
        // it. With no user name there is no entry to look for.
        const QString user = m_store.settings().emailConfig.username;
        if (!user.isEmpty())
            m_keychain.delete_(KeychainHelper::apiKeyAccount(EmailAccountConfig::passwordKeyName(user)));
        m_store.editSettings([](TovimbleSettings& settings) { settings.emailConfig = EmailAccountConfig(); });
        m_store.save();
    }
    // The preset, custom hosts and ports are kept for the next connection. Assigning the members
    // directly, not through the setters, gives one formChanged for all three.
    m_address.clear();
    m_password.clear();
    m_statusMessage.clear();
    emit formChanged();
    emit accountChanged();
}

void EmailAccountSettingsViewModel::openHelpPage() const
{
    const QUrl page = emailProviderPresetInfo(m_preset).appPasswordURL;
    // Does nothing for a preset without a usable page address.
    if (page.isValid() && !page.isEmpty())
        QDesktopServices::openUrl(page);
}
