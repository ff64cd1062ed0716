#include "chat/MarkdownBlockModel.h"
#include "chat/TableGrid.h"
#include "chat/TextLayout.h"

#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QAbstractTextDocumentLayout>
#include <QQuickTextDocument>
#include <QSGNode>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

using namespace Qt::StringLiterals;

namespace {

// A table of `rows` rows; with `padded` numbers its columns keep their
// widths from the first rows on, else they widen at 10, 100 and 1,000.
QString streamedTable(int rows, bool padded)
{
    QString text = u"| id | name | value |\n|---|:---:|--:|\n"_s;
    for (int row = 0; row < rows; ++row) {
        const QString id = padded ? u"%1"_s.arg(row, 4, 10, QChar(u'0')) : QString::number(row);
        const QString value = padded ? u"%1"_s.arg(row * 7 % 10000, 4, 10, QChar(u'0')) : QString::number(row * 7);
        text += u"| %1 | the **reply** goes on | %2 |\n"_s.arg(id, value);
    }
    return text;
}

// The reply view of a message list, 700 by 600, with the screen at its end
// as the list keeps it while a reply streams.
struct StreamedView {
    MarkdownBlockModel blocks;
    QuickViewFixture view{u"MarkdownView.qml"_s, {}};

    StreamedView()
    {
        view.view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.view.resize(700, 600);
        view.root->setProperty("blocks", QVariant::fromValue(&blocks));
        follow();
    }
    void follow()
    {
        QMetaObject::invokeMethod(view.root, "forceLayout");
        const qreal bottom = view.root->property("implicitHeight").toReal();
        view.root->setProperty("visibleTop", bottom - 600);
        view.root->setProperty("visibleBottom", bottom);
        view.root->setY(600 - bottom);
    }
    void show(const QString& text)
    {
        blocks.setText(text);
        follow();
        QCoreApplication::processEvents();
    }
    QList<QQuickItem*> builtTexts() const { return QuickViewFixture::visualChildren(view.root, u"replyText"_s); }
    // The built texts in the window, and whether each is drawn.
    QList<QQuickItem*> textsOnScreen(bool* drawn) const
    {
        QList<QQuickItem*> found = builtTexts();
        found.removeIf([](QQuickItem* text) {
            const QRectF rect = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
            return rect.bottom() <= 0 || rect.top() >= 600;
        });
        *drawn = !found.isEmpty() && std::all_of(found.cbegin(), found.cend(), [](QQuickItem* text) { return text->isVisible(); });
        return found;
    }
    // Followed to its end until the pieces there are built and drawn,
    // the last one (the table's end) among them; those pieces.
    QList<QQuickItem*> settled()
    {
        QList<QQuickItem*> texts;
        waitUntil([&] {
            follow();
            QCoreApplication::processEvents();
            bool drawn = false;
            texts = textsOnScreen(&drawn);
            return drawn && texts.last()->property("markdown").toString().endsWith(u"|"_s);
        }, "the last piece built");
        return texts;
    }
};

QTextDocument* documentOf(QQuickItem* text)
{
    return text->property("textDocument").value<QQuickTextDocument*>()->textDocument();
}

// A document's table cells, each with its place, its spans and its text.
QStringList cellsOf(QTextDocument* document)
{
    QStringList cells;
    for (QTextFrame* frame : document->rootFrame()->childFrames()) {
        auto* table = qobject_cast<QTextTable*>(frame);
        for (int row = 0; table && row < table->rows(); ++row) {
            for (int column = 0; column < table->columns(); ++column) {
                const QTextTableCell cell = table->cellAt(row, column);
                cells.append(u"%1,%2 %3x%4 %5"_s.arg(cell.row()).arg(cell.column()).arg(cell.rowSpan())
                                 .arg(cell.columnSpan()).arg(cell.firstCursorPosition().block().text()));
            }
        }
    }
    return cells;
}

// Counts the window's drawn nodes (rectangles, glyph runs, pictures) when
// the frame after update() is synchronised: what the software scene graph
// weighs against each other on every frame.
class DrawnNodeCounter : public QQuickItem {
public:
    explicit DrawnNodeCounter(QQuickItem* parent)
    {
        setFlag(ItemHasContents);
        setParentItem(parent);
    }
    int counted = -1;

    // Counted again in a later frame: in its first the counter's own node
    // is not in the scene yet.
    int countFrames()
    {
        for (int frame = 0; frame < 2; ++frame) {
            counted = -1;
            update();
            waitUntil([&] {
                QCoreApplication::processEvents();
                return counted >= 0;
            }, "a frame drawn");
        }
        return counted;
    }

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override
    {
        QSGNode* root = data->transformNode;
        while (root->parent())
            root = root->parent();
        counted = count(root);
        return old;
    }

private:
    static int count(QSGNode* node)
    {
        int found = node->type() == QSGNode::GeometryNodeType ? 1 : 0;
        for (QSGNode* child = node->firstChild(); child; child = child->nextSibling())
            found += count(child);
        return found;
    }
};

// A table grid that counts the pictures the window has it paint.
class CountingGrid : public TableGrid {
public:
    using TableGrid::TableGrid;
    int painted = 0;
    void paint(QPainter* painter) override
    {
        ++painted;
        TableGrid::paint(painter);
    }
};

}  // namespace

// A table streamed into the reply view: what a delta costs follows the
// delta, not the reply so far, and what is shown is what the whole text
// shows.
class MarkdownViewStreamingTest : public QObject {
    Q_OBJECT

private slots:
    // Per delta a few model rows change, and the pieces' documents take in
    // about the delta: the growing piece is not read whole again, nor laid
    // out at any width but its own.
    void aStreamedTableReadsOnlyWhatEachDeltaAdds()
    {
        const QString text = streamedTable(3000, true);
        // Before the view, which takes its documents along when it goes.
        QSet<QTextDocument*> watched;
        qsizetype added = 0;
        // Layouts at another width than the view's, the piece's own.
        QStringList otherWidths;
        QSet<QTextDocument*> touched;
        StreamedView shown;
        // Counted, not drawn: the window need not paint every delta.
        shown.view.view.hide();
        QSignalSpy changed(&shown.blocks, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(&shown.blocks, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&shown.blocks, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(&shown.blocks, &QAbstractItemModel::modelReset);
        // Cut anywhere in a row, as a stream cuts it.
        const qsizetype delta = 379;
        const qsizetype longestRow = 40;
        for (qsizetype end = delta; end < text.size() + delta; end += delta) {
            changed.clear();
            inserted.clear();
            added = 0;
            touched.clear();
            shown.show(text.left(std::min(end, text.size())));
            int rows = 0;
            for (const QList<QVariant>& change : std::as_const(changed))
                rows += change.at(1).toModelIndex().row() - change.at(0).toModelIndex().row() + 1;
            QVERIFY2(rows <= 2, qPrintable(u"at %1: %2 rows changed"_s.arg(end).arg(rows)));
            QVERIFY(inserted.size() <= 1);
            QVERIFY2(added <= 2 * delta + 4 * longestRow,
                     qPrintable(u"at %1 of %2: %3 characters taken in for a delta of %4"_s.arg(end).arg(text.size()).arg(added).arg(delta)));
            QVERIFY2(touched.size() <= 2, qPrintable(u"at %1: %2 pieces changed"_s.arg(end).arg(touched.size())));
            QVERIFY2(otherWidths.isEmpty(), qPrintable(u"at %1: laid out at %2"_s.arg(end).arg(otherWidths.join(u", "_s))));
            // The pieces built since, watched from the next delta on (a new
            // piece takes in its head and its first rows).
            for (QQuickItem* built : shown.builtTexts()) {
                QTextDocument* document = documentOf(built);
                if (watched.contains(document))
                    continue;
                watched.insert(document);
                connect(document, &QTextDocument::contentsChange, this, [&, document](int, int, int charsAdded) {
                    added += charsAdded;
                    touched.insert(document);
                });
                connect(document->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
                        [&, document] {
                            if (document->textWidth() != shown.view.root->width())
                                otherWidths.append(QString::number(document->textWidth()));
                        });
                connect(document, &QObject::destroyed, this, [&, document] { watched.remove(document); });
            }
        }
        QVERIFY(removed.isEmpty());
        QVERIFY(reset.isEmpty());
        QCOMPARE(shown.blocks.rowCount(), int((3000 + MarkdownBlockModel::kTableRows - 1) / MarkdownBlockModel::kTableRows));
    }

    // A table on screen is drawn as its cells' text and one picture of its
    // borders, however long the table: a border of four rectangles a cell,
    // each weighed against all the others on every frame, held a streamed
    // piece's every step for a tenth of a second and more.
    void aTableIsDrawnAsItsTextAndOneGrid_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("a short table") << streamedTable(4, false);
        QTest::newRow("a whole piece") << streamedTable(int(MarkdownBlockModel::kTableRows) - 1, true);
        QTest::newRow("in a block quote") << u"> "_s + streamedTable(20, false).chopped(1).replace(u"\n"_s, u"\n> "_s);
        QTest::newRow("a long table opened at its end") << streamedTable(3000, true);
    }
    void aTableIsDrawnAsItsTextAndOneGrid()
    {
        QFETCH(QString, text);
        StreamedView shown;
        shown.show(text);
        QVERIFY(QTest::qWaitForWindowExposed(&shown.view.view));
        shown.settled();
        DrawnNodeCounter counter(shown.view.view.contentItem());
        counter.countFrames();
        int cells = 0;
        int grids = 0;
        for (QQuickItem* built : shown.builtTexts()) {
            if (!built->isVisible())
                continue;
            for (QTextFrame* frame : documentOf(built)->rootFrame()->childFrames()) {
                if (auto* table = qobject_cast<QTextTable*>(frame))
                    cells += table->rows() * table->columns();
            }
            ++grids;
        }
        QVERIFY(cells > 0);
        // Its text takes at most a run a cell and one for its bold word; each drawn piece's grid one.
        QVERIFY2(counter.counted <= 2 * cells + grids,
                 qPrintable(u"%1 nodes drawn for %2 cells"_s.arg(counter.counted).arg(cells)));
    }

    // A grid over a text without a table has the window paint no picture
    // for it, shown or not: every block of a reply kept a hidden grid's
    // picture of its size, tens of MiB for a long reply.
    void aGridIsPaintedOnlyOverATable_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("painted");
        QTest::newRow("a paragraph") << u"A paragraph of **bold** words: %1"_s.arg(u"word "_s.repeated(200)) << false;
        QTest::newRow("a list") << u"- one\n- two\n- three"_s << false;
        QTest::newRow("a table") << streamedTable(4, false) << true;
    }
    void aGridIsPaintedOnlyOverATable()
    {
        QFETCH(QString, text);
        QFETCH(bool, painted);
        StreamedView shown;
        shown.show(text);
        QVERIFY(QTest::qWaitForWindowExposed(&shown.view.view));
        const QList<QQuickItem*> texts = shown.builtTexts();
        QCOMPARE(texts.size(), 1);
        // Beside the view's own grid, over the same document.
        auto* grid = new CountingGrid(texts.first());
        grid->setSize(texts.first()->size());
        grid->setDocument(texts.first()->property("textDocument").value<QQuickTextDocument*>());
        DrawnNodeCounter(shown.view.view.contentItem()).countFrames();
        QCOMPARE(grid->painted > 0, painted);
    }

    // A view given a table lays it out as often as one given a paragraph,
    // its borders taken off in the same pass: a table laid out again for
    // its borders added a layout of the whole piece to every piece built.
    void aTableIsLaidOutInOnePassWithItsBordersOff()
    {
        StreamedView shown;
        shown.show(u"A paragraph."_s);
        const QList<QQuickItem*> texts = shown.builtTexts();
        QCOMPARE(texts.size(), 1);
        auto* document = texts.first()->property("textDocument").value<QQuickTextDocument*>();
        int layouts = 0;
        connect(document->textDocument()->documentLayout(), &QAbstractTextDocumentLayout::update, this,
                [&] { ++layouts; });
        const auto layoutsFor = [&](const QString& text) {
            layouts = 0;
            TextLayout::setMarkdown(document, text);
            return layouts;
        };
        const int paragraph = layoutsFor(u"Another paragraph, a little longer."_s);
        QCOMPARE(layoutsFor(streamedTable(20, true)), paragraph);
        auto* table = qobject_cast<QTextTable*>(document->textDocument()->rootFrame()->childFrames().value(0));
        QVERIFY(table);
        QCOMPARE(table->format().borderStyle(), QTextFrameFormat::BorderStyle_None);
    }

    // The grid is drawn where the borders Qt drew were, in the same colour.
    void theGridIsWhereTheBordersWere_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("a table") << streamedTable(12, false);
        QTest::newRow("after a paragraph, in a block quote")
            << u"The results:\n\n> "_s + streamedTable(6, false).chopped(1).replace(u"\n"_s, u"\n> "_s);
        QTest::newRow("cells of more lines") << u"| a | b |\n|---|---|\n| %1 | x |\n| y | z |\n"_s.arg(u"word "_s.repeated(200));
    }
    void theGridIsWhereTheBordersWere()
    {
        QFETCH(QString, text);
        StreamedView withGrid;
        withGrid.show(text);
        StreamedView withBorders;
        withBorders.show(text);
        QVERIFY(QTest::qWaitForWindowExposed(&withGrid.view.view));
        QVERIFY(QTest::qWaitForWindowExposed(&withBorders.view.view));
        withGrid.settled();
        // Read as Qt reads it, its borders left on, the grid drawing nothing.
        for (QQuickItem* built : withBorders.settled())
            documentOf(built)->setMarkdown(built->property("markdown").toString());
        QCOMPARE(withGrid.view.view.grabWindow(), withBorders.view.view.grabWindow());
    }

    // The pieces a stream grew read as the whole text read at once: the
    // same cells, formats and columns, and the same picture, also where a
    // wider row moved the columns of the rows above.
    void aStreamedTableShowsWhatTheWholeTextShows_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("delta");  // 0: a word at a time, as a model streams
        QTest::newRow("columns that keep their widths") << streamedTable(450, true) << 97;
        QTest::newRow("columns that widen") << streamedTable(1200, false) << 331;
        QTest::newRow("after a paragraph, in a block quote")
            << u"The results:\n\n> "_s + streamedTable(250, false).chopped(1).replace(u"\n"_s, u"\n> "_s) << 53;
        QString rows = u"A paragraph before the table.\n\n| Row | Name | Value | Note |\n| --- | --- | --- | --- |\n"_s;
        for (int row = 1; row <= 30; ++row)
            rows += u"| %1 | item-%1 | %2 | note for row %1 |\n"_s.arg(row).arg(row * row);
        QTest::newRow("a word at a time") << rows << 0;
    }
    void aStreamedTableShowsWhatTheWholeTextShows()
    {
        QFETCH(QString, text);
        QFETCH(int, delta);
        StreamedView streamed;
        // Drawn once at its end.
        streamed.view.view.hide();
        // Where a stream cuts the text: every `delta` characters, or after
        // each word with the blank that follows it.
        QList<qsizetype> cuts;
        for (qsizetype end = delta; delta > 0 && end < text.size(); end += delta)
            cuts.append(end);
        for (qsizetype end = text.indexOf(u' '); delta == 0 && end >= 0; end = text.indexOf(u' ', end + 1))
            cuts.append(end + 1);
        cuts.append(text.size());
        for (const qsizetype end : std::as_const(cuts)) {
            streamed.show(text.left(end));
            // Each step's pieces are cut as a fresh read of their text cuts
            // them, a row cut short too.
            for (QQuickItem* built : streamed.builtTexts()) {
                QTextDocument fresh;
                fresh.setMarkdown(built->property("markdown").toString());
                QCOMPARE(cellsOf(documentOf(built)), cellsOf(&fresh));
            }
        }
        streamed.view.view.show();
        StreamedView whole;
        whole.show(text);
        // Both at their end, their band settled.
        const QList<QQuickItem*> streamedTexts = streamed.settled();
        const QList<QQuickItem*> wholeTexts = whole.settled();
        QCOMPARE(streamedTexts.size(), wholeTexts.size());
        for (qsizetype at = 0; at < streamedTexts.size(); ++at) {
            QCOMPARE(streamedTexts.at(at)->property("markdown"), wholeTexts.at(at)->property("markdown"));
            QCOMPARE(documentOf(streamedTexts.at(at))->toHtml(), documentOf(wholeTexts.at(at))->toHtml());
            QCOMPARE(streamedTexts.at(at)->height(), wholeTexts.at(at)->height());
        }
        QCOMPARE(streamed.view.root->height(), whole.view.root->height());
        QCOMPARE(streamed.view.view.grabWindow(), whole.view.view.grabWindow());
    }
};

TOVIMBLE_TEST(MarkdownViewStreamingTest)
#include "MarkdownViewStreamingTest.moc"
