/*
 * Exercises DevicePairingManager through its public calls and through the JSON device file it
 * leaves on disk. Each test declares a TestDataFolder before its manager, so the folder object is
 * there when the manager loads and is destroyed after it. Loading happens in the constructor,
 * which is why tests with a prepared file write it first, and why building a second manager stands
 * in for a restart. The PIN tests shorten the lifetime to one second and wait for real expiry.
 */
#include "core/AppSupportDirectory.h"
#include "core/JsonFile.h"
#include "localserver/DevicePairingManager.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

QString devicesPath()
{
    return appSupportDirectory(QStringLiteral("v2")) + QStringLiteral("/paired_devices.json");
}

void writeDevices(const QByteArray& bytes)
{
    // The local QFile closes on return, so the bytes are flushed before the caller constructs a
    // manager that reads them.
    QFile file(devicesPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QStringList keptCopies()
{
    // The wildcard covers whatever suffix follows the fixed prefix, so callers compare only the
    // number of copies, not their names.
    return QDir(appSupportDirectory(QStringLiteral("v2"))).entryList({QStringLiteral("paired_devices.json.undecodable-*")});
}

} // namespace

// QtTest runs each private slot as a test of its own. There is no init or cleanup slot, so every
// slot builds its own state. Q_OBJECT in a .cpp file is what requires the .moc include at the end.
class DevicePairingTest : public QObject {
    Q_OBJECT

private slots:
    void pairingStoresOnlyTheHashAndDrawsANewPIN()
    {
        TestDataFolder data;
        DevicePairingManager manager;
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{6}$")).match(manager.currentPIN()).hasMatch());
        // Constructing a manager on an empty folder draws a PIN but writes nothing.
        QVERIFY(!QFile::exists(devicesPath()));
        const QString pin = manager.currentPIN();
        QVERIFY(manager.acceptsPIN(pin));
        // The PIN is compared exactly, without trimming.
        QVERIFY(!manager.acceptsPIN(QStringLiteral(" ") + pin));

        // The same name twice must give two devices: identity rests on the id and token, not on
        // the name.
        const PairedDevice first = manager.pair(QStringLiteral("Phone"));
        const PairedDevice second = manager.pair(QStringLiteral("Phone"));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(first.pairingToken).hasMatch());
        QVERIFY(first.id != second.id && first.pairingToken != second.pairingToken);
        QVERIFY(manager.validate(first.pairingToken));
        QVERIFY(!manager.validate(QString()));
        QVERIFY(!manager.validate(first.pairingToken.toUpper()));

        QFile stored(devicesPath());
        QVERIFY(stored.open(QIODevice::ReadOnly));
        const QByteArray file = stored.readAll();
        QVERIFY(file.contains(DevicePairingManager::hashToken(first.pairingToken).toLatin1()));
        QVERIFY(!file.contains(first.pairingToken.toLatin1()));

        // Unpairing one leaves the other's token good; the removed one fails at once.
        manager.unpair(first.id);
        QVERIFY(!manager.validate(first.pairingToken));
        QVERIFY(manager.validate(second.pairingToken));

        // A restart reads the devices back, tokens only as hashes.
        DevicePairingManager again;
        QCOMPARE(again.pairedDevices().size(), 1);
        // Only the hash was stored, so the token cannot be restored; validation still works by
        // hashing what the caller presents.
        QVERIFY(again.pairedDevices().first().pairingToken.isEmpty());
        QVERIFY(again.validate(second.pairingToken));
    }

    // One record that does not read must not cost the others; the file as
    // it was is kept beside it.
    void aBadRecordIsSkippedAndTheRestKept()
    {
        TestDataFolder data;
        const QString clear = DevicePairingManager::makeToken();
        // Three cases: a clear token with an empty hash, an id that is no UUID, and a record with
        // neither token nor hash, which still loads.
        writeDevices(QJsonDocument(QJsonArray{
                                       QJsonObject{{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}, {"name", "Old"},
                                                   {"pairingToken", clear}, {"tokenHash", ""},
                                                   {"pairedAt", "2026-01-01T10:00:00Z"},
                                                   {"lastSeen", "2026-01-02T10:00:00Z"}},
                                       QJsonObject{{"id", "not-a-uuid"}, {"name", "Broken"}},
                                       QJsonObject{{"id", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"}, {"name", "Tablet"},
                                                   {"pairedAt", "2026-01-01T10:00:00Z"},
                                                   {"lastSeen", "2026-01-01T10:00:00Z"}},
                                   })
                         .toJson());
        DevicePairingManager manager;
        QCOMPARE(manager.pairedDevices().size(), 2);
        // Order survives the skip: Tablet moves from index 2 in the file to index 1 in the list.
        QCOMPARE(manager.pairedDevices().at(1).name, QStringLiteral("Tablet"));
        // A clear token of an older file becomes its hash, and leaves the disk.
        QVERIFY(manager.validate(clear));
        const JsonReadResult saved = readJsonFile(devicesPath());
        QCOMPARE(saved.value.toArray().size(), 2);
        // Passes whether the key is absent or empty, since toString() gives an empty string for
        // both.
        QCOMPARE(saved.value.toArray().at(0).toObject().value("pairingToken").toString(), QString());
        QCOMPARE(keptCopies().size(), 1);
    }

    void anUnreadableFileIsKeptAndTheListStartsEmpty()
    {
        TestDataFolder data;
        writeDevices("[{\"id\": broken");
        DevicePairingManager manager;
        QVERIFY(manager.pairedDevices().isEmpty());
        // The copy exists before pair() replaces the broken file with a fresh one-record array.
        QCOMPARE(keptCopies().size(), 1);
        manager.pair(QStringLiteral("New"));
        QCOMPARE(readJsonFile(devicesPath()).value.toArray().size(), 1);
    }

    // A PIN serves once and only for its lifetime; a new one is drawn then.
    void aPINExpires()
    {
        TestDataFolder data;
        DevicePairingManager manager;
        QSignalSpy renewed(&manager, &DevicePairingManager::currentPINChanged);
        manager.setPinLifetimeSeconds(1);
        const QString pin = manager.currentPIN();
        QVERIFY(manager.acceptsPIN(pin));
        // The macro spins the event loop while it waits, letting timers fire; ten seconds is only
        // the upper bound.
        QTRY_VERIFY_WITH_TIMEOUT(renewed.count() >= 2, 10000);
        // A fresh draw can repeat the old PIN by chance, and then the old one is rightly accepted.
        QVERIFY(!manager.acceptsPIN(pin) || manager.currentPIN() == pin);
        QVERIFY(manager.acceptsPIN(manager.currentPIN()));
    }

    // Wrong guesses count at the PIN, from anyone: a PIN that expires gives
    // way to a new one with the count kept, and the last wrong guess allowed
    // retires the PIN; only a PIN drawn for the person counts from none.
    void wrongGuessesRetireThePIN()
    {
        TestDataFolder data;
        DevicePairingManager manager;
        manager.setPinLifetimeSeconds(1);
        const auto wrongFor = [](const QString& pin) {
            // Adds one, wraps and pads to six digits, so the guess is well formed yet always
            // differs: 000041 gives 000042, 999999 gives 000000.
            return QStringLiteral("%1").arg((pin.toInt() + 1) % 1000000, 6, 10, QLatin1Char('0'));
        };
        const QString first = manager.currentPIN();
        QVERIFY(manager.tryPIN(first));
        // Starting at 1 makes one guess fewer than the limit, leaving a single wrong guess before
        // the PIN retires.
        for (int i = 1; i < DevicePairingManager::kWrongGuessesPerPIN; ++i)
            QVERIFY(!manager.tryPIN(wrongFor(first)));
        // A right guess neither uses up the PIN nor clears the count, as the single wrong guess
        // after expiry shows.
        QVERIFY(manager.tryPIN(first));
        QVERIFY(!manager.isPairingPaused());

        // Created only now, so signals from the setup above cannot satisfy the wait.
        QSignalSpy changed(&manager, &DevicePairingManager::currentPINChanged);
        QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 10000);
        const QString second = manager.currentPIN();
        QVERIFY(!second.isEmpty());
        QVERIFY(!manager.tryPIN(wrongFor(second)));
        QVERIFY(manager.isPairingPaused());
        QVERIFY(manager.currentPIN().isEmpty());
        // Once pairing is paused, even the right PIN is refused.
        QVERIFY(!manager.tryPIN(second));
        QVERIFY(!manager.acceptsPIN(second));

        manager.regeneratePIN();
        QVERIFY(!manager.isPairingPaused());
        const QString third = manager.currentPIN();
        // A count carried over would pause pairing at the first of these guesses; getting through
        // them all shows it restarted from zero.
        for (int i = 1; i < DevicePairingManager::kWrongGuessesPerPIN; ++i)
            QVERIFY(!manager.tryPIN(wrongFor(third)));
        QVERIFY(manager.tryPIN(third));
    }
};

TOVIMBLE_TEST(DevicePairingTest)
#include "DevicePairingTest.moc"
