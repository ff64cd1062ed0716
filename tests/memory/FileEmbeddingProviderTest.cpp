/*
 * Drives the file index's embedding providers and checks both the requests they send and the
 * vectors or errors they give back. A case calls embed() through awaitTask, the fake server
 * answers from a handler or from responses queued beforehand, and the assertions then read the
 * requests the server recorded. The handler encodes each input's length and position in its
 * vector, so a misplaced vector shows up as a wrong number. Cases share only the helper functions;
 * those that need a server, session or provider build their own, so queued answers and request
 * counts never carry over.
 */
#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "TestRegistry.h"

#include "memory/LocalTextEmbedder.h"
#include "workspace/index/VMFileEmbeddingProvider.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QTest>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Gives the provider its key the way it expects it, as a callable that returns a coroutine.
OpenAIFileEmbeddingProvider::KeySource fixedEmbeddingKey()
{
    // The lambda captures nothing, which matters for a coroutine: captures live in the closure
    // object, not in the coroutine frame, and would dangle if the closure went away first.
    return []() -> QCoro::Task<QString> { co_return u"sk-files"_s; };
}

// An embeddings endpoint in the published wire format: each item's vector
// is [its input's length, its position], and the items come in reverse
// order with their "index".
FakeHttpServer::Response reversedEmbeddings(const FakeHttpServer::Request& request)
{
    const QJsonArray input = request.json().value("input"_L1).toArray();
    QJsonArray data;
    // The index is signed, so an empty input starts at -1 and skips the loop. For inputs "a" and
    // "bbb" the items come out as index 1 with [3, 1], then index 0 with [1, 0].
    for (qsizetype i = input.size() - 1; i >= 0; --i) {
        data.append(QJsonObject{{"object"_L1, u"embedding"_s},
                                {"index"_L1, int(i)},
                                {"embedding"_L1, QJsonArray{double(input.at(i).toString().size()), double(i)}}});
    }
    return FakeHttpServer::Response::json(
        200, QJsonObject{{"object"_L1, u"list"_s}, {"data"_L1, data}, {"model"_L1, u"text-embedding-3-small"_s}});
}

// Turns a failed call into its message so that a case can compare it in one line. Other exception
// types pass through, and a call that succeeds gives "no failure", which matches none of the
// expected messages.
QString embeddingFailure(OpenAIFileEmbeddingProvider& provider, const QStringList& texts)
{
    try {
        awaitTask(provider.embed(texts));
    } catch (const VMFileIndexError& error) {
        return error.message();
    }
    return u"no failure"_s;
}

} // namespace

// The workspace file index's two embedding providers: the remote one
// against an embeddings server on 127.0.0.1, the on-device one, and the
// choice between them.
class FileEmbeddingProviderTest : public QObject {
    Q_OBJECT

private slots:
    void textsGoInBatchesOf64AndComeBackInOrder()
    {
        FakeHttpServer server;
        server.setHandler(reversedEmbeddings);
        // Declared before the provider, which only borrows the pointer, so the session is
        // destroyed after it.
        QNetworkAccessManager session;
        OpenAIFileEmbeddingProvider provider(fixedEmbeddingKey(), server.baseURL(), &session);
        // Text i has i + 1 characters, so no two inputs share a length and the first number of a
        // vector names the text it belongs to. 65 texts are one more than a batch holds.
        QStringList texts;
        for (int i = 0; i < 65; ++i)
            texts.append(QString(i + 1, u'x'));

        const QList<EmbeddingVector> vectors = awaitTask(provider.embed(texts));
        QCOMPARE(vectors.size(), 65);
        // The handler reverses each batch, so vectors taken in arrival order would start with 64
        // instead of 1. Vector 64 comes from the second request, where its index is 0, so the
        // batch's offset has to be added.
        for (int i = 0; i < 65; ++i)
            QCOMPARE(vectors.at(i).first(), float(i + 1));
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests().at(0).json().value("input"_L1).toArray().size(), 64);
        QCOMPARE(server.requests().at(1).json().value("input"_L1).toArray().size(), 1);
        const FakeHttpServer::Request& first = server.requests().first();
        QCOMPARE(first.method, QByteArray("POST"));
        QCOMPARE(first.path(), u"/v1/embeddings"_s);
        QCOMPARE(first.header("Authorization"), QByteArray("Bearer sk-files"));
        // The body holds exactly these two keys; an extra request field would fail here.
        QStringList keys = first.json().keys();
        keys.sort();
        QCOMPARE(keys, QStringList({u"input"_s, u"model"_s}));
        QCOMPARE(first.json().value("model"_L1).toString(), u"text-embedding-3-small"_s);

        // Nothing to embed sends nothing.
        QVERIFY(awaitTask(provider.embed({})).isEmpty());
        // Still the two requests from the 65 texts above.
        QCOMPARE(server.requests().size(), 2);
    }

    // QtTest runs this before the slot of the same name, which then runs once per row. The suffix
    // is appended to the fake server's base, and a proxy's own path has to survive in front of
    // /v1.
    void theBaseIsJoinedOnce_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("path");
        QTest::newRow("bare") << QString() << u"/v1/embeddings"_s;
        QTest::newRow("slash") << u"/"_s << u"/v1/embeddings"_s;
        QTest::newRow("v1") << u"/v1"_s << u"/v1/embeddings"_s;
        QTest::newRow("v1 slash") << u"/v1/"_s << u"/v1/embeddings"_s;
        QTest::newRow("proxy path") << u"/openai"_s << u"/openai/v1/embeddings"_s;
    }
    void theBaseIsJoinedOnce()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, path);
        FakeHttpServer server;
        server.setHandler(reversedEmbeddings);
        QNetworkAccessManager session;
        OpenAIFileEmbeddingProvider provider(fixedEmbeddingKey(), server.baseURL() + suffix, &session);
        // One text is enough, since only the path of the recorded request is compared.
        awaitTask(provider.embed({u"one"_s}));
        QCOMPARE(server.requests().first().path(), path);
    }

    void itemsAreMatchedByTheirIndex()
    {
        // Items without "index" sit at their own place; one without a usable
        // vector leaves an empty one; an index beyond the list is ignored.
        const QByteArray body = R"({"data": [
            {"embedding": [1.5]},
            {"index": 3, "embedding": [4]},
            {"index": 2},
            {"index": 9, "embedding": [9]},
            {"index": 1, "embedding": ["x"]}]})";
        // The parser is called directly, so no server is needed. The list has five items, which
        // makes 0 to 4 the valid indexes and 9 too large.
        const QList<EmbeddingVector> vectors = OpenAIFileEmbeddingProvider::vectorsFromAnswer(body);
        QCOMPARE(vectors.size(), 5);
        QCOMPARE(vectors.at(0), EmbeddingVector({1.5f}));
        // Slot 1 belongs to the last item, whose vector holds a text. The second item does not
        // fall back to it, because its own index 3 is valid.
        QVERIFY(vectors.at(1).isEmpty());
        QVERIFY(vectors.at(2).isEmpty());
        QCOMPARE(vectors.at(3), EmbeddingVector({4.0f}));
    }

    // An item's index as the server writes it: a whole number places the
    // item there, or nowhere when it lies outside the list, at the ends of
    // 64 bits too; any other index leaves the item at its own place.
    void indexesAtTheEndsOfTheirRange_data()
    {
        QTest::addColumn<QByteArray>("index");
        QTest::addColumn<bool>("placed");
        QTest::newRow("0") << QByteArray("0") << true;
        QTest::newRow("-0.0") << QByteArray("-0.0") << true;
        // A fraction or a text is no whole number, so the item keeps its own place, which is 0 in
        // a list of one. The text "3" is therefore not read as the number 3, which would lie
        // outside the list.
        QTest::newRow("a fraction") << QByteArray("0.5") << true;
        QTest::newRow("a text") << QByteArray("\"3\"") << true;
        QTest::newRow("1") << QByteArray("1") << false;
        QTest::newRow("-1") << QByteArray("-1") << false;
        // The largest signed 64-bit value. As a double it rounds up to 2^63, so a range check made
        // after such a conversion meets a value that no longer fits.
        QTest::newRow("2^63 - 1") << QByteArray("9223372036854775807") << false;
        QTest::newRow("2^63") << QByteArray("9223372036854775808") << false;
        QTest::newRow("-2^63") << QByteArray("-9223372036854775808") << false;
        QTest::newRow("1e19") << QByteArray("1e19") << false;
        QTest::newRow("1e300") << QByteArray("1e300") << false;
        QTest::newRow("-1e300") << QByteArray("-1e300") << false;
    }
    void indexesAtTheEndsOfTheirRange()
    {
        QFETCH(QByteArray, index);
        QFETCH(bool, placed);
        FakeHttpServer server;
        // The body is put together as text so that spellings such as -0.0 and 1e19 reach the
        // parser exactly as written in the row.
        server.enqueue(FakeHttpServer::Response::text(
            200, "{\"object\": \"list\", \"data\": [{\"index\": " + index + ", \"embedding\": [7]}]}",
            "application/json"));
        QNetworkAccessManager session;
        OpenAIFileEmbeddingProvider provider(fixedEmbeddingKey(), server.baseURL(), &session);
        const QList<EmbeddingVector> vectors = awaitTask(provider.embed({u"one"_s}));
        QCOMPARE(vectors.size(), 1);
        // An item that is placed nowhere is no error: the call still gives one entry for the one
        // text, and that entry is empty.
        QCOMPARE(vectors.first(), placed ? EmbeddingVector({7.0f}) : EmbeddingVector());
    }

    void failuresSayWhy()
    {
        FakeHttpServer server;
        QNetworkAccessManager session;
        OpenAIFileEmbeddingProvider provider(fixedEmbeddingKey(), server.baseURL(), &session);
        // The server's text is quoted in the message but cut to 200 characters, so a 300-byte body
        // loses its last 100.
        server.enqueue(FakeHttpServer::Response::text(401, QByteArray(300, 'k')));
        QCOMPARE(embeddingFailure(provider, {u"a"_s}),
                 u"Embedding request failed: HTTP error: "_s + QString(200, u'k'));
        // Valid JSON is not enough: an array at the top level, and below it an object without
        // "data", both count as malformed.
        server.enqueue(FakeHttpServer::Response::text(200, "[1, 2]", "application/json"));
        QCOMPARE(embeddingFailure(provider, {u"a"_s}), u"Embedding request failed: Malformed response"_s);
        server.enqueue(FakeHttpServer::Response::json(200, QJsonObject{{"object"_L1, u"list"_s}}));
        QCOMPARE(embeddingFailure(provider, {u"a"_s}), u"Embedding request failed: Malformed response"_s);

        // A failing batch fails the call; later batches are not sent.
        server.enqueue(FakeHttpServer::Response::text(500, "down"));
        // 70 texts make two batches, of 64 and 6. Only one more request may arrive, so the failure
        // of the first has to end the call.
        QStringList many(70, u"t"_s);
        const qsizetype before = server.requests().size();
        QCOMPARE(embeddingFailure(provider, many), u"Embedding request failed: HTTP error: down"_s);
        QCOMPARE(server.requests().size(), before + 1);

        // The constructor accepts the address; the error appears only when embed() is called.
        OpenAIFileEmbeddingProvider unaddressable(fixedEmbeddingKey(), u"not a url"_s, &session);
        QCOMPARE(embeddingFailure(unaddressable, {u"a"_s}), u"Embedding request failed: Bad base URL"_s);
        // A base of nothing but spaces counts as unset. Only the getter is read here, so nothing
        // is sent to the public service.
        OpenAIFileEmbeddingProvider defaulted(fixedEmbeddingKey(), u"  "_s, &session);
        QCOMPARE(defaulted.baseURL(), u"https://api.openai.com"_s);
    }

    void theOnDeviceProviderGivesOneVectorPerText()
    {
        NLFileEmbeddingProvider provider(std::make_shared<LocalTextEmbedder>());
        QCOMPARE(provider.modelName(), u"nl_embedding"_s);
        QCOMPARE(provider.dimensions(), LocalTextEmbedder::kDimensions);
        // The empty text in the middle still gets a full-length vector of zeros, which keeps the
        // vectors lined up with their texts.
        const QList<EmbeddingVector> vectors =
            awaitTask(provider.embed({u"parse the config file"_s, QString(), u"parse config"_s}));
        QCOMPARE(vectors.size(), 3);
        QCOMPARE(vectors.at(1), EmbeddingVector(LocalTextEmbedder::kDimensions, 0.0f));
        QVERIFY(std::any_of(vectors.at(0).cbegin(), vectors.at(0).cend(), [](float v) { return v != 0; }));

        // A provider without an embedder can be built; it is embed() that throws.
        NLFileEmbeddingProvider none(nullptr);
        try {
            awaitTask(none.embed({u"a"_s}));
            QFAIL("no failure");
        } catch (const VMFileIndexError& error) {
            QCOMPARE(error.message(), u"No embedding provider available — semantic file index disabled."_s);
        }
    }

    void filesLeaveTheMachineOnlyWhenThePersonSaysSo_data()
    {
        QTest::addColumn<bool>("cloud");
        QTest::addColumn<bool>("openAI");
        QTest::addColumn<bool>("local");
        QTest::addColumn<QString>("model");
        // The remote model needs both flags: cloud alone, or a usable OpenAI provider alone,
        // leaves the files with the on-device one.
        QTest::newRow("default") << false << true << true << u"nl_embedding"_s;
        QTest::newRow("opted in") << true << true << true << u"text-embedding-3-small"_s;
        QTest::newRow("opted in, other provider") << true << false << true << u"nl_embedding"_s;
        // With neither an embedder nor consent there is no provider at all, which the slot below
        // maps to an empty name.
        QTest::newRow("no embedder") << false << false << false << QString();
    }
    void filesLeaveTheMachineOnlyWhenThePersonSaysSo()
    {
        QFETCH(bool, cloud);
        QFETCH(bool, openAI);
        QFETCH(bool, local);
        QFETCH(QString, model);
        QNetworkAccessManager session;
        // The choice's third field is true in every row, so only the first two flags and the
        // presence of the embedder decide the outcome.
        const std::shared_ptr<VMFileEmbeddingProvider> chosen = chooseFileEmbeddingProvider(
            FileEmbeddingChoice{cloud, openAI, true}, local ? std::make_shared<LocalTextEmbedder>() : nullptr,
            fixedEmbeddingKey(), QString(), &session);
        QCOMPARE(chosen ? chosen->modelName() : QString(), model);
    }
};

// The class has Q_OBJECT inside a .cpp, so its moc output is included below, after the full
// declaration; without it the meta-object would be undefined at link time.
TOVIMBLE_TEST(FileEmbeddingProviderTest)
#include "FileEmbeddingProviderTest.moc"
