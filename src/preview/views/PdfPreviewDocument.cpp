/*
 * Opens, renders and closes PDFs as tasks queued on a single shared thread, while the object
 * itself keeps only a handle and the page sizes. setSource queues the closing of the old document,
 * then the opening of the new one, and takes over the result if its generation is still current.
 * renderPage queues a task holding its own reference to the document. Because the queue has one
 * thread, tasks of equal priority run in the order they were started.
 */
#include "preview/views/PdfPreviewDocument.h"

#include <QPainter>
#include <QPdfDocument>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// One thread for every PDF: the library draws one page at a time anyway.
QThreadPool& pdfThread()
{
    // The pool is created on first use and never deleted, so no static destructor waits for it at
    // exit. Without expiry its one thread stays the same, which matters because a QPdfDocument
    // belongs to the thread that created it.
    static QThreadPool* const pool = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(1);
        created->setExpiryTimeout(-1);
        return created;
    }();
    return *pool;
}

} // namespace

// Touched only on the PDF thread.
struct PdfPreviewDocument::Shared {
    std::unique_ptr<QPdfDocument> document;
};

PdfPreviewDocument::PdfPreviewDocument(QObject* parent) : QObject(parent) {}

PdfPreviewDocument::~PdfPreviewDocument()
{
    // The document is closed on its own thread, after any render in flight.
    if (m_shared)
        pdfThread().start([shared = std::move(m_shared)]() mutable { shared.reset(); });
}

void PdfPreviewDocument::setSource(const QUrl& source)
{
    if (m_source == source)
        return;
    m_source = source;
    emit sourceChanged();
    const quint64 generation = ++m_generation;
    // The old sizes go at once, so pageCount is 0 and renderPage gives null images until the new
    // document is open.
    m_pageSizes.clear();
    m_status = QStringLiteral("loading");
    emit statusChanged();
    if (m_shared)
        pdfThread().start([shared = std::move(m_shared)]() mutable { shared.reset(); });
    m_shared.reset();

    const QString path = source.toLocalFile();
    struct Opened {
        std::shared_ptr<Shared> shared;
        QList<QSizeF> pageSizes;
    };
    QFuture<Opened> opening = QtConcurrent::run(&pdfThread(), [path] {
        Opened opened;
        auto shared = std::make_shared<Shared>();
        shared->document = std::make_unique<QPdfDocument>();
        // An empty source or one that is not a local file gives an empty path; the result then has
        // no document and ends as "failed".
        if (path.isEmpty() || shared->document->load(path) != QPdfDocument::Error::None)
            return opened;
        // Sizes are read up front so that pagePointSize can answer without going to the PDF
        // thread.
        for (int page = 0; page < shared->document->pageCount(); ++page)
            opened.pageSizes.append(shared->document->pagePointSize(page));
        opened.shared = std::move(shared);
        return opened;
    });
    QPointer<PdfPreviewDocument> self(this);
    opening.then(this, [self, generation](Opened opened) {
        // A result that came too late still owns an open document, which has to be closed on the
        // PDF thread too.
        if (!self || generation != self->m_generation) {
            if (opened.shared)
                pdfThread().start([shared = std::move(opened.shared)]() mutable { shared.reset(); });
            return;
        }
        self->m_shared = std::move(opened.shared);
        self->m_pageSizes = opened.pageSizes;
        self->m_status = self->m_shared && !self->m_pageSizes.isEmpty() ? QStringLiteral("ready") : QStringLiteral("failed");
        emit self->statusChanged();
    });
}

QSizeF PdfPreviewDocument::pagePointSize(int page) const
{
    return page >= 0 && page < m_pageSizes.size() ? m_pageSizes.at(page) : QSizeF();
}

QFuture<QImage> PdfPreviewDocument::renderPage(int page, int pixelWidth) const
{
    const QSizeF points = pagePointSize(page);
    std::shared_ptr<Shared> shared = m_shared;
    if (!shared || points.isEmpty() || pixelWidth <= 0)
        return QtFuture::makeReadyFuture(QImage());
    const int width = std::min(pixelWidth, 4096);
    // The height follows the page's proportions: 595 by 842 points at width 1000 gives 1415. A
    // very flat page still gets one row.
    const QSize size(width, std::max(1, int(points.height() * width / points.width())));
    return QtConcurrent::run(&pdfThread(), [shared, page, size] {
        QImage image = shared->document->render(page, size);
        if (image.isNull())
            return image;
        // Pages are drawn on white, as on paper.
        QImage paper(image.size(), QImage::Format_RGB32);
        // A new QImage holds uninitialised pixels, so the fill must come before the page is drawn
        // over it.
        paper.fill(Qt::white);
        QPainter painter(&paper);
        painter.drawImage(0, 0, image);
        painter.end();
        return paper;
    });
}
