#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <optional>

// One paired phone or browser. Only the hash of its token is stored; the
// clear token lives in memory for a device paired during this run.
struct PairedDevice {
    QUuid id;
    QString name;
    QString pairingToken;
    QString tokenHash;
    QDateTime pairedAt;
    QDateTime lastSeen;

    QJsonObject toJson() const;
    // Throws JsonDecodeError for a record without id, name or dates.
    static PairedDevice fromJson(const QJsonValue& json);
    bool operator==(const PairedDevice&) const = default;
};

// The paired devices ("v2/paired_devices.json") and the six-digit PIN a new
// device must present. The PIN is never stored and expires after
// `pinLifetime`. Wrong guesses are counted at the PIN, whoever makes them:
// after `kWrongGuessesPerPIN` of them since the person last had a PIN drawn
// (the start, a pairing, "Generate new PIN") the PIN is retired and pairing
// waits until a new one is drawn that way. Main thread.
class DevicePairingManager : public QObject {
    Q_OBJECT

public:
    static constexpr int kDefaultPinLifetimeSeconds = 600;
    static constexpr int kWrongGuessesPerPIN = 5;

    // `path`: the devices file; empty for "v2/paired_devices.json".
    explicit DevicePairingManager(QString path = {}, QObject* parent = nullptr);

    const QList<PairedDevice>& pairedDevices() const { return m_pairedDevices; }
    // Empty while pairing waits for a new PIN.
    const QString& currentPIN() const { return m_currentPIN; }
    QDateTime pinExpiresAt() const { return m_pinExpiresAt; }
    const QString& storagePath() const { return m_storagePath; }

    // Whether `pin` is the current PIN (exact text) and still in time.
    bool acceptsPIN(const QString& pin) const;
    // Judges one guess: true when acceptsPIN; a wrong one counts, and the
    // last one allowed retires the PIN.
    bool tryPIN(const QString& pin);
    // The PIN was retired by wrong guesses; nothing is judged until
    // regeneratePIN.
    bool isPairingPaused() const { return m_paused; }
    // Adds a device with a fresh token, saves, draws a new PIN; the
    // returned record holds the clear token.
    PairedDevice pair(const QString& deviceName);
    // True when the token belongs to a paired device, whose last-seen time
    // then becomes now.
    bool validate(const QString& token);
    // The same check without touching last-seen (periodic re-checks).
    bool isPaired(const QString& token) const;
    void unpair(const QUuid& id);
    void save();
    // A new PIN drawn for the person (the start, a pairing, the settings'
    // button): the wrong guesses count from none again.
    void regeneratePIN();
    void setPinLifetimeSeconds(int seconds);

    static QString makeToken();
    static QString hashToken(const QString& token);

signals:
    void pairedDevicesChanged();
    void currentPINChanged();

private:
    void load();
    void drawPIN();

    QList<PairedDevice> m_pairedDevices;
    QString m_currentPIN;
    QDateTime m_pinExpiresAt;
    QString m_storagePath;
    int m_pinLifetimeSeconds = kDefaultPinLifetimeSeconds;
    int m_wrongGuesses = 0;
    bool m_paused = false;
    QTimer m_pinTimer;
};
