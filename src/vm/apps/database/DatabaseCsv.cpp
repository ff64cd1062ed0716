/*
 * Turns CSV text into a header and rows in one pass over the characters, and derives column types
 * and names from such lists. Blank lines are dropped before the first row is taken as the header,
 * so the text may begin with some. Nothing is kept between calls, so the functions can be used in
 * any order.
 */
#include "vm/apps/database/DatabaseCsv.h"

#include <QLocale>

using namespace Qt::StringLiterals;

namespace DatabaseCsv {

Table parse(const QString& text, qsizetype fieldLimit)
{
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    qsizetype fields = 0;
    const qsizetype n = text.size();
    // Closes the open field and its row together. A row of one empty field is a blank line and is
    // dropped uncounted; "a,b" counts one field at its comma and one here.
    auto endRow = [&] {
        row.append(field);
        field.clear();
        if (row.size() > 1 || !row.first().isEmpty()) {
            ++fields;
            rows.append(row);
        }
        row.clear();
    };
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == u'"') {
                if (i + 1 < n && text.at(i + 1) == u'"') {
                    field += u'"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            row.append(field);
            field.clear();
            ++fields;
        } else if (c == u'\r' || c == u'\n') {
            if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
                ++i;
            endRow();
        } else {
            field += c;
        }
        // Tested after each character, so a huge text stops early. The cut table comes back with
        // neither header nor rows; a negative limit turns the test off.
        if (fieldLimit >= 0 && fields > fieldLimit) {
            Table cut;
            cut.cut = true;
            return cut;
        }
    }
    // The text may lack a final line break: "a," leaves one field in the row and an empty one
    // open, which makes two.
    if (!field.isEmpty() || !row.isEmpty())
        endRow();
    Table table;
    if (!rows.isEmpty()) {
        table.header = rows.takeFirst();
        table.rows = std::move(rows);
    }
    return table;
}

namespace {

QString trimmedSpaces(const QString& value)
{
    // White space, not line breaks.
    qsizetype start = 0;
    qsizetype end = value.size();
    auto blank = [](QChar c) { return c.isSpace() && c != u'\n' && c != u'\r'; };
    while (start < end && blank(value.at(start)))
        ++start;
    while (end > start && blank(value.at(end - 1)))
        --end;
    return value.mid(start, end - start);
}

}  // namespace

QString inferColumnType(const QStringList& values)
{
    bool any = false;
    bool integers = true;
    bool reals = true;
    for (const QString& raw : values) {
        const QString value = trimmedSpaces(raw);
        if (value.isEmpty())
            continue;
        any = true;
        bool ok = false;
        // A whole number past 64 bits, such as 9223372036854775808, fails here but still reads as
        // a double, so its column becomes REAL.
        value.toLongLong(&ok);
        if (!ok)
            integers = false;
        QLocale::c().toDouble(value, &ok);
        if (!ok)
            reals = false;
        if (!integers && !reals)
            break;
    }
    if (!any)
        return u"TEXT"_s;
    if (integers)
        return u"INTEGER"_s;
    return reals ? u"REAL"_s : u"TEXT"_s;
}

QStringList columnNames(const QStringList& header)
{
    QStringList names;
    for (const QString& field : header) {
        // Quotes go after trimming, so a field of nothing but quotes also becomes "col".
        QString name = field.trimmed();
        name.remove(u'"');
        names.append(name.isEmpty() ? u"col"_s : name);
    }
    return names;
}

}  // namespace DatabaseCsv
