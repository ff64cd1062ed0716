#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QVariantList>

class DevicePairingManager;
class LocalServer;
class TovimbleSettingsStore;

// The settings window's "Local Network Access" section: the switch, the
// address, the PIN and its renewal (or that pairing waits for a new PIN),
// the certificate's fingerprint and the paired devices with Unpair. It
// keeps nothing of its own.
class LocalServerSectionViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the settings window")
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
    Q_PROPERTY(bool allowsNetwork READ allowsNetwork WRITE setAllowsNetwork NOTIFY changed)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY changed)
    Q_PROPERTY(QString serverURL READ serverURL NOTIFY changed)
    Q_PROPERTY(QString currentPIN READ currentPIN NOTIFY changed)
    // Wrong guesses retired the PIN: pairing waits for a new one.
    Q_PROPERTY(bool pairingPaused READ pairingPaused NOTIFY changed)
    Q_PROPERTY(QString certFingerprint READ certFingerprint NOTIFY changed)
    Q_PROPERTY(QString startError READ startError NOTIFY changed)
    // Addresses whose wrong tries locked them out of pairing, those locked
    // out last first, each {address, until (the time it may pair again)};
    // at most a few, and how many more there are.
    Q_PROPERTY(QVariantList lockouts READ lockouts NOTIFY changed)
    Q_PROPERTY(int moreLockouts READ moreLockouts NOTIFY changed)
    // {id, name, lastSeen (relative text)} in pairing order.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)

public:
    LocalServerSectionViewModel(LocalServer& server, DevicePairingManager& pairing, TovimbleSettingsStore& store,
                                QObject* parent = nullptr);

    bool enabled() const;
    void setEnabled(bool enabled);
    bool allowsNetwork() const;
    void setAllowsNetwork(bool allows);
    bool isRunning() const;
    QString serverURL() const;
    QString currentPIN() const;
    bool pairingPaused() const;
    QString certFingerprint() const;
    QString startError() const { return m_startError; }
    QVariantList devices() const;
    QVariantList lockouts() const;
    int moreLockouts() const;
    static constexpr int kLockoutsShown = 3;

    Q_INVOKABLE void renewPIN();
    Q_INVOKABLE void unpair(const QString& id);

signals:
    void changed();

private:
    void restart();

    QPointer<LocalServer> m_server;
    QPointer<DevicePairingManager> m_pairing;
    TovimbleSettingsStore& m_store;
    QString m_startError;
};
