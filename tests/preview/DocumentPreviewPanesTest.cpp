/*
 * Opens PDF and 3D files in the preview view and reads the outcome from properties of the pane and
 * from the texts on show. A test writes its file into a temporary folder, calls show() for a
 * fixture, and polls the pane until "ready" or "loadFailed" is set, because loading goes on after
 * show() returns. The contents are built here, small enough that page count, centre and camera
 * distance can be worked out by hand.
 */
#include "preview/views/FilePreviewViewModel.h"

#include "PreviewFixtures.h"
#include "PreviewViewFixture.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVector3D>

using namespace Qt::StringLiterals;
using PreviewViewFixture::pane;
using PreviewViewFixture::paneName;
using PreviewViewFixture::paneProperty;
using PreviewViewFixture::show;
using PreviewFixtures::writeFile;

namespace {

// A cube two units wide, one high and one deep about the origin.
QByteArray boxObj()
{
    QByteArray obj = "o box\n";
    // The bits of i pick the corner: bit 0 the sign of x, bit 1 of y, bit 2 of z. For i = 5 the
    // line is "v 1 -0.5 0.5". OBJ counts vertices from 1, so that corner is number 6 in the faces
    // below.
    for (int i = 0; i < 8; ++i)
        obj += QByteArray("v ") + (i & 1 ? "1" : "-1") + (i & 2 ? " 0.5" : " -0.5") + (i & 4 ? " 0.5\n" : " -0.5\n");
    // Four-cornered faces, which the reader has to split into triangles. "2 6 8 4", for example,
    // is the side at x = 1.
    for (const char* face : {"1 2 4 3", "5 7 8 6", "1 5 6 2", "3 4 8 7", "1 3 7 5", "2 6 8 4"})
        obj += QByteArray("f ") + face + "\n";
    return obj;
}

// "solid" at the start, as some binary files have: the size decides.
QByteArray binaryStl()
{
    QByteArray bytes("solid but binary");
    // A binary STL has an 80-byte header, a 4-byte count and 50 bytes for each triangle, here 80 +
    // 4 + 50 = 134. A file whose length fits its count can be told from a text file that starts
    // with "solid".
    bytes.resize(80, ' ');
    const quint32 count = 1;
    bytes.append(reinterpret_cast<const char*>(&count), 4);
    // The normal comes first, then the corners (0, 0, 0), (1, 0, 0) and (0, 1, 0).
    const float record[12] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};
    bytes.append(reinterpret_cast<const char*>(record), sizeof(record));
    // The attribute field that ends each record; without it the length would not fit the count.
    bytes.append(2, '\0');
    return bytes;
}

QByteArray triangleStl()
{
    return "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 3 0 0\nvertex 0 3 0\nendloop\nendfacet\nendsolid t\n";
}

} // namespace

// The PDF and 3D panes: pages shown, models framed by their camera, and
// the notice for a file they cannot open.
class DocumentPreviewPanesTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // Three pages written by Qt's PDF writer.
    void aPdfShowsItsPages()
    {
        const QString pdf = m_dir.filePath(u"report.pdf"_s);
        {
            // The scope ends the painter and then the writer, which completes the file. It must
            // close before show() reads the PDF.
            QPdfWriter writer(pdf);
            writer.setPageSize(QPageSize(QPageSize::A5));
            QPainter painter(&writer);
            for (int page = 1; page <= 3; ++page) {
                // The writer starts with a page already open, so a break before the first one
                // would make four pages.
                if (page > 1)
                    writer.newPage();
                painter.setFont(QFont(u"DejaVu Sans"_s, 24));
                painter.drawText(QRect(200, 200, 3000, 600), u"Page %1"_s.arg(page));
            }
        }
        const auto fixture = show(pdf);
        QQuickItem* pdfPane = pane(*fixture);
        QVERIFY(pdfPane);
        QCOMPARE(pdfPane->objectName(), u"pdfPreviewPane"_s);
        // The page count below is only known once the document has loaded.
        QTRY_VERIFY_WITH_TIMEOUT(pdfPane->property("ready").toBool(), 10000);
        QObject* document = pdfPane->property("document").value<QObject*>();
        QCOMPARE(document->property("pageCount").toInt(), 3);
        QVERIFY(fixture->visible("pdfPages"));
        QVERIFY(!pdfPane->property("loadFailed").toBool());
        // The first page is drawn at the list's width, on a worker.
        QQuickItem* page = fixture->item("pdfPage");
        QVERIFY(page);
        QTRY_VERIFY_WITH_TIMEOUT(page->property("rendered").toBool(), 10000);
        QCOMPARE(int(page->property("image").value<QImage>().width()), int(page->width()));
        PreviewFixtures::saveShot(fixture->view, pdf);
    }

    void notAPdfSaysSo_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("text") << QByteArray("just some words, not a document");
        // Begins and ends like a PDF but holds no objects or pages, so a look at the first bytes
        // would let it through.
        QTest::newRow("header only") << QByteArray("%PDF-1.4\n%%EOF\n");
    }
    void notAPdfSaysSo()
    {
        QFETCH(QByteArray, content);
        const QString pdf = m_dir.filePath(u"fake.pdf"_s);
        writeFile(pdf, content);
        const auto fixture = show(pdf);
        QQuickItem* pdfPane = pane(*fixture);
        QVERIFY(pdfPane);
        QTRY_VERIFY_WITH_TIMEOUT(pdfPane->property("loadFailed").toBool(), 10000);
        QCOMPARE(fixture->text("failureMessage"), u"Could not open PDF"_s);
        QCOMPARE(fixture->text("failureFileName"), u"fake.pdf"_s);
    }

    // A 2 x 1 x 1 box about the origin gets its camera 2.5 sizes out along z.
    void aModelIsFramedByItsCamera_data()
    {
        // The size is the longest side of the bounding box and the centre is its middle, not the
        // mean of the corners. The triangle with legs of 3 has its centre at (1.5, 1.5, 0) and its
        // camera at 3 x 2.5 = 7.5; the 4 by 2 square gets 4 x 2.5 = 10.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QVector3D>("centre");
        QTest::addColumn<double>("distance");
        QTest::newRow("obj box") << u"box.obj"_s << boxObj() << QVector3D(0, 0, 0) << 5.0;
        QTest::newRow("stl triangle") << u"triangle.stl"_s << triangleStl() << QVector3D(1.5, 1.5, 0) << 7.5;
        QTest::newRow("binary stl") << u"binary.stl"_s << binaryStl() << QVector3D(0.5, 0.5, 0) << 2.5;
        QTest::newRow("ply square") << u"square.ply"_s
                                    << QByteArray("ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                                                  "property float z\nelement face 1\nproperty list uchar int vertex_indices\n"
                                                  "end_header\n0 0 0\n4 0 0\n4 2 0\n0 2 0\n4 0 1 2 3\n")
                                    << QVector3D(2, 1, 0) << 10.0;
    }
    void aModelIsFramedByItsCamera()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QVector3D, centre);
        QFETCH(double, distance);
        writeFile(m_dir.filePath(name), content);
        const auto fixture = show(m_dir.filePath(name));
        QQuickItem* modelPane = pane(*fixture);
        QVERIFY(modelPane);
        QVERIFY(modelPane);
        // Waits for either outcome, so that a failed load ends the wait at once and the next check
        // can print the reader's reason instead of a bare timeout.
        QTRY_VERIFY_WITH_TIMEOUT(modelPane->property("ready").toBool() || modelPane->property("loadFailed").toBool(), 10000);
        QVERIFY2(modelPane->property("ready").toBool(),
                 qPrintable(modelPane->property("geometry").value<QObject*>()->property("errorString").toString()));
        // QVector3D compares exactly here. That works because the expected centres are whole
        // numbers and halves, which a float holds without rounding.
        QCOMPARE(modelPane->property("centre").value<QVector3D>(), centre);
        QObject* camera = modelPane->property("camera").value<QObject*>();
        QCOMPARE(camera->property("z").toDouble(), distance);
        // The tests draw with the software renderer, which draws no 3D
        // scene: the pane says so rather than stay blank.
        QVERIFY(!modelPane->property("drawable").toBool());
        QTRY_VERIFY(fixture->item("modelNotDrawn") && fixture->item("modelNotDrawn")->isVisible());
        PreviewFixtures::saveShot(fixture->view, name);
    }

    // Two different outcomes: a format that has a reader but cannot be parsed sets loadFailed and
    // shows the failure notice, while a format without a reader gets the placeholder and does not
    // count as a failed load.
    void modelsThatCannotBeShownSayWhy()
    {
        writeFile(m_dir.filePath(u"garbage.obj"_s), "this is not a model at all\n\x01\x02");
        const auto broken = show(m_dir.filePath(u"garbage.obj"_s));
        QTRY_VERIFY_WITH_TIMEOUT(paneProperty(*broken, "loadFailed").toBool(), 10000);
        QCOMPARE(broken->text("failureMessage"), u"Could not open 3D model"_s);

        // USDZ, SceneKit and COLLADA files have no reader here.
        for (const QString& name : {u"scene.usdz"_s, u"scene.scn"_s, u"scene.dae"_s}) {
            // The three files have the same content, so only the extension can decide what is
            // shown.
            writeFile(m_dir.filePath(name), "PK\x03\x04");
            const auto unsupported = show(m_dir.filePath(name));
            QVERIFY(unsupported->visible("filePreviewPlaceholder"));
            // section() takes what follows the first dot, so "scene.usdz" has to be announced as
            // "USDZ".
            QCOMPARE(unsupported->text("placeholderTitle"),
                     u"Tovimble cannot preview %1 files here"_s.arg(name.section(u'.', 1).toUpper()));
            QVERIFY(!paneProperty(*unsupported, "loadFailed").toBool());
            PreviewFixtures::saveShot(unsupported->view, name);
        }
    }
};

TOVIMBLE_TEST(DocumentPreviewPanesTest)
#include "DocumentPreviewPanesTest.moc"
