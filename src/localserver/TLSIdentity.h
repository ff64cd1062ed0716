#pragma once

#include "core/ComponentError.h"

#include <QByteArray>
#include <QDateTime>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <optional>

class KeychainHelper;

enum class TLSIdentityErrorCode {
    keyGenerationFailed,
    signingFailed,
    keyExtractionFailed,
    certificateCreationFailed,
};

class TLSIdentityError : public ComponentError<TLSIdentityErrorCode> {
public:
    using ComponentError::ComponentError;
};

// The local server's own identity: a P-256 key and a self-signed
// certificate written by our small DER encoder, both kept in the keyring so
// the fingerprint a phone once accepted stays the same across restarts.
struct TLSIdentity {
    static inline const QString kKeyAccount = QStringLiteral("localserver_tls_key");
    static inline const QString kCertificateAccount = QStringLiteral("localserver_tls_certificate");
    static inline const QString kCommonName = QStringLiteral("Tovimble Local Server");
    // The one name in the certificate, the same for every installation.
    static inline const QString kAltName = QStringLiteral("tovimble.local");
    static constexpr int kValidityDays = 3650;

    QSslKey key;
    QSslCertificate certificate;
    QString fingerprint;

    // The stored pair when both read back and belong together; else none.
    // Throws KeychainError when the keyring cannot answer: a read that
    // failed is no missing pair.
    static std::optional<TLSIdentity> loadExisting(const KeychainHelper& keychain);
    // Makes a new pair and stores it over the old one; throws
    // TLSIdentityError, and KeychainError when the keyring refuses the
    // pair (the stored one then stays).
    static TLSIdentity create(const KeychainHelper& keychain);
    // Never replaces a pair it could not read: phones trust its fingerprint.
    static TLSIdentity loadOrCreate(const KeychainHelper& keychain);

    // The DER certificate for a PEM private key (P-256), valid from `now`.
    static QByteArray buildCertificate(const QByteArray& privateKeyPem, const QString& commonName, int validityDays,
                                       const QDateTime& now = QDateTime::currentDateTimeUtc());
    // SHA-256 of the DER, 32 upper-case hex pairs joined by ":".
    static QString fingerprintOf(const QByteArray& der);
};
