#pragma once

#include <QPointer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include <QtQuick/QQuickTextDocument>

class QTextDocument;

// The borders of a text view's tables as one picture, laid under the text
// at the document's origin. Qt draws a table's every cell border as four
// rectangles of their own, and the software scene graph weighs each of
// them against all the others on every frame: a screen of table held
// each streamed step for a tenth of a second or more.
class TableGrid : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickTextDocument* document READ document WRITE setDocument NOTIFY documentChanged)

public:
    explicit TableGrid(QQuickItem* parent = nullptr);

    QQuickTextDocument* document() const { return m_document; }
    void setDocument(QQuickTextDocument* document);
    void paint(QPainter* painter) override;

    // Leaves the borders of the document's tables undrawn, their places
    // kept, for a TableGrid over the document to draw.
    static void takeBordersOff(QTextDocument* document);

signals:
    void documentChanged();

private:
    void refresh();

    QPointer<QQuickTextDocument> m_document;
    QMetaObject::Connection m_laidOut;
};
