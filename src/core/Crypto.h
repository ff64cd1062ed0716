#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Small wrappers over OpenSSL's libcrypto.

// `count` bytes from the system's secure random source; nothing when the
// source fails.
std::optional<QByteArray> secureRandomBytes(int count);

// The 32-byte SHA-256 digest of `data`; empty only when libcrypto fails.
QByteArray sha256(const QByteArray& data);

// HMAC-SHA256 of `data` under `key`; empty only when libcrypto fails.
QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);

// Equal bytes, compared in a time that does not depend on where they differ.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

// Base64url without padding ("+" → "-", "/" → "_", no "=").
QByteArray base64UrlWithoutPadding(const QByteArray& data);

// The bytes of standard Base64 with its padding; nothing for any other text
// (white space, another alphabet, a missing "=", a character beyond Latin-1).
std::optional<QByteArray> decodeBase64Strictly(const QString& text);

// AES-256-GCM sealed box in its combined form: the 12-byte nonce, the
// ciphertext (as long as the clear bytes), then the 16-byte tag. The nonce
// is fresh for every call; no additional authenticated data.
inline constexpr int kAesGcmKeySize = 32;
inline constexpr int kAesGcmNonceSize = 12;
inline constexpr int kAesGcmTagSize = 16;

struct AesGcmResult {
    std::optional<QByteArray> bytes;  // the sealed box, or the opened clear bytes
    QString error;                    // why there are none
};

// Fails for a key that is not 32 bytes or when OpenSSL fails.
AesGcmResult sealAesGcm(const QByteArray& key, const QByteArray& clear);
// Fails for a wrong key, altered bytes or a box shorter than nonce + tag.
AesGcmResult openAesGcm(const QByteArray& key, const QByteArray& box);
