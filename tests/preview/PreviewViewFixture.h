#pragma once

#include "PreviewFixtures.h"
#include "QuickViewFixture.h"

#include "preview/views/FilePreviewViewModel.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

// FilePreviewView on one host file, offscreen, with its load waited for
// and the window drawn (lists build their rows then); and the pane it shows.
namespace PreviewViewFixture {

inline std::unique_ptr<QuickViewFixture> show(const QString& path, QVariantMap extra = {})
{
    extra.insert(QStringLiteral("hostPath"), path);
    auto fixture = std::make_unique<QuickViewFixture>(QStringLiteral("FilePreviewView.qml"), extra);
    fixture->view.setResizeMode(QQuickView::SizeRootObjectToView);
    fixture->view.resize(700, 500);
    auto* model = fixture->root ? fixture->root->property("model").value<FilePreviewViewModel*>() : nullptr;
    if (model && (model->isLoading() || !model->hasSource())) {
        QSignalSpy loaded(model, &FilePreviewViewModel::loaded);
        loaded.wait(10000);
    }
    (void)QTest::qWaitForWindowExposed(&fixture->view);
    // Laid out, its rows built: a frame drawn after the load.
    QSignalSpy drawn(&fixture->view, &QQuickWindow::frameSwapped);
    fixture->view.update();
    (void)drawn.wait(10000);
    PreviewFixtures::saveShot(fixture->view, path);
    return fixture;
}

inline QQuickItem* pane(const QuickViewFixture& fixture)
{
    return fixture.root ? fixture.root->property("pane").value<QQuickItem*>() : nullptr;
}

inline QString paneName(const QuickViewFixture& fixture)
{
    QQuickItem* shown = pane(fixture);
    return shown ? shown->objectName() : QString();
}

inline QVariant paneProperty(const QuickViewFixture& fixture, const char* name)
{
    QQuickItem* shown = pane(fixture);
    return shown ? shown->property(name) : QVariant();
}

} // namespace PreviewViewFixture
