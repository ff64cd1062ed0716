#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "preview/views/FilePreviewViewModel.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

QStringList sharedEntries(VmTestGuest* guest)
{
    return QDir(guest->sharedFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

// Workspace files previewed through the real guest: copied out of the
// shared folder into a private file, shown, and no copy left behind in
// either place.
class PreviewGuestTest : public QObject {
    Q_OBJECT

private slots:
    void aWorkspaceTextIsPreviewedAndItsCopiesRemoved()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const QString text = u"Grüße aus dem Gast — 🌍\nline two\n"_s;
        awaitTask(guest->bridge().writeFile(u"/root/preview-notes.txt"_s, text), kGuestBootLimitMs);
        const QStringList before = sharedEntries(guest);

        FilePreviewViewModel model;
        model.setVMState(&guest->state());
        QStringList copies;
        LinuxBridge* bridge = &guest->bridge();
        model.setFetch([bridge, &copies](QString vmPath) -> QCoro::Task<QString> {
            return [](LinuxBridge* bridge, QStringList* copies, QString vmPath) -> QCoro::Task<QString> {
                QString copy = co_await bridge->downloadFile(vmPath);
                copies->append(copy);
                co_return copy;
            }(bridge, &copies, vmPath);
        });
        for (int i = 0; i < 3; ++i) {
            model.showVMFile(u"/root/preview-notes.txt"_s);
            awaitTask(model.load(), kGuestBootLimitMs);
            QCOMPARE(model.loadError(), QString());
            QCOMPARE(model.payloadCase(), u"text"_s);
            QCOMPARE(model.text(), text);
        }
        QCOMPARE(copies.size(), 3);
        for (const QString& copy : std::as_const(copies))
            QVERIFY2(!QFile::exists(copy), qPrintable(copy));
        // The shared folder does not grow with every preview.
        QCOMPARE(sharedEntries(guest), before);
    }

    // Through the bridge the state holds, as the window does: a missing
    // file names itself, a media file's copy lives while it is shown.
    void theStatesBridgeFetchesAndReportsMissingFiles()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        FilePreviewViewModel model;
        model.setVMState(&guest->state());
        model.showVMFile(u"/root/no-such-preview.txt"_s);
        awaitTask(model.load(), kGuestBootLimitMs);
        QVERIFY2(model.loadError().startsWith(u"Could not read /root/no-such-preview.txt: "_s), qPrintable(model.loadError()));

        awaitTask(guest->bridge().writeFile(u"/root/preview-clip.wav"_s, u"RIFF not really"_s), kGuestBootLimitMs);
        model.showVMFile(u"/root/preview-clip.wav"_s);
        awaitTask(model.load(), kGuestBootLimitMs);
        QCOMPARE(model.payloadCase(), u"audio"_s);
        const QString held = model.heldCopy();
        QVERIFY(QFile::exists(held));
        QVERIFY(!held.startsWith(guest->sharedFolder()));
        model.clear();
        QVERIFY(!QFile::exists(held));
    }
};

TOVIMBLE_TEST(PreviewGuestTest)
#include "PreviewGuestTest.moc"
