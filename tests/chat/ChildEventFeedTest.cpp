#include "chat/ToolCallCards.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"

#include "TestRegistry.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QString kConversation = u"11111111-1111-1111-1111-111111111111"_s;
const QString kTurn = u"22222222-2222-2222-2222-222222222222"_s;
const QString kOtherTurn = u"33333333-3333-3333-3333-333333333333"_s;

struct EventLog {
    QTemporaryDir folder;
    std::shared_ptr<AgentDatabase> db = std::make_shared<AgentDatabase>(folder.filePath(u"agent.db"_s));
    AgentEventStore store{db};
    QDateTime clock = QDateTime::currentDateTimeUtc().addSecs(-600);

    AgentEvent child(const QString& tool, const QString& turn = kTurn, const QString& parent = u"call_0"_s,
                     const QString& extra = {})
    {
        AgentEvent event = AgentEvent::make(AgentEventType::toolCall, EventLogLevel::userFacing);
        clock = clock.addMSecs(10);
        event.timestamp = clock;
        event.toolName = tool;
        event.conversationID = kConversation;
        event.messageID = turn;
        event.metadata = uR"({"parentToolCallID":")"_s + parent + u"\""_s + extra + u"}"_s;
        return event;
    }
};

QStringList toolNames(const ChildEventFeed& feed)
{
    QStringList names;
    for (int row = 0; row < feed.rowCount(); ++row)
        names << feed.index(row).data(ChildEventFeed::ToolNameRole).toString();
    return names;
}

} // namespace

// A tool-call card's list of nested calls: loaded off the GUI thread within
// its conversation and turn, then followed live.
class ChildEventFeedTest : public QObject {
    Q_OBJECT

private slots:
    void loadsOwnTurnsChildrenOldestFirstAndFollowsLive()
    {
        EventLog log;
        log.store.log(log.child(u"files_read"_s));
        // Another turn reused the provider's "call_0".
        log.store.log(log.child(u"elsewhere"_s, kOtherTurn));
        log.store.log(log.child(u"files_write"_s));
        log.store.log(log.child(u"other_call"_s, kTurn, u"call_1"_s));

        ChildEventFeed feed;
        QAbstractItemModelTester tester(&feed, QAbstractItemModelTester::FailureReportingMode::QtTest);
        feed.setEventStore(&log.store);
        feed.setCallID(u"call_0"_s);
        feed.setConversationID(kConversation);
        feed.setMessageID(kTurn);
        // The read runs on a worker of the pool: while the pool is busy the
        // card waits, and the GUI thread goes on.
        QThreadPool* pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        pool->setMaxThreadCount(1);
        QSemaphore gate;
        pool->start([&gate] { gate.acquire(); });
        feed.setActive(true);
        QVERIFY(feed.isLoading());
        QCOMPARE(feed.count(), 0);
        gate.release();
        pool->setMaxThreadCount(threads);
        QTRY_VERIFY(!feed.isLoading());
        QCOMPARE(toolNames(feed), (QStringList{u"files_read"_s, u"files_write"_s}));

        // A live event with a listed id replaces its row in place.
        AgentEvent updated = feed.events().first();
        updated.outputStatus = true;
        updated.durationMs = 1500;
        emit log.store.eventPublisher(updated);
        QTRY_COMPARE(feed.index(0).data(ChildEventFeed::StatusRole).toString(), u"success"_s);
        QCOMPARE(feed.count(), 2);
        QCOMPARE(feed.index(0).data(ChildEventFeed::DurationTextRole).toString(), u"1.5s"_s);

        log.store.log(log.child(u"browser_open"_s));
        log.store.log(log.child(u"not_mine"_s, kOtherTurn));
        QTRY_COMPARE(feed.count(), 3);
        QCOMPARE(toolNames(feed).last(), u"browser_open"_s);

        // Off screen: events are not followed; back on, they are loaded.
        feed.setActive(false);
        log.store.log(log.child(u"while_away"_s));
        // A followed event would be on its way to the feed as a queued call.
        QCoreApplication::sendPostedEvents(&feed, QEvent::MetaCall);
        QCOMPARE(feed.count(), 3);
        feed.setActive(true);
        QTRY_COMPARE(feed.count(), 4);
        QCOMPARE(toolNames(feed).last(), u"while_away"_s);
    }

    // Calls published while the first read runs are merged after it, each
    // once, whether or not the read already saw them.
    void eventsDuringTheLoadAreListedOnce()
    {
        EventLog log;
        log.store.log(log.child(u"first"_s));
        ChildEventFeed feed;
        feed.setEventStore(&log.store);
        feed.setCallID(u"call_0"_s);
        feed.setConversationID(kConversation);
        feed.setMessageID(kTurn);
        feed.setActive(true);
        const AgentEvent during = log.child(u"during"_s);
        log.store.log(during);
        QTRY_VERIFY(!feed.isLoading());
        QTRY_COMPARE(feed.count(), 2);
        // The live copy of "during", queued before the read ended, is in.
        QCoreApplication::sendPostedEvents(&feed, QEvent::MetaCall);
        QCOMPARE(toolNames(feed), (QStringList{u"first"_s, u"during"_s}));
    }

    void codeActCardsListOnlyCodeActCalls()
    {
        EventLog log;
        log.store.log(log.child(u"agent_call"_s));
        log.store.log(log.child(u"code_call"_s, kTurn, u"call_0"_s, uR"(,"origin":"codeact")"_s));
        ChildEventFeed feed;
        feed.setEventStore(&log.store);
        feed.setCallID(u"call_0"_s);
        feed.setOrigin(u"codeact"_s);
        feed.setConversationID(kConversation);
        feed.setMessageID(kTurn);
        feed.setActive(true);
        QTRY_VERIFY(!feed.isLoading());
        QCOMPARE(toolNames(feed), QStringList{u"code_call"_s});
    }

    void slotsGroupWideResearchCalls()
    {
        EventLog log;
        log.store.log(log.child(u"a"_s, kTurn, u"call_0"_s, uR"(,"slotID":"r-slot-2","slotLabel":"Prices")"_s));
        log.store.log(log.child(u"b"_s, kTurn, u"call_0"_s, uR"(,"slotID":"r-slot-10","slotLabel":"Ten")"_s));
        log.store.log(log.child(u"c"_s, kTurn, u"call_0"_s, uR"(,"slotID":"r-slot-2","slotLabel":"Renamed")"_s));
        log.store.log(log.child(u"d"_s, kTurn, u"call_0"_s, uR"(,"slotID":"r-slot-11")"_s));
        log.store.log(log.child(u"no slot"_s));
        ChildEventFeed feed;
        feed.setEventStore(&log.store);
        feed.setCallID(u"call_0"_s);
        feed.setConversationID(kConversation);
        feed.setMessageID(kTurn);
        feed.setActive(true);
        QTRY_VERIFY(!feed.isLoading());
        QCOMPARE(feed.count(), 5);

        QStringList labels;
        for (int i = 0; i < 3; ++i)
            labels << u"Slot %1/3"_s.arg(i + 1);
        QStringList seen;
        for (const QVariant& slot : feed.slotBoxes(labels)) {
            const QVariantMap box = slot.toMap();
            seen << box.value(u"label"_s).toString() + u":"_s
                        + QString::number(box.value(u"events"_s).toList().size());
        }
        // slot-11 is not slot 1, so its pending box stays; slot 2 keeps the
        // first caption; slots sort by number.
        QCOMPARE(seen, (QStringList{u"Slot 1/3:0"_s, u"Slot 2/3:0"_s, u"Prices:2"_s, u"Ten:1"_s, u"r-slot-11:1"_s}));
    }
};

TOVIMBLE_TEST(ChildEventFeedTest)
#include "ChildEventFeedTest.moc"
