#pragma once

#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QString>

// Fixtures the preview tests write themselves.
namespace PreviewFixtures {

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A picture of that size with a diagonal so scaling shows, saved in the
// format its name says.
inline bool writeImage(const QString& path, int width, int height, const char* format = nullptr, int quality = 85)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(70, 130, 180));
    QPainter painter(&image);
    painter.setPen(QPen(Qt::white, std::max(1, width / 100)));
    painter.drawLine(0, 0, width, height);
    painter.end();
    return image.save(path, format, quality);
}

} // namespace PreviewFixtures

#include <QDir>
#include <QFileInfo>
#include <QQuickWindow>

namespace PreviewFixtures {

// With TOVIMBLE_PREVIEW_SHOTS set to a folder, saves what the window shows
// there under the file's name, to be looked at by a person.
inline void saveShot(QQuickWindow& window, const QString& fileName)
{
    const QString folder = qEnvironmentVariable("TOVIMBLE_PREVIEW_SHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    window.grabWindow().save(QDir(folder).filePath(QFileInfo(fileName).fileName() + QStringLiteral(".png")));
}

} // namespace PreviewFixtures
