/*
 * Checks how stored trigger rules are evaluated and what their actions leave behind.
 * TriggerFixture adds a movable clock, a list of notices and a TriggerEngine to the workflow
 * fixture's database, event log and tools. Most tests insert rules straight into the triggers
 * table, call pass() to run one evaluation and wait for its end, then compare the tools called,
 * the triggerFired events, the log lines and the lastFired stamps. The tests of schedules,
 * thresholds, patterns and templates skip the table and ask the engine directly.
 */
#include "automation/triggers/TriggerEngine.h"
#include "core/SecretRedaction.h"

#include "WorkflowTestSupport.h"

#include "LogCapture.h"
#include "TestRegistry.h"

#include <QTest>

#include <mutex>

using namespace Qt::StringLiterals;

namespace {

// The engine logs under two categories: what became of an action goes here, while rows that cannot
// be used are reported under the storage category below.
const QString kAssistantCategory = u"com.tovimble.app.assistant"_s;
const QString kStorageCategory = u"com.tovimble.app.storage"_s;

// A clock the test moves; read by the engine's worker.
class TestClock {
public:
    explicit TestClock(QDateTime start) : m_now(std::move(start)) {}
    void set(QDateTime now)
    {
        std::lock_guard guard(m_lock);
        m_now = std::move(now);
    }
    // now() and set() take the lock one after the other. Holding it here around both would
    // deadlock, because std::mutex cannot be locked twice by the same thread.
    void advance(qint64 seconds) { set(now().addSecs(seconds)); }
    QDateTime now() const
    {
        std::lock_guard guard(m_lock);
        return m_now;
    }
    // The returned function refers to this object, so the clock must outlive the engine that calls
    // it.
    TriggerEngine::Clock function()
    {
        return [this] { return now(); };
    }

private:
    // Mutable so that now() can lock it while staying const.
    mutable std::mutex m_lock;
    QDateTime m_now;
};

// The order of members matters: engine comes last and is destroyed first, while the clock and the
// list of notices that its callbacks use still exist.
struct TriggerFixture : WorkflowFixture {
    TestClock clock{QDateTime(QDate(2026, 12, 15), QTime(10, 0), Qt::UTC)};
    std::shared_ptr<WorkflowOrchestrator> orchestrator =
        std::make_shared<WorkflowOrchestrator>(database, &router, nullptr, events);
    QList<std::pair<QString, QString>> notices;
    std::unique_ptr<TriggerEngine> engine;

    TriggerFixture()
    {
        engine = std::make_unique<TriggerEngine>(database, events, orchestrator, &router);
        engine->setClock(clock.function());
        // Collects title and body instead of showing anything. The notices can arrive after the
        // pass has ended, so tests wait for the list to fill.
        engine->setNotifier([this](const QString& title, const QString& body) { notices.append({title, body}); });
    }

    // `cooldown` nothing stores NULL.
    void insertTrigger(const QString& id, const QString& name, const QJsonObject& condition,
                       const QJsonObject& action, std::optional<qint64> cooldown = 300)
    {
        insertTriggerText(id, name, compact(condition), compact(action), cooldown);
    }
    void insertTriggerText(const QString& id, const QString& name, const QString& condition, const QString& action,
                           std::optional<qint64> cooldown)
    {
        // Written with plain SQL so that rows can hold what a proper rule would not, such as a
        // NULL cooldown or JSON that does not decode. lastFired is not among the columns and so
        // starts as NULL.
        database->dbPool().write([&](SqliteDatabase& db) {
            SqliteStatement insert = db.prepare(
                u"INSERT INTO triggers (id, name, sourceType, conditionJSON, actionJSON, cooldownSeconds, "
                "createdAt) VALUES (?, ?, 'test', ?, ?, ?, ?)"_s);
            // Uses the test's clock, so the row is not dated by the machine's own time.
            insert.bindAll(id, name, condition, action, cooldown, sqlDateText(clock.now()));
            insert.run();
        });
    }
    std::optional<QDateTime> lastFired(const QString& id) const
    {
        // Expects a row with this id. An empty result means that the rule has not been stamped,
        // not that the row is absent.
        return database->dbPool().read([&](SqliteDatabase& db) {
            SqliteStatement select = db.prepare(u"SELECT lastFired FROM triggers WHERE id = ?"_s);
            select.bindAll(id);
            select.step();
            return select.isNull(0) ? std::nullopt : parseSqlDateText(select.text(0));
        });
    }
    // Runs one more pass (the first on start) and waits for its end.
    void pass()
    {
        // Taken before the pass is asked for. Read afterwards, it could already include a quick
        // pass, and the wait below would then never see the count rise.
        const int before = engine->passCount();
        // Starting the engine runs a pass by itself. The interval of an hour keeps timed passes
        // from mixing with those the test asks for.
        if (!engine->isRunning())
            engine->start(3600);
        else
            engine->evaluateNow();
        QTRY_VERIFY_WITH_TIMEOUT(engine->passCount() > before, 10000);
    }
    QList<AgentEvent> firings() const { return eventsOf(AgentEventType::triggerFired); }

    // The same text form as the table's JSON columns, which lets a test pair a valid condition
    // with a hand-written broken action.
    static QString compact(const QJsonObject& object)
    {
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
};

// Holds at whatever time the clock shows, so tests that use it depend only on the action and the
// cooldown.
QJsonObject everyMinute()
{
    return {{u"type"_s, u"schedule"_s}, {u"value"_s, u"* * * * *"_s}};
}

// Local time, because cron fields are matched against the local hour and day. The fixture's own
// starting time is in UTC.
QDateTime localAt(int day, int hour, int minute)
{
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute));
}

}  // namespace

class TriggerEngineTest : public QObject {
    Q_OBJECT

private slots:
    void thresholdRuleFiresOnceAndRespectsItsCooldownBesideABadRow()
    {
        TriggerFixture f;
        LogCapture log;
        const QJsonObject overFifty{
            {u"type"_s, u"threshold"_s}, {u"metric"_s, u"cpu"_s}, {u"op"_s, u"greaterThan"_s}, {u"value"_s, u"50"_s}};
        const QJsonObject notify{{u"type"_s, u"notify"_s},
                                 {u"messageTemplate"_s, u"CPU at {{metric:cpu}} on {{trigger.source}}"_s}};
        // Identical to the good rule except for its NULL cooldown, which makes the row unreadable.
        // It is inserted first to show that it does not stop the rules after it.
        f.insertTrigger(u"bad"_s, u"Bad rule"_s, overFifty, notify, std::nullopt);
        f.insertTrigger(u"good"_s, u"Good rule"_s, overFifty, notify, 300);
        f.engine->setMetric(u"cpu"_s, 91.5);

        f.pass();
        QList<AgentEvent> firings = f.firings();
        QCOMPARE(firings.size(), 1);
        // In a firing event, toolName carries the name of the rule and not that of a tool.
        QCOMPARE(firings[0].toolName, std::optional(u"Good rule"_s));
        QCOMPARE(toString(firings[0].level), toString(EventLogLevel::userFacing));
        QCOMPARE(decodeEventMetadata(firings[0].metadata),
                 (AgentEventMetadata{{u"actionType"_s, u"notify"_s}, {u"source"_s, u"test"_s}, {u"outcome"_s, u"ran"_s}}));
        // Stamped with the engine's clock, so the value can be compared exactly.
        QCOMPARE(f.lastFired(u"good"_s), f.clock.now());
        QVERIFY(!f.lastFired(u"bad"_s));
        // Metrics are rendered with two decimals, so 91.5 becomes 91.50, and trigger.source is the
        // sourceType of the row.
        QCOMPARE(log.count(kAssistantCategory, u"Trigger 'Good rule' fired: CPU at 91.50 on test"_s), 1);
        QTRY_COMPARE_WITH_TIMEOUT(f.notices.size(), 1, 5000);
        QCOMPARE(f.notices[0], std::pair(u"Good rule"_s, u"CPU at 91.50 on test"_s));

        // Inside the cooldown nothing fires; once it has passed, it fires again.
        f.clock.advance(30);
        f.pass();
        QCOMPARE(f.firings().size(), 1);
        // 30 and 270 seconds make exactly 300: the cooldown is over at its full length and not a
        // second later.
        f.clock.advance(270);
        f.pass();
        QCOMPARE(f.firings().size(), 2);
        QCOMPARE(f.lastFired(u"good"_s), f.clock.now());
        // The bad row is logged once, not at every pass.
        QCOMPARE(log.count(kStorageCategory, u"TriggerEngine: skipped trigger row bad"_s), 1);
    }

    void startingTwiceRunsOneLoop()
    {
        TriggerFixture f;
        LogCapture log;
        f.engine->start(3600);
        // Must have no effect while the engine runs. A second loop would show up as another
        // "started" line.
        f.engine->start(3600);
        QTRY_COMPARE_WITH_TIMEOUT(f.engine->passCount(), 1, 10000);
        QCOMPARE(log.count(kAssistantCategory, u"Trigger engine started (interval: 3600s)"_s), 1);
    }

    // A tool that needs approval is refused at once: no card; the event and
    // the log say it was refused and why, and the rule waits out its
    // cooldown as one that ran.
    void realActionsRunUnattended()
    {
        TriggerFixture f;
        LogCapture log;
        // Approval would be granted if it were asked for. That email_send still does not run, and
        // that no request is recorded, shows the refusal happens before anyone is asked.
        f.approver->decision = ToolApprovalDecision::allowOnce;
        f.insertTrigger(u"mail"_s, u"Mail"_s, everyMinute(),
                        {{u"type"_s, u"realAction"_s},
                         {u"toolName"_s, u"email_send"_s},
                         {u"parameters"_s, QJsonObject{{u"to"_s, u"a@example.com"_s}}}},
                        300);
        f.insertTrigger(u"broken"_s, u"Broken"_s, everyMinute(),
                        {{u"type"_s, u"realAction"_s}, {u"toolName"_s, u"fail_tool"_s}}, 300);
        // Cooldown 0 lets this rule fire at every pass, and its parameter shows that templates are
        // filled in before the tool is called.
        f.insertTrigger(u"store"_s, u"Store"_s, everyMinute(),
                        {{u"type"_s, u"realAction"_s},
                         {u"toolName"_s, u"store"_s},
                         {u"parameters"_s, QJsonObject{{u"path"_s, u"{{trigger.source}}"_s}}}},
                        0);
        f.pass();

        QVERIFY(f.approver->requests.isEmpty());
        QCOMPARE(f.calledTools(), (QStringList{u"fail_tool"_s, u"store"_s}));
        QCOMPARE(f.callOf(u"store"_s)->arguments.value(u"path"_s).stringPayload(), u"test"_s);
        // A refused action leaves two lines: the general one with the status "error" and a second
        // one that says it was refused.
        QCOMPARE(log.count(kAssistantCategory, u"Trigger 'Mail' executed action 'email_send': error"_s), 1);
        QCOMPARE(log.count(kAssistantCategory, u"Trigger 'Mail' refused: action 'email_send': "_s), 1);
        QCOMPARE(log.count(kAssistantCategory, u"Trigger 'Broken' failed: action 'fail_tool': boom"_s), 1);
        QCOMPARE(log.count(kAssistantCategory, u"Trigger 'Store' executed action 'store': success"_s), 1);
        // Keyed by rule name, so the checks do not depend on the order of the firings. The size of
        // 3 also shows that no rule fired twice.
        QHash<QString, AgentEvent> byRule;
        for (const AgentEvent& event : f.firings())
            byRule.insert(event.toolName.value_or(QString()), event);
        QCOMPARE(byRule.size(), 3);
        // The status is false both for refused and for failed actions. Only the "outcome" entry in
        // the metadata tells the two apart.
        QCOMPARE(byRule[u"Mail"_s].outputStatus, std::optional<bool>(false));
        QCOMPARE(decodeEventMetadata(byRule[u"Mail"_s].metadata).value(u"outcome"_s), u"refused"_s);
        // Compares just the beginning: the explanation after the tool's name is worded elsewhere
        // and may change.
        QVERIFY(decodeEventMetadata(byRule[u"Mail"_s].metadata).value(u"reason"_s).startsWith(u"action 'email_send': "_s));
        QCOMPARE(byRule[u"Broken"_s].outputStatus, std::optional<bool>(false));
        QCOMPARE(decodeEventMetadata(byRule[u"Broken"_s].metadata),
                 (AgentEventMetadata{{u"actionType"_s, u"realAction"_s}, {u"source"_s, u"test"_s},
                                     {u"outcome"_s, u"failed"_s}, {u"reason"_s, u"action 'fail_tool': boom"_s}}));
        QCOMPARE(byRule[u"Store"_s].outputStatus, std::optional<bool>(true));
        QCOMPARE(decodeEventMetadata(byRule[u"Store"_s].metadata),
                 (AgentEventMetadata{{u"actionType"_s, u"realAction"_s}, {u"source"_s, u"test"_s},
                                     {u"outcome"_s, u"ran"_s}}));

        // Within their cooldown the refused and the failing rule wait.
        QVERIFY(f.lastFired(u"mail"_s));
        QVERIFY(f.lastFired(u"broken"_s));
        // A minute is well inside the 300 seconds of "Mail" and "Broken", so only "Store" fires
        // again. That makes four firings after the first three.
        f.clock.advance(60);
        f.pass();
        QCOMPARE(f.calledTools(), (QStringList{u"fail_tool"_s, u"store"_s, u"store"_s}));
        QCOMPARE(f.firings().size(), 4);
    }

    // A failing step's output may hold keys: the log line that quotes it
    // does not.
    void failuresAreLoggedWithoutTheirSecrets()
    {
        TriggerFixture f;
        LogCapture log;
        // A key the keyring holds, quoted in capitals.
        SecretRedaction::rememberSecret(u"maple-cobalt-harbor-quartz"_s);
        // Holds three kinds of secret: one known by its shape, the remembered one in other letter
        // case, and a value that follows the word "password:". Each must be replaced separately,
        // with the words between them left readable.
        f.failOutput = u"deploy failed for sk-proj-4fG7hJ2kL9mN3pQ8rS1tU6vWxY0z as MAPLE-COBALT-HARBOR-QUARTZ with password: hunter2"_s;
        f.insertTrigger(u"action"_s, u"Action"_s, everyMinute(),
                        {{u"type"_s, u"realAction"_s}, {u"toolName"_s, u"fail_tool"_s}}, 0);
        // The same output also travels through a workflow, whose failure text quotes the step.
        // That is a second path to the log and needs the same redaction.
        f.storeWorkflow(u"failing"_s, {workflowStep(u"a"_s, u"fail_tool"_s)});
        f.insertTrigger(u"flow"_s, u"Flow"_s, everyMinute(), {{u"type"_s, u"workflow"_s}, {u"workflowID"_s, u"failing"_s}},
                        0);
        f.pass();

        QCOMPARE(log.count(kAssistantCategory,
                           u"Trigger 'Action' failed: action 'fail_tool': deploy failed for [redacted] as [redacted] with "
                           u"password: [redacted]"_s),
                 1);
        QCOMPARE(log.count(kAssistantCategory, u"Trigger 'Flow' failed: workflow 'Flow failing' failed — step 'a': "
                                               u"deploy failed for [redacted] as [redacted] with password: [redacted]"_s),
                 1);
        // Looks at every captured line, so a secret written by some other component during the
        // pass would be noticed too.
        for (const LogCapture::Line& line : log.lines()) {
            QVERIFY2(!line.message.contains(u"4fG7hJ2kL9mN3pQ8"_s) && !line.message.contains(u"hunter2"_s)
                         && !line.message.contains(u"COBALT"_s),
                     qPrintable(line.message));
        }
    }

    void workflowActions()
    {
        TriggerFixture f;
        LogCapture log;
        f.storeWorkflow(u"on"_s, {workflowStep(u"a"_s, u"store"_s)});
        // The last argument stores the workflow disabled. Its tool differs from the others', so a
        // run that should not happen would show in the list of called tools.
        f.storeWorkflow(u"off"_s, {workflowStep(u"a"_s, u"notes_list"_s)}, false);
        WorkflowDefinition broken = f.storeWorkflow(u"broken"_s, {});
        // Valid JSON, but a step with nothing except an id cannot be decoded. The definition is
        // written again directly, so the damage is met when the rule runs.
        broken.stepsJSON = u"[{\"id\":\"a\"}]"_s;
        f.database->dbPool().write([&](SqliteDatabase& db) { broken.write(db); });
        f.storeWorkflow(u"failing"_s, {workflowStep(u"a"_s, u"fail_tool"_s)});
        // A step that needs approval is refused unattended: the run did not
        // fail on its own, it was not let through.
        f.storeWorkflow(u"mail"_s, {workflowStep(u"a"_s, u"email_send"_s)});
        const QStringList ids{u"on"_s, u"off"_s, u"missing"_s, u"broken"_s, u"failing"_s, u"mail"_s};
        for (const QString& id : ids) {
            f.insertTrigger(u"t-"_s + id, u"Run "_s + id, everyMinute(),
                            {{u"type"_s, u"workflow"_s}, {u"workflowID"_s, id}}, 0);
        }
        f.pass();

        // Compared as a set, since the order of the rules is not the point here. The tools of the
        // disabled and the refused workflow must both be absent.
        const QStringList called = f.calledTools();
        QCOMPARE(QSet<QString>(called.begin(), called.end()), (QSet<QString>{u"store"_s, u"fail_tool"_s}));
        QCOMPARE(log.count(kAssistantCategory, u"Trigger 'Run on' executed workflow 'Flow on': completed"_s), 1);
        QCOMPARE(log.count(kAssistantCategory, u"Trigger 'Run off': workflow 'Flow off' is disabled"_s), 1);
        QCOMPARE(log.count(kAssistantCategory, u"Trigger 'Run missing': workflow 'missing' not found"_s), 1);
        QCOMPARE(log.count(kAssistantCategory, u"Trigger 'Run broken' workflow failed: bad step"_s), 1);
        QCOMPARE(log.count(kAssistantCategory, u"Trigger 'Run failing' executed workflow 'Flow failing': failed"_s), 1);
        QCOMPARE(log.count(kAssistantCategory, u"Trigger 'Run failing' failed: workflow 'Flow failing' failed — "
                                               u"step 'a': boom"_s),
                 1);
        // "on", "failing" and "mail" actually start a run. The disabled, absent and undecodable
        // workflows are turned away earlier and log no execution.
        QCOMPARE(f.eventsOf(AgentEventType::workflowExecution).size(), 3);
        QVERIFY(f.approver->requests.isEmpty());
        // Each firing says what became of it.
        QHash<QString, AgentEventMetadata> byRule;
        for (const AgentEvent& event : f.firings()) {
            const AgentEventMetadata metadata = decodeEventMetadata(event.metadata);
            // The status must agree with the outcome for each rule: true for "ran", false for both
            // "refused" and "failed".
            QCOMPARE(event.outputStatus, std::optional<bool>(metadata.value(u"outcome"_s) == u"ran"_s));
            byRule.insert(event.toolName.value_or(QString()), metadata);
        }
        QCOMPARE(byRule.size(), 6);
        // Maps each rule to its outcome and the beginning of its reason. A disabled workflow or a
        // step that needs approval counts as refused; an absent or undecodable one counts as
        // failed.
        const QHash<QString, std::pair<QString, QString>> expected{
            {u"Run on"_s, {u"ran"_s, QString()}},
            {u"Run off"_s, {u"refused"_s, u"workflow 'Flow off' is disabled"_s}},
            {u"Run missing"_s, {u"failed"_s, u"workflow 'missing' not found"_s}},
            {u"Run broken"_s, {u"failed"_s, u"bad step"_s}},
            {u"Run failing"_s, {u"failed"_s, u"workflow 'Flow failing' failed — step 'a': boom"_s}},
            {u"Run mail"_s, {u"refused"_s, u"workflow 'Flow mail' failed — step 'a': "_s}},
        };
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            QCOMPARE(byRule[it.key()].value(u"outcome"_s), it->first);
            // The second half is needed because every text starts with an empty one. For "Run on",
            // startsWith alone would accept any reason, so both sides must also be empty together.
            QVERIFY2(byRule[it.key()].value(u"reason"_s).startsWith(it->second) && (it->second.isEmpty()
                         == byRule[it.key()].value(u"reason"_s).isEmpty()),
                     qPrintable(it.key()));
        }
    }

    // A rule whose action does not decode does nothing and is not stamped;
    // it is logged once.
    void undecodableRulesAreSkipped()
    {
        TriggerFixture f;
        LogCapture log;
        f.insertTriggerText(u"noaction"_s, u"No action"_s, TriggerFixture::compact(everyMinute()),
                            u"{\"type\":\"email\"}"_s, 0);
        // The counterpart of the rule above: here the action decodes and the condition does not,
        // so each half is tested alone.
        f.insertTriggerText(u"nocondition"_s, u"No condition"_s, u"{\"type\":\"sometimes\"}"_s,
                            u"{\"type\":\"notify\"}"_s, 0);
        f.pass();
        // The second pass meets the same rows again, and the log must still hold one line for
        // each.
        f.pass();
        QVERIFY(!f.lastFired(u"noaction"_s));
        QVERIFY(!f.lastFired(u"nocondition"_s));
        QVERIFY(f.firings().isEmpty());
        QCOMPARE(log.count(kStorageCategory, u"TriggerEngine: skipped trigger 'No action'"_s), 1);
        QCOMPARE(log.count(kStorageCategory, u"TriggerEngine: skipped trigger 'No condition'"_s), 1);
    }

    void schedules_data()
    {
        QTest::addColumn<QString>("schedule");
        QTest::addColumn<QDateTime>("at");
        QTest::addColumn<bool>("holds");
        // 13 December 2026 is a Sunday.
        QTest::newRow("quarter hour") << u"*/15 * * * *"_s << localAt(15, 10, 30) << true;
        QTest::newRow("off the quarter") << u"*/15 * * * *"_s << localAt(15, 10, 31) << false;
        // Weekdays are numbered from 1 for Sunday to 7 for Saturday, so 2-6 is Monday to Friday.
        // The 14th is a Monday and matches; Saturday the 19th does not.
        QTest::newRow("weekdays on Monday") << u"0 9 * * 2-6"_s << localAt(14, 9, 0) << true;
        QTest::newRow("weekdays on Saturday") << u"0 9 * * 2-6"_s << localAt(19, 9, 0) << false;
        QTest::newRow("1 is Sunday") << u"0 9 * * 1"_s << localAt(13, 9, 0) << true;
        QTest::newRow("7 is Saturday") << u"0 9 * * 7"_s << localAt(19, 9, 0) << true;
        QTest::newRow("list of days") << u"0 9 1,15 * *"_s << localAt(15, 9, 0) << true;
        // A step of 0 must simply not match. Used as a divisor, it would bring the engine down.
        QTest::newRow("zero step") << u"*/0 * * * *"_s << localAt(15, 9, 0) << false;
        // Text that is not a proper five-field schedule never holds, where the gaps between fields
        // may be more than one space wide, as the next row shows.
        QTest::newRow("four fields") << u"0 9 * *"_s << localAt(15, 9, 0) << false;
        QTest::newRow("two spaces") << u"0  9 * * *"_s << localAt(15, 9, 0) << true;
        QTest::newRow("words") << u"noon * * * *"_s << localAt(15, 12, 0) << false;
    }
    void schedules()
    {
        QFETCH(QString, schedule);
        QFETCH(QDateTime, at);
        QFETCH(bool, holds);
        TriggerFixture f;
        // The condition is evaluated directly against the clock, without a stored rule or a pass,
        // so setting the time is all that is needed.
        f.clock.set(at);
        TriggerCondition condition;
        condition.type = TriggerConditionType::schedule;
        condition.value = schedule;
        QCOMPARE(f.engine->evaluateCondition(condition), holds);
    }

    void thresholds()
    {
        TriggerFixture f;
        // "abc" would count as 0, but the metric has no value yet. An unknown metric makes the
        // condition false rather than being taken as 0.
        TriggerCondition condition{TriggerConditionType::threshold, u"load"_s, TriggerOperator::equals, u"abc"_s, {}};
        QVERIFY(!f.engine->evaluateCondition(condition));
        f.engine->setMetric(u"load"_s, 0);
        // A value that is not a number counts as 0.
        QVERIFY(f.engine->evaluateCondition(condition));
        // Containing is a matter for text, so this operator does not hold for a numeric threshold,
        // whatever the value.
        condition.op = TriggerOperator::contains;
        QVERIFY(!f.engine->evaluateCondition(condition));
        condition.op = TriggerOperator::lessThan;
        // The leading space makes the text count as no number, and so as 0. With the metric at 0
        // the test is 0 < 0, which is false; read as 5 it would have been true.
        condition.value = u" 5"_s;
        QVERIFY(!f.engine->evaluateCondition(condition));
        // An empty list of parts does not hold. Treating "all of none" as true would make such a
        // rule fire at every chance.
        TriggerCondition compound{TriggerConditionType::compound, {}, {}, {}, QList<TriggerCondition>{}};
        QVERIFY(!f.engine->evaluateCondition(compound));
    }

    void patternsAndAbsences()
    {
        TriggerFixture f;
        f.clock.set(localAt(15, 18, 30));
        // Places an event the given number of seconds before the clock's present time, so the
        // clock has to be set before it is called.
        const auto logSearch = [&](qint64 secondsAgo) {
            AgentEvent event = AgentEvent::make(AgentEventType::toolCall, EventLogLevel::debug);
            event.toolName = u"web_search"_s;
            event.timestamp = f.clock.now().addSecs(-secondsAgo);
            f.events->log(event);
        };
        // Holds once the tool has been used at least three times within the past hour.
        TriggerCondition pattern{TriggerConditionType::pattern, u"web_search"_s, std::nullopt, u"3"_s, {}};
        // The value is an hour of the day: the condition holds from 18:00 on if the tool has not
        // been used that day. It is therefore true at 18:30 and false at 17:59.
        TriggerCondition absence{TriggerConditionType::absence, u"web_search"_s, std::nullopt, u"18"_s, {}};
        QVERIFY(f.engine->evaluateCondition(absence));
        f.clock.set(localAt(15, 17, 59));
        QVERIFY(!f.engine->evaluateCondition(absence));
        f.clock.set(localAt(15, 18, 30));

        logSearch(7200);  // outside the hour, inside the day
        logSearch(60);
        logSearch(120);
        // Only the events of 60 and 120 seconds ago lie within the hour, which makes two of the
        // three needed. The one from 16:30 is too old for the pattern but would alone be enough to
        // end the absence.
        QVERIFY(!f.engine->evaluateCondition(pattern));
        QVERIFY(!f.engine->evaluateCondition(absence));
        logSearch(180);
        QVERIFY(f.engine->evaluateCondition(pattern));
        // The count has to be written as a whole number. "3.0" does not hold, although three
        // events are there.
        pattern.value = u"3.0"_s;
        QVERIFY(!f.engine->evaluateCondition(pattern));

        // Joins a pattern and a schedule that both hold at 18:30, so the compound holds as well.
        TriggerCondition both{TriggerConditionType::compound, {}, {}, {},
                              QList<TriggerCondition>{{TriggerConditionType::pattern, u"web_search"_s, {}, u"3"_s, {}},
                                                      {TriggerConditionType::schedule, {}, {}, u"30 18 * * *"_s, {}}}};
        QVERIFY(f.engine->evaluateCondition(both));
    }

    void templates()
    {
        TriggerFixture f;
        TriggerRecord record;
        record.name = u"Backup"_s;
        record.sourceType = u"disk"_s;
        f.engine->setMetric(u"cpu"_s, 3.14159);
        // 3.14159 is cut to two decimals. No metric called disk was set, so its placeholder stays
        // in the text as written instead of turning into an empty gap or a 0.
        QCOMPARE(f.engine->renderTemplate(u"{{trigger.name}} saw {{metric:cpu}} and {{metric:disk}} ({{trigger.source}})"_s,
                                          record),
                 u"Backup saw 3.14 and {{metric:disk}} (disk)"_s);
    }
};

TOVIMBLE_TEST(TriggerEngineTest)
#include "TriggerEngineTest.moc"
