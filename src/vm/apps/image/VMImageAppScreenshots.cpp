// The screenshot tools of the image app. The router has asked the person
// before any of them runs (their permission is restricted, asked anew for
// every call); each capture is then said on the desktop.
#include "vm/apps/image/VMImageApp.h"

#include "vm/desktop/VMState.h"

#include <QBuffer>

using namespace Qt::StringLiterals;

namespace {

// The call's id goes back with the answer, on success and on failure alike, so that the reply can
// be matched to its request.
ToolResultPayload screenshotAnswer(const ToolCall& call, QString content, bool isError = false)
{
    return ToolResultPayload{call.id, std::move(content), isError, false};
}

// Encodes the image in memory. An empty array is the failure signal, also for a null image, and
// both callers test for it before they save anything.
QByteArray pngBytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return {};
    return bytes;
}

// Gives width and height in real pixels, so a capture 1920 wide and 1080 high reads "1920x1080".
QString pixelSize(const QImage& image)
{
    return QString::number(image.width()) + u'x' + QString::number(image.height());
}

}  // namespace

// Gives the phrase for what a call reaches outside the workspace, or nothing when the tool stays
// inside it. The window tool counts as a window capture even when it carries just an app_name. Any
// other tool counts as one when it has a window_id, the same test by which analyzeScreenshot
// chooses between window and screen. If the two tests drift apart, the words no longer match what
// is captured.
std::optional<QString> VMImageApp::reachPastWorkspace(const ToolCall& call) const
{
    if (staysInWorkspace(call.name))
        return std::nullopt;
    const bool window = call.name == "image_screenshot_window"_L1 || textMember(call.arguments, u"window_id"_s);
    return window ? u"captures a window of this computer's desktop"_s : u"captures this computer's whole screen"_s;
}

// Splits "pid:index" and converts the first half alone. "1234:2" gives 1234 and "2", while "1234:"
// has one piece left after empty ones are dropped and is refused. "1234:abc" passes here, because
// the index stays text until windowByID converts it, where it counts as a window not found and not
// as a bad format.
std::optional<std::pair<qint32, QString>> VMImageApp::parseWindowID(const QString& windowID)
{
    const QStringList pieces = windowID.split(u':', Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return std::nullopt;
    bool ok = false;
    const qint32 pid = pieces.first().toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return std::pair{pid, pieces.last()};
}

// Resolves an id to a window by counting among the windows of that process, in the order the
// capturer lists them. With windows of processes 7, 9 and 9, "9:1" is the third entry and "9:2" is
// not found. An id must therefore be made by counting in that same order. The caller has to check
// m_screenCapture first, since it is dereferenced here without a test.
VMImageApp::WindowChoice VMImageApp::windowByID(const QString& windowID, const QString& invalidFormat,
                                                const QString& notFound) const
{
    const auto parsed = parseWindowID(windowID);
    if (!parsed)
        return {std::nullopt, invalidFormat};
    QList<HostCaptureWindow> ofProcess;
    for (const HostCaptureWindow& window : m_screenCapture->windows()) {
        if (window.pid == parsed->first)
            ofProcess.append(window);
    }
    bool ok = false;
    const int index = parsed->second.toInt(&ok, 10);
    // The conversion result is tested first, because a failed toInt leaves 0, which would
    // otherwise pick the first window. The range test keeps at() within the list.
    if (!ok || index < 0 || index >= ofProcess.size())
        return {std::nullopt, notFound};
    return {ofProcess.at(index), QString()};
}

// Matches part of the name without regard to case, so "edit" finds "Text Editor". The first listed
// match with a window handle wins. Windows without an app name are skipped, as they can be reached
// by id alone.
VMImageApp::WindowChoice VMImageApp::windowByApp(const QString& appName) const
{
    bool appRuns = false;
    for (const HostCaptureWindow& window : m_screenCapture->windows()) {
        if (window.appName.isEmpty() || !window.appName.contains(appName, Qt::CaseInsensitive))
            continue;
        // Noted before the handle is tested, so that an app that is listed without a usable window
        // gets a different error from one that is not listed at all.
        appRuns = true;
        if (window.window != 0)
            return {window, QString()};
    }
    if (!appRuns)
        return {std::nullopt, u"App '"_s + appName + u"' not found or not running."_s};
    return {std::nullopt, u"No visible windows for '"_s + appName + u"'."_s};
}

// Stores the encoded bytes under the prefix and posts the notice, for plain screenshots and
// analyses alike. The arguments are taken by value because the coroutine may be suspended while
// the image is being saved. The result carries either a path or an error, and callers test the
// error first.
QCoro::Task<VMImageApp::SavedImage> VMImageApp::saveCapture(QString prefix, QByteArray png, QImage capture, QString what)
{
    QPointer<VMImageApp> self(this);
    auto saving = saveImage(prefix, png);
    SavedImage saved = co_await saving;
    // The app can be destroyed during the wait, and from then on no member may be touched. The
    // error returned here also makes both callers leave before they use members of their own.
    if (!self)
        co_return SavedImage{QString(), u"the app has closed"_s};
    // The person sees what was taken, saved or not.
    if (m_vmState) {
        m_vmState->postNotification(appID(), u"Screenshot taken"_s,
                                    u"Captured "_s + what + u" ("_s + pixelSize(capture) + u" pixels)"_s
                                        + (saved.path.isEmpty() ? u", not saved."_s : u" and saved it to "_s + saved.path + u'.'));
    }
    co_return saved;
}

// The shared end of takeScreenshot and screenshotWindow. Encoding comes first, so a capture that
// cannot become a PNG is neither saved nor notified.
QCoro::Task<ToolResultPayload> VMImageApp::saveScreenshot(ToolCall call, QImage capture, QString what)
{
    const QByteArray png = pngBytes(capture);
    if (png.isEmpty())
        co_return screenshotAnswer(call, u"Failed to encode screenshot as PNG"_s, true);
    auto saving = saveCapture(u"screenshot"_s, png, capture, what);
    const SavedImage saved = co_await saving;
    if (!saved.error.isEmpty())
        co_return screenshotAnswer(call, u"Failed to save screenshot: "_s + saved.error, true);
    announceSaved(u"Screenshot captured"_s, saved.path);
    // The size is whole kilobytes, rounded down: 2047 bytes read as 1KB, and fewer than 1024 as
    // 0KB.
    co_return screenshotAnswer(call, u"Screenshot saved to "_s + saved.path + u" ("_s + QString::number(png.size() / 1024)
                                         + u"KB, "_s + pixelSize(capture) + u")"_s);
}

QCoro::Task<ToolResultPayload> VMImageApp::takeScreenshot(ToolCall call)
{
    QPointer<VMImageApp> self(this);
    if (!m_screenCapture)
        co_return screenshotAnswer(call, u"No screen available"_s, true);
    if (const QString why = m_screenCapture->screenUnavailableReason(); !why.isEmpty())
        co_return screenshotAnswer(call, u"No screen available: "_s + why, true);
    auto capturing = m_screenCapture->captureScreen();
    const QImage capture = co_await capturing;
    // Checked ahead of the image because saveScreenshot is a member call and needs a living app.
    if (!self)
        co_return screenshotAnswer(call, u"Screenshot capture failed"_s, true);
    if (capture.isNull())
        co_return screenshotAnswer(call, u"Screenshot capture failed"_s, true);
    auto saving = saveScreenshot(call, capture, u"the whole screen"_s);
    co_return co_await saving;
}

QCoro::Task<ToolResultPayload> VMImageApp::screenshotWindow(ToolCall call)
{
    const std::optional<QString> windowID = textMember(call.arguments, u"window_id"_s);
    const std::optional<QString> appName = textMember(call.arguments, u"app_name"_s);
    if (!windowID && !appName)
        co_return screenshotAnswer(call, u"Provide either window_id or app_name."_s, true);
    if (!m_screenCapture)
        co_return screenshotAnswer(call, u"Failed to capture window screenshot."_s, true);
    // Asked before the window list is searched, so that the caller gets the real reason and not a
    // misleading "not found".
    if (const QString why = m_screenCapture->windowsUnavailableReason(); !why.isEmpty())
        co_return screenshotAnswer(call, why, true);
    // A window id alone decides; a bad one never falls back to the name.
    const WindowChoice choice = windowID ? windowByID(*windowID, u"Invalid window_id format. Expected 'pid:index'."_s,
                                                      u"Window not found. Use host_list_windows to find valid window IDs."_s)
                                         : windowByApp(*appName);
    if (!choice.window)
        co_return screenshotAnswer(call, choice.error, true);
    // Nothing is awaited between looking up the window and capturing it, so the handle is used at
    // once and no guard on the app's lifetime is needed here.
    const QImage capture = m_screenCapture->captureWindow(choice.window->window);
    if (capture.isNull())
        co_return screenshotAnswer(call, u"Failed to capture window screenshot."_s, true);
    // A missing app name can only come from the window_id route, since windowByApp skips such
    // windows. The process number then stands in for it.
    const QString what = u"the window \""_s + choice.window->title + u"\" of "_s
        + (choice.window->appName.isEmpty() ? u"process "_s + QString::number(choice.window->pid) : choice.window->appName);
    auto saving = saveScreenshot(call, capture, what);
    co_return co_await saving;
}

// Captures and saves like the other tools, but does not examine the picture: the query is echoed
// in the answer and written to the activity log. A window_id selects one window, and without it
// the whole screen is taken.
QCoro::Task<ToolResultPayload> VMImageApp::analyzeScreenshot(ToolCall call)
{
    QPointer<VMImageApp> self(this);
    const std::optional<QString> query = textMember(call.arguments, u"query"_s);
    if (!query)
        co_return screenshotAnswer(call, u"Missing 'query' argument."_s, true);
    const std::optional<QString> windowID = textMember(call.arguments, u"window_id"_s);
    QImage capture;
    QString label;
    QString what;
    if (windowID) {
        // The format is settled here, so windowByID below can fail only by not finding the window,
        // which is why it gets the same text for both errors.
        if (!parseWindowID(*windowID))
            co_return screenshotAnswer(call, u"Invalid window_id format."_s, true);
        if (!m_screenCapture)
            co_return screenshotAnswer(call, u"Failed to capture window screenshot."_s, true);
        if (const QString why = m_screenCapture->windowsUnavailableReason(); !why.isEmpty())
            co_return screenshotAnswer(call, why, true);
        const QString failed = u"Failed to capture window screenshot."_s;
        const WindowChoice choice = windowByID(*windowID, failed, failed);
        if (!choice.window)
            co_return screenshotAnswer(call, choice.error, true);
        capture = m_screenCapture->captureWindow(choice.window->window);
        if (capture.isNull())
            co_return screenshotAnswer(call, failed, true);
        label = u"window "_s + *windowID;
        what = u"the window \""_s + choice.window->title + u"\" ("_s + *windowID + u")"_s;
    } else {
        if (!m_screenCapture || !m_screenCapture->screenUnavailableReason().isEmpty())
            co_return screenshotAnswer(call, u"Failed to capture screenshot."_s, true);
        auto capturing = m_screenCapture->captureScreen();
        capture = co_await capturing;
        // The order matters: self is tested before anything else, and the code after this branch
        // uses members again.
        if (!self || capture.isNull())
            co_return screenshotAnswer(call, u"Failed to capture screenshot."_s, true);
        label = u"full screen"_s;
        what = u"the whole screen"_s;
    }
    const QByteArray png = pngBytes(capture);
    if (png.isEmpty())
        co_return screenshotAnswer(call, u"Failed to encode screenshot."_s, true);
    auto saving = saveCapture(u"analysis"_s, png, capture, what);
    const SavedImage saved = co_await saving;
    // A capture that could not be saved is a failure, whichever road.
    if (!saved.error.isEmpty())
        co_return screenshotAnswer(call, u"Failed to save screenshot: "_s + saved.error, true);
    // Base64 turns 3 bytes into 4 characters, so a 3000-byte PNG gives 4000. The answer shows the
    // first 100 characters, which cover 75 bytes, and states the full count.
    const QString base64 = QString::fromLatin1(png.toBase64());
    const QString answer = u"Screenshot captured ("_s + label + u", "_s + pixelSize(capture) + u", "_s
        + QString::number(png.size() / 1024) + u"KB).\nSaved to: "_s + saved.path + u"\n\nQuery: "_s + *query
        + u"\n\n[IMAGE_BASE64_START]\n"_s + base64.left(100) + u"... (truncated — "_s + QString::number(base64.size())
        + u" chars total)\n[IMAGE_BASE64_END]\n\nNote: The screenshot has been captured and saved; no model has looked "
          "at it. image_describe reports its dimensions (path '"_s
        + saved.path + u"'), and the user can see it in the Preview app."_s;
    // This route does not go through announceSaved, so it refreshes the gallery and logs the new
    // file itself. Both happen after the error check, when the file is known to be saved.
    scheduleGalleryRefresh();
    if (m_vmState)
        m_vmState->logActivity(VMActivityKind::fileCreated, appID(), u"Screenshot analysis"_s, label + u": "_s + *query);
    co_return screenshotAnswer(call, answer);
}
