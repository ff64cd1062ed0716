/*
 * Keeps a rendered image of one page in step with the document, page number and item width. Each
 * change leads to requestRender, which skips widths already asked for and passes the finished
 * image to setImage of the base class. Changing the document or page zeroes the remembered width,
 * since the same width would otherwise be skipped.
 */
#include "preview/views/PdfPageItem.h"

#include "preview/views/PdfPreviewDocument.h"

#include <QQuickWindow>
#include <QTimer>

PdfPageItem::PdfPageItem(QQuickItem* parent) : PreviewImageItem(parent) {}

void PdfPageItem::setDocument(PdfPreviewDocument* document)
{
    if (m_document == document)
        return;
    m_document = document;
    m_renderedWidth = 0;
    emit documentChanged();
    requestRender();
}

void PdfPageItem::setPage(int page)
{
    if (m_page == page)
        return;
    m_page = page;
    m_renderedWidth = 0;
    emit pageChanged();
    requestRender();
}

void PdfPageItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    PreviewImageItem::geometryChange(newGeometry, oldGeometry);
    // Deferred to the event loop: after several width changes in one pass, the first call renders
    // the final width and the rest find it already requested.
    if (newGeometry.width() != oldGeometry.width())
        QTimer::singleShot(0, this, &PdfPageItem::requestRender);
}

void PdfPageItem::requestRender()
{
    if (!m_document || width() <= 0)
        return;
    // A width of 400 at ratio 1.5 asks for 600 pixels; without a window the ratio is 1.
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const int pixelWidth = int(width() * ratio);
    if (pixelWidth == m_renderedWidth)
        return;
    m_renderedWidth = pixelWidth;
    // Renders can be overtaken by newer requests, so only the answer with the latest number is
    // shown.
    const quint64 request = ++m_request;
    QPointer<PdfPageItem> self(this);
    m_document->renderPage(m_page, pixelWidth).then(this, [self, request](QImage image) {
        if (self && request == self->m_request && !image.isNull())
            self->setImage(image);
    });
}
