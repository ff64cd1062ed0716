#pragma once

#include <QMetaObject>
#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QUrl>
#include <QVariantMap>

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
