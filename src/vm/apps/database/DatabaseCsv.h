#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Reading CSV text for the database app's import.
namespace DatabaseCsv {

struct Table {
    QStringList header;
    QList<QStringList> rows;
    bool cut = false;  // more fields than the parse was to hold: what it holds is only the start
};

// Fields split at commas; double quotes quote (commas and line breaks
// inside stay in the field, a doubled quote is one quote); LF, CR LF and
// CR end rows; blank lines are skipped. The first row is the header.
// Fields are kept as written, surrounding spaces included. At most
// `fieldLimit` fields are held (none: all); past them the table is cut.
Table parse(const QString& text, qsizetype fieldLimit = -1);

// "INTEGER" when every non-blank value (trimmed) is a 64-bit integer,
// "REAL" when every one is a number, else "TEXT" (also for no values).
QString inferColumnType(const QStringList& values);

// The column names of a header: trimmed, double quotes removed, an empty
// one named "col".
QStringList columnNames(const QStringList& header);

}  // namespace DatabaseCsv
