#pragma once

#include "hostcontrol/HostControlRecords.h"

#include <QImage>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// Our one connection to the X display for host control: the top-level
// windows of the apps (the window manager's client list, or the mapped
// top-level windows when no window manager runs), the keyboard focus, the
// window under a point, and synthetic clicks and key presses through the
// XTest extension, and the pixels of the screen or one window (through our
// own connection, so it works whatever Qt platform the process runs on).
// Main thread only.
class X11Desktop {
public:
    struct Client {
        quint64 window = 0;
        qint32 pid = 0;        // 0 when the window names none
        QString resName;       // WM_CLASS, instance part
        QString resClass;      // WM_CLASS, class part
        QString title;
        HostRect frame;
        bool operator==(const Client&) const = default;
    };

    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // Opens the display named by DISPLAY; none, with the reason, when there
    // is no X11 session or it lacks the XTest extension.
    static std::unique_ptr<X11Desktop> open(QString* whyNot = nullptr);

    // Top-level app windows, bottom to top.
    QList<Client> clients() const;
    // The top-level window that holds the keyboard focus.
    std::optional<Client> focusedClient() const;
    // The top-level window that is on screen at the point.
    std::optional<Client> clientAt(double x, double y) const;
    // Where a window is on screen now; none once it is gone or unmapped.
    std::optional<HostRect> frameOf(quint64 window) const;

    // The pixels of a window (the root: the whole screen) at its own
    // bounds, as the server holds them; a null image when it is gone or
    // unmapped.
    QImage grab(quint64 window) const;
    QImage grabScreen() const;

    // A left click at the point.
    bool click(double x, double y);
    // Posts one key press and release per Unicode scalar; characters the
    // keyboard map lacks go on spare key codes.
    bool typeText(const QString& text);

private:
    struct Impl;
    explicit X11Desktop(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};
