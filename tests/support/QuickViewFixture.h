#pragma once

#include <QList>
#include <QMetaObject>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QString>
#include <QTest>
#include <QUrl>
#include <QVariantMap>

// The first visible item of that name under `root`. Walks the item tree:
// rows and pages a view builds have no QObject parent.
inline QQuickItem* shownItem(QQuickItem* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name && root->isVisible())
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = shownItem(child, name))
            return found;
    }
    return nullptr;
}

// A left click on the item's centre, as a person would.
inline bool clickItem(QQuickItem* item)
{
    if (!item || !item->window())
        return false;
    QTest::mouseClick(item->window(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    return true;
}

// One view of the app's QML module ("qrc:/Tovimble/<file>"), loaded
// offscreen with its required properties and shown, and the ways a test
// finds and drives its named items.
struct QuickViewFixture {
    QQuickView view;
    QQuickItem* root = nullptr;

    QuickViewFixture(const QString& file, const QVariantMap& properties)
    {
        view.setInitialProperties(properties);
        view.setSource(QUrl(QStringLiteral("qrc:/Tovimble/") + file));
        root = view.rootObject();
        view.show();
    }

    QQuickItem* item(const char* name) const
    {
        if (!root)
            return nullptr;
        if (auto* found = root->findChild<QQuickItem*>(QLatin1String(name)))
            return found;
        // List delegates, headers and sections are visual children only.
        return visualChild(root, QLatin1String(name));
    }
    static QQuickItem* visualChild(QQuickItem* under, QLatin1String name)
    {
        for (QQuickItem* child : under->childItems()) {
            if (child->objectName() == name)
                return child;
            if (QQuickItem* found = visualChild(child, name))
                return found;
        }
        return nullptr;
    }
    // Every item of that name under `under` (itself included), rows built
    // by views included, in tree order.
    static QList<QQuickItem*> visualChildren(QQuickItem* under, const QString& name)
    {
        QList<QQuickItem*> found;
        if (!under)
            return found;
        if (under->objectName() == name)
            found.append(under);
        for (QQuickItem* child : under->childItems())
            found.append(visualChildren(child, name));
        return found;
    }
    QString text(const char* name) const { return item(name) ? item(name)->property("text").toString() : QString(); }
    bool visible(const char* name) const { return item(name) && item(name)->isVisible(); }
    bool enabled(const char* name) const { return item(name) && item(name)->isEnabled(); }
    void click(const char* name) const { QMetaObject::invokeMethod(item(name), "clicked"); }
    // Types into a text field and leaves it, as a person committing it.
    void type(const char* name, const QString& text) const
    {
        if (QQuickItem* field = item(name)) {
            field->setProperty("text", text);
            QMetaObject::invokeMethod(field, "editingFinished");
        }
    }
};
