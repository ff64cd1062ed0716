/*
 * Carries out the agent's host_* tool calls by handing each one to HostControlService and turning
 * the outcome into a text payload. One table describes the tools to the model, a second gives
 * their activity labels and a third, in execute, maps the same names to handler methods, so a new
 * tool needs an entry in all three. A handler reads its arguments, refuses when a required one is
 * missing, tests approval where the tool is tied to an app or to scripts, and then calls the
 * service. A HostControlError thrown by the service ends in the handler as an error result. Window
 * titles and accessibility texts are escaped on their way into the answer.
 */
#include "hostcontrol/HostControlToolProvider.h"

#include "core/RedactedPreview.h"
#include "core/Saturating.h"

#include "hostcontrol/HostControlService.h"

#include <QTextBoundaryFinder>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// One tool as the model is told about it. Parameters carry no type, because toolDefinitions
// declares each of them as a string.
struct HostToolRow {
    QString name;
    QString description;
    QList<std::pair<QString, QString>> parameters;  // name, description
    // Names out of parameters. One that is missing here is optional, as `app` is for
    // host_list_windows.
    QStringList required;
};

// Built on the first call and shared from then on. The order of the rows is the order in which the
// tools are offered. The parameter names must match the keys the handlers read from
// call.arguments, or a call made exactly as described is answered with a missing parameter.
const QList<HostToolRow>& hostToolRows()
{
    static const QList<HostToolRow> rows = {
        {u"host_list_apps"_s,
         u"List the user's currently running desktop applications (apps with a window on screen and a desktop "
         "file). Returns the app ID (its desktop-file id), name, PID, and whether the app has the keyboard focus. "
         "Use this to discover which apps the user has open before driving them."_s,
         {},
         {}},
        {u"host_list_windows"_s,
         u"List desktop windows for one app (or every app if `app` is omitted). Returns a window ID, title, and "
         "frame. The window ID is required by host_read_window and host_click. Pass `app` as an app ID like "
         "'org.gnome.TextEditor.desktop' or the user-visible name."_s,
         {{u"app"_s, u"App ID or human name of the app. Optional — lists every app's windows if omitted."_s}},
         {}},
        {u"host_read_window"_s,
         u"Dump the accessibility tree of a desktop window as a flat outline. Each row has a `path` index "
         "('0/2/1') that host_click accepts. Use this to find the button, link, or text field you need to interact "
         "with."_s,
         {{u"windowID"_s, u"Window ID returned by host_list_windows."_s}},
         {u"windowID"_s}},
        {u"host_click"_s,
         u"Click an element inside a desktop window. Pass the windowID from host_list_windows and the element_path "
         "from host_read_window. Tries the element's press action first, then a synthetic mouse click as a "
         "fallback."_s,
         {{u"windowID"_s, u"Window ID returned by host_list_windows."_s},
          {u"element_path"_s,
           u"Index path of the accessible element to click (e.g. '0/2/1'), from host_read_window."_s}},
         {u"windowID"_s, u"element_path"_s}},
        {u"host_type"_s,
         u"Type text into the currently focused text field on the user's desktop. Use this AFTER host_click has "
         "put focus on the right field. Typing is refused unless the focused window belongs to an approved app."_s,
         {{u"text"_s, u"Text to type into the focused field."_s}},
         {u"text"_s}},
        {u"host_applescript"_s,
         u"Check an AppleScript against the safety rules. Scripts cannot run on this system (Linux): the answer "
         "says why a script would be refused, or that scripts are not available."_s,
         {{u"script"_s, u"AppleScript source code to check."_s}},
         {u"script"_s}},
        {u"host_open_url"_s,
         u"Open an http or https URL in the user's default browser."_s,
         {{u"url"_s, u"Absolute URL to open (http:// or https:// only)."_s}},
         {u"url"_s}},
        {u"host_open_file"_s,
         u"Open a file on the user's computer with its default application. Use absolute paths or paths starting "
         "with ~. Programs, scripts and .desktop launchers are refused."_s,
         {{u"path"_s, u"Absolute file path on the user's computer (tilde expansion is supported)."_s}},
         {u"path"_s}},
    };
    return rows;
}

// Keeps the call's id on each answer, so the caller can match the two. Nothing is marked as
// cached, since the handlers ask the service anew for each call.
ToolResultPayload result(const ToolCall& call, const QString& content, bool isError)
{
    ToolResultPayload payload;
    payload.toolCallID = call.id;
    payload.content = content;
    payload.isError = isError;
    payload.cached = false;
    return payload;
}

// Quotes, backslashes and line breaks written as escapes, so a text from
// another app reads as one quoted value on one line.
QString escaped(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        // The backslash has to be doubled as well. Otherwise a text that holds a backslash and an
        // n would look the same as one with a real line break.
        case u'\\': out += u"\\\\"_s; break;
        case u'"': out += u"\\\""_s; break;
        case u'\n': out += u"\\n"_s; break;
        case u'\r': out += u"\\r"_s; break;
        case u'\t': out += u"\\t"_s; break;
        default:
            if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line
                || c.category() == QChar::Separator_Paragraph) {
                out += u"\\u"_s + QString::number(c.unicode(), 16).rightJustified(4, u'0');
            } else {
                out += c;
            }
        }
    }
    return out;
}

// NaN and the infinities have no whole number and give 0. Other values go through saturatingInt64,
// because a plain cast of a double beyond the integer range is undefined in C++.
QString wholeNumber(double value)
{
    if (!std::isfinite(value))
        return u"0"_s;
    return QString::number(saturatingInt64(value));
}

// Counts grapheme clusters rather than UTF-16 units, so an emoji built from several units counts
// once. The finder starts at 0 and gives -1 past the end: "ab" stops at 1 and 2, which makes 2,
// and an empty text makes 0.
qsizetype perceivedCharacters(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() >= 0)
        ++count;
    return count;
}

}  // namespace

// The service is not owned. The QPointer turns null when it is destroyed, which execute tests
// before each call.
HostControlToolProvider::HostControlToolProvider(HostControlService* service) : m_service(service) {}

QStringList HostControlToolProvider::providedToolNames() const
{
    QStringList names;
    for (const HostToolRow& tool : hostToolRows())
        names.append(tool.name);
    return names;
}

// Leaves the outer shape to toolDefinition, so the same rows serve whichever format the caller
// asks for.
QList<QJsonObject> HostControlToolProvider::toolDefinitions(ToolDefinitionFormat format) const
{
    QList<QJsonObject> definitions;
    for (const HostToolRow& tool : hostToolRows()) {
        QJsonObject properties;
        for (const auto& [name, description] : tool.parameters)
            properties.insert(name, schemaProperty(u"string"_s, description));
        definitions.append(toolDefinition(format, tool.name, tool.description, objectSchema(properties, tool.required)));
    }
    return definitions;
}

QString HostControlToolProvider::activityLabel(const QString& toolName)
{
    static const QHash<QString, QString> labels = {
        {u"host_list_apps"_s, u"Listing your desktop apps"_s},
        {u"host_list_windows"_s, u"Listing desktop windows"_s},
        {u"host_read_window"_s, u"Reading window contents"_s},
        {u"host_click"_s, u"Clicking in your desktop app"_s},
        {u"host_type"_s, u"Typing in your desktop app"_s},
        {u"host_applescript"_s, u"Checking an AppleScript"_s},
        {u"host_open_url"_s, u"Opening a URL on your computer"_s},
        {u"host_open_file"_s, u"Opening a file on your computer"_s},
    };
    // A name without a label is shown as it stands, so the result is empty only for an empty name.
    return labels.value(toolName, toolName);
}

// A node at depth 2 with path 0/2/1, role "button" and title "OK" that can be clicked gives four
// spaces, then [0/2/1] button "OK" [clickable]. The path is written unchanged because host_click
// takes it back in that form.
QString HostControlToolProvider::outlineRow(const HostAXNode& node)
{
    QString line = QString(int(node.depth) * 2, u' ') + u'[' + node.path + u"] "_s + escaped(node.role);
    // A missing title or value leaves its part out, while an empty one still shows as a pair of
    // quotes.
    if (node.title)
        line += u" \""_s + escaped(*node.title) + u'"';
    if (node.value)
        line += u" = \""_s + escaped(*node.value) + u'"';
    if (node.isClickable)
        line += u" [clickable]"_s;
    return line;
}

// Puts the id first, as the other tools need it back: 4711:0 — [Editor] notes.txt  800×600. An
// empty title is replaced by a marker, so the line keeps its shape.
QString HostControlToolProvider::windowLine(const HostWindow& window)
{
    return window.id + u" — ["_s + escaped(window.appName) + u"] "_s
        + (window.title.isEmpty() ? u"(no title)"_s : escaped(window.title)) + u"  "_s
        + wholeNumber(window.frame.width) + u"×"_s + wholeNumber(window.frame.height);
}

QString HostControlToolProvider::truncated(const QString& text)
{
    // Measured in UTF-16 units, without the marker: 6,000 pass unchanged and 6,001 are cut. The
    // cut goes by length and not by rows, so the last row can be incomplete.
    constexpr qsizetype kLimit = 6000;
    if (text.size() <= kLimit)
        return text;
    return RedactedPreview::left(text, kLimit) + u"\n…(truncated)"_s;
}

// Takes the call by value, so the coroutine holds its own copy and the reference given to the
// handler stays valid.
QCoro::Task<ToolResultPayload> HostControlToolProvider::execute(ToolCall call, CancelToken)
{
    // The handlers use m_service without testing it again, so this has to come before the
    // dispatch.
    if (!m_service)
        co_return result(call, u"Host control is not available."_s, true);
    using Handler = ToolResultPayload (HostControlToolProvider::*)(const ToolCall&) const;
    // The keys must cover the names in hostToolRows. A tool listed only there would be offered to
    // the model and then answered as unknown.
    static const QHash<QString, Handler> handlers = {
        {u"host_list_apps"_s, &HostControlToolProvider::listApps},
        {u"host_list_windows"_s, &HostControlToolProvider::listWindows},
        {u"host_read_window"_s, &HostControlToolProvider::readWindow},
        {u"host_click"_s, &HostControlToolProvider::click},
        {u"host_type"_s, &HostControlToolProvider::type},
        {u"host_applescript"_s, &HostControlToolProvider::runAppleScript},
        {u"host_open_url"_s, &HostControlToolProvider::openURL},
        {u"host_open_file"_s, &HostControlToolProvider::openFile},
    };
    const QString& name = call.name;
    // A name that is not in the hash yields a null member pointer, which ends in the unknown-tool
    // answer below.
    if (const Handler handler = handlers.value(name))
        co_return (this->*handler)(call);
    co_return result(call, u"Unknown host control tool: "_s + name, true);
}

// Works from the process half of the id: "4711:2" gives 4711, and the service is asked which app
// that process belongs to. A malformed id and a process without a listed app both give nothing,
// and the callers refuse in either case.
std::optional<QString> HostControlToolProvider::owningBundleID(const QString& windowID) const
{
    const auto parsed = HostControlService::parseWindowID(windowID);
    if (!parsed)
        return std::nullopt;
    return m_service->bundleIDForProcess(parsed->first);
}

ToolResultPayload HostControlToolProvider::listApps(const ToolCall& call) const
{
    // Asked first, so a session in which host control cannot work answers with the reason, as an
    // error, instead of a list.
    if (const std::optional<QString> reason = m_service->unavailableReason())
        return result(call, *reason, true);
    QStringList lines;
    // At most 80 apps keep the answer short. The service sorts by lower-cased name, so the ones
    // left out are those at the end of the alphabet.
    for (const HostApp& app : m_service->runningApps().mid(0, 80)) {
        lines.append(app.name + u" — "_s + app.bundleID + u" (pid "_s + QString::number(app.pid) + u')'
                     + (app.isActive ? u" [frontmost]"_s : QString()));
    }
    return result(call, lines.isEmpty() ? u"No regular apps running."_s : lines.join(u'\n'), false);
}

ToolResultPayload HostControlToolProvider::listWindows(const ToolCall& call) const
{
    std::optional<QString> filter;
    if (const std::optional<QString> app = textMember(call.arguments, u"app"_s)) {
        // A text with a dot, such as 'org.gnome.TextEditor.desktop', is taken as an app ID. One
        // without, such as 'Text Editor', is looked up by name among the running apps.
        if (app->contains(u'.'))
            filter = *app;
        else
            filter = m_service->bundleIDForName(*app);
    }
    // Approvals are kept by app ID, so this test has to follow the step from name to ID.
    if (filter && !m_service->isApproved(*filter)) {
        return result(call,
                      u"Host control for "_s + *filter
                          + u" has not been approved. The user must approve this app in Settings → Tools → Host "
                            "Control before host_list_windows can read it."_s,
                      true);
    }
    QList<HostWindow> windows;
    try {
        windows = m_service->listWindows(filter);
    } catch (const HostControlError& error) {
        return result(call, u"Host control error: "_s + error.message(), true);
    }
    if (windows.isEmpty())
        return result(call, u"No windows found."_s, false);
    QStringList lines;
    // At most 60 windows go into the answer.
    for (const HostWindow& window : windows.mid(0, 60))
        lines.append(windowLine(window));
    return result(call, lines.join(u'\n'), false);
}

ToolResultPayload HostControlToolProvider::readWindow(const ToolCall& call) const
{
    const std::optional<QString> windowID = textMember(call.arguments, u"windowID"_s);
    if (!windowID)
        return result(call, u"Missing required parameter: windowID"_s, true);
    const std::optional<QString> owner = owningBundleID(*windowID);
    if (!owner)
        return result(call, u"Could not resolve owning app for window "_s + *windowID + u'.', true);
    if (!m_service->isApproved(*owner))
        return result(call, u"Host control for "_s + *owner + u" is not approved."_s, true);
    // The list is needed only for the descriptor that announce takes. An error here returns before
    // anything was announced, so there is nothing to withdraw.
    QList<HostWindow> windows;
    try {
        windows = m_service->listWindows(*owner);
    } catch (const HostControlError& error) {
        return result(call, u"Host control error: "_s + error.message(), true);
    }
    // When the id is not in the list, no window is announced, and the read below still decides
    // what the answer is.
    for (const HostWindow& window : windows) {
        if (window.id == *windowID) {
            m_service->announce(window);
            break;
        }
    }
    // Filled in both branches instead of returned from them, so that the closing announce runs
    // after a read that worked and after a HostControlError alike.
    ToolResultPayload payload;
    try {
        QStringList lines;
        for (const HostAXNode& node : m_service->readWindowTree(*windowID))
            lines.append(outlineRow(node));
        payload = result(call, truncated(lines.join(u'\n')), false);
    } catch (const HostControlError& error) {
        payload = result(call, u"Host control error: "_s + error.message(), true);
    }
    // Withdraws the announcement made above. Without it the border would stay on a window the
    // agent has finished reading.
    m_service->announce(std::nullopt);
    return payload;
}

ToolResultPayload HostControlToolProvider::click(const ToolCall& call) const
{
    const std::optional<QString> windowID = textMember(call.arguments, u"windowID"_s);
    const std::optional<QString> path = textMember(call.arguments, u"element_path"_s);
    if (!windowID || !path)
        return result(call, u"Missing windowID or element_path"_s, true);
    // A window without a known owner is refused with the same words as an unapproved app, and the
    // owner is read only after it is known to be set.
    const std::optional<QString> owner = owningBundleID(*windowID);
    if (!owner || !m_service->isApproved(*owner))
        return result(call, u"Host control for that window is not approved."_s, true);
    try {
        m_service->click(*windowID, *path);
    } catch (const HostControlError& error) {
        return result(call, u"Click failed: "_s + error.message(), true);
    }
    return result(call, u"Clicked "_s + *path + u" in window "_s + *windowID + u'.', false);
}

ToolResultPayload HostControlToolProvider::type(const ToolCall& call) const
{
    const std::optional<QString> text = textMember(call.arguments, u"text"_s);
    if (!text)
        return result(call, u"Missing 'text'"_s, true);
    // The service finds the focused window's app and types only into an
    // approved one: no focus, or an app without an id, fails closed.
    try {
        m_service->type(*text);
    } catch (const HostControlError& error) {
        return result(call, u"Type failed: "_s + error.message(), true);
    }
    // Counted as the person sees it: an e followed by a combining accent is one, and the answer is
    // "Typed 1 character."
    const qsizetype count = perceivedCharacters(*text);
    return result(call, u"Typed "_s + QString::number(count) + u" character"_s + (count == 1 ? u""_s : u"s"_s) + u'.',
                  false);
}

ToolResultPayload HostControlToolProvider::runAppleScript(const ToolCall& call) const
{
    const std::optional<QString> script = textMember(call.arguments, u"script"_s);
    if (!script)
        return result(call, u"Missing 'script'"_s, true);
    // The approval here is the fixed word "applescript", kept in the same set as the desktop-file
    // ids.
    if (!m_service->isApproved(u"applescript"_s)) {
        return result(call,
                      u"AppleScript execution is not approved. Add 'applescript' to Host Control approvals "
                      "(Settings → Tools → Host Control)."_s,
                      true);
    }
    // By the service's contract this call throws each time, so the answer comes from the catch.
    // The message is passed on without a prefix because it already is the full answer, either the
    // refusal or that scripts are not available.
    try {
        m_service->runAppleScript(*script);
    } catch (const HostControlError& error) {
        return result(call, error.message(), true);
    }
    return result(call, u"(no output)"_s, false);
}

// Tests only that an address was given. Which addresses may be opened is decided behind openURL,
// and a refusal comes back as the text of the error.
ToolResultPayload HostControlToolProvider::openURL(const ToolCall& call) const
{
    const std::optional<QString> url = textMember(call.arguments, u"url"_s);
    if (!url)
        return result(call, u"Missing 'url'"_s, true);
    try {
        m_service->openURL(*url);
    } catch (const HostControlError& error) {
        return result(call, error.message(), true);
    }
    return result(call, u"Opened "_s + *url + u" in the default browser."_s, false);
}

// Leaves the judgement of the path to the service as well. The answer repeats the path as the
// agent wrote it, with a ~ left unexpanded.
ToolResultPayload HostControlToolProvider::openFile(const ToolCall& call) const
{
    const std::optional<QString> path = textMember(call.arguments, u"path"_s);
    if (!path)
        return result(call, u"Missing 'path'"_s, true);
    try {
        m_service->openFile(*path);
    } catch (const HostControlError& error) {
        return result(call, error.message(), true);
    }
    return result(call, u"Opened "_s + *path + u'.', false);
}
