/*
 * Turns private texts into marked, Base64-encoded AES-GCM boxes and back, and finds or creates the
 * master key they are sealed under. The one-argument calls deal with input that needs no key, then
 * fetch the key and hand over to the static two-argument calls, which do the cipher work without
 * touching the keyring. Sealing failures throw, while a marked text that cannot be opened is
 * logged or simply comes back empty.
 */
#include "settings/SettingsEncryption.h"

#include "core/Crypto.h"
#include "core/Logging.h"
#include "core/Text.h"

#include <mutex>

namespace {

constexpr char kProbeAccount[] = "settings_encryption_master_key_probe";

SettingsEncryptionError keyringFailure(const QString& what, const KeychainError& error)
{
    return SettingsEncryptionError(SettingsEncryptionError::Code::keyringUnavailable,
                                   QStringLiteral("%1: %2").arg(what, error.message()));
}

} // namespace

SettingsEncryption::SettingsEncryption(const KeychainHelper& keychain) : m_keychain(keychain) {}

bool SettingsEncryption::isSealed(const QString& stored)
{
    return stored.startsWith(QLatin1String(kMarker));
}

QByteArray SettingsEncryption::masterKey() const
{
    // One lock for the process, so two threads never both create a key.
    static std::mutex creation;
    std::lock_guard lock(creation);

    // A missing item comes back as nullopt, while a keyring error leaves masterKey at once, so a
    // failed read is not taken for a missing key.
    const auto fetchKey = [this] {
        try {
            return m_keychain.fetch(QString::fromLatin1(kMasterKeyAccount));
        } catch (const KeychainError& error) {
            throw keyringFailure(QStringLiteral("The settings master key could not be read"), error);
        }
    };
    std::optional<QByteArray> stored = fetchKey();
    if (stored && stored->size() == kAesGcmKeySize)
        return *stored;

    // A locked collection reads as "no item". Only a write tells: prove the
    // keyring takes writes, then look again before making a new key.
    try {
        // The probe has an account of its own, so this trial write cannot overwrite a master key
        // that is present but hidden.
        m_keychain.store(QString::fromLatin1(kProbeAccount), QByteArray());
        m_keychain.remove(QString::fromLatin1(kProbeAccount));
    } catch (const KeychainError& error) {
        throw keyringFailure(QStringLiteral("The keyring does not take the settings master key"), error);
    }
    stored = fetchKey();
    if (stored && stored->size() == kAesGcmKeySize)
        return *stored;
    if (stored) {
        qCWarning(lcStorage) << "SettingsEncryption: the stored master key is" << stored->size()
                             << "bytes long; a new 256-bit key replaces it";
    }

    // Drawn before anything is written to the master key's account, so a failure here leaves the
    // stored item as it was.
    const std::optional<QByteArray> key = secureRandomBytes(kAesGcmKeySize);
    if (!key) {
        throw SettingsEncryptionError(SettingsEncryptionError::Code::sealingFailed,
                                      QStringLiteral("The system's random source failed"));
    }
    // The key is returned only once stored; otherwise texts could be sealed under a key that is
    // gone after this call.
    try {
        m_keychain.store(QString::fromLatin1(kMasterKeyAccount), *key);
    } catch (const KeychainError& error) {
        throw keyringFailure(QStringLiteral("The settings master key could not be stored"), error);
    }
    return *key;
}

QString SettingsEncryption::encrypt(const QString& text) const
{
    // Checked before masterKey(), so an empty field neither needs the keyring nor causes a key to
    // be created.
    if (text.isEmpty())
        return QString();
    return encrypt(text, masterKey());
}

QString SettingsEncryption::decrypt(const QString& stored) const
{
    if (!isSealed(stored))
        return stored;
    return decrypt(stored, masterKey());
}

QString SettingsEncryption::encrypt(const QString& text, const QByteArray& key)
{
    if (text.isEmpty())
        return QString();
    const AesGcmResult sealed = sealAesGcm(key, text.toUtf8());
    if (!sealed.bytes) {
        qCCritical(lcStorage).noquote() << "SettingsEncryption: encrypt failed —" << sealed.error;
        throw SettingsEncryptionError(SettingsEncryptionError::Code::sealingFailed,
                                      QStringLiteral("A private field could not be sealed: %1").arg(sealed.error));
    }
    // For "hi" the box is 12 + 2 + 16 = 30 bytes, which gives 40 Base64 characters, 44 with the
    // marker.
    return QLatin1String(kMarker) + QString::fromLatin1(sealed.bytes->toBase64());
}

QString SettingsEncryption::decrypt(const QString& stored, const QByteArray& key)
{
    if (!isSealed(stored))
        return stored;
    const std::optional<QByteArray> box = decodeBase64Strictly(stored.mid(int(qstrlen(kMarker))));
    if (!box) {
        qCCritical(lcStorage) << "SettingsEncryption: invalid Base64 in encrypted field";
        return QString();
    }
    const AesGcmResult opened = openAesGcm(key, *box);
    if (!opened.bytes) {
        qCCritical(lcStorage).noquote() << "SettingsEncryption: decrypt failed —" << opened.error;
        return QString();
    }
    return decodeUtf8Strictly(*opened.bytes).value_or(QString());
}
