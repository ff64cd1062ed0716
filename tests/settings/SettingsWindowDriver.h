#pragma once

#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/SettingsViewModel.h"
#include "settingswindow/WebSearchSettingsViewModel.h"

#include "QuickViewFixture.h"
#include "SettingsTestSupport.h"
#include "TestDataFolder.h"

#include <QNetworkAccessManager>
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

// The settings window of the app's QML over a view model with the needed
// services only (no local server, gateway or training data), its store in a
// folder and keyring service of its own.
struct StandaloneSettingsWindow {
    TestDataFolder data;
    KeychainHelper keychain{uniqueTestService()};
    TovimbleSettingsStore store{data.path(), keychain};
    QNetworkAccessManager session;
    SettingsViewModel viewModel{SettingsServices{&store, &keychain, &session}};
    SettingsWindow window{viewModel};

    ~StandaloneSettingsWindow()
    {
        // No keyring read outlives the keychain.
        QTRY_VERIFY(!viewModel.webSearch()->isLoading());
    }
};
