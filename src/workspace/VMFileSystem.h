#pragma once

#include "core/ComponentError.h"
#include "vm/desktop/VMFileNode.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <mutex>
#include <optional>

enum class VMFileSystemErrorCode { pathEscapesSandbox, fileNotFound, invalidPath, operationFailed, fileTooLarge };

class VMFileSystemError : public ComponentError<VMFileSystemErrorCode> {
public:
    using ComponentError::ComponentError;
    static VMFileSystemError pathEscapesSandbox(const QString& path);  // "Path '<p>' escapes sandbox."
    static VMFileSystemError fileNotFound(const QString& path);        // "Not found: '<p>'."
    static VMFileSystemError invalidPath(const QString& path);         // "Invalid path: '<p>'."
    static VMFileSystemError fileTooLarge();                           // "File exceeds size limit."
};

// A small store of workspace files kept on the host ("v2/VMFiles"), shown
// while the guest is not running and where dropped files can land. Paths
// given to it are relative to its root and never leave it: "..", absolute
// paths and links that point out are refused. Safe from any thread: every
// call holds the store's lock.
class VMFileSystem {
public:
    static constexpr qint64 kDefaultMaxFileSize = 10485760;  // 10 MiB

    // Without a root: the data folder's "v2/VMFiles". Makes the seven
    // subfolders (documents, code, downloads, scratch, inbox, outbox,
    // images); never fails.
    explicit VMFileSystem(std::optional<QString> root = std::nullopt, qint64 maxFileSize = kDefaultMaxFileSize);

    const QString& root() const { return m_root; }
    qint64 maxFileSize() const { return m_maxFileSize; }

    // The entries of `folder` (absolute, inside the root) down to `depth`
    // levels, directories first, then by name; paths relative to the root.
    // Hidden entries are left out. Throws VMFileSystemError when the top
    // folder cannot be listed; a lower folder that cannot be listed, or
    // lies past the depth, has no children (not listed, unlike empty).
    QList<VMFileNode> buildTree(const QString& folder, int depth) const;

    // Writes `data` to the file at `relativePath` (making its folders) and
    // answers its absolute path; throws VMFileSystemError.
    QString writeData(const QString& relativePath, const QByteArray& data);
    // Copies the host file `source` into `relativeFolder` as `name`, or as
    // "stem 1.ext", "stem 2.ext"… when that is taken (never over a file),
    // in pieces; answers the relative path it took. A source over the size
    // limit is refused before a byte is copied. Throws VMFileSystemError.
    QString importFile(const QString& relativeFolder, const QString& name, const QString& source);

    // The absolute path of `relativePath` inside the root; throws
    // VMFileSystemError when it is empty, absolute, or escapes the root.
    QString resolve(const QString& relativePath) const;
    // `path` without the root's prefix ("code/app/main.py"); `path` itself
    // when it does not lie below the root.
    QString relativePath(const QString& path) const;

private:
    QList<VMFileNode> listLocked(const QString& folder, int depth, bool top) const;

    QString m_root;
    qint64 m_maxFileSize;
    mutable std::mutex m_lock;
};
