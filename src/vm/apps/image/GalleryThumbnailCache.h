#pragma once

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

class VMState;

// The gallery's thumbnails: each image copied out of the guest into a
// private host file, decoded small by the preview loader off the main
// thread, and the copy removed at once. The newest kLimit thumbnails are
// kept, keyed by the gallery's thumbnail id (path and version), so a
// changed file is read anew and the memory they take stays bounded. Main
// thread.
class GalleryThumbnailCache : public QObject {
    Q_OBJECT

public:
    static constexpr int kLimit = 96;
    // Copies a guest file to a private host file the caller removes; throws
    // when it cannot.
    using Fetch = std::function<QCoro::Task<QString>(QString vmPath)>;

    explicit GalleryThumbnailCache(VMState* vmState, QObject* parent = nullptr);

    // Replaces the bridge as the way files come out (tests).
    void setFetch(Fetch fetch) { m_fetch = std::move(fetch); }

    // The thumbnail of a gallery id (ImageGalleryModel::thumbnailID); a
    // null image when the file cannot be read or is not an image.
    QCoro::Task<QImage> thumbnail(QString id);

    int count() const { return int(m_images.size()); }
    bool contains(const QString& id) const { return m_images.contains(id); }

private:
    void store(const QString& id, const QImage& image);

    QPointer<VMState> m_vmState;
    Fetch m_fetch;
    QHash<QString, QImage> m_images;
    QList<QString> m_order;  // least recently used first
};
