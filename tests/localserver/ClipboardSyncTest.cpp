/*
 * Drives the clipboard sync between the desktop and a VMState by calling poll() directly, so each
 * check follows a known number of passes. What either side held before attach() is left alone; a
 * later copy crosses at the next poll, unless the sync is off, the copy is marked as a secret or
 * the keyring is still being read. The desktop clipboard belongs to the whole process and carries
 * over between tests, while each test makes its own VMState and manager.
 */
#include "localserver/ClipboardSyncManager.h"
#include "vm/desktop/VMState.h"

#include "HeldKeyringReading.h"
#include "TestRegistry.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

// Both clipboards through Qt's own clipboard, polled by hand.
class ClipboardSyncTest : public QObject {
    Q_OBJECT

private slots:
    void copiesEachWayButNeverBackNorSecrets()
    {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("there before"));
        VMState vm;
        vm.setClipboard(QStringLiteral("guest before"), QString());
        ClipboardSyncManager sync(clipboard);
        sync.setEnabled(true);
        sync.attach(&vm);
        // Neither side has changed since attach(), so this poll copies nothing.
        sync.poll();
        QCOMPARE(vm.clipboard().text, QStringLiteral("guest before"));
        QCOMPARE(clipboard->text(), QStringLiteral("there before"));

        clipboard->setText(QStringLiteral("from the desktop"));
        sync.poll();
        QCOMPARE(vm.clipboard().text, QStringLiteral("from the desktop"));
        // The source tells the sync's own write, "host", from a copy made in the workspace.
        QCOMPARE(vm.clipboard().source, QStringLiteral("host"));
        sync.poll();
        QCOMPARE(clipboard->text(), QStringLiteral("from the desktop"));

        vm.setClipboard(QStringLiteral("from the guest"), QStringLiteral("guest"));
        sync.poll();
        QCOMPARE(clipboard->text(), QStringLiteral("from the guest"));
        // The text is now equal on both sides, so only the source can show a copy back: it would
        // turn from "guest" to "host".
        sync.poll();
        QCOMPARE(vm.clipboard().source, QStringLiteral("guest"));  // not taken for a copy on the desktop

        // A password manager's secret stays on the desktop.
        auto* secret = new QMimeData;
        secret->setText(QStringLiteral("hunter2"));
        // This extra format sets the secret apart from the ordinary text copied above.
        secret->setData(ClipboardSyncManager::kPasswordHintFormat, "secret");
        // The clipboard takes ownership of the object, so the test does not delete it.
        clipboard->setMimeData(secret);
        sync.poll();
        QCOMPARE(vm.clipboard().text, QStringLiteral("from the guest"));

        // Emptying the desktop clipboard must not wipe what the guest holds.
        clipboard->setText(QString());
        sync.poll();
        QCOMPARE(vm.clipboard().text, QStringLiteral("from the guest"));
    }

    // While the keyring is still read nothing is copied into the guest; the
    // copy made meanwhile goes at the first poll after.
    void nothingGoesToTheGuestBeforeTheSecretsAreKnown()
    {
        QClipboard* clipboard = QGuiApplication::clipboard();
        VMState vm;
        ClipboardSyncManager sync(clipboard);
        sync.setEnabled(true);
        // Attached before the copy is made, so the copy counts as new.
        sync.attach(&vm);
        HeldKeyringReading reading(QStringLiteral("gannet-loam-pewter-sprig"));
        QVERIFY(reading.saved());
        clipboard->setText(QStringLiteral("copied at start"));
        sync.poll();
        QCOMPARE(vm.clipboard().text, QString());
        reading.finish();
        // The poll held back above must not have marked the copy as seen, or it would be lost
        // here.
        sync.poll();
        QCOMPARE(vm.clipboard().text, QStringLiteral("copied at start"));
    }

    void offCopiesNothing()
    {
        QClipboard* clipboard = QGuiApplication::clipboard();
        VMState vm;
        ClipboardSyncManager sync(clipboard);
        sync.setEnabled(false);
        sync.attach(&vm);
        clipboard->setText(QStringLiteral("password123"));
        sync.poll();
        QVERIFY(vm.clipboard().text.isEmpty());
        // The other direction: a guest copy must not replace the desktop's text either.
        vm.setClipboard(QStringLiteral("guest"), QString());
        sync.poll();
        QCOMPARE(clipboard->text(), QStringLiteral("password123"));
    }
};

TOVIMBLE_TEST(ClipboardSyncTest)
#include "ClipboardSyncTest.moc"
