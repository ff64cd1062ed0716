#pragma once

#include <QString>
#include <QUrl>
#include <QVector3D>
#include <QtQml/qqmlregistration.h>
#include <QtQuick3D/QQuick3DGeometry>

// A 3D model file as the geometry of one Quick 3D model: read off the GUI
// thread (ModelMesh), then handed to the renderer whole. A later source
// replaces an earlier one still being read.
class ModelGeometry : public QQuick3DGeometry {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    // "loading", "ready" or "failed".
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY statusChanged)
    Q_PROPERTY(QVector3D minimum READ minimum NOTIFY statusChanged)
    Q_PROPERTY(QVector3D maximum READ maximum NOTIFY statusChanged)
    Q_PROPERTY(int triangleCount READ triangleCount NOTIFY statusChanged)

public:
    explicit ModelGeometry(QQuick3DObject* parent = nullptr);

    QUrl source() const { return m_source; }
    void setSource(const QUrl& source);
    QString status() const { return m_status; }
    QString errorString() const { return m_error; }
    QVector3D minimum() const { return m_minimum; }
    QVector3D maximum() const { return m_maximum; }
    int triangleCount() const { return m_triangleCount; }

signals:
    void sourceChanged();
    void statusChanged();

private:
    QUrl m_source;
    QString m_status = QStringLiteral("loading");
    QString m_error;
    QVector3D m_minimum;
    QVector3D m_maximum;
    int m_triangleCount = 0;
    quint64 m_generation = 0;
};
