/*
 * Turns the columns of a statement's current row into typed values, and throws a SqliteRowError
 * naming the column when a value does not fit. date() reads through text(), so a NULL there fails
 * with the NULL message before any parsing.
 */
#include "storage/SqliteRowReader.h"

#include "storage/SqliteDatabase.h"

#include <QMetaType>
#include <QVariant>

void SqliteRowReader::fail(int column, const QString& why) const
{
    throw SqliteRowError(SqliteRowErrorCode::unmappable,
                         QStringLiteral("column %1 %2").arg(m_row.columnName(column), why));
}

QString SqliteRowReader::text(int column) const
{
    if (m_row.isNull(column))
        fail(column, QStringLiteral("is NULL"));
    return m_row.text(column);
}

std::optional<QString> SqliteRowReader::optionalText(int column) const
{
    return m_row.isNull(column) ? std::nullopt : std::optional<QString>(m_row.text(column));
}

qint64 SqliteRowReader::integer(int column) const
{
    if (m_row.isNull(column))
        fail(column, QStringLiteral("is NULL"));
    // A value that comes back as text or double is refused, even when it reads like 12.
    if (m_row.value(column).typeId() != QMetaType::LongLong)
        fail(column, QStringLiteral("does not hold a whole number"));
    return m_row.int64(column);
}

QDateTime SqliteRowReader::date(int column) const
{
    const std::optional<QDateTime> parsed = parseSqlDateText(text(column));
    if (!parsed)
        fail(column, QStringLiteral("does not hold a date"));
    return *parsed;
}

std::optional<QDateTime> SqliteRowReader::optionalDate(int column) const
{
    // Only NULL means no date; a malformed text still throws through date().
    if (m_row.isNull(column))
        return std::nullopt;
    return date(column);
}
