/*
 * Loads the terminal's QML with a VMLinuxApp behind it and checks what a user would see, by
 * reading named items and clicking them. The first tests give the app an offline bridge over an
 * image folder that is empty or holds files that cannot boot, so they need no guest; the last one
 * uses the shared running guest. State flows from the VM and the boot manager through the app into
 * the view model, and from there by bindings into the items, so changes that arrive through the
 * event loop are polled for instead of read at once.
 */
#include "AwaitTask.h"
#include "OfflineBridge.h"
#include "QuickViewFixture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMLinuxApp.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/views/LinuxTerminalViewModel.h"
#include "vm/views/VMReadinessViewModel.h"

#include <QAbstractItemModelTester>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

// The Linux app's window, loaded offscreen and driven: the idle panel and
// its set-up notice, Setup Info, a failed boot, console colours, and raw
// console commands against the real guest.
class LinuxTerminalViewTest : public QObject {
    Q_OBJECT

private:
    // The app goes into QML as a plain pointer, so it has to outlive the window. The tests declare
    // the app first and the window after it, which destroys them in the right order.
    struct Window : QuickViewFixture {
        explicit Window(VMLinuxApp& app)
            : QuickViewFixture(QStringLiteral("LinuxTerminalView.qml"), {{QStringLiteral("linuxApp"), QVariant::fromValue(&app)}})
        {
            view.resize(640, 420);
        }
        // Takes the view model from the loaded QML root, so the tests watch the same instance that
        // the view is bound to.
        LinuxTerminalViewModel* model() const { return root->property("viewModel").value<LinuxTerminalViewModel*>(); }
        int consoleRows() const { return item("console")->property("count").toInt(); }
    };

private slots:
    void lineColours_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QColor>("color");
        const QColor green = VMReadinessViewModel::greenColor();
        const QColor red = VMReadinessViewModel::redColor();
        // The line holds both a prompt and the word "error", so it turns red if the error check
        // ever comes before the prompt check.
        QTest::newRow("guest prompt wins over error") << "tovimble# cat error.log" << green;
        QTest::newRow("greater-than") << "> started" << green;
        QTest::newRow("dollar") << "$ ls" << green;
        QTest::newRow("error in any case") << "An ERROR occurred" << red;
        QTest::newRow("failed") << "mount Failed" << red;
        QTest::newRow("warning") << "WARNING: low memory" << QColor(QStringLiteral("#FFCC00"));
        QTest::newRow("listing") << "drwxr-xr-x 2 root root 4096 tmp" << QColor(Qt::white);
        // An ordinary shell complaint without "error", "failed" or "warning" in it stays white.
        QTest::newRow("no such file") << "No such file or directory" << QColor(Qt::white);
    }
    void lineColours()
    {
        QFETCH(QString, line);
        QFETCH(QColor, color);
        QCOMPARE(LinuxTerminalViewModel::lineColor(line), color);
    }

    void withoutImagesTheViewSaysWhereToPutThem()
    {
        TestDataFolder data;
        OfflineBridge offline;
        VMLinuxApp app(&offline.state, offline.bridge->linuxVM(), offline.bridge->bootManager());
        Window window(app);
        QVERIFY(window.root);
        QCOMPARE(window.text("statusText"), QStringLiteral("Stopped"));
        QCOMPARE(window.item("statusDot")->property("color").value<QColor>(), VMReadinessViewModel::secondaryColor());
        QVERIFY(window.visible("idlePanel"));
        QVERIFY(window.visible("setupNotice"));
        QCOMPARE(window.text("imageFolder"), offline.images.path());
        QCOMPARE(window.text("openFolderButton"), QStringLiteral("Open Folder in File Manager"));
        QVERIFY(window.visible("setupInfoButton"));
        QVERIFY(!window.visible("bootButton"));
        QVERIFY(!window.visible("shutdownButton"));
        QVERIFY(!window.enabled("commandField"));
        QVERIFY(!window.enabled("submitButton"));

        // Attached before the click, so it also checks the row insertions that fill the console; a
        // breach of the model rules fails the test.
        QAbstractItemModelTester tester(window.model()->console(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        window.click("setupInfoButton");
        // Asks for the same report again to learn what to expect: one console row for each line of
        // it, the first line in row 0.
        const QStringList report = offline.bridge->bootManager()->checkBootImages().split(u'\n');
        QTRY_VERIFY(window.visible("console"));
        QVERIFY(!window.visible("idlePanel"));
        QCOMPARE(window.consoleRows(), int(report.size()));
        QCOMPARE(window.model()->console()->index(0, 0).data(ConsoleLinesModel::TextRole).toString(), report[0]);
    }

    void aFailedBootShowsTheErrorAndStillCountsAsBooted()
    {
        TestDataFolder data;
        OfflineBridge offline;
        // Images that are there but do not boot.
        offline.writeImage("vmlinuz", 1024);
        offline.writeImage("rootfs.img", 1 << 20);
        VMLinuxApp app(&offline.state, offline.bridge->linuxVM(), offline.bridge->bootManager());
        Window window(app);
        // The files were written after the bridge was made. This check looks at the folder again,
        // and the Boot button takes the place of Setup Info once both images are found.
        offline.bridge->bootManager()->checkBootImages();
        QTRY_VERIFY(window.visible("bootButton"));
        QVERIFY(window.visible("readyText"));
        QVERIFY(!window.visible("setupInfoButton"));
        // The spy has to exist before the click, or a boot that fails quickly could signal before
        // anyone listens.
        QSignalSpy finished(window.model(), &LinuxTerminalViewModel::controlFinished);
        window.click("bootButton");
        QVERIFY(finished.wait(120000));
        // Booted here means that a boot was attempted: the flag is true although the status next
        // to it is Error.
        QVERIFY(app.isBooted());
        QCOMPARE(window.text("statusText"), QStringLiteral("Error"));
        QCOMPARE(window.item("statusDot")->property("color").value<QColor>(), VMReadinessViewModel::redColor());
        QVERIFY(window.visible("errorText"));
        QVERIFY(!window.text("errorText").isEmpty());
        QVERIFY(window.visible("bootButton"));  // booting again stays offered
    }

    // Against the real guest: running, only Shutdown offered, and a typed
    // command's output reaches the console exactly as typed.
    void consoleCommandsRunInTheGuest()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        TestDataFolder data;
        VMLinuxApp app(&guest->state(), &guest->vm(), guest->bridge().bootManager());
        Window window(app);
        QCOMPARE(window.text("statusText"), QStringLiteral("Running"));
        QCOMPARE(window.item("statusDot")->property("color").value<QColor>(), VMReadinessViewModel::greenColor());
        QVERIFY(window.visible("shutdownButton"));
        QVERIFY(!window.visible("bootButton"));
        QVERIFY(window.visible("console"));
        QVERIFY(window.enabled("commandField"));

        // Set up before the command is sent, so a change reported early is still counted.
        QSignalSpy filesChanged(&guest->state(), &VMState::workspaceFilesChanged);
        // The guest's shell has to work out $((6*7)), so finding "linux-view-42" proves that the
        // command ran and was not merely echoed. The spaces at both ends are typed on purpose.
        window.item("commandField")->setProperty("text", QStringLiteral(" echo linux-view-$((6*7)) "));
        QVERIFY(window.enabled("submitButton"));
        window.click("submitButton");
        QCOMPARE(window.text("commandField"), QString());
        QTRY_VERIFY_WITH_TIMEOUT(guest->vm().outputBuffer().contains(QStringLiteral("linux-view-42")), 30000);
        // What a typed command changed reaches the file tree and the index.
        QTRY_VERIFY_WITH_TIMEOUT(!filesChanged.isEmpty(), 30000);
        // The console mirrors the VM's output buffer line for line, so the row count equals the
        // buffer's size and the last row is its last line.
        const int rows = window.consoleRows();
        QCOMPARE(rows, int(guest->vm().outputBuffer().size()));
        QCOMPARE(window.model()->console()->index(rows - 1, 0).data(ConsoleLinesModel::TextRole).toString(),
                 guest->vm().outputBuffer().back());

        // The app's own traffic (listings, scans, file reads) stays out of
        // the window; the agent's commands show.
        const GuestCommandResult own =
            awaitTask(guest->bridge().exec(QStringLiteral("echo app-own-$((6*7)); echo TOVIMBLE_SCAN_DONE"), 30));
        // The caller does get this output in full, which makes its absence from the window below
        // meaningful.
        QCOMPARE(own.output, QStringLiteral("app-own-42\nTOVIMBLE_SCAN_DONE"));
        // The tool call below runs in the guest through this bridge, so it is set before execute.
        app.setBridge(&guest->bridge());
        const ToolResultPayload agent = awaitTask(
            app.execute(ToolCall{QStringLiteral("c1"), QStringLiteral("linux_exec"),
                                 {{QStringLiteral("command"), ToolValue::string(QStringLiteral("echo agent-$((6*7))"))}}},
                        CancelToken()),
            60000);
        QCOMPARE(agent.content, QStringLiteral("agent-42"));
        QTRY_VERIFY_WITH_TIMEOUT(guest->vm().outputBuffer().contains(QStringLiteral("agent-42")), 30000);
        // Checked after the agent's later output has arrived. The app's own command finished
        // before that one began, so its lines would be in the buffer by now if they were shown.
        QVERIFY(!guest->vm().outputBuffer().contains(QStringLiteral("app-own-42")));
        QVERIFY(!guest->vm().outputBuffer().contains(QStringLiteral("TOVIMBLE_SCAN_DONE")));
        QTRY_COMPARE(window.consoleRows(), int(guest->vm().outputBuffer().size()));
    }
};

TOVIMBLE_TEST(LinuxTerminalViewTest)
#include "LinuxTerminalViewTest.moc"
