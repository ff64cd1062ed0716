/*
 * Reads, writes, copies, hashes and deletes files in a host folder that the guest may be changing
 * at the same time. Access therefore goes through directory descriptors: openDirectory opens the
 * root and has descend walk the subfolders one by one, and openEntry opens a single plain name in
 * the result without following a link. The readers then check the file type on the very descriptor
 * they read from. New files are created exclusively, and replaced ones arrive by rename.
 * openDirectory and openEntry hand their descriptor to the caller, who must close it.
 */
#include "vm/bridge/SharedFolder.h"

#include "vm/guest/GuestDiskGuard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A write may take only part of the data, so the loop goes on from where it stopped, and an
// interrupted call is repeated. After false, errno still tells why the write failed, and callers
// read it.
bool writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// The names in the folder `directory` (left open), from its start.
QList<QByteArray> entryNames(int directory)
{
    QList<QByteArray> names;
    // closedir closes the descriptor it was given, so the listing works on a duplicate and the
    // caller's stays open. A failure here gives the same empty list as an empty folder.
    const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return names;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    // The copy shares the position of the original, which an earlier
    // listing left at the end.
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        // Names stay raw bytes, so even one that does not decode cleanly can be handed back to
        // unlinkat unchanged.
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(listing);
    return names;
}

} // namespace

// Leaves the trusted root empty, which makes openDirectory open the whole path in one step,
// following links in it.
SharedFolder::SharedFolder(QString hostDirectory) : m_hostDirectory(std::move(hostDirectory)) {}

// Only the part in `below` is walked link by link; the root itself is opened as given. The path is
// built from trustedRoot before that is moved away, which holds only while m_hostDirectory is
// declared ahead of m_trustedRoot. A `below` of "a//b" gives the components "a" and "b".
SharedFolder::SharedFolder(QString trustedRoot, const QString& below)
    : m_hostDirectory(QDir(trustedRoot).filePath(below)),
      m_trustedRoot(std::move(trustedRoot)),
      m_below(below.split(QLatin1Char('/'), Qt::SkipEmptyParts))
{
}

// Keeps the trusted root, so the new level is walked without following links like those above it:
// "b" under "a" becomes the components "a" and "b".
SharedFolder SharedFolder::subfolder(const QString& name) const
{
    if (m_trustedRoot.isEmpty())
        return SharedFolder(hostPath(name));
    return SharedFolder(m_trustedRoot, (m_below + QStringList{name}).join(QLatin1Char('/')));
}

// True for a name that can only mean an entry directly in the folder. A slash or ".." would lead
// elsewhere, and a NUL would cut the name short in the system calls.
bool SharedFolder::isPlainName(QStringView name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// Joins text only: neither the name nor the existence of the file is checked.
QString SharedFolder::hostPath(const QString& name) const
{
    return QDir(m_hostDirectory).filePath(name);
}

QString SharedFolder::guestPath(const QString& name) const
{
    return guestDirectory() + QLatin1Char('/') + name;
}

namespace {

// From the directory `from` down through `components`, each opened without
// following a link (made first when `make`); the last one's descriptor or
// -1. Closes `from`.
int descend(int from, const QStringList& components, bool make, QString* failed, int* failure)
{
    // One descriptor is held at a time: each step closes the folder above once the next is opened.
    // With no components `from` itself comes back, still open.
    int directory = from;
    for (const QString& component : components) {
        const QByteArray name = QFile::encodeName(component);
        // O_NOFOLLOW does not stop "..", so such a component has to be refused by name.
        if (!SharedFolder::isPlainName(component)) {
            ::close(directory);
            *failed = component;
            *failure = EINVAL;
            return -1;
        }
        // A name that exists already is accepted here; if it is a file or a link rather than a
        // folder, the openat below refuses it.
        if (make && ::mkdirat(directory, name.constData(), 0755) != 0 && errno != EEXIST) {
            *failure = errno;
            ::close(directory);
            *failed = component;
            return -1;
        }
        // errno is saved right after the open, since the close that follows may change it.
        const int next = ::openat(directory, name.constData(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        *failure = errno;
        ::close(directory);
        if (next < 0) {
            *failed = component;
            return -1;
        }
        directory = next;
    }
    return directory;
}

}  // namespace

// Returns a descriptor the caller closes, or -1 with errno set. `error` may be null.
int SharedFolder::openDirectory(QString* error) const
{
    const QString start = m_trustedRoot.isEmpty() ? m_hostDirectory : m_trustedRoot;
    const int root = ::open(QFile::encodeName(start).constData(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (root < 0) {
        if (error)
            *error = QStringLiteral("Cannot open the shared folder %1: %2").arg(start, systemError(errno));
        return -1;
    }
    QString failed;
    int failure = 0;
    const int directory = descend(root, m_below, false, &failed, &failure);
    if (directory < 0 && error)
        *error = QStringLiteral("Cannot open %1 in the shared folder: %2").arg(failed, systemError(failure));
    // Set again last, because building the message may have changed errno, and removeTree decides
    // by it.
    if (directory < 0)
        errno = failure;
    return directory;
}

// Makes the missing folders below the trusted root, never the root itself, which must exist.
// Folders made before a failure stay. Without a trusted root there is nothing to make, and the
// call only tests that the folder opens.
bool SharedFolder::makePath(QString* error) const
{
    const QString start = m_trustedRoot.isEmpty() ? m_hostDirectory : m_trustedRoot;
    const int root = ::open(QFile::encodeName(start).constData(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (root < 0) {
        if (error)
            *error = QStringLiteral("Cannot open the shared folder %1: %2").arg(start, systemError(errno));
        return false;
    }
    QString failed;
    int failure = 0;
    const int directory = descend(root, m_below, true, &failed, &failure);
    if (directory < 0) {
        if (error)
            *error = QStringLiteral("Cannot make %1 in the shared folder: %2").arg(failed, systemError(failure));
        return false;
    }
    ::close(directory);
    return true;
}

// The descriptor may belong to a folder or a FIFO, so readers still have to check the type. The
// mode 0644 counts only when `flags` holds O_CREAT.
int SharedFolder::openEntry(const QString& name, int flags, QString* error) const
{
    if (!isPlainName(name)) {
        if (error)
            *error = QStringLiteral("Invalid transfer file name: %1").arg(name);
        return -1;
    }
    const int directory = openDirectory(error);
    if (directory < 0)
        return -1;
    // Never through a link; O_NONBLOCK keeps a FIFO from blocking the open.
    const int fd = ::openat(directory, QFile::encodeName(name).constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    // Saved before the close, which could overwrite the reason the open failed.
    const int openError = errno;
    ::close(directory);
    if (fd < 0 && error)
        *error = QStringLiteral("Cannot open %1 in the shared folder: %2").arg(name, systemError(openError));
    return fd;
}

bool SharedFolder::createFile(const QString& name, const QByteArray& bytes, QString* error) const
{
    // O_EXCL fails when the name exists in any form, a link included, so nothing already there is
    // written to.
    const int fd = openEntry(name, O_WRONLY | O_CREAT | O_EXCL, error);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, bytes.constData(), bytes.size());
    const int writeError = errno;
    // Some file systems report a failed write only on close, so its result counts as part of the
    // write.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        remove(name);
        if (error)
            *error = QStringLiteral("Cannot write %1 in the shared folder: %2").arg(name, systemError(written ? errno : writeError));
        return false;
    }
    return true;
}

// Copies a host file into the folder under a name that must not exist yet. `sha256`, when given,
// receives the digest in lower-case hex of the bytes written, and only on success.
bool SharedFolder::copyInto(const QString& source, const QString& name, QString* error, QByteArray* sha256) const
{
    // Opened before the target is created, so an unreadable source leaves no empty file behind.
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("Cannot read %1: %2").arg(source, file.errorString());
        return false;
    }
    const int fd = openEntry(name, O_WRONLY | O_CREAT | O_EXCL, error);
    if (fd < 0)
        return false;
    // In pieces: a file of any size passes without being held whole.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // One buffer of 1 MiB serves all rounds. A file of 2.5 MiB is written as 1, 1 and 0.5 MiB, and
    // the next read returns 0 and ends the loop.
    QByteArray piece(1 << 20, Qt::Uninitialized);
    QString failure;
    int writeError = 0;
    for (;;) {
        const qint64 read = file.read(piece.data(), piece.size());
        if (read < 0) {
            failure = QStringLiteral("Cannot read %1: %2").arg(source, file.errorString());
            break;
        }
        if (read == 0)
            break;
        if (!writeAll(fd, piece.constData(), read)) {
            writeError = errno;
            failure = QStringLiteral("Cannot write %1 in the shared folder: %2").arg(name, systemError(writeError));
            break;
        }
        hash.addData(QByteArrayView(piece.constData(), read));
    }
    const bool closed = ::close(fd) == 0;
    // An error on close is reported only when nothing failed earlier; the first cause is the one
    // told.
    if (failure.isEmpty() && !closed)
        failure = QStringLiteral("Cannot write %1 in the shared folder: %2").arg(name, systemError(errno));
    if (!failure.isEmpty()) {
        // Takes the partial copy away, which also frees the name for another try under O_EXCL.
        remove(name);
        if (error)
            *error = failure;
        return false;
    }
    if (sha256)
        *sha256 = hash.result().toHex();
    return true;
}

// Reads the whole file into memory. A negative maxBytes means no limit.
bool SharedFolder::readRegularFile(const QString& name, QByteArray* bytes, QString* error, qint64 maxBytes) const
{
    const int fd = openEntry(name, O_RDONLY, error);
    if (fd < 0)
        return false;
    struct stat status {};
    // Checked on the open descriptor, so the file tested is the one read even if the guest swaps
    // the name meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("%1 in the shared folder is not a regular file").arg(name);
        return false;
    }
    // Refuses by the size at this moment, before anything is read; the check after the read
    // catches a file that grew since.
    if (maxBytes >= 0 && status.st_size > maxBytes) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("%1 in the shared folder holds more than %2 bytes").arg(name).arg(maxBytes);
        return false;
    }
    QFile file;
    // Once the open succeeds, the QFile owns the descriptor and closes it. After a failed open it
    // is still closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("Cannot read %1 in the shared folder").arg(name);
        return false;
    }
    // The guest may still be writing: never read past the bound.
    *bytes = maxBytes >= 0 ? file.read(maxBytes + 1) : file.readAll();
    // One byte beyond the bound was asked for: with a limit of 100, a result of 101 bytes proves
    // the file too large, while exactly 100 passes.
    if (maxBytes >= 0 && bytes->size() > maxBytes) {
        bytes->clear();
        if (error)
            *error = QStringLiteral("%1 in the shared folder holds more than %2 bytes").arg(name).arg(maxBytes);
        return false;
    }
    return true;
}

// Copies the file to a temporary file on the host and returns its path, or an empty string on
// failure. The copy outlives this call, so the caller has to delete it.
QString SharedFolder::copyOutRegularFile(const QString& name, const QString& suffix, QString* error, qint64 maxBytes) const
{
    const int fd = openEntry(name, O_RDONLY, error);
    if (fd < 0)
        return {};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("%1 in the shared folder is not a regular file").arg(name);
        return {};
    }
    QFile source;
    if (!source.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("Cannot read %1 in the shared folder").arg(name);
        return {};
    }
    // The X's are replaced to make the name unique. The suffix comes last, so a "report.pdf" given
    // there keeps its extension.
    QTemporaryFile copy(QDir(QDir::tempPath()).filePath(QStringLiteral("tovimble-download-XXXXXX_") + suffix));
    // Otherwise the file would vanish when `copy` goes out of scope, before the caller could use
    // the returned path.
    copy.setAutoRemove(false);
    if (!copy.open()) {
        if (error)
            *error = QStringLiteral("Cannot create a file for the download in %1: %2").arg(QDir::tempPath(), copy.errorString());
        return {};
    }
    QByteArray chunk;
    bool copied = true;
    qint64 total = 0;
    bool tooLarge = false;
    bool noRoom = false;
    // An empty chunk means either the end or a read error; source.error() tells them apart after
    // the loop.
    while (copied && !(chunk = source.read(1 << 20)).isEmpty()) {
        // Counted before the write, so the chunk that passes the limit is never written. With a
        // limit of 1500000, a first chunk of 1048576 bytes is kept and a second full one brings
        // the total to 2097152 and stops the copy.
        total += chunk.size();
        if (maxBytes >= 0 && total > maxBytes) {
            tooLarge = true;
            break;
        }
        // A copy of the guest's file keeps the disk's floor, as the guest does.
        if (!GuestDiskGuard::leavesFloor(copy.fileName(), chunk.size())) {
            noRoom = true;
            break;
        }
        copied = copy.write(chunk) == chunk.size();
    }
    // Taken before the close, which can clear the error text.
    const QString writeError = copy.errorString();
    // The flush pushes out what QFile still buffers, so a full disk shows up here and not after
    // success was reported.
    copied = copied && !tooLarge && !noRoom && source.error() == QFileDevice::NoError && copy.flush();
    copy.close();
    if (!copied) {
        QFile::remove(copy.fileName());
        if (error) {
            // The two stops made by the loop itself are named first, since neither leaves an error
            // on the source or the copy.
            if (tooLarge)
                *error = QStringLiteral("%1 grew past the limit of %2 bytes while it was copied").arg(name).arg(maxBytes);
            else if (noRoom)
                *error = QStringLiteral("this computer's disk at %1 has too little room for it: Tovimble keeps %2 free there for "
                                        "your files")
                             .arg(QDir::tempPath(),
                                  GuestDiskGuard::sizeText(GuestDiskGuard::floorBytes(QDir::tempPath())));
            else if (source.error() != QFileDevice::NoError)
                *error = QStringLiteral("Cannot read %1 in the shared folder: %2").arg(name, source.errorString());
            else
                *error = QStringLiteral("Cannot write the download's copy: %1").arg(writeError);
        }
        return {};
    }
    return copy.fileName();
}

// Hashes in pieces without holding the file whole. Here maxBytes always applies: a negative value
// does not lift the limit, as it does in readRegularFile. The digest is lower-case hex, the form
// copyInto gives, so the two can be compared directly.
bool SharedFolder::hashRegularFile(const QString& name, qint64 maxBytes, QByteArray* sha256, QString* error) const
{
    const int fd = openEntry(name, O_RDONLY, error);
    if (fd < 0)
        return false;
    struct stat status {};
    QFile file;
    // The open comes last in the chain, so whenever this branch is taken the QFile has not
    // accepted the descriptor and it must be closed here.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("%1 in the shared folder is not a regular file").arg(name);
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 total = 0;
    QByteArray chunk;
    while (!(chunk = file.read(1 << 20)).isEmpty()) {
        total += chunk.size();
        // The guest may still be writing: never read past the bound.
        if (total > maxBytes) {
            if (error)
                *error = QStringLiteral("%1 in the shared folder holds more than %2 bytes").arg(name).arg(maxBytes);
            return false;
        }
        hash.addData(chunk);
    }
    // The loop also ends on a read error. Without this check, the digest of a part would pass for
    // that of the whole file.
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = QStringLiteral("Cannot read %1 in the shared folder: %2").arg(name, file.errorString());
        return false;
    }
    *sha256 = hash.result().toHex();
    return true;
}

// A link counts as no regular file, whatever it points to. The answer holds for the moment of the
// call, so the reading methods test again on their own descriptor.
bool SharedFolder::isRegularFile(const QString& name) const
{
    if (!isPlainName(name))
        return false;
    const int directory = openDirectory(nullptr);
    if (directory < 0)
        return false;
    struct stat status {};
    const bool regular = ::fstatat(directory, QFile::encodeName(name).constData(), &status, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(status.st_mode);
    ::close(directory);
    return regular;
}

// Removes a file, or a link itself and not its target; a folder stays. Nothing is reported,
// because callers use it to tidy up after a failure or before a new attempt.
void SharedFolder::remove(const QString& name) const
{
    if (!isPlainName(name))
        return;
    const int directory = openDirectory(nullptr);
    if (directory < 0)
        return;
    ::unlinkat(directory, QFile::encodeName(name).constData(), 0);
    ::close(directory);
}

// Writes the new content under a temporary name and renames it over `name`, so whoever opens
// `name` finds the old content or the new, not a half-written file. When a step fails, the old
// file is left as it was.
bool SharedFolder::replaceFile(const QString& name, const QByteArray& bytes, QString* error) const
{
    if (!isPlainName(name)) {
        if (error)
            *error = QStringLiteral("Invalid transfer file name: %1").arg(name);
        return false;
    }
    // For "state.json" and process 4242 this is ".state.json.4242.tmp", so two processes do not
    // share a temporary file.
    const QString temporary = QStringLiteral(".%1.%2.tmp").arg(name, QString::number(quint64(::getpid())));
    // A leftover of the same name would make the exclusive create fail.
    remove(temporary);
    if (!createFile(temporary, bytes, error))
        return false;
    const int directory = openDirectory(error);
    if (directory < 0) {
        remove(temporary);
        return false;
    }
    // Both names lie in the same open folder, so the rename stays within one file system. A link
    // at `name` is itself replaced, not followed.
    const bool renamed = ::renameat(directory, QFile::encodeName(temporary).constData(), directory,
                                    QFile::encodeName(name).constData())
        == 0;
    const int renameError = errno;
    ::close(directory);
    if (!renamed) {
        remove(temporary);
        if (error)
            *error = QStringLiteral("Cannot replace %1 in the shared folder: %2").arg(name, systemError(renameError));
    }
    return renamed;
}

// Reads up to maxBytes from `offset`. True can come with fewer bytes, or with none when `offset`
// is at the end of the file.
bool SharedFolder::readRegularFilePart(const QString& name, qint64 offset, qint64 maxBytes, QByteArray* bytes) const
{
    const int fd = openEntry(name, O_RDONLY, nullptr);
    if (fd < 0)
        return false;
    struct stat status {};
    QFile file;
    const bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
        && file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) && file.seek(offset);
    // If only the seek failed, the QFile is open and closes the descriptor itself; closing it here
    // as well would close it twice.
    if (!file.isOpen())
        ::close(fd);
    if (!ok)
        return false;
    *bytes = file.read(maxBytes);
    return true;
}

// Lists the regular files whose names end in `suffix`, links left out. The list is empty when the
// folder cannot be opened, and an empty suffix matches every name.
QStringList SharedFolder::regularFileNames(const QString& suffix) const
{
    QStringList names;
    const int directory = openDirectory(nullptr);
    if (directory < 0)
        return names;
    // The status is asked for with the raw bytes of the entry, not with the decoded name, which
    // might not encode back to the same bytes.
    for (const QByteArray& entry : entryNames(directory)) {
        const QString name = QFile::decodeName(entry);
        struct stat status {};
        if (name.endsWith(suffix) && isPlainName(name)
            && ::fstatat(directory, entry.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            names.append(name);
    }
    ::close(directory);
    // readdir promises no order, so sorting gives callers a stable one.
    names.sort();
    return names;
}

namespace {

// Where a folder lies: its device and, where the kernel tells, its mount
// (a bind mount of the same file system has a mount of its own).
struct Placement {
    dev_t device = 0;
    // Empty when the mount is unknown, in which case only the devices can be compared.
    std::optional<quint64> mount;

    // Here an unknown mount equals only another unknown one. openFolderAt compares field by field
    // instead and lets an unknown mount on either side pass.
    bool operator==(const Placement&) const = default;
};

std::optional<Placement> placementOf(int fd)
{
    struct statx status {};
    // With an empty path and AT_EMPTY_PATH, statx describes the descriptor itself.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status) == 0) {
        Placement placement{makedev(status.stx_dev_major, status.stx_dev_minor), std::nullopt};
        // A kernel may answer without filling this field; the returned mask says whether the
        // number is valid.
        if (status.stx_mask & STATX_MNT_ID)
            placement.mount = status.stx_mnt_id;
        return placement;
    }
    // Where statx fails, fstat still gives the device, and the mount stays unknown.
    struct stat plain {};
    if (::fstat(fd, &plain) != 0)
        return std::nullopt;
    return Placement{plain.st_dev, std::nullopt};
}

// The folder `name` inside `directory`, opened without following a link and
// only when it lies where `where` does; -1 otherwise.
int openFolderAt(int directory, const char* name, const Placement& where)
{
    const int folder = ::openat(directory, name, O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return -1;
    const std::optional<Placement> placement = placementOf(folder);
    // The device alone would miss a bind mount of the same file system, which shares the device
    // number and differs only in its mount.
    if (!placement || placement->device != where.device
        || (placement->mount && where.mount && *placement->mount != *where.mount)) {
        ::close(folder);
        return -1;
    }
    return folder;
}

// Moves the folder `name` of `from` into `tree` under a new name.
bool moveUp(int from, const char* name, int tree, quint64* serial)
{
    // The limit on tries ends the search if the names keep being taken.
    for (int tries = 0; tries < 1000; ++tries) {
        // The counter belongs to the whole emptyTree run and rises with each try, so the names go
        // .removing-1, .removing-2 and so on without repeating.
        const QByteArray target = ".removing-" + QByteArray::number(++*serial);
        // The flag makes a taken name fail with EEXIST instead of replacing what is there, and the
        // loop moves on to the next number.
        if (::renameat2(from, name, tree, target.constData(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EINVAL) {
            // A file system without the flag: a name of the tree itself is
            // all the plain rename could replace, and only an empty folder.
            if (::faccessat(tree, target.constData(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            if (::renameat(from, name, tree, target.constData()) == 0)
                return true;
        }
        // Only a taken name is worth another try. Other errors, such as the one for a mount point,
        // would come back under any name.
        if (errno != EEXIST && errno != ENOTEMPTY)
            return false;
    }
    return false;
}

// Empties the folder `tree` (left open) without following a link or leaving
// its mount, however deep it goes: a folder met inside one of its folders
// is first moved up into `tree` itself, so two folders are open at most and
// nothing grows with the depth. False when something stays.
bool emptyTree(int tree)
{
    // The reference for each folder opened below: one that lies on another device or mount is not
    // entered.
    const std::optional<Placement> where = placementOf(tree);
    if (!where)
        return false;
    quint64 serial = 0;
    for (;;) {
        // A snapshot of the names. Folders moved up during this pass are met in the next one.
        const QList<QByteArray> names = entryNames(tree);
        if (names.isEmpty())
            return true;
        bool progressed = false;
        for (const QByteArray& name : names) {
            // An entry that has gone meanwhile counts as progress, just like one removed here.
            if (::unlinkat(tree, name.constData(), 0) == 0 || errno == ENOENT) {
                progressed = true;
                continue;
            }
            // Linux answers EISDIR when asked to unlink a folder; POSIX names EPERM. EPERM can
            // also concern a file, which the two folder calls below then refuse.
            if (errno != EISDIR && errno != EPERM)
                continue;
            if (::unlinkat(tree, name.constData(), AT_REMOVEDIR) == 0) {
                progressed = true;
                continue;
            }
            const int folder = openFolderAt(tree, name.constData(), *where);
            if (folder < 0)
                continue;
            // With folders a/b/c in the tree, the first pass moves b up as .removing-1 and removes
            // a. The second moves c up as .removing-2 and removes .removing-1, the third removes
            // the empty .removing-2, and the fourth finds no names and returns true.
            for (const QByteArray& inner : entryNames(folder)) {
                if (::unlinkat(folder, inner.constData(), 0) == 0 || errno == ENOENT)
                    progressed = true;
                else if ((errno == EISDIR || errno == EPERM) && moveUp(folder, inner.constData(), tree, &serial))
                    progressed = true;
            }
            ::close(folder);
            if (::unlinkat(tree, name.constData(), AT_REMOVEDIR) == 0)
                progressed = true;
        }
        // What neither goes nor moves (a mount point, a file it may not
        // remove) stays; the rest has gone by now.
        if (!progressed)
            return false;
    }
}

}  // namespace

// True when nothing of that name is left, also when there was nothing to begin with. A plain file
// or a link goes the same way as a folder, and a link's target is not touched.
bool SharedFolder::removeTree(const QString& name) const
{
    if (!isPlainName(name))
        return false;
    const int directory = openDirectory(nullptr);
    if (directory < 0) {
        // No folder above it, or one that is not a plain folder: nothing
        // of that name is in the folder.
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    }
    const QByteArray encoded = QFile::encodeName(name);
    bool gone = ::unlinkat(directory, encoded.constData(), 0) == 0 || errno == ENOENT;
    if (!gone && (errno == EISDIR || errno == EPERM)) {
        const std::optional<Placement> where = placementOf(directory);
        // Compared with the folder above it, so a mount point of that name is not emptied.
        const int folder = where ? openFolderAt(directory, encoded.constData(), *where) : -1;
        if (folder >= 0) {
            // The result is not needed: the removal below fails if anything stayed inside.
            emptyTree(folder);
            ::close(folder);
        }
        gone = ::unlinkat(directory, encoded.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
    ::close(directory);
    return gone;
}
