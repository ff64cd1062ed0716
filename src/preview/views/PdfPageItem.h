#pragma once

#include "preview/views/PreviewImageItem.h"

#include <QPointer>
#include <QtQml/qqmlregistration.h>

class PdfPreviewDocument;
Q_MOC_INCLUDE("preview/views/PdfPreviewDocument.h")

// One page of a PdfPreviewDocument, drawn at the item's width (in device
// pixels) off the GUI thread and again when the width changes.
class PdfPageItem : public PreviewImageItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(PdfPreviewDocument* document READ document WRITE setDocument NOTIFY documentChanged)
    Q_PROPERTY(int page READ page WRITE setPage NOTIFY pageChanged)
    Q_PROPERTY(bool rendered READ rendered NOTIFY imageChanged)

public:
    explicit PdfPageItem(QQuickItem* parent = nullptr);

    PdfPreviewDocument* document() const { return m_document; }
    void setDocument(PdfPreviewDocument* document);
    int page() const { return m_page; }
    void setPage(int page);
    bool rendered() const { return !image().isNull(); }

signals:
    void documentChanged();
    void pageChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void requestRender();

    QPointer<PdfPreviewDocument> m_document;
    int m_page = 0;
    int m_renderedWidth = 0;
    quint64 m_request = 0;
};
