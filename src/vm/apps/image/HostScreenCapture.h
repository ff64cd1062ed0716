#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <qcoro/qcorotask.h>

// One top-level window of the person's desktop as the capture sees it.
struct HostCaptureWindow {
    quint64 window = 0;  // the display server's own id
    qint32 pid = 0;
    QString appName;
    QString title;
    QRect frame;
};

// What the image app's screenshot tools need of the person's desktop: the
// whole screen, the windows of a process in the window list's order (their
// "pid:index" ids count within it), the apps by name, and one window's
// pixels. Host control fills it in for the desktop session it finds.
// Main thread.
class HostScreenCapture {
public:
    virtual ~HostScreenCapture() = default;

    // Why nothing can be captured here; empty when the screen can be.
    virtual QString screenUnavailableReason() const = 0;
    // Why single windows cannot be captured here; empty when they can.
    virtual QString windowsUnavailableReason() const = 0;

    // The whole screen; a null image when none came back. It may wait for
    // the person (a desktop portal's dialog).
    virtual QCoro::Task<QImage> captureScreen() = 0;
    // Every app window on screen, in the window list's order.
    virtual QList<HostCaptureWindow> windows() const = 0;
    // One window at its own bounds; a null image when none came back.
    virtual QImage captureWindow(quint64 window) = 0;
};
