#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

// A fixed size for the folder the guest mounts at /mnt/shared, enforced on
// the host while the guest writes: the folder is the mount point of an ext4
// file system of its own, kept in an image file and mounted with fuse2fs,
// which needs no root. The image takes its whole size on the disk when it
// is made, so the guest's writes never take room from the person's files;
// on a disk with little free, the bound shrinks to half of what is free and
// notice() says so. The guest's writes reach it through QEMU and end in "No
// space left on device" at the bound, whatever the guest's root does. The
// app's own transfers go through the same folder and stay within it too.
//
// One fuse2fs at a time writes the image: the one that mounts it ends when
// this goes, and a mount waits for an earlier one (of a run that quit or
// was killed while QEMU still held files there) to end first; a mount is
// refused while any other program holds the image.
class SharedFolderLimit {
public:
    // A process that holds the image open.
    struct Holder {
        qint64 pid = 0;
        QString command;
        QStringList arguments;
    };

    SharedFolderLimit(QString folder, QString image, qint64 bytes);
    // Unmounts and ends the fuse2fs that served the folder, before it returns.
    ~SharedFolderLimit();
    SharedFolderLimit(const SharedFolderLimit&) = delete;
    SharedFolderLimit& operator=(const SharedFolderLimit&) = delete;

    // Makes the image when missing and mounts it over the folder, unless
    // the image is mounted there already (an earlier run left it); a mount
    // whose fuse2fs has ended is mounted again. False
    // with problem() naming why when it cannot: the folder then has no
    // bound, and an image that was never mounted (without a usable FUSE
    // device, say) is removed, so its room is not kept for nothing.
    bool mount();
    bool isMounted() const { return m_mounted; }
    // Whether a fuse2fs serves the image at the folder now: mounted there,
    // its fuse2fs still running. Reads no file of the mount.
    bool isServed() const;
    // Unmounts the image and ends the fuse2fs that served it: this run's,
    // one it took over, or one an earlier run left mounted there that this
    // run never used. At quit, once QEMU has gone.
    void release();
    QString problem() const { return m_problem; }
    // The bound in force (the image's size once mounted), and the one asked for.
    qint64 bytes() const { return m_bytes; }
    qint64 askedBytes() const { return m_askedBytes; }
    // What the person should know about a mounted bound: smaller than
    // asked, or its room not set aside on the disk. Empty otherwise.
    QString notice() const;
    const QString& image() const { return m_image; }

    // The file system type and source mounted at `path`, from
    // /proc/self/mountinfo; empty when nothing is mounted there.
    static QString mountedSource(const QString& path, QString* type = nullptr);
    // The processes of this user (any process, for root) that hold `image`
    // open, this one left out.
    static QList<Holder> holdersOf(const QString& image);

private:
    bool makeImage();
    // Sets an existing image's whole size aside on the disk (an earlier
    // version made it sparse), shrinking it to what the disk allows when
    // need be (only while unmounted); false, with the note, when its room
    // stays unreserved.
    bool reserveExistingImage(bool mayShrink);
    // Moves what the folder held before its first mount into the image.
    void moveEarlierContentIn(const QString& earlier);
    void unmount();
    // Follows the fuse2fs that serves the mount: isServed() asks it, and
    // the app's quit deadline ends it.
    void followServer();
    void forgetServer();
    // Whether `holder` is a fuse2fs of this image at this folder: one that
    // this class started, in this run or an earlier one.
    bool isOwnFuse2fs(const Holder& holder) const;
    // Ends the fuse2fs processes of this image that outlived their mount;
    // false, with the problem, while anything else holds it or one does not
    // end.
    bool endStaleHolders();
    // Ends `holders` (asked once, then waited for); those still running.
    static QList<Holder> endProcesses(const QList<Holder>& holders, int signal, int withinMs);

    QString m_folder;
    QString m_image;
    qint64 m_askedBytes = 0;
    qint64 m_bytes = 0;
    bool m_mounted = false;
    QString m_problem;
    QString m_unreservedNote;
    int m_serverPidfd = -1;
    std::uint64_t m_quitHold = 0;  // see QuitDeadline
};
