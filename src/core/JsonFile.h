#pragma once

#include <QIODevice>
#include <QJsonValue>
#include <QString>

#include <functional>

// Persistence helpers shared by every JSON store.

// Writes `value` (an object or array) as indented JSON with sorted keys.
// The text goes to a temporary file beside `path` that is flushed, synced
// and then renamed over it, so a crash never leaves half a document in its
// place. The file is readable by its owner only (0600). Returns false and
// fills `error` (when given) with the path and the reason when any step
// failed, a full disk included; the old file is then untouched.
bool writeJsonFile(const QString& path, const QJsonValue& value, QString* error = nullptr);

// Writes `bytes` the same way: to a temporary file beside `path`, flushed,
// then renamed over it. Returns false and fills `error` on failure; the old
// file is then untouched.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// The same for content too large to hold in memory: `writeContent` writes
// it to the temporary file and answers false (with the reason in its
// `error`) when it could not; every write of it is checked here again by
// the flush.
using FileContentWriter = std::function<bool(QIODevice& file, QString* error)>;
bool writeFileAtomically(const QString& path, const FileContentWriter& writeContent, QString* error = nullptr);

// Removes the temporary files that interrupted atomic writes (the app
// killed while saving) left in `folder`: a target's name, a dot and six
// letters (QSaveFile's naming), where the target's name matches
// `targetPattern` whole. Only those last changed a minute ago or earlier go:
// a younger one may be another process's save in progress. Returns how
// many were removed.
int removeStaleWriteTemporaries(const QString& folder, const QString& targetPattern);

// The indented, key-sorted text that writeJsonFile stores.
QByteArray encodeJson(const QJsonValue& value);

struct JsonReadResult {
    enum class Status {
        ok,
        missing,     // no file at the path
        unreadable,  // exists but cannot be opened or read
        malformed,   // read, but not a JSON object or array
    };
    Status status = Status::missing;
    QJsonValue value;  // an object or array when ok, undefined otherwise
    QString error;     // what went wrong, for the caller's log line

    bool ok() const { return status == Status::ok; }
};

// Where to keep a copy of a file that did not read back whole before it is
// overwritten: "<path>.undecodable-<yyyyMMdd-HHmmss>" (UTC), with "-2",
// "-3", … when that name is taken. Such names never end in ".json".
QString undecodableCopyPath(const QString& path);

// Removes every copy that undecodableCopyPath named for `path`, for a file
// whose content must leave the disk. False when one could not be removed.
bool removeUndecodableCopies(const QString& path);

// Reads a JSON document without ever throwing; the caller decides what a
// missing or undecodable file means for its store.
JsonReadResult readJsonFile(const QString& path);
