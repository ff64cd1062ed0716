#pragma once

#include "core/ComponentError.h"

#include <QDateTime>
#include <QString>

#include <optional>

class SqliteStatement;

enum class SqliteRowErrorCode {
    unmappable,  // a required column is NULL or holds a value of another type
};

class SqliteRowError : public ComponentError<SqliteRowErrorCode> {
public:
    using ComponentError::ComponentError;
};

// Reads the columns of one row strictly, for records whose fields are not
// optional: a NULL, a text where a number belongs or a date that does not
// read throws SqliteRowError naming the column.
class SqliteRowReader {
public:
    explicit SqliteRowReader(const SqliteStatement& row) : m_row(row) {}

    QString text(int column) const;
    std::optional<QString> optionalText(int column) const;
    qint64 integer(int column) const;
    bool boolean(int column) const { return integer(column) != 0; }
    // In the stored date form (sqlDateText).
    QDateTime date(int column) const;
    std::optional<QDateTime> optionalDate(int column) const;

private:
    [[noreturn]] void fail(int column, const QString& why) const;

    const SqliteStatement& m_row;
};
