/*
 * Turns a desktop session and the records inside it into JSON and back. Writing starts at
 * VMSession::toJson, which asks the nested records for their own objects; reading starts at
 * VMSession::fromJson and goes down the same tree through a JsonObjectReader. Enums are stored as
 * texts from tables that serve both directions, dates and UUIDs as text. An unknown enum text
 * raises a decoding error, which leaves the whole read without a session instead of filling in a
 * default.
 */
#include "vm/desktop/VMSession.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace {

// The texts are part of the stored format: changing one makes sessions saved with the old text
// unreadable. A new enum value needs a row and a larger array size, since too many rows do not
// compile.
constexpr std::array<EnumName<VMWindowState>, 3> kWindowStateNames{{
    {VMWindowState::normal, "normal"},
    {VMWindowState::minimized, "minimized"},
    {VMWindowState::maximized, "maximized"},
}};

constexpr std::array<EnumName<VMDesktopConfig::DockPosition>, 2> kDockPositionNames{{
    {VMDesktopConfig::DockPosition::bottom, "bottom"},
    {VMDesktopConfig::DockPosition::left, "left"},
}};

// Rows are matched by value, not by position, so their order is free. The texts are lower case
// with underscores, unlike the camel-case keys of the objects.
constexpr std::array<EnumName<VMActivityKind>, 11> kActivityKindJsonNames{{
    {VMActivityKind::appOpened, "app_opened"},
    {VMActivityKind::appClosed, "app_closed"},
    {VMActivityKind::fileCreated, "file_created"},
    {VMActivityKind::fileModified, "file_modified"},
    {VMActivityKind::fileDeleted, "file_deleted"},
    {VMActivityKind::toolCalled, "tool_called"},
    {VMActivityKind::toolResult, "tool_result"},
    {VMActivityKind::userAction, "user_action"},
    {VMActivityKind::agentAction, "agent_action"},
    {VMActivityKind::notification, "notification"},
    {VMActivityKind::error, "error"},
}};

// A required key holding one of a table's texts.
template <class E, std::size_t N>
E sessionEnumValue(const JsonObjectReader& reader, QLatin1StringView key, const std::array<EnumName<E>, N>& names)
{
    // The text is kept so that the error can quote it: a window state of "hidden" is reported as
    // unknown value "hidden" under the key "state".
    const QString text = reader.string(key);
    if (const std::optional<E> value = enumFromText(names, text))
        return *value;
    throw reader.error(JsonDecodeError::Code::dataCorrupted, key, u"unknown value \"%1\""_s.arg(text));
}

// Reading counterpart of isoDateString, which the toJson functions use; both have to agree on the
// format.
QDateTime sessionDate(const JsonObjectReader& reader, QLatin1StringView key)
{
    return reader.date(key, parseIsoDate);
}

// Keeps the order of the list. An empty list becomes an empty array, so its key is still written.
template <class T, class Encode>
QJsonArray sessionJsonArray(const QList<T>& list, Encode encode)
{
    QJsonArray array;
    for (const T& element : list)
        array.append(encode(element));
    return array;
}

// For element types decoded by a free function, such as VMActivityEntry; types with a static
// fromJson go through reader.list instead.
template <class T, class Decode>
QList<T> decodeSessionList(const JsonObjectReader& reader, QLatin1StringView key, Decode decode)
{
    const QJsonArray array = reader.array(key);
    QList<T> list;
    list.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        // The two nested scopes give an error its place: a bad third entry of activityLog is
        // reported under that key and index 2. The exception ends the loop, so a partly filled
        // list is never returned.
        list.append(decodingUnder(QString(key), [&] {
            return decodingUnder(jsonIndexComponent(i), [&] { return decode(array.at(i)); });
        }));
    }
    return list;
}

} // namespace

QString toString(VMWindowState state)
{
    return enumText(kWindowStateNames, state);
}

// An unknown text gives no value here; sessionEnumValue is the variant that throws.
std::optional<VMWindowState> vmWindowStateFromString(QStringView text)
{
    return enumFromText(kWindowStateNames, text);
}

QString toString(VMDesktopConfig::DockPosition position)
{
    return enumText(kDockPositionNames, position);
}

std::optional<VMDesktopConfig::DockPosition> vmDockPositionFromString(QStringView text)
{
    return enumFromText(kDockPositionNames, text);
}

QString vmActivityKindJsonName(VMActivityKind kind)
{
    return enumText(kActivityKindJsonNames, kind);
}

std::optional<VMActivityKind> vmActivityKindFromJsonName(QStringView text)
{
    return enumFromText(kActivityKindJsonNames, text);
}

QJsonObject VMWindowFrame::toJson() const
{
    return {{u"x"_s, x}, {u"y"_s, y}, {u"width"_s, width}, {u"height"_s, height}};
}

VMWindowFrame VMWindowFrame::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    // The values are assigned by position. All four are numbers, so a swapped pair would still
    // compile and quietly distort the window.
    return {reader.number("x"_L1), reader.number("y"_L1), reader.number("width"_L1), reader.number("height"_L1)};
}

QJsonObject VMWindow::toJson() const
{
    return {
        {u"id"_s, uuidText(id)},
        {u"appID"_s, appID},
        {u"title"_s, title},
        {u"frame"_s, frame.toJson()},
        {u"state"_s, toString(state)},
        {u"isActive"_s, isActive},
        {u"zIndex"_s, zIndex},
        {u"openedAt"_s, isoDateString(openedAt)},
    };
}

VMWindow VMWindow::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    // The local window is filled key by key and returned only at the end; an exception on the way
    // discards it.
    VMWindow window;
    window.id = reader.uuid("id"_L1);
    window.appID = reader.string("appID"_L1);
    window.title = reader.string("title"_L1);
    window.frame = reader.record<VMWindowFrame>("frame"_L1);
    window.state = sessionEnumValue(reader, "state"_L1, kWindowStateNames);
    window.isActive = reader.boolean("isActive"_L1);
    window.zIndex = reader.integer("zIndex"_L1);
    window.openedAt = sessionDate(reader, "openedAt"_L1);
    return window;
}

QJsonObject VMDesktopConfig::toJson() const
{
    return {
        {u"dockPosition"_s, toString(dockPosition)},
        {u"dockAutoHide"_s, dockAutoHide},
        {u"showDesktopIcons"_s, showDesktopIcons},
        {u"wallpaperColorHex"_s, wallpaperColorHex},
    };
}

VMDesktopConfig VMDesktopConfig::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    VMDesktopConfig config;
    config.dockPosition = sessionEnumValue(reader, "dockPosition"_L1, kDockPositionNames);
    config.dockAutoHide = reader.boolean("dockAutoHide"_L1);
    config.showDesktopIcons = reader.boolean("showDesktopIcons"_L1);
    config.wallpaperColorHex = reader.string("wallpaperColorHex"_L1);
    return config;
}

QJsonObject VMClipboard::toJson() const
{
    return {{u"text"_s, text}, {u"updatedAt"_s, isoDateString(updatedAt)}, {u"source"_s, source}};
}

VMClipboard VMClipboard::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    // Elements of a braced list are evaluated from left to right, so with several bad keys the
    // first one listed is the one reported.
    return {reader.string("text"_L1), sessionDate(reader, "updatedAt"_L1), reader.string("source"_L1)};
}

QJsonObject VMNotification::toJson() const
{
    return {
        {u"id"_s, uuidText(id)},
        {u"appID"_s, appID},
        {u"title"_s, title},
        {u"body"_s, body},
        {u"timestamp"_s, isoDateString(timestamp)},
        {u"isRead"_s, isRead},
    };
}

VMNotification VMNotification::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    // appID, title and body are neighbouring strings filled by position; their order has to follow
    // the member order of VMNotification, as the compiler would not notice an exchange.
    return {reader.uuid("id"_L1),   reader.string("appID"_L1),       reader.string("title"_L1),
            reader.string("body"_L1), sessionDate(reader, "timestamp"_L1), reader.boolean("isRead"_L1)};
}

QJsonObject vmAgentStateToJson(const VMAgentState& state)
{
    QJsonObject object{
        {u"status"_s, toString(state.status)},
        {u"currentTask"_s, state.currentTask},
        {u"progress"_s, state.progress},
        {u"lastUpdated"_s, isoDateString(state.lastUpdated)},
    };
    // Optional members are left out when they have no value, not written as null;
    // vmAgentStateFromJson reads them back with the optional readers.
    if (state.currentAppID)
        object.insert(u"currentAppID"_s, *state.currentAppID);
    if (state.currentFilePath)
        object.insert(u"currentFilePath"_s, *state.currentFilePath);
    return object;
}

VMAgentState vmAgentStateFromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    VMAgentState state;
    const QString status = reader.string("status"_L1);
    // The status texts come from toString and vmAgentStatusFromString, not from a table above, so
    // sessionEnumValue cannot be used. The error is built by hand in the same form.
    const std::optional<VMAgentStatus> parsed = vmAgentStatusFromString(status);
    if (!parsed)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "status"_L1, u"unknown value \"%1\""_s.arg(status));
    state.status = *parsed;
    state.currentTask = reader.string("currentTask"_L1);
    state.currentAppID = reader.optionalString("currentAppID"_L1);
    state.currentFilePath = reader.optionalString("currentFilePath"_L1);
    state.progress = reader.number("progress"_L1);
    state.lastUpdated = sessionDate(reader, "lastUpdated"_L1);
    return state;
}

QJsonObject vmActivityEntryToJson(const VMActivityEntry& entry)
{
    // The required members are written unconditionally; appID and conversationID are added below
    // only if set.
    QJsonObject object{
        {u"id"_s, uuidText(entry.id)},
        {u"kind"_s, vmActivityKindJsonName(entry.kind)},
        {u"title"_s, entry.title},
        {u"detail"_s, entry.detail},
        {u"timestamp"_s, isoDateString(entry.timestamp)},
    };
    if (entry.appID)
        object.insert(u"appID"_s, *entry.appID);
    if (entry.conversationID)
        object.insert(u"conversationID"_s, uuidText(*entry.conversationID));
    return object;
}

VMActivityEntry vmActivityEntryFromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    VMActivityEntry entry;
    entry.id = reader.uuid("id"_L1);
    entry.kind = sessionEnumValue(reader, "kind"_L1, kActivityKindJsonNames);
    entry.appID = reader.optionalString("appID"_L1);
    entry.title = reader.string("title"_L1);
    entry.detail = reader.string("detail"_L1);
    entry.timestamp = sessionDate(reader, "timestamp"_L1);
    // Stored as UUID text, hence the optional UUID reader here where appID uses the one for
    // strings.
    entry.conversationID = reader.optionalUuid("conversationID"_L1);
    return entry;
}

// Creates an empty session under a fresh id; members not set here keep their defaults.
VMSession VMSession::makeNew()
{
    // The clock is read once, so all four timestamps are equal and a new session has updatedAt
    // equal to createdAt.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    VMSession session;
    session.id = QUuid::createUuid();
    session.clipboard.updatedAt = now;
    session.agentState.lastUpdated = now;
    session.createdAt = now;
    session.updatedAt = now;
    return session;
}

QJsonObject VMSession::toJson() const
{
    return {
        {u"id"_s, uuidText(id)},
        {u"openWindows"_s, sessionJsonArray(openWindows, [](const VMWindow& window) { return window.toJson(); })},
        {u"clipboard"_s, clipboard.toJson()},
        {u"agentState"_s, vmAgentStateToJson(agentState)},
        {u"desktopConfig"_s, desktopConfig.toJson()},
        {u"activityLog"_s, sessionJsonArray(activityLog, vmActivityEntryToJson)},
        {u"notifications"_s, sessionJsonArray(notifications, [](const VMNotification& note) { return note.toJson(); })},
        {u"createdAt"_s, isoDateString(createdAt)},
        {u"updatedAt"_s, isoDateString(updatedAt)},
    };
}

VMSession VMSession::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    VMSession session;
    session.id = reader.uuid("id"_L1);
    session.openWindows = reader.list<VMWindow>("openWindows"_L1);
    session.clipboard = reader.record<VMClipboard>("clipboard"_L1);
    const QJsonObject agentState = reader.jsonObject("agentState"_L1);
    // VMAgentState is decoded by a free function, so its object is fetched first and the key is
    // added to errors by hand; a bad status then names agentState as its parent.
    session.agentState = decodingUnder(u"agentState"_s, [&] { return vmAgentStateFromJson(agentState); });
    session.desktopConfig = reader.record<VMDesktopConfig>("desktopConfig"_L1);
    session.activityLog = decodeSessionList<VMActivityEntry>(reader, "activityLog"_L1, vmActivityEntryFromJson);
    session.notifications = reader.list<VMNotification>("notifications"_L1);
    session.createdAt = sessionDate(reader, "createdAt"_L1);
    // Both times are restored as stored; loading a session does not count as an update.
    session.updatedAt = sessionDate(reader, "updatedAt"_L1);
    return session;
}
