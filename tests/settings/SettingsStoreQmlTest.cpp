/*
 * Runs a small QML view against the settings store of a real coordinator to prove that bindings
 * follow the store. The view, compiled from inline text, is handed the coordinator and read three
 * times: with the defaults, after an edit made in C++, and after a save started from QML. The
 * order matters, since the trimmed name is expected only once the save has run.
 */
#include "app/AppCoordinator.h"

#include "core/AppSupportDirectory.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>

#include <memory>

class SettingsStoreQmlTest : public QObject {
    Q_OBJECT

private slots:
    // The coordinator builds the store on "v2" first; views bind to it.
    void viewsBindToTheCoordinatorsStore()
    {
        // Locals are destroyed in reverse order, so the data folder outlives the coordinator.
        TestDataFolder data;
        AppCoordinator coordinator;
        TovimbleSettingsStore* store = coordinator.settingsStore();
        QVERIFY(store);
        QCOMPARE(store->fileURL(), appSupportDirectory(QStringLiteral("v2")) + QStringLiteral("/settings.json"));

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));  // where the app's module lies
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            import Tovimble
            QtObject {
                required property AppCoordinator coordinator
                readonly property var store: coordinator.settingsStore
                property string name: store.assistantName
                property string provider: store.providerDisplayName
                property bool configured: store.isProviderConfigured
                property bool setUp: store.hasCompletedSetup
                property string saveError: store.lastSaveError
                property string loadProblem: store.loadProblem
                function saveNow() { return store.save() }
            })",
                          QUrl(QStringLiteral("qrc:/SettingsStoreQmlTest.qml")));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        // The coordinator property is required, so it has to be given at creation; without it no
        // object would be made. Declared last, the view goes before the engine and the coordinator
        // it points to.
        std::unique_ptr<QObject> view(
            component.createWithInitialProperties({{QStringLiteral("coordinator"), QVariant::fromValue(&coordinator)}}));
        QVERIFY2(view, qPrintable(component.errorString()));
        QCOMPARE(view->property("name").toString(), QStringLiteral("Tovimble"));
        QCOMPARE(view->property("provider").toString(), QStringLiteral("Not Set Up"));
        QCOMPARE(view->property("configured").toBool(), false);
        QCOMPARE(view->property("saveError").toString(), QString());
        QCOMPARE(view->property("loadProblem").toString(), QString());

        store->editSettings([](TovimbleSettings& s) {
            s.assistantName = QStringLiteral("  Ada ");
            s.modelProvider = ModelProvider::ollama;
            s.authMethod = AuthMethod::none;
        });
        // No event loop runs between the edit and these reads, so the bindings must be up to date
        // by the time editSettings returns.
        QCOMPARE(view->property("provider").toString(), QStringLiteral("Ollama"));
        QCOMPARE(view->property("configured").toBool(), true);

        // A QML function without a declared return type hands back a QVariant; asking for a bool
        // here would make the call fail.
        QVariant saved;
        QVERIFY(QMetaObject::invokeMethod(view.get(), "saveNow", Q_RETURN_ARG(QVariant, saved)));
        QVERIFY(saved.toBool());
        QCOMPARE(view->property("name").toString(), QStringLiteral("Ada"));  // normalised by the save
        QVERIFY(QFile::exists(store->fileURL()));
    }
};

TOVIMBLE_TEST(SettingsStoreQmlTest)
#include "SettingsStoreQmlTest.moc"
