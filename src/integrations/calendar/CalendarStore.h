#pragma once

#include "core/CancelToken.h"
#include "core/ComponentError.h"
#include "integrations/calendar/CalendarEvent.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

class QNetworkAccessManager;

enum class CalendarStoreErrorCode { notFound, unknownCalendar, failed, full };

class CalendarStoreError : public ComponentError<CalendarStoreErrorCode> {
public:
    using ComponentError::ComponentError;
};

// Where the calendar tools keep events: our own iCalendar files, or a
// CalDAV calendar the person named. Events are found by their UID.
class CalendarStore {
public:
    virtual ~CalendarStore() = default;

    virtual QCoro::Task<QStringList> calendars() = 0;
    // Where a new event goes when no calendar is named.
    virtual QString defaultCalendar() const = 0;
    // Events of every calendar that overlap [from, to), sorted by start.
    virtual QCoro::Task<QList<CalendarEvent>> events(QDateTime from, QDateTime to) = 0;
    virtual QCoro::Task<std::optional<CalendarEvent>> find(QString uid) = 0;
    // Creates or replaces the event (by UID) in its calendar, which must exist.
    virtual QCoro::Task<void> save(CalendarEvent event) = 0;
    virtual QCoro::Task<void> remove(CalendarEvent event) = 0;
};

// One folder per calendar, one "<uid>.ics" file per event, under `root`
// (normally v2/Calendars); the calendar "Calendar" exists from the start.
class LocalCalendarStore : public CalendarStore {
public:
    // What the calendar tools' calls may make the folder hold, whoever
    // sends them (guest root answers for a block): so many events, each
    // file of so many bytes. Every listing reads every event: a new event
    // past the count, or an event whose file would be larger, is refused.
    struct Limits {
        int events = 5000;
        qsizetype eventBytes = 64 << 10;
    };

    explicit LocalCalendarStore(QString root);

    const Limits& limits() const { return m_limits; }
    void setLimits(const Limits& limits) { m_limits = limits; }

    QCoro::Task<QStringList> calendars() override;
    QString defaultCalendar() const override { return QStringLiteral("Calendar"); }
    QCoro::Task<QList<CalendarEvent>> events(QDateTime from, QDateTime to) override;
    QCoro::Task<std::optional<CalendarEvent>> find(QString uid) override;
    QCoro::Task<void> save(CalendarEvent event) override;
    QCoro::Task<void> remove(CalendarEvent event) override;

    // A name usable as a folder: no separators, dots alone or control
    // characters.
    static bool isUsableCalendarName(const QString& name);

private:
    QList<CalendarEvent> readAll() const;
    QString eventPath(const QString& calendar, const QString& uid) const;

    QString m_root;
    Limits m_limits;
};

// One calendar collection on a CalDAV server (RFC 4791), with Basic
// authentication. Events are fetched with calendar-query REPORTs and
// written with PUT and DELETE on their own resources.
class CalDAVCalendarStore : public CalendarStore {
public:
    CalDAVCalendarStore(QNetworkAccessManager* session, QUrl collection, QString username, QString password);

    QCoro::Task<QStringList> calendars() override;
    QString defaultCalendar() const override;
    QCoro::Task<QList<CalendarEvent>> events(QDateTime from, QDateTime to) override;
    QCoro::Task<std::optional<CalendarEvent>> find(QString uid) override;
    QCoro::Task<void> save(CalendarEvent event) override;
    QCoro::Task<void> remove(CalendarEvent event) override;

private:
    QCoro::Task<QList<CalendarEvent>> report(QByteArray filter);
    QCoro::Task<int> send(QByteArray method, QUrl url, QByteArray body, QByteArray contentType, QByteArray depth,
                          QByteArray* answer = nullptr);
    QUrl resourceURL(const QString& uid) const;

    QPointer<QNetworkAccessManager> m_session;
    QUrl m_collection;
    QString m_username;
    QString m_password;
    QHash<QString, QUrl> m_hrefs;  // where each event lives, by UID
};
