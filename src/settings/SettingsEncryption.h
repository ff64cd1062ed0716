#pragma once

#include "core/ComponentError.h"
#include "settings/KeychainHelper.h"

#include <QByteArray>
#include <QString>

enum class SettingsEncryptionErrorCode {
    keyringUnavailable,  // the master key could not be read or stored
    sealingFailed,       // the cipher or the random source failed
};

class SettingsEncryptionError : public ComponentError<SettingsEncryptionErrorCode> {
public:
    using ComponentError::ComponentError;
};

// Seals single private text fields of the settings files as "ENC:" +
// Base64 of an AES-256-GCM sealed box (12-byte nonce ‖ ciphertext ‖ 16-byte
// tag), under a 256-bit master key kept in the keyring under
// "settings_encryption_master_key". Holds no state; the key is not cached.
//
// A value that cannot be sealed is never handed back in clear: encrypt
// throws instead, and the caller does not write it.
class SettingsEncryption {
public:
    static constexpr char kMasterKeyAccount[] = "settings_encryption_master_key";
    static constexpr char kMarker[] = "ENC:";

    explicit SettingsEncryption(const KeychainHelper& keychain = KeychainHelper::shared());

    // Empty text stays empty; anything else comes back sealed under a fresh
    // nonce. Throws SettingsEncryptionError.
    QString encrypt(const QString& text) const;
    // Text without the marker comes back unchanged (values written before
    // sealing existed). A marked text whose body is not Base64 or whose box
    // does not open under the key gives empty text and a log line. Throws
    // only when the keyring cannot give the master key.
    QString decrypt(const QString& stored) const;

    // The stored key when there is one; otherwise a new one, stored first.
    // A keyring that cannot answer, or is locked, never leads to a new key:
    // that would make every sealed value unreadable. Throws
    // SettingsEncryptionError (keyringUnavailable).
    QByteArray masterKey() const;

    // The same two operations under a key the caller fetched once.
    static QString encrypt(const QString& text, const QByteArray& key);
    static QString decrypt(const QString& stored, const QByteArray& key);

    static bool isSealed(const QString& stored);

private:
    const KeychainHelper& m_keychain;
};
