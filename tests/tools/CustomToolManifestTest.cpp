/*
 * Checks that a tool manifest survives the trip between JSON and object, that decoding refuses
 * malformed input, and that validation names the first broken rule. Decoding tests edit a fresh
 * copy of one complete JSON manifest and expect a JsonDecodeError. Validation tests edit a
 * manifest object instead and compare the message it returns. The edits travel as std::function
 * values in the data tables, so a row states just its difference from a good baseline.
 */
#include "tools/custom/CustomToolManifest.h"

#include "core/JsonDecoding.h"

#include "CustomToolFixtures.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QTest>

#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

// A stored manifest with every field, as its JSON text.
QJsonObject fullManifestJson()
{
    // The id is in upper case and must stay so through decoding and writing, because the
    // round-trip test compares the written JSON with this text exactly.
    const QJsonObject city{{"id"_L1, u"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"_s},
                           {"name"_L1, u"city"_s},
                           {"type"_L1, u"string"_s},
                           {"description"_L1, u"City"_s},
                           {"required"_L1, true}};
    // The edit helpers below reach for the first action and its first parameter by index, so this
    // baseline needs at least one of each.
    const QJsonObject current{{"name"_L1, u"current"_s},
                              {"description"_L1, u"Now."_s},
                              {"method"_L1, u"GET"_s},
                              {"pathTemplate"_L1, u"/current/{city}"_s},
                              {"parameters"_L1, QJsonArray{city}}};
    return {{"id"_L1, u"weather"_s},
            {"name"_L1, u"Weather API"_s},
            {"description"_L1, u"Forecasts."_s},
            {"version"_L1, u"1.0.0"_s},
            {"kind"_L1, u"http"_s},
            {"endpoint"_L1, u"https://api.example.com/v1"_s},
            {"auth"_L1, QJsonObject{{"type"_L1, u"apiKey"_s}, {"header"_L1, u"X-API-Key"_s}}},
            {"createdAt"_L1, u"2025-03-01T09:30:00Z"_s},
            {"sourceURL"_L1, u"https://tools.example.com/weather.json"_s},
            {"tools"_L1, QJsonArray{current}}};
}

using JsonEdit = std::function<void(QJsonObject&)>;
using ManifestEdit = std::function<void(CustomToolManifest&)>;

// Qt's JSON containers hand out copies, so the first action is taken out, edited and then put back
// level by level. Skipping either write-back would lose the edit, and a strictness row would then
// decode an intact manifest.
QJsonObject editedAction(const QJsonObject& manifest, const std::function<void(QJsonObject&)>& edit)
{
    QJsonObject copy = manifest;
    QJsonArray tools = copy.value("tools"_L1).toArray();
    QJsonObject action = tools.at(0).toObject();
    edit(action);
    // Assigning through an index replaces an element that exists; the array must not be empty
    // here.
    tools[0] = action;
    copy.insert("tools"_L1, tools);
    return copy;
}

// An edit of the first action's first parameter.
JsonEdit parameterEdit(const std::function<void(QJsonObject&)>& edit)
{
    // The outer lambda copies the edit because it is stored in a test table and runs after this
    // function has returned. The inner one may hold a reference, since editedAction() calls it
    // before returning.
    return [edit](QJsonObject& json) {
        json = editedAction(json, [&edit](QJsonObject& action) {
            QJsonArray parameters = action.value("parameters"_L1).toArray();
            QJsonObject parameter = parameters.at(0).toObject();
            edit(parameter);
            parameters[0] = parameter;
            action.insert("parameters"_L1, parameters);
        });
    };
}

} // namespace

// Test columns need registered metatypes, and the macro has to stand at global scope, outside the
// unnamed namespace. The two aliases are distinct function types, so each has its own declaration.
Q_DECLARE_METATYPE(JsonEdit)
Q_DECLARE_METATYPE(ManifestEdit)

class CustomToolManifestTest : public QObject {
    Q_OBJECT

private slots:
    void aStoredManifestReadsBackEqual()
    {
        const CustomToolManifest manifest = CustomToolManifest::fromJson(fullManifestJson());
        QCOMPARE(manifest.auth.header, u"X-API-Key"_s);
        QCOMPARE(toString(manifest.tools.at(0).method), u"GET"_s);
        QCOMPARE(toString(manifest.tools.at(0).parameters.at(0).type), u"string"_s);
        // Object to JSON to object alone would miss a field that both reader and writer drop. The
        // next comparison closes that gap by holding the written JSON against the source text.
        QCOMPARE(CustomToolManifest::fromJson(manifest.toJson()), manifest);
        QCOMPARE(manifest.toJson(), fullManifestJson());

        // Absent optional fields are left out, never written as null.
        CustomToolManifest local = customToolManifest(u"x"_s, u"X"_s, u"Runs."_s, {u"run"_s});
        const QJsonObject json = local.toJson();
        // contains() is also true for a key whose value is null, so these checks fail on a written
        // null as well as on a written value.
        QVERIFY(!json.contains("sourceURL"_L1));
        QVERIFY(!json.value("tools"_L1).toArray().at(0).toObject().contains("pathTemplate"_L1));
        QVERIFY(!json.value("auth"_L1).toObject().contains("header"_L1));
        QCOMPARE(CustomToolManifest::fromJson(json), local);
    }

    // Qt Test calls this first, then runs decodingIsStrict() once per row. A row makes a single
    // change to a manifest that is known to decode, so an exception can be put down to that
    // change.
    void decodingIsStrict_data()
    {
        QTest::addColumn<JsonEdit>("edit");
        const auto action = [](std::function<void(QJsonObject&)> edit) {
            return JsonEdit([edit](QJsonObject& json) { json = editedAction(json, edit); });
        };
        // Methods match by exact case: "GET" decodes in the baseline, "get" does not.
        QTest::newRow("method in lower case") << action([](QJsonObject& a) { a.insert("method"_L1, u"get"_s); });
        QTest::newRow("parameter type integer")
            << parameterEdit([](QJsonObject& p) { p.insert("type"_L1, u"integer"_s); });
        QTest::newRow("parameter without id") << parameterEdit([](QJsonObject& p) { p.remove("id"_L1); });
        // The value is still a JSON string, so a check of its type is not enough; the decoder has
        // to parse it as a UUID.
        QTest::newRow("parameter id not a UUID") << parameterEdit([](QJsonObject& p) { p.insert("id"_L1, u"p1"_s); });
        QTest::newRow("action without parameters") << action([](QJsonObject& a) { a.remove("parameters"_L1); });
        QTest::newRow("auth type basic") << JsonEdit([](QJsonObject& json) {
            json.insert("auth"_L1, QJsonObject{{"type"_L1, u"basic"_s}});
        });
        // Valid ISO 8601, yet refused: the baseline's form with whole seconds is accepted, the
        // same moment plus half a second is not.
        QTest::newRow("fractional seconds") << JsonEdit([](QJsonObject& json) {
            json.insert("createdAt"_L1, u"2025-03-01T09:30:00.5Z"_s);
        });
        QTest::newRow("another date form") << JsonEdit([](QJsonObject& json) {
            json.insert("createdAt"_L1, u"2025-03-01 09:30:00"_s);
        });
        QTest::newRow("kind other than http") << JsonEdit([](QJsonObject& json) { json.insert("kind"_L1, u"grpc"_s); });
        QTest::newRow("version missing") << JsonEdit([](QJsonObject& json) { json.remove("version"_L1); });
        // The text "true" is not converted to a boolean.
        QTest::newRow("required flag as text")
            << parameterEdit([](QJsonObject& p) { p.insert("required"_L1, u"true"_s); });
    }
    void decodingIsStrict()
    {
        QFETCH(JsonEdit, edit);
        QJsonObject json = fullManifestJson();
        edit(json);
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, CustomToolManifest::fromJson(json));
        // The same broken object goes in as text too, so both entry points must be equally strict
        // and throw the same exception type.
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, CustomToolManifest::fromJsonText(QJsonDocument(json).toJson()));
    }

    // Three different failures end in one exception type: JSON cut off in the middle, valid JSON
    // whose root is an array, and no text at all.
    void textThatIsNotOneObjectIsRefused()
    {
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, CustomToolManifest::fromJsonText("{\"id\": "));
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, CustomToolManifest::fromJsonText("[]"));
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, CustomToolManifest::fromJsonText(""));
    }

    void validationReportsTheFirstBrokenRule_data()
    {
        QTest::addColumn<ManifestEdit>("edit");
        QTest::addColumn<QString>("message");  // empty: valid
        // Taking a ManifestEdit parameter turns each lambda into the column's type before it is
        // streamed; a raw lambda would not match the column.
        const auto row = [](const char* name, ManifestEdit edit, const QString& message) {
            QTest::newRow(name) << edit << message;
        };
        // The edit does nothing, which shows that the baseline passes and that the messages in
        // later rows come from their edits.
        row("valid", [](CustomToolManifest&) {}, QString());
        row("blank id", [](CustomToolManifest& m) { m.id = u"  "_s; }, u"Manifest is missing an id"_s);
        row("blank name", [](CustomToolManifest& m) { m.name = u"\n"_s; }, u"Manifest is missing a name"_s);
        row("empty endpoint", [](CustomToolManifest& m) { m.endpoint.clear(); }, u"Endpoint must be a valid URL"_s);
        row("endpoint without scheme", [](CustomToolManifest& m) { m.endpoint = u"api.example.com/v1"_s; }, QString());
        row("no actions", [](CustomToolManifest& m) { m.tools.clear(); }, u"Manifest must define at least one tool"_s);
        row("blank action name", [](CustomToolManifest& m) { m.tools[0].name = u" "_s; },
            u"Tool action is missing a name"_s);
        row("action name with a dash", [](CustomToolManifest& m) { m.tools[0].name = u"get-it"_s; },
            u"Tool action name 'get-it' must be alphanumeric/underscore"_s);
        row("accented action name", [](CustomToolManifest& m) { m.tools[0].name = u"caf\u00e9"_s; },
            u"Tool action name 'caf\u00e9' must be alphanumeric/underscore"_s);
        // Two actions are broken in different ways. The answer concerns the first, so one action
        // is checked completely before the next is looked at.
        row("first blank description stops", [](CustomToolManifest& m) {
            m.tools[0].description = u" "_s;
            m.tools[1].name = u"bad-name"_s;
        }, u"Tool action 'current' is missing a description"_s);
        row("duplicate action", [](CustomToolManifest& m) { m.tools[1].name = u"current"_s; },
            u"Tool action name 'current' is used more than once"_s);
        // Surrounding spaces are not trimmed away: they break the rule and appear unchanged in the
        // message.
        row("id with spaces", [](CustomToolManifest& m) { m.id = u" weather "_s; },
            u"Manifest id ' weather ' must be alphanumeric/dash/underscore"_s);
        // The characters of the id are checked after the actions, so the action's fault is
        // reported although the id is wrong too.
        row("bad action before bad id", [](CustomToolManifest& m) {
            m.id = u"we ather"_s;
            m.tools[0].name = u"a.b"_s;
        }, u"Tool action name 'a.b' must be alphanumeric/underscore"_s);
        row("id with a dash", [](CustomToolManifest& m) { m.id = u"my-weather_2"_s; }, QString());
        row("id too long", [](CustomToolManifest& m) { m.id = QString(33, u'a'); },
            u"Manifest id '%1' must be at most 32 characters"_s.arg(QString(33, u'a')));
        // The name sent is "custom__", the id, "__" and the action name. The fixed parts take 8 +
        // 2 = 10 characters, so 10 + 32 + 22 gives exactly 64, which is allowed.
        row("tool name of 64", [](CustomToolManifest& m) {
            m.id = QString(32, u'a');
            m.tools[0].name = QString(64 - 10 - 32, u'b');
        }, QString());
        // One character more, 10 + 32 + 23 = 65, is refused, though the id alone is within its own
        // limit of 32.
        row("tool name of 65", [](CustomToolManifest& m) {
            m.id = QString(32, u'a');
            m.tools[0].name = QString(65 - 10 - 32, u'b');
        }, u"Tool name 'custom__%1__%2' is longer than 64 characters; shorten the id or the action name"_s.arg(
               QString(32, u'a'), QString(23, u'b')));
        row("bearer without header", [](CustomToolManifest& m) { m.auth = {CustomToolAuthType::bearer, {}}; },
            QString());
        row("none with a header", [](CustomToolManifest& m) { m.auth = {CustomToolAuthType::none, u"X"_s}; },
            QString());
        row("api key without header", [](CustomToolManifest& m) { m.auth = {CustomToolAuthType::apiKey, {}}; },
            u"API key auth requires a header name"_s);
        row("api key with a blank header", [](CustomToolManifest& m) {
            m.auth = {CustomToolAuthType::apiKey, u"   "_s};
        }, u"API key auth requires a header name"_s);
        // A line break in a header name would end that line of an HTTP request and start another
        // header, so the name is refused, not just checked for being blank.
        row("api key header that breaks the line", [](CustomToolManifest& m) {
            m.auth = {CustomToolAuthType::apiKey, u"X-Key\r\nHost: evil"_s};
        }, u"Header name 'X-Key\r\nHost: evil' must be a valid HTTP header name"_s);
    }
    void validationReportsTheFirstBrokenRule()
    {
        QFETCH(ManifestEdit, edit);
        QFETCH(QString, message);
        CustomToolManifest manifest =
            customToolManifest(u"weather"_s, u"Weather"_s, u"Forecasts."_s, {u"current"_s, u"daily"_s});
        edit(manifest);
        // Copied after the edit and before validate(), so the last comparison proves that
        // validating changes nothing, such as trimming an id.
        const CustomToolManifest before = manifest;
        // No error becomes an empty string, which is how the table marks a valid manifest.
        QCOMPARE(manifest.validate().value_or(QString()), message);
        QCOMPARE(manifest, before);
    }

    // Identifiers are limited to ASCII. The accented letter and the superscript two would both
    // pass QChar::isLetterOrNumber(), so that test cannot replace an explicit range check. The
    // dash allowed here is still refused in action names.
    void identifiers()
    {
        QVERIFY(CustomToolManifest::isValidIdentifier(u"Az09_-"_s));
        QVERIFY(!CustomToolManifest::isValidIdentifier(QString()));
        QVERIFY(!CustomToolManifest::isValidIdentifier(u"a b"_s));
        QVERIFY(!CustomToolManifest::isValidIdentifier(u"../etc"_s));
        QVERIFY(!CustomToolManifest::isValidIdentifier(u"caf\u00e9"_s));
        QVERIFY(!CustomToolManifest::isValidIdentifier(u"x\u00b2"_s));
    }
};

TOVIMBLE_TEST(CustomToolManifestTest)
#include "CustomToolManifestTest.moc"
