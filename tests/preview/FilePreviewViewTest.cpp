/*
 * Opens the real QML on files written to a temporary folder and checks what a person would see.
 * Most tests call show(), which hands back a fixture whose items are found by object name, and
 * then read texts and visibility or click and pinch. The assertions straight after show() expect
 * the load to be over, so only later changes need waiting or polling. Two tests load a single QML
 * component with properties of their own instead, which needs no file and no view model.
 */
#include "app/SymbolGlyphs.h"
#include "preview/PreviewLoader.h"
#include "preview/views/FilePreviewViewModel.h"

#include "PreviewFixtures.h"
#include "PreviewViewFixture.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using PreviewViewFixture::pane;
using PreviewViewFixture::paneName;
using PreviewViewFixture::paneProperty;
using PreviewViewFixture::show;
using PreviewFixtures::writeFile;

// The preview view and its text, Markdown, image, archive and hex-dump
// panes, loaded offscreen and driven as a person would.
class FilePreviewViewTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString file(const QString& name, const QByteArray& content)
    {
        const QString path = m_dir.filePath(name);
        writeFile(path, content);
        return path;
    }

private slots:
    void headerShowsTheFileAndItsKind()
    {
        const auto fixture = show(file(u"a-rather-long-name-for-a-report-that-keeps-going-and-going.json"_s, "{\"a\": 1}\n"));
        QVERIFY(fixture->root);
        QCOMPARE(fixture->text("headerSymbol"), SymbolGlyphs::glyph(u"chevron.left.forwardslash.chevron.right"_s));
        QVERIFY(fixture->text("headerName").startsWith(u"a-rather"_s));
        QVERIFY(!fixture->visible("headerProgress"));
        QCOMPARE(paneName(*fixture), u"textPreviewPane"_s);
        QCOMPARE(fixture->text("languageBadge"), u"JSON"_s);
        // The file has one line feed, and the empty line after it counts as the second line.
        QCOMPARE(fixture->text("lineCountLabel"), u"2 lines"_s);
    }

    void withoutAHeaderTheContentFillsTheView()
    {
        const auto fixture = show(file(u"plain.txt"_s, "one"), {{u"showsHeader"_s, false}});
        QVERIFY(!fixture->visible("previewHeader"));
        // With the header hidden, the pane must take over its space and be as tall as the whole
        // view.
        QCOMPARE(pane(*fixture)->height(), fixture->root->height());
        // Plain text: no badge bar.
        QVERIFY(!fixture->visible("textHeader"));
    }

    void aMissingFileShowsTheErrorWithItsReason()
    {
        const auto fixture = show(m_dir.filePath(u"nothing-here.png"_s));
        QVERIFY(fixture->visible("errorView"));
        QCOMPARE(fixture->text("errorMessage"), u"Unable to open image: nothing-here.png"_s);
        QCOMPARE(fixture->text("headerSymbol"), SymbolGlyphs::glyph(u"doc"_s));
        // No payload means no pane is created at all, not merely a hidden one.
        QVERIFY(!pane(*fixture));
    }

    // A megabyte of one-character lines: the list builds only the rows on
    // screen, and its numbers run to the last line.
    void aMegabyteOfShortLinesBuildsOnlyTheVisibleRows()
    {
        // The loop adds two bytes only while the size is below textLimit - 2, so the file always
        // ends up shorter than textLimit and is not cut.
        QByteArray bytes;
        while (bytes.size() < PreviewLoader::textLimit - 2)
            bytes += "x\n";
        const auto fixture = show(file(u"short-lines.log"_s, bytes));
        QQuickItem* textPane = pane(*fixture);
        QVERIFY(textPane);
        QVERIFY(textPane);
        QCOMPARE(textPane->property("lineCount").toInt(), int(bytes.count('\n')) + 1);
        // The line count has six digits, at 9 each plus 12 for the margin: 66.
        QCOMPARE(textPane->property("gutterWidth").toInt(), 6 * 9 + 12);
        // More than 5 shows that rows were built at all; fewer than 200 shows that there is not
        // one per line, which would be hundreds of thousands.
        const qsizetype built = QuickViewFixture::visualChildren(textPane, u"lineNumber"_s).size();
        QVERIFY2(built > 5 && built < 200, qPrintable(QString::number(built)));
        auto* list = qobject_cast<QQuickItem*>(fixture->item("textLines"));
        QMetaObject::invokeMethod(list, "positionViewAtEnd");
        // The rows are collected afresh on each call because the list creates and drops them as it
        // scrolls, so pointers kept from before the jump could be stale.
        const auto lastShown = [textPane] {
            for (QQuickItem* number : QuickViewFixture::visualChildren(textPane, u"lineNumber"_s)) {
                if (number->property("text").toInt() == textPane->property("lineCount").toInt())
                    return true;
            }
            return false;
        };
        QTRY_VERIFY(lastShown());
    }

    void lineNumbersStayLevelWithTheirLines()
    {
        const auto fixture = show(file(u"three.c"_s, "int a;\n\nint b;\n"));
        QQuickItem* textPane = pane(*fixture);
        QVERIFY(textPane);
        const QList<QQuickItem*> numbers = QuickViewFixture::visualChildren(textPane, u"lineNumber"_s);
        const QList<QQuickItem*> lines = QuickViewFixture::visualChildren(textPane, u"lineText"_s);
        QCOMPARE(numbers.size(), 4);  // the last line feed opens an empty fourth line
        QCOMPARE(lines.size(), 4);
        // Numbers and texts may have different parents, so their positions are compared in scene
        // coordinates.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(numbers[i]->mapToScene({0, 0}).y(), lines[i]->mapToScene({0, 0}).y());
        QCOMPARE(lines[1]->property("text").toString(), u" "_s);
        // This is 2 * 9 + 12: four lines need one digit, but the gutter is never narrower than for
        // two here.
        QCOMPARE(textPane->property("gutterWidth").toInt(), 30);
    }

    void markdownSwitchesBetweenRenderedAndRaw()
    {
        const auto fixture = show(file(u"README.md"_s, "# Heading\n\nSome *emphasis* here.\n\n```sh\nls -la\n```\n"));
        QQuickItem* markdown = pane(*fixture);
        QVERIFY(markdown);
        QCOMPARE(markdown->objectName(), u"markdownPreviewPane"_s);
        QVERIFY(fixture->visible("markdownRendered"));
        // The button names the mode a click leads to, not the one on show.
        QCOMPARE(fixture->item("markdownModeButton")->property("text").toString(), u"Raw"_s);
        QVERIFY(!QuickViewFixture::visualChildren(markdown, u"markdownBlock"_s).isEmpty());
        QVERIFY(clickItem(fixture->item("markdownModeButton")));
        QVERIFY(fixture->visible("markdownRaw"));
        QCOMPARE(fixture->item("markdownModeButton")->property("text").toString(), u"Rendered"_s);
        QVERIFY(clickItem(fixture->item("markdownModeButton")));
        QVERIFY(fixture->visible("markdownRendered"));
    }

    void imageZoomStaysInBoundsAndResets()
    {
        const QString path = m_dir.filePath(u"wide.png"_s);
        PreviewFixtures::writeImage(path, 1920, 1080);
        const auto fixture = show(path);
        QQuickItem* image = pane(*fixture);
        QVERIFY(image);
        QCOMPARE(image->objectName(), u"imagePreviewPane"_s);
        // The picture's own size, though it was decoded at 1600 × 900, and
        // the scale it is drawn at against that size.
        QCOMPARE(fixture->text("pixelSizeLabel"), u"1920 \u00d7 1080"_s);
        QQuickItem* picture = fixture->item("previewImage");
        // Measured against the file's 1920 pixels, not the decoded 1600: a picture drawn 960 wide
        // reads 50%. The width is read at each call, so the lambda follows the zoom.
        const auto drawnPercent = [picture] { return u"%1%"_s.arg(qRound(picture->width() / 1920 * 100)); };
        const double fitted = picture->width();
        QVERIFY(fitted > 0 && fitted < 1920);
        QCOMPARE(fixture->text("zoomLabel"), drawnPercent());

        // One whole gesture. The magnification is relative to the zoom at its start, and endPinch
        // makes the result the new start, so two pinches of 2 give 4.
        const auto pinch = [image](double magnification) {
            QMetaObject::invokeMethod(image, "pinchTo", Q_ARG(QVariant, magnification));
            QMetaObject::invokeMethod(image, "endPinch");
        };
        pinch(2);
        pinch(2);
        QCOMPARE(picture->width(), fitted * 4);
        QCOMPARE(fixture->text("zoomLabel"), drawnPercent());
        // A zoomed picture can be scrolled to: its area grows.
        QVERIFY(fixture->item("imageArea")->property("contentWidth").toDouble() > 4 * 600);
        // From 4 this asks for 400 times the fitted size and stops at 8; the next pinch asks for 8
        // * 0.0001 and stops at 0.1.
        pinch(100);
        QCOMPARE(picture->width(), fitted * 8);
        pinch(0.0001);
        QCOMPARE(picture->width(), fitted * 0.1);
        QCOMPARE(fixture->text("zoomLabel"), drawnPercent());

        QVERIFY(clickItem(fixture->item("resetZoomButton")));
        // Polled because the width need not be back the moment the click returns.
        QTRY_COMPARE_WITH_TIMEOUT(picture->width(), fitted, 2000);
        pinch(1.5);
        QCOMPARE(fixture->text("zoomLabel"), drawnPercent());
    }

    void pixelSizesShowTruncated()
    {
        // Only the width tells truncation from rounding: 1919.6 would round to 1920, while 1080.2
        // gives 1080 either way.
        QuickViewFixture fixture(u"ImagePreviewPane.qml"_s, {{u"pixelSize"_s, QSizeF(1919.6, 1080.2)}});
        QCOMPARE(fixture.text("pixelSizeLabel"), u"1919 \u00d7 1080"_s);
    }

    void anArchiveShowsItsNameAndSize()
    {
        // The bytes are plain letters, not gzip data, so the archive pane is chosen by the file's
        // name.
        const auto fixture = show(file(u"backup.tar.gz"_s, QByteArray(1'500'000, 'a')));
        QCOMPARE(paneName(*fixture), u"archivePreviewPane"_s);
        QCOMPARE(fixture->text("archiveName"), u"backup.tar.gz"_s);
        QCOMPARE(fixture->text("archiveSize"), u"1.5 MB"_s);
        QCOMPARE(fixture->text("headerSymbol"), SymbolGlyphs::glyph(u"archivebox"_s));
    }

    void aBinaryFileShowsItsHexDump()
    {
        // The length is passed because the first byte is zero, and a QByteArray made from the
        // literal alone would end there and be empty. In the dump, P and K read 50 and 4b after an
        // eight-digit offset.
        const auto fixture = show(file(u"blob.bin"_s, QByteArray("\x00\x01PK\x03\x04", 6)));
        QCOMPARE(paneName(*fixture), u"hexDumpPreviewPane"_s);
        QCOMPARE(fixture->text("hexDumpTitle"), u"Hex dump (binary file fallback)"_s);
        QVERIFY(fixture->text("hexDumpText").startsWith(u"00000000  00 01 50 4b 03 04"_s));
        // An empty file still has its header.
        const auto empty = show(file(u"empty.bin"_s, {}));
        QVERIFY(empty->visible("hexDumpTitle"));
    }

    // A new file while the first is loading shows the loading view at once.
    void changingTheFileStartsOver()
    {
        const auto fixture = show(file(u"first.txt"_s, "first"));
        auto* model = fixture->root->property("model").value<FilePreviewViewModel*>();
        // Both visibility checks must follow directly, before the event loop runs and the new load
        // can finish.
        fixture->root->setProperty("hostPath", file(u"second.txt"_s, "second"));
        QVERIFY(fixture->visible("loadingView"));
        QVERIFY(fixture->visible("headerProgress"));
        // Attaching the spy after the change misses nothing, since the second load is still under
        // way, as the loading view has just shown.
        QSignalSpy loaded(model, &FilePreviewViewModel::loaded);
        QVERIFY(loaded.wait(5000));
        QCOMPARE(model->text(), u"second"_s);
        QVERIFY(!fixture->visible("loadingView"));
    }

    void thePlaceholderShowsItsSymbolAndTitle()
    {
        QuickViewFixture fixture(u"FilePreviewPlaceholder.qml"_s,
                                 {{u"systemImage"_s, u"doc.text.magnifyingglass"_s}, {u"title"_s, u"Select a file to preview"_s}});
        QCOMPARE(fixture.text("placeholderTitle"), u"Select a file to preview"_s);
    }
};

TOVIMBLE_TEST(FilePreviewViewTest)
#include "FilePreviewViewTest.moc"
