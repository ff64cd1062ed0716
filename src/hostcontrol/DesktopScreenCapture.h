#pragma once

#include "vm/apps/image/HostScreenCapture.h"

#include <memory>
#include <optional>

class X11Desktop;

// The image app's captures of the person's desktop. Under X11: the window
// manager's client list with each window's _NET_WM_PID (so "pid:index"
// counts a process's windows in that list's order), app names from their
// desktop files or window class, and the pixels read from the X server.
// Under Wayland no app may read another's windows: the whole screen goes
// through the desktop's screenshot portal, whose own dialog lets the person
// pick what to share, and single windows are refused with the reason.
// Main thread.
class DesktopScreenCapture : public HostScreenCapture {
public:
    DesktopScreenCapture();
    ~DesktopScreenCapture() override;

    QString screenUnavailableReason() const override;
    QString windowsUnavailableReason() const override;
    QCoro::Task<QImage> captureScreen() override;
    QList<HostCaptureWindow> windows() const override;
    QImage captureWindow(quint64 window) override;

    static bool isWaylandSession();

private:
    X11Desktop* desktop() const;

    mutable std::unique_ptr<X11Desktop> m_desktop;
    mutable std::optional<QString> m_problem;
};
