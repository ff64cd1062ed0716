/*
 * Captures the whole screen or single windows, choosing between the screenshot portal and the X
 * server by session type. Window listing, window grabs and X11 screen grabs share one lazily
 * opened X11Desktop. Failures surface as a null image or an empty list; the two reason methods
 * supply the matching text.
 */
#include "hostcontrol/DesktopScreenCapture.h"

#include "hostcontrol/DesktopEntryIndex.h"
#include "hostcontrol/PortalScreenshot.h"
#include "hostcontrol/X11Desktop.h"

using namespace Qt::StringLiterals;

DesktopScreenCapture::DesktopScreenCapture() = default;

// Defined here, where X11Desktop is a complete type, because the unique_ptr member needs that to
// delete it.
DesktopScreenCapture::~DesktopScreenCapture() = default;

bool DesktopScreenCapture::isWaylandSession()
{
    // Either sign is enough, so an X server reachable inside a Wayland session does not count as
    // X11.
    return qgetenv("XDG_SESSION_TYPE") == "wayland" || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

X11Desktop* DesktopScreenCapture::desktop() const
{
    // Opening is tried once per object. A failure is kept in m_problem, so later calls return null
    // without another attempt.
    if (!m_desktop && !m_problem) {
        QString whyNot;
        m_desktop = X11Desktop::open(&whyNot);
        if (!m_desktop)
            m_problem = whyNot;
    }
    return m_desktop.get();
}

QString DesktopScreenCapture::screenUnavailableReason() const
{
    // Under Wayland the portal answers, or says why not, when it is asked.
    if (isWaylandSession())
        return {};
    if (!desktop())
        return u"screen capture needs an X11 session ("_s + m_problem.value_or(QString()) + u')';
    return {};
}

QString DesktopScreenCapture::windowsUnavailableReason() const
{
    if (isWaylandSession())
        return u"Capturing one window by its process is not offered under Wayland: no app may read another "
               "app's windows there. Use image_screenshot instead."_s;
    if (!desktop())
        return u"Window capture needs an X11 session ("_s + m_problem.value_or(QString()) + u")."_s;
    return {};
}

QCoro::Task<QImage> DesktopScreenCapture::captureScreen()
{
    if (isWaylandSession()) {
        // The portal lives in the coroutine's frame and so outlasts the suspension at co_await.
        PortalScreenshot portal;
        auto taking = portal.take();
        const QImage shared = co_await taking;
        co_return shared;
    }
    X11Desktop* x11 = desktop();
    const QImage screen = x11 ? x11->grabScreen() : QImage();
    co_return screen;
}

QList<HostCaptureWindow> DesktopScreenCapture::windows() const
{
    X11Desktop* x11 = desktop();
    if (!x11 || isWaylandSession())
        return {};
    // Built once per call and shared by all clients, since building it reads the desktop files.
    const DesktopEntryIndex index;
    QList<HostCaptureWindow> result;
    for (const X11Desktop::Client& client : x11->clients()) {
        HostCaptureWindow window;
        window.window = client.window;
        window.pid = client.pid;
        window.title = client.title;
        const std::optional<DesktopEntryIndex::Entry> entry = index.match(client.resName, client.resClass);
        // Without a matching entry, or with a nameless one, the window class serves as the app
        // name.
        window.appName = entry && !entry->name.isEmpty() ? entry->name : client.resClass;
        window.frame = QRect(int(client.frame.x), int(client.frame.y), int(client.frame.width), int(client.frame.height));
        result.append(window);
    }
    return result;
}

QImage DesktopScreenCapture::captureWindow(quint64 window)
{
    X11Desktop* x11 = desktop();
    return x11 && !isWaylandSession() ? x11->grab(window) : QImage();
}
