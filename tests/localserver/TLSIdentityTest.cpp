/*
 * Checks the server's TLS certificate and the life of the key pair behind it. One test writes the
 * certificate to a file and reads it back through the openssl command and the OpenSSL library, two
 * follow the pair through the keyring, and the last compares what a TLS client receives with the
 * fingerprint the server publishes. The keyring tests work on the items of
 * KeychainHelper::shared(), so what one test leaves there is what the next one finds. They
 * therefore delete items or call loadOrCreate first instead of counting on an empty keyring.
 */
#include "localserver/TLSIdentity.h"
#include "settings/KeychainHelper.h"

#include "LocalServerFixture.h"
#include "LockedKeyring.h"
#include "TestRegistry.h"

#include <QTemporaryDir>

#include <openssl/x509.h>

namespace {

// The app's keyring items, whose reads time out and whose writes land.
class TimedOutReads : public KeychainHelper {
public:
    // Uses the app's own service name and overrides nothing but fetch, so a pair written by
    // mistake would go where the real one is kept and show up as a changed fingerprint.
    TimedOutReads() : KeychainHelper(QString::fromLatin1(kService)) {}
    std::optional<QByteArray> fetch(const QString&) const override
    {
        // Throwing keeps a read that failed apart from an empty optional, which is an ordinary
        // return value.
        throw KeychainError(KeychainError::Code::timedOut, QStringLiteral("The keyring did not answer"));
    }
};

}  // namespace

// The certificate as OpenSSL's own tools read it, and the identity kept in
// the keyring across starts.
class TLSIdentityTest : public QObject {
    Q_OBJECT

private slots:
    void certificateReadsAsVersion3WithFourExtensions()
    {
        // Both halves go, so create cannot meet a pair left by an earlier test.
        KeychainHelper::shared().delete_(TLSIdentity::kKeyAccount);
        KeychainHelper::shared().delete_(TLSIdentity::kCertificateAccount);
        const TLSIdentity identity = TLSIdentity::create(KeychainHelper::shared());
        const QByteArray der = identity.certificate.toDer();
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cert.der"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(der);
        // Closing flushes the buffered bytes; openssl opens the file by its path from another
        // process.
        file.close();

        const lstest::ClientRun text = lstest::runClient(
            "openssl", {"x509", "-inform", "DER", "-in", path, "-noout", "-text", "-fingerprint", "-sha256"});
        QCOMPARE(text.exitCode, 0);
        const QString out = QString::fromUtf8(text.out);
        QVERIFY2(out.contains("Version: 3 (0x2)"), qPrintable(out));
        // Issuer and subject are equal because the certificate is self-signed; X509_verify below
        // proves it with the certificate's own key.
        QVERIFY(out.contains("Issuer: CN = Tovimble Local Server"));
        QVERIFY(out.contains("Subject: CN = Tovimble Local Server"));
        QVERIFY(out.contains("ASN1 OID: prime256v1"));
        QVERIFY(out.contains("Signature Algorithm: ecdsa-with-SHA256"));
        QVERIFY(out.contains("X509v3 Basic Constraints: critical"));
        // The match runs over the line break and the indent, so the usages must be exactly these
        // two, in openssl's own layout, straight after the critical mark.
        QVERIFY(out.contains("X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment"));
        QVERIFY(out.contains("X509v3 Extended Key Usage: \n                TLS Web Server Authentication"));
        QVERIFY(out.contains("DNS:tovimble.local"));
        QVERIFY(out.contains("sha256 Fingerprint=" + identity.fingerprint));
        // SHA-256 gives 32 bytes: 64 hex digits and 31 colons between the pairs make 95
        // characters.
        QCOMPARE(identity.fingerprint.size(), 95);

        // The structure: extensions in order, serial of 16 positive bytes,
        // UTCTime validity of exactly 3650 days.
        const lstest::ClientRun parsed =
            lstest::runClient("openssl", {"asn1parse", "-inform", "DER", "-in", path});
        QCOMPARE(parsed.exitCode, 0);
        const QString tree = QString::fromUtf8(parsed.out);
        const qsizetype basic = tree.indexOf("X509v3 Basic Constraints"), usage = tree.indexOf("X509v3 Key Usage"),
                        extended = tree.indexOf("X509v3 Extended Key Usage"),
                        alt = tree.indexOf("X509v3 Subject Alternative Name");
        // indexOf gives -1 for a missing name. The first test rules that out for basic, and the
        // rising chain then rules it out for the other three.
        QVERIFY(basic > 0 && basic < usage && usage < extended && extended < alt);
        QCOMPARE(tree.count("UTCTIME"), 2);

        // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a cursor of
        // its own.
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.constData());
        X509* certificate = d2i_X509(nullptr, &cursor, long(der.size()));
        QVERIFY(certificate);
        // The get0 calls lend parts of the certificate: key and serial are not freed, and are
        // valid until X509_free.
        EVP_PKEY* key = X509_get0_pubkey(certificate);
        QCOMPARE(X509_verify(certificate, key), 1);
        const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
        QCOMPARE(serial->length, 16);
        // DER integers are signed. A first byte of 0x80 or more would need a 17th, zero byte to
        // stay positive, and a leading zero would be dropped, so 0x01 to 0x7F keeps the serial at
        // 16 bytes.
        QVERIFY(serial->data[0] != 0 && serial->data[0] < 0x80);
        int days = 0, seconds = 0;
        QCOMPARE(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)), 1);
        QCOMPARE(days, 3650);
        QCOMPARE(seconds, 0);
        X509_free(certificate);
    }

    // The same identity comes back while the keyring keeps both items; a
    // lost key makes a new pair.
    void identityIsKeptInTheKeyring()
    {
        const TLSIdentity first = TLSIdentity::loadOrCreate(KeychainHelper::shared());
        const std::optional<TLSIdentity> again = TLSIdentity::loadExisting(KeychainHelper::shared());
        QVERIFY(again);
        QCOMPARE(again->fingerprint, first.fingerprint);
        // Only the key is deleted. The certificate alone must not count as an identity.
        KeychainHelper::shared().delete_(TLSIdentity::kKeyAccount);
        QVERIFY(!TLSIdentity::loadExisting(KeychainHelper::shared()));
        const TLSIdentity renewed = TLSIdentity::loadOrCreate(KeychainHelper::shared());
        QVERIFY(renewed.fingerprint != first.fingerprint);
    }

    // A keyring that cannot answer a read (locked, or slow past its time
    // limit while writes still go through) is no missing identity: no new
    // pair is made over the stored one, which reads back afterwards.
    void aFailedReadNeverReplacesTheIdentity()
    {
        const QString trusted = TLSIdentity::loadOrCreate(KeychainHelper::shared()).fingerprint;
        {
            // The lock has its own block, so it is released before the timed-out case and the
            // final read.
            LockedKeyring keyring;
            QVERIFY(keyring.isLocked());
            QVERIFY_THROWS_EXCEPTION(KeychainError, TLSIdentity::loadOrCreate(KeychainHelper::shared()));
        }
        QVERIFY_THROWS_EXCEPTION(KeychainError, TLSIdentity::loadOrCreate(TimedOutReads()));
        const std::optional<TLSIdentity> stored = TLSIdentity::loadExisting(KeychainHelper::shared());
        QVERIFY(stored);
        QCOMPARE(stored->fingerprint, trusted);
    }

    // What a client sees in the handshake is the published fingerprint.
    void theServerPresentsItsIdentity()
    {
        lstest::ServerFixture fixture;
        QVERIFY(fixture.server.isRunning());
        // "Q" on standard input makes s_client close the connection and exit.
        const lstest::ClientRun handshake = lstest::runClient(
            "openssl", {"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(fixture.server.assignedPort()),
                        "-tls1_2"},
            "Q\n");
        QVERIFY2(handshake.out.contains("BEGIN CERTIFICATE"), handshake.err.constData());
        const qsizetype begin = handshake.out.indexOf("-----BEGIN CERTIFICATE-----");
        // The end marker is 25 characters long, so the slice takes in the whole PEM block.
        const qsizetype end = handshake.out.indexOf("-----END CERTIFICATE-----") + 25;
        const QSslCertificate seen(handshake.out.mid(begin, end - begin), QSsl::Pem);
        QCOMPARE(TLSIdentity::fingerprintOf(seen.toDer()), fixture.server.certFingerprint());
        QVERIFY(handshake.out.contains("Protocol  : TLSv1.2"));
    }
};

TOVIMBLE_TEST(TLSIdentityTest)
#include "TLSIdentityTest.moc"
