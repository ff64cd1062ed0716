#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// One event of the calendar store, as the calendar tools see it.
struct CalendarEvent {
    QString uid;       // the iCalendar UID; the tools' event identifier
    QString calendar;  // the calendar's name
    QString title;
    QDateTime start;  // UTC
    QDateTime end;    // UTC
    QString notes;
    QString location;

    bool operator==(const CalendarEvent&) const = default;
};

// iCalendar text of one event and back (libical). A VEVENT without a
// start is read with nothing; times with a TZID are turned into UTC.
namespace ICalendarText {
QByteArray fromEvent(const CalendarEvent& event);
// Every VEVENT of a VCALENDAR (or a bare VEVENT).
QList<CalendarEvent> toEvents(const QByteArray& text, const QString& calendar);
}  // namespace ICalendarText
