/*
 * Serves thumbnails to QML image requests without blocking the thread that asks. A request gets an
 * unfinished response at once, while the work is queued on the cache's thread, where a detached
 * coroutine awaits the image and finishes the response. The image crosses between threads under
 * the response's mutex. The source object registers the provider on its QML engine once its
 * component is complete and an image app is set, in either order.
 */
#include "vm/views/GalleryThumbnailProvider.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "vm/apps/image/GalleryThumbnailCache.h"
#include "vm/apps/image/VMImageApp.h"

#include <QMutex>
#include <QQmlEngine>
#include <QQuickTextureFactory>

namespace {

// One thumbnail request: finished exactly once, from the main thread; the
// engine deletes it after that (also after a cancel).
class GalleryThumbnailResponse : public QQuickImageResponse {
public:
    void finish(const QImage& image)
    {
        {
            // The lock ends before finished is emitted: QMutex is not recursive, so a directly
            // connected slot that reads the result would deadlock.
            QMutexLocker lock(&m_mutex);
            m_image = image;
        }
        emit finished();
    }
    QQuickTextureFactory* textureFactory() const override
    {
        QMutexLocker lock(&m_mutex);
        return QQuickTextureFactory::textureFactoryForImage(m_image);
    }
    QString errorString() const override
    {
        QMutexLocker lock(&m_mutex);
        // An empty string tells Qt Quick that the request succeeded.
        return m_image.isNull() ? QStringLiteral("Not an image") : QString();
    }

private:
    mutable QMutex m_mutex;
    QImage m_image;
};

// The arguments are taken by value because the coroutine outlives the call that starts it.
QCoro::Task<void> serveThumbnail(std::shared_ptr<GalleryThumbnailCache> cache, QString id,
                                 GalleryThumbnailResponse* response)
{
    QImage image;
    try {
        auto loading = cache->thumbnail(id);
        image = co_await loading;
    } catch (...) {
        // A failed load still has to finish the response, or the request would stay open; the null
        // image makes it report an error.
        image = QImage();
    }
    response->finish(image);
}

}  // namespace

GalleryThumbnailProvider::GalleryThumbnailProvider(std::shared_ptr<GalleryThumbnailCache> cache)
    : m_cache(std::move(cache))
{
}

QQuickImageResponse* GalleryThumbnailProvider::requestImageResponse(const QString& id, const QSize&)
{
    auto* response = new GalleryThumbnailResponse;
    std::shared_ptr<GalleryThumbnailCache> cache = m_cache;
    // The guest and the cache belong to the main thread.
    QMetaObject::invokeMethod(
        cache.get(), [cache, id, response] { runDetached(serveThumbnail(cache, id, response), lcVm, QStringLiteral("GalleryThumbnailProvider")); },
        Qt::QueuedConnection);
    return response;
}

void GalleryThumbnailSource::setImageApp(VMImageApp* app)
{
    if (m_imageApp == app)
        return;
    m_imageApp = app;
    emit imageAppChanged();
    install();
}

void GalleryThumbnailSource::componentComplete()
{
    m_complete = true;
    install();
}

void GalleryThumbnailSource::install()
{
    QQmlEngine* engine = qmlEngine(this);
    if (!m_complete || !m_imageApp || !engine || engine->imageProvider(GalleryThumbnailProvider::kName))
        return;
    // The engine takes ownership of the provider.
    engine->addImageProvider(GalleryThumbnailProvider::kName, new GalleryThumbnailProvider(m_imageApp->thumbnails()));
}
