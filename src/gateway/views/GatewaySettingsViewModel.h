#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <optional>

class ChatPlatformGateway;
class KeychainHelper;
class TovimbleSettingsStore;

// The gateway settings screen: the master switch, one card per platform
// with its credentials (kept in the keyring), Connect/Disconnect, a
// connection test and the platform's state; and the settings window's
// "Platform Gateway" row with its connected count. Main thread.
class GatewaySettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the settings window")
    Q_PROPERTY(bool isEnabled READ isEnabled WRITE setIsEnabled NOTIFY changed)
    Q_PROPERTY(QVariantList platforms READ platforms CONSTANT)
    // Goes up at every change a card shows (fields, states, the list).
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(int connectedCount READ connectedCount NOTIFY changed)
    Q_PROPERTY(QString testResult READ testResult NOTIFY changed)
    Q_PROPERTY(bool hasTestResult READ hasTestResult NOTIFY changed)
    Q_PROPERTY(bool testSucceeded READ testSucceeded NOTIFY changed)
    Q_PROPERTY(bool isTesting READ isTesting NOTIFY changed)
    Q_PROPERTY(QString allowedUsersNote READ allowedUsersNote NOTIFY changed)
    Q_PROPERTY(QString accentGold READ accentGold CONSTANT)

public:
    GatewaySettingsViewModel(ChatPlatformGateway& gateway, TovimbleSettingsStore& settingsStore,
                             const KeychainHelper& keychain, QObject* parent = nullptr);

    bool isEnabled() const;
    void setIsEnabled(bool enabled);
    // Cards in order: id, title, symbol, help, available, fields (label,
    // placeholder, secure, item).
    static QVariantList platforms();
    int revision() const { return m_revision; }
    int connectedCount() const;
    QString testResult() const { return m_testResult.value_or(QString()); }
    bool hasTestResult() const { return m_testResult.has_value(); }
    bool testSucceeded() const { return m_testResult && m_testResult->contains(QStringLiteral("Success")); }
    bool isTesting() const { return m_isTesting; }
    QString allowedUsersNote() const;
    static QString accentGold() { return QStringLiteral("#C89B3C"); }

    // Reads every field from the keyring (each time the screen opens).
    Q_INVOKABLE void loadTokens();
    Q_INVOKABLE QString fieldValue(const QString& item) const { return m_fields.value(item); }
    Q_INVOKABLE void setFieldValue(const QString& item, const QString& value);
    Q_INVOKABLE bool isConnected(const QString& platform) const;
    // "disconnected", "connecting", "connected", "error".
    Q_INVOKABLE QString status(const QString& platform) const;
    // Why the platform stopped on its own (a refused login); empty when
    // nothing is to be said.
    Q_INVOKABLE QString statusDetail(const QString& platform) const;
    Q_INVOKABLE bool canConnect(const QString& platform) const;
    Q_INVOKABLE bool canTest(const QString& platform) const;
    // Stores the card's fields, then connects or disconnects the platform.
    Q_INVOKABLE void toggleConnection(const QString& platform);
    Q_INVOKABLE void testPlatform(const QString& platform);
    // The people let in on the platform, one id per line or comma.
    Q_INVOKABLE QString allowedUsers(const QString& platform) const;
    Q_INVOKABLE void setAllowedUsers(const QString& platform, const QString& text);

    QCoro::Task<void> test(QString platform);

signals:
    void changed();

private:
    void bump();
    // Starts them on the gateway; a keyring that refuses is said under the cards.
    void startPlatforms(const QStringList& platforms);
    void saveToken(const QString& item);
    bool filled(const QString& item) const;
    QStringList itemsOf(const QString& platform) const;

    QPointer<ChatPlatformGateway> m_gateway;
    TovimbleSettingsStore& m_settingsStore;
    const KeychainHelper& m_keychain;
    QHash<QString, QString> m_fields;  // by keyring item name
    std::optional<QString> m_testResult;
    bool m_isTesting = false;
    int m_revision = 0;
};
