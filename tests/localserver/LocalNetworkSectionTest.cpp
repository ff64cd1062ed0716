/*
 * Drives the QML section for the local server through clicks and real HTTP requests, and compares
 * what is drawn with the server and the pairing manager behind it. Each test builds a fixture, a
 * view model over its server, pairing and settings, and then the view that shows the model. Clicks
 * go in through the view, guesses and pairings through the server's port, and both must show up in
 * the drawn items. Those changes arrive through the event loop, so the tests mostly wait for them
 * with QTRY_VERIFY before they read a text.
 */
#include "localserver/views/LocalServerSectionViewModel.h"

#include "LocalServerFixture.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QLocale>
#include <QQmlProperty>
#include <QQuickItem>

// The settings window's section, driven as a person would: turn the
// server on, read the PIN, pair with curl, unpair.
class LocalNetworkSectionTest : public QObject {
    Q_OBJECT

    // With TOVIMBLE_KEEP_SCREENSHOTS naming a folder, the section as drawn.
    static void keep(QuickViewFixture& view, const QString& name)
    {
        // An unset or empty variable keeps nothing. The result of the save is not looked at, so a
        // folder that cannot be written to does not fail a test.
        const QString folder = qEnvironmentVariable("TOVIMBLE_KEEP_SCREENSHOTS");
        if (!folder.isEmpty())
            view.view.grabWindow().save(folder + u'/' + name + QStringLiteral(".png"));
    }

private slots:
    void turnOnPairAndUnpair()
    {
        lstest::ServerFixture fixture;
        // The fixture comes with its server running; it is stopped before the view model is made,
        // so that the first click on the switch turns it on.
        fixture.server.stop();
        LocalServerSectionViewModel section(fixture.server, fixture.pairing, fixture.settings);
        QuickViewFixture view(QStringLiteral("LocalNetworkSection.qml"),
                              {{QStringLiteral("server"), QVariant::fromValue(&section)}});
        QVERIFY(view.root);
        view.view.resize(600, 500);
        QVERIFY(!shownItem(view.root, "localServerDetails"));

        QVERIFY(clickItem(view.item("localServerSwitch")));
        QTRY_VERIFY(fixture.server.isRunning());
        QVERIFY(fixture.settings.settings().localServerEnabled);
        QTRY_VERIFY(shownItem(view.root, "localServerDetails"));
        // The three texts are compared with what the pairing manager and the server say now, since
        // PIN, address and fingerprint differ from run to run.
        const QString pin = QQmlProperty::read(view.item("localServerPIN"), "text").toString();
        QCOMPARE(pin, fixture.pairing.currentPIN());
        QCOMPARE(QQmlProperty::read(view.item("localServerURL"), "text").toString(), fixture.server.serverURL());
        QCOMPARE(QQmlProperty::read(view.item("localServerFingerprint"), "text").toString(),
                 fixture.server.certFingerprint());

        QVERIFY(clickItem(view.item("localServerRenewPIN")));
        // Both sides are read anew at each try, because the label follows the pairing manager's
        // PIN with a delay.
        QTRY_VERIFY(QQmlProperty::read(view.item("localServerPIN"), "text").toString() == fixture.pairing.currentPIN());

        // The PIN is taken from the screen and not from the pairing manager, so the pairing shows
        // that what a person reads there works.
        const QString shownPIN = QQmlProperty::read(view.item("localServerPIN"), "text").toString();
        const lstest::ServerFixture::Answer paired =
            fixture.post("/api/pair", QJsonDocument(QJsonObject{{"pin", shownPIN}, {"deviceName", "Ada's phone"}}).toJson());
        QVERIFY(paired.json().value("data").toObject().value("success").toBool());
        QTRY_VERIFY(shownItem(view.root, "pairedDevices"));
        // The unpair button carries the device's id in its object name, and the id is known only
        // once the phone has paired.
        const QString id = section.devices().first().toMap().value("id").toString();
        QTRY_VERIFY(shownItem(view.root, "unpair_" + id));
        keep(view, QStringLiteral("section-paired"));
        QVERIFY(clickItem(shownItem(view.root, "unpair_" + id)));
        QTRY_VERIFY(fixture.pairing.pairedDevices().isEmpty());
        QTRY_VERIFY(!shownItem(view.root, "pairedDevices"));
        // The token came with the pairing's answer. After the unpairing it must be refused with
        // 401, so removing the line from the section is not enough.
        const QString token = paired.json().value("data").toObject().value("token").toString();
        QCOMPARE(fixture.curl("/api/conversations", lstest::ServerFixture::bearer(token)).status, 401);

        QVERIFY(clickItem(view.item("localServerSwitch")));
        QTRY_VERIFY(!fixture.server.isRunning());
        QVERIFY(!shownItem(view.root, "localServerDetails"));
    }

    // Wrong guesses from anywhere retire the PIN: the section stops showing
    // it and says that pairing waits; the button draws a new one, which is
    // shown and pairs.
    void aRetiredPINIsNotShown()
    {
        lstest::ServerFixture fixture;
        LocalServerSectionViewModel section(fixture.server, fixture.pairing, fixture.settings);
        QuickViewFixture view(QStringLiteral("LocalNetworkSection.qml"),
                              {{QStringLiteral("server"), QVariant::fromValue(&section)}});
        QVERIFY(view.root);
        view.view.resize(600, 500);
        QTRY_VERIFY(shownItem(view.root, "localServerPIN"));
        QVERIFY(!shownItem(view.root, "localServerPairingPaused"));
        // Each guess comes from a loopback address of its own, so the count that runs out is the
        // PIN's and not one address's. A wrong guess is still answered with status 200, hence a
        // list of as many 200s as there are guesses.
        const QString wrong = lstest::otherPIN(fixture.pairing.currentPIN());
        const QList<int> guesses = lstest::guessFrom(QStringLiteral("127.0.0.1"), fixture.server.assignedPort(), wrong,
                                                     lstest::loopbackSources(2, DevicePairingManager::kWrongGuessesPerPIN));
        QCOMPARE(guesses, QList<int>(DevicePairingManager::kWrongGuessesPerPIN, 200));

        QTRY_VERIFY(shownItem(view.root, "localServerPairingPaused"));
        QVERIFY(!shownItem(view.root, "localServerPIN"));
        keep(view, QStringLiteral("section-pairing-paused"));
        QVERIFY(clickItem(view.item("localServerRenewPIN")));
        QTRY_VERIFY(shownItem(view.root, "localServerPIN"));
        QVERIFY(!shownItem(view.root, "localServerPairingPaused"));
        // Pairing with the PIN on screen shows that the new one is live and that the wrong guesses
        // did not shut out this test's own address.
        const QString shownPIN = QQmlProperty::read(view.item("localServerPIN"), "text").toString();
        QCOMPARE(shownPIN, fixture.pairing.currentPIN());
        const lstest::ServerFixture::Answer paired = fixture.post("/api/pair", lstest::pairingBody(shownPIN));
        QVERIFY2(paired.json().value("data").toObject().value("success").toBool(), paired.body.constData());
    }

    // Addresses whose tries locked them out are shown with the time each
    // may pair again, the last locked first and a count past a few; a new
    // PIN lifts none of them, and the person pairs from their own address.
    void lockedOutAddressesAreShownUntilTheyMayPairAgain()
    {
        lstest::ServerFixture fixture;
        LocalServerSectionViewModel section(fixture.server, fixture.pairing, fixture.settings);
        QuickViewFixture view(QStringLiteral("LocalNetworkSection.qml"),
                              {{QStringLiteral("server"), QVariant::fromValue(&section)}});
        QVERIFY(view.root);
        view.view.resize(600, 600);
        QTRY_VERIFY(shownItem(view.root, "localServerPIN"));
        QVERIFY(!shownItem(view.root, "localServerLockouts"));
        const QString wrong = lstest::otherPIN(fixture.pairing.currentPIN());
        const int port = fixture.server.assignedPort();
        // One address more than the section lists, so that exactly one is left for the line that
        // counts the rest.
        const QStringList guessers = lstest::loopbackSources(9, LocalServerSectionViewModel::kLockoutsShown + 1);
        for (const QString& guesser : guessers) {
            // The list repeats one address as often as the limit allows tries, which uses up that
            // address's tries before the next one starts. The order of the loop is therefore the
            // order of the lockouts.
            const QList<int> guesses = lstest::guessFrom(QStringLiteral("127.0.0.1"), port, wrong,
                                                         QStringList(fixture.server.limits().pairingLimit, guesser));
            QCOMPARE(guesses.size(), fixture.server.limits().pairingLimit);
            QVERIFY(!guesses.contains(0));
        }
        // The lockouts are looked at after this draw, so they must have outlived the PIN they were
        // earned on.
        fixture.pairing.regeneratePIN();

        QTRY_VERIFY(shownItem(view.root, "localServerMoreLockouts"));
        // The newest lockout comes first: the last guesser heads the list, and the first guesser
        // is the one that no longer fits and has no line.
        const QList<LocalServer::PairingLockout> locked =
            fixture.server.pairingLockouts(LocalServerSectionViewModel::kLockoutsShown);
        QCOMPARE(locked.size(), LocalServerSectionViewModel::kLockoutsShown);
        QCOMPARE(locked.first().address, guessers.last());
        QVERIFY(!shownItem(view.root, "lockout_" + guessers.first()));
        for (const LocalServer::PairingLockout& lockout : locked) {
            QQuickItem* line = shownItem(view.root, "lockout_" + lockout.address);
            QVERIFY2(line, qPrintable(lockout.address));
            // The expected time is rounded up to a full minute, so the text does not promise a
            // time before the lockout ends. With an end at 10:04:20.500, 40 seconds are added and
            // the 500 ms taken off, which gives 10:05:00. An end on the full minute also moves on
            // by one, from 10:04:00 to 10:05:00.
            QDateTime minute = lockout.until.toLocalTime();
            minute = minute.addSecs(60 - minute.time().second()).addMSecs(-minute.time().msec());
            QCOMPARE(QQmlProperty::read(line, "text").toString(),
                     QStringLiteral("Too many tries from %1: pairing from there is possible again at %2.")
                         .arg(lockout.address, QLocale::system().toString(minute.time(), QLocale::ShortFormat)));
        }
        QCOMPARE(QQmlProperty::read(view.item("localServerMoreLockouts"), "text").toString(),
                 QStringLiteral("Also 1 more address, possible again sooner."));
        keep(view, QStringLiteral("section-lockouts"));

        const QString shownPIN = QQmlProperty::read(view.item("localServerPIN"), "text").toString();
        // Even the right PIN gets 429 from a locked address. The same PIN then pairs from the
        // address that made no guesses, and that success leaves the other's lockout line in place.
        QCOMPARE(lstest::guessFrom(QStringLiteral("127.0.0.1"), port, shownPIN, {guessers.last()}), QList<int>{429});
        const lstest::ServerFixture::Answer paired = fixture.post("/api/pair", lstest::pairingBody(shownPIN));
        QVERIFY2(paired.json().value("data").toObject().value("success").toBool(), paired.body.constData());
        QVERIFY(shownItem(view.root, "lockout_" + guessers.last()));
    }
};

TOVIMBLE_TEST(LocalNetworkSectionTest)
#include "LocalNetworkSectionTest.moc"
