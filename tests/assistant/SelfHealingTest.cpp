/*
 * Tests how a failed tool call is healed, from the single parts up to a whole chat turn. An error
 * text is put into a class, the class and the recorded patterns choose a strategy (retry,
 * transform the arguments, or reroute to another tool), and the outcome goes into the
 * healing_patterns table and the event log. The first two test classes check classification,
 * pattern table and argument repair on their own. The third runs ToolCallHealer over a real router
 * and database, and counts tool runs, waits, events and pattern rows to show what was done and
 * what was left alone.
 */
#include "assistant/IntelligentToolRouter.h"
#include "memory/UserProfileFileStore.h"
#include "memory/UserProfileTool.h"
#include "skills/SkillEngine.h"
#include "skills/SkillStore.h"
#include "tools/WebSearchTool.h"
#include "vm/apps/files/VMFilesApp.h"
#include "skills/healing/ArgumentRepair.h"
#include "skills/healing/HealingPatterns.h"
#include "skills/healing/ToolCallHealer.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "storage/SqlitePool.h"

#include "TurnTestSupport.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Wraps each value as a string. Tests that need numbers build their ToolValueObject directly.
ToolValueObject healingArgs(std::initializer_list<std::pair<QString, QString>> pairs)
{
    ToolValueObject object;
    for (const auto& [name, value] : pairs)
        object.insert(name, ToolValue::string(value));
    return object;
}

// Sets just the error flag and the text and leaves the outcome at its default, so the healer has
// to judge such a failure by its text.
ToolResultPayload healingFailure(const ToolCall& call, const QString& text)
{
    ToolResultPayload payload;
    payload.toolCallID = call.id;
    payload.content = text;
    payload.isError = true;
    return payload;
}

// Carries the id of the call it answers, as healingFailure() does, so a test can see whether the
// healer hands back the model's id after running another tool.
ToolResultPayload healingSuccess(const ToolCall& call, const QString& text)
{
    ToolResultPayload payload;
    payload.toolCallID = call.id;
    payload.content = text;
    return payload;
}

// The real agent database and event log in a throwaway folder, a router
// with the tools a test files, and the healer over them with waits that
// are only recorded.
struct HealingRig {
    // The order of the members matters. The database path comes from the folder, the router points
    // at the settings store, and the scorer and healer are built from the members above them.
    // Destruction runs the other way, so the folder is removed last.
    QTemporaryDir folder;
    std::shared_ptr<AgentDatabase> database = std::make_shared<AgentDatabase>(folder.filePath(u"agent.db"_s));
    std::shared_ptr<AgentEventStore> events = std::make_shared<AgentEventStore>(database);
    TestSettings settings;
    AssistantToolRouter router{&settings.store};
    // Denies whatever it is asked, so a tool that needs approval does not run in this rig.
    std::shared_ptr<FakeApprover> approver = std::make_shared<FakeApprover>(ToolApprovalDecision::deny);
    std::shared_ptr<IntelligentToolRouter> scorer = std::make_shared<IntelligentToolRouter>(&router, events);
    std::shared_ptr<ToolCallHealer> healer = std::make_shared<ToolCallHealer>(database, events, scorer);
    QList<std::chrono::milliseconds> waits;
    QStringList appIDs;

    HealingRig()
    {
        router.setApprover(approver);
        // Replaces the real delay: the wait is written down and the coroutine ends at once, so
        // backoff can be checked without spending the time. It still throws on a cancelled token,
        // as a real sleep would be cut short. The co_return is what makes this lambda a coroutine,
        // since it awaits nothing. It captures this, so the rig must stay where it was built.
        healer->setSleep([this](std::chrono::milliseconds wait, CancelToken cancel) -> QCoro::Task<> {
            waits.append(wait);
            cancel.throwIfCancelled();
            co_return;
        });
    }

    // Files one tool under an app of its own, so "notes_search" belongs to "app_notes_search". The
    // provider is returned so that a test can read its run counter; tests that only count runs
    // pass an empty behaviour.
    std::shared_ptr<FakeToolProvider> addTool(const QString& name, FakeToolProvider::Behaviour behaviour)
    {
        const QString appID = u"app_"_s + name;
        auto provider = std::make_shared<FakeToolProvider>(appID, QStringList{name}, std::move(behaviour));
        appIDs.append(appID);
        // The whole list collected so far is passed each time, so that tools added earlier stay
        // enabled.
        settings.setEnabledApps(appIDs);
        router.register_(provider);
        return provider;
    }

    // Blocks until the healer is done. The default token is one that no test cancels; a test of
    // cancellation calls the healer itself.
    ToolResultPayload run(const ToolCall& call, CancelToken cancel = {})
    {
        return awaitTask(healer->execute(call, &router, cancel, QUuid::createUuid()), 10000);
    }

    QList<AgentEvent> healingEvents() const { return events->query(AgentEventType::healingEvent); }

    // Looks up the row for one error class, tool and strategy, and gives nullopt if nothing was
    // recorded for them. Only id, fix and the two counters are filled in, because the caller
    // already knows the other three values.
    std::optional<HealingPattern> pattern(const QString& errorCode, const QString& tool, const QString& strategy)
    {
        // The return type is spelled out because the lambda returns both nullopt and a
        // HealingPattern, from which no common type can be deduced.
        return database->dbPool().read([&](SqliteDatabase& db) -> std::optional<HealingPattern> {
            SqliteStatement select = db.prepare(
                u"SELECT id, errorCode, toolName, strategy, fix, successCount, failCount FROM healing_patterns"
                u" WHERE errorCode = ? AND toolName = ? AND strategy = ?"_s);
            select.bindAll(errorCode, tool, strategy);
            if (!select.step())
                return std::nullopt;
            HealingPattern found;
            found.id = select.text(0);
            found.fix = select.optionalText(4);
            found.successCount = select.int64(5);
            found.failCount = select.int64(6);
            return found;
        });
    }

    qint64 patternRows()
    {
        return database->dbPool().read([](SqliteDatabase& db) {
            SqliteStatement count = db.prepare(u"SELECT COUNT(*) FROM healing_patterns"_s);
            // COUNT gives one row even for an empty table, so the result of step() needs no check.
            count.step();
            return count.int64(0);
        });
    }
};

} // namespace

// The error classes, the strategies and the table of what healed before.
class HealingPatternsTest : public QObject {
    Q_OBJECT

private slots:
    void classifiesErrorTextsInOrder_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("errorClass");
        QTest::newRow("503") << u"Server answered 503"_s << u"transient"_s;
        QTest::newRow("service down") << u"The service is down for now"_s << u"serviceDown"_s;
        // This text fits two classes. "connection" alone is transient, as the retry tests below
        // show, but the 403 has to win, because waiting does not lift a refusal.
        QTest::newRow("403 beats connection") << u"connection refused: 403"_s << u"permissionDenied"_s;
        // 503 is transient, but 501 must not be taken for it just because it starts with a 5. It
        // ends as a logicError, the class that "no such volume" gets further down.
        QTest::newRow("501 is no server error") << u"status 501"_s << u"logicError"_s;
        // "Invalid" would lead to wrongFormat, as it does for "Invalid date format", so the test
        // for 401 has to come first.
        QTest::newRow("401 beats invalid") << u"Invalid token (401)"_s << u"auth"_s;
        // Upper case in the text must not matter.
        QTest::newRow("not found") << u"File NOT FOUND"_s << u"dataNotFound"_s;
        QTest::newRow("time-out") << u"Tool 'x' timed out after 60s"_s << u"transient"_s;
        QTest::newRow("rate limit") << u"Rate limit reached"_s << u"rateLimited"_s;
        QTest::newRow("schema") << u"Schema validation failed"_s << u"wrongFormat"_s;
        QTest::newRow("circuit") << u"circuit open"_s << u"serviceDown"_s;
    }
    void classifiesErrorTextsInOrder()
    {
        QFETCH(QString, text);
        QFETCH(QString, errorClass);
        // Compares the names and not the enum values. The same names are stored as errorCode in
        // the pattern table, where pattern() looks them up, so renaming one would leave its old
        // rows unfound.
        QCOMPARE(toString(classifyHealingError(text)), errorClass);
    }

    void readsStrategiesAndDefaults()
    {
        QVERIFY(healingStrategyFromString(u"transform"_s) == HealingStrategy::transform);
        QVERIFY(healingStrategyFromString(u"reroute"_s) == HealingStrategy::reroute);
        // Unknown and empty names fall back to retry, so an unexpected value in a stored row still
        // gives a usable strategy.
        QVERIFY(healingStrategyFromString(u"anything"_s) == HealingStrategy::retry);
        QVERIFY(healingStrategyFromString(QString()) == HealingStrategy::retry);
        // Waiting helps only a passing failure. Bad format and missing data call for other
        // arguments, and a logic error or a refusal for another tool.
        QVERIFY(defaultHealingStrategy(HealingErrorClass::transient) == HealingStrategy::retry);
        QVERIFY(defaultHealingStrategy(HealingErrorClass::wrongFormat) == HealingStrategy::transform);
        QVERIFY(defaultHealingStrategy(HealingErrorClass::dataNotFound) == HealingStrategy::transform);
        QVERIFY(defaultHealingStrategy(HealingErrorClass::logicError) == HealingStrategy::reroute);
        QVERIFY(defaultHealingStrategy(HealingErrorClass::permissionDenied) == HealingStrategy::reroute);
    }

    // One row per class, tool and strategy; a learned strategy decides only
    // above a 60 % success rate; a stored fix is never replaced.
    void recordsAndChoosesFromTheTable()
    {
        HealingRig rig;
        // Class and tool are fixed here, so the calls below differ only in strategy, outcome and
        // fix.
        auto record = [&](HealingStrategy strategy, bool succeeded, std::optional<QString> fix = std::nullopt) {
            rig.database->dbPool().write([&](SqliteDatabase& db) {
                HealingPatternTable::record(db, HealingErrorClass::transient, u"web_search"_s, strategy, succeeded,
                                            fix);
            });
        };
        record(HealingStrategy::reroute, false);
        QCOMPARE(rig.pattern(u"transient"_s, u"web_search"_s, u"reroute"_s)->failCount, 1);
        // The second record for the same key raises a counter in the existing row, which now
        // stands at one success and one failure.
        record(HealingStrategy::reroute, true, u"q=a"_s);
        const std::optional<HealingPattern> row = rig.pattern(u"transient"_s, u"web_search"_s, u"reroute"_s);
        QCOMPARE(row->successCount, 1);
        QCOMPARE(row->failCount, 1);
        // The row was inserted without a fix, and a later success that brings one does not fill it
        // in.
        QVERIFY(!row->fix);
        QCOMPARE(rig.patternRows(), 1);

        // 2 of 3 is 0.67 but 3 of 5 (0.6) is not enough.
        record(HealingStrategy::reroute, true);
        // Two successes and one failure give 2/3, about 0.67, which is above 0.6, so the learned
        // reroute replaces the default.
        QVERIFY(rig.healer->chooseStrategy(HealingErrorClass::transient, u"web_search"_s) == HealingStrategy::reroute);
        // One more failure and one more success make it 3 of 5, exactly 0.6. The limit itself does
        // not count as above, so the choice falls back to retry, the default for transient.
        record(HealingStrategy::reroute, false);
        record(HealingStrategy::reroute, true);
        QCOMPARE(rig.pattern(u"transient"_s, u"web_search"_s, u"reroute"_s)->successCount, 3);
        QVERIFY(rig.healer->chooseStrategy(HealingErrorClass::transient, u"web_search"_s) == HealingStrategy::retry);
        // Another tool's rows never decide for this one.
        QVERIFY(rig.healer->chooseStrategy(HealingErrorClass::transient, u"files_read"_s) == HealingStrategy::retry);
    }
};

// The repair of a failed call's arguments.
class ArgumentRepairTest : public QObject {
    Q_OBJECT

private slots:
    void repairsFromTheErrorText_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<bool>("noted");
        // 25 cannot be a month, so the order is certain and 25/03/2024 becomes 2024-03-25. The
        // spaces around the value are dropped on the way.
        QTest::newRow("day first") << u"Invalid date format"_s << u"start_date"_s << u" 25/03/2024 "_s
                                   << u"2024-03-25"_s << false;
        QTest::newRow("month first") << u"Invalid date format"_s << u"start_date"_s << u"03/25/2024"_s
                                     << u"2024-03-25"_s << false;
        // 03 and 05 can both be a month, so the value stays as it was, with its leading space, and
        // a note says so.
        QTest::newRow("ambiguous left alone") << u"Invalid date format"_s << u"start_date"_s << u" 03/05/2024"_s
                                              << u" 03/05/2024"_s << true;
        // Both readings give the same day, so there is nothing to ask and the value is converted.
        QTest::newRow("same day and month") << u"invalid date"_s << u"due_date"_s << u"04/04/2024"_s
                                            << u"2024-04-04"_s << false;
        QTest::newRow("already year-month-day") << u"Invalid date"_s << u"date"_s << u"2024-03-05"_s
                                                << u"2024-03-05"_s << false;
        QTest::newRow("words left alone") << u"Invalid date"_s << u"date"_s << u"next Tuesday"_s
                                          << u"next Tuesday"_s << false;
        // The error speaks of a date, but dueDate is not recognised as a date argument the way
        // due_date is, so a value that could be converted is left alone.
        QTest::newRow("camel-case name not a date") << u"invalid date"_s << u"dueDate"_s << u"03/25/2024"_s
                                                    << u"03/25/2024"_s << false;
        // The added year is an assumption, so the repair leaves a note. The expected text is
        // worked out from the current date, which keeps the row valid in any year.
        QTest::newRow("year-less gets this year")
            << u"Invalid date format"_s << u"date"_s << u"March 5"_s
            << QString::number(QDate::currentDate().year()) + u"-03-05"_s << true;
        QTest::newRow("whitespace") << u"unexpected whitespace in value"_s << u"city"_s << u"  Paris\n"_s
                                    << u"Paris"_s << false;
    }
    void repairsFromTheErrorText()
    {
        QFETCH(QString, error);
        QFETCH(QString, argument);
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(bool, noted);
        const ToolCall call{u"c1"_s, u"calendar_list"_s, healingArgs({{argument, before}})};
        // No learned fix is passed, so whatever changes comes from the error text alone. The
        // current date is a parameter because the repair needs it for dates without a year.
        const ArgumentRepair::Result repair = ArgumentRepair::transformArguments(call, error, std::nullopt,
                                                                                 QDate::currentDate());
        QCOMPARE(repair.call.id, call.id);
        QCOMPARE(repair.call.name, call.name);
        QCOMPARE(repair.call.arguments.value(argument).stringPayload(), after);
        // Notes mark what the model should hear about, an ambiguous date or an assumed year. A
        // conversion that is certain leaves none.
        QCOMPARE(!repair.notes.isEmpty(), noted);
    }

    void addsOnlyTheNamedMissingParameter_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("added");
        QTest::newRow("field") << u"Missing field: query"_s << u"query"_s;
        QTest::newRow("required field") << u"Missing required field: query"_s << u"query"_s;
        QTest::newRow("quoted") << u"required parameter 'user_id'"_s << u"user_id"_s;
        // The name is taken over with its capitals, since an argument called userid would not
        // match userId.
        QTest::newRow("camel case kept") << u"Missing required parameter: userId"_s << u"userId"_s;
        // "parameter is missing" must not be read as naming a parameter "is" or "missing": without
        // a name nothing is added.
        QTest::newRow("no name") << u"A required parameter is missing"_s << QString();
    }
    void addsOnlyTheNamedMissingParameter()
    {
        QFETCH(QString, error);
        QFETCH(QString, added);
        const ToolCall call{u"c1"_s, u"web_search"_s, healingArgs({{u"limit"_s, u"5"_s}})};
        const ArgumentRepair::Result repair = ArgumentRepair::transformArguments(call, error, std::nullopt,
                                                                                 QDate::currentDate());
        QStringList keys = repair.call.arguments.keys();
        // With the argument that was sent taken out, what remains is what the repair added, so an
        // extra key would fail the comparison.
        keys.removeAll(u"limit"_s);
        QCOMPARE(keys, added.isEmpty() ? QStringList() : QStringList{added});
        if (!added.isEmpty())
            QCOMPARE(repair.call.arguments.value(added).stringPayload(), QString());
    }

    // A fix learned before fills in only a missing argument the error names;
    // it never overwrites what the model sent.
    void appliesALearnedFixOnlyWhereItBelongs()
    {
        // A stored fix is a list separated by "; ". An entry with a plus stands for an argument
        // that was added, one without it for a value that was changed.
        const QString fix = u"path=/root/old.txt; +units=metric"_s;
        const ToolCall withPath{u"c1"_s, u"weather_get"_s, healingArgs({{u"path"_s, u"/root/new.txt"_s}})};
        // The error names units and the call lacks it, so "metric" is filled in. The call has its
        // own path, so the old path in the fix is ignored.
        ArgumentRepair::Result repair = ArgumentRepair::transformArguments(
            withPath, u"Invalid value: units is missing"_s, fix, QDate::currentDate());
        QCOMPARE(repair.call.arguments.value(u"path"_s).stringPayload(), u"/root/new.txt"_s);
        QCOMPARE(repair.call.arguments.value(u"units"_s).stringPayload(), u"metric"_s);

        // Now the error names city. The stored units value has nothing to do with that, so it must
        // stay out although the call still lacks it.
        repair = ArgumentRepair::transformArguments(withPath, u"Invalid value in city"_s, fix, QDate::currentDate());
        QVERIFY(!repair.call.arguments.contains(u"units"_s));
    }

    // Covers the text form in which a repair is stored: name=value for a changed argument, a plus
    // in front for an added one, and nullopt when nothing changed.
    void describesWhatChanged()
    {
        ToolValueObject before = healingArgs({{u"q"_s, u"a "_s}});
        ToolValueObject after = healingArgs({{u"q"_s, u"a"_s}});
        QCOMPARE(ArgumentRepair::describeFix(before, after), std::optional<QString>(u"q=a"_s));
        QCOMPARE(ArgumentRepair::describeFix({}, healingArgs({{u"query"_s, QString()}})),
                 std::optional<QString>(u"+query="_s));
        QCOMPARE(ArgumentRepair::describeFix(before, before), std::nullopt);
        ToolValueObject one{{u"n"_s, ToolValue::number(1)}};
        ToolValueObject two{{u"n"_s, ToolValue::number(2)}};
        // A changed number is listed by name with nothing after the equals sign; only string
        // values are written out.
        QCOMPARE(ArgumentRepair::describeFix(one, two), std::optional<QString>(u"n="_s));
    }
};

// The healer over the real router and agent database.
class SelfHealingExecutorTest : public QObject {
    Q_OBJECT

private slots:
    // A read that times out twice and then answers is healed by retries
    // after 1 s and 2 s; one event, one success on its pattern.
    void healsAFlakyReadByRetrying()
    {
        HealingRig rig;
        int calls = 0;
        rig.addTool(u"notes_search"_s, [&](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
            ++calls;
            // Calls 1 and 2 fail and call 3 answers. The counter is captured by reference, so the
            // test sees how often the tool really ran.
            co_return calls <= 2 ? healingFailure(call, u"connection timed out"_s) : healingSuccess(call, u"3 notes"_s);
        });
        const ToolCall call{u"toolu_1"_s, u"notes_search"_s, healingArgs({{u"query"_s, u"trip"_s}})};
        const ToolResultPayload result = rig.run(call);
        QVERIFY(!result.isError);
        QCOMPARE(result.toolCallID, u"toolu_1"_s);
        QCOMPARE(result.content, u"3 notes"_s);
        QVERIFY(result.healingNote);
        QCOMPARE(calls, 3);
        // The wait doubles from 1 s to 2 s. There is no third entry, because the success of the
        // second retry ends the healing.
        QCOMPARE(rig.waits, (QList<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));

        const QList<AgentEvent> events = rig.healingEvents();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().toolName, std::optional<QString>(u"notes_search"_s));
        QCOMPARE(events.first().outputStatus, std::optional<bool>(true));
        const AgentEventMetadata metadata = decodeEventMetadata(events.first().metadata);
        QCOMPARE(metadata.value(u"errorClass"_s), u"transient"_s);
        QCOMPARE(metadata.value(u"strategy"_s), u"retry"_s);
        // Attempts counts the healing tries and not the first call, so three runs of the tool make
        // 2.
        QCOMPARE(metadata.value(u"attempts"_s), u"2"_s);
        QCOMPARE(metadata.value(u"outcome"_s), u"healed"_s);
        // The pattern counts healed calls and not tries: two retries still add a single success.
        QCOMPARE(rig.pattern(u"transient"_s, u"notes_search"_s, u"retry"_s)->successCount, 1);
    }

    // A call that may change something ran once, whatever its failure.
    void neverRepeatsACallThatMayChangeSomething()
    {
        HealingRig rig;
        rig.router.setToolExecutionTimeout(0.2);
        int sends = 0;
        rig.addTool(u"records_update"_s, [&](ToolCall call, CancelToken cancel) -> QCoro::Task<ToolResultPayload> {
            ++sends;
            // Sleeps far beyond the 0.2 limit set above, so the router has to end the call. The
            // change may have been made by then, and that is why it must not be sent again.
            co_await cancellableSleep(std::chrono::seconds(30), cancel);
            co_return healingSuccess(call, u"late"_s);
        });
        const ToolResultPayload result = rig.run(ToolCall{u"c1"_s, u"records_update"_s, {}});
        QVERIFY(result.isError);
        QVERIFY(result.outcome == ToolOutcome::timedOut);
        QCOMPARE(sends, 1);
        // A read with the same time-out would be retried. Here there is no wait, no event and no
        // pattern row, so the healer stepped aside before it chose a strategy.
        QVERIFY(rig.waits.isEmpty());
        QVERIFY(rig.healingEvents().isEmpty());
        QCOMPARE(rig.patternRows(), 0);
    }

    // Refusals come back as they were and nothing else runs: a read the
    // person declined, and a blocked tool.
    void passesRefusalsThrough()
    {
        HealingRig rig;
        auto declined = rig.addTool(u"account_security_read"_s, {});
        auto other = rig.addTool(u"account_read"_s, {});
        // Makes account_read known to the scorer, so that a reroute would have somewhere to go.
        // Without this the checks on other->runs would prove little.
        rig.scorer->addEntriesForAvailableTools();
        const ToolCall call{u"c1"_s, u"account_security_read"_s, healingArgs({{u"account"_s, u"account"_s}})};
        const ToolResultPayload result = rig.run(call);
        QVERIFY(result.outcome == ToolOutcome::denied);
        QVERIFY(result.content.contains(u"declined"_s));
        // One request means that the person was not asked a second time after declining.
        QCOMPARE(rig.approver->requests.size(), 1);
        QCOMPARE(declined->runs, 0);
        QCOMPARE(other->runs, 0);

        // This tool is stopped by policy, a different outcome from the declined one above, and the
        // healer has to pass both through.
        auto blocked = rig.addTool(u"share_credentials"_s, {});
        const ToolResultPayload refused = rig.run(ToolCall{u"c2"_s, u"share_credentials"_s, {}});
        QVERIFY(refused.outcome == ToolOutcome::blocked);
        QVERIFY(refused.content.endsWith(u" is blocked by permission policy."_s));
        QCOMPARE(blocked->runs, 0);
        QCOMPARE(other->runs, 0);
        QVERIFY(rig.healingEvents().isEmpty());
    }

    // A failing read is answered by another read-only tool that does the
    // same job and takes the same arguments; the result keeps the model's
    // call id and says which tool answered. A tool of another job never
    // answers, however well it scores.
    void reroutesOnlyToAToolOfTheSameJob()
    {
        HealingRig rig;
        rig.addTool(u"files_read"_s, [](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
            // "no such volume" fits none of the special classes and becomes a logicError, whose
            // default is to reroute at once without waiting.
            co_return healingFailure(call, u"no such volume"_s);
        });
        auto sameJob = rig.addTool(u"linux_fs_read"_s, {});
        auto otherJob = rig.addTool(u"user_profile_read"_s, {});
        // A writing tool scored high must never take the arguments.
        auto writer = rig.addTool(u"linux_fs_write"_s, {});
        ToolRouteEntry profile;
        profile.name = u"user_profile_read"_s;
        profile.description = u"notes about the user's trip"_s;
        // All four keywords occur in or near what the call is about, while linux_fs_read gets just
        // two of them. By score alone the profile tool would come out ahead, so the test fails if
        // the score decides before the job does.
        profile.keywords = {u"notes"_s, u"trip"_s, u"oslo"_s, u"user"_s};
        rig.scorer->setEntry(profile);
        ToolRouteEntry read = profile;
        read.name = u"linux_fs_read"_s;
        read.keywords = {u"notes"_s, u"trip"_s};
        rig.scorer->setEntry(read);
        // The writer gets the full keyword list as well, so its score cannot be the reason it is
        // passed over.
        ToolRouteEntry write = profile;
        write.name = u"linux_fs_write"_s;
        rig.scorer->setEntry(write);

        const ToolCall call{u"toolu_9"_s, u"files_read"_s, healingArgs({{u"path"_s, u"/root/oslo trip notes"_s}})};
        const ToolResultPayload result = rig.run(call);
        QVERIFY2(!result.isError, qPrintable(result.content));
        QCOMPARE(result.toolCallID, u"toolu_9"_s);
        // The content names the tool that answered, so the model knows that the text did not come
        // from the tool it called.
        QVERIFY(result.content.contains(u"'linux_fs_read'"_s));
        QCOMPARE(sameJob->runs, 1);
        QCOMPARE(otherJob->runs, 0);
        QCOMPARE(writer->runs, 0);
        // The success is filed under the tool that failed, files_read, because that is the key
        // looked up at its next failure.
        QCOMPARE(rig.pattern(u"logicError"_s, u"files_read"_s, u"reroute"_s)->successCount, 1);

        // Arguments the other tool does not take: no reroute, and the
        // failure is the tool's own.
        const ToolResultPayload unmatched = rig.run(ToolCall{
            u"toolu_10"_s, u"files_read"_s,
            healingArgs({{u"path"_s, u"/root/oslo trip notes"_s}, {u"encoding"_s, u"latin1"_s}})});
        QVERIFY(unmatched.isError);
        QCOMPARE(unmatched.content, u"no such volume"_s);
        // A reroute that was not possible leaves no trace in the result: the tool's own text comes
        // back and no note is set.
        QVERIFY(!unmatched.healingNote);
        QCOMPARE(sameJob->runs, 1);
        QCOMPARE(otherJob->runs, 0);
    }

    // The app's own tools as they fail without a network or a workspace: a
    // search whose service refuses the connection (after a reroute was once
    // learned for it), the skill viewer asked for an unknown skill, and the
    // files app with no guest. The memories tool scores well for each, but
    // none is answered by it: each failure comes back as its own, nothing is
    // called healed, and no success is recorded.
    void realToolsAreNeverAnsweredByAnotherJob()
    {
        HealingRig rig;
        // Listening on a free port and closing it again gives an address at which a connection is
        // refused, so the search fails quickly and without using the network outside this machine.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        QNetworkAccessManager session;
        WebSearchEndpoints endpoints;
        endpoints.duckduckgo = QUrl(u"http://127.0.0.1:"_s + QString::number(port));
        rig.router.register_(std::make_shared<WebSearchTool>(WebSearchConfig{}, session, nullptr, nullptr, endpoints));
        QTemporaryDir profileFolder;
        const auto profile = std::make_shared<UserProfileFileStore>(profileFolder.path());
        profile->bootstrap();
        rig.router.register_(std::make_shared<UserProfileTool>(profile));
        // Runs the memories tool directly, past the healer, to learn the text it would answer
        // with. It must not be empty: any string contains the empty string, and the check in the
        // loop below would then fail for every call.
        const ToolResultPayload memories = awaitTask(rig.router.execute({u"m"_s, u"user_profile_read"_s, {}}));
        QVERIFY2(!memories.isError && !memories.content.isEmpty(), qPrintable(memories.content));
        QTemporaryDir skillsFolder;
        auto skills = std::make_shared<SkillStore>(skillsFolder.path());
        skills->save(SkillManifest::create(u"weekly-report"_s, u"Totals per region"_s, u"When asked for totals"_s,
                                           {u"csv"_s}, SkillLineage::manual),
                     u"## Procedure\nSum.\n## Verification\nCheck."_s);
        auto engine = std::make_shared<SkillEngine>(skills, nullptr, nullptr);
        engine->attachToRouter(&rig.router);
        // The skills have to be loaded before the entries are added below, so that the scorer
        // works from the finished set of tools.
        awaitTask(engine->loadSkills());
        auto files = std::make_shared<VMFilesApp>(nullptr, nullptr);
        rig.router.register_(files);
        rig.router.setAlwaysEnabledApps({files->appID()});
        // Must follow all registrations, since it adds entries for the tools available at this
        // moment.
        rig.scorer->addEntriesForAvailableTools();
        rig.database->dbPool().write([](SqliteDatabase& db) {
            // One success out of one is 100 %, so by its rate alone the reroute would be followed
            // for web_search.
            HealingPatternTable::record(db, HealingErrorClass::transient, u"web_search"_s, HealingStrategy::reroute,
                                        true, std::nullopt);
        });

        // The arguments speak of a user and a profile on purpose: they pull the scorer towards
        // user_profile_read, the tool that must not answer.
        const QList<std::pair<ToolCall, QString>> failures{
            {{u"c1"_s, u"web_search"_s, healingArgs({{u"query"_s, u"user profile"_s}})}, u"onnection"_s},
            {{u"c2"_s, u"skill_view"_s, healingArgs({{u"name"_s, u"user-profile"_s}})},
             u"Skill 'user-profile' not found"_s},
            {{u"c3"_s, u"files_read"_s, healingArgs({{u"path"_s, u"/root/user/profile.txt"_s}})},
             u"Linux VM not ready"_s},
        };
        for (const auto& [call, ownError] : failures) {
            const ToolResultPayload result = rig.run(call);
            QVERIFY2(result.isError, qPrintable(call.name));
            QVERIFY2(result.content.contains(ownError), qPrintable(result.content));
            QVERIFY2(!result.content.contains(u"Answered by"_s), qPrintable(result.content));
            QVERIFY2(!result.content.contains(memories.content), qPrintable(call.name));
            // This text would show that the arguments had been handed to a tool that expects
            // different ones.
            QVERIFY(!result.content.contains(u"Missing required parameter"_s));
            QVERIFY(!result.healingNote);
            QCOMPARE(result.toolCallID, call.id);
        }
        // Still the one success written by the test itself.
        QCOMPARE(rig.pattern(u"transient"_s, u"web_search"_s, u"reroute"_s)->successCount, 1);
        const qint64 successes = rig.database->dbPool().read([](SqliteDatabase& db) {
            SqliteStatement sum = db.prepare(u"SELECT SUM(successCount) FROM healing_patterns"_s);
            sum.step();
            return sum.int64(0);
        });
        // The sum covers all tools and strategies, so a success recorded under some other key
        // would show up here too.
        QCOMPARE(successes, 1);
        // Failed healings may be logged, but none of them as a success.
        for (const AgentEvent& event : rig.healingEvents())
            QCOMPARE(event.outputStatus, std::optional<bool>(false));
    }

    // A reroute learned for a tool that no other tool can stand in for
    // could only have gone to a tool of another job: it is not followed,
    // and the failure is healed as its class says (a passing failure waits
    // and runs again), never handed to another tool.
    void aRerouteLearnedForAToolWithoutStandInIsNotFollowed()
    {
        HealingRig rig;
        int calls = 0;
        rig.addTool(u"skill_view"_s, [&](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
            ++calls;
            // Fails once with a transient error and then answers, so a single retry is enough.
            co_return calls == 1 ? healingFailure(call, u"connection reset"_s)
                                 : healingSuccess(call, u"## Procedure"_s);
        });
        auto profile = rig.addTool(u"user_profile_read"_s, {});
        rig.scorer->addEntriesForAvailableTools();
        rig.database->dbPool().write([](SqliteDatabase& db) {
            for (int i = 0; i < 4; ++i) {
                HealingPatternTable::record(db, HealingErrorClass::transient, u"skill_view"_s,
                                            HealingStrategy::reroute, true, std::nullopt);
            }
        });
        QVERIFY(rig.healer->chooseStrategy(HealingErrorClass::transient, u"skill_view"_s) == HealingStrategy::retry);

        const ToolResultPayload result =
            rig.run(ToolCall{u"c1"_s, u"skill_view"_s, healingArgs({{u"name"_s, u"user-profile"_s}})});
        QVERIFY2(!result.isError, qPrintable(result.content));
        QCOMPARE(result.content, u"## Procedure"_s);
        QCOMPARE(rig.waits, (QList<std::chrono::milliseconds>{std::chrono::seconds(1)}));
        QCOMPARE(profile->runs, 0);
        QCOMPARE(rig.pattern(u"transient"_s, u"skill_view"_s, u"retry"_s)->successCount, 1);
        // The learned row stays at 4: the success is credited to retry, the strategy that was
        // really used.
        QCOMPARE(rig.pattern(u"transient"_s, u"skill_view"_s, u"reroute"_s)->successCount, 4);
    }

    // A repaired call that succeeds stores its fix; a date that could be
    // either way round is not guessed and the model is told.
    void repairsArgumentsAndLearnsTheFix()
    {
        HealingRig rig;
        QList<ToolValueObject> seen;
        rig.addTool(u"events_list"_s, [&](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
            seen.append(call.arguments);
            const QString date = call.arguments.value(u"start_date"_s).stringPayload();
            // Accepts a date only in the form with hyphens, so 25/12/2024 fails and its repaired
            // form 2024-12-25 succeeds.
            co_return date.contains(u'-') ? healingSuccess(call, u"2 events"_s)
                                          : healingFailure(call, u"Invalid date format"_s);
        });
        const ToolResultPayload healed =
            rig.run(ToolCall{u"c1"_s, u"events_list"_s, healingArgs({{u"start_date"_s, u"25/12/2024"_s}})});
        QVERIFY(!healed.isError);
        QCOMPARE(seen.last().value(u"start_date"_s).stringPayload(), u"2024-12-25"_s);
        // Stored in the form that describeFix() gives: the argument was changed and not added, so
        // there is no plus.
        QCOMPARE(rig.pattern(u"wrongFormat"_s, u"events_list"_s, u"transform"_s)->fix,
                 std::optional<QString>(u"start_date=2024-12-25"_s));

        const ToolResultPayload ambiguous =
            rig.run(ToolCall{u"c2"_s, u"events_list"_s, healingArgs({{u"start_date"_s, u"03/05/2024"_s}})});
        QVERIFY(ambiguous.isError);
        QVERIFY(ambiguous.content.contains(u"day-first or month-first"_s));
        // The first two entries belong to the call healed above. Later runs must all carry the
        // date as sent; this also shows that the fix just learned, 2024-12-25, does not replace
        // it.
        for (const ToolValueObject& arguments : seen.mid(2))
            QCOMPARE(arguments.value(u"start_date"_s).stringPayload(), u"03/05/2024"_s);
        const QList<AgentEvent> events = rig.healingEvents();
        QCOMPARE(events.size(), 2);
        // Finds the failed event by its status, so the test does not depend on the order in which
        // the log returns events.
        const auto exhausted = std::find_if(events.begin(), events.end(), [](const AgentEvent& event) {
            return event.outputStatus == std::optional<bool>(false);
        });
        QVERIFY(exhausted != events.end());
        const AgentEventMetadata last = decodeEventMetadata(exhausted->metadata);
        QCOMPARE(last.value(u"outcome"_s), u"exhausted"_s);
        QCOMPARE(last.value(u"attempts"_s), u"3"_s);
    }

    // The whole healing of a call keeps to one deadline, and the caller's
    // token ends it.
    void keepsToOneDeadlineAndStopsWhenCancelled()
    {
        HealingRig rig;
        auto slow = rig.addTool(u"pages_read"_s, [](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
            co_return healingFailure(call, u"503 from the server"_s);
        });
        // Uses its own healer over the rig's database and log, with a limit of 0.3 in place of the
        // default deadline.
        auto healer = std::make_shared<ToolCallHealer>(rig.database, rig.events, rig.scorer,
                                                       ToolCallHealer::Limits{3, 2, 0.3});
        healer->setSleep([](std::chrono::milliseconds, CancelToken cancel) -> QCoro::Task<> {
            // An hour is far longer than the test waits, so the healing can end only if the
            // deadline cancels this sleep.
            co_await cancellableSleep(std::chrono::hours(1), cancel);
        });
        const ToolResultPayload limited =
            awaitTask(healer->execute(ToolCall{u"c1"_s, u"pages_read"_s, {}}, &rig.router, {}, {}), 10000);
        QVERIFY(limited.isError);
        // The deadline fell into the first wait, so the tool had no second run, and the event is
        // still written as exhausted.
        QCOMPARE(slow->runs, 1);
        QCOMPARE(decodeEventMetadata(rig.healingEvents().first().metadata).value(u"outcome"_s), u"exhausted"_s);

        // Stopped as it waits to try again.
        CancelToken cancel = CancelToken::create();
        // Cancels the caller's token the moment the healer starts to wait. The lambda's copy has
        // to share its state with the token passed to execute(), or the sleep would run on.
        healer->setSleep([cancel](std::chrono::milliseconds, CancelToken token) mutable {
            cancel.cancel();
            return cancellableSleep(std::chrono::hours(1), std::move(token));
        });
        const ToolResultPayload stopped = awaitTask(
            healer->execute(ToolCall{u"c2"_s, u"pages_read"_s, {}}, &rig.router, cancel, {}), 10000);
        // Cancelling gives an ordinary failed result with the call's id, and no exception reaches
        // the caller.
        QVERIFY(stopped.isError);
        QCOMPARE(stopped.toolCallID, u"c2"_s);
        QCOMPARE(slow->runs, 2);
        // Still the event of the first call: a healing that the caller stopped is not logged, and
        // it says nothing about the strategy either.
        QCOMPARE(rig.healingEvents().size(), 1);
    }

    // In a whole turn the healed result answers the model's own call id, and
    // the tool message carries the note the chat shows.
    void aHealedCallKeepsTheModelsIDInTheNextRequest()
    {
        int reads = 0;
        TurnFixture fixture(ModelProvider::openAI, true,
                            [&](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
                                ++reads;
                                co_return reads == 1 ? healingFailure(call, u"connection reset"_s)
                                                     : healingSuccess(call, u"file text"_s);
                            });
        // Without database, event log and scorer the healer can neither learn nor reroute, but a
        // plain retry has to work all the same.
        auto healer = std::make_shared<ToolCallHealer>(nullptr, nullptr, nullptr);
        healer->setSleep([](std::chrono::milliseconds, CancelToken) -> QCoro::Task<> { co_return; });
        fixture.service.collaborators().healingExecutor = healer;
        // The model's first answer asks for the tool, and the second, sent once the tool result is
        // in, ends the turn.
        fixture.server.enqueue(
            fixture.answer({}, {TurnFixture::call(u"call_abc"_s, u"files_read"_s, R"({"path":"/root/a.txt"})")}));
        fixture.server.enqueue(fixture.answer({u"Read it."_s}));
        QCOMPARE(fixture.send(u"read a.txt"_s), std::nullopt);
        QCOMPARE(reads, 2);
        // The last request is the one that carries the tool result back to the model.
        const QJsonArray messages = fixture.server.requests().last().json().value(u"messages"_s).toArray();
        QJsonObject toolMessage;
        for (const QJsonValue& message : messages) {
            if (message.toObject().value(u"role"_s) == u"tool"_s)
                toolMessage = message.toObject();
        }
        QCOMPARE(toolMessage.value(u"tool_call_id"_s).toString(), u"call_abc"_s);
        QCOMPARE(toolMessage.value(u"content"_s).toString(), u"file text"_s);
        // The stored conversation ends with the model's closing answer, so the tool message is the
        // one before it.
        const AssistantMessage& stored = fixture.conversation.messages.at(fixture.conversation.messages.size() - 2);
        QVERIFY(stored.role == MessageRole::tool);
        // The note sits in the metadata, while the content sent to the model is the plain file
        // text.
        QVERIFY(stored.metadata && stored.metadata->healingNote);
    }
};

// Each of the three classes has to be registered, and the moc output included after them serves
// them all.
TOVIMBLE_TEST(HealingPatternsTest)
TOVIMBLE_TEST(ArgumentRepairTest)
TOVIMBLE_TEST(SelfHealingExecutorTest)
#include "SelfHealingTest.moc"
