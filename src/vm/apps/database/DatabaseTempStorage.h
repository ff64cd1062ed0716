#pragma once

#include <QByteArray>

#include <memory>

// The temporary files of the database app's connections (sorts, groupings,
// materialised subqueries and recursive queries, temp tables, statement
// journals) go through a file layer of their own that counts what they
// hold together and refuses a write past the bound: SQLite then fails the
// statement with SQLITE_FULL. Every other file passes through untouched.
// The connections must be opened with vfsName() and keep the object alive
// (a shared pointer in their pool's options) until they close.
class DatabaseTempStorage {
public:
    explicit DatabaseTempStorage(qint64 limitBytes);
    ~DatabaseTempStorage();
    DatabaseTempStorage(const DatabaseTempStorage&) = delete;
    DatabaseTempStorage& operator=(const DatabaseTempStorage&) = delete;

    const QByteArray& vfsName() const;
    void setLimit(qint64 bytes);
    qint64 limit() const;
    // The bytes the open temporary files hold now, and the most they held.
    qint64 heldBytes() const;
    qint64 peakHeldBytes() const;
    // Writes refused at the bound since the start.
    quint64 refusals() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};
