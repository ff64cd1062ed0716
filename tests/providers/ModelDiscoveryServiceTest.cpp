/*
 * Checks how model lists are fetched from Ollama and LM Studio and how GGUF files are found below
 * a home folder. The listing tests queue answers on a fake server, wait for a refresh and read the
 * resulting state, its message and the requests that arrived. The file tests lay out a temporary
 * folder and scan it without a network. Both paths end in a ModelDiscoveryState that holds either
 * models or a message.
 */
#include "providers/ModelDiscoveryService.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using Response = FakeHttpServer::Response;
using Kind = ModelDiscoveryState::Kind;

namespace {

QStringList ids(const QList<DiscoveredModel>& models)
{
    QStringList list;
    for (const DiscoveredModel& model : models)
        list.append(model.id);
    return list;
}

// Creates the missing parent folders and sets the size without writing any content. No file made
// here is a real model, so the scan can go only by name, place and size.
void makeFile(const QString& path, qint64 size = 16)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(size));
}

} // namespace

class ModelDiscoveryServiceTest : public QObject {
    Q_OBJECT

private slots:
    // One answer mixes a complete entry with damaged ones. The entry without a name is dropped,
    // while the others stay and lose just the unusable fields.
    void ollamaListing()
    {
        QNetworkAccessManager session;
        FakeHttpServer server;
        server.enqueue(Response::text(200, R"({"models":[
            {"name":"b","size":4661224676,"details":{"parameter_size":"8B","family":"llama"}},
            {"name":"A","size":1.5},
            {"size":12},
            {"name":"a","size":"big","details":"none"}]})", "application/json"));
        ModelDiscoveryService discovery(session);
        // The added slashes must not reach the request, whose target is still /api/tags.
        awaitTask(discovery.refreshAPIModels(ModelProvider::ollama, server.baseURL() + u"//"_s));
        QVERIFY(discovery.apiModels().kind == Kind::loaded);
        const QList<DiscoveredModel>& models = discovery.apiModels().models;
        // Sorted by name; the server sent b first.
        QCOMPARE(ids(models), (QStringList{u"A"_s, u"a"_s, u"b"_s}));
        QCOMPARE(models.at(2), (DiscoveredModel{u"b"_s, u"b"_s, DiscoveredModel::Source::ollamaAPI, 4661224676ULL, u"8B"_s, std::nullopt}));
        // Neither 1.5 nor the string "big" is a whole number of bytes, so both sizes stay unset.
        QVERIFY(!models.at(0).sizeBytes.has_value());
        QVERIFY(!models.at(1).sizeBytes.has_value());
        // Details that are a string instead of an object are ignored.
        QVERIFY(!models.at(1).parameterSize.has_value());
        QVERIFY(discovery.lastAPIRefresh().has_value());

        const FakeHttpServer::Request& request = server.requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/api/tags"));
        QVERIFY(request.body.isEmpty());
    }

    void emptyListsAndTheThrottle()
    {
        QNetworkAccessManager session;
        FakeHttpServer server;
        server.enqueue(Response::text(200, R"({"models":[]})"));
        ModelDiscoveryService discovery(session);
        awaitTask(discovery.refreshAPIModels(ModelProvider::ollama, server.baseURL()));
        // A valid but empty list is reported as an error with advice, yet it still counts as a
        // refresh.
        QCOMPARE(discovery.apiModels(), ModelDiscoveryState::error(u"No models loaded — start Ollama and load a model"_s));
        QVERIFY(discovery.lastAPIRefresh().has_value());
        // The recent refresh holds this call back, even though it names another provider, so the
        // count stays at 1.
        awaitTask(discovery.refreshAPIModelsIfNeeded(ModelProvider::lmStudio, server.baseURL()));
        QCOMPARE(server.requestCount(), 1);

        // LM Studio's list with an element that is not an object gives nothing.
        ModelDiscoveryService other(session);
        // A single string among the objects voids the whole list, the valid "qwen" included.
        server.enqueue(Response::text(200, R"({"data":[{"id":"qwen"},"stray"]})"));
        awaitTask(other.refreshAPIModels(ModelProvider::lmStudio, server.baseURL()));
        QCOMPARE(other.apiModels().message, u"No models loaded — start LM Studio and load a model"_s);
        QCOMPARE(server.requests().last().target, QByteArray("/v1/models"));

        // An object without an id is merely skipped, unlike the stray string above.
        server.enqueue(Response::text(200, R"({"data":[{"id":"qwen2.5-7b"},{"object":"model"},{"id":"Llama"}]})"));
        ModelDiscoveryService third(session);
        awaitTask(third.refreshAPIModels(ModelProvider::lmStudio, server.baseURL()));
        QCOMPARE(ids(third.apiModels().models), (QStringList{u"Llama"_s, u"qwen2.5-7b"_s}));
        QVERIFY(third.apiModels().models.first().source == DiscoveredModel::Source::lmStudioAPI);
    }

    void failedListings()
    {
        QNetworkAccessManager session;
        quint16 port = 0;
        {
            // The server lives only for this block, which leaves a port number where nothing
            // listens any more.
            FakeHttpServer gone;
            port = gone.port();
        }
        const QString base = u"http://127.0.0.1:%1/"_s.arg(port);
        ModelDiscoveryService discovery(session);
        QSignalSpy changes(&discovery, &ModelDiscoveryService::apiModelsChanged);
        LogCapture log;
        awaitTask(discovery.refreshAPIModels(ModelProvider::lmStudio, base));
        // The message repeats the address as it was given, with its final slash.
        QCOMPARE(discovery.apiModels().message, u"Cannot connect to LM Studio at "_s + base);
        QCOMPARE(log.count(u"com.tovimble.app.models"_s, u"Model discovery failed: LM Studio not reachable at "_s + base), 1);
        QVERIFY(!discovery.lastAPIRefresh().has_value());
        // A failed connection sets no refresh time, so the throttle lets the second attempt
        // through at once.
        awaitTask(discovery.refreshAPIModelsIfNeeded(ModelProvider::lmStudio, base));
        QCOMPARE(changes.count(), 4);  // loading, error, loading, error

        FakeHttpServer server;
        // An answer with an error status gets a different message from an unreachable server.
        server.enqueue(Response::text(500, "oops"));
        awaitTask(discovery.refreshAPIModels(ModelProvider::ollama, server.baseURL()));
        QCOMPARE(discovery.apiModels().message, u"Failed to fetch models: The server answered with status 500."_s);
        awaitTask(discovery.refreshAPIModels(ModelProvider::ollama, u"not an address"_s));
        QCOMPARE(discovery.apiModels().message, u"Failed to fetch models: The address is not a valid URL."_s);
        // One entry for the status 500 and one for the invalid address.
        QCOMPARE(log.count(u"com.tovimble.app.models"_s, u"Model discovery error: "_s), 2);

        // A cloud provider is not listed at all.
        awaitTask(discovery.refreshAPIModels(ModelProvider::openAI, server.baseURL()));
        // The call for a cloud provider leaves the earlier message standing and sends nothing; the
        // one request counted is the status 500.
        QCOMPARE(discovery.apiModels().message, u"Failed to fetch models: The address is not a valid URL."_s);
        QCOMPARE(server.requestCount(), 1);
    }

    // The server takes the request and never answers. The resulting message is the same as for a
    // refused connection.
    void aSilentServerTimesOut()
    {
        QNetworkAccessManager session;
        FakeHttpServer server;
        Response silent;
        silent.silent = true;
        server.enqueue(silent);
        ModelDiscoveryService discovery(session);
        awaitTask(discovery.refreshAPIModels(ModelProvider::ollama, server.baseURL()), 20000);
        QCOMPARE(discovery.apiModels().message, u"Cannot connect to Ollama at "_s + server.baseURL());
    }

    void oneListingAtATime()
    {
        QNetworkAccessManager session;
        FakeHttpServer server;
        server.enqueue(Response::text(200, R"({"models":[{"name":"m"}]})"));
        ModelDiscoveryService discovery(session);
        auto first = discovery.refreshAPIModels(ModelProvider::ollama, server.baseURL());
        // The state turns to loading as soon as the call is made, before anything is awaited. That
        // is what makes the second call return without a request of its own.
        QVERIFY(discovery.apiModels().kind == Kind::loading);
        awaitTask(discovery.refreshAPIModels(ModelProvider::ollama, server.baseURL()));
        // Awaited last, because this task brings the answer that fills the list.
        awaitTask(std::move(first));
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(ids(discovery.apiModels().models), QStringList{u"m"_s});
    }

    // The labels say MB and GB but count in powers of 1024. The switch to GB comes at exactly
    // 1024³ = 1073741824 bytes.
    void sizes_data()
    {
        QTest::addColumn<qulonglong>("bytes");
        QTest::addColumn<QString>("text");
        // One byte less is 1023.999 MB, which rounds to 1024 MB and stays in the smaller unit.
        QTest::newRow("just below 1 GiB") << 1073741823ULL << u"1024 MB"_s;
        QTest::newRow("1 GiB") << 1073741824ULL << u"1.0 GB"_s;
        // 4661224676 / 1073741824 is about 4.34, shown with one decimal.
        QTest::newRow("4.3 GB") << 4661224676ULL << u"4.3 GB"_s;
        QTest::newRow("500 MB") << 524288000ULL << u"500 MB"_s;
    }
    void sizes()
    {
        QFETCH(qulonglong, bytes);
        QFETCH(QString, text);
        DiscoveredModel model;
        model.sizeBytes = bytes;
        QCOMPARE(model.formattedSize(), std::optional<QString>(text));
        // A model of unknown size has no text at all, not "0 MB".
        QVERIFY(!DiscoveredModel().formattedSize().has_value());
    }

    // Spreads files over several model folders, of which three count: two in .lmstudio and one in
    // .cache/lm-studio. The rest each break one rule of the scan.
    void localFiles()
    {
        QTemporaryDir home;
        const QString root = home.path();
        // The capital extension counts as .gguf too.
        makeFile(root + u"/.cache/lm-studio/models/org/repo/Model.GGUF"_s, 2048);
        makeFile(root + u"/.lmstudio/models/org/zeta-q4.gguf"_s);
        makeFile(root + u"/.lmstudio/models/org/alpha.gguf"_s);
        makeFile(root + u"/.lmstudio/models/org/readme.txt"_s);
        // Has no .gguf ending, so it is not listed.
        makeFile(root + u"/.ollama/models/blobs/sha256-0123"_s);
        // One file sits in a hidden folder, the next is itself hidden; both are skipped.
        makeFile(root + u"/.cache/huggingface/hub/.locks/hidden.gguf"_s);
        makeFile(root + u"/.cache/huggingface/hub/m/.hidden.gguf"_s);
        // A folder with a matching name is not a model file.
        QDir().mkpath(root + u"/.lmstudio/models/folder.gguf"_s);
        // A link is not followed, or alpha would be listed twice.
        QVERIFY(QFile::link(root + u"/.lmstudio/models/org/alpha.gguf"_s, root + u"/.cache/huggingface/hub/m/link.gguf"_s));
        makeFile(root + u"/Models/elsewhere.gguf"_s);  // not a model folder

        QNetworkAccessManager session;
        ModelDiscoveryService discovery(session, root);
        LogCapture log;
        // The scan is finished when this returns, so its result is read without waiting.
        discovery.scanLocalFiles();
        QVERIFY(discovery.localFiles().kind == Kind::loaded);
        const QList<DiscoveredModel>& files = discovery.localFiles().models;
        QStringList names;
        for (const DiscoveredModel& model : files)
            names.append(model.displayName);
        // The names have lost their extension and are sorted without regard to case; otherwise
        // "Model" would come before "alpha".
        QCOMPARE(names, (QStringList{u"alpha"_s, u"Model"_s, u"zeta-q4"_s}));
        const DiscoveredModel& model = files.at(1);
        // The id is "file:" followed by the full path, so equal file names in different folders
        // keep separate ids.
        QCOMPARE(model.id, u"file:"_s + root + u"/.cache/lm-studio/models/org/repo/Model.GGUF"_s);
        QCOMPARE(model.filePath, std::optional<QString>(root + u"/.cache/lm-studio/models/org/repo/Model.GGUF"_s));
        QCOMPARE(model.sizeBytes, std::optional<quint64>(2048));
        QVERIFY(model.source == DiscoveredModel::Source::localFile);
        QVERIFY(discovery.lastFileRefresh().has_value());
        QCOMPARE(log.count(u"com.tovimble.app.models"_s, u"Local file scan found 3 GGUF file(s)"_s), 1);
    }

    // Of 600 matching files the scan keeps 500.
    void atMostFiveHundredFiles()
    {
        QTemporaryDir home;
        for (int i = 0; i < 600; ++i)
            makeFile(home.path() + u"/.lmstudio/models/m%1.gguf"_s.arg(i, 3, 10, QChar(u'0')), 1);
        QNetworkAccessManager session;
        ModelDiscoveryService discovery(session, home.path());
        discovery.scanLocalFiles();
        QCOMPARE(discovery.localFiles().models.size(), 500);

        // A home folder that does not exist gives a loaded, empty list, whereas an empty answer
        // from a server is an error.
        ModelDiscoveryService empty(session, home.path() + u"/nowhere"_s);
        empty.scanLocalFiles();
        QCOMPARE(empty.localFiles(), ModelDiscoveryState::loaded({}));
    }
};

TOVIMBLE_TEST(ModelDiscoveryServiceTest)
#include "ModelDiscoveryServiceTest.moc"
