/*
 * Runs the spreadsheet tools through execute, as a tool call would, with a map from path to bytes
 * in place of the guest's Documents folder. Creating stages two files, first the workbook and then
 * a .meta.json sidecar with the description as given; reading back uses the sidecar, and listing
 * formats the output of a guest command. The tests therefore look at two sides: the message
 * returned to the caller, mostly word for word, and what is left in the map. Switches in the
 * in-memory tool make a chosen step fail, and its counters show whether a refused call got as far
 * as the workspace.
 */
#include "preview/office/SpreadsheetTool.h"

#include "AwaitTask.h"
#include "TestRegistry.h"
#include "WorkbookReaders.h"

#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace spreadsheet_tool_test {

// Repeated in full in many expected messages below, so a change here has to be made there too.
const QString kFolder = u"/root/Workspace/Documents"_s;

// The tools over an in-memory Documents folder, whose staging, reading and
// removal can be made to fail.
class InMemorySpreadsheetTool : public SpreadsheetTool {
public:
    // Both collaborators are null, because the overrides below answer from the members and need
    // neither.
    InMemorySpreadsheetTool() : SpreadsheetTool(nullptr, nullptr) {}

    QMap<QString, QByteArray> files;  // by guest path
    // Compared with stagings, which starts at 0, so -1 matches no staging. For a create call, 0 is
    // the workbook and 1 is its sidecar.
    int failingStaging = -1;          // the 0-based staging that fails
    bool removalFails = false;
    bool readingFails = false;
    // Counts attempts, including one that fails, so 0 proves that staging was not even tried.
    int stagings = 0;
    int lookups = 0;
    // What listDocuments returns: the output of the command and its exit code. The default is a
    // success that found nothing.
    GuestCommandResult listing{QString(), 0};
    QString listedFolder;

protected:
    QString documentsFolder() const override { return kFolder; }

    // Imitates staging. With keepBoth a taken name gets a number, and the path returned is the one
    // really used, so the caller has to go by it and not by the name it asked for; other modes
    // overwrite. Being a coroutine, it hands its exception to whoever awaits it.
    QCoro::Task<QString> stageDocument(QString fileName, QByteArray bytes, StageMode mode) override
    {
        if (stagings++ == failingStaging)
            throw WorkspaceOrganizerError(WorkspaceOrganizerErrorCode::stageFailed, u"Could not stage file: disk full"_s);
        QString path = kFolder + u"/"_s + fileName;
        // The number goes before the last dot. If report.xlsx is taken, the dot is at 6 and the
        // next try is "report 1.xlsx", then "report 2.xlsx", until one is free.
        const qsizetype dot = fileName.lastIndexOf(u'.');
        for (int n = 1; mode == StageMode::keepBoth && files.contains(path); ++n)
            path = kFolder + u"/"_s + fileName.left(dot) + u" "_s + QString::number(n) + fileName.mid(dot);
        files.insert(path, bytes);
        co_return path;
    }

    // The count lets a test show that a bad filename was refused before the workspace was asked
    // about it.
    QCoro::Task<bool> fileExists(QString path) override
    {
        ++lookups;
        co_return files.contains(path);
    }

    // A missing file and the readingFails switch throw the same error, whose text the tool passes
    // on after "Failed to read metadata: ".
    QCoro::Task<QString> readTextFile(QString path) override
    {
        if (readingFails || !files.contains(path))
            throw std::runtime_error("Cannot read transferred file");
        co_return QString::fromUtf8(files.value(path));
    }

    // The file stays in the map when removal fails, as the throw comes first. The co_return at the
    // end makes this a coroutine, so the exception arrives at the await and not at the call.
    QCoro::Task<void> removeFile(QString path) override
    {
        if (removalFails)
            throw std::runtime_error("rm: permission denied");
        files.remove(path);
        co_return;
    }

    // Remembers the folder it was asked for and returns the prepared result, whatever the folder.
    QCoro::Task<GuestCommandResult> listDocuments(QString folder) override
    {
        listedFolder = folder;
        co_return listing;
    }
};

// Runs one tool call to its end and returns the result. The fixed call id lets a test check that
// the result carries it back.
ToolResultPayload run(SpreadsheetTool& tool, const QString& name, ToolValueObject arguments)
{
    return awaitTask(tool.execute(ToolCall{u"call_1"_s, name, std::move(arguments)}, CancelToken()));
}

// The description travels as a string that contains JSON. Passed as an object it counts as a
// missing argument, as the refusals below show.
ToolResultPayload create(SpreadsheetTool& tool, const QString& data)
{
    return run(tool, u"spreadsheet_create"_s, {{u"data"_s, ToolValue::string(data)}});
}

ToolResultPayload read(SpreadsheetTool& tool, const QString& fileName)
{
    return run(tool, u"spreadsheet_read"_s, {{u"filename"_s, ToolValue::string(fileName)}});
}

// Chart columns count from 0, so Month gives the categories, and Revenue and Expenses the two
// series. The chart type has a capital on purpose: messages show it in lower case.
const QString kReport = uR"js({"filename": "report.xlsx", "sheets": [{"name": "Sales",
  "headers": ["Month", "Revenue", "Expenses"],
  "rows": [["January", 50000, 30000], ["February", 55000, 32000]],
  "chart": {"type": "Bar", "title": "Monthly Revenue", "categories_column": 0, "data_columns": [1, 2]}}]})js"_s;

// Puts the bytes on disk for a reader that wants a path. The file is closed, and so fully written,
// when the function returns; an empty path means it could not be opened. The folder must outlive
// the reading.
QString savedWorkbook(const QTemporaryDir& dir, const QByteArray& bytes)
{
    const QString path = dir.filePath(u"book.xlsx"_s);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(bytes);
    return path;
}

} // namespace spreadsheet_tool_test

using namespace spreadsheet_tool_test;

class SpreadsheetToolTest : public QObject {
    Q_OBJECT

private slots:
    // Follows one good call from the message to the stored bytes, then opens the workbook with
    // another library, so an error shared by the tool's own writing and reading would still show.
    void createWritesTheWorkbookAndItsSidecar()
    {
        InMemorySpreadsheetTool tool;
        const ToolResultPayload created = create(tool, kReport);
        QVERIFY2(!created.isError, qPrintable(created.content));
        QCOMPARE(created.toolCallID, u"call_1"_s);
        const QByteArray workbook = tool.files.value(kFolder + u"/report.xlsx"_s);
        QVERIFY(!workbook.isEmpty());
        // The size is in whole KB, rounded down by the integer division. The sheet line counts
        // data rows, so the header row is not among the 2.
        QCOMPARE(created.content, u"Created report.xlsx ("_s + QString::number(workbook.size() / 1024)
                                      + u" KB) at /root/Workspace/Documents/report.xlsx\nSheets:\n  Sales: 3 cols "
                                        "\u00D7 2 rows + bar chart"_s);
        // The description exactly as given, for reading back.
        QCOMPARE(tool.files.value(kFolder + u"/report.xlsx.meta.json"_s), kReport.toUtf8());
        // The workbook and the sidecar, and nothing temporary left beside them.
        QCOMPARE(tool.files.size(), 2);

        QTemporaryDir dir;
        const QJsonObject opened = readWithOpenpyxl(savedWorkbook(dir, workbook));
        // The reader reports its own failure under "error". Checked first, so that a broken
        // workbook shows its reason instead of a missing sheet.
        QVERIFY2(!opened.contains("error"_L1), qPrintable(opened.value("error"_L1).toString()));
        const QJsonObject sales = opened.value("sheets"_L1).toArray().at(0).toObject();
        QCOMPARE(sales.value("title"_L1).toString(), u"Sales"_s);
        QCOMPARE(sales.value("charts"_L1).toArray().at(0).toObject().value("type"_L1).toString(), u"BarChart"_s);

        // Without a filename the tool makes one from digits, and a sheet without a name becomes
        // Sheet1. The digits are not known beforehand, hence the pattern.
        const ToolResultPayload unnamed = create(tool, uR"js({"sheets": [{"headers": ["A"]}]})js"_s);
        QVERIFY2(QRegularExpression(u"^Created spreadsheet_\\d+\\.xlsx \\(\\d+ KB\\) at /root/Workspace/Documents/spreadsheet_\\d+\\.xlsx\nSheets:\n  Sheet1: 1 cols \u00D7 0 rows$"_s)
                     .match(unnamed.content).hasMatch(),
                 qPrintable(unnamed.content));
    }

    // A text that begins with "=" stays text: fetched content cannot
    // plant a formula. Only {"formula": ...} makes one.
    void formulasOnlyWhereMarked()
    {
        InMemorySpreadsheetTool tool;
        // Four cells: a text that looks like a formula, a marked formula with its equals sign, a
        // marked one without, and a text with the sign in the middle.
        const QString data =
            u"{\"filename\": \"f\", \"sheets\": [{\"name\": \"F\", \"headers\": [\"a\", \"b\", \"c\", \"d\"], "
            "\"rows\": [[\"=HYPERLINK(\\\"http://evil\\\",\\\"x\\\")\", {\"formula\": \"=A1*2\"}, "
            "{\"formula\": \"SUM(A1:A2)\"}, \"x=1\"]]}]}"_s;
        const ToolResultPayload created = create(tool, data);
        QVERIFY2(!created.isError, qPrintable(created.content));
        QTemporaryDir dir;
        const QString path = savedWorkbook(dir, tool.files.value(kFolder + u"/f.xlsx"_s));
        const QJsonObject opened = readWithOpenpyxl(path);
        // Row 0 holds the headers, so the first data row is at 1.
        const QJsonArray row = opened.value("sheets"_L1).toArray().at(0).toObject().value("rows"_L1).toArray().at(1).toArray();
        // Each pair is the value and the cell type, s for a string and f for a formula. The third
        // formula was given without an equals sign and has gained one; the second has not gained
        // another.
        const QList<std::pair<QString, QString>> expected{{u"=HYPERLINK(\"http://evil\",\"x\")"_s, u"s"_s},
                                                          {u"=A1*2"_s, u"f"_s},
                                                          {u"=SUM(A1:A2)"_s, u"f"_s},
                                                          {u"x=1"_s, u"s"_s}};
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QCOMPARE(row.at(i).toObject().value("v"_L1).toString(), expected.at(i).first);
            QCOMPARE(row.at(i).toObject().value("t"_L1).toString(), expected.at(i).second);
        }
        // The printed table does not tell a text from a formula: both appear with their equals
        // sign. Each column, though one letter wide, gets a rule of five dashes.
        QCOMPARE(read(tool, u"f"_s).content,
                 u"Spreadsheet: f.xlsx\n\n--- F ---\na | b | c | d\n"_s + QStringList(4, u"-----"_s).join(u"-+-"_s)
                     + u"\n=HYPERLINK(\"http://evil\",\"x\") | =A1*2 | =SUM(A1:A2) | x=1\n"_s);
    }

    // Every refusal names what was wrong, and nothing reaches the
    // workspace.
    void badInputIsRefusedAndNothingIsWritten()
    {
        // Most refusals carry both prefixes. An unknown chart type and a chart column out of range
        // carry only the second, so their rows spell the message out.
        const QString invalid = u"Invalid data: Invalid spreadsheet data: "_s;
        struct Case {
            ToolValueObject arguments;
            QString content;  // a prefix when it ends in "…"
        };
        const auto data = [](const QString& text) { return ToolValueObject{{u"data"_s, ToolValue::string(text)}}; };
        // Positions in the messages count in different ways. Row 2 is the second data row, while
        // cell B2 is a sheet address whose first data row is 2, as the headers take row 1. Chart
        // columns count from 0, so with two columns 2 is already outside. A formula of " = "
        // counts as empty, and a column of 1.5 is not rounded.
        const QList<Case> cases{
            {{}, u"Missing 'data' argument."_s},
            {{{u"data"_s, ToolValue::object({{u"sheets"_s, ToolValue::array({})}})}}, u"Missing 'data' argument."_s},
            {data(QString()), u"Missing 'data' argument."_s},
            {data(u"   "_s), u"Invalid data: The data is not valid JSON: …"_s},
            // A number past the double's range never becomes infinity.
            {data(uR"js({"sheets": [{"headers": ["a"], "rows": [[1e400]]}]})js"_s),
             u"Invalid data: The data is not valid JSON: illegal number at offset …"_s},
            {data(u"[]"_s), invalid + u"Expected a JSON object."_s},
            {data(uR"js({"sheets": []})js"_s), invalid + u"Missing or empty 'sheets' array."_s},
            {data(uR"js({"sheets": [1]})js"_s), invalid + u"Missing or empty 'sheets' array."_s},
            {data(uR"js({"sheets": [{"headers": ["a", 2]}]})js"_s), invalid + u"Each sheet needs a non-empty 'headers' array."_s},
            {data(uR"js({"sheets": [{"headers": []}]})js"_s), invalid + u"Each sheet needs a non-empty 'headers' array."_s},
            {data(uR"js({"sheets": [{"headers": ["a"], "chart": {"type": "bar"}}]})js"_s),
             invalid + u"Chart missing 'data_columns' array."_s},
            {data(uR"js({"sheets": [{"headers": ["a"], "chart": {"data_columns": "x"}}]})js"_s),
             invalid + u"Chart missing 'type'."_s},
            {data(uR"js({"sheets": [{"headers": ["a"], "chart": {"type": "bar", "data_columns": [1.5]}}]})js"_s),
             invalid + u"Chart missing 'data_columns' array."_s},
            {data(uR"js({"sheets": [{"name": "Sales", "headers": ["a", "b"], "rows": [[1, 2], [1, 2, 3]]}]})js"_s),
             invalid + u"Sheet 'Sales' row 2 has 3 cells but only 2 headers; give every column a header."_s},
            {data(uR"js({"sheets": [{"headers": ["a"], "rows": [{"a": 1}]}]})js"_s),
             invalid + u"Sheet 'Sheet1' row 1 is not an array of cells."_s},
            {data(uR"js({"sheets": [{"headers": ["a"], "rows": "none"}]})js"_s),
             invalid + u"Sheet 'Sheet1': 'rows' must be an array of rows."_s},
            {data(uR"js({"sheets": [{"headers": ["a", "b"], "rows": [[1, {"value": 2}]]}]})js"_s),
             invalid + u"Sheet 'Sheet1' cell B2: a cell is a string, a number, true or false, null, or {\"formula\": \"=...\"}."_s},
            {data(uR"js({"sheets": [{"headers": ["a"], "rows": [[{"formula": " = "}]]}]})js"_s),
             invalid + u"Sheet 'Sheet1' cell A2: the formula is empty."_s},
            {data(uR"js({"sheets": [{"headers": ["a"], "rows": [[1]], "chart": {"type": "Donut", "data_columns": [0]}}]})js"_s),
             u"Invalid spreadsheet data: Unknown chart type 'donut'. Use: bar, line, pie, area, scatter."_s},
            {data(uR"js({"sheets": [{"name": "S", "headers": ["a", "b"], "rows": [[1, 2]], "chart": {"type": "line", "data_columns": [2]}}]})js"_s),
             u"Invalid spreadsheet data: Sheet 'S': chart column 2 is not one of its 2 columns (0 to 1)."_s},
            {data(uR"js({"filename": "../secret", "sheets": [{"headers": ["a"]}]})js"_s), u"Invalid filename '../secret': …"_s},
            {data(uR"js({"filename": "q1/report", "sheets": [{"headers": ["a"]}]})js"_s), u"Invalid filename 'q1/report': …"_s},
        };
        // A new tool for each case, so the empty map and the count of 0 below belong to this case
        // alone.
        for (const Case& c : cases) {
            InMemorySpreadsheetTool tool;
            const ToolResultPayload result = run(tool, u"spreadsheet_create"_s, c.arguments);
            QVERIFY2(result.isError, qPrintable(result.content));
            // Used where the end of the message, such as the wording of the JSON parser, is not
            // fixed here. The ellipsis is a single QChar, so removing one leaves the prefix.
            if (c.content.endsWith(u'…'))
                QVERIFY2(result.content.startsWith(c.content.chopped(1)), qPrintable(result.content));
            else
                QCOMPARE(result.content, c.content);
            QVERIFY(tool.files.isEmpty());
            // Stronger than the empty map, which would also be the outcome of a staging that was
            // tried and failed.
            QCOMPARE(tool.stagings, 0);
        }
    }

    // The three tools read a name alike, so what create wrote, read finds.
    void fileNamesReadTheSameInAllTools()
    {
        // A name is trimmed, loses one .xlsx in any case, has characters such as : * ? replaced by
        // an underscore each, and gets .xlsx in lower case. So x.xlsx.XLSX keeps its inner ending,
        // and two dots inside a name are allowed. With ASCII letters, 240 characters plus .xlsx
        // and .meta.json come to 255 bytes, the longest file name Linux takes.
        const QList<std::pair<QString, QString>> accepted{
            {u"report"_s, u"report.xlsx"_s},
            {u"Report.XLSX"_s, u"Report.xlsx"_s},
            {u"  q1 report \n"_s, u"q1 report.xlsx"_s},
            {u"a:b*c?\"<>|.xlsx"_s, u"a_b_c_____.xlsx"_s},
            {u"x.xlsx.XLSX"_s, u"x.xlsx.xlsx"_s},
            {u"v1..2"_s, u"v1..2.xlsx"_s},
            {u"\u65E5\u672C"_s, u"\u65E5\u672C.xlsx"_s},
            {QString(240, u'x'), QString(240, u'x') + u".xlsx"_s},
        };
        for (const auto& [given, name] : accepted) {
            QString problem;
            // An accepted name comes back as the value; a refused one gives no value and a reason
            // in problem.
            QCOMPARE(SpreadsheetTool::normalizedFileName(given, &problem), std::optional<QString>(name));
        }
        // Refused, not repaired: both kinds of slash, a leading dot, a control character, one
        // character over the limit, and a blank name. Replacing a slash by an underscore would
        // quietly store the file under another name.
        for (const QString& refused : {u"../x"_s, u"a/b"_s, u"a\\b"_s, u".."_s, u".hidden"_s, u"tab\tname"_s,
                                       QString(241, u'x'), u"   "_s}) {
            QString problem;
            QVERIFY2(!SpreadsheetTool::normalizedFileName(refused, &problem), qPrintable(refused));
            QVERIFY(!problem.isEmpty());
        }

        InMemorySpreadsheetTool tool;
        // The three spellings read below must lead to this one file, as they normalize to the same
        // Report.xlsx.
        QVERIFY(!create(tool, uR"js({"filename": "Report.XLSX", "sheets": [{"headers": ["A"], "rows": [[1]]}]})js"_s).isError);
        QVERIFY(tool.files.contains(kFolder + u"/Report.xlsx"_s));
        for (const QString& name : {u"Report"_s, u"Report.XLSX"_s, u" Report.xlsx "_s})
            QVERIFY2(read(tool, name).content.startsWith(u"Spreadsheet: Report.xlsx\n"_s), qPrintable(name));
        // Only the ending is folded to lower case. The rest keeps its case, so report and Report
        // are two workbooks.
        QCOMPARE(read(tool, u"report"_s).content, u"Spreadsheet not found: report.xlsx"_s);

        // A path never reaches the workspace.
        tool.lookups = 0;
        const ToolResultPayload escaped = read(tool, u"../../etc/passwd"_s);
        QVERIFY(escaped.isError);
        QVERIFY2(escaped.content.startsWith(u"Invalid filename '../../etc/passwd': "_s), qPrintable(escaped.content));
        // The refusal came from the name alone; the workspace was not asked whether the file
        // exists.
        QCOMPARE(tool.lookups, 0);
        // A blank name is reported as missing, not as invalid, although normalizedFileName refuses
        // it too. A number is treated the same way and not turned into text.
        QCOMPARE(read(tool, u" \t"_s).content, u"Missing 'filename' argument."_s);
        QCOMPARE(run(tool, u"spreadsheet_read"_s, {{u"filename"_s, ToolValue::number(1)}}).content,
                 u"Missing 'filename' argument."_s);
    }

    // A workbook without its sidecar cannot be read back: it is removed
    // again and the failure reported, never "Created".
    void aFailedSidecarIsReported()
    {
        // The last member lists the paths that must remain afterwards.
        struct Case {
            int failingStaging;
            bool removalFails;
            QString content;
            QStringList left;
        };
        // The three outcomes are: the workbook itself fails and nothing has to be undone; the
        // sidecar fails and the workbook is taken back; the sidecar fails and so does the removal.
        // Only the last leaves a file, and its message has to say where it is and give both
        // causes.
        const QList<Case> cases{
            {0, false, u"Failed to save: Could not stage file: disk full"_s, {}},
            {1, false,
             u"Failed to save the metadata of report.xlsx: Could not stage file: disk full\nThe workbook was removed "
             "again, as spreadsheet_read could not read it back. Try again."_s,
             {}},
            {1, true,
             u"Failed to save the metadata of report.xlsx: Could not stage file: disk full\nThe workbook stays at "
             "/root/Workspace/Documents/report.xlsx but spreadsheet_read cannot read it back (removing it failed: "
             "rm: permission denied)."_s,
             {kFolder + u"/report.xlsx"_s}},
        };
        for (const Case& c : cases) {
            InMemorySpreadsheetTool tool;
            tool.failingStaging = c.failingStaging;
            tool.removalFails = c.removalFails;
            const ToolResultPayload result = create(tool, kReport);
            QVERIFY(result.isError);
            QCOMPARE(result.content, c.content);
            // QMap returns its keys in sorted order, so the expected list must be sorted too if it
            // ever has more than one path.
            QCOMPARE(tool.files.keys(), c.left);
        }
    }

    // A workbook of the same name is kept; the new one and its sidecar
    // take a free name together.
    void anExistingWorkbookIsKept()
    {
        // The older file has no sidecar and is no real workbook; its presence alone must be enough
        // to move the new one to another name.
        InMemorySpreadsheetTool tool;
        tool.files.insert(kFolder + u"/report.xlsx"_s, "older");
        const ToolResultPayload created = create(tool, kReport);
        QVERIFY2(created.content.startsWith(u"Created report 1.xlsx ("_s), qPrintable(created.content));
        QVERIFY(created.content.contains(u" at /root/Workspace/Documents/report 1.xlsx\n"_s));
        QCOMPARE(tool.files.value(kFolder + u"/report.xlsx"_s), QByteArray("older"));
        // The sidecar is named after the path staging returned. Under the name asked for, it would
        // sit beside the older workbook, and reading that one would show the wrong tables.
        QCOMPARE(tool.files.value(kFolder + u"/report 1.xlsx.meta.json"_s), kReport.toUtf8());
        QVERIFY(read(tool, u"report 1"_s).content.startsWith(u"Spreadsheet: report 1.xlsx\n\n--- Sales ---\n"_s));
    }

    // Names office programs would refuse are cleaned, and the result says
    // so; read shows the names the workbook has.
    void cleanedSheetNamesAreReported()
    {
        InMemorySpreadsheetTool tool;
        // The first name has 32 characters: the colon becomes an underscore and the last letter is
        // cut, leaving 31. The second then differs from it only in case, which counts as a clash,
        // so its end is dropped to fit " (2)" into the same 31. The third has no name and is
        // called after its position.
        const QString data = uR"js({"filename": "n", "sheets": [
            {"name": "Quarterly revenue by region: all", "headers": ["A", "B"], "rows": [["x", 1]]},
            {"name": "quarterly revenue by region_ al", "headers": ["A"]},
            {"headers": ["A", "B"], "chart": {"type": "pie", "data_columns": [1]}}]})js"_s;
        const ToolResultPayload created = create(tool, data);
        QVERIFY2(!created.isError, qPrintable(created.content));
        const QStringList lines = created.content.split(u'\n');
        // The first line is left out because it holds the file size. The unnamed sheet gets no
        // note, as no given name was changed, and its chart is reported as not drawn because there
        // are no rows.
        QCOMPARE(lines.mid(1), (QStringList{
            u"Sheets:"_s,
            u"  Quarterly revenue by region_ al: 2 cols \u00D7 1 rows"_s,
            u"  quarterly revenue by region (2): 1 cols \u00D7 0 rows"_s,
            u"  Sheet3: 2 cols \u00D7 0 rows + pie chart (not drawn: the sheet has no data rows)"_s,
            u"Note: sheet name 'Quarterly revenue by region: all' is 'Quarterly revenue by region_ al' in the workbook "
            "(sheet names have at most 31 characters, none of []:*?/\\, no apostrophe at either end, and differ "
            "from one another)."_s,
            u"Note: sheet name 'quarterly revenue by region_ al' is 'quarterly revenue by region (2)' in the workbook "
            "(sheet names have at most 31 characters, none of []:*?/\\, no apostrophe at either end, and differ "
            "from one another)."_s}));
        // The sidecar keeps the names as they were given, so reading has to clean them again in
        // the same way to match the workbook.
        const QString readBack = read(tool, u"n"_s).content;
        QVERIFY(readBack.contains(u"\n--- Quarterly revenue by region_ al ---\n"_s));
        QVERIFY(readBack.contains(u"\n--- quarterly revenue by region (2) ---\n"_s));
    }

    void readPrintsTheTables()
    {
        InMemorySpreadsheetTool tool;
        // Written by other means: the chart type is not one of the five.
        tool.files.insert(kFolder + u"/sales.xlsx.meta.json"_s, uR"js({"sheets": [
            {"name": "Sales", "headers": ["Qty", "Revenue", "Ok"],
             "rows": [[2.5, 0.00001, true], [null, {"formula": "SUM(B2:B3)"}], [1e20]],
             "chart": {"type": "Donut", "data_columns": [1]}},
            {"headers": ["A"]}]})js"_s.toUtf8());
        // There is no sales.xlsx in the map, only its sidecar: the sidecar alone is enough to
        // print the tables.
        const ToolResultPayload table = read(tool, u"sales"_s);
        QVERIFY(!table.isError);
        // A rule is as long as its header but at least five dashes: Revenue gets seven, Qty and Ok
        // five.
        const QString rule = QStringList{u"-----"_s, u"-------"_s, u"-----"_s}.join(u"-+-"_s);
        // Null prints as nothing, true as TRUE, and a row that is too short is filled with empty
        // cells, so 1e20 is followed by two. The chart type that create would refuse is shown in
        // lower case, and a chart without a title is called untitled.
        QCOMPARE(table.content, u"Spreadsheet: sales.xlsx\n\n--- Sales ---\nQty | Revenue | Ok\n"_s + rule
                                    + u"\n2.5 | 1e-05 | TRUE\n | =SUM(B2:B3) | \n1e+20 |  | \n\n[Chart: donut \u2014 untitled]\n"
                                      "\n--- Sheet2 ---\nA\n-----\n"_s);

        struct Case {
            QString name;
            bool readingFails;
            QString content;
            bool isError;
        };
        // A workbook without a sidecar, then a sidecar whose JSON is valid but no object. Together
        // with a name that has neither, they cover the ways a read can end without tables.
        tool.files.insert(kFolder + u"/bare.xlsx"_s, "PK");
        tool.files.insert(kFolder + u"/bad.xlsx.meta.json"_s, "[1]");
        // The bare workbook is not an error: the file is there and the answer explains why it
        // cannot be shown. The last case uses the good sidecar from above, so only the switch
        // makes it fail.
        const QList<Case> cases{
            {u"missing"_s, false, u"Spreadsheet not found: missing.xlsx"_s, true},
            {u"bare"_s, false,
             u"bare.xlsx exists but has no readable metadata. Only spreadsheets created with spreadsheet_create can be "
             "read back."_s,
             false},
            {u"bad"_s, false, u"Failed to parse metadata: Invalid spreadsheet data: Expected a JSON object."_s, true},
            {u"sales"_s, true, u"Failed to read metadata: Cannot read transferred file"_s, true},
        };
        for (const Case& c : cases) {
            // Set anew for each case, as they share one tool and the switch would otherwise carry
            // over.
            tool.readingFails = c.readingFails;
            const ToolResultPayload result = read(tool, c.name);
            QCOMPARE(result.content, c.content);
            QCOMPARE(result.isError, c.isError);
        }
    }

    void listing()
    {
        // Each line holds a name, a tab and a size in bytes. Sizes are rounded down to KB, so 900
        // bytes show as 0. Blank lines are skipped, and a size that is missing or not a number
        // becomes a question mark while the file stays in the list.
        const QList<std::pair<QString, QString>> texts{
            {QString(), u"No spreadsheets found in the workspace."_s},
            {u" \n\t\n"_s, u"No spreadsheets found in the workspace."_s},
            {u"report.xlsx\t6144\nsmall.xlsx\t900\n\nodd.xlsx\nweird.xlsx\tbig\n"_s,
             u"Spreadsheets in workspace:\n  \u2022 report.xlsx (6 KB)\n  \u2022 small.xlsx (0 KB)\n"
             "  \u2022 odd.xlsx (? KB)\n  \u2022 weird.xlsx (? KB)"_s},
        };
        for (const auto& [output, text] : texts)
            QCOMPARE(SpreadsheetTool::listingText(output), text);

        InMemorySpreadsheetTool tool;
        // From here on the whole tool runs, and the exit code decides together with the output: 0
        // gives the list, 1 with no output counts as an empty folder, and -1 turns the output into
        // the reason of an error.
        tool.listing = {u"a.xlsx\t2048\n"_s, 0};
        ToolResultPayload listed = run(tool, u"spreadsheet_list"_s, {});
        QCOMPARE(listed.content, u"Spreadsheets in workspace:\n  \u2022 a.xlsx (2 KB)"_s);
        QVERIFY(!listed.isError);
        QCOMPARE(tool.listedFolder, kFolder);
        // A missing folder: find fails quietly.
        tool.listing = {QString(), 1};
        QCOMPARE(run(tool, u"spreadsheet_list"_s, {}).content, u"No spreadsheets found in the workspace."_s);
        // A guest that cannot start is a failure, not a file.
        tool.listing = {u"Linux VM not ready: no boot images"_s, -1};
        listed = run(tool, u"spreadsheet_list"_s, {});
        QVERIFY(listed.isError);
        QCOMPARE(listed.content, u"Failed to list spreadsheets: Linux VM not ready: no boot images"_s);
    }

    void labelsAndDefinitions()
    {
        InMemorySpreadsheetTool tool;
        QCOMPARE(tool.appID(), u"spreadsheet"_s);
        // Labels are made from the raw arguments, before a name is normalized: " r " keeps its
        // spaces. The label for create takes the filename out of the JSON and leaves it blank when
        // the text does not parse. A tool name it does not know is shown as it is.
        const QList<std::pair<ToolCall, QString>> labels{
            {ToolCall{u"c"_s, u"spreadsheet_create"_s, {{u"data"_s, ToolValue::string(kReport)}}},
             u"Creating spreadsheet report.xlsx"_s},
            {ToolCall{u"c"_s, u"spreadsheet_create"_s, {{u"data"_s, ToolValue::string(u"not json"_s)}}},
             u"Creating spreadsheet "_s},
            {ToolCall{u"c"_s, u"spreadsheet_read"_s, {{u"filename"_s, ToolValue::string(u" r "_s)}}},
             u"Reading spreadsheet  r "_s},
            {ToolCall{u"c"_s, u"spreadsheet_read"_s, {}}, u"Reading spreadsheet "_s},
            {ToolCall{u"c"_s, u"spreadsheet_list"_s, {}}, u"Listing spreadsheets"_s},
            {ToolCall{u"c"_s, u"other_tool"_s, {}}, u"other_tool"_s},
        };
        for (const auto& [call, label] : labels)
            QCOMPARE(tool.displayLabel(call), label);
        // An unknown name gives an error result, which the caller can pass on, and not an
        // exception.
        const ToolResultPayload unknown = run(tool, u"spreadsheet_delete"_s, {});
        QVERIFY(unknown.isError);
        QCOMPARE(unknown.content, u"Unknown spreadsheet tool: spreadsheet_delete"_s);

        QCOMPARE(tool.providedToolNames(),
                 (QStringList{u"spreadsheet_create"_s, u"spreadsheet_read"_s, u"spreadsheet_list"_s}));
        // The definitions come in the order of the names above, which the indexes below rely on: 0
        // is create, 1 is read and 2 is list.
        const QList<QJsonObject> anthropic = tool.toolDefinitions(ToolDefinitionFormat::anthropic);
        QCOMPARE(anthropic.size(), 3);
        QCOMPARE(anthropic.at(0).value("input_schema"_L1).toObject().value("required"_L1).toArray(), QJsonArray{u"data"_s});
        QVERIFY(anthropic.at(0).value("description"_L1).toString().contains(u"{\"formula\": \"=SUM(B2:B5)\"}"_s));
        QCOMPARE(anthropic.at(1).value("input_schema"_L1).toObject().value("required"_L1).toArray(),
                 QJsonArray{u"filename"_s});
        // The listing takes no arguments, and its schema has no "required" key at all instead of
        // an empty one.
        QVERIFY(!anthropic.at(2).value("input_schema"_L1).toObject().contains("required"_L1));
        // The same tools in the other shape, where the name sits inside a "function" object.
        const QList<QJsonObject> openAI = tool.toolDefinitions(ToolDefinitionFormat::openAI);
        QCOMPARE(openAI.at(2).value("function"_L1).toObject().value("name"_L1).toString(), u"spreadsheet_list"_s);
    }
};

TOVIMBLE_TEST(SpreadsheetToolTest)
#include "SpreadsheetToolTest.moc"
