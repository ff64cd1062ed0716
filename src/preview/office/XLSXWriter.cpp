/*
 * Turns a list of sheets into the bytes of an .xlsx package, held in memory. write drives it: it
 * settles the sheet names, checks each sheet, gathers distinct texts into one shared table, builds
 * the XML parts as strings and hands them to MiniZIP. The parts refer to one another by file name,
 * relationship id, style number and position in the shared table, so the functions that write the
 * two ends of such a link must change together. No state is kept between calls; what the parts
 * share, such as the text index, is passed as an argument.
 */
#include "preview/office/XLSXWriter.h"

#include "core/ZipWriter.h"
#include "viz/VizPalette.h"

#include <QSet>

#include <charconv>
#include <cmath>

using namespace Qt::StringLiterals;

namespace xlsx_writer_detail {

const QString kDeclaration = u"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"_s;
const QString kMainNamespace = u"http://schemas.openxmlformats.org/spreadsheetml/2006/main"_s;
// Serves twice: as the namespace behind the "r:" prefix in the parts, and as the stem of
// relationship types. The namespace of the .rels files themselves is the next one, and the two
// cannot be swapped.
const QString kRelationshipsNamespace = u"http://schemas.openxmlformats.org/officeDocument/2006/relationships"_s;
const QString kPackageRelationshipsNamespace = u"http://schemas.openxmlformats.org/package/2006/relationships"_s;
const QString kChartNamespace = u"http://schemas.openxmlformats.org/drawingml/2006/chart"_s;
const QString kDrawingNamespace = u"http://schemas.openxmlformats.org/drawingml/2006/main"_s;

// The n-th colour of the charts' palette as DrawingML's hex ("4E79A7").
QString paletteHex(qsizetype index)
{
    // The index wraps around, so the series or slice after the last colour takes the first one
    // again. QColor::name gives "#4e79a7"; dropping the "#" and raising the case gives the form
    // srgbClr takes.
    const QList<QColor>& colours = VizPalette::categorical();
    return colours.at(index % colours.size()).name().mid(1).toUpper();
}

// A series' own fill (bars, areas) and line. Readers that take their
// colours from a theme part (LibreOffice) draw an unfilled series without
// one, so every series says its colour.
QString seriesShape(qsizetype index, bool lineOnly)
{
    // With lineOnly the colour goes inside a:ln and paints the stroke. Otherwise it fills the
    // shape and the outline is switched off. chartXML uses the second form for scatter markers
    // too, so that the points match their line.
    const QString colour = u"<a:solidFill><a:srgbClr val=\""_s + paletteHex(index) + u"\"/></a:solidFill>"_s;
    if (lineOnly)
        return u"<c:spPr><a:ln w=\"28575\" cap=\"rnd\">"_s + colour + u"</a:ln></c:spPr>"_s;
    return u"<c:spPr>"_s + colour + u"<a:ln><a:noFill/></a:ln></c:spPr>"_s;
}

// The name in messages, quoted.
QString quoted(const QString& name)
{
    // For messages only: an apostrophe inside the name stays single. A name that goes into a cell
    // reference must pass through sheetReference instead.
    return u"'"_s + name + u"'"_s;
}

// Builds one link of a .rels file. The type is a bare word such as "worksheet", appended to the
// relationships namespace after a slash. Nothing is escaped here, so id, type and target must
// already be fit for an XML attribute; the callers pass fixed words and numbers.
QString relationship(const QString& id, const QString& type, const QString& target)
{
    return u"<Relationship Id=\""_s + id + u"\" Type=\""_s + kRelationshipsNamespace + u"/"_s + type
        + u"\" Target=\""_s + target + u"\"/>"_s;
}

// A .rels file with a single link, whose id is "rId1". Ids count per .rels file, so the root, each
// sheet and each drawing can all use the same one; sheetXML and drawingXML write "rId1" as a
// literal and rely on it.
QString singleRelationshipPart(const QString& type, const QString& target)
{
    return kDeclaration + u"<Relationships xmlns=\""_s + kPackageRelationshipsNamespace + u"\">\n"_s
        + relationship(u"rId1"_s, type, target) + u"\n</Relationships>"_s;
}

// At most `length` UTF-16 units, never cutting a surrogate pair in two.
QString leftWhole(const QString& text, qsizetype length)
{
    // Text that already fits is returned before any indexing, which also keeps the look at length
    // - 1 below inside the string.
    if (text.size() <= length)
        return text;
    // When the last unit kept would be the first half of a pair, the cut moves one back. With a
    // length of 3 and a pair in units 3 and 4, two units remain. The test for a length above 0
    // avoids reading position -1.
    if (length > 0 && text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length);
}

// The pair of axes for every chart type but pie. Each axis names the other in crossAx, and
// chartXML repeats both ids in the chart element, so an id changed here must change there as well.
// A scatter chart has numbers on both axes and so takes two value axes; the others have a category
// axis at the bottom.
const QString& axesText(bool scatter)
{
    static const QString categoryAxes =
        u"<c:catAx><c:axId val=\"111111111\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling>\n"
        "<c:delete val=\"0\"/><c:axPos val=\"b\"/><c:crossAx val=\"222222222\"/></c:catAx>\n"
        "<c:valAx><c:axId val=\"222222222\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling>\n"
        "<c:delete val=\"0\"/><c:axPos val=\"l\"/><c:crossAx val=\"111111111\"/></c:valAx>"_s;
    static const QString valueAxes =
        u"<c:valAx><c:axId val=\"111111111\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling>\n"
        "<c:delete val=\"0\"/><c:axPos val=\"b\"/><c:crossAx val=\"222222222\"/></c:valAx>\n"
        "<c:valAx><c:axId val=\"222222222\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling>\n"
        "<c:delete val=\"0\"/><c:axPos val=\"l\"/><c:crossAx val=\"111111111\"/></c:valAx>"_s;
    return scatter ? valueAxes : categoryAxes;
}

} // namespace xlsx_writer_detail

using namespace xlsx_writer_detail;

// The prefix is added here, so callers pass only the detail, worded to follow a colon.
XLSXError XLSXError::invalidData(const QString& message)
{
    return XLSXError(XLSXErrorCode::invalidData, u"Invalid spreadsheet data: "_s + message);
}

// Thrown by write before anything else is looked at, since a workbook must hold at least one
// sheet.
XLSXError XLSXError::noSheets()
{
    return XLSXError(XLSXErrorCode::noSheets, u"At least one sheet is required."_s);
}

// The four factories each set the kind and the one field that goes with it; the other fields keep
// their defaults. The kind alone decides how sheetXML writes the cell, so a text that looks like a
// number or a formula remains text.
XLSXWriter::CellValue XLSXWriter::CellValue::string(QString text)
{
    CellValue value;
    value.m_kind = Kind::string;
    value.m_text = std::move(text);
    return value;
}

XLSXWriter::CellValue XLSXWriter::CellValue::number(double number)
{
    CellValue value;
    value.m_kind = Kind::number;
    value.m_number = number;
    return value;
}

XLSXWriter::CellValue XLSXWriter::CellValue::boolean(bool flag)
{
    CellValue value;
    value.m_kind = Kind::boolean;
    value.m_boolean = flag;
    return value;
}

// Shares the text field with string cells, and only the kind tells them apart. The text is neither
// parsed nor checked here; validate later refuses a blank or overlong one.
XLSXWriter::CellValue XLSXWriter::CellValue::formula(QString text)
{
    CellValue value;
    value.m_kind = Kind::formula;
    value.m_text = std::move(text);
    return value;
}

// Compares the kind first and then only the field that kind uses. The text "A1" and the formula
// "A1" therefore differ, and two empty cells are equal. Numbers compare as doubles do, so a NaN
// cell does not equal itself.
bool operator==(const XLSXWriter::CellValue& a, const XLSXWriter::CellValue& b)
{
    using Kind = XLSXWriter::CellValue::Kind;
    if (a.m_kind != b.m_kind)
        return false;
    switch (a.m_kind) {
    case Kind::string:
    case Kind::formula:
        return a.m_text == b.m_text;
    case Kind::number:
        return a.m_number == b.m_number;
    case Kind::boolean:
        return a.m_boolean == b.m_boolean;
    case Kind::empty:
        return true;
    }
    return false;
}

// These words are also what chartTypeFromString accepts, so changing one changes the accepted
// input too.
QString XLSXWriter::toString(ChartType type)
{
    switch (type) {
    case ChartType::bar:
        return u"bar"_s;
    case ChartType::line:
        return u"line"_s;
    case ChartType::pie:
        return u"pie"_s;
    case ChartType::area:
        return u"area"_s;
    case ChartType::scatter:
        return u"scatter"_s;
    }
    return {};
}

// The list chartTypeFromString searches. A new chart type has to be added here as well as to
// toString and to both switches of chartXML, or it cannot be found by its name.
const std::array<XLSXWriter::ChartType, 5>& XLSXWriter::allChartTypes()
{
    static const std::array<ChartType, 5> types{ChartType::bar, ChartType::line, ChartType::pie, ChartType::area,
                                                ChartType::scatter};
    return types;
}

// Compares each type's toString with the text exactly, case included: "bar" is found, "Bar" is
// not. Callers lower the case first; an unknown word gives nothing, not an error.
std::optional<XLSXWriter::ChartType> XLSXWriter::chartTypeFromString(QStringView text)
{
    for (const ChartType type : allChartTypes()) {
        if (text == toString(type))
            return type;
    }
    return std::nullopt;
}

// Turns a zero-based column index into its letters, last letter first. This is not plain base 26,
// because there is no zero digit: hence the "- 1" after each division. Index 25 gives "Z"; 26
// gives "A", then 26 / 26 - 1 = 0 gives another "A", so "AA"; 701 gives "ZZ" and 702 "AAA". The
// index must not be negative.
QString XLSXWriter::columnLetters(int index)
{
    QString letters;
    qint64 k = index;
    while (true) {
        letters.prepend(QChar(u'A' + int(k % 26)));
        if (k <= 25)
            break;
        k = k / 26 - 1;
    }
    return letters;
}

// Writes a number for a <v> element, independent of the locale, so the decimal sign is a point.
// Whole numbers come out without fraction or exponent where qint64 can hold them: 42.0 gives "42".
// Other values get the shortest digits that read back as the same double.
QString XLSXWriter::numberText(double value)
{
    if (value == 0)
        return u"0"_s;  // also -0
    // The upper bound is exclusive because 2^63 itself does not fit a qint64, while -2^63 does.
    // Converting a double outside that range would be undefined behaviour.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    const bool whole = std::isfinite(value) && std::trunc(value) == value;
    if (whole && value >= -kTwoTo63 && value < kTwoTo63)
        return QString::number(qint64(value));
    char buffer[64];
    std::to_chars_result result;
    // Three forms keep the text short. Whole numbers beyond qint64 take whichever form is shorter,
    // so 1e300 gives "1e+300" and not 301 digits. Fractions from 0.0001 upwards are written out,
    // as in "0.0001", and smaller ones get an exponent: 0.00001 gives "1e-05". Each fits the
    // 64-character buffer, so the error code is not consulted. Infinity and NaN would come out as
    // words, but validate refuses them before write gets here.
    if (whole || !std::isfinite(value))
        result = std::to_chars(buffer, buffer + sizeof buffer, value);
    else if (std::fabs(value) >= 0.0001)
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    else
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

// Drops what XML 1.0 cannot hold even as a character reference: control characters other than tab,
// line feed and carriage return, lone surrogates, U+FFFE and U+FFFF. One such character would make
// the whole part unreadable. They vanish without a replacement, so "a", U+0001, "b" becomes "ab".
QString XLSXWriter::xmlLegalText(const QString& text)
{
    QString legal;
    legal.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        if (c.isHighSurrogate()) {
            // A complete pair is copied whole and the index moves past its second half, which
            // would otherwise be dropped by the check for lone low surrogates below.
            if (i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
                legal += c;
                legal += text.at(++i);
            }
            continue;  // a lone half of a pair
        }
        if (c.isLowSurrogate() || u == 0xFFFE || u == 0xFFFF)
            continue;
        if (u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r')
            continue;
        legal += c;
    }
    return legal;
}

// Makes text fit for both element content and attribute values, which is why both kinds of quote
// are replaced. It goes through the text once, so the "&" of an entity just written is not escaped
// again: "<&" gives "&lt;&amp;". Text that has already been escaped must not be passed in.
QString XLSXWriter::escapeXML(const QString& text)
{
    const QString legal = xmlLegalText(text);
    QString escaped;
    escaped.reserve(legal.size() + legal.size() / 8);
    for (const QChar c : legal) {
        switch (c.unicode()) {
        case u'&':
            escaped += u"&amp;"_s;
            break;
        case u'<':
            escaped += u"&lt;"_s;
            break;
        case u'>':
            escaped += u"&gt;"_s;
            break;
        case u'"':
            escaped += u"&quot;"_s;
            break;
        case u'\'':
            escaped += u"&apos;"_s;
            break;
        case u'\r':
            // A literal one would be read back as a line feed.
            escaped += u"&#13;"_s;
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Gives each sheet the name it will carry, in the order of the input. Excel refuses names that
// hold certain characters, begin or end with an apostrophe, are too long, or differ only in case,
// so names are repaired here instead of refused. The result must be used wherever a sheet is
// named, or chart references would point to a sheet that does not exist.
QStringList XLSXWriter::sheetNames(const QList<Sheet>& sheets)
{
    QStringList names;
    // Excel keeps "History" for its change tracking.
    QSet<QString> taken{u"history"_s};
    for (qsizetype i = 0; i < sheets.size(); ++i) {
        QString name;
        for (const QChar c : xmlLegalText(sheets.at(i).name)) {
            if (QStringView(u"[]:*?/\\").contains(c))
                name += u'_';
            else if (c == u'\t' || c == u'\n' || c == u'\r')
                name += u' ';
            else
                name += c;
        }
        while (name.startsWith(u'\''))
            name.remove(0, 1);
        while (name.endsWith(u'\''))
            name.chop(1);
        // The cut comes after the replacements and after the leading apostrophes are gone, so that
        // those do not use up the permitted length.
        name = leftWhole(name, kMaxSheetNameLength);
        // An apostrophe the cut brought to the end.
        while (name.endsWith(u'\''))
            name.chop(1);
        // Nothing visible is left, for instance of a name made of spaces or apostrophes. The
        // number is the sheet's position, so the third sheet becomes "Sheet3"; the loop below
        // still makes it unique.
        if (name.trimmed().isEmpty())
            name = u"Sheet"_s + QString::number(i + 1);
        // Each try starts from the base and not from the last try, so suffixes do not pile up.
        // "Data", "data" and "DATA" become "Data", "data (2)" and "DATA (3)", since "DATA (2)"
        // counts as taken when case is ignored. The base is shortened by the suffix's length to
        // stay within the limit, and a sheet called "History" becomes "History (2)".
        const QString base = name;
        for (int n = 2; taken.contains(name.toCaseFolded()); ++n) {
            const QString suffix = u" ("_s + QString::number(n) + u")"_s;
            name = leftWhole(base, kMaxSheetNameLength - suffix.size()) + suffix;
        }
        taken.insert(name.toCaseFolded());
        names.append(name);
    }
    return names;
}

// Throws at the first thing a worksheet cannot hold and changes nothing. The name is the one from
// sheetNames, so the message shows what the workbook would show. The later builders rely on these
// checks: sheetXML takes numbers to be finite, and chartXML takes its columns to exist.
void XLSXWriter::validate(const Sheet& sheet, const QString& name)
{
    const QString where = u"Sheet "_s + quoted(name);
    if (sheet.headers.size() > kMaxColumns) {
        throw XLSXError::invalidData(where + u" has "_s + QString::number(sheet.headers.size())
                                     + u" columns; a worksheet holds at most "_s + QString::number(kMaxColumns) + u"."_s);
    }
    if (sheet.rows.size() > kMaxDataRows) {
        throw XLSXError::invalidData(where + u" has "_s + QString::number(sheet.rows.size())
                                     + u" rows; a worksheet holds at most "_s + QString::number(kMaxDataRows)
                                     + u" below its header row."_s);
    }
    for (const QString& header : sheet.headers) {
        if (header.size() > kMaxCellTextLength) {
            throw XLSXError::invalidData(where + u": a header holds "_s + QString::number(header.size())
                                         + u" characters; a cell holds at most "_s
                                         + QString::number(kMaxCellTextLength) + u"."_s);
        }
    }
    for (qsizetype r = 0; r < sheet.rows.size(); ++r) {
        const QList<CellValue>& row = sheet.rows.at(r);
        // Cells beyond the last header are not written, so they are not checked either.
        // sharedStrings and sheetXML apply the same limit, and the three must stay alike.
        const qsizetype written = std::min(row.size(), sheet.headers.size());
        for (qsizetype j = 0; j < written; ++j) {
            const CellValue& cell = row.at(j);
            // Row 1 holds the headers and sheet rows count from 1, hence the + 2: the second cell
            // of the first data row is reported as "B2".
            const QString at = where + u" cell "_s + columnLetters(int(j)) + QString::number(r + 2) + u": "_s;
            switch (cell.kind()) {
            case CellValue::Kind::string:
                if (cell.text().size() > kMaxCellTextLength) {
                    throw XLSXError::invalidData(at + u"the text has "_s + QString::number(cell.text().size())
                                                 + u" characters; a cell holds at most "_s
                                                 + QString::number(kMaxCellTextLength) + u"."_s);
                }
                break;
            case CellValue::Kind::formula:
                if (cell.text().trimmed().isEmpty())
                    throw XLSXError::invalidData(at + u"the formula is empty."_s);
                if (cell.text().size() > kMaxFormulaLength) {
                    throw XLSXError::invalidData(at + u"the formula has "_s + QString::number(cell.text().size())
                                                 + u" characters; at most "_s + QString::number(kMaxFormulaLength)
                                                 + u" are allowed."_s);
                }
                break;
            case CellValue::Kind::number:
                if (!std::isfinite(cell.numberValue()))
                    throw XLSXError::invalidData(at + u"numbers must be finite."_s);
                break;
            case CellValue::Kind::boolean:
            case CellValue::Kind::empty:
                break;
            }
        }
    }
    // The chart is checked even when the sheet has no data rows and will get no chart part. Column
    // numbers are zero-based positions in the headers, so with three headers 0 to 2 are accepted.
    if (sheet.chart) {
        QList<int> columns{sheet.chart->categoriesColumn};
        columns += sheet.chart->dataColumns;
        for (const int column : std::as_const(columns)) {
            if (column < 0 || column >= sheet.headers.size()) {
                throw XLSXError::invalidData(
                    where + u": chart column "_s + QString::number(column) + u" is not one of its "_s
                    + QString::number(sheet.headers.size()) + u" columns (0 to "_s
                    + QString::number(sheet.headers.size() - 1) + u")."_s);
            }
        }
        if (sheet.chart->dataColumns.isEmpty())
            throw XLSXError::invalidData(where + u": the chart needs at least one data column."_s);
    }
}

// The one test for whether a sheet gets a chart. contentTypesXML and write both ask it, so the
// parts declared and the parts stored agree. Without data rows the chart's ranges would run
// backwards, from row 2 to row 1.
bool XLSXWriter::hasChartPart(const Sheet& sheet)
{
    return sheet.chart && !sheet.rows.isEmpty();
}

// Declares the content type of each part by its path, which must match the entry names in write.
// The .rels files need no line of their own, as the default for their extension covers them.
QString XLSXWriter::contentTypesXML(const QList<Sheet>& sheets)
{
    QString xml = kDeclaration
        + u"<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
          "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
          "<Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
          "<Override PartName=\"/xl/workbook.xml\" "
          "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>\n"
          "<Override PartName=\"/xl/styles.xml\" "
          "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>\n"
          "<Override PartName=\"/xl/sharedStrings.xml\" "
          "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"_s;
    // Charts and drawings carry the number of their sheet, not a count of their own. With charts
    // on sheets 1 and 3 only, the parts are chart1 and chart3, and there is no chart2.
    for (qsizetype i = 0; i < sheets.size(); ++i) {
        const QString n = QString::number(i + 1);
        xml += u"<Override PartName=\"/xl/worksheets/sheet"_s + n
            + u".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"_s;
        if (hasChartPart(sheets.at(i))) {
            xml += u"<Override PartName=\"/xl/charts/chart"_s + n
                + u".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.drawingml.chart+xml\"/>\n"
                  "<Override PartName=\"/xl/drawings/drawing"_s
                + n + u".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.drawing+xml\"/>"_s;
        }
    }
    return xml + u"</Types>"_s;
}

QString XLSXWriter::rootRelsXML()
{
    return singleRelationshipPart(u"officeDocument"_s, u"xl/workbook.xml"_s);
}

// Lists the sheets in order and ties the n-th to "rId" and n, the id workbookRelsXML gives that
// sheet's file. The names come from sheetNames; escaping is still needed, as "&" is allowed in
// one.
QString XLSXWriter::workbookXML(const QStringList& sheetNames)
{
    QString xml = kDeclaration + u"<workbook xmlns=\""_s + kMainNamespace + u"\" xmlns:r=\""_s
        + kRelationshipsNamespace + u"\">\n<sheets>"_s;
    for (qsizetype i = 0; i < sheetNames.size(); ++i) {
        const QString n = QString::number(i + 1);
        xml += u"<sheet name=\""_s + escapeXML(sheetNames.at(i)) + u"\" sheetId=\""_s + n + u"\" r:id=\"rId"_s + n
            + u"\"/>"_s;
    }
    return xml + u"</sheets></workbook>"_s;
}

QString XLSXWriter::workbookRelsXML(int sheetCount)
{
    QString xml = kDeclaration + u"<Relationships xmlns=\""_s + kPackageRelationshipsNamespace + u"\">"_s;
    for (int i = 1; i <= sheetCount; ++i) {
        xml += relationship(u"rId"_s + QString::number(i), u"worksheet"_s,
                            u"worksheets/sheet"_s + QString::number(i) + u".xml"_s);
    }
    // The sheets take ids 1 to sheetCount, so the other two parts come after them: with two
    // sheets, styles is rId3 and sharedStrings rId4. Putting these first would shift the ids
    // workbookXML counts on.
    xml += relationship(u"rId"_s + QString::number(sheetCount + 1), u"styles"_s, u"styles.xml"_s);
    xml += relationship(u"rId"_s + QString::number(sheetCount + 2), u"sharedStrings"_s, u"sharedStrings.xml"_s);
    return xml + u"</Relationships>"_s;
}

// The smallest style sheet the cells need. Cells refer to the entries of cellXfs by position: 0 is
// the plain style a cell has when it names none, 1 the bold one sheetXML gives to headers. A new
// entry belongs at the end, and the count attribute beside it must follow.
QString XLSXWriter::stylesXML()
{
    const QStringList lines{
        u"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"_s,
        u"<styleSheet xmlns=\""_s + kMainNamespace + u"\">"_s,
        u"<fonts count=\"2\">"_s,
        u"<font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"_s,
        u"<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"_s,
        u"</fonts>"_s,
        u"<fills count=\"2\">"_s,
        u"<fill><patternFill patternType=\"none\"/></fill>"_s,
        u"<fill><patternFill patternType=\"gray125\"/></fill>"_s,
        u"</fills>"_s,
        u"<borders count=\"1\">"_s,
        u"<border><left/><right/><top/><bottom/><diagonal/></border>"_s,
        u"</borders>"_s,
        u"<cellStyleXfs count=\"1\">"_s,
        u"<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"_s,
        u"</cellStyleXfs>"_s,
        u"<cellXfs count=\"2\">"_s,
        u"<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"_s,
        u"<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"_s,
        u"</cellXfs>"_s,
        // The default named style, which readers expect to find.
        u"<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"_s,
        u"</styleSheet>"_s,
    };
    return lines.join(u'\n');
}

// Collects the distinct texts in the order they first appear; that position is the number by which
// a cell refers to its text. It must cover every header and text cell that sheetXML writes,
// because a text missing from the index would be looked up as 0 and show the first entry instead.
// Formulas are left out, as they are written in the cell itself.
QStringList XLSXWriter::sharedStrings(const QList<Sheet>& sheets)
{
    QStringList table;
    QSet<QString> seen;
    const auto add = [&](const QString& text) {
        if (!seen.contains(text)) {
            seen.insert(text);
            table.append(text);
        }
    };
    for (const Sheet& sheet : sheets) {
        for (const QString& header : sheet.headers)
            add(header);
        for (const QList<CellValue>& row : sheet.rows) {
            const qsizetype written = std::min(row.size(), sheet.headers.size());
            for (qsizetype j = 0; j < written; ++j) {
                if (row.at(j).kind() == CellValue::Kind::string)
                    add(row.at(j).text());
            }
        }
    }
    return table;
}

// Writes the entries in table order and must not skip or sort any, since cells refer to them by
// position.
QString XLSXWriter::sharedStringsXML(const QStringList& table)
{
    const QString count = QString::number(table.size());
    QString xml = kDeclaration + u"<sst xmlns=\""_s + kMainNamespace + u"\" count=\""_s + count
        + u"\" uniqueCount=\""_s + count + u"\">"_s;
    // Leading and trailing spaces are kept only where marked.
    for (const QString& text : table)
        xml += u"<si><t xml:space=\"preserve\">"_s + escapeXML(text) + u"</t></si>"_s;
    return xml + u"</sst>"_s;
}

// Writes the header row and then the data rows. The index maps each text to its place in the
// shared table and must come from the same sheets. Every cell carries its own reference, so gaps
// are allowed: an empty cell is simply left out, and a short row ends early.
QString XLSXWriter::sheetXML(const Sheet& sheet, const QHash<QString, int>& index, bool withDrawing)
{
    QString xml = kDeclaration + u"<worksheet xmlns=\""_s + kMainNamespace + u"\" xmlns:r=\""_s
        + kRelationshipsNamespace + u"\">\n<sheetData><row r=\"1\">"_s;
    const qsizetype h = sheet.headers.size();
    for (qsizetype j = 0; j < h; ++j) {
        // t="s" says that the value is a position in the shared table, not the text itself; s="1"
        // is the bold style from stylesXML.
        xml += u"<c r=\""_s + columnLetters(int(j)) + u"1\" t=\"s\" s=\"1\"><v>"_s
            + QString::number(index.value(sheet.headers.at(j))) + u"</v></c>"_s;
    }
    xml += u"</row>"_s;
    for (qsizetype k = 0; k < sheet.rows.size(); ++k) {
        const QString rowNumber = QString::number(k + 2);
        xml += u"<row r=\""_s + rowNumber + u"\">"_s;
        const QList<CellValue>& row = sheet.rows.at(k);
        const qsizetype written = std::min(row.size(), h);
        for (qsizetype j = 0; j < written; ++j) {
            const CellValue& cell = row.at(j);
            const QString ref = columnLetters(int(j)) + rowNumber;
            switch (cell.kind()) {
            case CellValue::Kind::string:
                xml += u"<c r=\""_s + ref + u"\" t=\"s\"><v>"_s + QString::number(index.value(cell.text()))
                    + u"</v></c>"_s;
                break;
            case CellValue::Kind::number:
                xml += u"<c r=\""_s + ref + u"\"><v>"_s + numberText(cell.numberValue()) + u"</v></c>"_s;
                break;
            case CellValue::Kind::boolean:
                xml += u"<c r=\""_s + ref + u"\" t=\"b\"><v>"_s + (cell.booleanValue() ? u"1"_s : u"0"_s)
                    + u"</v></c>"_s;
                break;
            case CellValue::Kind::formula:
                // Only the formula is stored, with no result beside it, so the value appears once
                // the program that opens the workbook has calculated it.
                xml += u"<c r=\""_s + ref + u"\"><f>"_s + escapeXML(cell.text()) + u"</f></c>"_s;
                break;
            case CellValue::Kind::empty:
                break;
            }
        }
        xml += u"</row>"_s;
    }
    xml += u"</sheetData>"_s;
    // The drawing element has to follow sheetData. It must be written only when write also adds
    // the sheet's .rels file, where "rId1" is resolved.
    if (withDrawing)
        xml += u"<drawing r:id=\"rId1\"/>"_s;
    return xml + u"</worksheet>"_s;
}

// First link of the chain from sheet to drawing to chart. Targets are relative to the folder of
// the part that owns the .rels file, so "../drawings" leads from xl/worksheets to xl/drawings.
QString XLSXWriter::sheetRelsXML(int sheetNumber)
{
    return singleRelationshipPart(u"drawing"_s, u"../drawings/drawing"_s + QString::number(sheetNumber) + u".xml"_s);
}

QString XLSXWriter::drawingXML(int sheetNumber)
{
    // Ten columns by twenty rows (about 640 × 400 pixels) whatever the
    // table's length: a chart over three rows was five rows tall.
    const int toRow = 20;
    // Anchor columns and rows count from 0 and the end cell lies just outside, so the frame covers
    // columns G to P and rows 1 to 20. The zero sizes in xdr:xfrm do no harm, because the two
    // anchor cells set the place and size.
    const QStringList lines{
        u"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"_s,
        u"<xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\""_s,
        u"          xmlns:a=\""_s + kDrawingNamespace + u"\""_s,
        u"          xmlns:r=\""_s + kRelationshipsNamespace + u"\">"_s,
        u"<xdr:twoCellAnchor>"_s,
        u"<xdr:from><xdr:col>6</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>0</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from>"_s,
        u"<xdr:to><xdr:col>16</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>"_s + QString::number(toRow)
            + u"</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to>"_s,
        u"<xdr:graphicFrame macro=\"\">"_s,
        u"<xdr:nvGraphicFramePr>"_s,
        u"<xdr:cNvPr id=\"2\" name=\"Chart "_s + QString::number(sheetNumber) + u"\"/>"_s,
        u"<xdr:cNvGraphicFramePr/>"_s,
        u"</xdr:nvGraphicFramePr>"_s,
        u"<xdr:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/></xdr:xfrm>"_s,
        u"<a:graphic>"_s,
        u"<a:graphicData uri=\""_s + kChartNamespace + u"\">"_s,
        u"<c:chart xmlns:c=\""_s + kChartNamespace + u"\" r:id=\"rId1\"/>"_s,
        u"</a:graphicData>"_s,
        u"</a:graphic>"_s,
        u"</xdr:graphicFrame>"_s,
        u"<xdr:clientData/>"_s,
        u"</xdr:twoCellAnchor>"_s,
        u"</xdr:wsDr>"_s,
    };
    return lines.join(u'\n');
}

QString XLSXWriter::drawingRelsXML(int sheetNumber)
{
    return singleRelationshipPart(u"chart"_s, u"../charts/chart"_s + QString::number(sheetNumber) + u".xml"_s);
}

// The sheet name as a formula needs it. It is quoted every time, which spaces and punctuation
// require and plain names allow, and inner apostrophes are doubled: Bob's data becomes 'Bob''s
// data'. The result is not yet XML-escaped; chartXML does that to the whole reference.
QString XLSXWriter::sheetReference(const QString& sheetName)
{
    QString doubled = sheetName;
    doubled.replace(u'\'', u"''"_s);
    return u"'"_s + doubled + u"'"_s;
}

// Builds the chart part, which holds references to the sheet's cells and no copies of their
// values. The sheet must have passed validate and have at least one row. The schema fixes the
// order of elements inside the chart and inside each series, so the pieces below cannot be moved
// about freely.
QString XLSXWriter::chartXML(const ChartConfig& chart, const Sheet& sheet, const QString& sheetName)
{
    const QString sheetPart = sheetReference(sheetName);
    // Data starts in row 2, so the last row is the row count plus one. With three rows, column 1
    // of a sheet named Sales gives 'Sales'!$B$2:$B$4.
    const QString lastRow = QString::number(sheet.rows.size() + 1);
    const auto range = [&](int column) {
        const QString letters = columnLetters(column);
        return escapeXML(sheetPart + u"!$"_s + letters + u"$2:$"_s + letters + u"$"_s + lastRow);
    };
    QString element;
    switch (chart.type) {
    case ChartType::bar:
        element = u"c:barChart"_s;
        break;
    case ChartType::line:
        element = u"c:lineChart"_s;
        break;
    case ChartType::pie:
        element = u"c:pieChart"_s;
        break;
    case ChartType::area:
        element = u"c:areaChart"_s;
        break;
    case ChartType::scatter:
        element = u"c:scatterChart"_s;
        break;
    }
    const bool scatter = chart.type == ChartType::scatter;
    const bool pie = chart.type == ChartType::pie;

    QString xml = kDeclaration + u"<c:chartSpace xmlns:c=\""_s + kChartNamespace + u"\" xmlns:a=\""_s
        + kDrawingNamespace + u"\">\n<c:chart>"_s;
    if (!chart.title.isEmpty()) {
        xml += u"<c:title><c:tx><c:rich>\n<a:bodyPr/><a:lstStyle/>\n<a:p><a:r><a:rPr lang=\"en-US\" sz=\"1400\" b=\"1\"/><a:t>"_s
            + escapeXML(chart.title) + u"</a:t></a:r></a:p>\n</c:rich></c:tx><c:overlay val=\"0\"/></c:title>"_s;
    }
    xml += u"<c:autoTitleDeleted val=\"0\"/><c:plotArea><c:layout/><"_s + element + u">"_s;
    // Settings that must stand before the first series. Those that belong after the last one, such
    // as gapWidth, follow the loop.
    switch (chart.type) {
    case ChartType::bar:
        xml += u"<c:barDir val=\"col\"/><c:grouping val=\"clustered\"/>"_s;
        break;
    case ChartType::line:
    case ChartType::area:
        xml += u"<c:grouping val=\"standard\"/>"_s;
        break;
    case ChartType::pie:
        xml += u"<c:varyColors val=\"1\"/>"_s;
        break;
    case ChartType::scatter:
        xml += u"<c:scatterStyle val=\"lineMarker\"/>"_s;
        break;
    }
    for (qsizetype s = 0; s < chart.dataColumns.size(); ++s) {
        const int column = chart.dataColumns.at(s);
        const QString position = QString::number(s);
        xml += u"<c:ser><c:idx val=\""_s + position + u"\"/><c:order val=\""_s + position + u"\"/>"_s;
        // The series takes its name from the header cell in row 1, which is why the ranges for its
        // values begin at row 2.
        xml += u"<c:tx><c:strRef><c:f>"_s + escapeXML(sheetPart + u"!$"_s + columnLetters(column) + u"$1"_s)
            + u"</c:f></c:strRef></c:tx>"_s;
        const bool lineOnly = chart.type == ChartType::line || scatter;
        xml += seriesShape(s, lineOnly);
        if (chart.type == ChartType::bar)
            xml += u"<c:invertIfNegative val=\"0\"/>"_s;
        // A line chart turns its markers off. A scatter chart draws circles, filled with the
        // colour of the series.
        if (lineOnly) {
            xml += u"<c:marker><c:symbol val=\""_s + (scatter ? u"circle"_s : u"none"_s) + u"\"/>"_s;
            if (scatter)
                xml += u"<c:size val=\"6\"/>"_s + seriesShape(s, false);
            xml += u"</c:marker>"_s;
        }
        if (pie) {
            // Each slice its own colour, with a white edge between slices.
            for (qsizetype row = 0; row < sheet.rows.size(); ++row) {
                // The index counts points within the range, not sheet rows: point 0 is the cell in
                // row 2. Colours repeat once there are more slices than the palette has.
                xml += u"<c:dPt><c:idx val=\""_s + QString::number(row) + u"\"/><c:bubble3D val=\"0\"/><c:spPr>"_s
                    + u"<a:solidFill><a:srgbClr val=\""_s + paletteHex(row)
                    + u"\"/></a:solidFill><a:ln w=\"12700\"><a:solidFill><a:srgbClr val=\"FFFFFF\"/></a:solidFill>"_s
                    + u"</a:ln></c:spPr></c:dPt>"_s;
            }
        }
        // A scatter chart reads its first column as numbers for the x axis. The other types read
        // it as text, so numbers such as years serve as labels there.
        if (scatter) {
            xml += u"<c:xVal><c:numRef><c:f>"_s + range(chart.categoriesColumn) + u"</c:f></c:numRef></c:xVal>"_s;
            xml += u"<c:yVal><c:numRef><c:f>"_s + range(column) + u"</c:f></c:numRef></c:yVal>"_s;
        } else {
            xml += u"<c:cat><c:strRef><c:f>"_s + range(chart.categoriesColumn) + u"</c:f></c:strRef></c:cat>"_s;
            xml += u"<c:val><c:numRef><c:f>"_s + range(column) + u"</c:f></c:numRef></c:val>"_s;
        }
        xml += u"</c:ser>"_s;
    }
    if (chart.type == ChartType::bar)
        xml += u"<c:gapWidth val=\"80\"/>"_s;
    if (chart.type == ChartType::line)
        xml += u"<c:marker val=\"1\"/>"_s;
    if (pie)
        xml += u"<c:firstSliceAng val=\"0\"/>"_s;
    // A pie has no axes, so it names none here and gets none below. For the other types these ids
    // must be the two that axesText defines.
    if (!pie)
        xml += u"<c:axId val=\"111111111\"/><c:axId val=\"222222222\"/>"_s;
    xml += u"</"_s + element + u">"_s;
    if (!pie)
        xml += axesText(scatter);
    xml += u"</c:plotArea><c:legend><c:legendPos val=\"b\"/></c:legend><c:plotVisOnly val=\"1\"/></c:chart></c:chartSpace>"_s;
    return xml;
}

// Returns the finished archive or throws XLSXError. All sheets are checked before the first part
// is built, so a fault in the last sheet costs no work on the others. Names come first because the
// messages of validate use them.
QByteArray XLSXWriter::write(const QList<Sheet>& sheets)
{
    if (sheets.isEmpty())
        throw XLSXError::noSheets();
    const QStringList names = sheetNames(sheets);
    for (qsizetype i = 0; i < sheets.size(); ++i)
        validate(sheets.at(i), names.at(i));

    // The index is the table turned round, from text to position. The table holds no text twice,
    // so no insert replaces an earlier one.
    const QStringList table = sharedStrings(sheets);
    QHash<QString, int> index;
    for (qsizetype i = 0; i < table.size(); ++i)
        index.insert(table.at(i), int(i));

    QList<MiniZIP::Entry> entries{
        {u"[Content_Types].xml"_s, contentTypesXML(sheets).toUtf8()},
        {u"_rels/.rels"_s, rootRelsXML().toUtf8()},
        {u"xl/workbook.xml"_s, workbookXML(names).toUtf8()},
        {u"xl/_rels/workbook.xml.rels"_s, workbookRelsXML(int(sheets.size())).toUtf8()},
        {u"xl/styles.xml"_s, stylesXML().toUtf8()},
        {u"xl/sharedStrings.xml"_s, sharedStringsXML(table).toUtf8()},
    };
    for (qsizetype i = 0; i < sheets.size(); ++i) {
        const Sheet& sheet = sheets.at(i);
        const int number = int(i + 1);
        const QString n = QString::number(number);
        const bool chart = hasChartPart(sheet);
        entries.append({u"xl/worksheets/sheet"_s + n + u".xml"_s, sheetXML(sheet, index, chart).toUtf8()});
        // A sheet without a chart is a single part. The four parts below belong together, and
        // hasChartPart has made sure that the optional chart read in the last of them is set.
        if (!chart)
            continue;
        entries.append({u"xl/worksheets/_rels/sheet"_s + n + u".xml.rels"_s, sheetRelsXML(number).toUtf8()});
        entries.append({u"xl/drawings/drawing"_s + n + u".xml"_s, drawingXML(number).toUtf8()});
        entries.append({u"xl/drawings/_rels/drawing"_s + n + u".xml.rels"_s, drawingRelsXML(number).toUtf8()});
        entries.append({u"xl/charts/chart"_s + n + u".xml"_s, chartXML(*sheet.chart, sheet, names.at(i)).toUtf8()});
    }
    return MiniZIP::archive(entries);
}
