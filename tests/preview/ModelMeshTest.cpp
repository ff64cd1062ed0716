/*
 * Feeds small models, written out as bytes, to ModelMesh::fromBytes() together with a file
 * extension that selects the reader. A table pairs each input with a triangle count or, for a
 * refusal, the exact reason, and one test function runs once per row. A separate test builds a
 * binary file that ends too early.
 */
#include "preview/ModelMesh.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

// The model readers: what makes triangles, and what is refused with a
// reason rather than drawn wrong.
class ModelMeshTest : public QObject {
    Q_OBJECT

private slots:
    void readsWhatItCanAndRefusesTheRest_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("triangles");  // 0: refused
        QTest::addColumn<QString>("error");
        // A face of four corners is split into two triangles that share its first corner.
        QTest::newRow("obj quad fanned") << u"obj"_s << QByteArray("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n") << 2 << QString();
        // Negative indexes count back from the latest vertex, so with three vertices -3 is the
        // first and -1 the last. The part after the slashes names a normal.
        QTest::newRow("obj slashes and negative indexes")
            << u"obj"_s << QByteArray("v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf -3//1 -2//1 -1//1\n") << 1 << QString();
        QTest::newRow("obj face past its vertices") << u"obj"_s << QByteArray("v 0 0 0\nf 1 2 3\n") << 0
                                                    << u"a face that names a missing vertex"_s;
        QTest::newRow("obj words") << u"obj"_s << QByteArray("v a b c\n") << 0 << u"a vertex that is not a number"_s;
        QTest::newRow("obj without faces") << u"obj"_s << QByteArray("v 0 0 0\n") << 0 << u"no triangles"_s;
        QTest::newRow("stl text") << u"stl"_s << QByteArray("solid\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                                             "vertex 0 1 0\nendloop\nendfacet\nendsolid\n") << 1 << QString();
        QTest::newRow("stl neither") << u"stl"_s << QByteArray("hello") << 0 << u"neither text nor binary STL"_s;
        QTest::newRow("ply face past its vertices")
            << u"ply"_s << QByteArray("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                                      "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n3 0 1 2\n")
            << 0 << u"a face that names a missing vertex"_s;
        // The header holds no elements, so the refusal comes from the format line alone.
        QTest::newRow("ply big endian") << u"ply"_s << QByteArray("ply\nformat binary_big_endian 1.0\nend_header\n") << 0
                                        << u"a PLY encoding this reader does not take"_s;
        QTest::newRow("collada") << u"dae"_s << QByteArray("<COLLADA/>") << 0 << u"no reader for .dae files"_s;
    }
    void readsWhatItCanAndRefusesTheRest()
    {
        QFETCH(QString, extension);
        QFETCH(QByteArray, bytes);
        QFETCH(int, triangles);
        QFETCH(QString, error);
        QString why;
        const std::optional<ModelMesh> mesh = ModelMesh::fromBytes(bytes, extension, &why);
        if (triangles == 0) {
            QVERIFY(!mesh);
            QCOMPARE(why, error);
            return;
        }
        QVERIFY2(mesh, qPrintable(why));
        QCOMPARE(mesh->triangleCount, triangles);
        // Triangles do not share vertices: each has three of its own, at stride values apiece, so
        // the quad's four corners become 2 * 3 = 6 vertices.
        QCOMPARE(mesh->vertices.size(), qsizetype(triangles) * 3 * ModelMesh::stride);
    }

    // A binary PLY whose faces run past the end of the file is refused, not
    // read beyond it.
    void aCutBinaryPlyIsRefused()
    {
        QByteArray bytes("ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                         "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n");
        // Three complete vertices of three 4-byte floats, 36 bytes, so the vertex part is whole
        // and only the face part can fail.
        bytes.append(QByteArray(3 * 12, '\0'));
        // The face's count byte promises three 4-byte indexes, 12 bytes, of which 4 follow. A
        // reader has to compare this count with the bytes left before it reads the indexes.
        bytes.append(char(3));
        bytes.append(QByteArray(4, '\0'));  // one index of three
        QString why;
        QVERIFY(!ModelMesh::fromBytes(bytes, u"ply"_s, &why));
        QCOMPARE(why, u"the file ends inside its faces"_s);
    }
};

TOVIMBLE_TEST(ModelMeshTest)
#include "ModelMeshTest.moc"
