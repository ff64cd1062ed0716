/*
 * Turns the bytes of an OBJ, STL or PLY file into one flat list of triangles with a normal per
 * face and the bounds of the whole. ModelMesh::read loads the file and fromBytes picks the reader
 * by extension. Each reader feeds corners to a MeshBuilder of its own, which drops unusable
 * triangles, watches the limit and makes the mesh in finish. A reader that gives up writes its
 * reason to error and returns nothing, so a mesh is never handed out after a reported failure.
 */
#include "preview/ModelMesh.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cmath>
#include <cstring>
#include <limits>

using namespace Qt::StringLiterals;

namespace {

// Collects the triangles of one file. OBJ and PLY fill positions first and add faces by index
// through polygon; STL carries its corners in place and calls triangle directly.
struct MeshBuilder {
    QList<QVector3D> positions;
    QByteArray out;
    int triangles = 0;
    bool tooMany = false;
    // The bounds start inside out, so the first corner replaces both. The upper one needs
    // lowest(), because min() of a float is the smallest positive value and would be wrong for a
    // model that lies wholly below zero.
    QVector3D low{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    QVector3D high{std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()};

    static bool finite(const QVector3D& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }

    // A triangle with a NaN or infinite corner is left out without an error, since it would spoil
    // the bounds, and it does not count towards the limit. Past the limit nothing more is stored;
    // the flag makes finish refuse the whole model.
    void triangle(const QVector3D& a, const QVector3D& b, const QVector3D& c)
    {
        if (!finite(a) || !finite(b) || !finite(c))
            return;
        if (triangles >= ModelMesh::triangleLimit) {
            tooMany = true;
            return;
        }
        // The normal comes from the order of the corners, and any normal in the file is ignored.
        // Corners on one line give a zero vector.
        const QVector3D normal = QVector3D::normal(a, b, c);
        for (const QVector3D& v : {a, b, c}) {
            // Six floats make 24 bytes a corner and 72 a triangle, in the byte order of the
            // machine. This layout must match ModelMesh::stride.
            const float values[6] = {v.x(), v.y(), v.z(), normal.x(), normal.y(), normal.z()};
            out.append(reinterpret_cast<const char*>(values), sizeof(values));
            low = QVector3D(std::min(low.x(), v.x()), std::min(low.y(), v.y()), std::min(low.z(), v.z()));
            high = QVector3D(std::max(high.x(), v.x()), std::max(high.y(), v.y()), std::max(high.z(), v.z()));
        }
        ++triangles;
    }
    // A polygon of position indexes, fanned into triangles.
    bool polygon(const QList<qint64>& indexes)
    {
        // Every index is checked before the first triangle is added, so a bad face leaves nothing
        // behind.
        for (qint64 index : indexes) {
            if (index < 0 || index >= positions.size())
                return false;
        }
        // Corners 0 1 2 3 become the triangles 0 1 2 and 0 2 3. A face with fewer than three
        // corners adds none and is still accepted. The fan covers the outline correctly when the
        // polygon is convex.
        for (qsizetype i = 2; i < indexes.size(); ++i)
            triangle(positions[indexes[0]], positions[indexes[i - 1]], positions[indexes[i]]);
        return true;
    }
    // Moves the vertex bytes out, so it is called once, as the last step. The limit is tested
    // before emptiness, and error is written only when nothing is returned.
    std::optional<ModelMesh> finish(QString* error)
    {
        if (tooMany) {
            *error = u"more than %1 triangles"_s.arg(ModelMesh::triangleLimit);
            return std::nullopt;
        }
        if (triangles == 0) {
            *error = u"no triangles"_s;
            return std::nullopt;
        }
        ModelMesh mesh;
        mesh.vertices = std::move(out);
        mesh.triangleCount = triangles;
        mesh.minimum = low;
        mesh.maximum = high;
        return mesh;
    }
};

// Goes through the text once and resolves each face against the vertices read so far, so a face
// cannot name a vertex that comes later. Lines other than vertices and faces are passed over.
std::optional<ModelMesh> readObj(const QByteArray& bytes, QString* error)
{
    MeshBuilder builder;
    for (const QByteArray& rawLine : bytes.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        // The blank after the letter keeps "vn" and "vt" lines from being taken for positions.
        if (line.startsWith("v ") || line.startsWith("v\t")) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            // The keyword is a part too, so three coordinates need four parts. Further values on
            // the line are ignored.
            if (parts.size() < 4) {
                *error = u"a vertex without three coordinates"_s;
                return std::nullopt;
            }
            bool okX = false, okY = false, okZ = false;
            builder.positions.append(QVector3D(parts[1].toFloat(&okX), parts[2].toFloat(&okY), parts[3].toFloat(&okZ)));
            if (!okX || !okY || !okZ) {
                *error = u"a vertex that is not a number"_s;
                return std::nullopt;
            }
        } else if (line.startsWith("f ") || line.startsWith("f\t")) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            QList<qint64> indexes;
            for (qsizetype i = 1; i < parts.size(); ++i) {
                bool ok = false;
                // Only the position before the first slash is used: "7/2/5" gives 7. OBJ counts
                // from 1, so 1 becomes 0 below, and 0 itself names nothing. With 8 vertices read,
                // -1 becomes 7. An index still out of range after this is caught by polygon.
                qint64 index = parts[i].split('/').first().toLongLong(&ok);
                if (!ok || index == 0) {
                    *error = u"a face that names no vertex"_s;
                    return std::nullopt;
                }
                // Negative indexes count back from the last vertex.
                indexes.append(index > 0 ? index - 1 : builder.positions.size() + index);
            }
            if (!builder.polygon(indexes)) {
                *error = u"a face that names a missing vertex"_s;
                return std::nullopt;
            }
        }
    }
    return builder.finish(error);
}

// Tries the binary form first and falls back to text when the size does not fit.
std::optional<ModelMesh> readStl(const QByteArray& bytes, QString* error)
{
    MeshBuilder builder;
    // Binary: an 80-byte header, a count, 50 bytes a triangle. Some binary
    // files begin with "solid" too: the size decides.
    if (bytes.size() >= 84) {
        quint32 count = 0;
        std::memcpy(&count, bytes.constData() + 80, 4);
        // The size must match exactly: two triangles make 84 + 2 × 50 = 184 bytes. The sum is done
        // in 64 bits because a count taken from arbitrary text can be huge.
        if (qint64(bytes.size()) == 84 + qint64(count) * 50) {
            for (quint32 t = 0; t < count; ++t) {
                // Skips the 12 bytes of the stored normal; the two bytes after the nine floats are
                // not read either. The copy is needed because records are not aligned for floats:
                // the second one's corners begin at byte 146.
                const char* record = bytes.constData() + 84 + qint64(t) * 50 + 12;
                float v[9];
                std::memcpy(v, record, sizeof(v));
                builder.triangle({v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]});
            }
            return builder.finish(error);
        }
    }
    if (!bytes.trimmed().startsWith("solid")) {
        *error = u"neither text nor binary STL"_s;
        return std::nullopt;
    }
    QList<QVector3D> facet;
    for (const QByteArray& rawLine : bytes.split('\n')) {
        const QList<QByteArray> parts = rawLine.simplified().split(' ');
        if (parts.first() == "vertex" && parts.size() >= 4) {
            facet.append(QVector3D(parts[1].toFloat(), parts[2].toFloat(), parts[3].toFloat()));
        } else if (parts.first() == "endloop") {
            // The corners gathered since the last loop are fanned like a polygon, so a loop of
            // more than three is taken as well. Clearing the list afterwards keeps one facet's
            // corners out of the next.
            for (qsizetype i = 2; i < facet.size(); ++i)
                builder.triangle(facet[0], facet[i - 1], facet[i]);
            facet.clear();
        }
    }
    return builder.finish(error);
}

// PLY with vertex x, y, z and faces as index lists; text or binary
// little-endian.
std::optional<ModelMesh> readPly(const QByteArray& bytes, QString* error)
{
    const qsizetype headerEnd = bytes.indexOf("end_header");
    if (!bytes.startsWith("ply") || headerEnd < 0) {
        *error = u"no PLY header"_s;
        return std::nullopt;
    }
    // The body starts after the line break that ends the header line, so a carriage return before
    // it is skipped too.
    const qsizetype bodyStart = bytes.indexOf('\n', headerEnd) + 1;
    bool binary = false;
    qint64 vertexCount = 0, faceCount = 0;
    struct Property {
        QByteArray type;
        QByteArray name;
        QByteArray countType;  // list properties
    };
    QList<Property> vertexProperties;
    Property faceList;
    // Remembers which element the header is describing, since a property line belongs to the
    // element line above it.
    QByteArray element;
    for (const QByteArray& rawLine : bytes.left(headerEnd).split('\n')) {
        const QList<QByteArray> parts = rawLine.simplified().split(' ');
        if (parts.first() == "format" && parts.size() >= 2) {
            if (parts[1] == "binary_little_endian")
                binary = true;
            else if (parts[1] != "ascii") {
                *error = u"a PLY encoding this reader does not take"_s;
                return std::nullopt;
            }
        } else if (parts.first() == "element" && parts.size() >= 3) {
            element = parts[1];
            if (element == "vertex")
                vertexCount = parts[2].toLongLong();
            else if (element == "face")
                faceCount = parts[2].toLongLong();
        } else if (parts.first() == "property" && element == "vertex" && parts.size() >= 3) {
            // Properties that are not used, such as colours, are kept as well: their order and
            // size tell where x, y and z lie in each vertex.
            vertexProperties.append({parts[1], parts[2], {}});
        } else if (parts.first() == "property" && element == "face" && parts.size() >= 5 && parts[1] == "list") {
            // In "property list uchar int vertex_indices" the count type is uchar and the index
            // type int, hence the order of the parts here.
            faceList = {parts[3], parts[4], parts[2]};
        }
    }
    // Counts are bounded before any loop relies on them. Up to 12,000,000 vertices pass, three for
    // each of the 4,000,000 triangles allowed.
    if (vertexCount <= 0 || faceCount <= 0 || vertexCount > 3 * ModelMesh::triangleLimit || faceCount > ModelMesh::triangleLimit) {
        *error = u"no vertices or faces"_s;
        return std::nullopt;
    }
    MeshBuilder builder;
    // Types not named here, among them int, uint and float, take four bytes. The sizes must agree
    // with what valueAt reads, or every later offset would be off.
    const auto sizeOf = [](const QByteArray& type) -> int {
        if (type == "char" || type == "uchar" || type == "int8" || type == "uint8") return 1;
        if (type == "short" || type == "ushort" || type == "int16" || type == "uint16") return 2;
        if (type == "double" || type == "float64") return 8;
        return 4;
    };
    // Each value is widened to double, which holds every 32-bit integer exactly, so one function
    // serves coordinates, counts and indexes. The copies are needed because values in the body may
    // lie at any offset.
    const auto valueAt = [](const char* at, const QByteArray& type) -> double {
        if (type == "char" || type == "int8") return double(*reinterpret_cast<const qint8*>(at));
        if (type == "uchar" || type == "uint8") return double(*reinterpret_cast<const quint8*>(at));
        if (type == "short" || type == "int16") { qint16 v; std::memcpy(&v, at, 2); return v; }
        if (type == "ushort" || type == "uint16") { quint16 v; std::memcpy(&v, at, 2); return v; }
        if (type == "int" || type == "int32") { qint32 v; std::memcpy(&v, at, 4); return v; }
        if (type == "uint" || type == "uint32") { quint32 v; std::memcpy(&v, at, 4); return v; }
        if (type == "double" || type == "float64") { double v; std::memcpy(&v, at, 8); return v; }
        float v; std::memcpy(&v, at, 4); return v;
    };
    if (binary) {
        qsizetype at = bodyStart;
        for (qint64 v = 0; v < vertexCount; ++v) {
            double xyz[3] = {0, 0, 0};
            // Each property moves the offset on, whether it is used or not. Three floats and three
            // uchar colours make 15 bytes a vertex.
            for (const Property& property : std::as_const(vertexProperties)) {
                const int size = sizeOf(property.type);
                if (at + size > bytes.size()) {
                    *error = u"the file ends inside its vertices"_s;
                    return std::nullopt;
                }
                const double value = valueAt(bytes.constData() + at, property.type);
                if (property.name == "x") xyz[0] = value;
                if (property.name == "y") xyz[1] = value;
                if (property.name == "z") xyz[2] = value;
                at += size;
            }
            builder.positions.append(QVector3D(float(xyz[0]), float(xyz[1]), float(xyz[2])));
        }
        for (qint64 f = 0; f < faceCount; ++f) {
            // A face is a count followed by that many indexes: with uchar and int, a quad takes 1
            // + 4 × 4 = 17 bytes.
            const int countSize = sizeOf(faceList.countType);
            const int indexSize = sizeOf(faceList.type);
            if (at + countSize > bytes.size()) {
                *error = u"the file ends inside its faces"_s;
                return std::nullopt;
            }
            const qint64 count = qint64(valueAt(bytes.constData() + at, faceList.countType));
            at += countSize;
            if (count < 0 || at + count * indexSize > bytes.size()) {
                *error = u"the file ends inside its faces"_s;
                return std::nullopt;
            }
            QList<qint64> indexes;
            for (qint64 i = 0; i < count; ++i, at += indexSize)
                indexes.append(qint64(valueAt(bytes.constData() + at, faceList.type)));
            if (!builder.polygon(indexes)) {
                *error = u"a face that names a missing vertex"_s;
                return std::nullopt;
            }
        }
        return builder.finish(error);
    }
    // In the text form each vertex and each face has a line of its own, and line runs on from the
    // vertices into the faces.
    const QList<QByteArray> lines = bytes.mid(bodyStart).split('\n');
    qsizetype line = 0;
    for (qint64 v = 0; v < vertexCount; ++v, ++line) {
        if (line >= lines.size()) {
            *error = u"the file ends inside its vertices"_s;
            return std::nullopt;
        }
        const QList<QByteArray> parts = lines[line].simplified().split(' ');
        double xyz[3] = {0, 0, 0};
        // Values are matched to the header's properties by position. A coordinate that is not
        // given stays 0.
        for (qsizetype p = 0; p < vertexProperties.size() && p < parts.size(); ++p) {
            const QByteArray& name = vertexProperties[p].name;
            if (name == "x") xyz[0] = parts[p].toDouble();
            if (name == "y") xyz[1] = parts[p].toDouble();
            if (name == "z") xyz[2] = parts[p].toDouble();
        }
        builder.positions.append(QVector3D(float(xyz[0]), float(xyz[1]), float(xyz[2])));
    }
    for (qint64 f = 0; f < faceCount && line < lines.size(); ++f, ++line) {
        const QList<QByteArray> parts = lines[line].simplified().split(' ');
        QList<qint64> indexes;
        // The first number says how many indexes follow: "4 0 1 2 3" gives 0 to 3, and anything
        // after them on the line is ignored. PLY counts from 0, so nothing is subtracted.
        for (qsizetype i = 1; i < parts.size() && i <= parts.first().toLongLong(); ++i)
            indexes.append(parts[i].toLongLong());
        if (!builder.polygon(indexes)) {
            *error = u"a face that names a missing vertex"_s;
            return std::nullopt;
        }
    }
    return builder.finish(error);
}

} // namespace

// Must name the same extensions as fromBytes. The comparison is case-sensitive.
bool ModelMesh::canRead(const QString& extension)
{
    return extension == u"obj" || extension == u"stl" || extension == u"ply";
}

std::optional<ModelMesh> ModelMesh::fromBytes(const QByteArray& bytes, const QString& extension, QString* error)
{
    if (extension == u"obj")
        return readObj(bytes, error);
    if (extension == u"stl")
        return readStl(bytes, error);
    if (extension == u"ply")
        return readPly(bytes, error);
    *error = u"no reader for .%1 files"_s.arg(extension);
    return std::nullopt;
}

std::optional<ModelMesh> ModelMesh::read(const QString& path, QString* error)
{
    QFile file(path);
    // A model of more than the triangle limit would not be taken anyway.
    constexpr qint64 byteLimit = qint64(512) << 20;
    // When the open fails the size is not asked for, so isOpen tells the two reasons apart. The
    // size is checked before readAll takes the whole file into memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > byteLimit) {
        *error = file.isOpen() ? u"larger than 512 MiB"_s : file.errorString();
        return std::nullopt;
    }
    // The suffix is lowered because fromBytes compares it exactly.
    return fromBytes(file.readAll(), QFileInfo(path).suffix().toLower(), error);
}
