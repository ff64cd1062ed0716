#pragma once

#include "settingswindow/SettingsViewModel.h"

#include "QuickViewFixture.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTest>

// The settings window's QML, loaded offscreen over a window view model
// and driven as a person would: clicks, typing, "Done".
struct SettingsWindow {
    QQuickView view;

    explicit SettingsWindow(SettingsViewModel& viewModel)
    {
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue(&viewModel)}});
        view.setSource(QUrl(QStringLiteral("qrc:/Tovimble/SettingsView.qml")));
        view.resize(760, 2400);
        view.show();
        view.requestActivate();
    }
    bool ready() { return view.rootObject() && QTest::qWaitForWindowActive(&view); }

    QQuickItem* shown(const QString& name) const { return shownItem(view.rootObject(), name); }
    bool click(const QString& name) const { return clickItem(shown(name)); }
    // Replaces the field's text key by key.
    bool type(const QString& name, const QString& text)
    {
        QQuickItem* field = shown(name);
        if (!field)
            return false;
        field->forceActiveFocus();
        QMetaObject::invokeMethod(field, "selectAll");
        QTest::keyClick(&view, Qt::Key_Backspace);
        for (QChar character : text)
            QTest::keyClick(&view, character.toLatin1());
        return true;
    }
    QString text(const QString& name) const
    {
        QQuickItem* item = shown(name);
        return item ? item->property("text").toString() : QString();
    }
    bool choose(const QString& comboName, int index)
    {
        QQuickItem* combo = shown(comboName);
        return combo && QMetaObject::invokeMethod(combo, "activated", Q_ARG(int, index));
    }
};
