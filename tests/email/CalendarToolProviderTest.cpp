/*
 * Calls the calendar tools by name, as an agent would, and checks both the answer texts and what
 * the store behind them then holds. The provider is given two callables, one yielding the store
 * and one telling whether access is allowed. One scenario of create, list, update, search and
 * delete runs against local iCalendar files and against CalDAV with the same expected words. The
 * other tests cover date parsing and the local folder: its limits, oversized files, names that
 * point outside it, and failures while deleting.
 */
#include "integrations/calendar/CalendarStore.h"
#include "integrations/tools/CalendarToolProvider.h"

#include "AwaitTask.h"
#include "MailServers.h"
#include "TestRegistry.h"

#include <QDirIterator>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace mailtest;

namespace {

// Each call goes out under the id "c1", which the test of failed calls expects back.
ToolResultPayload calendarCall(CalendarToolProvider& provider, const QString& name, ToolValueObject arguments = {})
{
    return awaitTask(provider.execute(ToolCall{QStringLiteral("c1"), name, std::move(arguments)}, CancelToken()));
}

// Decodes as UTF-8, so literals with umlauts reach the tool intact.
ToolValue s(const char* text)
{
    return ToolValue::string(QString::fromUtf8(text));
}

// Takes the first 36-character id out of an answer. Without a match the result is an empty string,
// so a caller that needs the id has to check for that.
QString idIn(const QString& text)
{
    static const QRegularExpression id(QStringLiteral("id: ([0-9a-f-]{36})"));
    return id.match(text).captured(1);
}

}  // namespace

class CalendarToolProviderTest : public QObject {
    Q_OBJECT

private slots:
    void consentIsASetting()
    {
        QTemporaryDir dir;
        bool allowed = false;
        auto store = std::make_shared<LocalCalendarStore>(dir.path());
        // The flag is captured by reference and flipped after construction: the provider has to
        // ask again on a later call, not remember its first answer.
        CalendarToolProvider provider([store] { return store; }, [&allowed] { return allowed; });
        const ToolResultPayload refused = calendarCall(provider, QStringLiteral("calendar_list"));
        QVERIFY(refused.isError);
        QCOMPARE(refused.content, CalendarToolProvider::kRefused);
        allowed = true;
        QCOMPARE(calendarCall(provider, QStringLiteral("calendar_list")).content,
                 QStringLiteral("No events found in the given range."));
        QCOMPARE(calendarCall(provider, QStringLiteral("calendar_rename")).content,
                 QStringLiteral("Unknown tool: calendar_rename"));
    }

    void datesAreStrict_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("utc");  // empty: refused
        QTest::newRow("zulu") << "2025-01-15T09:00:00Z" << "2025-01-15T09:00:00Z";
        // Nine o'clock at one hour ahead of UTC is 08:00 UTC.
        QTest::newRow("offset") << "2025-01-15T09:00:00+01:00" << "2025-01-15T08:00:00Z";
        // A fraction is accepted. Qt::ISODate prints whole seconds, so this row does not tell
        // whether the half second is kept.
        QTest::newRow("fraction") << "2025-01-15T09:00:00.500Z" << "2025-01-15T09:00:00Z";
        QTest::newRow("date alone") << "2025-01-15" << "";
        // Without a zone the text could mean a different instant on each machine, so it is refused
        // like a date alone.
        QTest::newRow("no zone") << "2025-01-15T09:00:00" << "";
        QTest::newRow("no month 13") << "2025-13-15T09:00:00Z" << "";
        QTest::newRow("word") << "tomorrow" << "";
    }

    void datesAreStrict()
    {
        QFETCH(QString, text);
        QFETCH(QString, utc);
        const std::optional<QDateTime> parsed = CalendarToolProvider::parseDateTime(text);
        // Qt::ISODate ends in "Z" only for a UTC time, so this also checks that the result was
        // converted: left at its offset, the second row would print "+01:00".
        QCOMPARE(parsed ? parsed->toString(Qt::ISODate) : QString(), utc);
    }

    void eventsLiveInTheStore_data()
    {
        QTest::addColumn<bool>("caldav");
        QTest::newRow("local iCalendar files") << false;
        QTest::newRow("CalDAV on radicale") << true;
    }

    void eventsLiveInTheStore()
    {
        QFETCH(bool, caldav);
        QTemporaryDir dir;
        RadicaleServer radicale;
        // Declared before the store, which holds a pointer to it, so that it is destroyed after
        // the store.
        QNetworkAccessManager session;
        std::shared_ptr<CalendarStore> store;
        if (caldav) {
            if (!radicale.start())
                QFAIL("radicale did not start (scripts/install-deps installs it)");
            store = std::make_shared<CalDAVCalendarStore>(&session, QUrl(radicale.calendarURL()), radicale.user,
                                                          radicale.password);
        } else {
            // A subfolder is a calendar, and its name is the calendar's name, blank included. It
            // has to exist before the create call, which refuses a calendar it does not know.
            QDir(dir.path()).mkpath(QStringLiteral("Work Projects"));
            store = std::make_shared<LocalCalendarStore>(dir.path());
        }
        const QString calendar = caldav ? QStringLiteral("work") : QStringLiteral("Work Projects");
        CalendarToolProvider provider([store] { return store; }, [] { return true; });

        // A day ahead, so that calls without a range find the event. The ISO texts carry whole
        // seconds, which lets the listing below be compared with them character by character.
        const QDateTime soon = QDateTime::currentDateTimeUtc().addDays(1);
        const QString start = soon.toString(Qt::ISODate);
        const QString end = soon.addSecs(3600).toString(Qt::ISODate);
        // Quotes, umlauts, a semicolon and a line break are there on purpose: iCalendar escapes
        // the last two in text values, and the notes must come back unchanged at the end.
        const ToolResultPayload created = calendarCall(
            provider, QStringLiteral("calendar_create"),
            {{QStringLiteral("title"), s("Zahnarzt \"Dr. Ö\"")},
             {QStringLiteral("start"), ToolValue::string(start)},
             {QStringLiteral("end"), ToolValue::string(end)},
             {QStringLiteral("location"), s("Hauptstraße 5")},
             {QStringLiteral("notes"), s("bring the card;\nsecond line")},
             {QStringLiteral("calendar"), ToolValue::string(calendar)}});
        QVERIFY2(!created.isError, qPrintable(created.content));
        const QString id = idIn(created.content);
        QVERIFY(!id.isEmpty());

        // An unknown calendar and bad dates are refused, nothing saved.
        const ToolResultPayload unknown = calendarCall(
            provider, QStringLiteral("calendar_create"),
            {{QStringLiteral("title"), s("x")}, {QStringLiteral("start"), ToolValue::string(start)},
             {QStringLiteral("end"), ToolValue::string(end)}, {QStringLiteral("calendar"), s("Nope")}});
        QVERIFY(unknown.isError);
        QVERIFY(unknown.content.startsWith(QStringLiteral("No calendar named \"Nope\"")));
        QVERIFY(calendarCall(provider, QStringLiteral("calendar_create"),
                             {{QStringLiteral("title"), s("x")}, {QStringLiteral("start"), s("2025-01-15")},
                              {QStringLiteral("end"), ToolValue::string(end)}})
                    .isError);
        // Start and end are swapped: both dates are readable, but the event would end before it
        // begins.
        QVERIFY(calendarCall(provider, QStringLiteral("calendar_create"),
                             {{QStringLiteral("title"), s("x")}, {QStringLiteral("start"), ToolValue::string(end)},
                              {QStringLiteral("end"), ToolValue::string(start)}})
                    .isError);

        // A count of one also proves that the three refused calls above left nothing behind.
        const ToolResultPayload listed = calendarCall(provider, QStringLiteral("calendar_list"));
        QCOMPARE(listed.content, QStringLiteral("Events (1):\n- Zahnarzt \"Dr. Ö\" | %1 \u2014 %2 | Hauptstraße 5 | "
                                                "calendar: %3 | id: %4")
                                     .arg(start, end, calendar, id));
        // Listing an unknown calendar gives an empty result and no error, unlike creating in one.
        // A date that cannot be read is still an error here.
        QCOMPARE(calendarCall(provider, QStringLiteral("calendar_list"), {{QStringLiteral("calendar"), s("zzz")}}).content,
                 QStringLiteral("No events found in the given range."));
        QVERIFY(calendarCall(provider, QStringLiteral("calendar_list"), {{QStringLiteral("start"), s("soon")}}).isError);

        // A bad value refuses the whole update.
        const ToolResultPayload badUpdate =
            calendarCall(provider, QStringLiteral("calendar_update"),
                         {{QStringLiteral("eventID"), ToolValue::string(id)}, {QStringLiteral("title"), s("Moved")},
                          {QStringLiteral("start"), s("next week")}});
        QVERIFY(badUpdate.isError);
        // The old title is still found, so the valid new title in the refused call was not applied
        // on its own. The lower-case query also shows that case does not matter.
        QVERIFY(calendarCall(provider, QStringLiteral("calendar_search"), {{QStringLiteral("query"), s("zahnarzt")}})
                    .content.contains(id));

        // Two hours and two and a half hours after the first start: the event moves and becomes
        // half an hour long.
        const QString later = soon.addSecs(7200).toString(Qt::ISODate);
        const QString laterEnd = soon.addSecs(9000).toString(Qt::ISODate);
        const ToolResultPayload updated =
            calendarCall(provider, QStringLiteral("calendar_update"),
                         {{QStringLiteral("eventID"), ToolValue::string(id)}, {QStringLiteral("title"), s("Moved")},
                          {QStringLiteral("start"), ToolValue::string(later)},
                          {QStringLiteral("end"), ToolValue::string(laterEnd)}});
        QCOMPARE(updated.content, QStringLiteral("Event updated: Moved"));
        // The query matches the location, which the update did not name. A field left out of an
        // update must keep its value.
        const ToolResultPayload found =
            calendarCall(provider, QStringLiteral("calendar_search"), {{QStringLiteral("query"), s("hauptstr")}});
        QVERIFY2(found.content.startsWith(QStringLiteral("Results (1):\n- Moved | ") + later), qPrintable(found.content));
        // The answer texts do not show the notes, so they are read from the store itself.
        const std::optional<CalendarEvent> stored = awaitTask(store->find(id));
        QVERIFY(stored);
        QCOMPARE(stored->notes, QStringLiteral("bring the card;\nsecond line"));

        QCOMPARE(calendarCall(provider, QStringLiteral("calendar_delete"), {{QStringLiteral("eventID"), ToolValue::string(id)}})
                     .content,
                 QStringLiteral("Event deleted."));
        // Deleting the same id again reaches an event that is gone, and the answer says so instead
        // of repeating the success.
        QCOMPARE(calendarCall(provider, QStringLiteral("calendar_delete"), {{QStringLiteral("eventID"), ToolValue::string(id)}})
                     .content,
                 QStringLiteral("Event not found"));
        QCOMPARE(calendarCall(provider, QStringLiteral("calendar_search"), {{QStringLiteral("query"), s("Moved")}}).content,
                 QStringLiteral("No events matching 'Moved'."));
    }

    // Every listing reads every event of the folder: however many events a
    // block's calls create, or however long their texts, the folder keeps
    // its count and each file its bytes, and a call past them is refused
    // with words that say so. An update of a kept event still goes in.
    void theLocalStoreKeepsBoundedEvents_data()
    {
        QTest::addColumn<int>("notesCharacters");
        QTest::addColumn<QString>("refusal");
        // Notes stay at 20 characters or fewer over all 40 calls, so only the count of events can
        // stop this row.
        QTest::newRow("many events") << 10 << QStringLiteral("holds at most 20 events");
        // Notes grow by 2,000 characters a call, and each character takes two bytes in UTF-8. By
        // the 17th call they are 34,000 characters or 68,000 bytes, past the 65,536 allowed, so
        // the size bound is met before the bound of 20 events.
        QTest::newRow("long notes") << 40'000 << QStringLiteral("an event holds at most 65536 bytes");
    }
    void theLocalStoreKeepsBoundedEvents()
    {
        QFETCH(int, notesCharacters);
        QFETCH(QString, refusal);
        QTemporaryDir dir;
        auto store = std::make_shared<LocalCalendarStore>(dir.path());
        // The refusal texts in the rows quote these two numbers, so they have to change together.
        store->setLimits({.events = 20, .eventBytes = 64 << 10});
        CalendarToolProvider provider([store] { return store; }, [] { return true; });
        const QString start = QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODate);
        int created = 0;
        QString refused;
        QString kept;
        // Twice as many calls as the folder may hold. The loop goes on after a refusal, so every
        // later refusal is checked for the right words too.
        for (int i = 0; i < 40; ++i) {
            // Non-ASCII text: the bound is the file's, in bytes.
            const ToolResultPayload answer = calendarCall(
                provider, QStringLiteral("calendar_create"),
                {{QStringLiteral("title"), ToolValue::string(QStringLiteral("e%1").arg(i))},
                 {QStringLiteral("start"), ToolValue::string(start)},
                 {QStringLiteral("end"), ToolValue::string(start)},
                 {QStringLiteral("notes"), ToolValue::string(QString(notesCharacters * (i + 1) / 20, QChar(0x00E9)))}});
            if (answer.isError) {
                QVERIFY2(answer.content.contains(refusal), qPrintable(answer.content.left(300)));
                refused = answer.content;
            } else {
                ++created;
                // Ends as the id of the last event that was accepted, which in the second row is
                // also the one with the longest notes.
                kept = idIn(answer.content);
            }
        }
        QVERIFY(created > 0);
        QVERIFY(!refused.isEmpty());
        qsizetype files = 0;
        QDirIterator it(dir.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo file(it.next());
            ++files;
            QVERIFY2(file.size() <= 64 << 10, qPrintable(QString::number(file.size())));
        }
        // One file for each accepted event: a refused call must not leave a file, and an accepted
        // one must not replace another's.
        QCOMPARE(files, created);
        QVERIFY(files <= 20);
        // In the first row the folder is already full here, so an update must not be counted as
        // one more event.
        const ToolResultPayload update =
            calendarCall(provider, QStringLiteral("calendar_update"),
                         {{QStringLiteral("eventID"), ToolValue::string(kept)}, {QStringLiteral("notes"), s("short")}});
        QVERIFY2(!update.isError, qPrintable(update.content.left(300)));
    }

    // A file of the folder is read whole or refused with words naming it:
    // never read in part, which would lose its event's end, or the event,
    // and say nothing. Put there by hand, past what a call may write.
    void aCalendarFileIsReadWholeOrRefused_data()
    {
        QTest::addColumn<qsizetype>("fileBytes");
        QTest::addColumn<bool>("read");
        // The casts are needed: QTest compares the type of each value with that of its column, and
        // a plain int would not match qsizetype.
        QTest::newRow("at the bound") << qsizetype(64 << 10) << true;
        QTest::newRow("one byte past the bound") << qsizetype((64 << 10) + 1) << false;
        QTest::newRow("megabytes past the bound") << qsizetype(3 << 20) << false;
    }
    void aCalendarFileIsReadWholeOrRefused()
    {
        QFETCH(qsizetype, fileBytes);
        QFETCH(bool, read);
        QTemporaryDir dir;
        auto store = std::make_shared<LocalCalendarStore>(dir.path());
        // The store keeps its default limits here. The rows are built around 65,536 bytes, so a
        // changed default fails at this line and not in a puzzling way further down.
        QCOMPARE(store->limits().eventBytes, qsizetype(64 << 10));
        // The quoted Z is a literal, true only because the time is taken in UTC.
        const QByteArray start =
            QDateTime::currentDateTimeUtc().addDays(1).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
        const QByteArray head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:long-one\r\n"
                                "DTSTAMP:" + start + "\r\nDTSTART:" + start + "\r\nDTEND:" + start +
                                "\r\nSUMMARY:Long one\r\nDESCRIPTION:";
        // The words searched for stand at the very end of the description, so a hit proves that
        // the file was read to its end.
        const QByteArray tail = "the end\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        // The test does not make the "Calendar" folder itself, so the store has to be built before
        // this file can be opened.
        QFile file(dir.path() + QStringLiteral("/Calendar/long-one.ics"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The filler takes up what head and tail leave over, so the file has exactly the row's
        // size.
        file.write(head + QByteArray(fileBytes - head.size() - tail.size(), 'x') + tail);
        file.close();
        QCOMPARE(QFileInfo(file).size(), fileBytes);
        CalendarToolProvider provider([store] { return store; }, [] { return true; });
        const ToolResultPayload found =
            calendarCall(provider, QStringLiteral("calendar_search"), {{QStringLiteral("query"), s("the end")}});
        if (read) {
            QVERIFY2(!found.isError && found.content.contains(QStringLiteral("Long one")), qPrintable(found.content.left(300)));
            return;
        }
        // One oversized file fails the whole search. Skipping it would look like an ordinary
        // search with no match.
        QVERIFY2(found.isError, qPrintable(found.content.left(300)));
        QCOMPARE(found.content, QStringLiteral("Calendar error: the calendar file \"Calendar/long-one.ics\" holds %1 bytes, "
                                               "and an event's file holds at most 65536 bytes, so the calendar was not "
                                               "read. Move that file out of the calendar's folder.")
                                    .arg(fileBytes));
    }

    void localStoreKeepsUIDsInsideItsFolder()
    {
        QTemporaryDir dir;
        LocalCalendarStore store(dir.path() + QStringLiteral("/cal"));
        // Taken literally, this UID would lead from cal/Calendar two levels up and put escape.ics
        // straight into the temporary folder, which is the path checked below.
        CalendarEvent event{QStringLiteral("../../escape"), QStringLiteral("Calendar"), QStringLiteral("t"),
                            QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc().addSecs(60), {}, {}};
        awaitTask(store.save(event));
        QVERIFY(!QFile::exists(dir.path() + QStringLiteral("/escape.ics")));
        // The event is still found by its UID as given, so whatever file name is used, the UID
        // itself must not be altered.
        QCOMPARE(awaitTask(store.find(event.uid))->uid, event.uid);
        // A calendar name gets the stricter rule: one that would leave the folder is refused as
        // unknown, while the odd UID above is accepted.
        event.calendar = QStringLiteral("../x");
        bool refused = false;
        try {
            awaitTask(store.save(event));
        } catch (const CalendarStoreError& error) {
            refused = error.code() == CalendarStoreErrorCode::unknownCalendar;
        }
        QVERIFY(refused);
    }

    // A store failure answers the call it failed, by its id: a result without
    // one would leave the call unanswered in every later request.
    void aFailedCallAnswersItsOwnCall()
    {
        QTemporaryDir dir;
        QDir(dir.path()).mkpath(QStringLiteral("Home"));
        // Put there by hand, under a name that is not its UID: it cannot be removed by UID.
        QFile dropped(dir.path() + QStringLiteral("/Home/dropped.ics"));
        QVERIFY(dropped.open(QIODevice::WriteOnly));
        dropped.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:hand-made\r\n"
                      "DTSTAMP:20270101T090000Z\r\nDTSTART:20270101T100000Z\r\nDTEND:20270101T110000Z\r\n"
                      "SUMMARY:By hand\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
        dropped.close();
        auto store = std::make_shared<LocalCalendarStore>(dir.path());
        CalendarToolProvider provider([store] { return store; }, [] { return true; });
        const ToolResultPayload failed =
            calendarCall(provider, QStringLiteral("calendar_delete"), {{QStringLiteral("eventID"), s("hand-made")}});
        // The prefix marks a failure of the store and sets it apart from the plain "Event not
        // found" answer.
        QVERIFY2(failed.isError && failed.content.startsWith(QStringLiteral("Calendar error: ")), qPrintable(failed.content));
        QCOMPARE(failed.toolCallID, QStringLiteral("c1"));
    }
};

// The .moc include below is needed because a class with Q_OBJECT is declared in a .cpp: its
// meta-object code has to be compiled in this same unit.
TOVIMBLE_TEST(CalendarToolProviderTest)
#include "CalendarToolProviderTest.moc"
