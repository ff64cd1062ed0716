/*
 * Loads the server's key and certificate from the keyring, or makes a new pair. loadOrCreate()
 * goes on to create() when loadExisting() returns none; an exception from the keyring passes
 * through and stops it. create() generates the key, has buildCertificate() assemble and sign the
 * DER, checks that Qt can read both, and then stores them. The tlsder helpers nest: each wraps
 * finished content in a tag and a length, so the inner parts are built first.
 */
#include "localserver/TLSIdentity.h"

#include "core/Crypto.h"
#include "settings/KeychainHelper.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace tlsder {

// Below 128 the length is a single byte. From there on the first byte is 0x80 plus the number of
// length bytes, which follow with the highest first: 300 gives 82 01 2C.
QByteArray length(qsizetype size)
{
    if (size < 128)
        return QByteArray(1, char(size));
    QByteArray bytes;
    for (qsizetype rest = size; rest > 0; rest >>= 8)
        bytes.prepend(char(rest & 0xff));
    return char(0x80 | bytes.size()) + bytes;
}

QByteArray value(uchar tag, const QByteArray& content)
{
    return char(tag) + length(content.size()) + content;
}

QByteArray sequence(const QByteArray& content) { return value(0x30, content); }

// The first two arcs share one byte, 40 * first + second, so 2.5 gives 0x55; the list must hold at
// least these two. Later arcs are written in base 128 with the top bit set on all bytes but the
// last: 840 gives 86 48.
QByteArray oid(std::initializer_list<quint64> arcs)
{
    auto it = arcs.begin();
    const quint64 first = *it++;
    const quint64 second = *it++;
    QByteArray content(1, char(40 * first + second));
    for (; it != arcs.end(); ++it) {
        QByteArray chunk;
        quint64 arc = *it;
        chunk.prepend(char(arc & 0x7f));
        while (arc >>= 7)
            chunk.prepend(char(0x80 | (arc & 0x7f)));
        content += chunk;
    }
    return value(0x06, content);
}

// DER integers are signed and as short as possible. A leading zero is dropped unless the next byte
// has its top bit set, and one is added where the value would otherwise read as negative: 00 01
// becomes 01, and 80 becomes 00 80. Empty input is written as zero.
QByteArray integer(const QByteArray& bigEndian)
{
    QByteArray content = bigEndian;
    while (content.size() > 1 && content[0] == 0 && !(uchar(content[1]) & 0x80))
        content.remove(0, 1);
    if (content.isEmpty())
        content = QByteArray(1, 0);
    if (uchar(content[0]) & 0x80)
        content.prepend(char(0));
    return value(0x02, content);
}

// unusedBits is the number of low bits in the last byte that do not belong to the string.
QByteArray bitString(const QByteArray& bytes, uchar unusedBits = 0) { return value(0x03, char(unusedBits) + bytes); }

// The year has two digits, which certificate readers take as 1950 to 2049, so the time must fall
// in that range.
QByteArray utcTime(const QDateTime& time)
{
    return value(0x17, time.toUTC().toString(QStringLiteral("yyMMddHHmmss")).toLatin1() + 'Z');
}

// A name with the common name as its one attribute, in UTF-8. The set (0x31) holds a single
// member, so DER's ordering of set members does not come into play.
QByteArray name(const QString& commonName)
{
    const QByteArray attribute = sequence(oid({2, 5, 4, 3}) + value(0x0c, commonName.toUtf8()));
    return sequence(value(0x31, attribute));
}

// The certificate carries this identifier twice, inside the signed part and after it, and the two
// must agree.
QByteArray ecdsaWithSha256() { return sequence(oid({1, 2, 840, 10045, 4, 3, 2})); }

} // namespace tlsder

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Returns a null key when the PEM cannot be read. The BIO reads the array's own memory without
// copying it, so `pem` must stay alive while it is in use.
PKey readPrivateKey(const QByteArray& pem)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), &BIO_free);
    return PKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
}

// The first call asks for the size alone, the second fills the buffer. An empty result means
// failure.
QByteArray uncompressedPoint(EVP_PKEY* key)
{
    size_t size = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &size) != 1)
        return {};
    QByteArray point(qsizetype(size), Qt::Uninitialized);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        reinterpret_cast<unsigned char*>(point.data()), size, &size)
        != 1)
        return {};
    point.resize(qsizetype(size));
    return point;
}

// The first EVP_DigestSign gives an upper bound for the size. An ECDSA signature in DER varies in
// length, so the array is cut to the true size after the second call. An empty result means
// failure.
QByteArray sign(EVP_PKEY* key, const QByteArray& message)
{
    MdContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t size = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1
        || EVP_DigestSign(context.get(), nullptr, &size,
                          reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()))
               != 1)
        return {};
    QByteArray signature(qsizetype(size), Qt::Uninitialized);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()))
        != 1)
        return {};
    signature.resize(qsizetype(size));
    return signature;
}

bool belongTogether(const QByteArray& keyPem, const QByteArray& certificateDer)
{
    PKey key = readPrivateKey(keyPem);
    // d2i_X509 moves the pointer it is given, hence a separate cursor.
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(certificateDer.constData());
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &cursor, long(certificateDer.size())),
                                                             &X509_free);
    return key && certificate && X509_check_private_key(certificate.get(), key.get()) == 1;
}

} // namespace

QString TLSIdentity::fingerprintOf(const QByteArray& der)
{
    const QByteArray hex = sha256(der).toHex().toUpper();
    QStringList pairs;
    for (qsizetype i = 0; i < hex.size(); i += 2)
        pairs << QString::fromLatin1(hex.mid(i, 2));
    return pairs.join(QLatin1Char(':'));
}

QByteArray TLSIdentity::buildCertificate(const QByteArray& privateKeyPem, const QString& commonName,
                                         int validityDays, const QDateTime& now)
{
    using namespace tlsder;
    PKey key = readPrivateKey(privateKeyPem);
    const QByteArray point = key ? uncompressedPoint(key.get()) : QByteArray();
    // An uncompressed P-256 point is 65 bytes: 0x04, then 32 each for X and Y. An unreadable key
    // leaves the point empty and ends here too.
    if (point.size() != 65)
        throw TLSIdentityError(TLSIdentityErrorCode::keyExtractionFailed,
                               QStringLiteral("TLS public key extraction failed"));

    std::optional<QByteArray> serial = secureRandomBytes(16);
    if (!serial)
        throw TLSIdentityError(TLSIdentityErrorCode::signingFailed,
                               QStringLiteral("TLS certificate signing failed: no random bytes"));
    (*serial)[0] = char(uchar((*serial)[0]) & 0x7f);
    // With the top bit cleared the serial is positive, and a first byte of 0 becomes 1 so that it
    // is in its shortest form: 9C turns into 1C, and 80 into 00 and then 01.
    if ((*serial)[0] == 0)
        (*serial)[0] = 1;

    // The field counts from zero: 2 stands for version 3, the one that allows extensions.
    const QByteArray version = value(0xa0, integer(QByteArray(1, 2)));
    // The serial is already a minimal positive integer, so it takes the tag directly without
    // passing through integer().
    const QByteArray serialNumber = value(0x02, *serial);
    const QByteArray validity =
        sequence(utcTime(now) + utcTime(now.addSecs(qint64(validityDays) * 86400)));
    // The first identifier says that this is an elliptic curve key, the second names the curve,
    // P-256.
    const QByteArray publicKeyInfo =
        sequence(sequence(oid({1, 2, 840, 10045, 2, 1}) + oid({1, 2, 840, 10045, 3, 1, 7})) + bitString(point));
    const QByteArray critical = value(0x01, QByteArray(1, char(0xff)));
    // In order: basic constraints, left empty and so not a CA; key usage, where A0 with 5 unused
    // bits leaves 101, digital signature and key encipherment; extended key usage for server
    // authentication; and the DNS name. The first two are marked critical.
    const QByteArray extensions = value(
        0xa3,
        sequence(sequence(oid({2, 5, 29, 19}) + critical + value(0x04, sequence({})))
                 + sequence(oid({2, 5, 29, 15}) + critical + value(0x04, bitString(QByteArray(1, char(0xa0)), 5)))
                 + sequence(oid({2, 5, 29, 37}) + value(0x04, sequence(oid({1, 3, 6, 1, 5, 5, 7, 3, 1}))))
                 + sequence(oid({2, 5, 29, 17}) + value(0x04, sequence(value(0x82, kAltName.toUtf8()))))));
    const QByteArray issuer = name(commonName);
    // X.509 fixes this order. The same name stands before the validity as issuer and after it as
    // subject, as befits a self-signed certificate.
    const QByteArray tbs = sequence(version + serialNumber + ecdsaWithSha256() + issuer + validity + issuer
                                    + publicKeyInfo + extensions);
    const QByteArray signature = sign(key.get(), tbs);
    if (signature.isEmpty())
        throw TLSIdentityError(TLSIdentityErrorCode::signingFailed,
                               QStringLiteral("TLS certificate signing failed: unknown"));
    // The signature covers the exact bytes of `tbs`, so they go in unchanged.
    return sequence(tbs + ecdsaWithSha256() + bitString(signature));
}

std::optional<TLSIdentity> TLSIdentity::loadExisting(const KeychainHelper& keychain)
{
    const std::optional<QByteArray> keyPem = keychain.fetch(kKeyAccount);
    const std::optional<QByteArray> der = keychain.fetch(kCertificateAccount);
    if (!keyPem || !der || !belongTogether(*keyPem, *der))
        return std::nullopt;
    TLSIdentity identity;
    identity.key = QSslKey(*keyPem, QSsl::Ec, QSsl::Pem);
    identity.certificate = QSslCertificate(*der, QSsl::Der);
    if (identity.key.isNull() || identity.certificate.isNull())
        return std::nullopt;
    identity.fingerprint = fingerprintOf(*der);
    return identity;
}

TLSIdentity TLSIdentity::create(const KeychainHelper& keychain)
{
    PKey key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw TLSIdentityError(TLSIdentityErrorCode::keyGenerationFailed,
                               QStringLiteral("TLS key generation failed: unknown"));
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // Copies the PEM, since `data` points into memory that the BIO owns and frees.
    const QByteArray keyPem(data, qsizetype(size));

    const QByteArray der = buildCertificate(keyPem, kCommonName, kValidityDays);
    TLSIdentity identity;
    identity.key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
    identity.certificate = QSslCertificate(der, QSsl::Der);
    // Checked before the first store, so a pair that Qt cannot read does not replace the one in
    // the keyring.
    if (identity.certificate.isNull() || identity.key.isNull())
        throw TLSIdentityError(TLSIdentityErrorCode::certificateCreationFailed,
                               QStringLiteral("Could not create a certificate from generated DER"));
    // Each write replaces its item in one step; nothing is removed first,
    // so a locked keyring (which reads as empty) keeps the pair it holds.
    keychain.store(kKeyAccount, keyPem);
    keychain.store(kCertificateAccount, der);
    // Hashed from the same bytes that were stored, so loadExisting() later arrives at the same
    // fingerprint.
    identity.fingerprint = fingerprintOf(der);
    return identity;
}

TLSIdentity TLSIdentity::loadOrCreate(const KeychainHelper& keychain)
{
    if (std::optional<TLSIdentity> existing = loadExisting(keychain))
        return *existing;
    return create(keychain);
}
