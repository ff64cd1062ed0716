#pragma once

#include "app/AppCoordinator.h"
#include "app/TovimbleApp.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

// QTest types text only into widgets; a window gets it key by key.
inline void keyClicks(QWindow* window, const QString& text)
{
    for (QChar character : text)
        QTest::keyClick(window, character.toLatin1());
}

// The main window loaded from its QML for a test, found and driven by the
// items' object names.
struct MainWindowDriver {
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;
    explicit MainWindowDriver(AppCoordinator& coordinator)
    {
        if (TovimbleApp::loadMainWindow(engine, coordinator))
            window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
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
