#pragma once

#include "core/ComponentError.h"

#include <QJsonObject>
#include <QMetaType>
#include <QString>

#include <optional>

// What host control learns about the person's desktop apps. Coordinates are
// screen pixels of the X display: origin at the top-left corner, y growing
// downwards (as the accessibility bus and X11 report them).

struct HostRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    QJsonObject toJson() const;
    static HostRect fromJson(const QJsonValue& json);
    bool operator==(const HostRect&) const = default;
};

// One running desktop app. Its identity is `bundleID`: the app's desktop-file
// id ("org.gnome.TextEditor.desktop"), which approvals key on.
struct HostApp {
    QString bundleID;
    QString name;  // the desktop file's name; the id when it has none
    qint32 pid = 0;
    bool isActive = false;  // owns the window with the keyboard focus

    QJsonObject toJson() const;
    static HostApp fromJson(const QJsonValue& json);
    bool operator==(const HostApp&) const = default;
};

// One window of an app. `id` is the process id, ":" and the window's index
// among the app's accessible windows ("812:0"); "812:focused" for the focused
// window.
struct HostWindow {
    QString id;
    qint32 pid = 0;
    QString appName;
    QString title;
    HostRect frame;
    bool isMain = false;

    QJsonObject toJson() const;
    static HostWindow fromJson(const QJsonValue& json);
    bool operator==(const HostWindow&) const = default;
};

// One row of a window's accessible tree, depth-first.
struct HostAXNode {
    QString role;  // the accessibility role name ("push button"); "unknown" without one
    std::optional<QString> title;
    std::optional<QString> value;
    QString path;  // "0" for the window, then "/"-separated child indexes
    qint64 depth = 0;
    std::optional<HostRect> frame;
    bool isClickable = false;

    QJsonObject toJson() const;
    static HostAXNode fromJson(const QJsonValue& json);
    bool operator==(const HostAXNode&) const = default;
};

Q_DECLARE_METATYPE(std::optional<HostWindow>)

enum class HostControlErrorCode {
    appNotFound,
    windowNotFound,
    elementNotFound,
    appleScriptError,
    allowlistDenied,
    axNotAvailable,
    permissionDenied,
    focusRefused,
    pointCovered,
    openRefused,
};

class HostControlError : public ComponentError<HostControlErrorCode> {
public:
    using ComponentError::ComponentError;

    static HostControlError appNotFound(const QString& bundleID);
    static HostControlError windowNotFound(const QString& windowID);
    static HostControlError elementNotFound(const QString& path);
    static HostControlError appleScriptError(const QString& message);
    static HostControlError allowlistDenied(const QString& bundleID);
    // No X11 session (Wayland, or no display at all).
    static HostControlError axNotAvailable();
    // The accessibility bus cannot be reached.
    static HostControlError permissionDenied();
    // Typing found the keyboard focus somewhere it may not type.
    static HostControlError focusRefused(const QString& reason);
    // The fallback click's point is covered by another app's window.
    static HostControlError pointCovered(const QString& path);
    // Opening a URL or a file was refused; the text is the reason alone.
    static HostControlError openRefused(const QString& message) { return {HostControlErrorCode::openRefused, message}; }
};
