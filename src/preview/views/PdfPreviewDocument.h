#pragma once

#include <QFuture>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSizeF>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QPdfDocument;

// A PDF opened for the preview pane off the GUI thread. The document lives
// on one worker thread of its own: opened, drawn page by page and closed
// there, and held by every render in flight, so a pane that goes while a
// page is drawn never leaves a render on a freed document.
class PdfPreviewDocument : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    // "loading", "ready" or "failed" (not a PDF, unreadable, or no pages).
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(int pageCount READ pageCount NOTIFY statusChanged)

public:
    explicit PdfPreviewDocument(QObject* parent = nullptr);
    ~PdfPreviewDocument() override;

    QUrl source() const { return m_source; }
    void setSource(const QUrl& source);
    QString status() const { return m_status; }
    int pageCount() const { return int(m_pageSizes.size()); }
    // A page's size in points; empty for a page that is not there.
    Q_INVOKABLE QSizeF pagePointSize(int page) const;
    // The page drawn at that pixel width on the document's thread; a null
    // image when it cannot be.
    QFuture<QImage> renderPage(int page, int pixelWidth) const;

signals:
    void sourceChanged();
    void statusChanged();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    QUrl m_source;
    QString m_status = QStringLiteral("loading");
    QList<QSizeF> m_pageSizes;
    quint64 m_generation = 0;
};
