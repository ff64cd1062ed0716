#pragma once

#include "app/AppCoordinator.h"
#include "app/TovimbleApp.h"
#include "core/AppSupportDirectory.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "ProviderFixtures.h"
#include "QuickViewFixture.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>

// The settings as the first-run setup leaves them, for a streaming
// OpenAI-compatible server at `baseURL`: the window opens on the chat.
inline void completeSetupAgainst(const QString& baseURL)
{
    TovimbleSettingsStore store(appSupportDirectory(QStringLiteral("v2")), KeychainHelper::shared());
    store.editSettings([&](TovimbleSettings& settings) {
        ProviderFixtures::useFakeProvider(settings, ModelProvider::custom, baseURL, true);
        settings.hasCompletedSetup = true;
    });
    QVERIFY(store.save());
}

// QTest types text only into widgets; a window gets it key by key.
inline void keyClicks(QWindow* window, const QString& text)
{
    for (QChar character : text)
        QTest::keyClick(window, character.toLatin1());
}

// The main window loaded from its QML, offscreen, driven with the mouse
// and the keyboard by the names of its items.
struct MainWindowDriver {
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;
    std::unique_ptr<ItemPlaces> places;
    explicit MainWindowDriver(AppCoordinator& coordinator)
    {
        if (TovimbleApp::loadMainWindow(engine, coordinator))
            attach();
    }
    // Another window of the app's views, from QML text.
    MainWindowDriver(const QByteArray& qml, const QVariantMap& properties)
    {
        engine.addImportPath(QStringLiteral("qrc:/"));  // where the app's module lies
        engine.setInitialProperties(properties);
        engine.loadData(qml);
        attach();
    }
    void attach()
    {
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        places = std::make_unique<ItemPlaces>(window);
    }
    // Walks the item tree: rows a view builds have no QObject parent.
    static void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& found)
    {
        if (item->objectName() == name)
            found.append(item);
        for (QQuickItem* child : item->childItems())
            collect(child, name, found);
    }
    QQuickItem* item(const QString& name) const
    {
        QList<QQuickItem*> found;
        collect(window->contentItem(), name, found);
        return found.value(0);
    }
    // The visible item of that name (a hidden page may hold another).
    QQuickItem* shown(const QString& name) const
    {
        QList<QQuickItem*> found;
        collect(window->contentItem(), name, found);
        for (QQuickItem* candidate : found) {
            if (candidate->isVisible())
                return candidate;
        }
        return nullptr;
    }
    // Shown, and still in the place it had when a frame was last asked for
    // (ItemPlaces). Poll it with QTRY_VERIFY.
    bool settled(const QString& name) const { return places->settled(shown(name), name); }
    // The same for an item found another way (by its text), kept apart from
    // the others by `key`.
    bool settled(QQuickItem* item, const QString& name) const { return places->settled(item, name); }
    bool click(const QString& name, Qt::MouseButton button = Qt::LeftButton) const
    {
        QQuickItem* target = shown(name);
        if (!target)
            return false;
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        if (!QRectF(QPointF(0, 0), QSizeF(window->size())).contains(centre)) {
            qWarning() << name << "lies outside the window at" << centre;
            return false;
        }
        QTest::mouseClick(window, button, {},
                          target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
        return true;
    }
    void type(const QString& name, const QString& text) const
    {
        QQuickItem* field = shown(name);
        QVERIFY2(field, qPrintable(name));
        field->forceActiveFocus();
        QMetaObject::invokeMethod(field, "selectAll");
        keyClicks(window, text);
    }
    QQuickItem* focused() const { return window->activeFocusItem(); }
};

