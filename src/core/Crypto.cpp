/*
 * Wraps OpenSSL's random, digest, MAC and AES-GCM calls so that they take and return byte arrays,
 * and adds two Base64 helpers. Failures come back as an empty value or an error text instead of an
 * exception. Sealing lays out nonce, ciphertext and tag in one array, and opening cuts it apart by
 * the same sizes, so the two must change together.
 */
#include "core/Crypto.h"

#include <QString>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The owner frees the context on every early return. It may hold null when allocation fails, which
// both callers test before the first OpenSSL call.
CipherContext newContext()
{
    return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

AesGcmResult failure(const char* text)
{
    return AesGcmResult{std::nullopt, QString::fromLatin1(text)};
}

auto bytesOf(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

// Chosen for arrays that are written to: the non-const data() detaches first, so other copies
// sharing the buffer stay unchanged.
auto bytesOf(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

} // namespace

std::optional<QByteArray> secureRandomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // A count of zero skips the source and yields an empty array, not a failure.
    if (count > 0 && RAND_bytes(bytesOf(bytes), count) != 1)
        return std::nullopt;
    return bytes;
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), bytesOf(digest), &length, EVP_sha256(), nullptr) != 1
        || length != 32)
        return {};
    return digest;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data)
{
    // Sized for the longest digest OpenSSL knows, then trimmed to the 32 bytes that SHA-256
    // reports.
    QByteArray mac(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()), bytesOf(data), size_t(data.size()), bytesOf(mac),
              &length))
        return {};
    mac.resize(int(length));
    return mac;
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    // The sizes must match first, since the comparison reads a.size() bytes from both; a
    // difference in length therefore returns early.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QByteArray base64UrlWithoutPadding(const QByteArray& data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> decodeBase64Strictly(const QString& text)
{
    // toLatin1 turns any other character into "?", which the decoder refuses.
    const QByteArray latin1 = text.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(latin1, QByteArray::AbortOnBase64DecodingErrors);
    // The decoder accepts text without its padding, so the length check refuses it: "QQ==" passes,
    // "QQ" does not.
    if (!decoded || latin1.size() % 4 != 0)
        return std::nullopt;
    return std::move(*decoded);
}

AesGcmResult sealAesGcm(const QByteArray& key, const QByteArray& clear)
{
    if (key.size() != kAesGcmKeySize)
        return failure("the key is not 256 bits long");
    // GCM loses both secrecy and authenticity when a nonce repeats under one key, so it is drawn
    // here and not left to the caller.
    const std::optional<QByteArray> nonce = secureRandomBytes(kAesGcmNonceSize);
    if (!nonce)
        return failure("no random bytes for the nonce");

    CipherContext context = newContext();
    QByteArray box = *nonce;
    // Growing the array keeps the nonce at its front; 5 clear bytes make a box of 12 + 5 + 16 =
    // 33.
    box.resize(kAesGcmNonceSize + clear.size() + kAesGcmTagSize);
    unsigned char* out = bytesOf(box) + kAesGcmNonceSize;
    int written = 0;
    int finalWritten = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded. The tag exists only after the final step, and goes right behind the
    // ciphertext. The chain stops at the first call that fails.
    if (!context
        || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(*nonce)) != 1
        || EVP_EncryptUpdate(context.get(), out, &written, bytesOf(clear), int(clear.size())) != 1
        || EVP_EncryptFinal_ex(context.get(), out + written, &finalWritten) != 1
        || written + finalWritten != clear.size()
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, out + clear.size()) != 1)
        return failure("AES-GCM sealing failed");
    return AesGcmResult{box, {}};
}

AesGcmResult openAesGcm(const QByteArray& key, const QByteArray& box)
{
    if (key.size() != kAesGcmKeySize)
        return failure("the key is not 256 bits long");
    // Exactly 28 bytes is allowed: that is a sealed empty message, whose tag is still checked.
    if (box.size() < kAesGcmNonceSize + kAesGcmTagSize)
        return failure("the sealed box is too short");

    const int clearSize = int(box.size()) - kAesGcmNonceSize - kAesGcmTagSize;
    const unsigned char* nonce = bytesOf(box);
    const unsigned char* ciphertext = nonce + kAesGcmNonceSize;
    QByteArray tag = box.right(kAesGcmTagSize);  // the tag setter takes a non-const pointer
    QByteArray clear(clearSize, Qt::Uninitialized);

    CipherContext context = newContext();
    int written = 0;
    int finalWritten = 0;
    // Same set-up order as in sealing. The expected tag has to be in place before the final step,
    // which compares against it.
    if (!context
        || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), nonce) != 1
        || EVP_DecryptUpdate(context.get(), bytesOf(clear), &written, ciphertext, clearSize) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag.data()) != 1)
        return failure("AES-GCM opening failed");
    // Until this call succeeds the decrypted bytes are unverified, so on a mismatch they are
    // dropped and only the error is returned.
    if (EVP_DecryptFinal_ex(context.get(), bytesOf(clear) + written, &finalWritten) != 1)
        return failure("the authentication tag does not match (wrong key or altered bytes)");
    return AesGcmResult{clear, {}};
}
