// The image app's screenshots of the person's desktop: a private Xvfb with
// a real Qt window of ours (its toolkit sets _NET_WM_PID, which xprop
// confirms), every capture through the tool router, which asks before each
// one. What is saved is decoded and measured.
#include "../tools/RouterTestSupport.h"
#include "TestRegistry.h"

#include "AwaitTask.h"
#include "XvfbDesktop.h"
#include "assistant/AssistantToolRouter.h"
#include "hostcontrol/DesktopScreenCapture.h"
#include "vm/apps/image/VMImageApp.h"
#include "vm/desktop/VMState.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QImage>
#include <QProcess>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The test app takes this as its first argument and makes it its application name and desktop file
// name, and the desktop entry is written under the same name. The window title holds it too, but
// with hyphens, so "Capture Test App" can only come from the desktop entry.
const QString kCaptureAppName = u"tovimble-capture-testapp"_s;

// The workspace's Images folder, kept in memory: what the app saves is
// what a test reads back.
class KeptImages : public WorkspaceOrganizer {
public:
    // Both base arguments are null, so a test may only lead to base members that do without them;
    // folderPath below is one.
    KeptImages() : WorkspaceOrganizer(nullptr, nullptr) {}
    // The parameters are taken by value, so they live in the coroutine's own frame. The stage mode
    // is ignored and each call appends, so a repeated name would show up as a second entry instead
    // of replacing the first.
    QCoro::Task<QString> stageData(WorkspaceKind kind, QString fileName, QByteArray data, StageMode) override
    {
        const QString path = folderPath(kind) + u'/' + fileName;
        saved.append({path, data});
        co_return path;
    }
    // Oldest first, as path and bytes. Tests read first() after a single capture and last() after
    // several.
    QList<std::pair<QString, QByteArray>> saved;
};

// A helper's whole output, or empty when it fails.
QString toolOutput(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // waitForFinished is also false when the program could not be started, so a missing helper,
    // one slower than ten seconds and a non-zero exit all give the empty string.
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return {};
    // Trimming drops the final newline. With it left in, splitting xdotool's output by line would
    // end in an empty piece, which converts to window 0.
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

ToolValueObject textArguments(const QMap<QString, QString>& texts)
{
    ToolValueObject arguments;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it)
        arguments.insert(it.key(), ToolValue::string(it.value()));
    return arguments;
}

}  // namespace

// One desktop, window, app and router are built once and shared by all tests. Each test sets its
// own approver before its first call, so none depends on the decision left behind by another.
class ImageScreenshotTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        for (const char* tool : {"xprop", "xdotool"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QFAIL(qPrintable(QString::fromLatin1(tool) + u" is not installed (scripts/install-deps installs x11-utils and xdotool)"_s));
        }
        if (const QString problem = m_desktop.start(); !problem.isEmpty())
            QFAIL(qPrintable(problem));
        QVERIFY(m_desktop.writeDesktopFile(QStringLiteral(TOVIMBLE_HOSTCTL_TESTAPP), kCaptureAppName, u"Capture Test App"_s));
        // The desktop has to be running and the desktop file written by now: the app needs a
        // display to open its window on.
        XvfbDesktop::startApp(m_window, QStringLiteral(TOVIMBLE_HOSTCTL_TESTAPP), {kCaptureAppName});
        m_pid = qint32(m_window.process.processId());

        // The window the toolkit made names its process, as the capture reads it.
        const QString windows = toolOutput(u"xdotool"_s, {u"search"_s, u"--pid"_s, QString::number(m_pid)});
        QVERIFY2(!windows.isEmpty(), "xdotool finds no window of the test app");
        // xdotool prints one decimal id per line and may match several windows of the process. The
        // last one is taken, and the xprop check below proves that it carries the pid.
        m_xWindow = windows.split(u'\n').last().toULongLong();
        const QString property = toolOutput(u"xprop"_s, {u"-id"_s, QString::number(m_xWindow), u"_NET_WM_PID"_s});
        // For pid 4321 the whole line must read "_NET_WM_PID(CARDINAL) = 4321"; a window without
        // the property gives another text and fails here, before any capture is tried.
        QCOMPARE(property, u"_NET_WM_PID(CARDINAL) = "_s + QString::number(m_pid));

        m_settings.setEnabledApps({u"preview"_s});
        m_images = std::make_shared<KeptImages>();
        m_imageApp = std::make_shared<VMImageApp>(&m_state);
        m_imageApp->setWorkspaceOrganizer(m_images);
        // The real capture is used here; only the image store and the approver are replaced by
        // test versions.
        m_imageApp->setScreenCapture(std::make_shared<DesktopScreenCapture>());
        m_router = std::make_unique<AssistantToolRouter>(&m_settings.store);
        m_router->register_(m_imageApp);
    }

    void cleanupTestCase()
    {
        // Taken down in reverse: the router and the app go first, then the window, and the desktop
        // last, since the window is a client of its display.
        m_router.reset();
        m_imageApp.reset();
        XvfbDesktop::stopApp(m_window);
        m_desktop.stop();
    }

    void init()
    {
        // Qt Test calls this before every test function and every data row, so checks on the
        // number of saved images concern the current case alone.
        m_images->saved.clear();
    }

    // Allowed once, the window is taken at its own size; the person was
    // asked with a text that names the window, and the desktop says what
    // was taken.
    void capturesAWindowOnceApproved()
    {
        auto approver = std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce);
        m_router->setApprover(approver);
        // Window ids are "pid:index" with the index counted from 0, so pid 4321 gives "4321:0".
        const QString windowID = QString::number(m_pid) + u":0"_s;
        // The state is shared and its notifications are not cleared between tests, so only the
        // growth from this count can be checked.
        const qsizetype notices = m_state.notifications().size();
        const ToolResultPayload result = run(u"image_screenshot_window"_s, {{u"window_id"_s, windowID}});
        QVERIFY2(!result.isError, qPrintable(result.content));
        QCOMPARE(approver->requests.size(), 1);
        QVERIFY(approver->requests.first().level == PermissionLevel::restricted);
        QCOMPARE(approver->requests.first().label, u"Capturing window screenshot: window "_s + windowID);

        QCOMPARE(m_images->saved.size(), 1);
        const auto& [path, png] = m_images->saved.first();
        QVERIFY2(path.startsWith(u"/root/Workspace/Images/screenshot_"_s) && path.endsWith(u".png"_s), qPrintable(path));
        QImage image;
        QVERIFY(image.loadFromData(png, "PNG"));
        // The size the test app gives its window, so neither a margin nor the surrounding screen
        // may be in the picture.
        QCOMPARE(image.size(), QSize(360, 220));
        QVERIFY2(result.content.startsWith(u"Screenshot saved to "_s + path + u" ("_s), qPrintable(result.content));
        // The file size between the two checked ends is left open, as it depends on how the
        // picture compresses.
        QVERIFY2(result.content.endsWith(u"KB, 360x220)"_s), qPrintable(result.content));
        QCOMPARE(m_state.notifications().size(), notices + 1);
        // The newest notification is expected at the front of the list.
        QVERIFY2(m_state.notifications().first().body.contains(u"Capture Test App"_s),
                 qPrintable(m_state.notifications().first().body));
    }

    // Refused, nothing is captured or saved; every capture asks anew.
    void capturesNothingWhenRefused()
    {
        auto approver = std::make_shared<FakeApprover>(ToolApprovalDecision::deny);
        m_router->setApprover(approver);
        const qsizetype notices = m_state.notifications().size();
        for (const QString& tool : {u"image_screenshot"_s, u"image_screenshot_window"_s, u"image_analyze_screenshot"_s}) {
            const ToolResultPayload result =
                run(tool, {{u"window_id"_s, QString::number(m_pid) + u":0"_s}, {u"query"_s, u"what is shown?"_s}});
            QVERIFY(result.isError);
            QVERIFY2(result.content.contains(u"declined"_s), qPrintable(result.content));
        }
        // Three calls, three requests: one refusal does not answer for the next call.
        QCOMPARE(approver->requests.size(), 3);
        QVERIFY(m_images->saved.isEmpty());
        QCOMPARE(m_state.notifications().size(), notices);
    }

    void capturesTheWholeScreenAndAnalyses()
    {
        m_router->setApprover(std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce));
        const ToolResultPayload screen = run(u"image_screenshot"_s);
        QVERIFY2(!screen.isError, qPrintable(screen.content));
        QImage image;
        QVERIFY(image.loadFromData(m_images->saved.last().second, "PNG"));
        QCOMPARE(image.size(), QSize(1024, 768));

        // The same approver answers a second call here, and the analysis saves its own picture, so
        // last() below is the window and no longer the whole screen.
        const ToolResultPayload analysis =
            run(u"image_analyze_screenshot"_s, {{u"query"_s, u"Is there an error?"_s}, {u"window_id"_s, QString::number(m_pid) + u":0"_s}});
        QVERIFY2(!analysis.isError, qPrintable(analysis.content));
        const QByteArray png = m_images->saved.last().second;
        const QString base64 = QString::fromLatin1(png.toBase64());
        QVERIFY2(analysis.content.startsWith(u"Screenshot captured (window "_s + QString::number(m_pid) + u":0, 360x220, "_s),
                 qPrintable(analysis.content));
        // The answer carries just the first 100 base64 characters but states the full length. A
        // PNG of 3000 bytes makes 4000 characters, of which the 100 shown cover the first 75
        // bytes.
        QVERIFY(analysis.content.contains(u"\n\nQuery: Is there an error?\n\n[IMAGE_BASE64_START]\n"_s + base64.left(100)
                                          + u"... (truncated — "_s + QString::number(base64.size()) + u" chars total)"_s));
        QVERIFY(m_images->saved.last().first.contains(u"/analysis_"_s));
    }

    void refusesWindowsItCannotName_data()
    {
        // "PID" in a window id stands for the running app's pid and is filled in by the test. An
        // empty window id or app name means that the argument is not sent at all.
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("windowID");
        QTest::addColumn<QString>("appName");
        QTest::addColumn<QString>("answer");
        QTest::newRow("no colon") << u"image_screenshot_window"_s << u"123"_s << QString()
                                  << u"Invalid window_id format. Expected 'pid:index'."_s;
        // The app name is valid here, yet the call must fail: a malformed window id is not passed
        // over in favour of the name.
        QTest::newRow("not a pid") << u"image_screenshot_window"_s << u"abc:0"_s << u"Capture Test App"_s
                                   << u"Invalid window_id format. Expected 'pid:index'."_s;
        QTest::newRow("index past the end") << u"image_screenshot_window"_s << u"PID:1"_s << QString()
                                            << u"Window not found. Use host_list_windows to find valid window IDs."_s;
        // "-1" is still a number, so the answer is the one for a missing window and not the one
        // for a bad format.
        QTest::newRow("negative index") << u"image_screenshot_window"_s << u"PID:-1"_s << QString()
                                        << u"Window not found. Use host_list_windows to find valid window IDs."_s;
        QTest::newRow("no such app") << u"image_screenshot_window"_s << QString() << u"no such app"_s
                                     << u"App 'no such app' not found or not running."_s;
        QTest::newRow("neither") << u"image_screenshot_window"_s << QString() << QString()
                                 << u"Provide either window_id or app_name."_s;
        // The analysis tool words its refusals differently from the window tool, so the same
        // mistakes need rows of their own.
        QTest::newRow("analysis, bad index") << u"image_analyze_screenshot"_s << u"PID:7"_s << QString()
                                             << u"Failed to capture window screenshot."_s;
        QTest::newRow("analysis, bad form") << u"image_analyze_screenshot"_s << u"7"_s << QString()
                                            << u"Invalid window_id format."_s;
    }

    void refusesWindowsItCannotName()
    {
        QFETCH(QString, tool);
        QFETCH(QString, windowID);
        QFETCH(QString, appName);
        QFETCH(QString, answer);
        // Approval is given so that the error can only come from the tool's own checks and not
        // from a refusal.
        m_router->setApprover(std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce));
        QMap<QString, QString> arguments{{u"query"_s, u"q"_s}};
        if (!windowID.isEmpty())
            arguments.insert(u"window_id"_s, windowID.replace(u"PID"_s, QString::number(m_pid)));
        if (!appName.isEmpty())
            arguments.insert(u"app_name"_s, appName);
        const ToolResultPayload result = run(tool, arguments);
        QVERIFY(result.isError);
        QCOMPARE(result.content, answer);
        QVERIFY(m_images->saved.isEmpty());
    }

    // By name, the first window of the app whose name holds the text.
    void capturesAnAppByName()
    {
        m_router->setApprover(std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce));
        // The lower-case text must match "Capture Test App", so the search has to ignore case.
        const ToolResultPayload result = run(u"image_screenshot_window"_s, {{u"app_name"_s, u"capture test"_s}});
        QVERIFY2(!result.isError, qPrintable(result.content));
        QImage image;
        QVERIFY(image.loadFromData(m_images->saved.last().second, "PNG"));
        QCOMPARE(image.size(), QSize(360, 220));
    }

private:
    ToolResultPayload run(const QString& tool, const QMap<QString, QString>& arguments = {})
    {
        // Blocks until the router's coroutine finishes, for at most 30 seconds, so tests can read
        // the result and the saved images directly afterwards.
        return awaitTask(m_router->execute(toolCall(tool, textArguments(arguments), u"call-"_s + tool)), 30000);
    }

    XvfbDesktop m_desktop;
    XvfbTestApp m_window;
    qint32 m_pid = 0;
    quint64 m_xWindow = 0;
    // The router points into these settings and the app into the state below. Members are
    // destroyed in reverse order, so both must stay declared before their users.
    TestSettings m_settings;
    VMState m_state;
    std::shared_ptr<KeptImages> m_images;
    std::shared_ptr<VMImageApp> m_imageApp;
    std::unique_ptr<AssistantToolRouter> m_router;
};

// The .moc include that follows is needed because a Q_OBJECT class is defined in a source file;
// without it the class's meta-object code is missing at link time.
TOVIMBLE_TEST(ImageScreenshotTest)
#include "ImageScreenshotTest.moc"
