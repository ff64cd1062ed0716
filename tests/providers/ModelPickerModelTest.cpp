/*
 * Drives a ModelPickerModel joined to a ModelDiscoveryService and a local HTTP server, and checks
 * what the picker shows as a provider is set, listed, refreshed and chosen from. Where a listing
 * should succeed, a test gives the server its handler before the picker can send a request.
 * Listings and file scans end asynchronously, so a state set within a call is compared at once and
 * a later result is awaited with the QTRY_ macros. The discovery service gets a temporary home
 * folder, which the tests fill with model files of their own.
 */
#include "providers/ModelDiscoveryService.h"
#include "providers/views/ModelPickerModel.h"

#include "FakeHttpServer.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using Response = FakeHttpServer::Response;

namespace {

// The second entry has no size and no details, so the tests see absent fields come out as empty
// texts. The first one's 4661224676 bytes divided by 1024³ are about 4.34, shown as "4.3 GB".
Response ollamaTags()
{
    return Response::text(200, R"({"models":[
        {"name":"llama3:8b","size":4661224676,"details":{"parameter_size":"8B"}},
        {"name":"qwen:7b"}]})", "application/json");
}

// The number is padded to two digits so that order by name is order by number; unpadded,
// "model-10" would sort before "model-2". A failing QVERIFY records the failure but returns only
// from this helper, not from the test that called it.
void makeModelFiles(const QString& folder, int count)
{
    QVERIFY(QDir().mkpath(folder));
    for (int i = 0; i < count; ++i) {
        QFile file(folder + u"/model-%1.Q4_K_M.gguf"_s.arg(i, 2, 10, QChar(u'0')));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(2 * 1024 * 1024));
    }
}

// A missing key gives an empty text and a boolean gives "true" or "false", so one helper serves
// text and flag fields alike.
QStringList values(const QVariantList& entries, const QString& key)
{
    QStringList list;
    for (const QVariant& entry : entries)
        list.append(entry.toMap().value(key).toString());
    return list;
}

}  // namespace

// The model picker over a real discovery service and a fake local server.
class ModelPickerModelTest : public QObject {
    Q_OBJECT

    struct Fixture {
        // The order of the members matters: discovery is built from session and home, so both
        // stand above it. Destruction runs the other way, so the picker goes before the service it
        // points to.
        QTemporaryDir home;
        QNetworkAccessManager session;
        FakeHttpServer server;
        ModelDiscoveryService discovery{session, home.path()};
        ModelPickerModel picker;
        Fixture()
        {
            picker.setDiscoveryService(&discovery);
            picker.setBaseURL(server.baseURL());
        }
    };

private slots:
    void aCloudProviderIsAPlainName()
    {
        Fixture fixture;
        fixture.picker.setProvider(u"anthropic"_s);
        QVERIFY(!fixture.picker.isLocal());
        fixture.picker.appear();
        // A listing would be "loading" from the moment it begins.
        QCOMPARE(fixture.picker.apiState(), u"idle"_s);
        QCOMPARE(fixture.picker.statusSymbol(), u"circle"_s);
    }

    void aLocalServerIsListedAndItsFilesFound()
    {
        Fixture fixture;
        makeModelFiles(fixture.home.path() + u"/.ollama/models/blobs"_s, 25);
        fixture.server.setHandler([](const FakeHttpServer::Request&) { return ollamaTags(); });
        fixture.picker.setProvider(u"ollama"_s);
        QCOMPARE(fixture.picker.menuTitle(), u"Ollama Models"_s);

        fixture.picker.appear();
        // Compared without waiting: the answer can't arrive until the event loop runs, so
        // "loading" has to be set within appear() itself.
        QCOMPARE(fixture.picker.apiState(), u"loading"_s);
        QCOMPARE(fixture.picker.statusSymbol(), u"circle.dotted"_s);
        QCOMPARE(fixture.picker.statusColor(), u"blue"_s);
        QTRY_COMPARE(fixture.picker.apiState(), u"loaded"_s);
        QCOMPARE(fixture.picker.statusSymbol(), u"checkmark.circle.fill"_s);
        QCOMPARE(fixture.picker.statusColor(), u"green"_s);
        QCOMPARE(values(fixture.picker.apiModels(), u"id"_s), (QStringList{u"llama3:8b"_s, u"qwen:7b"_s}));
        QCOMPARE(values(fixture.picker.apiModels(), u"sizeText"_s), (QStringList{u"4.3 GB"_s, QString()}));
        QCOMPARE(values(fixture.picker.apiModels(), u"parameterSize"_s), (QStringList{u"8B"_s, QString()}));

        // The scan follows the listing: 20 of 25 files shown, the rest counted.
        QTRY_COMPARE(fixture.picker.localFiles().size(), 20);
        QCOMPARE(fixture.picker.localFiles().first().toMap().value(u"displayName"_s).toString(), u"model-00.Q4_K_M"_s);
        QCOMPARE(fixture.picker.localFiles().first().toMap().value(u"sizeText"_s).toString(), u"2 MB"_s);
        QCOMPARE(fixture.picker.moreFilesText(), u"… and 5 more"_s);

        // Only the chosen model carries the mark; a typed name matches none.
        QSignalSpy chosen(&fixture.picker, &ModelPickerModel::modelChosen);
        fixture.picker.choose(u"qwen:7b"_s);
        QCOMPARE(chosen.size(), 1);
        QCOMPARE(values(fixture.picker.apiModels(), u"isChosen"_s), (QStringList{u"false"_s, u"true"_s}));
        fixture.picker.type(u"qwen"_s);
        QCOMPARE(values(fixture.picker.apiModels(), u"isChosen"_s), (QStringList{u"false"_s, u"false"_s}));

        // A file, from the menu or the file panel, by its name without extension.
        fixture.picker.chooseFile(QUrl::fromLocalFile(u"/models/llama-3-8b.Q4_K_M.gguf"_s));
        QCOMPARE(fixture.picker.modelName(), u"llama-3-8b.Q4_K_M"_s);
        // An empty URL leaves the earlier choice as it was.
        fixture.picker.chooseFile(QUrl());
        QCOMPARE(fixture.picker.modelName(), u"llama-3-8b.Q4_K_M"_s);
    }

    void triggersFollowTheShownLayout()
    {
        Fixture fixture;
        fixture.server.setHandler([](const FakeHttpServer::Request&) { return ollamaTags(); });
        fixture.picker.setProvider(u"ollama"_s);
        fixture.picker.appear();
        QTRY_COMPARE(fixture.picker.apiState(), u"loaded"_s);
        QCOMPARE(fixture.server.requestCount(), 1);

        // Another local provider while shown: listed at once, no hold-back.
        fixture.picker.setProvider(u"lmStudio"_s);
        // The handler still answers in the Ollama shape, so the checks cover the request and its
        // path and that loading ends, not whether it ends in a list or an error.
        QTRY_COMPARE(fixture.server.requestCount(), 2);
        QCOMPARE(fixture.server.requests().last().target, QByteArray("/v1/models"));
        QTRY_VERIFY(fixture.picker.apiState() != u"loading"_s);

        // Back from a cloud provider within 30 s: the list stays, files are scanned.
        fixture.picker.setProvider(u"openAI"_s);
        fixture.server.setHandler([](const FakeHttpServer::Request&) { return ollamaTags(); });
        fixture.picker.setProvider(u"ollama"_s);
        QVERIFY(fixture.picker.apiState() != u"loading"_s);
        // Taken before appear(), so that a changed time proves a new scan. The request count can
        // be checked only after that scan, since a listing would have come before it.
        const std::optional<QDateTime> scanned = fixture.discovery.lastFileRefresh();
        fixture.picker.appear();
        // The scan follows the listing, had there been one.
        QTRY_VERIFY(fixture.discovery.lastFileRefresh() != scanned);
        QCOMPARE(fixture.server.requestCount(), 2);

        // Refresh always lists.
        fixture.picker.refresh();
        QTRY_COMPARE(fixture.server.requestCount(), 3);
    }

    void aFailedListingAndABlankAddress()
    {
        Fixture fixture;
        // The address is read while the server still listens; closing it then makes the listing
        // fail, and the message must name the address that was tried.
        const QString address = fixture.server.baseURL();
        fixture.server.close();
        fixture.picker.setProvider(u"ollama"_s);
        fixture.picker.refresh();
        QTRY_COMPARE(fixture.picker.apiState(), u"error"_s);
        QCOMPARE(fixture.picker.statusSymbol(), u"exclamationmark.triangle.fill"_s);
        QCOMPARE(fixture.picker.statusColor(), u"orange"_s);
        QVERIFY(fixture.picker.apiMessage().contains(address));

        // An address of nothing but whitespace counts as none, and the provider's default takes
        // its place.
        fixture.picker.setBaseURL(u" \n "_s);
        QCOMPARE(fixture.picker.effectiveBaseURL(), u"http://127.0.0.1:11434"_s);
    }
};

TOVIMBLE_TEST(ModelPickerModelTest)
#include "ModelPickerModelTest.moc"
