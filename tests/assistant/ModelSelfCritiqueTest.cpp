/*
 * Checks how a model is asked to rate an assistant response and how its answer becomes a
 * CritiqueResult. Most of the request tests go through Fixture, which points the settings at a
 * fake server, and call rate() to run one critique to its end. The tests separate three outcomes:
 * a verdict that was read, a fail-safe verdict for an answer that cannot be read, and an exception
 * when no answer was obtained. The last tests call the static parsing, validation and prompt
 * functions without a server.
 */
#include "agent/ModelSelfCritique.h"
#include "providers/OAuthManager.h"
#include "providers/StructuredOutputRepair.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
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

namespace {

// A key with characters an address would have to escape.
const QString kOddKey = u"sk-a+b/c=d&e?f"_s;

// Members are built in the order they are declared and later ones use earlier ones: settings needs
// the folder and the keychain, oauth the session and the keychain, and critic nearly all of them.
// Reordering them would hand out objects that do not exist yet.
struct Fixture {
    TestDataFolder data;
    // A fresh UUID in the service name keeps the entries of one fixture apart from those of other
    // tests and earlier runs.
    KeychainHelper keychain{u"com.tovimble.app.test.critique."_s + QUuid::createUuid().toString(QUuid::WithoutBraces)};
    TovimbleSettingsStore settings{data.path(), keychain};
    QNetworkAccessManager session;
    FakeHttpServer server;
    OAuthManager oauth{session, keychain};
    ModelSelfCritique critic{settings, session, ProviderCredentials(keychain, &oauth)};

    explicit Fixture(ModelProvider provider)
    {
        oauth.setSettingsStore(&settings);
        settings.editSettings([&](TovimbleSettings& s) {
            ProviderFixtures::useFakeProvider(s, provider, server.baseURL(), false);
            // Set after useFakeProvider so that the odd key is the one in force, whatever that
            // call has put there.
            s.apiKey = kOddKey;
        });
    }

    CritiqueResult rate(const QString& response = u"Done: the file is renamed."_s)
    {
        // Kind and goal are fixed, so the tests vary just the response. A failed critique comes
        // out of here as an exception, which the tests without a verdict depend on.
        return awaitTask(critic.critique(CritiqueKind::autonomousTask, u"Rename the file"_s, response, std::nullopt, {}, {}));
    }
};

Response wholeAnswer(ModelProvider provider, const QString& text)
{
    return ProviderFixtures::answer(provider, false, {text});
}

// The user text the request carried, whatever the family's shape.
QString sentPrompt(const FakeHttpServer::Request& request)
{
    const QJsonObject body = request.json();
    // One family nests the text under contents and parts; the others are read from the last entry
    // of messages, so earlier entries do not matter. A content that is not a string reads as
    // empty, which makes the checks on the prompt fail and not pass by accident.
    if (body.contains(u"contents"_s))
        return body[u"contents"_s][0][u"parts"_s][0][u"text"_s].toString();
    const QJsonArray messages = body[u"messages"_s].toArray();
    return messages.last()[u"content"_s].toString();
}

} // namespace

class ModelSelfCritiqueTest : public QObject {
    Q_OBJECT

private slots:
    // Each family gets a request in its own format through the provider
    // layer; the key never lands unencoded in the address.
    void ratesThroughEachWireFamily_data() { addProviderFamilies(); }
    void ratesThroughEachWireFamily()
    {
        QFETCH(ModelProvider, provider);
        Fixture f(provider);
        // The answer is wrapped in a code fence and its reason contains braces, so reading it
        // takes more than parsing the whole text or stopping at the first closing brace.
        f.server.enqueue(wholeAnswer(
            provider, u"```json\n{\"score\": 8, \"passed\": true, \"reason\": \"ok {fine}\"}\n```"_s));

        const CritiqueResult result = f.rate();
        QCOMPARE(result, (CritiqueResult{8, true, u"ok {fine}"_s, QString(), CritiqueKind::autonomousTask}));

        QCOMPARE(f.server.requestCount(), 1);
        const FakeHttpServer::Request& sent = f.server.requests().first();
        // The start of the key has no characters that need escaping, so this finds it even where
        // the rest was encoded. The decoded check below also covers an address that escaped those
        // first letters.
        QVERIFY(!sent.target.contains("sk-a"));
        QVERIFY(!QUrl::fromPercentEncoding(sent.target).contains(u"sk-a"_s));
        const QByteArray key = kOddKey.toUtf8();
        // Families differ in the header they use, so one match is enough, but the key must arrive
        // there byte for byte without any escaping.
        QVERIFY(sent.header("x-api-key") == key || sent.header("x-goog-api-key") == key
                || sent.header("Authorization") == "Bearer " + key);
        QVERIFY(sentPrompt(sent).contains(u"one task inside an autonomous run"_s));
        QVERIFY(sentPrompt(sent).contains(u"\n\nASSISTANT RESPONSE TO RATE:\nDone: the file is renamed.\n\n"_s));
        // Searched in the whole body and not in the user text, so the instruction may travel in
        // either place.
        QVERIFY(QString::fromUtf8(sent.body).contains(u"strict JSON only"_s));
    }

    // A critique that did not run is a failure to the caller, never a pass.
    void failedRequestIsNoVerdict_data()
    {
        QTest::addColumn<ModelProvider>("provider");
        QTest::addColumn<int>("status");
        // Two rows per family: a refused key and a server error must both end without a verdict.
        for (const auto& [name, provider] : ProviderFixtures::oneProviderPerFamily()) {
            QTest::addRow("%s 401", name) << provider << 401;
            QTest::addRow("%s 500", name) << provider << 500;
        }
    }
    void failedRequestIsNoVerdict()
    {
        QFETCH(ModelProvider, provider);
        QFETCH(int, status);
        Fixture f(provider);
        // A handler answers any number of requests, unlike a single queued answer. The count is
        // therefore checked as at least one, which leaves room for retries of the 500.
        f.server.setHandler([&](const FakeHttpServer::Request&) {
            return Response::json(status, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"no"_s}}}});
        });
        QVERIFY_THROWS_EXCEPTION(std::exception, f.rate());
        QVERIFY(f.server.requestCount() >= 1);
    }

    void lostServerIsNoVerdict()
    {
        Fixture f(ModelProvider::anthropic);
        f.server.close();
        QVERIFY_THROWS_EXCEPTION(std::exception, f.rate());
    }

    void unconfiguredProviderThrows()
    {
        Fixture f(ModelProvider::deepseek);
        // The provider is removed after the fixture has set one up, so a missing provider is the
        // one thing that differs from a working setup.
        f.settings.editSettings([](TovimbleSettings& s) { s.modelProvider = ModelProvider::none; });
        QVERIFY_THROWS_EXCEPTION(std::exception, f.rate());
    }

    void blankResponseIsNotSent()
    {
        Fixture f(ModelProvider::deepseek);
        // White space alone counts as blank. It passes without asking the model, which is why no
        // answer is queued and the request count must stay at zero.
        const CritiqueResult result = f.rate(u" \n\t"_s);
        QVERIFY(result.passed);
        QCOMPARE(result.reason, u"Nothing to rate."_s);
        QCOMPARE(f.server.requestCount(), 0);
    }

    // An answer that came but cannot be read fails safe, or is repaired.
    void unreadableAnswerFailsSafe()
    {
        Fixture f(ModelProvider::deepseek);
        f.server.enqueue(wholeAnswer(ModelProvider::deepseek, u"I think it is fine."_s));
        // No repair service is set here, so a single unreadable answer leads straight to the
        // fail-safe result.
        QCOMPARE(f.rate(), ModelSelfCritique::failSafe(CritiqueKind::autonomousTask));
    }

    void unreadableAnswerIsRepaired()
    {
        Fixture f(ModelProvider::deepseek);
        auto database = std::make_shared<AgentDatabase>();
        auto events = std::make_shared<AgentEventStore>(database);
        f.critic.setRepairService(std::make_shared<StructuredOutputRepair>(
            f.settings, f.session, events, ProviderCredentials(f.keychain, &f.oauth), 2));
        // The first answer has no score and is refused, the second is complete. The result must
        // come entirely from the second: passed is false although the first said true. Two
        // requests show that one repair was enough.
        f.server.enqueue(wholeAnswer(ModelProvider::deepseek, u"{\"passed\": true}"_s));
        f.server.enqueue(wholeAnswer(ModelProvider::deepseek, u"{\"score\": 5, \"passed\": false, \"reason\": \"r\"}"_s));
        const CritiqueResult result = f.rate();
        QCOMPARE(result, (CritiqueResult{5, false, u"r"_s, QString(), CritiqueKind::autonomousTask}));
        QCOMPARE(f.server.requestCount(), 2);
    }

    void parsesAnswers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<double>("score");
        QTest::addColumn<bool>("passed");
        QTest::addColumn<QString>("reason");
        QTest::newRow("prose around") << u"Here: {\"score\": 3, \"passed\": false, \"reason\": \"a } b\"} bye"_s << true
                                      << 3.0 << false << u"a } b"_s;
        // Without a passed field the score decides against the threshold of 7: 6.5 fails, and the
        // "threshold" row shows that exactly 7 passes. A score given as text is read as a number.
        QTest::newRow("text score") << u"{\"score\": \"6.5\", \"reason\": \"x\"}"_s << true << 6.5 << false << u"x"_s;
        QTest::newRow("above ten") << u"{\"score\": 12}"_s << true << 10.0 << true << u"No reason provided."_s;
        // Scores are held between 0 and 10, so -3 becomes 0 and 12 becomes 10. An explicit passed
        // wins over the score: "Yes" passes with 0 here, and "no" fails with 9 in the next row.
        QTest::newRow("below zero") << u"{\"score\": -3, \"passed\": \"Yes\"}"_s << true << 0.0 << true
                                    << u"No reason provided."_s;
        QTest::newRow("passed no") << u"{\"score\": 9, \"passed\": \"no\", \"reason\": \"\"}"_s << true << 9.0 << false
                                   << u"No reason provided."_s;
        QTest::newRow("threshold") << u"{\"score\": 7}"_s << true << 7.0 << true << u"No reason provided."_s;
        QTest::newRow("no score") << u"{\"passed\": true}"_s << false << 0.0 << false << QString();
        QTest::newRow("no object") << u"fine"_s << false << 0.0 << false << QString();
    }
    void parsesAnswers()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        const std::optional<CritiqueResult> result = ModelSelfCritique::parseAnswer(text, CritiqueKind::singleTurn, 7.0);
        QCOMPARE(result.has_value(), accepted);
        // Rejected rows have no result to compare, so their score, passed and reason columns are
        // mere fillers.
        if (!result)
            return;
        QTEST(result->score, "score");
        QTEST(result->passed, "passed");
        QTEST(result->reason, "reason");
    }

    void validationNamesTheIssues()
    {
        // A missing passed is an issue only when there is no score to derive it from, so an object
        // with neither yields two issues and one with passed alone yields one.
        QCOMPARE(ModelSelfCritique::validateCritiqueJSON(QJsonObject{{u"reason"_s, u"x"_s}}),
                 (QStringList{u"Missing or non-numeric 'score'."_s,
                              u"Missing 'passed' boolean and no parseable 'score'."_s}));
        QCOMPARE(ModelSelfCritique::validateCritiqueJSON(QJsonObject{{u"passed"_s, true}}),
                 QStringList{u"Missing or non-numeric 'score'."_s});
    }

    void contextOnlyWhenNotBlank()
    {
        const QString with = ModelSelfCritique::prompt(CritiqueKind::singleTurn, u"g"_s, u" r "_s, u"ctx"_s);
        // The response keeps its surrounding blanks in the prompt, as " r " shows. A context of
        // blanks drops the heading as well, so the model is not shown an empty section.
        QVERIFY(with.contains(u"\n\nRECENT CONTEXT:\nctx\n\nASSISTANT RESPONSE TO RATE:\n r \n\n"_s));
        const QString blank = ModelSelfCritique::prompt(CritiqueKind::singleTurn, u"g"_s, u"r"_s, u"  "_s);
        QVERIFY(!blank.contains(u"RECENT CONTEXT"_s));
        QVERIFY(blank.endsWith(u"no important loose ends."_s));
    }
};

TOVIMBLE_TEST(ModelSelfCritiqueTest)
#include "ModelSelfCritiqueTest.moc"
