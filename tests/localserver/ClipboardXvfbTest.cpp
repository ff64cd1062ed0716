#include "LocalServerFixture.h"
#include "TestRegistry.h"
#include "XvfbDesktop.h"

// The clipboard sync on a real X display: xclip copies on the desktop, the
// probe app holds the workspace's clipboard.
class ClipboardXvfbTest : public QObject {
    Q_OBJECT

    XvfbDesktop m_desktop;
    XvfbTestApp m_probe;

private slots:
    void initTestCase()
    {
        const QString why = m_desktop.start();
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty(),
                 "xclip is not installed (scripts/install-deps installs it)");
        XvfbDesktop::startApp(m_probe, QStringLiteral(TOVIMBLE_CLIPBOARD_PROBE), {});
    }
    void cleanupTestCase()
    {
        XvfbDesktop::stopApp(m_probe);
        m_desktop.stop();
    }

    void copiesEachWay()
    {
        lstest::ClientRun copy =
            lstest::runClient(QStringLiteral("xclip"), {"-selection", "clipboard"}, "copied on the desktop");
        Q_UNUSED(copy);
        QTRY_VERIFY_WITH_TIMEOUT(m_probe.saw(QStringLiteral("VMCLIP host|copied on the desktop")), 30000);

        m_probe.process.write("VM from the workspace\n");
        QTRY_VERIFY_WITH_TIMEOUT(
            lstest::runClient(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"}).out == "from the workspace",
            30000);
        // Its own write is not taken for a copy on the desktop.
        QVERIFY(!m_probe.saw(QStringLiteral("VMCLIP host|from the workspace")));
    }
};

TOVIMBLE_TEST(ClipboardXvfbTest)
#include "ClipboardXvfbTest.moc"
