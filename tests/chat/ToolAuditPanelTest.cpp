/*
 * Checks the tool audit model and the panel that shows it by writing events to a fresh database on
 * disk, handing the store to the model and comparing rows, filters, details and cache figures.
 * Rows and figures may arrive some time after the store is set, so the tests that load a log first
 * wait for a count or a signal. The static text helpers are tested without a store. The agent
 * status view at the end is loaded alone, once per data row.
 */
#include "chat/ToolAuditModel.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"

#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QAbstractItemModelTester>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

using namespace Qt::StringLiterals;

namespace {

// A throwaway log for one test. The member order matters: the database path needs the folder and
// the store needs the database. Destruction runs backwards, so the store and this handle on the
// database go before the folder is removed.
struct EventLog {
    QTemporaryDir folder;
    std::shared_ptr<AgentDatabase> db = std::make_shared<AgentDatabase>(folder.filePath(u"agent.db"_s));
    AgentEventStore store{db};
    // Starts ten minutes back, so tool calls stamped one second apart still lie in the past.
    QDateTime clock = QDateTime::currentDateTimeUtc().addSecs(-600);

    // Logs one tool call; nullopt leaves that field of the event unset. The default of 1250.7
    // carries a fraction so that the expected text, 1250ms, shows it is cut and not rounded.
    void call(const std::optional<QString>& tool, std::optional<bool> ok, std::optional<double> ms = 1250.7)
    {
        AgentEvent event = AgentEvent::make(AgentEventType::toolCall, EventLogLevel::audit);
        // Each call gets a later second than the one before, so the newest-first order does not
        // depend on how fast the test runs.
        clock = clock.addSecs(1);
        event.timestamp = clock;
        event.toolName = tool;
        event.outputStatus = ok;
        event.durationMs = ms;
        store.log(event);
    }
    // Logs a model call with raw metadata. The clock is left alone: these events only feed sums,
    // so their order does not matter to the tests.
    void modelCall(const std::optional<QString>& metadata)
    {
        AgentEvent event = AgentEvent::make(AgentEventType::apiCall, EventLogLevel::debug);
        event.metadata = metadata;
        store.log(event);
    }
};

} // namespace

// The tool audit log: filters, counts, details and the prompt-cache banner,
// and the agent status pill.
class ToolAuditPanelTest : public QObject {
    Q_OBJECT

private slots:
    void filtersAndDetails()
    {
        EventLog log;
        // Logged oldest first but listed newest first: notes_create is row 0, the nameless call
        // row 1, Terminal_Run row 2 and files_read row 3.
        log.call(u"files_read"_s, true);
        log.call(u"Terminal_Run"_s, false);
        log.call(std::nullopt, std::nullopt, std::nullopt);
        log.call(u"notes_create"_s, true);
        log.modelCall(uR"({"inputTokens":"600","cacheCreationTokens":"100","cacheReadTokens":"300"})"_s);
        // The plus sign is accepted, so this adds 100 input tokens. The unreadable "x" adds
        // nothing, yet the turn still counts as a sample.
        log.modelCall(uR"({"inputTokens":"+100","cacheReadTokens":"x"})"_s);
        log.modelCall(uR"({"inputTokens":7})"_s);  // a number value: skipped
        log.modelCall(std::nullopt);

        ToolAuditModel model;
        // Attached before the store is set, so the first load is watched as well as the filter
        // changes; a model signal that does not fit its rows fails the test.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setEventStore(&log.store);
        QTRY_COMPARE(model.loadedCount(), 4);
        QCOMPARE(model.index(0).data(ToolAuditModel::ToolNameRole).toString(), u"notes_create"_s);
        QCOMPARE(model.index(1).data(ToolAuditModel::ToolNameRole).toString(), u"unknown"_s);
        QCOMPARE(model.index(2).data(ToolAuditModel::KindRole).toString(), u"EXECUTE"_s);
        QCOMPARE(model.index(3).data(ToolAuditModel::DurationTextRole).toString(), u"1250ms"_s);

        // Letter case is ignored, so this finds Terminal_Run.
        model.setFilterText(u"TERMINAL"_s);
        QCOMPARE(model.count(), 1);
        QCOMPARE(model.countText(), u"1 calls"_s);
        // The filter is not trimmed: a lone space is searched for as it is, and no tool name here
        // contains one.
        model.setFilterText(u" "_s);
        QCOMPARE(model.count(), 0);
        QCOMPARE(model.emptyText(), u"No matching calls"_s);
        model.setFilterText(QString());
        model.setFilterStatus(u"failed"_s);
        QCOMPARE(model.count(), 2);  // false and absent both count as failed
        model.setFilterStatus(u"success"_s);
        QCOMPARE(model.count(), 2);

        // The selection survives filtering out; its details stay.
        const QString failedID = log.store.query(AgentEventType::toolCall)[2].id;
        model.select(failedID);
        QCOMPARE(model.selectedDetails().value(u"toolName"_s).toString(), u"Terminal_Run"_s);
        QCOMPARE(model.selectedDetails().value(u"succeeded"_s).toBool(), false);

        // Two usable turns: input 600 + 100 = 700, cache creation 100, cache reads 300. The extra
        // parentheses keep the commas inside the braces from splitting the macro's arguments.
        QCOMPARE(model.cacheStats(), (ToolAuditModel::CacheHitStats{2, 700, 100, 300}));
        // Cache reads over the sum of all three: 300 / (700 + 100 + 300) = 0.2727, shown as 27%.
        QCOMPARE(model.hitRateText(), u"27%"_s);
        QCOMPARE(model.hitRateTone(), u"gold"_s);
        QCOMPARE(model.samplesText(), u"Last 2 LLM turns"_s);
        QCOMPARE(model.servedText(), u"300 tok served from cache"_s);
    }

    // A stored duration is shown as whole milliseconds, held at the ends of
    // 64 bits: one past them (a damaged or hostile row) shows the end, never
    // the other end.
    void storedDurationsAtTheEndsOfTheRange_data()
    {
        QTest::addColumn<double>("ms");
        QTest::addColumn<QString>("text");
        const double infinity = std::numeric_limits<double>::infinity();
        QTest::newRow("1e300") << 1e300 << u"9223372036854775807ms"_s;
        QTest::newRow("-1e300") << -1e300 << u"-9223372036854775808ms"_s;
        QTest::newRow("infinity") << infinity << u"9223372036854775807ms"_s;
        QTest::newRow("minus infinity") << -infinity << u"-9223372036854775808ms"_s;
        // One past the largest 64-bit integer. Converting such a double is undefined in C++, so
        // the range has to be checked before the conversion.
        QTest::newRow("2^63") << 9223372036854775808.0 << u"9223372036854775807ms"_s;
        // The largest double below 2^63, since doubles of this size are 1024 apart. It fits, so it
        // must come out exact and not held at the end.
        QTest::newRow("2^63 - 1024") << 9223372036854774784.0 << u"9223372036854774784ms"_s;
        QTest::newRow("-2^63") << -9223372036854775808.0 << u"-9223372036854775808ms"_s;
        QTest::newRow("-0.0") << -0.0 << u"0ms"_s;
        // The fraction is cut toward zero: -2.5 gives -2, where rounding down would give -3.
        QTest::newRow("-2.5") << -2.5 << u"-2ms"_s;
        QTest::newRow("999.9") << 999.9 << u"999ms"_s;
    }
    // Qt Test calls the _data slot of the same name first and then runs this once per row. The
    // duration passes through the database and must give the same text in the list row and in the
    // selected call's details.
    void storedDurationsAtTheEndsOfTheRange()
    {
        QFETCH(double, ms);
        QFETCH(QString, text);
        EventLog log;
        log.call(u"files_read"_s, true, ms);
        ToolAuditModel model;
        model.setEventStore(&log.store);
        QTRY_COMPARE(model.loadedCount(), 1);
        QCOMPARE(model.index(0).data(ToolAuditModel::DurationTextRole).toString(), text);
        model.select(model.index(0).data(ToolAuditModel::EventIDRole).toString());
        QCOMPARE(model.selectedDetails().value(u"durationText"_s).toString(), text);
    }

    void textsOfTheLog()
    {
        AgentEvent event = AgentEvent::make(AgentEventType::toolCall, EventLogLevel::audit);
        event.toolName = u"files_read"_s;
        event.outputStatus = true;
        event.durationMs = 999.9;
        // Splitting pins both the number of lines and their order. The time is checked by its
        // prefix only, because the test does not fix its value.
        const QStringList lines = ToolAuditModel::detailsText(event).split(u'\n');
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0], u"Tool: files_read"_s);
        QCOMPARE(lines[1], u"Status: Success"_s);
        QCOMPARE(lines[2], u"Duration: 999ms"_s);
        QVERIFY(lines[3].startsWith(u"Time: "_s));
        QCOMPARE(lines[4], u"Error: None"_s);
        QCOMPARE(lines[5], u"Metadata: None"_s);
        // An event with nothing filled in: a missing status reads as Failed here, just as the
        // failed filter counts it.
        event = AgentEvent::make(AgentEventType::toolCall, EventLogLevel::audit);
        QCOMPARE(ToolAuditModel::detailsText(event).split(u'\n').mid(0, 3),
                 (QStringList{u"Tool: unknown"_s, u"Status: Failed"_s, u"Duration: N/A"_s}));

        QCOMPARE(ToolAuditModel::formatTokenCount(999), u"999"_s);
        QCOMPARE(ToolAuditModel::formatTokenCount(12345), u"12.3k"_s);
        QCOMPARE(ToolAuditModel::formatTokenCount(2'500'000), u"2.5M"_s);
        // One instant is passed to all the calls, so the limits cannot drift while the test runs.
        // A time in the future reads as just now, like one under a minute old; 300 seconds / 60
        // gives 5m.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QCOMPARE(ToolAuditModel::relativeTime(now.addSecs(30), now), u"just now"_s);
        QCOMPARE(ToolAuditModel::relativeTime(now.addSecs(-59), now), u"just now"_s);
        QCOMPARE(ToolAuditModel::relativeTime(now.addSecs(-300), now), u"5m ago"_s);
        QCOMPARE(ToolAuditModel::relativeTime(now.addSecs(-7200), now), u"2h ago"_s);
        QCOMPARE(ToolAuditModel::relativeTime(now.addDays(-2), now), u"2d ago"_s);
    }

    void thePanelShowsTheLog()
    {
        // Declared before its view, so the view is destroyed first and does not outlive the store
        // it points to.
        EventLog empty;
        QuickViewFixture blank(u"ToolAuditPanel.qml"_s, {{u"eventStore"_s, QVariant::fromValue(&empty.store)}});
        QVERIFY(blank.root);
        // As the empty log has been read: the read the view started may
        // have landed before the spy, so one more is asked for after it.
        auto* blankModel = blank.root->property("model").value<ToolAuditModel*>();
        QSignalSpy read(blankModel, &ToolAuditModel::cacheStatsChanged);
        blankModel->load();
        QTRY_VERIFY(!read.isEmpty());
        QCOMPARE(blank.text("auditEmptyText"), u"No tool calls recorded yet"_s);
        QVERIFY(!blank.visible("auditCount"));
        // With no samples there is nothing to divide by, so a dash takes the place of a
        // percentage.
        QCOMPARE(blank.text("cacheHitRate"), u"—"_s);
        QCOMPARE(blank.text("cacheSamples"), u"Last 0 LLM turns"_s);

        EventLog log;
        log.call(u"files_read"_s, true);
        log.modelCall(uR"({"inputTokens":"10","cacheReadTokens":"90"})"_s);
        QuickViewFixture view(u"ToolAuditPanel.qml"_s, {{u"eventStore"_s, QVariant::fromValue(&log.store)}});
        // Only the count is waited for; the cache texts compared next are expected to be there by
        // then.
        QTRY_COMPARE(view.text("auditCount"), u"1 calls"_s);
        // The metadata names no cache creation, which adds 0: 90 / (10 + 90) = 90%.
        QCOMPARE(view.text("cacheHitRate"), u"90%"_s);
        QCOMPARE(view.text("cacheSamples"), u"Last 1 LLM turn"_s);
        QVERIFY(view.visible("auditPlaceholder"));
        auto* model = view.root->property("model").value<ToolAuditModel*>();
        model->select(model->index(0).data(ToolAuditModel::EventIDRole).toString());
        QTRY_COMPARE(view.text("auditDetailName"), u"files_read"_s);
        QVERIFY(!view.visible("auditPlaceholder"));
        QVERIFY(!view.visible("auditDetailError"));
    }

    // In these rows the bar shows for a progress strictly between 0 and 1; at 0, at 1 and at -1 it
    // stays hidden.
    void agentStatusPill_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<double>("progress");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("bar");
        QTest::newRow("idle") << u"idle"_s << 0.0 << u"Ready"_s << false;
        QTest::newRow("working half") << u"working"_s << 0.5 << u"Working..."_s << true;
        QTest::newRow("done full") << u"done"_s << 1.0 << u"Done"_s << false;
        QTest::newRow("approval") << u"waitingApproval"_s << -1.0 << u"Waiting for approval"_s << false;
        QTest::newRow("thinking") << u"thinking"_s << 0.2 << u"Thinking..."_s << true;
    }

    void agentStatusPill()
    {
        QFETCH(QString, status);
        QFETCH(double, progress);
        QFETCH(QString, label);
        QFETCH(bool, bar);
        QuickViewFixture view(u"AgentStatusView.qml"_s,
                              {{u"status"_s, status}, {u"progress"_s, progress}, {u"currentTask"_s, QString()}});
        QVERIFY(view.root);
        QCOMPARE(view.text("agentStatusLabel"), label);
        QCOMPARE(view.visible("agentStatusProgress"), bar);
        QVERIFY(!view.visible("agentStatusTask"));
    }
};

// The class has Q_OBJECT inside a .cpp file, so its moc output must be included below, after the
// class is complete.
TOVIMBLE_TEST(ToolAuditPanelTest)
#include "ToolAuditPanelTest.moc"
