/*
 * Checks the blocking HTTP embedding provider used for memories: which endpoint each wire asks,
 * which answers count as a vector, and what may leave in a request. Since embed() blocks and is
 * refused on the GUI thread, most cases run it on a worker while the test thread keeps its event
 * loop turning for the fake server. The assertions then read the requests the server recorded. One
 * case holds back the keyring reading to prove that an outgoing text waits for it, and the last
 * one rewrites a settings file to see which provider is built and whether the chat key goes along.
 */
#include "memory/HttpEmbeddingProvider.h"
#include "memory/LocalTextEmbedder.h"
#include "memory/MemoryServices.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "HeldKeyringReading.h"
#include "TestRegistry.h"

#include "core/JsonFile.h"
#include "settings/TovimbleSettings.h"

#include <QFile>
#include <QTemporaryDir>

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

using namespace Qt::StringLiterals;

namespace {

// Embeds on a worker, as the stores do, while this thread serves the fake.
std::optional<QList<float>> embedOffThread(EmbeddingProvider& provider, const QString& text)
{
    // The text is copied into the lambda but the provider is held by reference, so it must stay
    // alive until the worker is done.
    QFuture<std::optional<QList<float>>> running = QtConcurrent::run([&provider, text] { return provider.embed(text); });
    // qWaitFor processes events while it waits; a plain wait on the future would stop this thread
    // from serving the request the worker is blocked on. A timeout after 20 seconds and a provider
    // that found no vector both come back as nullopt.
    return QTest::qWaitFor([&running] { return running.isFinished(); }, 20000) ? running.result() : std::nullopt;
}

} // namespace

// Every case has its own server and provider, so queued answers and recorded requests belong to
// one case or row.
class HttpEmbeddingProviderTest : public QObject {
    Q_OBJECT

private slots:
    void eachWireAsksItsEndpoint_data()
    {
        QTest::addColumn<bool>("ollama");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("answer");
        // All three numbers are exact in binary, so the comparison after the conversion from
        // double to float needs no tolerance.
        const QJsonArray vector{0.5, -0.25, 1};
        QTest::newRow("openAI-compatible") << false << "/" << "/v1/embeddings"
                                           << QJsonObject{{"data", QJsonArray{QJsonObject{{"embedding", vector}}}}};
        // The base already carries the version segment, which must not be doubled into
        // /v1/v1/embeddings.
        QTest::newRow("openAI-compatible, address ending in /v1") << false << "/v1" << "/v1/embeddings"
                                           << QJsonObject{{"data", QJsonArray{QJsonObject{{"embedding", vector}}}}};
        // This wire answers with a list of vectors under "embeddings", of which the first is used.
        // The next row has a single bare vector under "embedding", and both shapes must be read.
        QTest::newRow("ollama") << true << "" << "/api/embed" << QJsonObject{{"embeddings", QJsonArray{vector}}};
        QTest::newRow("ollama, older answer") << true << "" << "/api/embed" << QJsonObject{{"embedding", vector}};
    }
    void eachWireAsksItsEndpoint()
    {
        QFETCH(bool, ollama);
        QFETCH(QString, suffix);
        QFETCH(QString, path);
        QFETCH(QJsonObject, answer);
        FakeHttpServer server;
        server.enqueue(FakeHttpServer::Response::json(200, answer));
        HttpEmbeddingProvider provider(ollama ? HttpEmbeddingProvider::Wire::ollama : HttpEmbeddingProvider::Wire::openAICompatible,
                                       server.baseURL() + suffix, QStringLiteral("nomic-embed-text"), "k-123");
        QCOMPARE(embedOffThread(provider, QStringLiteral("Likes tea")), (QList<float>{0.5f, -0.25f, 1.0f}));
        QCOMPARE(server.requests().size(), 1);
        const FakeHttpServer::Request& request = server.requests().first();
        QCOMPARE(request.path(), path);
        QCOMPARE(request.json().value(QStringLiteral("model")).toString(), QStringLiteral("nomic-embed-text"));
        // toString() gives an empty string for an array, so this also proves that the input goes
        // out as one plain string and not as a list.
        QCOMPARE(request.json().value(QStringLiteral("input")).toString(), QStringLiteral("Likes tea"));
        // Both wires send the key, so this holds for the ollama rows too.
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer k-123"));
        QCOMPARE(provider.modelName(), QStringLiteral("nomic-embed-text"));
    }

    // A text embedded while the keyring is still read goes out once its
    // secrets are known (a request sent after it, not held, is answered
    // first), redacted with them.
    void aTextGoesOutOnceTheSecretsAreKnown()
    {
        const QString secret = u"falcon-umber-trestle-gorse"_s;
        FakeHttpServer server;
        // A handler instead of a queue, because the probe and the embedding both need an answer
        // and must not depend on who asks first.
        server.setHandler([](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::json(200, {{u"embedding"_s, QJsonArray{1, 2}}});
        });
        HttpEmbeddingProvider provider(HttpEmbeddingProvider::Wire::ollama, server.baseURL(), u"nomic-embed-text"_s, {});
        // The reading has to be held before the worker starts, otherwise embed() could find the
        // secrets already known and have nothing to wait for.
        HeldKeyringReading reading(secret);
        QVERIFY(reading.saved());
        QFuture<std::optional<QList<float>>> running =
            QtConcurrent::run([&provider, secret] { return provider.embed(u"the word was "_s + secret); });
        // The probe replaces a fixed sleep: it is sent after the embedding was started, so once it
        // has been answered the server has shown that it is reachable and serving.
        QNetworkAccessManager probe;
        QNetworkRequest request(server.url(u"/probe"_s));
        // Declared after the manager, so the reply is deleted before the manager that is its
        // parent.
        std::unique_ptr<QNetworkReply> reply(probe.get(request));
        QVERIFY(waitUntil([&] { return reply->isFinished(); }, "the probe's answer"));
        QVERIFY(waitUntil([&] { return !server.requests().isEmpty(); }, "the probe"));
        // The embedding's text must not have arrived yet; its path would be /api/embed.
        for (const FakeHttpServer::Request& seen : server.requests())
            QCOMPARE(seen.path(), u"/probe"_s);
        // From here the secrets are known and the waiting embed() can go on.
        reading.finish();
        QVERIFY(waitUntil([&] { return running.isFinished(); }, "the embedding"));
        QCOMPARE(running.result(), (QList<float>{1.0f, 2.0f}));
        // The probe was finished before the reading was released, so the last request is the
        // embedding's.
        const FakeHttpServer::Request& sent = server.requests().last();
        QCOMPARE(sent.path(), u"/api/embed"_s);
        // Only the secret is replaced; the words around it go out unchanged.
        QCOMPARE(sent.json().value(u"input"_s).toString(), u"the word was [redacted]"_s);
    }

    void answersWithoutAUsableVectorGiveNone_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("server error") << 500 << QByteArray(R"({"data":[{"embedding":[1]}]})");
        QTest::newRow("not JSON") << 200 << QByteArray("nope");
        // One element of the wrong type spoils the whole vector. Skipping it would leave [1], a
        // vector of the wrong length.
        QTest::newRow("text element") << 200 << QByteArray(R"({"embedding":[1,"2"]})");
        // An empty array parses well but is still reported as no vector, not as one of length
        // zero.
        QTest::newRow("empty vector") << 200 << QByteArray(R"({"embedding":[]})");
        QTest::newRow("no vector") << 200 << QByteArray(R"({"object":"list"})");
    }
    void answersWithoutAUsableVectorGiveNone()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        FakeHttpServer server;
        server.enqueue(FakeHttpServer::Response::text(status, body, "application/json"));
        HttpEmbeddingProvider provider(HttpEmbeddingProvider::Wire::ollama, server.baseURL(), QStringLiteral("m"));
        QVERIFY(!embedOffThread(provider, QStringLiteral("text")));
    }

    // A blocking request on the GUI thread would freeze the window.
    void theGuiThreadIsRefusedWithoutARequest()
    {
        FakeHttpServer server;
        HttpEmbeddingProvider provider(HttpEmbeddingProvider::Wire::ollama, server.baseURL(), QStringLiteral("m"));
        // Called directly on the test's own thread, not through embedOffThread, since the calling
        // thread is what is being tested.
        QVERIFY(!provider.embed(QStringLiteral("text")));
        QVERIFY(server.requests().isEmpty());
    }

    void theSettingsChooseTheProvider()
    {
        FakeHttpServer server;
        QTemporaryDir folder;
        const QString path = folder.path() + QStringLiteral("/embeddings.json");
        TovimbleSettings settings;
        // Each call loads the file again and sees the current settings through the reference, so
        // every step below changes one of them and then asks for a new provider.
        const auto provider = [&] { return MemoryServices::makeEmbeddingProvider(EmbeddingSettings::load(path), settings); };
        // No file has been written yet, and the on-device embedder is the fallback. The temporary
        // pointer keeps the provider alive until the cast has been checked.
        QVERIFY(dynamic_cast<LocalTextEmbedder*>(provider().get()));
        // Naming a provider without an address and a model is not enough to leave the device.
        writeJsonFile(path, QJsonObject{{"provider", "ollama"}});
        QVERIFY(dynamic_cast<LocalTextEmbedder*>(provider().get()));
        QFile broken(path);
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("{not json");
        // Closing flushes the text to disk, so the next load by path reads the broken JSON and not
        // an empty file.
        broken.close();
        QVERIFY(dynamic_cast<LocalTextEmbedder*>(provider().get()));

        // The chat provider's key goes to the chat provider's address only.
        writeJsonFile(path, QJsonObject{{"provider", "openAICompatible"}, {"baseURL", server.baseURL()}, {"model", "e5"}});
        // The chat address set here differs from the embedding server's, so the request must go
        // out without the chat key and still succeed.
        settings.modelProvider = ModelProvider::custom;
        settings.apiKey = QStringLiteral("chat-key");
        settings.apiBaseURL = QStringLiteral("http://127.0.0.1:9/");
        const QJsonObject answer{{"data", QJsonArray{QJsonObject{{"embedding", QJsonArray{1}}}}}};
        server.enqueue(FakeHttpServer::Response::json(200, answer));
        std::shared_ptr<EmbeddingProvider> elsewhere = provider();
        QVERIFY(embedOffThread(*elsewhere, QStringLiteral("x")));
        QVERIFY(!server.requests().last().hasHeader("Authorization"));

        // Now both addresses are the same server. The extra slash shows that they are compared as
        // addresses, not character by character, and the chat key is sent.
        settings.apiBaseURL = server.baseURL() + QStringLiteral("/");
        // The first answer was used up by the request above, so the second embedding needs its
        // own.
        server.enqueue(FakeHttpServer::Response::json(200, answer));
        std::shared_ptr<EmbeddingProvider> same = provider();
        QVERIFY(embedOffThread(*same, QStringLiteral("x")));
        QCOMPARE(server.requests().last().header("Authorization"), QByteArray("Bearer chat-key"));
    }
};

TOVIMBLE_TEST(HttpEmbeddingProviderTest)
#include "HttpEmbeddingProviderTest.moc"
