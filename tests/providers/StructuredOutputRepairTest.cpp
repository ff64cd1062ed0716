/*
 * Exercises the loop that asks a model to correct malformed JSON output, from parsing and schema
 * checks up to whole runs against a local HTTP server. Each run starts from a bad text, sends it
 * with the list of errors, and judges the reply in the same way until one passes, the attempts run
 * out or a request fails. The tests queue replies before the call, then check the result, the
 * requests the server received and the audit events collected by the fixture. Those events carry
 * the attempt number, which makes the course of a run visible.
 */
#include "providers/OAuthManager.h"
#include "providers/StructuredOutputRepair.h"
#include "settings/KeychainHelper.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "LogCapture.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTest>
#include <QUuid>

using namespace Qt::StringLiterals;
using Response = FakeHttpServer::Response;
using Repair = StructuredOutputRepair;

namespace {

// Everything one run needs, isolated from other tests. Members are built from top to bottom and
// later ones take references to earlier ones, such as settings to keychain and oauth to session,
// so their order matters. The event handler captures this and oauth holds a pointer to settings,
// so a Fixture has to stay where it was built.
struct Fixture {
    TestDataFolder data;
    // The random part of the name keeps entries of parallel or aborted runs apart.
    KeychainHelper keychain{u"com.tovimble.app.test.repair."_s + QUuid::createUuid().toString(QUuid::WithoutBraces)};
    TovimbleSettingsStore settings{data.path(), keychain};
    QNetworkAccessManager session;
    FakeHttpServer server;
    std::shared_ptr<AgentDatabase> database = std::make_shared<AgentDatabase>();
    std::shared_ptr<AgentEventStore> events = std::make_shared<AgentEventStore>(database);
    OAuthManager oauth{session, keychain};
    QList<AgentEvent> logged;

    explicit Fixture(ModelProvider provider = ModelProvider::deepseek)
    {
        QObject::connect(events.get(), &AgentEventStore::eventPublisher,
                         [this](const AgentEvent& event) { logged.append(event); });
        oauth.setSettingsStore(&settings);
        settings.editSettings([&](TovimbleSettings& s) {
            s.modelProvider = provider;
            s.apiKey = u"sk-repair"_s;
            // The added slash is deliberate: a request path checked further down shows that it
            // does not end up doubled.
            s.apiBaseURL = server.baseURL() + u'/';
            s.modelName = u"fixer"_s;
        });
    }
    // Keychain entries can outlive the process, so the token a test may have saved is removed
    // here, while keychain still exists.
    ~Fixture() { keychain.delete_(oauthTokenAccount(OAuthProvider::google)); }

    // The last argument is the number of attempts, which is why exhausted runs end with "@2".
    Repair repair() { return Repair(settings, session, events, ProviderCredentials(keychain, &oauth), 2); }

    // Condenses the events to "code@attempt", for example "repair_invalid@1", so one comparison
    // covers both their order and their numbering. It dereferences errorCode, so every logged
    // event must have one.
    QStringList eventKinds() const
    {
        QStringList kinds;
        for (const AgentEvent& event : logged)
            kinds.append(*event.errorCode + u'@' + decodeEventMetadata(event.metadata).value(u"attempt"_s));
        return kinds;
    }
};

// Two required properties of different types, enough to provoke a missing property and a wrong
// type separately.
QJsonObject schema()
{
    return QJsonDocument::fromJson(
               "{\"type\":\"object\",\"required\":[\"path\",\"count\"],"
               "\"properties\":{\"path\":{\"type\":\"string\"},\"count\":{\"type\":\"integer\"}}}")
        .object();
}

Response openAIReply(const QString& text)
{
    return Response::json(200, ProviderFixtures::openAIResponse(text));
}

} // namespace

class StructuredOutputRepairTest : public QObject {
    Q_OBJECT

private slots:
    void parsing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("object");  // compact JSON, empty for none
        QTest::newRow("plain") << u" {\"a\":1} "_s << u"{\"a\":1}"_s;
        QTest::newRow("fenced with prose") << u"Here you go:\n```json\n{\"a\":\"b\"}\n```\nDone."_s << u"{\"a\":\"b\"}"_s;
        // Braces and escaped quotes inside strings must not count towards the nesting. Counting
        // the "}" in "}{" would end the object too early.
        QTest::newRow("braces in strings") << u"x {\"a\":\"}{\",\"b\":{\"c\":\"\\\"}\"}} y"_s
                                           << u"{\"a\":\"}{\",\"b\":{\"c\":\"\\\"}\"}}"_s;
        QTest::newRow("first object only") << u"{\"a\":1} {\"b\":2}"_s << u"{\"a\":1}"_s;
        // The search settles on the first balanced pair of braces. "{a}" is balanced but not JSON,
        // and the valid object after it is not tried.
        QTest::newRow("first balanced is not json") << u"{a} {\"b\":2}"_s << QString();
        QTest::newRow("array") << u"[1,2]"_s << QString();
        QTest::newRow("unbalanced") << u"{\"a\":{"_s << QString();
        QTest::newRow("no brace") << u"nothing"_s << QString();
        QTest::newRow("only fences") << u"``````"_s << QString();
    }
    void parsing()
    {
        QFETCH(QString, text);
        QFETCH(QString, object);
        const std::optional<QJsonObject> parsed = Repair::parseJSONObject(text);
        // Both sides are compact text, so spacing in the input plays no part, and a failed parse
        // compares as an empty string.
        QCOMPARE(parsed ? QString::fromUtf8(QJsonDocument(*parsed).toJson(QJsonDocument::Compact)) : QString(), object);
    }

    void schemaChecks()
    {
        // 2.5 passes as an integer and the undeclared "extra" is ignored: the check is about the
        // kind of JSON value, not its exact form.
        QCOMPARE(Repair::schemaErrors(QJsonObject{{"path"_L1, "/a"_L1}, {"count"_L1, 2.5}, {"extra"_L1, 1}}, schema()),
                 QStringList());
        // Missing properties are reported before wrong types, and the tests compare this order
        // exactly.
        QCOMPARE(Repair::schemaErrors(QJsonObject{{"count"_L1, true}}, schema()),
                 (QStringList{u"Missing required property 'path'."_s, u"Property 'count' should be 'integer' but got boolean."_s}));
        QCOMPARE(Repair::schemaErrors({}, schema()),
                 (QStringList{u"Missing required property 'path'."_s, u"Missing required property 'count'."_s}));
        // A schema whose top level is not an object gives this one error, whatever the value
        // holds.
        QCOMPARE(Repair::schemaErrors(QJsonObject{{"a"_L1, 1}}, QJsonObject{{"type"_L1, "array"_L1}}),
                 QStringList{u"Expected top-level type 'object', got 'array'."_s});
        // A type name the checker doesn't know, here "uuid", accepts any value instead of
        // rejecting it. With no "required" list, nothing can be missing either.
        const QJsonObject odd{{"properties"_L1, QJsonObject{{"a"_L1, QJsonObject{{"type"_L1, "uuid"_L1}}},
                                                            {"n"_L1, QJsonObject{{"type"_L1, "null"_L1}}}}}};
        QCOMPARE(Repair::schemaErrors(QJsonObject{{"a"_L1, 1}, {"n"_L1, QJsonValue()}}, odd), QStringList());
        QCOMPARE(Repair::jsonTypeName(QJsonValue(QJsonArray())), u"array"_s);
        QCOMPARE(Repair::jsonTypeName(QJsonValue(QJsonValue::Undefined)), u"unknown"_s);
    }

    void prompt()
    {
        QCOMPARE(Repair::repairPrompt({u"e1"_s, u"e2"_s}, u"{ }"_s),
                 u"Your previous response failed to validate. Errors:\n- e1\n- e2\n\nThe expected output must conform "
                 "to:\n{ }\n\nFix it and return ONLY valid JSON. No prose, no explanations, no markdown fences."_s);
        // An expected format of nothing but whitespace drops the whole "must conform to" section,
        // not just its text.
        QCOMPARE(Repair::repairPrompt({u"e"_s}, u" \n"_s),
                 u"Your previous response failed to validate. Errors:\n- e\n\nFix it and return ONLY valid JSON. No "
                 "prose, no explanations, no markdown fences."_s);
    }

    // Valid input returns at once: it costs no request and leaves no event.
    void validOutputNeedsNoRequest()
    {
        Fixture f;
        Repair repair = f.repair();
        const auto result = awaitTask(repair.validateAndRepair(u"{\"path\":\"/a\",\"count\":1}"_s, schema(), u"tool x"_s));
        QVERIFY(result.has_value());
        QCOMPARE(f.server.requestCount(), 0);
        QVERIFY(f.logged.isEmpty());
    }

    // Follows a run that never succeeds. The input lacks "path"; the first reply has it but lacks
    // "count"; the second has both, but "path" is a number. Each reply is logged as invalid, then
    // one further event closes the run.
    void twoInvalidRepliesExhaustTheRetries()
    {
        Fixture f;
        f.server.enqueue(openAIReply(u"{\"path\":\"/a\"}"_s));
        f.server.enqueue(openAIReply(u"{\"path\":3,\"count\":1}"_s));
        Repair repair = f.repair();
        // Has to exist before the call, so that lines written during the run are captured and can
        // be searched for the key.
        LogCapture log;
        const auto result = awaitTask(repair.validateAndRepair(u"{\"count\":1}"_s, schema(), u"tool files_read"_s));
        for (const LogCapture::Line& line : log.lines())
            QVERIFY2(!line.message.contains(u"sk-repair"_s), qPrintable(line.message));
        for (const AgentEvent& event : f.logged)
            QVERIFY(!event.metadata->contains(u"sk-repair"_s));
        QVERIFY(!result.has_value());
        QCOMPARE(f.eventKinds(), (QStringList{u"repair_invalid@1"_s, u"repair_invalid@2"_s, u"repair_exhausted@2"_s}));
        QCOMPARE(f.server.requestCount(), 2);

        const FakeHttpServer::Request& first = f.server.requests().at(0);
        QCOMPARE(first.path(), u"/v1/chat/completions"_s);  // the base's trailing slash is gone
        QCOMPARE(first.header("Authorization"), QByteArray("Bearer sk-repair"));
        const QJsonObject body = first.json();
        QCOMPARE(body.value("max_tokens"_L1).toInt(), 512);
        QCOMPARE(body.value("response_format"_L1).toObject(), (QJsonObject{{"type"_L1, "json_object"_L1}}));
        const QJsonArray messages = body.value("messages"_L1).toArray();
        // For this provider the order is system text, the failing output, then the prompt with the
        // errors.
        QCOMPARE(messages.at(0).toObject().value("content"_L1).toString(), QString::fromUtf8(Repair::kSystemText));
        QCOMPARE(messages.at(1).toObject().value("content"_L1).toString(), u"{\"count\":1}"_s);
        const QString prompt = messages.at(2).toObject().value("content"_L1).toString();
        QVERIFY(prompt.contains(u"- Missing required property 'path'."_s));
        QVERIFY(prompt.contains(u"\"required\": ["_s));  // the schema, pretty-printed
        // The second request shows the model its first reply.
        QCOMPARE(f.server.requests().at(1).json().value("messages"_L1).toArray().at(1).toObject().value("content"_L1).toString(),
                 u"{\"path\":\"/a\"}"_s);

        const AgentEvent& event = f.logged.first();
        QVERIFY(event.type == AgentEventType::error);
        QVERIFY(event.level == EventLogLevel::audit);
        const AgentEventMetadata metadata = decodeEventMetadata(event.metadata);
        QCOMPARE(metadata.value(u"kind"_s), u"schema_repair"_s);
        QCOMPARE(metadata.value(u"context"_s), u"tool files_read"_s);
        QCOMPARE(metadata.value(u"provider"_s), u"deepseek"_s);
        QCOMPARE(metadata.value(u"succeeded"_s), u"false"_s);
        // The event describes the reply, not the text that led to the request: the input lacked
        // "path", the first reply lacks "count".
        QCOMPARE(metadata.value(u"errors"_s), u"Missing required property 'count'."_s);
    }

    void unparseableThenRepaired()
    {
        Fixture f(ModelProvider::anthropic);
        f.server.enqueue(Response::json(200, ProviderFixtures::anthropicResponse(u"sorry, no"_s)));
        f.server.enqueue(Response::json(200, ProviderFixtures::anthropicResponse(u"```json\n{\"verdict\":\"ok\"}\n```"_s)));
        Repair repair = f.repair();
        // An empty list means the object is accepted; any entry becomes an error shown to the
        // model.
        const auto validator = [](const QJsonObject& object) {
            return object.contains("verdict"_L1) ? QStringList() : QStringList{u"no verdict"_s};
        };
        // Here the expected format is free text and the caller supplies the check, in place of a
        // schema.
        const auto result = awaitTask(repair.repairWithValidator(u"not json"_s, u"{\"verdict\": \"...\"}"_s,
                                                                 u"uncertainty_calibrator"_s, validator));
        QCOMPARE(result, std::optional<QJsonObject>(QJsonObject{{"verdict"_L1, "ok"_L1}}));
        QCOMPARE(f.eventKinds(), (QStringList{u"repair_unparseable@1"_s, u"repair_succeeded@2"_s}));
        // A success carries no "errors" entry at all, rather than an empty one.
        QVERIFY(!decodeEventMetadata(f.logged.last().metadata).contains(u"errors"_s));
        QCOMPARE(decodeEventMetadata(f.logged.last().metadata).value(u"succeeded"_s), u"true"_s);
        const FakeHttpServer::Request& request = f.server.requests().at(0);
        QCOMPARE(request.path(), u"/v1/messages"_s);
        QCOMPARE(request.header("x-api-key"), QByteArray("sk-repair"));
        QVERIFY(!request.hasHeader("anthropic-beta"));
        // The messages start with the failing output here, so the prompt is at index 1 and not 2
        // as in the chat completions request.
        QVERIFY(request.json().value("messages"_L1).toArray().at(1).toObject().value("content"_L1).toString().contains(
            u"- JSON failed to parse — invalid syntax."_s));
        // The second attempt quotes the unparseable reply.
        QCOMPARE(f.server.requests().at(1).json().value("messages"_L1).toArray().at(0).toObject().value("content"_L1).toString(),
                 u"sorry, no"_s);
    }

    void failuresAndTheAbsentProvider()
    {
        {
            // Without a provider nothing is sent, yet both attempts are still used up and logged
            // as unparseable.
            Fixture f(ModelProvider::none);
            Repair repair = f.repair();
            QVERIFY(!awaitTask(repair.validateAndRepair(u"x"_s, std::nullopt, u"task_planner"_s)).has_value());
            QCOMPARE(f.eventKinds(), (QStringList{u"repair_unparseable@1"_s, u"repair_unparseable@2"_s, u"repair_exhausted@2"_s}));
            QCOMPARE(f.server.requestCount(), 0);
        }
        {
            // A base of just "/" names no host to send to. The run stops at the first attempt,
            // without a second try or an exhausted event.
            Fixture f(ModelProvider::custom);
            f.settings.editSettings([](TovimbleSettings& s) { s.apiBaseURL = u"/"_s; });
            Repair repair = f.repair();
            QVERIFY(!awaitTask(repair.validateAndRepair(u"x"_s, std::nullopt, u"t"_s)).has_value());
            QCOMPARE(f.eventKinds(), QStringList{u"repair_request_failed@1"_s});
        }
        {
            Fixture f;
            f.server.enqueue(Response::text(500, "oops"));
            // Closed after the fixture has stored the address, so the settings still point at it
            // and the connection itself fails. That ends the run like the case above.
            f.server.close();
            Repair repair = f.repair();
            QVERIFY(!awaitTask(repair.validateAndRepair(u"x"_s, std::nullopt, u"t"_s)).has_value());
            QCOMPARE(f.eventKinds(), QStringList{u"repair_request_failed@1"_s});
        }
        {
            Fixture f;
            // An HTTP error status, unlike a failed connection, only costs one attempt: the 503 is
            // logged as unparseable and the second request succeeds.
            f.server.enqueue(Response::text(503, "busy"));
            f.server.enqueue(openAIReply(u"{\"ok\":true}"_s));
            Repair repair = f.repair();
            QVERIFY(awaitTask(repair.validateAndRepair(u"x"_s, std::nullopt, u"t"_s)).has_value());
            QCOMPARE(f.eventKinds(), (QStringList{u"repair_unparseable@1"_s, u"repair_succeeded@2"_s}));
        }
    }

    void moreThanFiveErrorsInTheEvent()
    {
        Fixture f;
        f.server.enqueue(openAIReply(u"{}"_s));
        f.server.enqueue(openAIReply(u"{}"_s));
        // Six required names against an empty object give six errors, one more than the event
        // keeps.
        QJsonObject wide{{"required"_L1, QJsonArray{"a"_L1, "b"_L1, "c"_L1, "d"_L1, "e"_L1, "f"_L1}}};
        Repair repair = f.repair();
        awaitTask(repair.validateAndRepair(u"{}"_s, wide, u"t"_s));
        const QString errors = decodeEventMetadata(f.logged.first().metadata).value(u"errors"_s);
        // Four separators mean five errors, "a" to "e". The prompt is not cut, so the model still
        // sees the one about "f".
        QCOMPARE(errors.count(u" | "_s), 4);
        QVERIFY(!errors.contains(u"'f'"_s));
        QVERIFY(f.server.requests().at(0).json().value("messages"_L1).toArray().at(2).toObject().value("content"_L1)
                    .toString().contains(u"- Missing required property 'f'."_s));
    }

    void geminiUsesTheTurnsCredentials()
    {
        // Signed in with OAuth: the token goes as a bearer credential.
        Fixture f(ModelProvider::google);
        f.settings.editSettings([](TovimbleSettings& s) {
            s.authMethod = AuthMethod::oauth;
            s.apiKey.clear();
        });
        const OAuthToken token{u"ya29.signed-in"_s, std::nullopt, std::nullopt, u"Bearer"_s, std::nullopt, OAuthProvider::google};
        QVERIFY(f.keychain.save(oauthTokenAccount(OAuthProvider::google), QJsonDocument(token.toJson()).toJson()));
        // A manager built after the save, so the token has to come from the keychain. It is
        // declared before repair, which keeps a pointer to it through its credentials, and so is
        // destroyed after it.
        OAuthManager oauth(f.session, f.keychain);
        Repair repair(f.settings, f.session, f.events, ProviderCredentials(f.keychain, &oauth), 2);
        f.server.enqueue(Response::json(200, ProviderFixtures::geminiResponse(u"{\"fixed\":1}"_s)));
        QVERIFY(awaitTask(repair.validateAndRepair(u"{"_s, std::nullopt, u"t"_s)).has_value());
        const FakeHttpServer::Request& request = f.server.requests().at(0);
        QCOMPARE(request.path(), u"/v1beta/models/fixer:generateContent"_s);
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer ya29.signed-in"));
        // The query must stay free of a key even when signed in.
        QVERIFY(!request.query().hasQueryItem(u"key"_s));
        QCOMPARE(request.json().value("generationConfig"_L1).toObject(),
                 (QJsonObject{{"responseMimeType"_L1, "application/json"_L1}, {"maxOutputTokens"_L1, 512}}));

        // With a key: in the "x-goog-api-key" header, never in the address.
        f.settings.editSettings([](TovimbleSettings& s) {
            s.authMethod = AuthMethod::apiKey;
            s.apiKey = u"AIza-key"_s;
        });
        f.server.enqueue(Response::json(200, ProviderFixtures::geminiResponse(u"{\"fixed\":2}"_s)));
        QVERIFY(awaitTask(repair.validateAndRepair(u"{"_s, std::nullopt, u"t"_s)).has_value());
        // Index 1, because the server keeps the request of the first half as well.
        QCOMPARE(f.server.requests().at(1).header("x-goog-api-key"), QByteArray("AIza-key"));
        QVERIFY(!f.server.requests().at(1).target.contains("AIza"));
    }
};

TOVIMBLE_TEST(StructuredOutputRepairTest)
#include "StructuredOutputRepairTest.moc"
