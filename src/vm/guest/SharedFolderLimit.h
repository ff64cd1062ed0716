#pragma once

#include <QString>

// A fixed size for the folder the guest mounts at /mnt/shared, enforced on
// the host while the guest writes: the folder is the mount point of an ext4
// file system of its own, kept in a sparse image file (it takes on disk only
// what is written) and mounted with fuse2fs, which needs no root. The
// guest's writes reach it through QEMU and end in "No space left on device"
// at the bound, whatever the guest's root does. The app's own transfers go
// through the same folder and stay within the bound too.
class SharedFolderLimit {
public:
    SharedFolderLimit(QString folder, QString image, qint64 bytes);
    // Unmounts (lazily: QEMU may still be closing its files).
    ~SharedFolderLimit();
    SharedFolderLimit(const SharedFolderLimit&) = delete;
    SharedFolderLimit& operator=(const SharedFolderLimit&) = delete;

    // Makes the image when missing and mounts it over the folder, unless
    // the image is mounted there already (an earlier run left it). False
    // with problem() naming why when it cannot: the folder then has no
    // bound.
    bool mount();
    bool isMounted() const { return m_mounted; }
    QString problem() const { return m_problem; }
    qint64 bytes() const { return m_bytes; }
    const QString& image() const { return m_image; }

    // The file system type and source mounted at `path`, from
    // /proc/self/mountinfo; empty when nothing is mounted there.
    static QString mountedSource(const QString& path, QString* type = nullptr);

private:
    bool makeImage();
    // Moves what the folder held before its first mount into the image.
    void moveEarlierContentIn(const QString& earlier);
    void unmount();

    QString m_folder;
    QString m_image;
    qint64 m_bytes = 0;
    bool m_mounted = false;
    QString m_problem;
};
