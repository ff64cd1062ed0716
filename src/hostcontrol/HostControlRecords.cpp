/*
 * Converts the host control records to and from JSON and builds the errors that host control
 * throws. Each toJson writes the keys its fromJson reads, so renaming a key means changing both.
 * Window and node frames go through HostRect's own pair. The error builders join a code with a
 * finished message, often one that tells the reader which call to repeat.
 */
#include "hostcontrol/HostControlRecords.h"

#include "core/JsonDecoding.h"

using namespace Qt::StringLiterals;

QJsonObject HostRect::toJson() const
{
    return {{u"x"_s, x}, {u"y"_s, y}, {u"width"_s, width}, {u"height"_s, height}};
}

HostRect HostRect::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    // The values fill the members by position, so their order must follow the declaration. All
    // four are doubles, so a swap would still compile and silently exchange them.
    return {r.number("x"_L1), r.number("y"_L1), r.number("width"_L1), r.number("height"_L1)};
}

QJsonObject HostApp::toJson() const
{
    return {{u"bundleID"_s, bundleID}, {u"name"_s, name}, {u"pid"_s, pid}, {u"isActive"_s, isActive}};
}

HostApp HostApp::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    // Also positional: the order is bundleID, name, pid, isActive, and the integer is narrowed to
    // pid's 32 bits.
    return {r.string("bundleID"_L1), r.string("name"_L1), qint32(r.integer("pid"_L1)), r.boolean("isActive"_L1)};
}

QJsonObject HostWindow::toJson() const
{
    return {{u"id"_s, id},       {u"pid"_s, pid},   {u"appName"_s, appName}, {u"title"_s, title},
            {u"frame"_s, frame.toJson()}, {u"isMain"_s, isMain}};
}

HostWindow HostWindow::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    return {r.string("id"_L1),    qint32(r.integer("pid"_L1)), r.string("appName"_L1), r.string("title"_L1),
            r.record<HostRect>("frame"_L1), r.boolean("isMain"_L1)};
}

QJsonObject HostAXNode::toJson() const
{
    QJsonObject json{{u"role"_s, role}, {u"path"_s, path}, {u"depth"_s, depth}, {u"isClickable"_s, isClickable}};
    // An absent title, value or frame leaves its key out. The test is on the optional and not on
    // the text, so a title holding an empty string is still written.
    if (title)
        json.insert(u"title"_s, *title);
    if (value)
        json.insert(u"value"_s, *value);
    if (frame)
        json.insert(u"frame"_s, frame->toJson());
    return json;
}

HostAXNode HostAXNode::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    // Filled by member name, so reordering HostAXNode's members does not disturb this reader.
    HostAXNode node;
    node.role = r.string("role"_L1);
    node.title = r.optionalString("title"_L1);
    node.value = r.optionalString("value"_L1);
    node.path = r.string("path"_L1);
    node.depth = r.integer("depth"_L1);
    node.frame = r.optionalRecord<HostRect>("frame"_L1);
    node.isClickable = r.boolean("isClickable"_L1);
    return node;
}

HostControlError HostControlError::appNotFound(const QString& bundleID)
{
    return {HostControlErrorCode::appNotFound, u"App not running: "_s + bundleID + u"."_s};
}

HostControlError HostControlError::windowNotFound(const QString& windowID)
{
    // Listing again helps because the id holds a position among the app's windows, which can shift
    // when one closes.
    return {HostControlErrorCode::windowNotFound,
            u"Window not found: "_s + windowID + u". Call host_list_windows again — the window may have closed."_s};
}

HostControlError HostControlError::elementNotFound(const QString& path)
{
    // The path is inserted as given. performClick adds a note to it, which yields "Element not
    // found at path 0/3 (no frame). Call host_read_window again" and so on.
    return {HostControlErrorCode::elementNotFound,
            u"Element not found at path "_s + path
                + u". Call host_read_window again — the accessibility tree may have changed."_s};
}

HostControlError HostControlError::appleScriptError(const QString& message)
{
    // No full stop is added here, so the message brings its own punctuation; focusRefused works
    // the same way.
    return {HostControlErrorCode::appleScriptError, u"AppleScript error: "_s + message};
}

HostControlError HostControlError::allowlistDenied(const QString& bundleID)
{
    return {HostControlErrorCode::allowlistDenied,
            u"Host control denied for "_s + bundleID + u". Approve it in Settings → Tools → Host Control."_s};
}

HostControlError HostControlError::axNotAvailable()
{
    return {HostControlErrorCode::axNotAvailable,
            u"Host control needs an X11 desktop session; this session has none (Wayland, or no display)."_s};
}

HostControlError HostControlError::permissionDenied()
{
    return {HostControlErrorCode::permissionDenied,
            u"The accessibility bus (AT-SPI) cannot be reached. Turn it on in Settings → Tools → Host Control, "
            "restart the app you want the agent to use, and retry."_s};
}

HostControlError HostControlError::focusRefused(const QString& reason)
{
    return {HostControlErrorCode::focusRefused, u"Typing refused: "_s + reason};
}

HostControlError HostControlError::pointCovered(const QString& path)
{
    // Raised when the accessible action did not work and the window under the element's centre
    // does not belong to the same process.
    return {HostControlErrorCode::pointCovered,
            u"Click refused at path "_s + path
                + u": the element could not be pressed, and another window covers its place on screen."_s};
}
