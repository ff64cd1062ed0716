#pragma once

#include "core/ComponentError.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

enum class KeychainErrorCode {
    unavailable,  // no Secret Service, refused, or locked
    timedOut,     // no answer within the time limit
};

// Why the keyring could not do what was asked. The message never holds a
// secret, only account names and the keyring's own error text.
class KeychainError : public ComponentError<KeychainErrorCode> {
public:
    using ComponentError::ComponentError;
};

// Every secret of the app is an item of the desktop keyring (Secret
// Service, through QtKeychain) identified by (service, account). Secrets are
// never written anywhere else: without a keyring a write fails. Each value
// read or written is remembered for redaction (SecretRedaction), in memory.
//
// All calls are synchronous and safe from any thread. Each waits at most
// `timeLimit` for the keyring, so a stuck D-Bus never blocks start-up, and
// none waits once the app quits: a quit never waits for a keyring prompt. The
// keyring work itself runs on one thread of its own, because QtKeychain
// queues every job of the process through one executor.
class KeychainHelper {
public:
    static constexpr char kService[] = "com.tovimble.app";
    // Long enough for a person to answer the desktop's unlock prompt of a
    // locked keyring, short enough that a dead bus only delays start-up.
    static constexpr std::chrono::milliseconds kDefaultTimeLimit{15000};

    // The app's instance, service "com.tovimble.app".
    static const KeychainHelper& shared();

    explicit KeychainHelper(QString service, std::chrono::milliseconds timeLimit = kDefaultTimeLimit);
    virtual ~KeychainHelper() = default;
    KeychainHelper(const KeychainHelper&) = delete;
    KeychainHelper& operator=(const KeychainHelper&) = delete;

    const QString& service() const { return m_service; }
    std::chrono::milliseconds timeLimit() const { return m_timeLimit; }

    // Checked forms, for callers that must tell "no such item" from "the
    // keyring cannot answer": they throw KeychainError for the latter.
    // Note that a locked collection answers reads as if the item were
    // missing; only a write shows that it is locked.
    virtual std::optional<QByteArray> fetch(const QString& account) const;
    // Replaces the item in one step: there is never a moment without
    // either the old or the new value, and a failed write keeps the old.
    virtual void store(const QString& account, const QByteArray& data) const;
    // A missing item is no failure.
    virtual void remove(const QString& account) const;

    // Nothing when the item is missing or is not UTF-8 text.
    std::optional<QString> fetchAPIKey(const QString& name) const;
    void storeAPIKey(const QString& secret, const QString& name) const;

    // Quiet forms: never throw, never log. read gives nothing on any
    // failure; save and delete_ return whether they succeeded.
    std::optional<QByteArray> read(const QString& account) const;
    bool save(const QString& account, const QByteArray& data) const;
    bool delete_(const QString& account) const;
    bool saveAPIKey(const QString& secret, const QString& name) const;
    std::optional<QString> readAPIKey(const QString& name) const;

    // Remembers for redaction (SecretRedaction) the value of each item of
    // this service that the keyring holds unlocked, so a key stored in an
    // earlier run is known before anything reads it. A locked item is left
    // (reading it would ask to unlock the keyring): it is remembered when
    // read. Returns how many items were read, nothing when the Secret
    // Service could not list them. Synchronous; for a worker thread.
    std::optional<int> rememberStoredSecrets() const;
    // The same, with why not every item is known and the accounts read.
    struct StoredSecrets {
        std::optional<int> read;
        QString shortfall;
        QStringList accounts;
    };
    StoredSecrets readStoredSecrets() const;
    // The same on a thread of its own, as the start of a process that reads
    // its secrets: the redaction holds every way out until it ends
    // (SecretRedaction::beginLoadingKnownSecrets), at most about twice this
    // helper's time limit. A keyring that fails, is locked or does not
    // answer in time lets them go on with what is known, and the log says so.
    // Once it answers again (unlocked later), its items are read again
    // before anything further leaves (StoredSecretsReading).
    void loadStoredSecrets() const;

    // "api_key_" + name: the account of every API-key-like secret.
    static QString apiKeyAccount(const QString& name);

    // The address a key was saved for, the only one it may be sent to. It
    // is kept beside the key ("api_address_" + name) with the key's
    // SHA-256, so it never vouches for another key saved under the name
    // later. store throws KeychainError; save says whether it worked.
    void storeAPIKeyAddress(const QString& name, const QString& key, const QString& address) const;
    bool saveAPIKeyAddress(const QString& name, const QString& key, const QString& address) const;
    // Nothing when no address was saved with this very key, or the keyring
    // cannot answer.
    std::optional<QString> readAPIKeyAddress(const QString& name, const QString& key) const;
    static QString apiKeyAddressAccount(const QString& name);

private:
    QString m_service;
    std::chrono::milliseconds m_timeLimit;
};
