/*
 * Answers the agent's calendar tool calls against a calendar store and turns each outcome into a
 * text payload that carries the call's id. execute is the gate: it asks for consent, obtains the
 * store and hands a copy of the call to run, which picks a branch by tool name. run reads
 * arguments through calendarText and parseDateTime, checks them before it saves or removes
 * anything, and prints events with formatEvent. parseDateTime yields UTC and isoUTC prints UTC, so
 * a time or id taken from one answer can go into the next call.
 */
#include "integrations/tools/CalendarToolProvider.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <QUuid>

#include <cmath>

namespace {

// Both limits cap the printed lines, not the count in the heading: with 80 events in range
// calendar_list says "Events (80):" and prints 50.
constexpr int kListShown = 50;
constexpr int kSearchShown = 30;
const QString kInvalidDate = QStringLiteral("Invalid date format. Use ISO 8601 (e.g. 2025-01-15T09:00:00Z)");

// Nothing comes back both for an absent argument and for one of another kind, so a number given as
// "title" counts as missing. An empty string is still a value; that is how calendar_update can
// clear notes or a location.
std::optional<QString> calendarText(const ToolCall& call, const QString& name)
{
    const auto it = call.arguments.constFind(name);
    if (it == call.arguments.constEnd() || it->kind() != ToolValue::Kind::string)
        return std::nullopt;
    return it->stringPayload();
}

// isError defaults to false, so a failing branch has to pass true itself. An empty search or range
// is a normal answer, not an error.
ToolResultPayload calendarResult(const ToolCall& call, QString content, bool isError = false)
{
    return ToolResultPayload{call.id, std::move(content), isError, false};
}

// The conversion comes first so that Qt writes the trailing "Z"; a local time printed with
// Qt::ISODate has no zone, and parseDateTime would refuse it when the agent sends it back.
// Fractions of a second are dropped.
QString isoUTC(const QDateTime& when)
{
    return when.toUTC().toString(Qt::ISODate);
}

}  // namespace

// Either callable may be empty: execute takes an empty `allowed` as a refusal and an empty store
// source as a calendar that cannot be opened.
CalendarToolProvider::CalendarToolProvider(StoreSource store, std::function<bool()> allowed)
    : m_store(std::move(store)), m_allowed(std::move(allowed))
{
}

// These names must agree with the comparisons in run, the definitions and the labels; a name
// listed here alone would end in "Unknown tool".
QStringList CalendarToolProvider::providedToolNames() const
{
    return {QStringLiteral("calendar_list"), QStringLiteral("calendar_create"), QStringLiteral("calendar_update"),
            QStringLiteral("calendar_delete"), QStringLiteral("calendar_search")};
}

QList<QJsonObject> CalendarToolProvider::toolDefinitions(ToolDefinitionFormat format) const
{
    // Some descriptions hold a dash outside ASCII, hence fromUtf8 rather than a Latin-1
    // conversion.
    auto text = [](const char* description) {
        return schemaProperty(QStringLiteral("string"), QString::fromUtf8(description));
    };
    // The second list given to objectSchema names the arguments run insists on, and run tests them
    // again itself. The defaults told to the agent here (now, 7 days, 30 days) are set in run, so
    // a change there needs a change of these texts.
    return {
        toolDefinition(format, QStringLiteral("calendar_list"),
                       QStringLiteral("List calendar events in a date range. Returns title, start, end, location, "
                                      "calendar and id."),
                       objectSchema({{QStringLiteral("start"),
                                      text("Start date in ISO 8601 format (e.g. 2025-01-15T09:00:00Z). Defaults to now.")},
                                     {QStringLiteral("end"), text("End date in ISO 8601 format. Defaults to 7 days from start.")},
                                     {QStringLiteral("calendar"),
                                      text("Calendar name to filter. Optional \u2014 lists all calendars if omitted.")}})),
        toolDefinition(format, QStringLiteral("calendar_create"), QStringLiteral("Create a new calendar event."),
                       objectSchema({{QStringLiteral("title"), text("Event title")},
                                     {QStringLiteral("start"), text("Start date/time in ISO 8601")},
                                     {QStringLiteral("end"), text("End date/time in ISO 8601")},
                                     {QStringLiteral("notes"), text("Event notes/description. Optional.")},
                                     {QStringLiteral("location"), text("Event location. Optional.")},
                                     {QStringLiteral("calendar"),
                                      text("Calendar name to add to. Optional \u2014 uses default calendar.")}},
                                    {QStringLiteral("title"), QStringLiteral("start"), QStringLiteral("end")})),
        toolDefinition(format, QStringLiteral("calendar_update"),
                       QStringLiteral("Update an existing calendar event by event ID."),
                       objectSchema({{QStringLiteral("eventID"), text("The event identifier")},
                                     {QStringLiteral("title"), text("New title. Optional.")},
                                     {QStringLiteral("start"), text("New start date/time in ISO 8601. Optional.")},
                                     {QStringLiteral("end"), text("New end date/time in ISO 8601. Optional.")},
                                     {QStringLiteral("notes"), text("New notes. Optional.")},
                                     {QStringLiteral("location"), text("New location. Optional.")}},
                                    {QStringLiteral("eventID")})),
        toolDefinition(format, QStringLiteral("calendar_delete"), QStringLiteral("Delete a calendar event by event ID."),
                       objectSchema({{QStringLiteral("eventID"), text("The event identifier to delete")}},
                                    {QStringLiteral("eventID")})),
        toolDefinition(format, QStringLiteral("calendar_search"), QStringLiteral("Search calendar events by keyword."),
                       objectSchema({{QStringLiteral("query"), text("Search query to match against event titles and notes")},
                                     {QStringLiteral("days"),
                                      schemaProperty(QStringLiteral("integer"),
                                                     QStringLiteral("Number of days to search (past and future). "
                                                                    "Default: 30"))}},
                                    {QStringLiteral("query")})),
    };
}

// The table is built once, on first use. A name it does not know is shown as it is.
QString CalendarToolProvider::activityLabel(const QString& toolName)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("calendar_list"), QStringLiteral("Listing calendar events")},
        {QStringLiteral("calendar_create"), QStringLiteral("Creating calendar event")},
        {QStringLiteral("calendar_update"), QStringLiteral("Updating calendar event")},
        {QStringLiteral("calendar_delete"), QStringLiteral("Deleting calendar event")},
        {QStringLiteral("calendar_search"), QStringLiteral("Searching calendar")},
    };
    return labels.value(toolName, toolName);
}

// The pattern settles the form and Qt settles whether the date exists: "2025-02-30T09:00:00Z"
// passes the first test and fails the second. "2025-01-15T11:00:00+02:00" comes back as 09:00 UTC.
std::optional<QDateTime> CalendarToolProvider::parseDateTime(const QString& text)
{
    // Qt's own ISO parser also takes a date alone or a time without zone and reads it as local
    // time. Demanding seconds and a zone here keeps the machine's time zone from shifting an event
    // unnoticed.
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?(Z|[+-]\\d{2}:\\d{2})$"));
    const QString trimmed = text.trimmed();
    if (!form.match(trimmed).hasMatch())
        return std::nullopt;
    const QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed.toUTC();
}

// Location is the one part left out when empty; an empty title becomes "Untitled", so the line
// still starts with something to read.
QString CalendarToolProvider::formatEvent(const CalendarEvent& event)
{
    QString line = QStringLiteral("- ") + (event.title.isEmpty() ? QStringLiteral("Untitled") : event.title) +
                   QStringLiteral(" | ") + isoUTC(event.start) + QStringLiteral(" \u2014 ") + isoUTC(event.end);
    if (!event.location.isEmpty())
        line += QStringLiteral(" | ") + event.location;
    line += QStringLiteral(" | calendar: ") + event.calendar + QStringLiteral(" | id: ") + event.uid;
    // One event must stay one line, because run joins events with line feeds. Replacing in the
    // finished line covers title, location and calendar at once: "Lunch\nBob" prints as "Lunch
    // Bob".
    return line.replace(QLatin1Char('\n'), QLatin1Char(' '));
}

// Consent is tested before the store source is called, so a refused call does not even open the
// calendar.
QCoro::Task<ToolResultPayload> CalendarToolProvider::execute(ToolCall call, CancelToken)
{
    if (!m_allowed || !m_allowed())
        co_return calendarResult(call, kRefused, true);
    // The coroutine holds its own shared pointer, which keeps the store alive across the
    // suspensions below even if the source hands out another one meanwhile.
    std::shared_ptr<CalendarStore> store = m_store ? m_store() : nullptr;
    if (!store)
        co_return calendarResult(call, QStringLiteral("The calendar cannot be opened: check Settings > Tools > Calendar."),
                                 true);
    // The co_await has to stand inside the try: a failure in run surfaces where its task is
    // awaited, so a task passed on without awaiting would bypass both handlers.
    try {
        // A copy: the failures below answer the same call, with its id.
        co_return co_await run(call, std::move(store));
    } catch (const CalendarStoreError& error) {
        // The store's own error type supplies a QString message; other exceptions offer just
        // what(), which is decoded as UTF-8.
        co_return calendarResult(call, QStringLiteral("Calendar error: ") + error.message(), true);
    } catch (const std::exception& error) {
        co_return calendarResult(call, QStringLiteral("Calendar error: ") + QString::fromUtf8(error.what()), true);
    }
}

// The call is taken by value so that it lives in the coroutine frame; `name` and the lambda below
// refer to it across every co_await.
QCoro::Task<ToolResultPayload> CalendarToolProvider::run(ToolCall call, std::shared_ptr<CalendarStore> store)
{
    const QString& name = call.name;
    // A date argument: absent, or it must parse.
    auto dateArgument = [&call](const QString& key, std::optional<QDateTime>* out) {
        // True means absent or parsed, false means present but unreadable. An absent argument
        // leaves *out empty, which lets calendar_list fill in a default and calendar_update keep
        // the old value.
        const std::optional<QString> text = calendarText(call, key);
        if (!text)
            return true;
        *out = parseDateTime(*text);
        return out->has_value();
    };

    if (name == QLatin1String("calendar_list")) {
        std::optional<QDateTime> start, end;
        if (!dateArgument(QStringLiteral("start"), &start) || !dateArgument(QStringLiteral("end"), &end))
            co_return calendarResult(call, kInvalidDate, true);
        // The default end counts from the chosen start, not from now: a start of
        // 2025-01-15T09:00:00Z alone gives an end of 2025-01-22T09:00:00Z.
        const QDateTime from = start.value_or(QDateTime::currentDateTimeUtc());
        const QDateTime to = end.value_or(from.addSecs(7 * 86400));
        // Equal times pass. An end in the past without a start is refused here too, since the
        // start then defaults to now.
        if (to < from)
            co_return calendarResult(call, QStringLiteral("'end' lies before 'start'."), true);
        QList<CalendarEvent> events = co_await store->events(from, to);
        // The filter looks for part of a name and ignores case, so "work" keeps both "Work" and
        // "Homework". calendar_create is stricter and wants the exact name.
        if (const std::optional<QString> calendar = calendarText(call, QStringLiteral("calendar"))) {
            QList<CalendarEvent> kept;
            for (const CalendarEvent& event : events) {
                if (event.calendar.contains(*calendar, Qt::CaseInsensitive))
                    kept << event;
            }
            events = kept;
        }
        if (events.isEmpty())
            co_return calendarResult(call, QStringLiteral("No events found in the given range."));
        QStringList lines;
        for (const CalendarEvent& event : events.mid(0, kListShown))
            lines << formatEvent(event);
        // The number counts the events left after the calendar filter, which tells the agent that
        // some are not printed when it exceeds the lines below.
        co_return calendarResult(call, QStringLiteral("Events (%1):\n").arg(events.size()) + lines.join(QLatin1Char('\n')));
    }

    if (name == QLatin1String("calendar_create")) {
        const std::optional<QString> title = calendarText(call, QStringLiteral("title"));
        const std::optional<QString> startText = calendarText(call, QStringLiteral("start"));
        const std::optional<QString> endText = calendarText(call, QStringLiteral("end"));
        // This tests presence, not content: an empty title passes and is later printed as
        // "Untitled", while an empty date fails the parse below.
        if (!title || !startText || !endText)
            co_return calendarResult(call, QStringLiteral("Missing required arguments: title, start, end"), true);
        const std::optional<QDateTime> start = parseDateTime(*startText);
        const std::optional<QDateTime> end = parseDateTime(*endText);
        if (!start || !end)
            co_return calendarResult(call, kInvalidDate, true);
        // Start and end may be equal, which gives an event of no length.
        if (*end < *start)
            co_return calendarResult(call, QStringLiteral("The event must not end before it starts."), true);
        CalendarEvent event;
        // The id is made here, not by the store, so the answer can name it and a later
        // calendar_update or calendar_delete can find the event.
        event.uid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        event.title = *title;
        event.start = *start;
        event.end = *end;
        event.notes = calendarText(call, QStringLiteral("notes")).value_or(QString());
        event.location = calendarText(call, QStringLiteral("location")).value_or(QString());
        event.calendar = store->defaultCalendar();
        if (const std::optional<QString> calendar = calendarText(call, QStringLiteral("calendar"))) {
            // The name must match exactly, case included: "work" is refused where the store has
            // "Work". The refusal lists the existing names so that the next call can pick one, and
            // it comes before save, so nothing has been written.
            const QStringList names = co_await store->calendars();
            if (!names.contains(*calendar))
                co_return calendarResult(call,
                                         QStringLiteral("No calendar named \"%1\". Calendars: %2")
                                             .arg(*calendar, names.join(QStringLiteral(", "))),
                                         true);
            event.calendar = *calendar;
        }
        // A failed save throws to execute, so the answer below is reached only when the store
        // accepted the event.
        co_await store->save(event);
        co_return calendarResult(call, QStringLiteral("Event created: %1 (id: %2)").arg(event.title, event.uid));
    }

    // Update and delete share the id check and the lookup, so an unknown id gets the same answer
    // from both.
    if (name == QLatin1String("calendar_update") || name == QLatin1String("calendar_delete")) {
        const std::optional<QString> id = calendarText(call, QStringLiteral("eventID"));
        if (!id || id->trimmed().isEmpty())
            co_return calendarResult(call, QStringLiteral("Missing 'eventID'"), true);
        std::optional<CalendarEvent> found = co_await store->find(id->trimmed());
        if (!found)
            co_return calendarResult(call, QStringLiteral("Event not found"), true);
        if (name == QLatin1String("calendar_delete")) {
            co_await store->remove(*found);
            co_return calendarResult(call, QStringLiteral("Event deleted."));
        }
        std::optional<QDateTime> start, end;
        // Both dates are tried before answering, so one reply can name both faulty arguments: "not
        // changed: start, end".
        QStringList bad;
        if (!dateArgument(QStringLiteral("start"), &start))
            bad << QStringLiteral("start");
        if (!dateArgument(QStringLiteral("end"), &end))
            bad << QStringLiteral("end");
        if (!bad.isEmpty())
            co_return calendarResult(call,
                                     kInvalidDate + QStringLiteral(" \u2014 not changed: ") + bad.join(QStringLiteral(", ")),
                                     true);
        // Changes go into a copy, and an absent argument leaves its field as the store had it.
        // Until save below, the stored event is untouched.
        CalendarEvent event = *found;
        if (const auto title = calendarText(call, QStringLiteral("title")))
            event.title = *title;
        if (start)
            event.start = *start;
        if (end)
            event.end = *end;
        if (const auto notes = calendarText(call, QStringLiteral("notes")))
            event.notes = *notes;
        if (const auto location = calendarText(call, QStringLiteral("location")))
            event.location = *location;
        // The order is tested after merging, because one new time can clash with an old one:
        // moving just the start of a 09:00 to 10:00 event to 11:00 is refused although the
        // argument itself is sound.
        if (event.end < event.start)
            co_return calendarResult(call, QStringLiteral("The event must not end before it starts; nothing was changed."),
                                     true);
        co_await store->save(event);
        co_return calendarResult(call, QStringLiteral("Event updated: ") +
                                           (event.title.isEmpty() ? QStringLiteral("Untitled") : event.title));
    }

    if (name == QLatin1String("calendar_search")) {
        const std::optional<QString> query = calendarText(call, QStringLiteral("query"));
        if (!query)
            co_return calendarResult(call, QStringLiteral("Missing 'query' argument"), true);
        qint64 days = 30;
        const auto it = call.arguments.constFind(QStringLiteral("days"));
        // A "days" value that is not a number, such as the text "7", is passed over and the
        // default of 30 holds.
        if (it != call.arguments.constEnd() && it->kind() == ToolValue::Kind::number) {
            // The range is tested while the value is still a double, since converting NaN or a
            // huge number to an integer is undefined. Fractions are cut off afterwards: 2.9
            // searches 2 days.
            const double given = it->numberPayload();
            if (!std::isfinite(given) || given < 0 || given > 3650)
                co_return calendarResult(call, QStringLiteral("'days' must be a number from 0 to 3650"), true);
            days = qint64(given);
        }
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The window runs both ways from now, so 30 days span 60 in all. `days` is a qint64, which
        // keeps the seconds (up to 3650 * 86400 = 315360000) from overflowing when negated or
        // multiplied.
        const QList<CalendarEvent> events = co_await store->events(now.addSecs(-days * 86400), now.addSecs(days * 86400));
        QList<CalendarEvent> kept;
        for (const CalendarEvent& event : events) {
            // A hit in any one of the three fields is enough, and the query is taken as plain
            // text, not as a pattern.
            if (event.title.contains(*query, Qt::CaseInsensitive) || event.notes.contains(*query, Qt::CaseInsensitive) ||
                event.location.contains(*query, Qt::CaseInsensitive))
                kept << event;
        }
        if (kept.isEmpty())
            co_return calendarResult(call, QStringLiteral("No events matching '%1'.").arg(*query));
        QStringList lines;
        for (const CalendarEvent& event : kept.mid(0, kSearchShown))
            lines << formatEvent(event);
        co_return calendarResult(call, QStringLiteral("Results (%1):\n").arg(kept.size()) + lines.join(QLatin1Char('\n')));
    }

    // Reached when no branch above matched; each of them ends in its own co_return.
    co_return calendarResult(call, QStringLiteral("Unknown tool: ") + name, true);
}
