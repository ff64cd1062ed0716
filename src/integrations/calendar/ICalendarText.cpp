/*
 * Converts between CalendarEvent values and iCalendar text through libical. Writing builds a
 * calendar holding one event, serializes the tree and frees it; reading parses the text, visits
 * the events found at the root or directly below it, and keeps those with a UID and a start. Times
 * cross in both directions as whole seconds since the epoch, so both sides meet in UTC.
 */
#include "integrations/calendar/CalendarEvent.h"

#include <QTimeZone>

#include <libical/ical.h>

namespace ICalendarText {

namespace {

icaltimetype utcTime(const QDateTime& when)
{
    // The 0 marks the value as a date with a time, not a date alone. Milliseconds are dropped.
    return icaltime_from_timet_with_zone(when.toSecsSinceEpoch(), 0, icaltimezone_get_utc_timezone());
}

QDateTime fromICalTime(icaltimetype time)
{
    // A missing property arrives as a null time and leaves as an invalid QDateTime, which toEvents
    // tests for.
    if (icaltime_is_null_time(time))
        return {};
    // A date alone counts from midnight UTC; a floating time as UTC too.
    const icaltimezone* zone = time.zone ? time.zone : icaltimezone_get_utc_timezone();
    return QDateTime::fromSecsSinceEpoch(icaltime_as_timet_with_zone(time, zone), QTimeZone::utc());
}

QString text(const char* value)
{
    return value ? QString::fromUtf8(value) : QString();
}

}  // namespace

QByteArray fromEvent(const CalendarEvent& event)
{
    // Each add call hands the child to its parent, so freeing the calendar at the end releases the
    // whole tree.
    icalcomponent* calendar = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
    icalcomponent_add_property(calendar, icalproperty_new_version("2.0"));
    icalcomponent_add_property(calendar, icalproperty_new_prodid("-//Tovimble//Calendar//EN"));
    icalcomponent* vevent = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    icalcomponent_add_property(vevent, icalproperty_new_uid(event.uid.toUtf8().constData()));
    icalcomponent_add_property(vevent, icalproperty_new_dtstamp(utcTime(QDateTime::currentDateTimeUtc())));
    icalcomponent_add_property(vevent, icalproperty_new_summary(event.title.toUtf8().constData()));
    icalcomponent_add_property(vevent, icalproperty_new_dtstart(utcTime(event.start)));
    icalcomponent_add_property(vevent, icalproperty_new_dtend(utcTime(event.end)));
    if (!event.notes.isEmpty())
        icalcomponent_add_property(vevent, icalproperty_new_description(event.notes.toUtf8().constData()));
    if (!event.location.isEmpty())
        icalcomponent_add_property(vevent, icalproperty_new_location(event.location.toUtf8().constData()));
    icalcomponent_add_component(calendar, vevent);
    // The _r form returns a buffer the caller owns; QByteArray copies it before it is freed.
    char* written = icalcomponent_as_ical_string_r(calendar);
    QByteArray out(written);
    icalmemory_free_buffer(written);
    icalcomponent_free(calendar);
    return out;
}

QList<CalendarEvent> toEvents(const QByteArray& text_, const QString& calendarName)
{
    QList<CalendarEvent> out;
    icalcomponent* root = icalparser_parse_string(text_.constData());
    if (!root)
        return out;
    auto read = [&](icalcomponent* vevent) {
        CalendarEvent event;
        event.calendar = calendarName;
        event.uid = text(icalcomponent_get_uid(vevent));
        event.title = text(icalcomponent_get_summary(vevent));
        event.notes = text(icalcomponent_get_description(vevent));
        event.location = text(icalcomponent_get_location(vevent));
        event.start = fromICalTime(icalcomponent_get_dtstart(vevent));
        event.end = fromICalTime(icalcomponent_get_dtend(vevent));
        // An event without an end gets zero length: start 09:00 gives end 09:00.
        if (!event.end.isValid())
            event.end = event.start;
        if (event.start.isValid() && !event.uid.isEmpty())
            out << event;
    };
    // Text without a VCALENDAR wrapper can parse to a bare event, which has no event children to
    // loop over.
    if (icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT) {
        read(root);
    } else {
        for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); c;
             c = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT))
            read(c);
    }
    icalcomponent_free(root);
    return out;
}

}  // namespace ICalendarText
