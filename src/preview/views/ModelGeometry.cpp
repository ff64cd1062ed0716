/*
 * Turns a model file into vertex data, with the parsing done on a pool thread and the object's
 * state changed only on its own thread. setSource moves the status to "loading" and starts a read;
 * the continuation then fills in either the error or the geometry and emits statusChanged. A
 * generation number ties each result to the source that asked for it.
 */
#include "preview/views/ModelGeometry.h"

#include "preview/ModelMesh.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

ModelGeometry::ModelGeometry(QQuick3DObject* parent) : QQuick3DGeometry(parent) {}

void ModelGeometry::setSource(const QUrl& source)
{
    if (m_source == source)
        return;
    m_source = source;
    emit sourceChanged();
    // With A set and then B, A's read carries 1 while the member holds 2, so A's late result is
    // dropped.
    const quint64 generation = ++m_generation;
    m_status = QStringLiteral("loading");
    m_error.clear();
    emit statusChanged();
    if (source.isEmpty())
        return;

    struct Read {
        std::optional<ModelMesh> mesh;
        QString error;
    };
    const QString path = source.toLocalFile();
    // The task captures only the path, so the worker never touches this object.
    QFuture<Read> reading = QtConcurrent::run([path] {
        Read read;
        read.mesh = ModelMesh::read(path, &read.error);
        return read;
    });
    QPointer<ModelGeometry> self(this);
    reading.then(this, [self, generation](Read read) {
        if (!self || generation != self->m_generation)
            return;
        if (!read.mesh) {
            self->m_status = QStringLiteral("failed");
            self->m_error = read.error;
            emit self->statusChanged();
            return;
        }
        // Attributes add up across calls, so those of the last model must go before new ones are
        // added.
        self->clear();
        self->setStride(ModelMesh::stride);
        self->setPrimitiveType(QQuick3DGeometry::PrimitiveType::Triangles);
        self->addAttribute(QQuick3DGeometry::Attribute::PositionSemantic, 0, QQuick3DGeometry::Attribute::F32Type);
        self->addAttribute(QQuick3DGeometry::Attribute::NormalSemantic, 3 * sizeof(float), QQuick3DGeometry::Attribute::F32Type);
        self->setVertexData(read.mesh->vertices);
        self->setBounds(read.mesh->minimum, read.mesh->maximum);
        self->update();
        // These are set before the emit because one signal announces them together with the
        // status.
        self->m_minimum = read.mesh->minimum;
        self->m_maximum = read.mesh->maximum;
        self->m_triangleCount = read.mesh->triangleCount;
        self->m_status = QStringLiteral("ready");
        emit self->statusChanged();
    });
}
