#include "chat/MarkdownBlockModel.h"

#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QQuickTextDocument>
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

}  // namespace

// A table streamed into the reply view: what a delta costs follows the
// delta, not the reply so far, and what is shown is what the whole text
// shows.
class MarkdownViewStreamingTest : public QObject {
    Q_OBJECT

private slots:
    // Per delta a few model rows change, and the pieces' documents take in
    // about the delta: the growing piece is not read whole again.
    void aStreamedTableReadsOnlyWhatEachDeltaAdds()
    {
        const QString text = streamedTable(3000, true);
        // Before the view, which takes its documents along when it goes.
        QSet<QTextDocument*> watched;
        qsizetype added = 0;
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
                connect(document, &QObject::destroyed, this, [&, document] { watched.remove(document); });
            }
        }
        QVERIFY(removed.isEmpty());
        QVERIFY(reset.isEmpty());
        QCOMPARE(shown.blocks.rowCount(), int((3000 + MarkdownBlockModel::kTableRows - 1) / MarkdownBlockModel::kTableRows));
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
        const auto settled = [](StreamedView& shown) {
            QList<QQuickItem*> texts;
            waitUntil([&] {
                shown.follow();
                QCoreApplication::processEvents();
                bool drawn = false;
                texts = shown.textsOnScreen(&drawn);
                return drawn && texts.last()->property("markdown").toString().endsWith(u"|"_s);
            }, "the last piece built");
            return texts;
        };
        const QList<QQuickItem*> streamedTexts = settled(streamed);
        const QList<QQuickItem*> wholeTexts = settled(whole);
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
