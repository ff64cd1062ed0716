/*
 * Runs one whole turn in which the model asks for a web search and for a fact to be remembered,
 * then answers. One fake HTTP server plays both the model provider and the search site, so its
 * queued responses must stand in the order in which the turn asks for them. The tools are
 * registered with the fixture's router before the message is sent. The results are then read from
 * the conversation, and the effect on the prompt from the last request the server received.
 */
#include "memory/UserProfileFileStore.h"
#include "memory/UserProfileTool.h"
#include "tools/WebSearchTool.h"

#include "TestRegistry.h"
#include "TurnTestSupport.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

// The built-in tools inside a whole turn: the model calls them through the
// router and reads their results, and what they keep reaches the next
// prompt.
class BuiltInToolTurnTest : public QObject {
    Q_OBJECT

private slots:
    void aTurnSearchesTheWebAndRemembersWhatItLearnt()
    {
        TurnFixture fixture(ModelProvider::openAI, false);
        WebSearchEndpoints endpoints;
        // Sends the search to the fake server, so the test needs no network and the search takes
        // the next queued response.
        endpoints.duckduckgo = QUrl(fixture.server.baseURL());
        fixture.router.register_(std::make_shared<WebSearchTool>(WebSearchConfig{}, fixture.session, nullptr, nullptr,
                                                                 endpoints));
        QTemporaryDir profileFolder;
        const auto profile = std::make_shared<UserProfileFileStore>(profileFolder.path());
        profile->bootstrap();
        fixture.router.register_(std::make_shared<UserProfileTool>(profile));
        // The service gets the same store that the tool writes to. With a separate one the
        // remembered fact would not reach the prompt.
        fixture.service.collaborators().userProfileStore = profile;

        // The first model answer holds both calls. Remembering writes to the profile folder and
        // takes no response from the queue, so one search page and one final answer are enough
        // after it.
        fixture.server.enqueue(fixture.answer(
            {}, {TurnFixture::call(u"c1"_s, u"web_search"_s, "{\"query\":\"qcoro\"}"),
                 TurnFixture::call(u"c2"_s, u"user_profile_remember"_s,
                                   "{\"fact\":\"Writes Qt coroutines.\",\"section\":\"projects\"}")}));
        fixture.server.enqueue(FakeHttpServer::Response::text(
            200,
            "<html><body><div class=\"result results_links results_links_deep web-result \">"
            "<h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" "
            "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fqcoro.dev%2F&amp;rut=1\">QCoro</a></h2>"
            "<a class=\"result__snippet\" href=\"x\">Coroutines for <b>Qt</b>.</a></div></body></html>",
            "text/html"));
        fixture.server.enqueue(fixture.answer({u"QCoro it is."_s}));
        QCOMPARE(fixture.send(u"Find the Qt coroutine library; I use it in my projects."_s), std::nullopt);

        const QList<AssistantMessage>& messages = fixture.conversation.messages;
        // The person's message, the model's message with the two calls, one result for each call,
        // and the final answer. The results at 2 and 3 follow the order of the calls.
        QCOMPARE(messages.size(), 5);
        QCOMPARE(messages.at(2).toolResult->content,
                 u"Search results for 'qcoro':\n\n1. QCoro\n   URL: https://qcoro.dev/\n   Coroutines for Qt.\n\n"_s);
        QVERIFY(!messages.at(2).toolResult->isError);
        QCOMPARE(messages.at(3).toolResult->content, u"Remembered under Current projects: Writes Qt coroutines."_s);
        QCOMPARE(messages.last().text, u"QCoro it is."_s);

        // The last model request already carried the remembered fact.
        const QJsonArray sent = fixture.server.requests().last().json().value("messages"_L1).toArray();
        QVERIFY(sent.first().toObject().value("content"_L1).toString().contains(u"- Writes Qt coroutines."_s));
    }
};

TOVIMBLE_TEST(BuiltInToolTurnTest)
#include "BuiltInToolTurnTest.moc"
