#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

// The host side of the folder the guest mounts at /mnt/shared. The guest
// can write there, so the host trusts nothing it finds: every file is
// named by one plain component inside the folder, opened without following
// links, and read only when it is a regular file; files the host writes are
// created anew, never through something already there.
class SharedFolder {
public:
    explicit SharedFolder(QString hostDirectory);
    // The folder `below` (plain names joined by "/") inside `trustedRoot`.
    // The guest may have put links anywhere below the root, so the folder is
    // reached one component at a time by descriptor, never through a link:
    // no check of a path can be outrun by a link swapped in after it.
    SharedFolder(QString trustedRoot, const QString& below);

    // The folder `name` inside this one, reached the same way.
    SharedFolder subfolder(const QString& name) const;
    // Makes the missing folders from the trusted root down to this one;
    // false with `error` when one of them is not a plain folder.
    bool makePath(QString* error = nullptr) const;

    const QString& hostDirectory() const { return m_hostDirectory; }
    // The folder's path in the guest.
    static QString guestDirectory() { return QStringLiteral("/mnt/shared"); }

    // A single path component other than "." and "..", without "/" or NUL.
    static bool isPlainName(QStringView name);

    QString hostPath(const QString& name) const;
    QString guestPath(const QString& name) const;

    // Creates `name` (failing when anything of that name exists) and writes
    // `bytes` into it. Returns false with `error` filled on failure.
    bool createFile(const QString& name, const QByteArray& bytes, QString* error) const;
    // Copies the host file `source` into a new file `name`, piece by piece
    // (never whole in memory), and gives the hex SHA-256 of what it copied.
    bool copyInto(const QString& source, const QString& name, QString* error, QByteArray* sha256 = nullptr) const;
    // The content of `name` when it is a regular file reached without a link
    // and holds at most `maxBytes` (negative: no bound).
    bool readRegularFile(const QString& name, QByteArray* bytes, QString* error, qint64 maxBytes = -1) const;
    // Copies `name`, opened once without following a link and only when it
    // is a regular file, into a new private file (0600) outside the folder
    // whose name ends in "_" + `suffix`; its path, or empty with `error`.
    // The bytes are counted as they are copied: past `maxBytes` (negative:
    // no bound) the copy stops and fails, however the file grows meanwhile.
    QString copyOutRegularFile(const QString& name, const QString& suffix, QString* error, qint64 maxBytes = -1) const;
    // The hex SHA-256 of `name`, opened once without following a link and
    // only when it is a regular file, read piece by piece; false with
    // `error` when it cannot be read so or holds more than `maxBytes`.
    bool hashRegularFile(const QString& name, qint64 maxBytes, QByteArray* sha256, QString* error) const;
    // True when `name` is a regular file (not a link to one).
    bool isRegularFile(const QString& name) const;
    // Removes `name` itself (a link, not its target); errors are ignored.
    void remove(const QString& name) const;
    // Writes `bytes` to a new file beside `name` and renames it over
    // whatever `name` is, so a reader sees the old or the new content.
    bool replaceFile(const QString& name, const QByteArray& bytes, QString* error) const;
    // Up to `maxBytes` of `name` from `offset` on, when it is a regular file
    // reached without a link; false when it cannot be read so.
    bool readRegularFilePart(const QString& name, qint64 offset, qint64 maxBytes, QByteArray* bytes) const;
    // The regular files (not links) directly inside whose names end in
    // `suffix`, sorted by name.
    QStringList regularFileNames(const QString& suffix) const;
    // Removes `name` and, when it is a folder, all it holds, however deep;
    // links are removed themselves and never followed, and another mount
    // inside is not entered. True once nothing of that name is left.
    bool removeTree(const QString& name) const;

private:
    int openDirectory(QString* error) const;
    // openat() of a plain name inside the folder; -1 with `error` filled.
    int openEntry(const QString& name, int flags, QString* error) const;

    QString m_hostDirectory;
    QString m_trustedRoot;  // empty: m_hostDirectory is opened by its path
    QStringList m_below;
};
