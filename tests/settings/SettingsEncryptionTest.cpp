/*
 * Checks how settings texts are sealed into "ENC:" strings and opened again, and how the 32-byte
 * key behind them is kept in the keychain. The static calls take a key directly, which pins down
 * the byte layout; the instance calls fetch the key through the keychain, creating it when absent.
 * Two kinds of failure are kept apart: a text that cannot be opened gives an empty string and a
 * log line, while a locked keyring throws. Tests that touch the keychain work under a service name
 * from uniqueTestService(), and LogCapture must exist before the call whose log lines are
 * examined.
 */
#include "settings/SettingsEncryption.h"

#include "SettingsTestSupport.h"
#include "TestRegistry.h"

#include <QTest>

namespace {

const QString kMasterKeyAccount = QString::fromLatin1(SettingsEncryption::kMasterKeyAccount);

QByteArray sealedBox(const QString& stored)
{
    // Skips the four characters of "ENC:" and decodes the rest. This decoding is lenient about
    // stray characters, so it suits only strings that encrypt() has just produced.
    return QByteArray::fromBase64(stored.mid(4).toLatin1());
}

} // namespace

// Qt Test runs the private slots as test functions; a slot ending in _data fills the table for its
// namesake, which then runs once per row.
class SettingsEncryptionTest : public QObject {
    Q_OBJECT

private slots:
    void sealsAndOpens()
    {
        const KeychainHelper keychain(uniqueTestService());
        const SettingsEncryption encryption(keychain);
        // Empty text stays empty: it gets neither marker nor box, so an unset field remains
        // recognisable as such.
        QCOMPARE(encryption.encrypt(QString()), QString());

        // The dash and the emoji make the UTF-8 form longer than the QString (30 bytes against 26
        // UTF-16 units), so the size check below fails if lengths are counted in characters.
        const QString text = QStringLiteral("Sprich Deutsch — immer. 🙂");
        const QString first = encryption.encrypt(text);
        const QString second = encryption.encrypt(text);
        QVERIFY(first.startsWith(QLatin1String("ENC:")));
        QVERIFY(first != second);  // fresh nonce each time
        QCOMPARE(encryption.decrypt(first), text);
        QCOMPARE(encryption.decrypt(second), text);

        // 28 + n bytes: "ENC:" and 40 Base64 characters for one character.
        QCOMPARE(encryption.encrypt(QStringLiteral("x")).size(), 44);
        QCOMPARE(sealedBox(first).size(), 28 + text.toUtf8().size());
    }

    // nonce(12) ‖ ciphertext ‖ tag(16), checked against a published
    // AES-256-GCM vector (zero key, zero nonce, 16 zero bytes), so files
    // sealed elsewhere with the same layout open here bit for bit.
    void layoutMatchesTheStandardVector()
    {
        const QByteArray key(32, '\0');
        const QByteArray box = QByteArray(12, '\0')
                               + QByteArray::fromHex("cea7403d4d606b6e074ec5d3baf39d18")
                               + QByteArray::fromHex("d0d1c8a799996bf0265b98b5d48ab919");
        const QString stored = QStringLiteral("ENC:") + QString::fromLatin1(box.toBase64());
        // Sixteen zero bytes are valid UTF-8 and decode to sixteen NUL characters, not to an empty
        // string, so success differs from the empty result of a failure.
        QCOMPARE(SettingsEncryption::decrypt(stored, key), QString(16, QChar(0)));

        // Empty clear text under the same key and nonce: the tag alone.
        const QByteArray emptyBox = QByteArray(12, '\0') + QByteArray::fromHex("530f8afbc74536b9a963b4f1c4cb738b");
        // Here the right answer is an empty string, which is also what a failure returns. Only the
        // absence of "failed" in the log tells them apart.
        LogCapture log;
        QCOMPARE(SettingsEncryption::decrypt(QStringLiteral("ENC:") + QString::fromLatin1(emptyBox.toBase64()), key),
                 QString());
        QVERIFY(!log.text().contains(QLatin1String("failed")));

        // Our own boxes put the nonce first and the tag last.
        const QString sealed = SettingsEncryption::encrypt(QStringLiteral("abc"), key);
        QByteArray altered = sealedBox(sealed);
        // Flips one bit of the last byte, which belongs to the tag. The length and the Base64 stay
        // valid, so only authentication can reject the box.
        altered[altered.size() - 1] = char(altered.at(altered.size() - 1) ^ 1);
        QCOMPARE(SettingsEncryption::decrypt(QStringLiteral("ENC:") + QString::fromLatin1(altered.toBase64()), key),
                 QString());
    }

    void unmarkedAndBrokenTexts_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("clear");
        QTest::addColumn<QString>("logged");
        QTest::newRow("clear text passes") << "https://api.example" << "https://api.example" << "";
        QTest::newRow("lower-case marker") << "enc:abcd" << "enc:abcd" << "";
        // Nothing after the marker is valid Base64 of zero bytes, so the failure is reported by
        // the opening step and not by the decoding.
        QTest::newRow("marker alone") << "ENC:" << "" << "SettingsEncryption: decrypt failed — ";
        QTest::newRow("not base64") << "ENC:@@@@" << "" << "SettingsEncryption: invalid Base64 in encrypted field";
        // Qt's default decoding would skip the space and yield six bytes, failing later with the
        // other message. This row therefore requires strict decoding.
        QTest::newRow("white space") << "ENC:AAAA AAAA" << "" << "SettingsEncryption: invalid Base64 in encrypted field";
        QTest::newRow("no padding") << "ENC:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                                    << "" << "SettingsEncryption: invalid Base64 in encrypted field";
        // Well-formed Base64 that was never sealed under the key of this fresh service: it passes
        // the decoding and fails on opening.
        QTest::newRow("wrong key") << "ENC:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                                   << "" << "SettingsEncryption: decrypt failed — ";
    }
    void unmarkedAndBrokenTexts()
    {
        QFETCH(QString, stored);
        QFETCH(QString, clear);
        QFETCH(QString, logged);
        const KeychainHelper keychain(uniqueTestService());
        LogCapture log;
        QCOMPARE(SettingsEncryption(keychain).decrypt(stored), clear);
        // An empty "logged" column demands complete silence, so passing clear text through must
        // not log even a warning.
        if (logged.isEmpty())
            QCOMPARE(log.lines(), QStringList());
        else
            QVERIFY2(log.text().contains(QLatin1String("com.tovimble.app.storage: ") + logged), qPrintable(log.text()));
    }

    void masterKeyIsMadeOnceAndKept()
    {
        const KeychainHelper keychain(uniqueTestService());
        const SettingsEncryption encryption(keychain);
        QVERIFY(!keychain.read(kMasterKeyAccount).has_value());
        const QByteArray key = encryption.masterKey();
        QCOMPARE(key.size(), 32);
        QCOMPARE(keychain.read(kMasterKeyAccount), std::optional<QByteArray>(key));
        // The second call must return the stored key; making a new one would leave everything
        // sealed before unreadable.
        QCOMPARE(encryption.masterKey(), key);
        // No probe item is left behind.
        QVERIFY(!keychain.read(QStringLiteral("settings_encryption_master_key_probe")).has_value());
    }

    void wrongLengthOrDeletedKeyIsReplaced()
    {
        const KeychainHelper keychain(uniqueTestService());
        const SettingsEncryption encryption(keychain);
        // A 16-byte entry is half the required length. It must be overwritten in the keychain, not
        // just ignored, as the read below confirms.
        QVERIFY(keychain.save(kMasterKeyAccount, QByteArray(16, 'k')));
        const QByteArray key = encryption.masterKey();
        QCOMPARE(key.size(), 32);
        QCOMPARE(keychain.read(kMasterKeyAccount), std::optional<QByteArray>(key));

        const QString sealed = encryption.encrypt(QStringLiteral("imap.example.org"));
        // The same encryption object is used after the deletion, so it must go back to the
        // keychain instead of relying on a remembered key.
        QVERIFY(keychain.delete_(kMasterKeyAccount));
        LogCapture log;
        QCOMPARE(encryption.decrypt(sealed), QString());
        QVERIFY(log.text().contains(QLatin1String("SettingsEncryption: decrypt failed")));
        // No masterKey() call comes in between: decrypt() itself stored the new key. The text
        // sealed under the old one stays lost.
        const std::optional<QByteArray> renewed = keychain.read(kMasterKeyAccount);
        QVERIFY(renewed && renewed->size() == 32 && *renewed != key);
    }

    // A locked keyring answers reads as "no item"; the stored key must not
    // be replaced then, and nothing is handed back in clear.
    void lockedKeyringNeverReplacesTheKeyNorLeaksClearText()
    {
        const QString service = uniqueTestService();
        const KeychainHelper keychain(service);
        const QByteArray key = SettingsEncryption(keychain).masterKey();
        const QString sealed = SettingsEncryption(keychain).encrypt(QStringLiteral("private"));

        // Uses the same service name as the open keychain, so the key exists but cannot be read,
        // unlike a keyring that has no key yet.
        const LockedKeychain locked(service);
        const SettingsEncryption encryption(locked);
        // Each lambda has its own type, so both are wrapped in std::function to share one
        // initializer list.
        for (const auto& attempt : {std::function<QString()>([&] { return encryption.encrypt(QStringLiteral("private")); }),
                                    std::function<QString()>([&] { return encryption.decrypt(sealed); })}) {
            try {
                const QString result = attempt();
                // Reached only when nothing was thrown; an empty result would count as a failure
                // too.
                QFAIL(qPrintable(QStringLiteral("no error, got \"%1\"").arg(result)));
            } catch (const SettingsEncryptionError& error) {
                QVERIFY(error.code() == SettingsEncryptionError::Code::keyringUnavailable);
                QVERIFY(error.message().contains(QLatin1String("locked")));
                QVERIFY(!error.message().contains(QLatin1String("private")));
            }
        }
        // Read through the open keychain: the key must be byte for byte the same, and the earlier
        // text must still open with it.
        QCOMPARE(keychain.read(kMasterKeyAccount), std::optional<QByteArray>(key));
        QCOMPARE(SettingsEncryption(keychain).decrypt(sealed), QStringLiteral("private"));
    }
};

TOVIMBLE_TEST(SettingsEncryptionTest)
#include "SettingsEncryptionTest.moc"
