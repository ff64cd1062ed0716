/*
 * Keeps calendar events behind one coroutine interface in two ways: as iCalendar files in folders
 * on disk, and as resources in a CalDAV collection. Both turn events into text and back through
 * ICalendarText, match them by UID and report failures as CalendarStoreError. The local store
 * holds no cache: its lookups, and a save that passes the first checks, read the whole tree again
 * through readAll. The CalDAV store sends its requests through send, and its queries also fill
 * m_hrefs, which later writes and deletions consult for an event's address.
 */
#include "integrations/calendar/CalendarStore.h"

#include "core/HttpRequest.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QXmlStreamReader>

namespace {

void sortByStart(QList<CalendarEvent>& events)
{
    // The UID breaks ties, so events that start together come out in the same order at each
    // listing, whatever order the files or the server gave them in.
    std::sort(events.begin(), events.end(), [](const CalendarEvent& a, const CalendarEvent& b) {
        return a.start != b.start ? a.start < b.start : a.uid < b.uid;
    });
}

bool overlaps(const CalendarEvent& event, const QDateTime& from, const QDateTime& to)
{
    // An event that does not end after it starts counts as one second long, or the strict
    // comparison below would lose it at the edge: 10:00 to 10:00 asked from 10:00 ends at 10:00:01
    // and is found. An event from 9:00 to 10:00 is not, since its end equals `from`.
    const QDateTime end = event.end > event.start ? event.end : event.start.addSecs(1);
    return event.start < to && end > from;
}

// A UID from outside as a file name: anything but letters, digits, "-",
// "_", "." and "@" hex-escaped, so no UID can leave its folder.
QString fileNameOf(const QString& uid)
{
    QString out;
    for (QChar c : uid) {
        // A dot is kept except in first place, so no name starts with one through its UID. "%" is
        // itself escaped, which keeps escapes distinct from plain text: "a/b" becomes
        // "a%002fb.ics", and "../x" becomes "%002e.%002fx.ics".
        if ((c.isLetterOrNumber() && c.unicode() < 0x80) || c == QLatin1Char('-') || c == QLatin1Char('_') ||
            c == QLatin1Char('@') || (c == QLatin1Char('.') && !out.isEmpty()))
            out += c;
        else
            out += QStringLiteral("%%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return out + QStringLiteral(".ics");
}

// An event's file whole, or a refusal that names it: one read in part
// would show an event that lost its end, or lose it, and say nothing.
// A file gone since it was listed was removed meanwhile: no text.
QByteArray eventFileText(const QString& path, const QString& shown, qsizetype bound)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!file.exists())
            return {};
        throw CalendarStoreError(CalendarStoreErrorCode::failed,
                                 QStringLiteral("the calendar file \"%1\" cannot be read: %2").arg(shown, file.errorString()));
    }
    // One byte past the bound at most: a file that grows meanwhile is refused too.
    const QByteArray bytes = file.read(bound + 1);
    // A failed read can return few bytes or none, which would pass the size check below, so the
    // error state has to be looked at as well.
    if (file.error() != QFileDevice::NoError)
        throw CalendarStoreError(CalendarStoreErrorCode::failed,
                                 QStringLiteral("the calendar file \"%1\" cannot be read: %2").arg(shown, file.errorString()));
    // A file of exactly `bound` bytes passes. With the default limit that is 65536 bytes; the read
    // above stops at 65537, enough to tell that a file is too large without loading it all.
    if (bytes.size() > bound)
        throw CalendarStoreError(CalendarStoreErrorCode::failed,
                                 QStringLiteral("the calendar file \"%1\" holds %2 bytes, and an event's file holds at "
                                                "most %3 bytes, so the calendar was not read. Move that file out of "
                                                "the calendar's folder.")
                                     .arg(shown)
                                     .arg(std::max<qint64>(file.size(), bytes.size()))
                                     .arg(bound));
    return bytes;
}

QString utcStamp(const QDateTime& when)
{
    // The form iCalendar and CalDAV use for UTC times: 14:30 at UTC+2 on 1 May 2024 gives
    // "20240501T123000Z". Fractions of a second are dropped.
    return when.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

}  // namespace

LocalCalendarStore::LocalCalendarStore(QString root) : m_root(std::move(root))
{
    // mkpath creates the root along with the default calendar's folder. save requires an existing
    // folder and does not make one, so the first event depends on this.
    QDir().mkpath(m_root + QLatin1Char('/') + defaultCalendar());
}

bool LocalCalendarStore::isUsableCalendarName(const QString& name)
{
    // The name becomes one path component below the root, so "." and ".." would point at the root
    // itself or its parent. The length is counted in UTF-16 units; exactly 100 is still accepted.
    if (name.trimmed().isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.size() > 100)
        return false;
    for (QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

QString LocalCalendarStore::eventPath(const QString& calendar, const QString& uid) const
{
    // Just the UID is escaped here. The calendar name enters the path as given, so it must already
    // be a plain folder name, as isUsableCalendarName checks.
    return m_root + QLatin1Char('/') + calendar + QLatin1Char('/') + fileNameOf(uid);
}

QCoro::Task<QStringList> LocalCalendarStore::calendars()
{
    QStringList names = QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    co_return names;
}

// Reads the whole tree in one pass. One file that is too large or unreadable makes it throw, and
// events, find and save fail with it instead of working on a partial list. The order inside a
// folder is whatever the file system gives, so callers that need an order must sort.
QList<CalendarEvent> LocalCalendarStore::readAll() const
{
    QList<CalendarEvent> out;
    for (const QString& calendar : QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        QDirIterator files(m_root + QLatin1Char('/') + calendar, {QStringLiteral("*.ics")}, QDir::Files);
        while (files.hasNext()) {
            const QString path = files.next();
            const QString shown = calendar + QLatin1Char('/') + QFileInfo(path).fileName();
            // The calendar's name comes from the folder, not from the file's content, so a file
            // moved to another folder belongs to that calendar.
            out += ICalendarText::toEvents(eventFileText(path, shown, m_limits.eventBytes), calendar);
        }
    }
    return out;
}

QCoro::Task<QList<CalendarEvent>> LocalCalendarStore::events(QDateTime from, QDateTime to)
{
    QList<CalendarEvent> out;
    for (const CalendarEvent& event : readAll()) {
        if (overlaps(event, from, to))
            out << event;
    }
    sortByStart(out);
    co_return out;
}

QCoro::Task<std::optional<CalendarEvent>> LocalCalendarStore::find(QString uid)
{
    // Compares the UID inside the files, not the file names. Should two calendars hold the same
    // UID, the one whose folder sorts first wins.
    for (const CalendarEvent& event : readAll()) {
        if (event.uid == uid)
            co_return event;
    }
    co_return std::nullopt;
}

QCoro::Task<void> LocalCalendarStore::save(CalendarEvent event)
{
    if (!isUsableCalendarName(event.calendar) || !QDir(m_root + QLatin1Char('/') + event.calendar).exists())
        throw CalendarStoreError(CalendarStoreErrorCode::unknownCalendar,
                                 QStringLiteral("no calendar named \"%1\"").arg(event.calendar));
    // The text is made and measured before the stored events are read or a file is touched, so an
    // oversized event is refused with nothing changed. The size is in encoded bytes, so non-ASCII
    // notes count for more than their characters.
    const QByteArray text = ICalendarText::fromEvent(event);
    if (text.size() > m_limits.eventBytes)
        throw CalendarStoreError(CalendarStoreErrorCode::full,
                                 QStringLiteral("the event takes %1 bytes, and an event holds at most %2 bytes. "
                                                "Shorten its notes.")
                                     .arg(text.size())
                                     .arg(m_limits.eventBytes));
    const QList<CalendarEvent> stored = readAll();
    bool replaces = false;
    for (const CalendarEvent& old : stored) {
        if (old.uid != event.uid)
            continue;
        replaces = true;
        // An event moved to another calendar leaves its old file.
        if (old.calendar != event.calendar)
            QFile::remove(eventPath(old.calendar, old.uid));
    }
    // The count limits new events alone, so a full calendar can still be edited. With the default
    // of 5000, a new event is refused once 5000 are stored, while replacing one of them goes
    // through.
    if (!replaces && stored.size() >= m_limits.events)
        throw CalendarStoreError(CalendarStoreErrorCode::full,
                                 QStringLiteral("this computer's calendar holds at most %1 events. Delete some first.")
                                     .arg(m_limits.events));
    // QSaveFile writes to a temporary file and puts it in place at commit, so a reader sees the
    // old text or the new one, not half of it. If a step fails, a file already at this path keeps
    // its content.
    QSaveFile file(eventPath(event.calendar, event.uid));
    if (!file.open(QIODevice::WriteOnly) || file.write(text) < 0 || !file.commit())
        throw CalendarStoreError(CalendarStoreErrorCode::failed, file.errorString());
    // With no co_await in the body, this statement is what makes the function a coroutine; the
    // errors thrown above then reach the caller when it awaits the task.
    co_return;
}

QCoro::Task<void> LocalCalendarStore::remove(CalendarEvent event)
{
    // The path is built from the event's calendar and UID, so pass the event as find or events
    // returned it: another calendar name would look in the wrong folder.
    if (!QFile::remove(eventPath(event.calendar, event.uid)))
        throw CalendarStoreError(CalendarStoreErrorCode::notFound, QStringLiteral("the event's file is gone"));
    co_return;
}

CalDAVCalendarStore::CalDAVCalendarStore(QNetworkAccessManager* session, QUrl collection, QString username,
                                         QString password)
    : m_session(session), m_collection(std::move(collection)), m_username(std::move(username)),
      m_password(std::move(password))
{
    // Resolving a relative name replaces whatever follows the last slash. Without this, "x.ics"
    // against "/dav/work" would give "/dav/x.ics"; with it, "/dav/work/x.ics".
    if (!m_collection.path().endsWith(QLatin1Char('/')))
        m_collection.setPath(m_collection.path() + QLatin1Char('/'));
}

QString CalDAVCalendarStore::defaultCalendar() const
{
    // The last non-empty part of the path serves as the name: "/dav/home/work/" gives "work". A
    // collection at the server's root has no such part and takes the host name.
    const QStringList parts = m_collection.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? m_collection.host() : parts.last();
}

QCoro::Task<QStringList> CalDAVCalendarStore::calendars()
{
    co_return QStringList{defaultCalendar()};
}

QUrl CalDAVCalendarStore::resourceURL(const QString& uid) const
{
    // An address learned from a query comes first, because a server may keep an event made by
    // another program under a name unrelated to its UID.
    if (const auto it = m_hrefs.constFind(uid); it != m_hrefs.constEnd())
        return *it;
    // The "%" of fileNameOf's escapes has to be encoded once more, or the URL would read them as
    // its own: "a%002fb.ics" is sent as "a%25002fb.ics".
    return m_collection.resolved(QUrl(QString::fromLatin1(QUrl::toPercentEncoding(fileNameOf(uid)))));
}

// The arguments are taken by value because they must outlive suspension. `answer` is a bare
// pointer, so its target has to live until the task ends; report keeps it in its own frame while
// it awaits.
QCoro::Task<int> CalDAVCalendarStore::send(QByteArray method, QUrl url, QByteArray body, QByteArray contentType,
                                           QByteArray depth, QByteArray* answer)
{
    // The QPointer turns null when the network manager is destroyed, which can happen while this
    // store is still held.
    if (!m_session)
        throw CalendarStoreError(CalendarStoreErrorCode::failed, QStringLiteral("no network session"));
    HttpRequest request;
    request.request.setUrl(url);
    request.method = method;
    request.body = body;
    request.setTimeLimit(std::chrono::seconds(30));
    if (!contentType.isEmpty())
        request.setHeader("Content-Type", contentType);
    if (!depth.isEmpty())
        request.setHeader("Depth", depth);
    request.setCredential("Authorization",
                          "Basic " + (m_username + QLatin1Char(':') + m_password).toUtf8().toBase64());
    std::optional<HttpResponse> response;
    try {
        auto task = fetchHttp(m_session, std::move(request));
        response = co_await task;
    } catch (const HttpTransportError& error) {
        throw CalendarStoreError(CalendarStoreErrorCode::failed, QStringLiteral("CalDAV server: ") + error.message());
    }
    if (!response)
        throw CalendarStoreError(CalendarStoreErrorCode::failed, QStringLiteral("CalDAV server gave no HTTP answer"));
    // Refused credentials are handled here for all methods. Other statuses go back to the caller,
    // since their meaning differs: report wants 207, and remove treats 404 as an event already
    // gone.
    if (response->statusCode == 401 || response->statusCode == 403)
        throw CalendarStoreError(CalendarStoreErrorCode::failed,
                                 QStringLiteral("the CalDAV server refused the user name or password (HTTP %1)")
                                     .arg(response->statusCode));
    if (answer)
        *answer = response->body;
    co_return response->statusCode;
}

QCoro::Task<QList<CalendarEvent>> CalDAVCalendarStore::report(QByteArray filter)
{
    // `filter` is placed in the XML as it is, so callers must pass well-formed markup with outside
    // text already escaped.
    const QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                            "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                            "<D:prop><D:getetag/><C:calendar-data/></D:prop>"
                            "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">" +
                            filter + "</C:comp-filter></C:comp-filter></C:filter></C:calendar-query>";
    QByteArray answer;
    // Depth 1 makes the query cover the resources directly inside the collection.
    const int status = co_await send("REPORT", m_collection, body, "application/xml; charset=utf-8", "1", &answer);
    if (status != 207)
        throw CalendarStoreError(CalendarStoreErrorCode::failed,
                                 QStringLiteral("the CalDAV server answered the query with HTTP %1").arg(status));
    QList<CalendarEvent> out;
    QXmlStreamReader xml(answer);
    QString href;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        // A response names its href before its properties, so the last href read belongs to the
        // calendar-data that follows.
        if (xml.name() == QLatin1String("href") && xml.namespaceUri() == QLatin1String("DAV:")) {
            href = xml.readElementText();
        } else if (xml.name() == QLatin1String("calendar-data")) {
            // One resource can hold several VEVENTs; each is listed, and their UIDs map to the
            // same address. An href may be a bare path, hence the resolving against the
            // collection.
            for (const CalendarEvent& event : ICalendarText::toEvents(xml.readElementText().toUtf8(), defaultCalendar())) {
                m_hrefs.insert(event.uid, m_collection.resolved(QUrl(href)));
                out << event;
            }
        }
    }
    // A cut-off or malformed answer ends the loop just like a complete one, so this check keeps a
    // partial list from passing as the full calendar.
    if (xml.hasError())
        throw CalendarStoreError(CalendarStoreErrorCode::failed,
                                 QStringLiteral("unreadable CalDAV answer: ") + xml.errorString());
    sortByStart(out);
    co_return out;
}

QCoro::Task<QList<CalendarEvent>> CalDAVCalendarStore::events(QDateTime from, QDateTime to)
{
    // The server does the overlap test for this range, so the result is not filtered again here.
    const QByteArray range =
        "<C:time-range start=\"" + utcStamp(from).toLatin1() + "\" end=\"" + utcStamp(to).toLatin1() + "\"/>";
    co_return co_await report(range);
}

QCoro::Task<std::optional<CalendarEvent>> CalDAVCalendarStore::find(QString uid)
{
    // Escapes "&", "<", ">" and quotes, so a UID holding markup stays text inside the filter.
    QString escaped = uid.toHtmlEscaped();
    const QByteArray filter = "<C:prop-filter name=\"UID\"><C:text-match collation=\"i;octet\">" +
                              escaped.toUtf8() + "</C:text-match></C:prop-filter>";
    const QList<CalendarEvent> found = co_await report(filter);
    for (const CalendarEvent& event : found) {
        // CalDAV's text-match looks for a substring: a search for "ab" may also return "cab1". The
        // exact comparison picks the right event.
        if (event.uid == uid)
            co_return event;
    }
    co_return std::nullopt;
}

QCoro::Task<void> CalDAVCalendarStore::save(CalendarEvent event)
{
    if (event.calendar != defaultCalendar())
        throw CalendarStoreError(CalendarStoreErrorCode::unknownCalendar,
                                 QStringLiteral("no calendar named \"%1\"").arg(event.calendar));
    // PUT covers both cases: it creates the resource if the address is free and replaces it
    // otherwise.
    const int status = co_await send("PUT", resourceURL(event.uid), ICalendarText::fromEvent(event),
                                     "text/calendar; charset=utf-8", QByteArray());
    if (status < 200 || status > 299)
        throw CalendarStoreError(CalendarStoreErrorCode::failed,
                                 QStringLiteral("the CalDAV server refused the event (HTTP %1)").arg(status));
}

QCoro::Task<void> CalDAVCalendarStore::remove(CalendarEvent event)
{
    const int status = co_await send("DELETE", resourceURL(event.uid), QByteArray(), QByteArray(), QByteArray());
    // Checked before the general range so that callers can tell a missing event from a refusal.
    if (status == 404)
        throw CalendarStoreError(CalendarStoreErrorCode::notFound, QStringLiteral("the event is gone"));
    if (status < 200 || status > 299)
        throw CalendarStoreError(CalendarStoreErrorCode::failed,
                                 QStringLiteral("the CalDAV server refused to delete the event (HTTP %1)").arg(status));
    // Forgotten only after the server confirmed the deletion. A later save with this UID then uses
    // the address derived from it, unless a query has found another.
    m_hrefs.remove(event.uid);
}
