/*
 * Tests how a request in plain words becomes an execution plan, from the check whether it needs
 * one at all to parsed steps with their gates and dependencies. A Fixture points a
 * ModelTaskPlanner at a local fake server: a test queues the reply text first, then calls
 * decompose, then inspects the plan and the recorded requests. decompose throws when a request
 * fails, while planIfNeeded turns the same failure into an empty optional, so the tests for failed
 * and cancelled requests run both. The static checks on TaskPlanner need neither fixture nor
 * server.
 */
#include "agent/ModelTaskPlanner.h"
#include "assistant/PermissionMatrix.h"
#include "providers/OAuthManager.h"
#include "providers/StructuredOutputRepair.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "LogCapture.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTest>
#include <QUuid>

using namespace Qt::StringLiterals;
using Response = FakeHttpServer::Response;

namespace {

// At 16 words and with a "then" in it, this counts as needing a plan, so planIfNeeded goes on to
// ask the model instead of returning early.
const QString kPlannedRequest = u"Search the web for flights to Oslo, then write a summary and email it to Ann"_s;
// Holds characters that URL encoding would change, so a key that was encoded or cut on its way to
// the server no longer matches the header check.
const QString kOddKey = u"sk-a+b/c=d&e?f"_s;

// Members are built in this order and destroyed in reverse: the planner comes last because it is
// given the settings, session, keychain and OAuth manager declared above it.
struct Fixture {
    TestDataFolder data;
    // A fresh UUID in the service name keeps the entries of one fixture apart from those of
    // another, also when tests run side by side.
    KeychainHelper keychain{u"com.tovimble.app.test.planner."_s + QUuid::createUuid().toString(QUuid::WithoutBraces)};
    TovimbleSettingsStore settings{data.path(), keychain};
    QNetworkAccessManager session;
    FakeHttpServer server;
    OAuthManager oauth{session, keychain};
    std::shared_ptr<PermissionMatrix> permissions = std::make_shared<PermissionMatrix>();
    ModelTaskPlanner planner{settings, session, ProviderCredentials(keychain, &oauth), permissions, [] {
                                 return QList<ToolSummary>{{u"web_search"_s, u"web search"_s, true},
                                                           {u"email_send"_s, u"email send"_s, false}};
                             }};

    explicit Fixture(ModelProvider provider = ModelProvider::deepseek)
    {
        oauth.setSettingsStore(&settings);
        // The key is set after useFakeProvider, so the odd key stands whatever the helper writes
        // into the settings.
        settings.editSettings([&](TovimbleSettings& s) {
            ProviderFixtures::useFakeProvider(s, provider, server.baseURL(), false);
            s.apiKey = kOddKey;
        });
    }
    // Queues one reply in the provider's wire format. The provider must be the one the fixture was
    // built with, or the planner gets a reply in a format it did not ask for.
    void answer(const QString& text, ModelProvider provider = ModelProvider::deepseek)
    {
        server.enqueue(ProviderFixtures::answer(provider, false, {text}));
    }
    // Waits for the coroutine to finish and hands on its result; an exception from the planner
    // reaches the caller, which the failure tests rely on.
    ExecutionPlan decompose() { return awaitTask(planner.decompose(kPlannedRequest)); }
};

QString planReply(const QJsonArray& steps)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{u"goal"_s, u"Send Ann a flight summary"_s}, {u"steps"_s, steps}})
                                 .toJson(QJsonDocument::Compact));
}

// Builds a complete step with its gate off and its optional fields null, so a test has to change
// just the field it is about. The description follows from the action: "summarize" gives
// "summarize step".
QJsonObject step(const QString& id, const QString& action, const QJsonArray& dependsOn = {})
{
    return QJsonObject{{u"id"_s, id}, {u"action"_s, action}, {u"description"_s, action + u" step"_s},
                       {u"depends_on"_s, dependsOn}, {u"parallel_group"_s, QJsonValue()},
                       {u"confirmation_gate"_s, false}, {u"gate_message"_s, QJsonValue()}};
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with a partner named _data once per row of
// that table. Tests that need a planner build their own Fixture, so request counts start at zero.
class TaskPlannerTest : public QObject {
    Q_OBJECT

private slots:
    void judgesWhatNeedsAPlan_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<bool>("simple");
        // Full of order words and action words, yet still simple: at eight words the length
        // decides before the wording does.
        QTest::newRow("eight words") << u"first then next finally email send write create"_s << true;
        QTest::newRow("marker") << u"Copy the files to the server and then restart it"_s << false;
        QTest::newRow("one keyword") << u"Please email the quarterly numbers to everyone on the team"_s << true;
        // Differs from the row above by "and send". That second action word is enough to tip a
        // request of this length into needing a plan.
        QTest::newRow("two keywords") << u"Please email and send the quarterly numbers to everyone on the team"_s << false;
        QTest::newRow("inside words") << u"Firstly look at the version v1.2 of the library we use"_s << false;
        // There is no separate word "send" here, just "sender" next to "email", and the request
        // still needs a plan.
        QTest::newRow("sender") << u"Tell me who the sender of the email is in my inbox today"_s << false;
    }
    void judgesWhatNeedsAPlan()
    {
        QFETCH(QString, request);
        QFETCH(bool, simple);
        QCOMPARE(TaskPlanner::isSimpleRequest(request), simple);
    }

    void validatesPlanObjects_data()
    {
        QTest::addColumn<QJsonObject>("object");
        QTest::addColumn<QStringList>("problems");
        QTest::newRow("empty") << QJsonObject()
                               << QStringList{u"Missing or invalid 'goal' (expected string)."_s,
                                              u"Missing or invalid 'steps' (expected array)."_s};
        // Checking goes on after a bad step: step 0 lacks its action, step 1 is the number 3, and
        // step 2 is sound and adds nothing. Indexes in the messages count from zero.
        QTest::newRow("steps checked on")
            << QJsonObject{{u"goal"_s, u"g"_s},
                           {u"steps"_s, QJsonArray{QJsonObject{{u"description"_s, u"d"_s}}, 3, step(u"s"_s, u"x"_s)}}}
            << QStringList{u"Step 0 missing 'action' string."_s, u"Step 1 is not an object."_s};
        // An empty steps array is valid; just a missing one, or one of another type, is a problem.
        QTest::newRow("valid") << QJsonObject{{u"goal"_s, u"g"_s}, {u"steps"_s, QJsonArray()}} << QStringList();
    }
    void validatesPlanObjects()
    {
        QFETCH(QJsonObject, object);
        QFETCH(QStringList, problems);
        QCOMPARE(TaskPlanner::validatePlanJSON(object), problems);
    }

    // The model's own step ids are carried over to ours, so every
    // dependency names a step of the plan.
    void plansThroughEachWireFamily_data() { addProviderFamilies(); }
    void plansThroughEachWireFamily()
    {
        QFETCH(ModelProvider, provider);
        Fixture f(provider);
        // The third step depends on step-2, on step-9, which does not exist, and on itself. Just
        // the first of these may survive, translated to the new id of the second step.
        const QJsonArray steps{step(u"step-1"_s, u"web_search"_s), step(u"step-2"_s, u"summarize"_s, {u"step-1"_s}),
                               step(u"step-3"_s, u"email_send"_s, {u"step-2"_s, u"step-9"_s, u"step-3"_s})};
        // The JSON sits in a code fence after a line of prose, so the planner has to find it
        // inside the reply.
        f.answer(u"Here is the plan:\n```json\n"_s + planReply(steps) + u"\n```"_s, provider);

        const ExecutionPlan plan = f.decompose();
        QCOMPARE(plan.goal, u"Send Ann a flight summary"_s);
        QCOMPARE(plan.steps.size(), 3);
        QCOMPARE(plan.steps.at(1).dependsOn, QStringList{plan.steps.at(0).id});
        QCOMPARE(plan.steps.at(2).dependsOn, QStringList{plan.steps.at(1).id});
        QCOMPARE(plan.steps.at(0).dependsOn, QStringList());
        // The new id keeps the "step-" prefix but differs from the model's "step-1", which would
        // be the same in plan after plan.
        QVERIFY(plan.steps.at(0).id.startsWith(u"step-"_s) && plan.steps.at(0).id != u"step-1"_s);
        QCOMPARE(plan.steps.at(1).description, u"summarize step"_s);
        QCOMPARE(toString(plan.steps.at(2).status), toString(StepStatus::pending));

        QCOMPARE(f.server.requestCount(), 1);
        const FakeHttpServer::Request& sent = f.server.requests().first();
        // The target is decoded before the search, since an encoded key in the URL would otherwise
        // go unnoticed. The key belongs in a header.
        QVERIFY(!QUrl::fromPercentEncoding(sent.target).contains(u"sk-a"_s));
        const QByteArray key = kOddKey.toUtf8();
        // Provider families carry the key in different headers; one of the three must hold it byte
        // for byte.
        QVERIFY(sent.header("x-api-key") == key || sent.header("x-goog-api-key") == key
                || sent.header("Authorization") == "Bearer " + key);
        const QString body = QString::fromUtf8(sent.body);
        QVERIFY(body.contains(u"You are a task decomposition engine."_s));
        QVERIFY(body.contains(u"- email_send: email send"_s));
        if (provider != ModelProvider::google)
            QVERIFY(body.contains(u"2048"_s));

        // A second plan from the same reply has ids of its own.
        f.answer(planReply(steps), provider);
        const ExecutionPlan again = f.decompose();
        QVERIFY(again.id != plan.id);
        QVERIFY(again.steps.first().id != plan.steps.first().id);
    }

    // A plan that could not be asked for is an error the caller sees and the
    // log keeps, never an empty plan that reads as "nothing to do".
    void failedRequestsAreErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("refused key") << 401;
        QTest::newRow("server error") << 500;
        QTest::newRow("lost server") << 0;
    }
    void failedRequestsAreErrors()
    {
        QFETCH(int, status);
        Fixture f;
        // Status 0 stands for a server that is gone. The other rows use a handler rather than a
        // queued reply, so each request gets the same error however many are made.
        if (status == 0)
            f.server.close();
        else
            f.server.setHandler([&](const FakeHttpServer::Request&) {
                return Response::json(status, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"no"_s}}}});
            });
        QVERIFY_THROWS_EXCEPTION(std::exception, f.decompose());

        // The capture starts after the bare decompose call, so the one entry counted here comes
        // from planIfNeeded.
        LogCapture log;
        QCOMPARE(awaitTask(f.planner.planIfNeeded(kPlannedRequest)), std::optional<ExecutionPlan>());
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, u"Task planning failed: "_s), 1);
    }

    // Stop means stop: a cancelled request ends planning at once, as an
    // error, and is not logged as a planning failure.
    void aStopEndsPlanning()
    {
        Fixture f;
        Response silent = Response::json(200, QJsonObject());
        silent.silent = true;
        f.server.setHandler([&](const FakeHttpServer::Request&) { return silent; });
        const CancelToken cancel = CancelToken::create();
        // Cancelling from the server's signal makes sure the request is already under way when the
        // stop comes.
        QObject::connect(&f.server, &FakeHttpServer::requestReceived, [cancel] { cancel.cancel(); });
        // The silent server would hold the request to its limit: the wait
        // gives up at half of it.
        QVERIFY_THROWS_EXCEPTION(std::exception, awaitTask(f.planner.decompose(kPlannedRequest, cancel),
                                                           ModelTaskPlanner::kTimeLimitSeconds * 500));

        // The token is already cancelled at this point, so this part covers a stop that comes
        // before planning starts.
        LogCapture log;
        QCOMPARE(awaitTask(f.planner.planIfNeeded(kPlannedRequest, cancel)), std::optional<ExecutionPlan>());
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, u"Task planning failed"_s), 0);
    }

    void noEndpointIsAnError()
    {
        Fixture f(ModelProvider::anthropic);
        // A base URL of just a slash counts as no endpoint, and the error must come before any
        // request goes out.
        f.settings.editSettings([](TovimbleSettings& s) { s.apiBaseURL = u"/"_s; });
        // The message is compared inside the catch block, which would be skipped without a throw;
        // the flag makes that case fail too.
        bool threw = false;
        try {
            f.decompose();
        } catch (const std::exception& error) {
            threw = true;
            QCOMPARE(QString::fromUtf8(error.what()), u"No API endpoint configured. Go to Settings and set your provider."_s);
        }
        QVERIFY(threw);
        QCOMPARE(f.server.requestCount(), 0);
    }

    // Requests not worth a plan and replies that hold none.
    void emptyPlans()
    {
        Fixture f;
        // Six words make a simple request, so planIfNeeded returns nothing without asking the
        // server.
        QCOMPARE(awaitTask(f.planner.planIfNeeded(u"Search for flights to Oslo please"_s)), std::optional<ExecutionPlan>());
        QCOMPARE(f.server.requestCount(), 0);

        // A reply without JSON is not an error: the plan has no steps and takes the request itself
        // as its goal.
        f.answer(u"I cannot plan that."_s);
        ExecutionPlan plan = f.decompose();
        QVERIFY(plan.steps.isEmpty());
        QCOMPARE(plan.goal, kPlannedRequest);

        f.answer(planReply(QJsonArray{QJsonObject{{u"description"_s, u"no action"_s}}}));
        QVERIFY(f.decompose().steps.isEmpty());

        // With no provider chosen, decompose returns an empty plan instead of throwing, unlike a
        // chosen provider without an endpoint.
        f.settings.editSettings([](TovimbleSettings& s) { s.modelProvider = ModelProvider::none; });
        QVERIFY(f.decompose().steps.isEmpty());
    }

    // Steps whose tool needs approval get a gate, whatever the model said;
    // a gate that is not a boolean counts as off.
    void gatesFollowThePermissionRules()
    {
        Fixture f;
        // Checks the premise first: the expectations below hold just while email_send asks for
        // confirmation and web_search does not.
        QCOMPARE(toString(f.permissions->level(u"email_send"_s)), toString(PermissionLevel::confirm));
        QCOMPARE(toString(f.permissions->level(u"web_search"_s)), toString(PermissionLevel::auto_));
        QJsonObject stringGate = step(u"a"_s, u"web_search"_s);
        stringGate[u"confirmation_gate"_s] = u"true"_s;
        QJsonObject modelGate = step(u"b"_s, u"web_search"_s);
        modelGate[u"confirmation_gate"_s] = true;
        modelGate[u"gate_message"_s] = u"Go?"_s;
        modelGate[u"parallel_group"_s] = u"A"_s;
        // The goal is a number, so planFromJSON falls back to the request passed as its second
        // argument. The email step says its gate is off, which its permission level overrides.
        const QJsonObject object{{u"goal"_s, 3}, {u"steps"_s, QJsonArray{stringGate, modelGate, step(u"c"_s, u"email_send"_s)}}};

        const ExecutionPlan plan = f.planner.planFromJSON(object, u"the request"_s);
        QCOMPARE(plan.goal, u"the request"_s);
        QCOMPARE(plan.steps.at(0).confirmationGate, false);
        QCOMPARE(plan.steps.at(1).confirmationGate, true);
        QCOMPARE(plan.steps.at(1).gateMessage, u"Go?"_s);
        QCOMPARE(plan.steps.at(1).parallelGroup, u"A"_s);
        QCOMPARE(plan.steps.at(2).confirmationGate, true);
    }

    // With a repair service, an unreadable reply gets one more chance.
    void repairsAnUnreadableReply()
    {
        Fixture f;
        StructuredOutputRepair repair(f.settings, f.session, {}, ProviderCredentials(f.keychain, &f.oauth), 2);
        // The repair service lives on the stack, so the shared pointer gets a deleter that does
        // nothing. The planner must not plan again once this function has ended.
        f.planner.setRepairService(std::shared_ptr<StructuredOutputRepair>(&repair, [](StructuredOutputRepair*) {}));
        // Parses as JSON but fails validation, as its step has no action. The problem text is sent
        // back in the second request, which the last check looks for.
        f.answer(u"{\"goal\": \"Trip\", \"steps\": [{\"id\": 1}]}"_s);
        f.answer(planReply(QJsonArray{step(u"1"_s, u"web_search"_s)}));
        const ExecutionPlan plan = f.decompose();
        QCOMPARE(f.server.requestCount(), 2);
        QCOMPARE(plan.steps.size(), 1);
        QVERIFY(QString::fromUtf8(f.server.requests().at(1).body).contains(u"Step 0 missing 'action' string."_s));
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
TOVIMBLE_TEST(TaskPlannerTest)
#include "TaskPlannerTest.moc"
