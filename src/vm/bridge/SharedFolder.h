#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// The host side of the folder the guest mounts at /mnt/shared. The guest
// can write there, so the host trusts nothing it finds: every file is
// named by one plain component inside the folder, opened without following
// links, and read only when it is a regular file; files the host writes are
// created anew, never through something already there.
class SharedFolder {
public:
    explicit SharedFolder(QString hostDirectory);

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
    // Copies the host file `source` into a new file `name`.
    bool copyInto(const QString& source, const QString& name, QString* error) const;
    // The content of `name` when it is a regular file reached without a link
    // and holds at most `maxBytes` (negative: no bound).
    bool readRegularFile(const QString& name, QByteArray* bytes, QString* error, qint64 maxBytes = -1) const;
    // Copies `name`, opened once without following a link and only when it
    // is a regular file, into a new private file (0600) outside the folder
    // whose name ends in "_" + `suffix`; its path, or empty with `error`.
    QString copyOutRegularFile(const QString& name, const QString& suffix, QString* error) const;
    // True when `name` is a regular file (not a link to one).
    bool isRegularFile(const QString& name) const;
    // Removes `name` itself (a link, not its target); errors are ignored.
    void remove(const QString& name) const;

private:
    int openDirectory(QString* error) const;
    // openat() of a plain name inside the folder; -1 with `error` filled.
    int openEntry(const QString& name, int flags, QString* error) const;

    QString m_hostDirectory;
};
