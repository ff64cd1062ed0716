// The image app against the real guest and a local image API on 127.0.0.1
// that answers in OpenAI's wire format: generated images land in the
// guest's Images folder under names of their own, every call goes through
// the gateway and the cost ledger, and what the app reads back from the
// guest never follows a link the guest planted nor leaves copies behind.
#include "../tools/RouterTestSupport.h"
#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "core/UuidText.h"
#include "cost/CostGovernorService.h"
#include "cost/CostLedgerMeter.h"
#include "providers/APIGateway.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "vm/apps/image/VMImageApp.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

QByteArray imageTestPNG(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(u"#8B5CF6"_s));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

FakeHttpServer::Response imageAnswer(const QByteArray& png)
{
    return FakeHttpServer::Response::json(
        200, QJsonObject{{u"created"_s, 1733000000},
                         {u"data"_s, QJsonArray{QJsonObject{{u"b64_json"_s, QString::fromLatin1(png.toBase64())},
                                                             {u"revised_prompt"_s, u"A violet square"_s}}}}});
}

// The file names of a folder of the host side of the shared folder.
QStringList sharedEntries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace

class ImageAppGuestTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_server = std::make_unique<FakeHttpServer>();
        m_settings = std::make_unique<TestSettings>();
        m_settings->store.editSettings([](TovimbleSettings& settings) {
            settings.modelProvider = ModelProvider::openAI;
            settings.apiKey = u"sk-image-test"_s;
        });
        m_gateway = std::make_unique<APIGateway>(m_network, nullptr);
        m_gateway->registerService(VMImageApp::kImageService, 600);
        m_costFolder = std::make_unique<QTemporaryDir>();
        m_governor = std::make_shared<CostGovernorService>(&m_settings->store, m_costFolder->path(), &m_network);
        m_created.clear();
    }

    void cleanup()
    {
        if (VmTestGuest* guest = VmTestGuest::acquire(); guest && !m_created.isEmpty()) {
            QStringList quoted;
            for (const QString& path : std::as_const(m_created))
                quoted.append(u'\'' + path + u'\'');
            awaitTask(guest->bridge().exec(u"rm -f "_s + quoted.join(u' '), 30), 60000);
        }
        m_app.reset();
        m_governor.reset();
        m_gateway.reset();
        m_server.reset();
    }

    // With OpenAI's provider pointed at another server, the key goes to
    // that server and nowhere else; one without an image endpoint is named.
    void theKeyGoesOnlyToTheServerItWasSavedFor()
    {
        FakeHttpServer own;
        own.setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::text(404, "Not Found"); });
        m_server->setHandler([](const FakeHttpServer::Request&) { return imageAnswer(imageTestPNG(8, 8)); });
        m_settings->store.editSettings([&](TovimbleSettings& settings) { settings.apiBaseURL = own.baseURL() + u"/"_s; });
        VMState state;
        VMImageApp app(&state);
        app.setSettingsStore(&m_settings->store);
        app.setAPIGateway(m_gateway.get());
        app.setKeychain(&m_settings->keyring);
        app.setImageAPIBase(QUrl(m_server->baseURL()));  // where OpenAI's own address would be

        const ToolCall call{u"call-image"_s, u"image_generate"_s, {{u"prompt"_s, ToolValue::string(u"a square"_s)}}};
        const ToolResultPayload refused = awaitTask(app.executeFor(call, CancelToken(), QUuid()), 60000);
        QCOMPARE(m_server->requestCount(), 0);
        QCOMPARE(own.requestCount(), 1);
        QCOMPARE(own.requests().first().path(), u"/v1/images/generations"_s);
        QCOMPARE(own.requests().first().header("Authorization"), QByteArray("Bearer sk-image-test"));
        QVERIFY(refused.isError);
        QCOMPARE(refused.content, u"Image generation is not available: the OpenAI server at 127.0.0.1 has no image "
                                  u"endpoint (HTTP 404). Your OpenAI key is sent only to the server it was saved for."_s);

        // OpenAI's own address kept: the key goes there.
        m_settings->store.editSettings([](TovimbleSettings& settings) { settings.apiBaseURL.clear(); });
        awaitTask(app.executeFor(call, CancelToken(), QUuid()), 60000);
        QCOMPARE(own.requestCount(), 1);
        QCOMPARE(m_server->requestCount(), 1);
        QCOMPARE(m_server->requests().first().header("Authorization"), QByteArray("Bearer sk-image-test"));
    }

    // Another provider active: the keyring's OpenAI key goes to the
    // address it was saved with (a server of the person's own, OpenAI's
    // own), and to none when that is not known, never to OpenAI's by
    // default.
    void aKeyringKeyGoesOnlyToTheAddressItWasSavedWith()
    {
        FakeHttpServer own;
        own.setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::text(404, "Not Found"); });
        FakeHttpServer local;
        m_server->setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::text(404, "Not Found"); });
        QTemporaryDir folder;
        KeychainHelper keyring(u"com.tovimble.app.test."_s + uuidText(QUuid::createUuid()));
        TovimbleSettingsStore store(folder.path(), keyring);
        const auto choose = [&](ModelProvider provider, const QString& address, const QString& key) {
            store.editSettings([&](TovimbleSettings& settings) {
                settings.modelProvider = provider;
                settings.apiBaseURL = address;
                settings.apiKey = key;
            });
            return store.save();
        };
        VMState state;
        VMImageApp app(&state);
        app.setSettingsStore(&store);
        app.setAPIGateway(m_gateway.get());
        app.setKeychain(&keyring);
        app.setImageAPIBase(QUrl(m_server->baseURL()));  // where OpenAI's own address would be
        const ToolCall call{u"call-image"_s, u"image_generate"_s, {{u"prompt"_s, ToolValue::string(u"a square"_s)}}};
        const auto generate = [&] { return awaitTask(app.executeFor(call, CancelToken(), QUuid()), 60000); };
        const auto keysSent = [&](const FakeHttpServer& server) {
            QList<QByteArray> keys;
            for (const FakeHttpServer::Request& request : server.requests())
                keys.append(request.header("Authorization"));
            return keys;
        };

        // Saved while OpenAI pointed at the person's own server, then a
        // local model chosen.
        QVERIFY(choose(ModelProvider::openAI, own.baseURL(), u"sk-own-server-key"_s));
        QVERIFY(choose(ModelProvider::ollama, local.baseURL(), QString()));
        const ToolResultPayload toOwn = generate();
        QCOMPARE(keysSent(own), QList<QByteArray>{"Bearer sk-own-server-key"});
        QCOMPARE(m_server->requestCount(), 0);
        QCOMPARE(local.requestCount(), 0);
        QVERIFY2(toOwn.content.contains(u"the OpenAI server at 127.0.0.1 has no image endpoint"_s), qPrintable(toOwn.content));

        // A key put in the keyring by other means, with no address of its
        // own (the one kept belongs to the key before it), goes nowhere.
        QVERIFY(keyring.saveAPIKey(u"sk-replaced-elsewhere"_s, u"openAI"_s));
        const ToolResultPayload unknown = generate();
        QVERIFY(unknown.isError);
        QCOMPARE(unknown.content, u"Image generation is not available: it is not known which server your OpenAI key "
                                  u"was saved for, and the key is sent only to that server. Choose OpenAI in "
                                  u"Settings \u2192 AI Provider and save its key again."_s);
        QVERIFY(keyring.delete_(KeychainHelper::apiKeyAddressAccount(u"openAI"_s)));
        QCOMPARE(generate().content, unknown.content);
        QCOMPARE(own.requestCount(), 1);
        QCOMPARE(m_server->requestCount(), 0);
        QCOMPARE(local.requestCount(), 0);

        // Saved for OpenAI's own address: it goes there.
        QVERIFY(choose(ModelProvider::openAI, QString(), u"sk-openai-key"_s));
        QVERIFY(choose(ModelProvider::ollama, local.baseURL(), QString()));
        generate();
        QCOMPARE(keysSent(*m_server), QList<QByteArray>{"Bearer sk-openai-key"});
        QCOMPARE(own.requestCount(), 1);
        QCOMPARE(local.requestCount(), 0);
    }

    // Into the workspace's Images folder through the gateway: the request
    // in the API's format, the PNG in the guest byte for byte, its price in
    // the ledger for the conversation, and the gallery showing it.
    void generatesIntoTheImagesFolderAndTheLedger()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const QByteArray png = imageTestPNG(64, 48);
        m_server->setHandler([png](const FakeHttpServer::Request&) { return imageAnswer(png); });
        VMImageApp& app = makeApp(*guest, true);
        const QUuid conversation = QUuid::createUuid();

        const ToolResultPayload first = generate(app, {{u"prompt"_s, ToolValue::string(u"a violet square"_s)}}, conversation);
        QVERIFY2(!first.isError, qPrintable(first.content));
        const QString path = savedPath(first);
        QVERIFY2(path.startsWith(u"/root/Workspace/Images/generated_"_s) && path.endsWith(u".png"_s), qPrintable(path));
        QCOMPARE(first.content, u"Image saved to "_s + path + u" (0KB)"_s);

        QCOMPARE(m_server->requestCount(), 1);
        const FakeHttpServer::Request request = m_server->requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path(), u"/v1/images/generations"_s);
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer sk-image-test"));
        QCOMPARE(request.json(), (QJsonObject{{u"model"_s, u"dall-e-3"_s}, {u"prompt"_s, u"a violet square"_s},
                                              {u"n"_s, 1}, {u"size"_s, u"1024x1024"_s},
                                              {u"style"_s, u"vivid"_s}, {u"response_format"_s, u"b64_json"_s}}));

        const QString copy = awaitTask(guest->bridge().downloadFile(path), 60000);
        QFile copied(copy);
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QCOMPARE(copied.readAll(), png);
        QFile::remove(copy);

        QCOMPARE(m_governor->ledger().size(), 1);
        const CostLedgerEntry entry = m_governor->ledger().first();
        QCOMPARE(entry.provider, u"openAI"_s);
        QCOMPARE(entry.model, u"dall-e-3"_s);
        QCOMPARE(entry.costUSD, 0.04);
        QVERIFY(!entry.unpriced);
        QCOMPARE(entry.conversationID, std::optional<QUuid>(conversation));

        // Two in the same second never share a name.
        const ToolResultPayload second = generate(app, {{u"prompt"_s, ToolValue::string(u"again"_s)},
                                                        {u"size"_s, ToolValue::string(u"1792x1024"_s)}});
        QVERIFY2(!second.isError, qPrintable(second.content));
        QVERIFY(savedPath(second) != path);
        QCOMPARE(m_governor->ledger().size(), 2);
        QCOMPARE(m_governor->ledger().last().costUSD, 0.08);

        awaitTask(app.refreshGallery(), 60000);
        QVERIFY(app.galleryPaths().contains(path));
        QVERIFY(app.galleryPaths().contains(savedPath(second)));
        QCOMPARE(guest->state().activityLog().last().title, u"Generated image"_s);
    }

    // A refusal of the API, a server that never answers, a spending cap and
    // a missing key: each a clear tool error, and nothing saved.
    void failuresSaveNothing()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        VMImageApp& app = makeApp(*guest, true);
        const int before = imagesIn(*guest, u"/root/Workspace/Images"_s);

        m_server->enqueue(FakeHttpServer::Response::json(
            400, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"Invalid size 512x512."_s},
                                                      {u"type"_s, u"invalid_request_error"_s}}}}));
        const ToolResultPayload refused = generate(app, {{u"prompt"_s, ToolValue::string(u"x"_s)},
                                                         {u"size"_s, ToolValue::string(u"512x512"_s)}});
        QVERIFY(refused.isError);
        QVERIFY2(refused.content.startsWith(u"DALL-E API error: {"_s) && refused.content.contains(u"Invalid size 512x512."_s),
                 qPrintable(refused.content));

        FakeHttpServer::Response silent;
        silent.silent = true;
        m_server->enqueue(silent);
        app.setGenerationTimeLimit(std::chrono::milliseconds(1500));
        const ToolResultPayload slow = generate(app, {{u"prompt"_s, ToolValue::string(u"slow"_s)}});
        QVERIFY(slow.isError);
        QVERIFY2(slow.content.startsWith(u"Image generation failed: "_s), qPrintable(slow.content));

        m_server->enqueue(FakeHttpServer::Response::json(200, QJsonObject{{u"data"_s, QJsonArray{}}}));
        QCOMPARE(generate(app, {{u"prompt"_s, ToolValue::string(u"empty"_s)}}).content, u"Failed to parse DALL-E response"_s);

        // A 2xx answer is paid for even when it holds no image; the others cost nothing.
        QCOMPARE(m_governor->ledger().size(), 1);
        QCOMPARE(imagesIn(*guest, u"/root/Workspace/Images"_s), before);

        // A cap reached stops the call before it is sent.
        m_settings->store.editSettings([](TovimbleSettings& settings) {
            settings.dailyBudgetUSD = 0.01;
            settings.onBudgetExceeded = BudgetExceededAction::block;
        });
        const int sent = m_server->requestCount();
        const ToolResultPayload capped = generate(app, {{u"prompt"_s, ToolValue::string(u"over budget"_s)}});
        QVERIFY(capped.isError);
        QVERIFY2(capped.content.startsWith(u"Image generation failed: Spending limit reached"_s), qPrintable(capped.content));
        QCOMPARE(m_server->requestCount(), sent);

        // Another provider and no OpenAI key in the keyring: nothing is sent.
        m_settings->store.editSettings([](TovimbleSettings& settings) {
            settings.modelProvider = ModelProvider::anthropic;
            settings.dailyBudgetUSD = 0;
        });
        QCOMPARE(generate(app, {{u"prompt"_s, ToolValue::string(u"no key"_s)}}).content,
                 u"OpenAI API key required for image generation. Add one in Settings."_s);
        QCOMPARE(m_server->requestCount(), sent);
    }

    // With organising off the image goes to /root/images, and the gallery
    // lists that folder only.
    void savesIntoTheOldFolderWhenOrganisingIsOff()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const QByteArray png = imageTestPNG(20, 10);
        m_server->setHandler([png](const FakeHttpServer::Request&) { return imageAnswer(png); });
        m_settings->store.editSettings([](TovimbleSettings& settings) { settings.autoOrganizeEnabled = false; });
        VMImageApp& app = makeApp(*guest, true);
        QCOMPARE(app.galleryDirectory(), u"/root/images"_s);
        const ToolResultPayload saved = generate(app, {{u"prompt"_s, ToolValue::string(u"old road"_s)}});
        QVERIFY2(!saved.isError, qPrintable(saved.content));
        QVERIFY2(savedPath(saved).startsWith(u"/root/images/generated_"_s), qPrintable(saved.content));
        awaitTask(app.refreshGallery(), 60000);
        QVERIFY(app.galleryPaths().contains(savedPath(saved)));
        for (const QString& path : app.galleryPaths())
            QVERIFY2(path.startsWith(u"/root/images/"_s), qPrintable(path));
    }

    // Listing and describing read the guest's files; the copies they take
    // are gone afterwards, and a link planted in the shared folder is
    // refused, never followed to the host file it names.
    void listsDescribesAndLeavesNoCopies()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const QByteArray png = imageTestPNG(64, 48);
        m_server->setHandler([png](const FakeHttpServer::Request&) { return imageAnswer(png); });
        VMImageApp& app = makeApp(*guest, true);
        const QString path = savedPath(generate(app, {{u"prompt"_s, ToolValue::string(u"listed"_s)}}));
        QVERIFY(!path.isEmpty());

        const ToolResultPayload listed = run(app, u"image_list"_s);
        QVERIFY(!listed.isError);
        QVERIFY2(listed.content.startsWith(u"Images ("_s) && listed.content.contains(u"- "_s + path + u" (0KB)"_s),
                 qPrintable(listed.content));

        const QStringList sharedBefore = sharedEntries(guest->sharedFolder());
        const ToolResultPayload described = run(app, u"image_describe"_s, {{u"path"_s, ToolValue::string(path)}});
        QCOMPARE(described.content, u"Image: "_s + path + u"\nDimensions: 64x48\nSize: 0KB\nFormat: PNG\n\nNote: Full "
                                                        "vision analysis requires a vision-capable model."_s);
        const ToolResultPayload text = run(app, u"image_describe"_s, {{u"path"_s, ToolValue::string(u"/etc/hostname"_s)}});
        QVERIFY(text.isError);
        QVERIFY2(text.content.startsWith(u"File at /etc/hostname ("_s) && text.content.endsWith(u"KB) could not be parsed as an image."_s),
                 qPrintable(text.content));
        const ToolResultPayload missing = run(app, u"image_describe"_s, {{u"path"_s, ToolValue::string(u"images/none.png"_s)}});
        QVERIFY(missing.content.startsWith(u"Failed to read image: "_s));
        QCOMPARE(sharedEntries(guest->sharedFolder()), sharedBefore);

        // A host image the guest must never reach, and a link to it.
        QTemporaryDir hostFolder;
        const QString secret = hostFolder.filePath(u"secret.png"_s);
        QFile secretFile(secret);
        QVERIFY(secretFile.open(QIODevice::WriteOnly));
        secretFile.write(imageTestPNG(31, 17));
        secretFile.close();
        const QString planted = u"planted_"_s + uuidText(QUuid::createUuid()).left(8) + u".png"_s;
        QVERIFY(QFile::link(secret, QDir(guest->sharedFolder()).filePath(planted)));
        const ToolResultPayload refused =
            run(app, u"image_describe"_s, {{u"path"_s, ToolValue::string(u"/mnt/shared/"_s + planted)}});
        QFile::remove(QDir(guest->sharedFolder()).filePath(planted));
        QVERIFY(refused.isError);
        QVERIFY2(refused.content.startsWith(u"Failed to read image: /mnt/shared/"_s + planted + u" is not a regular file"_s),
                 qPrintable(refused.content));
        QVERIFY(!refused.content.contains(u"31x17"_s));
    }

private:
    VMImageApp& makeApp(VmTestGuest& guest, bool withOrganizer)
    {
        m_app = std::make_unique<VMImageApp>(&guest.state());
        m_app->setSettingsStore(&m_settings->store);
        if (withOrganizer)
            m_app->setWorkspaceOrganizer(std::make_shared<WorkspaceOrganizer>(&guest.bridge(), &m_settings->store));
        m_app->setAPIGateway(m_gateway.get());
        m_app->setModelCallMeter(std::make_shared<CostLedgerMeter>(m_governor));
        m_app->setKeychain(&m_settings->keyring);
        m_app->setImageAPIBase(QUrl(m_server->baseURL()));
        return *m_app;
    }

    ToolResultPayload run(VMImageApp& app, const QString& tool, const ToolValueObject& arguments = {},
                          const QUuid& conversation = {})
    {
        ToolCall call{u"call-image"_s, tool, arguments};
        return awaitTask(app.executeFor(call, CancelToken(), conversation), 120000);
    }

    ToolResultPayload generate(VMImageApp& app, const ToolValueObject& arguments, const QUuid& conversation = {})
    {
        const ToolResultPayload result = run(app, u"image_generate"_s, arguments, conversation);
        if (!result.isError)
            m_created.append(savedPath(result));
        return result;
    }

    // The path an "Image saved to <path> (<n>KB)" answer names.
    static QString savedPath(const ToolResultPayload& result)
    {
        const QString prefix = u"Image saved to "_s;
        if (result.isError || !result.content.startsWith(prefix))
            return {};
        return result.content.mid(prefix.size()).section(u" ("_s, 0, 0);
    }

    int imagesIn(VmTestGuest& guest, const QString& folder)
    {
        const GuestCommandResult counted =
            awaitTask(guest.bridge().exec(u"ls -1 '"_s + folder + u"' 2>/dev/null | wc -l"_s, 30), 60000);
        return counted.output.trimmed().toInt();
    }

    QNetworkAccessManager m_network;
    std::unique_ptr<QTemporaryDir> m_costFolder;
    std::unique_ptr<FakeHttpServer> m_server;
    std::unique_ptr<TestSettings> m_settings;
    std::unique_ptr<APIGateway> m_gateway;
    std::shared_ptr<CostGovernorService> m_governor;
    std::unique_ptr<VMImageApp> m_app;
    QStringList m_created;
};

TOVIMBLE_TEST(ImageAppGuestTest)
#include "ImageAppGuestTest.moc"
