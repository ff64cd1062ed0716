#pragma once

#include <QByteArray>
#include <QString>
#include <QVector3D>

#include <optional>

// A 3D model file read into one triangle list for the preview: positions
// and flat normals, interleaved (six floats a vertex), with its bounds.
// Reads Wavefront OBJ, STL (text and binary) and PLY (text and binary
// little-endian); other formats have no reader here.
struct ModelMesh {
    QByteArray vertices;  // x y z nx ny nz, float32, three vertices a triangle
    int triangleCount = 0;
    QVector3D minimum;
    QVector3D maximum;

    // The most triangles a preview takes: more is refused, not cut.
    static constexpr qint64 triangleLimit = 4'000'000;
    static constexpr int stride = 6 * int(sizeof(float));

    // Whether a reader exists for the extension (lowercase, no dot).
    static bool canRead(const QString& extension);
    // The mesh, or nothing with the reason in `error`: unreadable, not of
    // that format, no triangles, or too many.
    static std::optional<ModelMesh> read(const QString& path, QString* error);
    static std::optional<ModelMesh> fromBytes(const QByteArray& bytes, const QString& extension, QString* error);
};
