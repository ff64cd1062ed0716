#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickAsyncImageProvider>
#include <QtQml/qqmlregistration.h>

#include <memory>

class GalleryThumbnailCache;
class VMImageApp;

// "image://gallerythumbnail/<id>": the Preview window's thumbnails. The
// request comes on the image reader's thread; the guest copy and the cache
// are the main thread's, and the decoding runs on the preview loader's
// threads, so the GUI thread never waits.
class GalleryThumbnailProvider : public QQuickAsyncImageProvider {
public:
    static inline const QString kName = QStringLiteral("gallerythumbnail");

    explicit GalleryThumbnailProvider(std::shared_ptr<GalleryThumbnailCache> cache);
    QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

private:
    std::shared_ptr<GalleryThumbnailCache> m_cache;
};

// Puts the image app's thumbnail provider on the engine of the view that
// holds it, once per engine.
class GalleryThumbnailSource : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(VMImageApp* imageApp READ imageApp WRITE setImageApp NOTIFY imageAppChanged)

public:
    using QObject::QObject;

    VMImageApp* imageApp() const { return m_imageApp; }
    void setImageApp(VMImageApp* app);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void imageAppChanged();

private:
    void install();

    QPointer<VMImageApp> m_imageApp;
    bool m_complete = false;
};
