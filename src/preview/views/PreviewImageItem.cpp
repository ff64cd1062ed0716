/*
 * Shows an image through a scene graph node that is rebuilt only as far as needed. setImage and
 * geometryChange schedule a repaint, and updatePaintNode then fits the node to paintedRect.
 * m_imageChanged carries the news of a new image to the repaint, so a mere resize moves the
 * rectangle without uploading the texture again.
 */
#include "preview/views/PreviewImageItem.h"

#include <QQuickWindow>
#include <QSGImageNode>

PreviewImageItem::PreviewImageItem(QQuickItem* parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
}

void PreviewImageItem::setImage(const QImage& image)
{
    m_image = image;
    m_imageChanged = true;
    setImplicitSize(image.width(), image.height());
    emit imageChanged();
    emit paintedRectChanged();
    update();
}

QRectF PreviewImageItem::paintedRect() const
{
    if (m_image.isNull() || width() <= 0 || height() <= 0)
        return {};
    // A 200 by 100 image in a 100 by 100 item becomes 100 by 50, placed at (0, 25).
    QSizeF size = QSizeF(m_image.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void PreviewImageItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    emit paintedRectChanged();
    update();
}

// Runs on the render thread while the GUI thread is blocked, which is why the members can be read
// here without a lock.
QSGNode* PreviewImageItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*)
{
    auto* node = static_cast<QSGImageNode*>(old);
    const QRectF target = paintedRect();
    if (m_image.isNull() || target.isEmpty()) {
        delete node;
        return nullptr;
    }
    if (!node) {
        node = window()->createImageNode();
        // The node deletes its texture when it gets another or is deleted itself. A new node
        // therefore needs an upload even if the image is the same.
        node->setOwnsTexture(true);
        m_imageChanged = true;
    }
    if (m_imageChanged) {
        node->setTexture(window()->createTextureFromImage(m_image));
        m_imageChanged = false;
    }
    node->setFiltering(QSGTexture::Linear);
    node->setMipmapFiltering(QSGTexture::None);
    node->setRect(target);
    return node;
}
