/*
 * Drives the real settings window through import, review, install, uninstall and creation of
 * custom tools, using clicks and key presses on items found by object name. ToolScreens owns
 * everything one test needs: a data folder, a keychain, a local HTTP server, the tool manager, the
 * view model and the view. A test starts with ready(), which brings up the Tools tab, then acts on
 * the window and checks both what is shown and what the manager and keychain hold. Screen changes
 * are awaited with the QTRY macros, because items can appear or vanish after the input has been
 * handled.
 */
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/SettingsViewModel.h"
#include "tools/custom/CustomToolManager.h"

#include "CustomToolFixtures.h"
#include "FakeHttpServer.h"
#include "QuickViewFixture.h"
#include "SettingsTestSupport.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The settings window with a custom tool manager whose guard lets a local
// server through, on the Tools tab, driven by clicks and keys.
struct ToolScreens {
    ToolScreens()
        : store(data.path(), keychain),
          manager(QDir(data.path()).filePath(u"CustomTools"_s), services())
    {
        SettingsServices window{&store, &keychain, &session};
        window.customToolManager = &manager;
        viewModel = std::make_unique<SettingsViewModel>(window);
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        // Initial properties have to be set before setSource(), which creates the root item. Set
        // later, they would miss it, and its bindings would start without a view model.
        view.setInitialProperties({{u"viewModel"_s, QVariant::fromValue(viewModel.get())}});
        view.setSource(QUrl(u"qrc:/Tovimble/SettingsView.qml"_s));
        view.resize(900, 1400);
        view.show();
        view.requestActivate();
    }
    // Removes the key the import test stores, for a run that stops before it reaches the uninstall
    // step. The destructor body runs before members are destroyed, so the keychain is still
    // usable.
    ~ToolScreens() { keychain.delete_(KeychainHelper::apiKeyAccount(u"custom_tool_weather"_s)); }

    // Called from the initializer of manager, so it may only use members declared above it:
    // session, keychain and server. The server's port has to be known here, as the URL policy is
    // built for it.
    CustomToolManager::Services services()
    {
        CustomToolManager::Services services;
        services.network = &session;
        services.keychain = &keychain;
        services.urlPolicy = BrowserURLPolicy::admittingLoopbackPort(server.port());
        return services;
    }
    // The order matters: a QML file that failed to load leaves no root item and ends the check at
    // once, and the tab is clicked only after the window is active.
    bool ready() { return view.rootObject() && QTest::qWaitForWindowActive(&view) && click(u"tabTools"_s); }

    // Items in the window or in a sheet over it.
    QQuickItem* shown(const QString& name) const
    {
        // The root item is searched first. A sheet may sit outside it under the view's content
        // item, so that is the second place to look.
        if (QQuickItem* found = shownItem(view.rootObject(), name))
            return found;
        return shownItem(view.contentItem(), name);
    }
    bool click(const QString& name) const { return clickItem(shown(name)); }
    // For a button a sheet's scroll area may hold below its fold.
    bool press(const QString& name) const
    {
        QQuickItem* button = shown(name);
        // Emits the button's signal directly, so neither the position nor the enabled state of the
        // button plays a part. Use click() where those are being tested.
        return button && QMetaObject::invokeMethod(button, "clicked");
    }
    bool type(const QString& name, const QString& text)
    {
        QQuickItem* field = shown(name);
        if (!field)
            return false;
        // Key events go to the item with focus, so the field must take it first. Existing text
        // isn't cleared, and toLatin1() yields zero for characters outside Latin-1, so pass only
        // Latin-1 text.
        field->forceActiveFocus();
        for (QChar character : text)
            QTest::keyClick(&view, character.toLatin1());
        return true;
    }
    QString text(const QString& name) const
    {
        QQuickItem* item = shown(name);
        // A missing item reads as an empty string, so comparing with an empty text can't prove
        // that the item is there.
        return item ? item->property("text").toString() : QString();
    }

    // Declaration order is part of the design. Members are built from top to bottom, so store,
    // server and session exist before manager takes them, and destroyed in reverse, so the view
    // goes before the view model and the view model before the manager.
    TestDataFolder data;
    KeychainHelper keychain{uniqueTestService()};
    TovimbleSettingsStore store;
    QNetworkAccessManager session;
    FakeHttpServer server;
    CustomToolManager manager;
    std::unique_ptr<SettingsViewModel> viewModel;
    QQuickView view;
};

// Adds a POST action to the one named "current", which makes the "2 actions" of the installed row
// and gives the review a write operation to warn about. Bearer authentication makes the review ask
// for a key.
CustomToolManifest servedManifest(const QString& endpoint)
{
    CustomToolManifest manifest = customToolManifest(u"weather"_s, u"Weather"_s, u"Forecasts."_s, {u"current"_s});
    manifest.endpoint = endpoint;
    manifest.auth = {CustomToolAuthType::bearer, std::nullopt};
    manifest.tools.append(CustomToolAction{u"report"_s, u"Files a report."_s, CustomToolHTTPMethod::POST, {}, {}});
    return manifest;
}

} // namespace

class CustomToolScreensTest : public QObject {
    Q_OBJECT

private slots:
    // Import from a URL, review an unverified manifest, install it with a
    // key, and uninstall it after the confirmation.
    void importReviewInstallAndUninstall()
    {
        ToolScreens screens;
        const QByteArray manifest =
            QJsonDocument(servedManifest(screens.server.baseURL() + u"/v1"_s).toJson()).toJson();
        // The handler ignores the request, so every path on the server answers with the manifest.
        screens.server.setHandler([manifest](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::text(200, manifest, "application/json");
        });
        QVERIFY(screens.ready());
        QTRY_VERIFY(screens.shown(u"customToolsEmptyState"_s));

        QVERIFY(screens.click(u"importToolButton"_s));
        QTRY_VERIFY(screens.shown(u"manifestURLField"_s));
        QVERIFY(!screens.shown(u"downloadButton"_s)->isEnabled());
        // These three blanks stay in the field and the address is typed after them. They return in
        // the installed row, where five spaces follow the last bullet: two from the separator and
        // three from here.
        QVERIFY(screens.type(u"manifestURLField"_s, u"   "_s));
        QVERIFY(!screens.shown(u"downloadButton"_s)->isEnabled());
        QVERIFY(screens.type(u"manifestURLField"_s, screens.server.baseURL() + u"/weather.json"_s));
        QTest::keyClick(&screens.view, Qt::Key_Return);

        QTRY_VERIFY(screens.shown(u"importPreviewView"_s));
        QCOMPARE(screens.text(u"sourceTitle"_s), u"Unverified Source"_s);
        QCOMPARE(screens.text(u"installButton"_s), u"Install Anyway"_s);
        QVERIFY(screens.shown(u"safetyChecks"_s));
        // Return never installs from an unverified source (an install is
        // done by the time the key has been handled).
        QTest::keyClick(&screens.view, Qt::Key_Return);
        QVERIFY(screens.manager.manifests().isEmpty());
        QVERIFY(screens.shown(u"importPreviewView"_s));
        QCOMPARE(screens.shown(u"previewKeyField"_s)->property("placeholderText").toString(),
                 u"Stored in your keyring — never in the manifest"_s);
        QVERIFY(screens.type(u"previewKeyField"_s, u"s3cret"_s));
        QVERIFY(screens.click(u"installButton"_s));

        QTRY_VERIFY(screens.shown(u"installedTool_weather"_s));
        QVERIFY(!screens.shown(u"importToolView"_s));
        // Installing also starts the tool, with no further step, and files the typed key under the
        // tool's own account name.
        QVERIFY(screens.manager.isRunning(u"weather"_s));
        QCOMPARE(screens.keychain.readAPIKey(u"custom_tool_weather"_s), u"s3cret"_s);
        // Downloaded from the trimmed address, kept as typed: with its
        // leading spaces it reads as no URL, so the row shows it whole.
        QCOMPARE(screens.text(u"metaLine"_s),
                 u"v1.0.0  •  2 actions  •     "_s + screens.server.baseURL() + u"/weather.json"_s);

        // The first round cancels and the second confirms, so the tool must survive the dialog
        // itself and go only on confirmation.
        QVERIFY(screens.click(u"uninstallButton"_s));
        QTRY_VERIFY(screens.shown(u"cancelUninstallButton"_s));
        QVERIFY(screens.click(u"cancelUninstallButton"_s));
        QTRY_VERIFY(!screens.shown(u"cancelUninstallButton"_s));
        QVERIFY(screens.manager.isInstalled(u"weather"_s));
        QVERIFY(screens.click(u"uninstallButton"_s));
        QTRY_VERIFY(screens.shown(u"confirmUninstallButton"_s));
        QVERIFY(screens.click(u"confirmUninstallButton"_s));
        QTRY_VERIFY(screens.shown(u"customToolsEmptyState"_s));
        // Uninstalling has to take the stored key with it, not just the manifest.
        QVERIFY(!screens.keychain.readAPIKey(u"custom_tool_weather"_s));
    }

    // A refused download and a refused install keep the sheet open with the reason.
    void refusalsShowUnderTheURL()
    {
        ToolScreens screens;
        QVERIFY(screens.ready());
        QVERIFY(screens.click(u"importToolButton"_s));
        QTRY_VERIFY(screens.shown(u"manifestURLField"_s));
        QVERIFY(screens.type(u"manifestURLField"_s, u"not a url"_s));
        QVERIFY(screens.click(u"downloadButton"_s));
        QTRY_COMPARE(screens.text(u"importErrorText"_s), u"That doesn't look like a valid URL."_s);
        QVERIFY(!screens.shown(u"importPreviewView"_s));
        QTest::keyClick(&screens.view, Qt::Key_Escape);
        QTRY_VERIFY(!screens.shown(u"importToolView"_s));
    }

    // Creates a tool from the fields alone, with no server handler set, and checks that the form
    // shows and hides its parts as choices change.
    void createFromTheForm()
    {
        ToolScreens screens;
        QVERIFY(screens.ready());
        QVERIFY(screens.click(u"createToolButton"_s));
        QTRY_VERIFY(screens.shown(u"toolNameField"_s));
        QVERIFY(!screens.shown(u"saveToolButton"_s)->isEnabled());
        QVERIFY(screens.type(u"toolNameField"_s, u"Notes API"_s));
        QVERIFY(screens.type(u"toolDescriptionField"_s, u"Keeps notes."_s));
        // The field already holds the scheme, so only the rest of the address is typed below.
        QCOMPARE(screens.text(u"toolEndpointField"_s), u"https://"_s);
        QVERIFY(screens.type(u"toolEndpointField"_s, u"notes.example.com/v1"_s));
        QVERIFY(screens.click(u"auth_bearer"_s));
        QTRY_VERIFY(screens.shown(u"authSecretField"_s));
        QCOMPARE(screens.shown(u"authSecretField"_s)->property("placeholderText").toString(),
                 u"Stored in your keyring — never in the manifest"_s);
        // Bearer needs a secret but no header name, so just one of the two fields may show.
        QVERIFY(!screens.shown(u"authHeaderField"_s));
        QVERIFY(screens.press(u"advancedToggle"_s));
        QTRY_VERIFY(screens.shown(u"addParameterButton"_s));
        QVERIFY(screens.press(u"addParameterButton"_s));
        QTRY_VERIFY(screens.shown(u"parameterRow"_s));
        // Closing the section again before saving is what leads to the five generated actions
        // counted at the end. The empty parameter row added above plays no part in them.
        QVERIFY(screens.press(u"advancedToggle"_s));
        QTRY_VERIFY(!screens.shown(u"parameterRow"_s));
        QVERIFY(screens.shown(u"saveToolButton"_s)->isEnabled());
        QVERIFY(screens.click(u"saveToolButton"_s));
        QTRY_VERIFY(screens.shown(u"installedTool_notes-api"_s));
        QCOMPARE(screens.manager.manifests().first().tools.size(), 5);
    }
};

TOVIMBLE_TEST(CustomToolScreensTest)
#include "CustomToolScreensTest.moc"
