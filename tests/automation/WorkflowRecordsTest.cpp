/*
 * Checks that trigger and workflow records survive decoding and encoding, and that step outputs
 * are substituted and tested as the orchestrator expects. Record tests feed JSON text to the
 * decoders or insert raw SQL rows, read them back, then write and read once more to compare.
 * Template, condition and filter tests call static orchestrator functions on a hash from step id
 * to output text, so they need no database. The two sample outputs at the end of the class, one
 * JSON and one plain text, feed both the data rows and the test bodies, so changing either sample
 * shifts many expected values.
 */
#include "automation/triggers/TriggerRecord.h"
#include "automation/workflows/WorkflowDefinition.h"
#include "automation/workflows/WorkflowOrchestrator.h"
#include "storage/AgentDatabase.h"
#include "storage/SqliteDatabase.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QTest>
#include <QTimeZone>

using namespace Qt::StringLiterals;

namespace {

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A whole step as the step list stores it; `change` edits it first.
QString stepListWith(const std::function<void(QJsonObject&)>& change)
{
    // Every member set here counts as part of a whole step: rows remove or replace one at a time
    // and expect the list to stop loading, so a member newly required by the decoder has to be
    // added here too.
    QJsonObject step{{u"id"_s, u"a"_s},
                     {u"toolName"_s, u"fetch"_s},
                     {u"description"_s, u"Fetch"_s},
                     {u"parameters"_s, QJsonObject{{u"path"_s, u"/x"_s}}},
                     {u"dependsOn"_s, QJsonArray{}},
                     {u"errorPolicy"_s, u"fail"_s}};
    change(step);
    // The copy is taken after the edit, so both steps carry the change and differ only in their
    // ids, "a" and "b". An edit to the id would survive in the first step only.
    QJsonObject second = step;
    second.insert(u"id"_s, u"b"_s);
    return QString::fromUtf8(QJsonDocument(QJsonArray{step, second}).toJson(QJsonDocument::Compact));
}

}  // namespace

class WorkflowRecordsTest : public QObject {
    Q_OBJECT

private slots:
    void conditionAndActionTexts_data()
    {
        QTest::addColumn<QString>("conditionText");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("empty object") << u"{}"_s << false;
        QTest::newRow("not JSON") << u"threshold"_s << false;
        // A threshold's value has to be text: 80 as a JSON number fails the whole decode, while
        // "80" in the next row passes.
        QTest::newRow("number value") << uR"({"type":"threshold","metric":"cpu","op":"greaterThan","value":80})"_s
                                      << false;
        QTest::newRow("text value") << uR"({"type":"threshold","metric":"cpu","op":"greaterThan","value":"80"})"_s
                                    << true;
        QTest::newRow("unknown op") << uR"({"type":"threshold","op":"GreaterThan"})"_s << false;
        QTest::newRow("type in capitals") << uR"({"type":"Threshold"})"_s << false;
        // A JSON null counts as an absent member, so this decodes although op would be refused if
        // it held an unknown word.
        QTest::newRow("null members") << uR"({"type":"pattern","metric":null,"op":null})"_s << true;
        QTest::newRow("nested") << uR"({"type":"compound","subConditions":[{"type":"pattern","metric":"x","value":"3"},{"type":"schedule","value":"0 9 * * *"}],"note":"hi"})"_s
                                << true;
        // One bad sub-condition fails the compound around it; it is not dropped from the list.
        QTest::newRow("nested bad") << uR"({"type":"compound","subConditions":[{"type":"nope"}]})"_s << false;
        QTest::newRow("sub-conditions not array") << uR"({"type":"compound","subConditions":{}})"_s << false;
    }
    void conditionAndActionTexts()
    {
        QFETCH(QString, conditionText);
        QFETCH(bool, decodes);
        const std::optional<TriggerCondition> condition = TriggerCondition::decode(conditionText);
        QCOMPARE(condition.has_value(), decodes);
        if (!condition)
            return;
        // Encoding and decoding again gives the same record, without the
        // unlisted members.
        const QString encoded = compactJson(condition->toJson());
        // Only the "nested" row carries this member. The check is a plain substring search over
        // the encoded text, so no other row may use "note" inside a listed member or value.
        QVERIFY(!encoded.contains(u"note"_s));
        QCOMPARE(TriggerCondition::decode(encoded), condition);
    }

    void actionDecoding()
    {
        const std::optional<TriggerAction> bare = TriggerAction::decode(uR"({"type":"notify"})"_s);
        QVERIFY(bare);
        QVERIFY(!bare->channel && !bare->messageTemplate && !bare->workflowID && !bare->toolName && !bare->parameters);
        // Absent members are left out of the encoding rather than written as null, so a bare
        // action encodes to its type alone.
        QCOMPARE(bare->toJson(), (QJsonObject{{u"type"_s, u"notify"_s}}));

        // Parameter values have to be strings: {"n":3} fails the whole action, while {"path":"/a"}
        // below decodes.
        QVERIFY(!TriggerAction::decode(uR"({"type":"realAction","toolName":"t","parameters":{"n":3}})"_s));
        QVERIFY(!TriggerAction::decode(uR"({"type":"sendMail"})"_s));
        const std::optional<TriggerAction> call =
            TriggerAction::decode(uR"({"type":"realAction","toolName":"t","parameters":{"path":"/a"}})"_s);
        QVERIFY(call);
        QCOMPARE(call->parameters->value(u"path"_s), u"/a"_s);
    }

    void triggerRowsTakeTheColumnDefaults()
    {
        TestDataFolder folder;
        AgentDatabase database;
        database.dbPool().write([](SqliteDatabase& db) {
            // The insert leaves out enabled, cooldownSeconds and lastFired, so the values checked
            // below (true, 300 and none) come from the table's own defaults, not from the record
            // type.
            db.execute(uR"(INSERT INTO triggers (id, name, sourceType, conditionJSON, actionJSON, createdAt)
                           VALUES ('r1', 'Rule', 'test', '{}', '{}', '2026-12-15 08:00:00.000'))"_s);
        });
        const TriggerRecord record = database.dbPool().read([](SqliteDatabase& db) {
            SqliteStatement statement =
                db.prepare(u"SELECT "_s + TriggerRecord::columnList() + u" FROM triggers"_s);
            // The statement has to stand on a row before fromRow reads it. The select takes its
            // columns from columnList, which keeps the query and the reader on the same column
            // set.
            statement.step();
            return TriggerRecord::fromRow(statement);
        });
        QVERIFY(record.enabled);
        QCOMPARE(record.cooldownSeconds, 300);
        QVERIFY(!record.lastFired);
        // The stored text names no time zone and is read as UTC, so 08:00 stays 08:00 whatever
        // zone the machine is in.
        QCOMPARE(record.createdAt, QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC));

        // Written back whole, it reads the same.
        TriggerRecord changed = record;
        changed.lastFired = QDateTime(QDate(2026, 12, 15), QTime(9, 30), Qt::UTC);
        // Row r1 already exists, so this write has to replace it. The select below has no WHERE
        // clause and takes the first row it meets.
        database.dbPool().write([&](SqliteDatabase& db) { changed.write(db); });
        const TriggerRecord reread = database.dbPool().read([](SqliteDatabase& db) {
            SqliteStatement statement =
                db.prepare(u"SELECT "_s + TriggerRecord::columnList() + u" FROM triggers"_s);
            statement.step();
            return TriggerRecord::fromRow(statement);
        });
        QCOMPARE(reread, changed);
    }

    void stepLists_data()
    {
        QTest::addColumn<QString>("stepsJSON");
        QTest::addColumn<int>("steps");  // -1: the list does not load
        QTest::newRow("empty") << u"[]"_s << 0;
        QTest::newRow("whole steps") << stepListWith([](QJsonObject&) {}) << 2;
        // A null conditional means the step has none, so the list loads just as if the key were
        // missing.
        QTest::newRow("null conditional") << stepListWith([](QJsonObject& s) { s.insert(u"conditional"_s, QJsonValue()); })
                                          << 2;
        QTest::newRow("extra key") << stepListWith([](QJsonObject& s) { s.insert(u"notes"_s, u"x"_s); }) << 2;
        // The list of dependencies is required even when it is empty; a missing one is not taken
        // as [].
        QTest::newRow("no dependsOn") << stepListWith([](QJsonObject& s) { s.remove(u"dependsOn"_s); }) << -1;
        QTest::newRow("retry policy") << stepListWith([](QJsonObject& s) { s.insert(u"errorPolicy"_s, u"retry"_s); })
                                      << -1;
        // The insert replaces the step's whole parameters object, leaving a number as the only
        // value, which the decoder refuses.
        QTest::newRow("number parameter")
            << stepListWith([](QJsonObject& s) { s.insert(u"parameters"_s, QJsonObject{{u"n"_s, 3}}); }) << -1;
        QTest::newRow("condition without skipIfFalse")
            << stepListWith([](QJsonObject& s) {
                   // The condition is complete but for skipIfFalse, so that missing member alone
                   // makes the list fail.
                   s.insert(u"conditional"_s, QJsonObject{{u"field"_s, u"a"_s}, {u"op"_s, u"exists"_s}});
               })
            << -1;
        QTest::newRow("not JSON") << u"[{"_s << -1;
    }
    void stepLists()
    {
        QFETCH(QString, stepsJSON);
        QFETCH(int, steps);
        if (steps < 0) {
            // A list that does not load throws instead of returning an empty list, which keeps it
            // apart from the "[]" row that loads with 0 steps.
            QVERIFY_THROWS_EXCEPTION(WorkflowError, WorkflowStep::decodeList(stepsJSON));
            return;
        }
        const QList<WorkflowStep> decoded = WorkflowStep::decodeList(stepsJSON);
        QCOMPARE(decoded.size(), steps);
        QCOMPARE(WorkflowStep::decodeList(WorkflowStep::encodeList(decoded)), decoded);
    }

    void workflowRowWithNullEnabledDoesNotMap()
    {
        // Declared before the database so that it is destroyed after it: locals go in reverse
        // order.
        TestDataFolder folder;
        auto database = std::make_shared<AgentDatabase>();
        database->dbPool().write([](SqliteDatabase& db) {
            // An explicit NULL bypasses any column default, so the row reaches the mapping with no
            // value for enabled.
            db.execute(uR"(INSERT INTO workflows (id, name, stepsJSON, enabled, createdAt, updatedAt)
                           VALUES ('w1', 'Flow', '[]', NULL, '2026-12-15 08:00:00.000', '2026-12-15 08:00:00.000'))"_s);
        });
        // Loading a definition needs only the database, so the other collaborators can be null
        // here.
        WorkflowOrchestrator orchestrator(database, nullptr, nullptr, nullptr);
        QVERIFY_THROWS_EXCEPTION(WorkflowError, orchestrator.loadDefinition(u"w1"_s));
        // An absent row gives an empty result, whereas a row that is present but cannot be mapped
        // throws.
        QVERIFY(!orchestrator.loadDefinition(u"w2"_s));
    }

    // The worked example: one output of JSON, one of plain text.
    void templates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("rendered");
        const QString search = searchOutput();
        const QString note = noteOutput();
        QTest::newRow("number") << u"{{search.count}}"_s << u"2"_s;
        QTest::newRow("string") << u"{{search.results[0].title}}"_s << u"Intro <b>AI</b>"_s;
        QTest::newRow("plain text filter") << u"{{search.results[0].title|toplaintext}}"_s << u"Intro AI"_s;
        QTest::newRow("filter in capitals") << u"{{search.results[1].title|UpperCase}}"_s << u"NEXT"_s;
        QTest::newRow("boolean") << u"{{search.ok}}"_s << u"true"_s;
        // QJsonObject keeps its keys sorted, so the rendered object starts with "id" although the
        // sample writes "title" first.
        QTest::newRow("container") << u"{{search.results[1]}}"_s << uR"({"id":"d2","title":"Next"})"_s;
        // A path that leads nowhere falls back to the step's whole output; the placeholder is
        // neither kept nor blanked. The list has two entries, so index 5 misses.
        QTest::newRow("index out of range") << u"{{search.results[5].title}}"_s << search;
        QTest::newRow("negative index") << u"{{search.results[-1]}}"_s << search;
        QTest::newRow("missing member") << u"{{search.missing}}"_s << search;
        QTest::newRow("no rest") << u"{{note}}"_s << note;
        QTest::newRow("not JSON") << u"{{note.first}}"_s << note;
        // The result is escaped for use inside a JSON string but gets no surrounding quotes: each
        // quote gains a backslash, and the newline becomes a backslash and an n.
        QTest::newRow("json encode") << u"{{note|jsonencode}}"_s << u"Hello \\\"World\\\"\\nBye"_s;
        QTest::newRow("unknown step") << u"{{other.x}}"_s << u"{{other.x}}"_s;
        // Spaces are not trimmed, so the id looked up is " search", which no step has, and the
        // placeholder stays as written.
        QTest::newRow("space in the step id") << u"{{ search.count}}"_s << u"{{ search.count}}"_s;
        // Empty pieces around the bar are skipped, so the path is found on either side of it and
        // both placeholders give 2.
        QTest::newRow("empty filter") << u"{{search.count|}} {{|search.count}}"_s << u"2 2"_s;
        QTest::newRow("filter with a bar") << u"{{search.count|b|c}}"_s << u"2"_s;
        QTest::newRow("dots") << u"{{note.}} {{.note}}"_s << note + u' ' + note;
        QTest::newRow("only bars") << u"{{|}}"_s << u"{{|}}"_s;
        // Substitution is a single pass: the output of "self" is itself a placeholder for a known
        // step, yet it stays as text. Expanding again would let an output pull in other outputs.
        QTest::newRow("twice, not again") << u"{{self}}+{{self}}"_s << u"{{note}}+{{note}}"_s;
    }
    void templates()
    {
        QFETCH(QString, text);
        QFETCH(QString, rendered);
        const QHash<QString, QString> outputs{
            {u"search"_s, searchOutput()}, {u"note"_s, noteOutput()}, {u"self"_s, u"{{note}}"_s}};
        QCOMPARE(WorkflowOrchestrator::renderTemplate(text, outputs), rendered);
        // With no outputs each step id is unknown, so every row's text has to come back untouched.
        QCOMPARE(WorkflowOrchestrator::renderTemplate(text, {}), text);
    }

    void conditions_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("op");
        QTest::addColumn<std::optional<QString>>("value");
        QTest::addColumn<bool>("holds");
        const std::optional<QString> none;
        QTest::newRow("greater") << u"search.count"_s << u"greaterThan"_s << std::optional(u"1"_s) << true;
        // The output 2 is numeric but "two" is not, and a numeric comparison with a side that does
        // not parse is false.
        QTest::newRow("not a number") << u"search.count"_s << u"lessThan"_s << std::optional(u"two"_s) << false;
        QTest::newRow("boolean equals") << u"search.ok"_s << u"equals"_s << std::optional(u"true"_s) << true;
        QTest::newRow("starts with") << u"search.results[0].id"_s << u"startsWith"_s << std::optional(u"d"_s) << true;
        // Index 9 is missing, so the field resolves to the whole search output, as in templates;
        // that is not empty, so exists holds.
        QTest::newRow("miss falls back") << u"search.results[9].id"_s << u"exists"_s << none << true;
        QTest::newRow("regular expression") << u"note"_s << u"matches"_s << std::optional(u"^Hello"_s) << true;
        QTest::newRow("bad expression") << u"note"_s << u"matches"_s << std::optional(u"(("_s) << false;
        QTest::newRow("case-sensitive") << u"note"_s << u"contains"_s << std::optional(u"world"_s) << false;
        QTest::newRow("not empty") << u"note"_s << u"isEmpty"_s << none << false;
        QTest::newRow("blank is empty") << u"blank"_s << u"isEmpty"_s << none << true;
        QTest::newRow("empty output does not exist") << u"empty"_s << u"exists"_s << none << false;
        QTest::newRow("unknown step") << u"other"_s << u"exists"_s << none << false;
        // Operators are matched by exact case, unlike filter names, so "Equals" is unknown and
        // gives false although 2 equals 2.
        QTest::newRow("operator in capitals") << u"search.count"_s << u"Equals"_s << std::optional(u"2"_s) << false;
        // The output is " 5": 5 is greater than 1, but the leading space keeps it from counting as
        // a number.
        QTest::newRow("space before digits") << u"padded"_s << u"greaterThan"_s << std::optional(u"1"_s) << false;
    }
    void conditions()
    {
        QFETCH(QString, field);
        QFETCH(QString, op);
        QFETCH(std::optional<QString>, value);
        QFETCH(bool, holds);
        const QHash<QString, QString> outputs{{u"search"_s, searchOutput()}, {u"note"_s, noteOutput()},
                                              {u"blank"_s, u" \n"_s},        {u"empty"_s, QString()},
                                              {u"padded"_s, u" 5"_s}};
        QCOMPARE(WorkflowOrchestrator::evaluateCondition(WorkflowCondition{field, op, value, true}, outputs), holds);
    }

    void filters()
    {
        QCOMPARE(WorkflowOrchestrator::applyFilter(u"jsonencode"_s, u"a\tb\\"_s), u"a\tb\\\\"_s);
        QCOMPARE(WorkflowOrchestrator::applyFilter(u"trim"_s, u" x\n"_s), u"x"_s);
        // An unknown filter name hands the value back unchanged.
        QCOMPARE(WorkflowOrchestrator::applyFilter(u"reverse"_s, u"ab"_s), u"ab"_s);
    }

private:
    static QString searchOutput()
    {
        return uR"({"results":[{"title":"Intro <b>AI</b>","id":"d1"},{"title":"Next","id":"d2"}],"count":2,"ok":true})"_s;
    }
    static QString noteOutput() { return u"Hello \"World\"\nBye"_s; }
};

TOVIMBLE_TEST(WorkflowRecordsTest)
#include "WorkflowRecordsTest.moc"
