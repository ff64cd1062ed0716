// Event log throughput and query latency on a log of a million events:
// single inserts (each its own transaction, as `log` does), batched inserts
// in one transaction, and the newest-first filtered reads the panels make.
#include "storage/PrivacyRegistry.h"
#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "storage/TurnTrace.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTotalEvents = 1'000'000;
// Read once at startup, so the event timestamps and the cutoffs of the queries in main share one
// origin however long the fill takes.
const QDateTime kNow = QDateTime::currentDateTimeUtc();
// The LL suffix matters: 2,592,000,000 ms does not fit a 32-bit int.
constexpr qint64 kSpanMs = 30LL * 24 * 3600 * 1000;  // the log covers 30 days

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A mix like a busy user's log: mostly tool calls and model requests.
struct EventMaker {
    // The fixed seed repeats the same sequence of draws in every run. The UUIDs come from
    // elsewhere and differ each time. Adding, removing or reordering a random() call in make()
    // changes every later event.
    std::mt19937_64 random{42};
    std::vector<QString> conversations;
    std::vector<QString> turns;

    EventMaker()
    {
        for (int i = 0; i < 200; ++i)
            conversations.push_back(uuidText(QUuid::createUuid()));
        for (int i = 0; i < 5000; ++i)
            turns.push_back(uuidText(QUuid::createUuid()));
    }

    // index places the event in time and names its tool call, so callers pass consecutive,
    // non-overlapping ranges; total is the size of the whole log, not of the batch.
    AgentEvent make(qint64 index, qint64 total)
    {
        // Each step of the roll is 0.1% of the events, so the width of a branch is its share: 450
        // to 799 gives apiCall 35%, and 990 to 998 gives skillInvocation 0.9%. The percentages in
        // main's report labels are written by hand and must follow these bounds.
        const int roll = int(random() % 1000);
        AgentEventType type = AgentEventType::toolCall;
        // Branches that set no level stay userFacing; audit comes from errors alone.
        EventLogLevel level = EventLogLevel::userFacing;
        if (roll < 450) {
            type = AgentEventType::toolCall;
        } else if (roll < 800) {
            type = AgentEventType::apiCall;
            level = EventLogLevel::debug;
        } else if (roll < 850) {
            type = AgentEventType::memoryAccess;
            level = EventLogLevel::debug;
        } else if (roll < 900) {
            type = AgentEventType::critique;
        } else if (roll < 930) {
            type = AgentEventType::triggerFired;
        } else if (roll < 960) {
            type = AgentEventType::error;
            level = EventLogLevel::audit;
        } else if (roll < 980) {
            type = AgentEventType::workflowExecution;
        } else if (roll < 990) {
            type = AgentEventType::healingEvent;
        } else if (roll < 999) {
            type = AgentEventType::skillInvocation;
        } else {
            type = AgentEventType::permissionCheck;
        }
        AgentEvent event = AgentEvent::make(type, level);
        // Roughly in time order, with the jitter of several writers.
        const qint64 at = kSpanMs * index / std::max<qint64>(1, total) + qint64(random() % 2000);
        // Index 0 lands 30 days before kNow and index 500,000 of a million lands 15 days before,
        // plus the jitter. Neighbours are then 2592 ms apart, and the jitter stays below 2000 ms,
        // so no event passes kNow.
        event.timestamp = kNow.addMSecs(at - kSpanMs);
        event.toolName = QStringLiteral("tool_%1").arg(random() % 40);
        event.outputStatus = random() % 10 != 0;
        event.durationMs = double(random() % 5000);
        event.tokensUsed = qint64(random() % 4000);
        event.cost = double(random() % 1000) / 100000.0;
        // The timestamp is the moment the event ended, so the start is counted back from it: a
        // duration of 1200 ms starts 1200 ms earlier. durationMs must be set before this line
        // reads it.
        const qint64 start = event.timestamp.toMSecsSinceEpoch() - qint64(*event.durationMs);
        event.metadata = encodeEventMetadata({
            {"startEpochMs", QString::number(start)},
            {"endEpochMs", QString::number(event.timestamp.toMSecsSinceEpoch())},
            {"depth", "0"},
            {"toolCallID", QStringLiteral("call_%1").arg(index)},
            {"inputBytes", QString::number(random() % 4000)},
            {"outputBytes", QString::number(random() % 40000)},
        });
        event.conversationID = conversations[random() % conversations.size()];
        event.messageID = turns[random() % turns.size()];
        return event;
    }
};

// Builds the whole batch in memory before the write begins, so the transaction is not held open
// while events are made. The fill time in main still includes making them.
void insertBatch(AgentDatabase& database, EventMaker& maker, qint64 first, qint64 count, qint64 total)
{
    QList<AgentEvent> events;
    events.reserve(count);
    for (qint64 i = first; i < first + count; ++i)
        events.append(maker.make(i, total));
    database.dbPool().write([&](SqliteDatabase& db) { AgentEventStore::insertEvents(db, events); });
}

// rows is the count from the last timed run, printed to show how much a query really returned.
struct Timing {
    double medianMs;
    double worstMs;
    int rows;
};

// body returns its row count and is called runs + 1 times. runs must be at least 1, or there is no
// median or worst to read.
Timing measure(const std::function<int()>& body, int runs = 30)
{
    body();  // warm the page cache
    std::vector<double> ms;
    int rows = 0;
    for (int i = 0; i < runs; ++i) {
        const Clock::time_point start = Clock::now();
        rows = body();
        ms.push_back(secondsSince(start) * 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    // With an even number of runs this is the upper of the two middle values: index 15 of 30.
    return {ms[ms.size() / 2], ms.back(), rows};
}

void report(const char* name, const Timing& timing)
{
    std::printf("  %-52s median %8.3f ms   worst %8.3f ms   (%d rows)\n", name, timing.medianMs, timing.worstMs,
                timing.rows);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the database and the store, so it is destroyed after them and the directory
    // is removed last.
    QTemporaryDir dir;
    auto database = std::make_shared<AgentDatabase>(dir.filePath(QStringLiteral("agent.db")));
    PrivacyRegistry privacy;
    AgentEventStore store(database, privacy);
    EventMaker maker;

    std::printf("Inserts\n");
    {
        const int count = 2000;
        const Clock::time_point start = Clock::now();
        // Making each event is inside the timed span here, so this rate covers a little more than
        // the log call.
        for (int i = 0; i < count; ++i)
            store.log(maker.make(i, kTotalEvents));
        std::printf("  %-52s %10.0f events/s\n", "single (log: one transaction each)", count / secondsSince(start));
    }
    {
        // Events made beforehand: only the database work is timed.
        const int count = 100'000;
        QList<AgentEvent> events;
        events.reserve(count);
        for (int i = 0; i < count; ++i)
            events.append(maker.make(2000 + i, kTotalEvents));
        Clock::time_point start = Clock::now();
        database->dbPool().write([&](SqliteDatabase& db) {
            for (const AgentEvent& event : events)
                AgentEventStore::insertEvent(db, event);
        });
        std::printf("  %-52s %10.0f events/s\n", "batched (one transaction, insertEvent each)",
                    count / secondsSince(start));

        // New events with the next indexes, made before the clock restarts. This batch goes into a
        // table that already holds 102,000 rows.
        for (int i = 0; i < count; ++i)
            events[i] = maker.make(102'000 + i, kTotalEvents);
        start = Clock::now();
        database->dbPool().write([&](SqliteDatabase& db) { AgentEventStore::insertEvents(db, events); });
        std::printf("  %-52s %10.0f events/s\n", "batched (one transaction, insertEvents)",
                    count / secondsSince(start));
    }

    std::printf("Filling to %d events…\n", kTotalEvents);
    {
        const Clock::time_point start = Clock::now();
        // Starts after the 2000 single and two times 100,000 batched inserts above; change those
        // counts and this must change too. The last batch starts at 952,000 and is cut to 48,000.
        for (qint64 first = 202'000; first < kTotalEvents; first += 50'000)
            insertBatch(*database, maker, first, std::min<qint64>(50'000, kTotalEvents - first), kTotalEvents);
        std::printf("  %-52s %10.1f s\n", "fill", secondsSince(start));
    }

    std::printf("Queries over %d events (newest first)\n", kTotalEvents);
    using T = std::optional<AgentEventType>;
    using L = std::optional<EventLogLevel>;
    using S = std::optional<QDateTime>;
    // The filters are copied into the returned lambda because they are gone once this call
    // returns; the store outlives it and is held by reference.
    auto query = [&](T type, L level, S since, int limit) {
        return [=, &store] { return int(store.query(type, level, since, limit).size()); };
    };
    const QDateTime dayAgo = kNow.addDays(-1);
    report("toolCall, 100 (45% of rows)", measure(query(AgentEventType::toolCall, L(), S(), 100)));
    report("apiCall + debug, 100 (35%)", measure(query(AgentEventType::apiCall, EventLogLevel::debug, S(), 100)));
    // Every toolCall made here is userFacing, so only the date narrows the result: about 15,000 of
    // the 33,000 or so events of the last day.
    report("toolCall + userFacing, last 24 h, 100", measure(query(AgentEventType::toolCall, EventLogLevel::userFacing, dayAgo, 100)));
    report("memoryAccess, 100 (5%)", measure(query(AgentEventType::memoryAccess, L(), S(), 100)));
    report("healingEvent, 100 (1%)", measure(query(AgentEventType::healingEvent, L(), S(), 100)));
    report("skillInvocation, 100 (0.9%)", measure(query(AgentEventType::skillInvocation, L(), S(), 100)));
    report("permissionCheck, 100 (0.1%)", measure(query(AgentEventType::permissionCheck, L(), S(), 100)));
    // The maker never produces this type, so this times a search that finds nothing.
    report("userMessage, 100 (none)", measure(query(AgentEventType::userMessage, L(), S(), 100)));
    report("no filter, 100", measure(query(T(), L(), S(), 100)));
    report("level audit, 100 (3%)", measure(query(T(), EventLogLevel::audit, S(), 100)));
    report("activity panel: toolCall, 200", measure(query(AgentEventType::toolCall, L(), S(), 200)));
    report("audit panel: toolCall 500 + apiCall 100", measure([&] {
               return int(store.query(AgentEventType::toolCall, L(), S(), 500).size()
                          + store.query(AgentEventType::apiCall, L(), S(), 100).size());
           }));
    // A new trace for each run, so no spans carry over from the one before; building it is part of
    // the time.
    report("turn trace load: five types × 500", measure([&] {
               TurnTrace trace(QUuid::createUuid(), QUuid::createUuid());
               trace.loadSpans(store);
               return int(trace.spans().size());
           }));
    report("toolStats, last 24 h", measure([&] { return int(store.toolStats(dayAgo).size()); }, 10));
    // The cutoff lies a day before the oldest event, so the whole log is included. Fewer runs than
    // the default 30.
    report("toolStats, all 30 days", measure([&] { return int(store.toolStats(kNow.addDays(-31)).size()); }, 5));
    return 0;
}
