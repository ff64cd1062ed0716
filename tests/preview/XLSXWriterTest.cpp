/*
 * Checks the workbook writer from the inside out: its text helpers against tables of input and
 * expected output, then whole workbooks as other programs read them. Small builders make sheets in
 * memory, XLSXWriter::write turns them into bytes, and saved puts these in a temporary directory
 * owned by the test function. From there unzip shows the package's parts, openpyxl and LibreOffice
 * report values and charts, and poppler turns printed pages into pixels to count. Each test stands
 * alone, but a workbook must be saved before a reader is started on its path, and those programs
 * must be installed.
 */
#include "preview/office/XLSXWriter.h"

#include "core/ZipWriter.h"

#include "TestRegistry.h"
#include "WorkbookReaders.h"

#include "viz/VizPalette.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace Qt::StringLiterals;

namespace xlsx_writer_test {

using Cell = XLSXWriter::CellValue;
using Sheet = XLSXWriter::Sheet;
using ChartType = XLSXWriter::ChartType;

// Writes the bytes under the test's directory and gives back the full path, or an empty string if
// the file can't be opened or not every byte was taken. The callers don't test for the empty
// string; the reader given that path is what then fails.
QString saved(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    // The QFile closes and flushes as it goes out of scope on return, so a program started
    // afterwards with this path sees the whole file.
    return path;
}

// Asks unzip for bare names, one to a line, in the order of the archive's directory; the tests of
// part order rely on that. Skipping empty parts drops the empty string that follows the last
// newline.
QStringList entryNames(const QString& archive)
{
    return QString::fromUtf8(runUnzip({u"-Z1"_s, archive})).split(u'\n', Qt::SkipEmptyParts);
}

// Without a chart argument the sheet has no chart at all, which is not the same as a chart over no
// rows: packageParts covers both.
Sheet sheet(QString name, QStringList headers, QList<QList<Cell>> rows = {},
            std::optional<XLSXWriter::ChartConfig> chart = std::nullopt)
{
    return Sheet{std::move(name), std::move(headers), std::move(rows), std::move(chart)};
}

// The categories, or x values, are column 0 in each chart made here, so data columns start at 1. A
// test that needs another category column builds the ChartConfig itself.
XLSXWriter::ChartConfig chart(ChartType type, QList<int> dataColumns = {1}, QString title = {})
{
    return XLSXWriter::ChartConfig{type, std::move(title), 0, std::move(dataColumns)};
}

// Rows of a label and a number under two headers: a count of 2 gives r0 with 0 and r1 with 1,
// which land in worksheet rows 2 and 3, since row 1 holds the headers.
QList<QList<Cell>> numberRows(int count)
{
    QList<QList<Cell>> rows;
    for (int i = 0; i < count; ++i)
        rows.append({Cell::string(u"r"_s + QString::number(i)), Cell::number(i)});
    return rows;
}

// The pixels of every page that are near `colour`, the pages rendered by
// poppler from the PDF LibreOffice printed.
qint64 pixelsNear(const QList<QImage>& pages, const QColor& colour)
{
    qint64 count = 0;
    for (const QImage& page : pages) {
        for (int y = 0; y < page.height(); ++y) {
            // Reading a scan line as QRgb is right only for images of 32 bits a pixel;
            // renderedPages converts each page to RGB32 for this reason.
            const QRgb* line = reinterpret_cast<const QRgb*>(page.constScanLine(y));
            for (int x = 0; x < page.width(); ++x) {
                // Each channel may be off by at most 13, which lets in slight shifts from
                // rendering and smoothed edges. For a red of 100, values from 87 to 113 count, but
                // green and blue must be near as well.
                if (std::abs(qRed(line[x]) - colour.red()) < 14 && std::abs(qGreen(line[x]) - colour.green()) < 14
                    && std::abs(qBlue(line[x]) - colour.blue()) < 14)
                    ++count;
            }
        }
    }
    return count;
}

// Renders the PDF at 60 dots per inch, one PNG a page, and loads them in name order. A poppler
// that doesn't start or takes over two minutes gives an empty list, as does a run that leaves no
// images, so callers must check for empty before counting pixels.
QList<QImage> renderedPages(const QString& pdf, const QString& outDirectory)
{
    // pdftoppm does not create the directory of its output prefix, so it has to exist first.
    QDir().mkpath(outDirectory);
    QProcess poppler;
    poppler.start(u"pdftoppm"_s, {u"-r"_s, u"60"_s, u"-png"_s, pdf, outDirectory + u"/page"_s});
    if (!poppler.waitForFinished(120000))
        return {};
    QList<QImage> pages;
    const QDir out(outDirectory);
    for (const QString& file : out.entryList({u"page*.png"_s}, QDir::Files, QDir::Name))
        pages.append(QImage(out.filePath(file)).convertToFormat(QImage::Format_RGB32));
    return pages;
}

// Row and column count from 0, with row 0 the headers, and must not be negative. The reference is
// to one static object that the next call overwrites, so copy the result or read from it at once;
// never hold two. A position outside the sheet gives an empty object, whose values are undefined
// and so differ from the null of an empty cell that was read.
const QJsonObject& cellAt(const QJsonObject& sheetJson, int row, int column)
{
    static QJsonObject none;
    static QJsonObject found;
    const QJsonArray rows = sheetJson.value("rows"_L1).toArray();
    if (row >= rows.size() || column >= rows.at(row).toArray().size())
        return none;
    found = rows.at(row).toArray().at(column).toObject();
    return found;
}

} // namespace xlsx_writer_test

using namespace xlsx_writer_test;

// Qt Test runs each private slot as a test function of its own, so a new test needs only a new
// slot. As the class with Q_OBJECT is defined in a .cpp file, the .moc file has to be included at
// the end.
class XLSXWriterTest : public QObject {
    Q_OBJECT

private slots:
    void columnLetters()
    {
        // Letters count in base 26 without a zero digit, so the cases sit where the length
        // changes: 25 is Z and 26 is AA, 701 is ZZ and 702, which is 26 + 26 * 26, is AAA. XFD is
        // 24 * 676 + 6 * 26 + 4 = 16384 counted from 1, hence index 16383, the last column a
        // worksheet has.
        const QList<std::pair<int, QString>> cases{{0, u"A"_s},    {25, u"Z"_s},   {26, u"AA"_s},
                                                   {27, u"AB"_s},  {52, u"BA"_s},  {701, u"ZZ"_s},
                                                   {702, u"AAA"_s}, {16383, u"XFD"_s}};
        for (const auto& [index, letters] : cases)
            QCOMPARE(XLSXWriter::columnLetters(index), letters);
    }

    // Whole numbers as integers only while a 64-bit integer holds them;
    // beyond that, and for fractions, the shortest text that reads back as
    // the same double.
    void numberText()
    {
        // The values lie at the edges of the format. Minus zero loses its sign; 0.0001 stays
        // decimal while 0.00001 takes an exponent; -2^63 is the least 64-bit integer and 2^63 is
        // one past the greatest, yet both come out in full digits. 4503599627370497 is 2^52 + 1,
        // which needs all 16 digits to be told from its neighbours.
        const QList<std::pair<double, QString>> cases{
            {50000, u"50000"_s},
            {-3, u"-3"_s},
            {-0.0, u"0"_s},
            {2.5, u"2.5"_s},
            {-0.125, u"-0.125"_s},
            {0.1, u"0.1"_s},
            {0.0001, u"0.0001"_s},
            {0.00012345678, u"0.00012345678"_s},
            {0.00001, u"1e-05"_s},
            {2.5e-7, u"2.5e-07"_s},
            {1.0 / 3, u"0.3333333333333333"_s},
            {-9223372036854775808.0, u"-9223372036854775808"_s},
            {9223372036854775808.0, u"9223372036854775808"_s},
            {1.2345678901234566e25, u"1.2345678901234566e+25"_s},
            {1e20, u"1e+20"_s},
            {-1e300, u"-1e+300"_s},
            {4503599627370497.0, u"4503599627370497"_s},
        };
        for (const auto& [value, text] : cases) {
            QCOMPARE(XLSXWriter::numberText(value), text);
            // QCOMPARE allows doubles a small relative difference, so the exact digits are held by
            // the text comparison before it; this one shows that the expected text names the right
            // number, with 0 equal to -0.0.
            QCOMPARE(text.toDouble(), value);
        }
    }

    // Characters XML 1.0 forbids vanish; a carriage return survives as a
    // reference; the five specials are escaped.
    void escaping()
    {
        const QList<std::pair<QString, QString>> cases{
            {u"Tom & \"Jerry\" <b> it's"_s, u"Tom &amp; &quot;Jerry&quot; &lt;b&gt; it&apos;s"_s},
            {u"bell\u0007 nul"_s + QChar(0) + u"x\u001F"_s, u"bell nulx"_s},
            {u"tab\tline\nreturn\r"_s, u"tab\tline\nreturn&#13;"_s},
            {u"\u65E5\u672C \U0001F600"_s, u"\u65E5\u672C \U0001F600"_s},
            {u"lone "_s + QChar(0xD800) + u"high, lone "_s + QChar(0xDC00) + u"low"_s, u"lone high, lone low"_s},
            {u"not\uFFFE\uFFFFchars"_s, u"notchars"_s},
        };
        for (const auto& [text, escaped] : cases)
            QCOMPARE(XLSXWriter::escapeXML(text), escaped);
    }

    void sheetNamesAreLegalUniqueAndBounded()
    {
        struct Case {
            QStringList given;
            QStringList expected;
        };
        // This has 39 characters. The first 31 end with "and"; the first 27 end with "region",
        // which leaves just the four places that " (2)" needs within the limit of 31.
        const QString long40 = u"Quarterly revenue by region and product"_s;
        // 30 letters and a surrogate pair make 32 UTF-16 units. A plain cut at 31 would keep half
        // of the pair, so the whole emoji has to go and 30 letters remain.
        const QString emoji31 = QString(30, u'x') + u"\U0001F600"_s;  // the pair would straddle the cut
        // Names are compared without regard to case, so DATA can't take (2) after "data (2)" and
        // gets (3). Excel keeps History for itself, so it is numbered even when alone. A name with
        // nothing left becomes Sheet and its position, counted from 1; if that is taken, as in the
        // last case, it is numbered like any other duplicate. Apostrophes go only from the ends.
        const QList<Case> cases{
            {{u"Sales"_s, u"Costs"_s}, {u"Sales"_s, u"Costs"_s}},
            {{long40}, {long40.left(31)}},
            {{u"a[b]:c*d?e/f\\g"_s}, {u"a_b__c_d_e_f_g"_s}},
            {{u"Data"_s, u"data"_s, u"DATA"_s}, {u"Data"_s, u"data (2)"_s, u"DATA (3)"_s}},
            {{long40, long40}, {long40.left(31), long40.left(27) + u" (2)"_s}},
            {{u"History"_s}, {u"History (2)"_s}},
            {{u"First"_s, u""_s, u"'''"_s, u" "_s}, {u"First"_s, u"Sheet2"_s, u"Sheet3"_s, u"Sheet4"_s}},
            {{u"'quoted'"_s, u"Bob's"_s}, {u"quoted"_s, u"Bob's"_s}},
            {{u"bell\u0007\tname"_s}, {u"bell name"_s}},
            {{emoji31}, {QString(30, u'x')}},
            {{u"Sheet2"_s, u""_s}, {u"Sheet2"_s, u"Sheet2 (2)"_s}},
        };
        // Each case passes all its names in one call, since both the numbering of duplicates and
        // the position names depend on the other sheets.
        for (const Case& c : cases) {
            QList<Sheet> sheets;
            for (const QString& name : c.given)
                sheets.append(sheet(name, {u"A"_s}));
            const QStringList names = XLSXWriter::sheetNames(sheets);
            QCOMPARE(names, c.expected);
            for (const QString& name : names)
                QVERIFY(name.size() <= XLSXWriter::kMaxSheetNameLength);
        }
    }

    // The package's parts, read back through unzip: which exist, in which
    // order, and what the worksheets, shared strings and charts say.
    void packageParts()
    {
        QTemporaryDir dir;
        // The first sheet's rows are ragged on purpose: full, one cell short, and one cell longer
        // than the headers. The second has no headers, so its number lies past the last column.
        const QString plain = saved(dir, u"plain.xlsx"_s,
                                    XLSXWriter::write({sheet(u"One"_s, {u"a"_s, u"b"_s},
                                                             {{Cell::string(u"a"_s), Cell::string(u"b"_s)},
                                                              {Cell::string(u"a"_s)},
                                                              {Cell::empty(), Cell::boolean(false), Cell::string(u"extra"_s)}}),
                                                       sheet(u"Two"_s, {}, {{}, {Cell::number(1)}})}));
        QCOMPARE(entryNames(plain),
                 (QStringList{u"[Content_Types].xml"_s, u"_rels/.rels"_s, u"xl/workbook.xml"_s,
                              u"xl/_rels/workbook.xml.rels"_s, u"xl/styles.xml"_s, u"xl/sharedStrings.xml"_s,
                              u"xl/worksheets/sheet1.xml"_s, u"xl/worksheets/sheet2.xml"_s}));
        // The ids run through the sheets first and then the styles and shared strings: two sheets
        // take rId1 and rId2, which makes the styles rId3 and the strings rId4.
        const QString rels = entryText(plain, u"xl/_rels/workbook.xml.rels"_s);
        QVERIFY(rels.contains(u"Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet2.xml\""_s));
        QVERIFY(rels.contains(u"Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\""_s));
        QVERIFY(rels.contains(u"Id=\"rId4\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\""_s));
        // Texts once each; a cell past the headers is neither written nor shared.
        QVERIFY(entryText(plain, u"xl/sharedStrings.xml"_s)
                    .endsWith(u"count=\"2\" uniqueCount=\"2\"><si><t xml:space=\"preserve\">a</t></si>"
                              "<si><t xml:space=\"preserve\">b</t></si></sst>"_s));
        // Text cells hold an index into the shared strings, 0 for a and 1 for b, and header cells
        // also carry style 1. Missing and empty cells leave no element, so row 4 starts at B4; its
        // false is written as a boolean 0, and "extra" in the third column is gone.
        QVERIFY(entryText(plain, u"xl/worksheets/sheet1.xml"_s)
                    .endsWith(u"<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\" s=\"1\"><v>0</v></c><c r=\"B1\" t=\"s\" s=\"1\"><v>1</v></c></row>"
                              "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"B2\" t=\"s\"><v>1</v></c></row>"
                              "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>0</v></c></row>"
                              "<row r=\"4\"><c r=\"B4\" t=\"b\"><v>0</v></c></row></sheetData></worksheet>"_s));
        // The header row and both data rows still get their row elements, though no header means
        // no column and so no cell, not even for the number.
        QVERIFY(entryText(plain, u"xl/worksheets/sheet2.xml"_s)
                    .endsWith(u"<sheetData><row r=\"1\"></row><row r=\"2\"></row><row r=\"3\"></row></sheetData></worksheet>"_s));

        // Charts take their sheet's number; a chart without data rows has no parts.
        QList<Cell> formulaRow{Cell::string(u"t"_s), Cell::formula(u"IF(B2<B3,\"lo\",\"hi\")"_s)};
        // Four sheets to tell the numbering of charts from a plain count: the first has a chart
        // but no rows, the second no chart, and the last two have both. The third sheet's data are
        // two number rows and the formula row, worksheet rows 2 to 4.
        const QString charted = saved(
            dir, u"charted.xlsx"_s,
            XLSXWriter::write({sheet(u"Empty"_s, {u"x"_s, u"y"_s}, {}, chart(ChartType::bar)),
                               sheet(u"Plain"_s, {u"x"_s, u"y"_s}, numberRows(30)),
                               sheet(u"R&D"_s, {u"x"_s, u"y"_s}, numberRows(2) + QList<QList<Cell>>{formulaRow},
                                     chart(ChartType::pie, {1}, u"Share & more"_s)),
                               sheet(u"Bob's"_s, {u"x"_s, u"y"_s}, numberRows(30), chart(ChartType::scatter))}));
        const QStringList names = entryNames(charted);
        QVERIFY(!names.contains(u"xl/charts/chart1.xml"_s) && !names.contains(u"xl/drawings/drawing1.xml"_s)
                && !names.contains(u"xl/worksheets/_rels/sheet1.xml.rels"_s));
        // Nine entries come first: six fixed parts and worksheets 1 to 3. The chart parts of a
        // sheet thus follow directly after its worksheet and ahead of worksheet 4.
        QCOMPARE(names.mid(9, 4), (QStringList{u"xl/worksheets/_rels/sheet3.xml.rels"_s, u"xl/drawings/drawing3.xml"_s,
                                               u"xl/drawings/_rels/drawing3.xml.rels"_s, u"xl/charts/chart3.xml"_s}));
        QVERIFY(names.contains(u"xl/charts/chart4.xml"_s));
        const QString types = entryText(charted, u"[Content_Types].xml"_s);
        // The content types must agree with the parts present, so the chart that was left out is
        // not declared either, nor does its worksheet refer to a drawing.
        QVERIFY(!types.contains(u"chart1.xml"_s) && types.contains(u"/xl/charts/chart3.xml"_s));
        QVERIFY(!entryText(charted, u"xl/worksheets/sheet1.xml"_s).contains(u"<drawing"_s));
        // The formula is escaped like any text and has no stored value. The drawing element must
        // come after sheetData, as the worksheet schema fixes the order of its children.
        QVERIFY(entryText(charted, u"xl/worksheets/sheet3.xml"_s)
                    .contains(u"<c r=\"B4\"><f>IF(B2&lt;B3,&quot;lo&quot;,&quot;hi&quot;)</f></c></row></sheetData><drawing r:id=\"rId1\"/></worksheet>"_s));
        // A chart is as tall over three rows as over thirty.
        QVERIFY(entryText(charted, u"xl/drawings/drawing3.xml"_s).contains(u"<xdr:row>20</xdr:row>"_s));
        QVERIFY(entryText(charted, u"xl/drawings/drawing4.xml"_s).contains(u"<xdr:row>20</xdr:row>"_s));
        const QString pie = entryText(charted, u"xl/charts/chart3.xml"_s);
        QVERIFY(pie.contains(u"<a:t>Share &amp; more</a:t>"_s));
        // References quote the sheet name and are then escaped as XML, so 'R&D' appears with both
        // &apos; and &amp;. The categories span the three data rows, 2 to 4, and the series takes
        // its name from the header in B1.
        QVERIFY(pie.contains(u"<c:f>&apos;R&amp;D&apos;!$A$2:$A$4</c:f>"_s));
        QVERIFY(pie.contains(u"<c:f>&apos;R&amp;D&apos;!$B$1</c:f>"_s));
        // A pie has no axes, so neither an axis nor an id pointing to one may appear.
        QVERIFY(!pie.contains(u"axId"_s) && !pie.contains(u"Ax>"_s));
        const QString scatter = entryText(charted, u"xl/charts/chart4.xml"_s);
        // An apostrophe inside a quoted sheet name is doubled before the XML escaping, which gives
        // three in a row-like run for Bob's: two for the name and one to close after the s. Thirty
        // rows under the header end at row 31.
        QVERIFY(scatter.contains(u"<c:xVal><c:numRef><c:f>&apos;Bob&apos;&apos;s&apos;!$A$2:$A$31</c:f>"_s));
        // A scatter chart measures both directions, so it has two value axes and no category axis.
        QVERIFY(!scatter.contains(u"c:catAx"_s) && scatter.count(u"<c:valAx>"_s) == 2);
        QVERIFY(!scatter.contains(u"<c:title>"_s) && scatter.contains(u"<c:autoTitleDeleted val=\"0\"/>"_s));
        QVERIFY(unzipTests(charted));
    }

    // What would make a broken file is refused, by sheet and cell.
    void unwritableSheetsAreRefused()
    {
        struct Case {
            Sheet sheet;
            QString message;
        };
        // The limits are passed by exactly one: column 2 of two, 32768 characters, 16385 columns.
        // Cell names in the messages count the header as row 1, so a fault in the first data row
        // is at A2, and the infinity in the second row's second cell is at B3.
        const QList<Case> cases{
            {sheet(u"S"_s, {u"a"_s, u"b"_s}, numberRows(1), chart(ChartType::bar, {2})),
             u"Sheet 'S': chart column 2 is not one of its 2 columns (0 to 1)."_s},
            {sheet(u"S"_s, {u"a"_s, u"b"_s}, numberRows(1), XLSXWriter::ChartConfig{ChartType::line, {}, -1, {1}}),
             u"Sheet 'S': chart column -1 is not one of its 2 columns (0 to 1)."_s},
            {sheet(u"S"_s, {u"a"_s}, {{Cell::number(std::nan(""))}}), u"Sheet 'S' cell A2: numbers must be finite."_s},
            {sheet(u"S"_s, {u"a"_s, u"b"_s}, {{}, {Cell::empty(), Cell::number(INFINITY)}}),
             u"Sheet 'S' cell B3: numbers must be finite."_s},
            {sheet(u"S"_s, {u"a"_s}, {{Cell::formula(u"  "_s)}}), u"Sheet 'S' cell A2: the formula is empty."_s},
            {sheet(u"S"_s, {u"a"_s}, {{Cell::string(QString(32768, u'x'))}}),
             u"Sheet 'S' cell A2: the text has 32768 characters; a cell holds at most 32767."_s},
            {sheet(u"S"_s, QStringList(16385, u"h"_s)), u"Sheet 'S' has 16385 columns; a worksheet holds at most 16384."_s},
        };
        for (const Case& c : cases) {
            // If write returns, QFAIL ends the test function with the message that was expected.
            // Only XLSXError is caught, so an exception of another type does not pass for a
            // refusal.
            try {
                XLSXWriter::write({c.sheet});
                QFAIL(qPrintable(u"written: "_s + c.message));
            } catch (const XLSXError& error) {
                QCOMPARE(error.code(), XLSXErrorCode::invalidData);
                QCOMPARE(error.message(), u"Invalid spreadsheet data: "_s + c.message);
            }
        }
        // A workbook without sheets has its own error code, and its message lacks the prefix that
        // the cases above share.
        try {
            XLSXWriter::write({});
            QFAIL("an empty workbook was written");
        } catch (const XLSXError& error) {
            QCOMPARE(error.code(), XLSXErrorCode::noSheets);
            QCOMPARE(error.message(), u"At least one sheet is required."_s);
        }
    }

    // Three sheets with numbers, tricky texts, a date column, a formula and
    // a bar chart, and a workbook with one chart of each kind: openpyxl
    // reads every value with its type and the charts; LibreOffice converts
    // them without complaint to the same values and finds each chart.
    void realReadersOpenTheWorkbooks()
    {
        QTemporaryDir dir;
        // At 40 characters it must be cut, and its 31st is the space after "range". The expected
        // name keeps that space, both in openpyxl's title and in the key of the CSV lookup.
        const QString longName = u"Figures beyond the usual range of things"_s;
        // The texts are ones a reader could easily change: outer spaces, quotes, dates that must
        // stay text, and a string starting with = that must not turn into a formula. The Total row
        // stops after two of four columns, and one event is empty, to show how gaps are read.
        const QList<Sheet> sheets{
            sheet(u"Sales & Costs"_s, {u"Month"_s, u"Revenue"_s, u"Expenses"_s, u"Note"_s},
                  {{Cell::string(u"January"_s), Cell::number(50000), Cell::number(30000.5),
                    Cell::string(u"Tom's \"best\" month & more"_s)},
                   {Cell::string(u"February"_s), Cell::number(55000), Cell::number(-0.125), Cell::string(u"  padded  "_s)},
                   {Cell::string(u"March"_s), Cell::number(61000.75), Cell::number(0.00001),
                    Cell::string(u"=HYPERLINK(\"http://example.com\")"_s)},
                   {Cell::string(u"Total"_s), Cell::formula(u"SUM(B2:B4)"_s)}},
                  XLSXWriter::ChartConfig{ChartType::bar, u"Monthly <Revenue>"_s, 0, {1, 2}}),
            sheet(u"Dates"_s, {u"Date"_s, u"Event"_s, u"Done"_s},
                  {{Cell::string(u"2024-01-15"_s), Cell::string(u"Launch"_s), Cell::boolean(true)},
                   {Cell::string(u"2024-02-29"_s), Cell::string(u"Review\u0007 \u65E5\u672C \U0001F600"_s),
                    Cell::boolean(false)},
                   {Cell::string(u"2024-03-31"_s), Cell::empty(), Cell::boolean(true)}}),
            sheet(longName, {u"Value"_s, u"Label"_s},
                  {{Cell::number(1e20), Cell::string(u"1e20"_s)},
                   {Cell::number(9223372036854775808.0), Cell::string(u"2^63"_s)},
                   {Cell::number(-9223372036854775808.0), Cell::string(u"-2^63"_s)},
                   {Cell::number(1.0 / 3), Cell::string(u"a third"_s)}}),
        };
        const QString workbook = saved(dir, u"three.xlsx"_s, XLSXWriter::write(sheets));
        QVERIFY(unzipTests(workbook));

        const QJsonObject read = readWithOpenpyxl(workbook);
        QVERIFY2(!read.contains("error"_L1), qPrintable(read.value("error"_L1).toString()));
        const QJsonArray readSheets = read.value("sheets"_L1).toArray();
        QCOMPARE(readSheets.size(), 3);
        QCOMPARE(readSheets.at(0).toObject().value("title"_L1).toString(), u"Sales & Costs"_s);
        QCOMPARE(readSheets.at(2).toObject().value("title"_L1).toString(), longName.left(31));
        const QJsonObject sales = readSheets.at(0).toObject();
        struct Expected {
            int row;
            int column;
            QJsonValue value;
            QString type;
        };
        // Rows and columns count from 0 with the headers in row 0, so {4, 1} is cell B5. The last
        // entry lies past the end of the short Total row and reads as null with type n, while the
        // HYPERLINK text keeps type s beside the real formula's f.
        const QList<Expected> salesCells{
            {0, 3, u"Note"_s, u"s"_s},
            {1, 1, 50000, u"n"_s},
            {1, 2, 30000.5, u"n"_s},
            {1, 3, u"Tom's \"best\" month & more"_s, u"s"_s},
            {2, 2, -0.125, u"n"_s},
            {2, 3, u"  padded  "_s, u"s"_s},
            {3, 2, 0.00001, u"n"_s},
            {3, 3, u"=HYPERLINK(\"http://example.com\")"_s, u"s"_s},
            {4, 1, u"=SUM(B2:B4)"_s, u"f"_s},
            {4, 2, QJsonValue::Null, u"n"_s},
        };
        for (const Expected& e : salesCells) {
            const QJsonObject cell = cellAt(sales, e.row, e.column);
            QCOMPARE(cell.value("v"_L1), e.value);
            QCOMPARE(cell.value("t"_L1).toString(), e.type);
        }
        const QJsonArray charts = sales.value("charts"_L1).toArray();
        QCOMPARE(charts.size(), 1);
        QCOMPARE(charts.at(0).toObject().value("type"_L1).toString(), u"BarChart"_s);
        // Each data column is a series of its own, over rows 2 to 5, so the range takes in the
        // formula row as well as the three months.
        QCOMPARE(charts.at(0).toObject().value("values"_L1).toArray(),
                 (QJsonArray{u"'Sales & Costs'!$B$2:$B$5"_s, u"'Sales & Costs'!$C$2:$C$5"_s}));
        const QJsonObject dates = readSheets.at(1).toObject();
        QCOMPARE(cellAt(dates, 1, 0).value("v"_L1).toString(), u"2024-01-15"_s);
        QCOMPARE(cellAt(dates, 1, 2).value("v"_L1), QJsonValue(true));
        QCOMPARE(cellAt(dates, 1, 2).value("t"_L1).toString(), u"b"_s);
        QCOMPARE(cellAt(dates, 2, 1).value("v"_L1).toString(), u"Review \u65E5\u672C \U0001F600"_s);
        QCOMPARE(cellAt(dates, 3, 1).value("v"_L1), QJsonValue(QJsonValue::Null));
        const QJsonObject figures = readSheets.at(2).toObject();
        QCOMPARE(cellAt(figures, 1, 0).value("v"_L1).toDouble(), 1e20);
        QCOMPARE(cellAt(figures, 2, 0).value("v"_L1).toDouble(), 9223372036854775808.0);
        QCOMPARE(cellAt(figures, 3, 0).value("v"_L1).toDouble(), -9223372036854775808.0);
        QCOMPARE(cellAt(figures, 4, 0).value("v"_L1).toDouble(), 1.0 / 3);

        // One chart of each kind, one on a sheet whose name needs quoting.
        QList<Sheet> kinds;
        for (const ChartType type : XLSXWriter::allChartTypes()) {
            // Pie is singled out twice: its sheet name has an apostrophe to be quoted in
            // references, and it gets one data column where the other kinds get two.
            const QString name = type == ChartType::pie ? u"Bob's pie"_s : XLSXWriter::toString(type);
            kinds.append(sheet(name, {u"X"_s, u"A"_s, u"B"_s},
                               {{Cell::number(1), Cell::number(10), Cell::number(7)},
                                {Cell::number(2), Cell::number(12), Cell::number(9)},
                                {Cell::number(3), Cell::number(9), Cell::number(11)}},
                               chart(type, type == ChartType::pie ? QList<int>{1} : QList<int>{1, 2}, u"Kind"_s)));
        }
        const QString kindsBook = saved(dir, u"kinds.xlsx"_s, XLSXWriter::write(kinds));
        const QJsonObject kindsRead = readWithOpenpyxl(kindsBook);
        QVERIFY2(!kindsRead.contains("error"_L1), qPrintable(kindsRead.value("error"_L1).toString()));
        QStringList chartClasses;
        for (const QJsonValue& s : kindsRead.value("sheets"_L1).toArray()) {
            for (const QJsonValue& c : s.toObject().value("charts"_L1).toArray())
                chartClasses.append(c.toObject().value("type"_L1).toString());
        }
        // Sheets are made in the order of allChartTypes, so this also holds that order, and the
        // lookup of the pie at index 2 below depends on it.
        QCOMPARE(chartClasses, (QStringList{u"BarChart"_s, u"LineChart"_s, u"PieChart"_s, u"AreaChart"_s,
                                            u"ScatterChart"_s}));
        const QJsonObject pieChart =
            kindsRead.value("sheets"_L1).toArray().at(2).toObject().value("charts"_L1).toArray().at(0).toObject();
        QCOMPARE(pieChart.value("categories"_L1).toArray().at(0).toString(), u"'Bob''s pie'!$A$2:$A$4"_s);

        // LibreOffice: every sheet as CSV, with the values as stored.
        QString log;
        const QString csvOut = dir.filePath(u"csv"_s);
        // 44 and 34 are the character codes of the comma and the double quote. The final -1 has
        // LibreOffice write a CSV file for each sheet instead of only the first.
        QVERIFY2(convertWithLibreOffice({workbook},
                                        u"csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1"_s,
                                        csvOut, &log),
                 qPrintable(log));
        const QHash<QString, QList<QStringList>> csv = csvSheetsOf(csvOut, u"three"_s);
        QCOMPARE(csv.size(), 3);
        const QList<QStringList> salesCsv = csv.value(u"Sales & Costs"_s);
        QCOMPARE(salesCsv.size(), 5);
        QCOMPARE(salesCsv.at(0), (QStringList{u"Month"_s, u"Revenue"_s, u"Expenses"_s, u"Note"_s}));
        QCOMPARE(salesCsv.at(1).at(3), u"Tom's \"best\" month & more"_s);
        QCOMPARE(salesCsv.at(2).at(3), u"  padded  "_s);
        QCOMPARE(salesCsv.at(3).at(3), u"=HYPERLINK(\"http://example.com\")"_s);
        QCOMPARE(salesCsv.at(2).at(2).toDouble(), -0.125);
        QCOMPARE(salesCsv.at(3).at(2).toDouble(), 0.00001);
        QCOMPARE(salesCsv.at(3).at(1).toDouble(), 61000.75);
        // The formula is computed on loading: it had no stored result.
        QCOMPARE(salesCsv.at(4).at(1).toDouble(), 166000.75);
        // Using value instead of at means a missing row gives an empty list and a failed
        // comparison, not an assertion that stops the whole run.
        const QList<QStringList> datesCsv = csv.value(u"Dates"_s);
        QCOMPARE(datesCsv.value(1), (QStringList{u"2024-01-15"_s, u"Launch"_s, u"TRUE"_s}));
        QCOMPARE(datesCsv.value(2), (QStringList{u"2024-02-29"_s, u"Review \u65E5\u672C \U0001F600"_s, u"FALSE"_s}));
        QCOMPARE(datesCsv.value(3), (QStringList{u"2024-03-31"_s, QString(), u"TRUE"_s}));
        const QList<QStringList> figuresCsv = csv.value(longName.left(31));
        QCOMPARE(figuresCsv.size(), 5);
        QCOMPARE(figuresCsv.at(1).at(0).toDouble(), 1e20);
        QCOMPARE(figuresCsv.at(2).at(0).toDouble(), 9223372036854775808.0);
        QCOMPARE(figuresCsv.at(3).at(0).toDouble(), -9223372036854775808.0);
        QCOMPARE(figuresCsv.at(4).at(0).toDouble(), 1.0 / 3);

        // LibreOffice's own format shows which charts it took in.
        const QString odsOut = dir.filePath(u"ods"_s);
        QVERIFY2(convertWithLibreOffice({workbook, kindsBook}, u"ods"_s, odsOut, &log), qPrintable(log));
        // An OpenDocument file stores each embedded chart as a part named like "Object
        // 1/content.xml", and the first chart:class in it gives the kind. A part without one adds
        // an empty string, so the comparison fails. The list is sorted because the object numbers
        // need not follow the order of the sheets.
        const auto chartClassesIn = [](const QString& ods) {
            QStringList classes;
            for (const QString& entry : entryNames(ods)) {
                if (!QRegularExpression(u"^Object \\d+/content\\.xml$"_s).match(entry).hasMatch())
                    continue;
                const QRegularExpressionMatch match =
                    QRegularExpression(u"chart:class=\"chart:(\\w+)\""_s).match(entryText(ods, entry));
                classes.append(match.captured(1));
            }
            classes.sort();
            return classes;
        };
        QCOMPARE(chartClassesIn(odsOut + u"/three.ods"_s), QStringList{u"bar"_s});
        // OpenDocument calls a pie chart circle. The expected names are in alphabetical order to
        // match the sorted list.
        QCOMPARE(chartClassesIn(odsOut + u"/kinds.ods"_s),
                 (QStringList{u"area"_s, u"bar"_s, u"circle"_s, u"line"_s, u"scatter"_s}));
    }

    // LibreOffice drew bar, pie and area charts empty: they had no fill and
    // the package no theme. Each chart printed by LibreOffice, its bars,
    // slices, areas and lines found in the palette's colours on the page.
    void libreOfficeDrawsEveryChart()
    {
        QTemporaryDir dir;
        QStringList books;
        for (const ChartType type : XLSXWriter::allChartTypes()) {
            const bool pie = type == ChartType::pie;
            const QList<QList<Cell>> rows{{Cell::string(u"North"_s), Cell::number(10), Cell::number(7)},
                                          {Cell::string(u"South"_s), Cell::number(12), Cell::number(9)},
                                          {Cell::string(u"East"_s), Cell::number(9), Cell::number(11)}};
            QList<QList<Cell>> numbered = rows;
            // A scatter chart needs numbers for x, so North, South and East become 1, 2 and 3.
            // This changes a copy; the other kinds keep the names as categories.
            for (qsizetype i = 0; i < numbered.size(); ++i)
                numbered[i][0] = Cell::number(double(i + 1));
            const Sheet one = sheet(u"Data"_s, {u"Region"_s, u"A"_s, u"B"_s},
                                    type == ChartType::scatter ? numbered : rows,
                                    chart(type, pie ? QList<int>{1} : QList<int>{1, 2}, u"Kind"_s));
            // The file is named after the chart type, and the conversion keeps the base name,
            // which is how the second loop finds each PDF again.
            books.append(saved(dir, XLSXWriter::toString(type) + u".xlsx"_s, XLSXWriter::write({one})));
        }
        QString log;
        const QString pdfOut = dir.filePath(u"pdf"_s);
        QVERIFY2(convertWithLibreOffice(books, u"pdf"_s, pdfOut, &log), qPrintable(log));

        const QList<QColor>& palette = VizPalette::categorical();
        for (const ChartType type : XLSXWriter::allChartTypes()) {
            const QString kind = XLSXWriter::toString(type);
            // Each kind gets its own directory, as the images are all called page and something,
            // and those of another chart would be counted too.
            const QList<QImage> pages = renderedPages(pdfOut + u"/"_s + kind + u".pdf"_s, dir.filePath(kind));
            QVERIFY2(!pages.isEmpty(), qPrintable(kind));
            // Filled shapes cover far more of the page than a line.
            const bool filled = type == ChartType::bar || type == ChartType::pie || type == ChartType::area;
            // Both figures are lower bounds for one colour over all pages at the resolution of
            // renderedPages; rendering at another resolution would call for new ones.
            const qint64 least = filled ? 400 : 20;
            // A pie colours its slices, one for each of the three rows, while the other kinds
            // colour their two series. Either way the colours are taken from the start of the
            // palette in order.
            const int colours = type == ChartType::pie ? 3 : 2;
            for (int c = 0; c < colours; ++c) {
                const qint64 found = pixelsNear(pages, palette.at(c));
                QVERIFY2(found >= least, qPrintable(u"%1: %2 pixels of %3"_s.arg(kind).arg(found).arg(palette.at(c).name())));
            }
        }
    }
};

TOVIMBLE_TEST(XLSXWriterTest)
#include "XLSXWriterTest.moc"
