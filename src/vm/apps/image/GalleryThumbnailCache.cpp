/*
 * Serves gallery thumbnails from a least-recently-used cache. A hit is moved to the back of
 * m_order; a miss turns the id back into a guest path, copies the file out, has it decoded and
 * stores the result. m_images and m_order must hold the same ids, because eviction picks its
 * victim from m_order. Failures give a null image and are not stored, so the next request tries
 * again.
 */
#include "vm/apps/image/GalleryThumbnailCache.h"

#include "preview/PreviewLoader.h"
#include "vm/apps/image/VMImageApp.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"

#include <QFile>

GalleryThumbnailCache::GalleryThumbnailCache(VMState* vmState, QObject* parent) : QObject(parent), m_vmState(vmState) {}

QCoro::Task<QImage> GalleryThumbnailCache::thumbnail(QString id)
{
    if (const auto found = m_images.constFind(id); found != m_images.constEnd()) {
        m_order.removeOne(id);
        m_order.append(id);
        co_return *found;
    }
    const QString path = ImageGalleryModel::pathOfThumbnailID(id);
    if (path.isEmpty())
        co_return QImage();
    QPointer<GalleryThumbnailCache> self(this);
    LinuxBridge* bridge = m_vmState ? m_vmState->linuxBridge() : nullptr;
    if (!m_fetch && !bridge)
        co_return QImage();
    QString copy;
    try {
        QCoro::Task<QString> fetching = m_fetch ? m_fetch(path) : bridge->downloadFile(path);
        copy = co_await fetching;
    } catch (const std::exception&) {
        co_return QImage();
    }
    // Decoded small on the loader's threads; the copy is never needed again.
    auto loading = PreviewLoader::shared().loadUncached(copy, PreviewKind::of(PreviewKind::Kind::image), true, 1600);
    const PreviewPayload payload = co_await loading;
    QFile::remove(copy);
    const auto* image = payload.as<PreviewPayload::Image>();
    if (!image || image->image.isNull())
        co_return QImage();
    const QImage decoded = image->image;
    // The cache may be gone after the waits; the caller still gets its image.
    if (self)
        self->store(id, decoded);
    co_return decoded;
}

void GalleryThumbnailCache::store(const QString& id, const QImage& image)
{
    // Two overlapping misses for one id both end here; the check keeps it in m_order once.
    if (!m_images.contains(id))
        m_order.append(id);
    m_images.insert(id, image);
    while (m_order.size() > kLimit)
        m_images.remove(m_order.takeFirst());
}
