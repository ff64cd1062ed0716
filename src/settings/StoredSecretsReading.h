#pragma once

#include <QDBusObjectPath>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>

// The one reader of the keyring's items for redaction (SecretRedaction's
// known secrets): at start, and again whenever the keyring answers after a
// reading that fell short of its items (locked at start, then unlocked by
// its prompt, a "Try Again", a later read or the desktop). Each reading
// closes the redaction's gate (SecretRedaction::beginLoadingKnownSecrets)
// before the answer that set it off reaches its caller, so nothing leaves
// until the items then unlocked are known. KeychainHelper calls it; nothing
// else needs to.
class StoredSecretsReading : public QObject {
    Q_OBJECT

public:
    static StoredSecretsReading& shared();

    // The start's reading of `service`'s items, on a thread of its own;
    // the keyring's unlocks are watched from then on.
    void start(const QString& service, std::chrono::milliseconds timeLimit);
    // A keyring job of `service` ended well: a read of `account`, or a
    // write or removal. From the keyring's thread, before the caller sees
    // the answer. Reads again when the last reading fell short and this
    // item was not among those it read.
    void keyringAnswered(const QString& service, const QString& account, bool isRead);
    // Whether the last reading fell short (locked, failed or late items).
    bool fellShort() const;
    // The app quits: no keyring wait is waited out, a reading under way
    // stops at its next item, and this waits only for what it has on the
    // bus itself (a listing, never a prompt).
    void quit();
    static bool quitting();
    // Whether the calling thread is the reading's own (its reads set off
    // no other reading).
    static bool onReadingThread();
    // Whether the Secret Service has said a collection changed (an unlock
    // among them) since the reading began watching: it answers on the bus.
    static bool keyringChangeSeen();

signals:
    // A reading read every item after one that fell short: the keyring
    // was unlocked. The one word of it for those that read keyring values
    // at start and read them again now. From the reading's thread.
    void keyringUnlocked();

private slots:
    void collectionChanged(const QDBusObjectPath& collection);

private:
    StoredSecretsReading() = default;
    // Under m_mutex.
    void readAgainLocked();
    void runLocked(bool endsTheGate);

    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    QString m_service;
    std::chrono::milliseconds m_timeLimit{0};
    bool m_watching = false;
    bool m_reading = false;
    bool m_again = false;
    bool m_short = false;
    QSet<QString> m_read;         // the accounts the last reading read
    QSet<QString> m_answered;     // those answered while a reading ran
};
