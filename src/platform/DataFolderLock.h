#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

// The lock that keeps one app per data folder, and why it could not be
// taken when it was not: another live process holds it, or the folder
// cannot be written (a full disk, a read-only file system, no permission).
// Only the first is "in use"; the others are said as what they are.
class DataFolderLock {
public:
    enum class Outcome { locked, heldByAnother, unwritable };

    // Tries the lock "app.lock" in `folder` once, taking over one left by
    // a process that is gone.
    explicit DataFolderLock(const QString& folder);

    Outcome outcome() const { return m_outcome; }
    // The live process that holds the lock (heldByAnother only).
    qint64 holder() const { return m_holder; }
    // Why the folder cannot be written (unwritable only): "the disk is
    // full", "the file system is read-only", …
    const QString& reason() const { return m_reason; }

    // Why a write in `folder` fails, from a small file written, flushed and
    // removed there; empty when it works.
    static QString writeProblem(const QString& folder);

private:
    std::unique_ptr<QLockFile> m_lock;
    Outcome m_outcome = Outcome::locked;
    qint64 m_holder = 0;
    QString m_reason;
};
