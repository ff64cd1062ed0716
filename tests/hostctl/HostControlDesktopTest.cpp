// Host control on a real X11 desktop: a private Xvfb display, a private
// D-Bus session with its accessibility bus (at-spi2-core), and two copies
// of a small Qt app of ours. The tools list them, read a window's tree,
// press a named button and type Unicode text; the app reports exactly
// what reached it. Skips only when Xvfb or the accessibility bus cannot
// start here.
#include "../tools/RouterTestSupport.h"
#include "TestRegistry.h"

#include "AwaitTask.h"
#include "XvfbDesktop.h"
#include "hostcontrol/AtspiElement.h"
#include "hostcontrol/HostControlService.h"
#include "hostcontrol/HostControlToolProvider.h"
#include "hostcontrol/views/HostActivityIndicator.h"
#include "hostcontrol/views/HostControlSettingsViewModel.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Each name goes to the started copy as its argument and into its desktop file. The ids add
// ".desktop", and it is the id, not the name, that approvals use and that refusals quote.
const QString kAppName = u"tovimble-hostctl-testapp"_s;
const QString kOtherName = u"tovimble-hostctl-other"_s;
const QString kAppID = kAppName + u".desktop"_s;
const QString kOtherID = kOtherName + u".desktop"_s;

// Arguments become string values only. The id comes from the tool's name, so two calls of
// host_click share the id "call-host_click".
ToolCall desktopCall(const QString& name, const QMap<QString, QString>& arguments = {})
{
    ToolCall call;
    call.id = u"call-"_s + name;
    call.name = name;
    for (auto it = arguments.cbegin(); it != arguments.cend(); ++it)
        call.arguments.insert(it.key(), ToolValue::string(it.value()));
    return call;
}

// Gives the first of the two install paths that exists, or an empty string, which initTestCase
// turns into a failure.
QString atspiLauncher()
{
    for (const QString& path : {u"/usr/libexec/at-spi-bus-launcher"_s, u"/usr/lib/at-spi2-core/at-spi-bus-launcher"_s}) {
        if (QFile::exists(path))
            return path;
    }
    return {};
}

// One running copy of the test app, with what it has reported.
struct TestApp : XvfbTestApp {
    // The expected report holds the whole text of the field, not the last key: after "héllo ✓" and
    // then "!" it reads "héllo ✓!".
    QString lastText() { return last(u"TEXT "_s); }
};

}  // namespace

// The functions share one desktop, two processes and one service, so an approval given in one
// lasts into the next. Each function that needs kAppID therefore approves it itself, and kOtherID
// is never approved. A function that raises or moves a window puts it back at its end.
class HostControlDesktopTest : public QObject {
    Q_OBJECT

private slots:
    // The order matters: display, desktop files, apps, then the service. A failure here makes Qt
    // Test pass over the test functions but still call cleanupTestCase, which then resets null
    // pointers.
    void initTestCase()
    {
        if (atspiLauncher().isEmpty())
            QFAIL("the accessibility bus is not installed (scripts/install-deps installs at-spi2-core)");
        // start() answers with the problem's text, and an empty text means the desktop is up.
        if (const QString problem = m_desktop.start(); !problem.isEmpty())
            QFAIL(qPrintable(problem));
        writeDesktopFile(kAppName, u"Host Control Test App"_s);
        writeDesktopFile(kOtherName, u"Other Test App"_s);

        // The other app first: the last one started holds the focus.
        startApp(m_other, kOtherName);
        startApp(m_app, kAppName);

        // The comma expression calls applications() for its out parameter and tests only that. The
        // macro evaluates it again on each try, so the bus is asked anew until it answers,
        // whatever the list holds.
        bool reachable = false;
        QTRY_VERIFY_WITH_TIMEOUT((AtspiElement::applications(&reachable), reachable), 10000);
        // An app appears on the accessibility bus some time after its process starts. Both are
        // awaited by process id, or the first listing could miss one.
        QTRY_VERIFY_WITH_TIMEOUT(AtspiElement::applicationOf(qint32(m_app.process.processId())).has_value(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(AtspiElement::applicationOf(qint32(m_other.process.processId())).has_value(), 10000);

        m_service = std::make_unique<HostControlService>(&m_settings.store);
        m_tools = std::make_unique<HostControlToolProvider>(m_service.get());
        QVERIFY2(!m_service->unavailableReason(), qPrintable(m_service->unavailableReason().value_or(QString())));
    }

    // The provider holds a plain pointer to the service, so it goes first. The desktop stops last
    // because both apps are its clients.
    void cleanupTestCase()
    {
        m_tools.reset();
        m_service.reset();
        XvfbDesktop::stopApp(m_app);
        XvfbDesktop::stopApp(m_other);
        m_desktop.stop();
    }

    void listsAppsAndRefusesUnapprovedOnes()
    {
        const qint64 appPid = m_app.process.processId();
        const qint64 otherPid = m_other.process.processId();
        const ToolResultPayload apps = run(u"host_list_apps"_s);
        QVERIFY(!apps.isError);
        // Listing apps needs no approval. The app started last is the one expected to carry the
        // frontmost mark.
        QVERIFY2(apps.content.contains(u"Host Control Test App — "_s + kAppID + u" (pid "_s + QString::number(appPid)
                                       + u") [frontmost]"_s),
                 qPrintable(apps.content));
        QVERIFY2(apps.content.contains(u"Other Test App — "_s + kOtherID + u" (pid "_s + QString::number(otherPid)
                                       + u")"_s),
                 qPrintable(apps.content));

        // Created after the listing, so it counts only what the refused calls below announce.
        QSignalSpy activity(m_service.get(), &HostControlService::activity);
        // The app is asked for by its title in lower case, yet the refusal names its desktop id:
        // the name is resolved first and the approval checked after.
        const ToolResultPayload windows = run(u"host_list_windows"_s, {{u"app"_s, u"other test app"_s}});
        QVERIFY(windows.isError);
        QCOMPARE(windows.content, u"Host control for "_s + kOtherID
                                      + u" has not been approved. The user must approve this app in Settings → Tools "
                                        "→ Host Control before host_list_windows can read it."_s);
        // A window id is the process id and an index, so a caller can build one without a listing.
        // Reading and clicking must therefore check the approval themselves.
        const QString otherWindow = QString::number(otherPid) + u":0"_s;
        QCOMPARE(run(u"host_read_window"_s, {{u"windowID"_s, otherWindow}}).content,
                 u"Host control for "_s + kOtherID + u" is not approved."_s);
        QCOMPARE(run(u"host_click"_s, {{u"windowID"_s, otherWindow}, {u"element_path"_s, u"0/0"_s}}).content,
                 u"Host control for that window is not approved."_s);
        // A refused call announces no activity, so no border would appear for it.
        QCOMPARE(activity.count(), 0);
    }

    // The bus's switch is off, yet the apps on it are read: the pane says
    // so, not that the agent cannot see them.
    void thePaneSaysAppsAreReadWhileTheSwitchIsOff()
    {
        HostControlSettingsViewModel pane(*m_service, m_settings.store);
        QCOMPARE(pane.accessibilityStatus(), u"unknown"_s);
        pane.refreshAccessibilityStatus();
        // The new status arrives some time after the refresh call, so it is polled.
        QTRY_VERIFY(pane.accessibilityStatus() != u"unknown"_s);
        QVERIFY(m_service->accessibleApplicationCount() >= 2);
        // Either value passes. What must not appear is another status while at least the two test
        // apps can be read.
        QVERIFY2(pane.accessibilityStatus() == u"readable"_s || pane.accessibilityStatus() == u"on"_s,
                 qPrintable(pane.accessibilityStatus()));
    }

    void readsTheTreeAndPressesANamedButton()
    {
        m_service->approve(kAppID);
        const QString windowID = QString::number(m_app.process.processId()) + u":0"_s;
        const ToolResultPayload windows = run(u"host_list_windows"_s, {{u"app"_s, kAppID}});
        QVERIFY2(!windows.isError, qPrintable(windows.content));
        // The whole content is compared, so this also proves that exactly one window is listed:
        // id, app title in brackets, window title, two spaces, size.
        QCOMPARE(windows.content, windowID + u" — [Host Control Test App] Host Control Test "_s + kAppName
                                      + u"  360×220"_s);

        // Counting starts after the listing. From here each call that touches the window adds two
        // signals, one with the window at its start and one with an empty optional at its end.
        QSignalSpy activity(m_service.get(), &HostControlService::activity);
        const ToolResultPayload tree = run(u"host_read_window"_s, {{u"windowID"_s, windowID}});
        QVERIFY2(!tree.isError, qPrintable(tree.content));
        const QStringList rows = tree.content.split(u'\n');
        QVERIFY2(rows.first().startsWith(u"[0] "_s), qPrintable(tree.content));
        // Another app's text stays inside its quotes, on its own row.
        QVERIFY2(rows.contains(u"  [0/1] push button \"Other \\\"button\\\"\\nsecond line\" [clickable]"_s),
                 qPrintable(tree.content));
        // The path depends on the app's layout, so it is looked up by the button's label. A row
        // such as "  [0/2] push button …" is trimmed, cut before the first ']' to "[0/2", and
        // loses its bracket to give "0/2".
        QString helloPath;
        for (const QString& row : rows) {
            if (row.contains(u"push button \"Say hello\" [clickable]"_s))
                helloPath = row.trimmed().section(u']', 0, 0).mid(1);
        }
        QVERIFY2(!helloPath.isEmpty(), qPrintable(tree.content));
        QCOMPARE(activity.count(), 2);
        QCOMPARE(activity.at(0).at(0).value<std::optional<HostWindow>>()->id, windowID);
        QVERIFY(!activity.at(1).at(0).value<std::optional<HostWindow>>());

        const ToolResultPayload clicked =
            run(u"host_click"_s, {{u"windowID"_s, windowID}, {u"element_path"_s, helloPath}});
        QCOMPARE(clicked.content, u"Clicked "_s + helloPath + u" in window "_s + windowID + u'.');
        // PRESSED, not CLICKED, shows that the accessibility action was used. The report comes
        // from another process, hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(m_app.saw(u"PRESSED Say hello"_s), 5000);
        QCOMPARE(activity.count(), 4);
        // Signals 0 and 1 belong to the read, 2 and 3 to the click.
        QCOMPARE(activity.at(2).at(0).value<std::optional<HostWindow>>()->frame.width, 360.0);
        QVERIFY(!activity.at(3).at(0).value<std::optional<HostWindow>>());

        const ToolResultPayload missing =
            run(u"host_click"_s, {{u"windowID"_s, windowID}, {u"element_path"_s, u"0/99"_s}});
        QVERIFY(missing.isError);
        QVERIFY(missing.content.startsWith(u"Click failed: Element not found at path 0/99."_s));
        // A click that fails still ends what it announced, so the count goes from 4 to 6 and no
        // activity stays open.
        QCOMPARE(activity.count(), 6);
    }

    void typesUnicodeOnlyIntoAnApprovedFocus()
    {
        m_service->approve(kAppID);
        const ToolResultPayload typed = run(u"host_type"_s, {{u"text"_s, u"héllo ✓"_s}});
        // Characters are counted, not bytes: "héllo ✓" is 7 characters but 10 bytes in UTF-8.
        QCOMPARE(typed.content, u"Typed 7 characters."_s);
        QTRY_COMPARE_WITH_TIMEOUT(m_app.lastText(), u"héllo ✓"_s, 5000);

        // The focus is checked right before the keys: an app no longer
        // approved gets nothing.
        m_service->revoke(kAppID);
        const ToolResultPayload refused = run(u"host_type"_s, {{u"text"_s, u"x"_s}});
        QVERIFY(refused.isError);
        QCOMPARE(refused.content, u"Type failed: Typing refused: Host control for the frontmost app ("_s + kAppID
                                      + u") is not approved."_s);
        // Typing goes on in the same field, so an "x" that had slipped through would show up as
        // "héllo ✓x!" below.
        m_service->approve(kAppID);
        QCOMPARE(run(u"host_type"_s, {{u"text"_s, u"!"_s}}).content, u"Typed 1 character."_s);
        QTRY_COMPARE_WITH_TIMEOUT(m_app.lastText(), u"héllo ✓!"_s, 5000);
        QVERIFY(!m_other.saw(u"TEXT x"_s));
    }

    // A control without a press action gets a real click, only where the
    // point shows a window of the same app.
    void fallsBackToAClickOnlyOnItsOwnWindow()
    {
        m_service->approve(kAppID);
        const QString windowID = QString::number(m_app.process.processId()) + u":0"_s;
        const QString tree = run(u"host_read_window"_s, {{u"windowID"_s, windowID}}).content;
        QString entryPath;
        for (const QString& row : tree.split(u'\n')) {
            // A row without the clickable mark has no press action, which is what forces the real
            // click.
            if (row.contains(u"\"Entry\""_s) && !row.contains(u"[clickable]"_s))
                entryPath = row.trimmed().section(u']', 0, 0).mid(1);
        }
        QVERIFY2(!entryPath.isEmpty(), qPrintable(tree));

        QCOMPARE(run(u"host_click"_s, {{u"windowID"_s, windowID}, {u"element_path"_s, entryPath}}).content,
                 u"Clicked "_s + entryPath + u" in window "_s + windowID + u'.');
        QTRY_VERIFY_WITH_TIMEOUT(m_app.saw(u"CLICKED Entry"_s), 5000);

        // The other app's window now lies on top, at the same place: the
        // click would land in it, so none is made.
        m_other.process.write("RAISE\n");
        QTRY_VERIFY_WITH_TIMEOUT(m_other.saw(u"RAISED"_s), 5000);
        // The whole click is repeated until it is refused, since the raise may be reported before
        // the new stacking can be seen. An early try only clicks the app's own entry.
        QTRY_COMPARE_WITH_TIMEOUT(run(u"host_click"_s, {{u"windowID"_s, windowID}, {u"element_path"_s, entryPath}}).content,
                                  u"Click failed: Click refused at path "_s + entryPath
                                      + u": the element could not be pressed, and another window covers its place on "
                                        "screen."_s,
                                  5000);
        QVERIFY(!m_other.saw(u"CLICKED Entry"_s));
        // Brings the app's window back on top for the functions that follow.
        m_app.process.write("RAISE\n");
        QTRY_VERIFY_WITH_TIMEOUT(m_app.saw(u"RAISED"_s), 5000);
    }

    // The border frames the window the agent acts on and follows it when
    // the window moves, until the activity ends.
    void theBorderFollowsItsWindowAsItMoves()
    {
        m_service->approve(kAppID);
        const QList<HostWindow> windows = m_service->listWindows(kAppID);
        QCOMPARE(windows.size(), 1);
        const HostRect before = windows.first().frame;
        // The border reaches 6 pixels beyond the frame on each side: a 360×220 frame at 40,40
        // gives 372×232 at 34,34.
        auto border = [](const HostRect& frame) {
            return QRect(int(frame.x) - 6, int(frame.y) - 6, int(frame.width) + 12, int(frame.height) + 12);
        };
        HostActivityIndicator& indicator = HostActivityIndicator::shared();
        indicator.setHideDelay(0);
        indicator.start(m_service.get());
        HostActivityBorder* panel = indicator.panel();
        // Announced directly rather than through a tool, because a tool call ends its activity
        // when it returns and the border has to stay up during the move.
        m_service->announce(windows.first());
        QTRY_VERIFY(panel->isVisible());
        QCOMPARE(panel->geometry(), border(before));

        m_app.process.write("MOVE 420 300\n");
        QTRY_VERIFY_WITH_TIMEOUT(m_app.saw(u"MOVED 420 300"_s), 5000);
        // The app's report can precede the new position in the listing, so the listing is polled
        // before `after` is read. No second announcement is made: the border has to notice the
        // move by itself.
        QTRY_VERIFY_WITH_TIMEOUT(m_service->listWindows(kAppID).first().frame.x != before.x, 5000);
        const HostRect after = m_service->listWindows(kAppID).first().frame;
        QTRY_COMPARE_WITH_TIMEOUT(panel->geometry(), border(after), 3000);
        QVERIFY(panel->isVisible());

        m_service->announce(std::nullopt);
        QTRY_VERIFY(!panel->isVisible());
        // The indicator is shared by the process and outlives this service, so it is detached
        // here.
        indicator.start(nullptr);
        m_app.process.write("MOVE 40 40\n");
        QTRY_VERIFY_WITH_TIMEOUT(m_app.saw(u"MOVED 40 40"_s), 5000);
    }

private:
    // Goes straight to the provider with no router in front, so nobody is asked to confirm and the
    // service's approvals are the guard under test.
    ToolResultPayload run(const QString& tool, const QMap<QString, QString>& arguments = {})
    {
        return awaitTask(m_tools->execute(desktopCall(tool, arguments), {}));
    }

    void writeDesktopFile(const QString& name, const QString& title)
    {
        QVERIFY(m_desktop.writeDesktopFile(QStringLiteral(TOVIMBLE_HOSTCTL_TESTAPP), name, title));
    }

    // Both copies run the same program, and only the name passed to them tells them apart.
    void startApp(TestApp& app, const QString& name)
    {
        XvfbDesktop::startApp(app, QStringLiteral(TOVIMBLE_HOSTCTL_TESTAPP), {name});
    }

    XvfbDesktop m_desktop;
    TestApp m_app;
    TestApp m_other;
    // Declared before the service that points to it, so it is destroyed after it even when
    // cleanupTestCase has not reset the pointers.
    TestSettings m_settings;
    std::unique_ptr<HostControlService> m_service;
    std::unique_ptr<HostControlToolProvider> m_tools;
};

TOVIMBLE_TEST(HostControlDesktopTest)
#include "HostControlDesktopTest.moc"
