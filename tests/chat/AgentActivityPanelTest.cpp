/*
 * Checks the model behind the agent activity feed, the QML panel drawn from it and the opener that
 * previews workspace files. Events built by EventLog go into a store over a database in a
 * temporary folder. The model gets them by a load once it is active, and live after that, so the
 * tests wait with QTRY macros before they read rows. The opener is tested on its own, with lambdas
 * in place of the guest copy and the desktop.
 */
#include "chat/AgentActivityModel.h"
#include "chat/WorkspaceFileOpener.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"

#include "AwaitTask.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

using namespace Qt::StringLiterals;

namespace {

// The order of the members matters: db takes its path from folder and store takes db, and they are
// torn down in reverse, so the folder goes last.
struct EventLog {
    QTemporaryDir folder;
    std::shared_ptr<AgentDatabase> db = std::make_shared<AgentDatabase>(folder.filePath(u"agent.db"_s));
    AgentEventStore store{db};
    // Starts two minutes back and moves on a second per event. A handful of events stays in the
    // past; the 205 of the cap test run about 85 seconds beyond now.
    QDateTime clock = QDateTime::currentDateTimeUtc().addSecs(-120);

    // Builds an event without logging it, so a test can still change fields first. Each call moves
    // the clock, so no two events share a timestamp and "newest first" has a single right answer.
    AgentEvent call(const QString& tool, AgentEventType type = AgentEventType::toolCall)
    {
        AgentEvent event = AgentEvent::make(type, EventLogLevel::userFacing);
        clock = clock.addSecs(1);
        event.timestamp = clock;
        event.toolName = tool;
        event.outputStatus = true;
        event.durationMs = 1234;
        return event;
    }
};

// Rows a list builds have no QObject parent: walk the item tree.
QQuickItem* itemNamed(QQuickItem* item, const QString& name)
{
    // Depth first, the item itself before its children. Where several rows carry the same name the
    // first in child order wins. Null when nothing matches, so callers check before they use the
    // result.
    if (item->objectName() == name)
        return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = itemNamed(child, name))
            return found;
    }
    return nullptr;
}

QStringList names(const AgentActivityModel& model)
{
    QStringList list;
    for (int row = 0; row < model.rowCount(); ++row)
        list << model.index(row).data(AgentActivityModel::ToolNameRole).toString();
    return list;
}

} // namespace

// The agent activity panel lists the log's newest tool calls and follows
// new ones; "Open in Preview" opens only workspace files.
class AgentActivityPanelTest : public QObject {
    Q_OBJECT

private slots:
    void listsNewestCallsFirstAndFollowsLive()
    {
        EventLog log;
        log.store.log(log.call(u"files_read"_s));
        // Logged between the two tool calls to show that the model filters by type: three events
        // are stored, two rows appear.
        log.store.log(log.call(u"ignored"_s, AgentEventType::apiCall));
        log.store.log(log.call(u"terminal_run"_s));

        AgentActivityModel model;
        // Made before the store is attached, so the first load is checked too. It follows the
        // model's signals for the rest of the test and reports a broken row change as a test
        // failure.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setEventStore(&log.store);
        model.setActive(true);
        QTRY_COMPARE(model.count(), 2);
        QCOMPARE(names(model), (QStringList{u"terminal_run"_s, u"files_read"_s}));
        QCOMPARE(model.index(0).data(AgentActivityModel::KindRole).toString(), u"EXEC"_s);
        // 1234 ms from EventLog::call, cut to one decimal of a second.
        QCOMPARE(model.index(0).data(AgentActivityModel::DurationTextRole).toString(), u"1.2s"_s);
        QCOMPARE(model.countText(), u"2 calls"_s);

        // Written to the store only, not handed to the model: the row has to arrive through the
        // model's own link to the store.
        log.store.log(log.call(u"notes_create"_s));
        QTRY_COMPARE(model.count(), 3);
        QCOMPARE(names(model).first(), u"notes_create"_s);

        model.selectEvent(1);  // no conversation named: only selected
        QCOMPARE(model.selectedEventID(), model.index(1).data(AgentActivityModel::EventIDRole).toString());
        model.clear();
        QCOMPARE(model.count(), 0);
        QCOMPARE(model.countText(), u"0 calls"_s);
        QVERIFY(model.selectedEventID().isEmpty());
        QCOMPARE(log.store.query(AgentEventType::toolCall).size(), 3);  // the log is untouched
    }

    // A stored duration below a second is shown as whole milliseconds, held
    // at the end of 64 bits however far past it the row lies.
    void storedDurationsBelowASecond_data()
    {
        QTest::addColumn<double>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("-1e300") << -1e300 << u"-9223372036854775808ms"_s;
        QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << u"-9223372036854775808ms"_s;
        QTest::newRow("-2^63") << -9223372036854775808.0 << u"-9223372036854775808ms"_s;
        // The fraction is cut towards zero, not rounded: -2.5 gives -2, and 999.9 below gives 999
        // rather than 1000.
        QTest::newRow("-2.5") << -2.5 << u"-2ms"_s;
        QTest::newRow("999.9") << 999.9 << u"999ms"_s;
    }
    void storedDurationsBelowASecond()
    {
        QFETCH(double, ms);
        QFETCH(QString, text);
        EventLog log;
        AgentEvent event = log.call(u"files_read"_s);
        // Replaces the default 1234 before logging, so the value under test goes through the
        // database on its way to the row.
        event.durationMs = ms;
        log.store.log(event);
        AgentActivityModel model;
        model.setEventStore(&log.store);
        model.setActive(true);
        QTRY_COMPARE(model.count(), 1);
        QCOMPARE(model.index(0).data(AgentActivityModel::DurationTextRole).toString(), text);
    }

    void keepsAtMostTheNewestTwoHundred()
    {
        EventLog log;
        AgentActivityModel model;
        model.setEventStore(&log.store);
        model.setActive(true);
        // Waits for the first load of the empty log to end, so the rows counted below come only
        // from the events handed in here.
        QTRY_VERIFY(!model.isLoading());
        for (int i = 0; i < AgentActivityModel::maxEvents + 5; ++i)
            model.receiveLiveEvent(log.call(u"call_%1"_s.arg(i)));
        QCOMPARE(model.count(), AgentActivityModel::maxEvents);
        // With a cap of 200, call_0 to call_204 make 205 events. The five oldest fall out, which
        // leaves call_204 at the top and call_5 at the bottom.
        QCOMPARE(names(model).first(), u"call_204"_s);
        QCOMPARE(names(model).last(), u"call_5"_s);
    }

    void thePanelShowsTheFeed()
    {
        EventLog log;
        AgentEvent failed = log.call(u"mcp__github_list"_s);
        failed.outputStatus = false;
        failed.errorCode = u"TOOL_ERROR"_s;
        log.store.log(failed);
        // The view gets a plain pointer to the store, so log has to be declared before it and so
        // outlive it.
        QuickViewFixture view(u"AgentActivityPanel.qml"_s, {{u"eventStore"_s, QVariant::fromValue(&log.store)}});
        QVERIFY(view.root);
        view.view.resize(340, 600);
        QTRY_COMPARE(view.text("activityCount"), u"1 call"_s);
        QVERIFY(!view.visible("activityEmpty"));
        // The list builds its rows in its own time, so the item is awaited before the next line
        // dereferences it.
        QTRY_VERIFY(itemNamed(view.root, u"activityFacts"_s));
        const QString facts = itemNamed(view.root, u"activityFacts"_s)->property("text").toString();
        QVERIFY2(facts.startsWith(u"1.2s · "_s) && facts.endsWith(u" · TOOL_ERROR"_s), qPrintable(facts));
        QCOMPARE(itemNamed(view.root, u"activityKind"_s)->property("text").toString(), u"READ"_s);
        view.click("activityClear");
        QCOMPARE(view.text("activityCount"), u"0 calls"_s);
        QVERIFY(view.visible("activityEmpty"));
    }

    void openInPreviewOpensOnlyWorkspaceFiles_data()
    {
        QTest::addColumn<QString>("path");
        // The path that the opener should ask the guest for; empty means that the request must be
        // refused.
        QTest::addColumn<QString>("fetched");
        QTest::newRow("a workspace file") << u"/root/Workspace/report.pdf"_s << u"/root/Workspace/report.pdf"_s;
        QTest::newRow("folded first") << u"/root/Workspace/a/../b.png"_s << u"/root/Workspace/b.png"_s;
        // Folds to /etc/shadow: the check has to look at the folded path, as the raw text does
        // begin with the workspace folder.
        QTest::newRow("climbs out") << u"/root/Workspace/../../etc/shadow"_s << QString();
        QTest::newRow("the folder itself") << u"/root/Workspace/"_s << QString();
    }

    void openInPreviewOpensOnlyWorkspaceFiles()
    {
        QFETCH(QString, path);
        QFETCH(QString, fetched);
        QTemporaryDir host;
        QStringList asked;
        QList<QUrl> shown;
        const QString copy = host.filePath(u"copy"_s);
        {
            WorkspaceFileOpener opener(
                [&](QString guestPath) -> QCoro::Task<QString> {
                    asked << guestPath;
                    QFile file(copy);
                    file.open(QIODevice::WriteOnly);
                    co_return copy;
                },
                [&](const QUrl& url) {
                    shown << url;
                    return true;
                });
            const QString opened = awaitTask(opener.openFile(path));
            // A refused path must not reach the fetch at all, so the list of asked paths stays
            // empty.
            QCOMPARE(asked, fetched.isEmpty() ? QStringList() : QStringList{fetched});
            QCOMPARE(shown.size(), fetched.isEmpty() ? 0 : 1);
            QCOMPARE(opened.isEmpty(), fetched.isEmpty());
            QCOMPARE(opener.lastError().isEmpty(), !fetched.isEmpty());
            if (!fetched.isEmpty())
                QCOMPARE(shown[0], QUrl::fromLocalFile(copy));
        }
        QVERIFY(!QFile::exists(copy));  // the copies go with the opener
    }
};

// The class with Q_OBJECT is declared in a source file, so moc's output has to be included after
// it, here and in the other tests.
TOVIMBLE_TEST(AgentActivityPanelTest)
#include "AgentActivityPanelTest.moc"
