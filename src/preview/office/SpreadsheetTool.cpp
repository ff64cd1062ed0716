/*
 * Serves three tool calls that create, read back and list .xlsx workbooks in the workspace's
 * Documents folder. execute() picks the handler by the call's name. Creating parses the JSON
 * argument, builds the workbook in memory, stages it, then stages the same JSON text beside it as
 * a `.meta.json` sidecar. Reading never opens the workbook: it parses that sidecar with the same
 * parser and prints it as a text table. Listing runs `find` in the guest through the bridge. Parse
 * and build steps report trouble by throwing, and the handlers turn that into error results.
 */
#include "preview/office/SpreadsheetTool.h"
#include "core/FileNames.h"

#include "core/ZipWriter.h"
#include "vm/bridge/LinuxBridge.h"
#include "workspace/EditSnapshotCapture.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

using namespace Qt::StringLiterals;

namespace spreadsheet_tool_detail {

// These strings are both advertised in the tool definitions and compared in execute() and
// displayLabel(), so one constant for each keeps the two sides in step.
const QString kCreate = u"spreadsheet_create"_s;
const QString kRead = u"spreadsheet_read"_s;
const QString kList = u"spreadsheet_list"_s;

ToolResultPayload result(const QString& callID, const QString& content, bool isError)
{
    return ToolResultPayload{callID, content, isError, false};
}

// A string argument, or nothing for any other case.
std::optional<QString> stringArgument(const ToolCall& call, const QString& name)
{
    const auto value = call.arguments.constFind(name);
    if (value == call.arguments.constEnd() || value->kind() != ToolValue::Kind::string)
        return std::nullopt;
    return value->stringPayload();
}

// Qt hands out every JSON number as a double, so a whole number is recognised by its value: 2 and
// 2.0 both give 2, while 2.5 gives nothing. The range is checked before the cast because
// converting a double that does not fit an int is undefined behaviour.
std::optional<int> integerValue(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (std::trunc(number) != number || number < -2147483648.0 || number > 2147483647.0)
        return std::nullopt;
    return int(number);
}

// The position is 0-based, so an unnamed first sheet becomes "Sheet1". Only an absent name gets
// the default; an empty string counts as a name and is passed on. Error messages, the workbook and
// the text table all take the label from here, so they agree about unnamed sheets.
QString sheetLabel(const SpreadsheetTool::SheetInput& sheetInput, qsizetype position)
{
    return sheetInput.name.value_or(u"Sheet"_s + QString::number(position + 1));
}

QString quotedName(const QString& name)
{
    return u"'"_s + name + u"'"_s;
}

// Gives a cell as the text table shows it. parseCell() stores formulas without their "=", so it is
// put back here; the formula itself is shown, not a computed value. An empty cell gives an empty
// string.
QString cellText(const SpreadsheetTool::CellSpec& cell)
{
    using Kind = SpreadsheetTool::CellSpec::Kind;
    switch (cell.kind()) {
    case Kind::string:
        return cell.text();
    case Kind::formula:
        return u"="_s + cell.text();
    case Kind::number:
        return XLSXWriter::numberText(cell.numberValue());
    case Kind::boolean:
        return cell.booleanValue() ? u"TRUE"_s : u"FALSE"_s;
    case Kind::empty:
        break;
    }
    return {};
}

const QString kCellShapes = u"a cell is a string, a number, true or false, null, or {\"formula\": \"=...\"}"_s;

// Turns one JSON value into a cell, or throws with `where` at the front of the message so the
// caller can find the cell. The JSON type alone decides the kind: the string "=A1" stays text, and
// only the object form makes a formula.
SpreadsheetTool::CellSpec parseCell(const QJsonValue& value, const QString& where)
{
    using CellSpec = SpreadsheetTool::CellSpec;
    switch (value.type()) {
    case QJsonValue::String:
        return CellSpec::string(value.toString());
    case QJsonValue::Double:
        return CellSpec::number(value.toDouble());
    case QJsonValue::Bool:
        return CellSpec::boolean(value.toBool());
    case QJsonValue::Null:
        return CellSpec::empty();
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        const QJsonValue formula = object.value("formula"_L1);
        // The object must hold "formula" and nothing else. A second key is refused with the list
        // of accepted shapes rather than silently dropped.
        if (object.size() == 1 && formula.isString()) {
            QString text = formula.toString().trimmed();
            // One leading "=" is taken off, so "=SUM(B2:B5)" and "SUM(B2:B5)" store the same
            // formula. A lone "=" leaves nothing and is refused below.
            if (text.startsWith(u'='))
                text.remove(0, 1);
            if (text.trimmed().isEmpty())
                throw XLSXError::invalidData(where + u": the formula is empty."_s);
            return CellSpec::formula(text);
        }
        break;
    }
    default:
        break;
    }
    // Arrays and objects of another shape end up here.
    throw XLSXError::invalidData(where + u": "_s + kCellShapes + u"."_s);
}

// The text that tells the caller how to write the `data` argument. The rules it states, such as
// the cell shapes and rows no longer than the headers, are enforced in parseCell() and
// parseSheet(), and the chart types in workbookSheets(); a change to one needs the same change to
// the other.
QStringList toolDescriptionLines()
{
    return {
        u"Create a new Excel spreadsheet (.xlsx) with headers, data rows, and an optional embedded chart. Works fully offline \u2014 no API or OAuth needed. The file is saved to the workspace Documents folder."_s,
        QString(),
        u"The `data` argument is a JSON string with this shape:"_s,
        u"{"_s,
        u"  \"filename\": \"report.xlsx\","_s,
        u"  \"sheets\": ["_s,
        u"    {"_s,
        u"      \"name\": \"Sales\","_s,
        u"      \"headers\": [\"Month\", \"Revenue\", \"Expenses\"],"_s,
        u"      \"rows\": ["_s,
        u"        [\"January\", 50000, 30000],"_s,
        u"        [\"February\", 55000, 32000]"_s,
        u"      ],"_s,
        u"      \"chart\": {"_s,
        u"        \"type\": \"bar\","_s,
        u"        \"title\": \"Monthly Revenue\","_s,
        u"        \"categories_column\": 0,"_s,
        u"        \"data_columns\": [1, 2]"_s,
        u"      }"_s,
        u"    }"_s,
        u"  ]"_s,
        u"}"_s,
        QString(),
        u"Supported cell values: strings (quoted), numbers (unquoted), booleans (true/false), null for an empty cell, formulas as objects (e.g. {\"formula\": \"=SUM(B2:B5)\"}). A string is always written as text, also when it begins with =. Rows may not be longer than the headers."_s,
        QString(),
        u"Chart types: \"bar\", \"line\", \"pie\", \"area\", \"scatter\"."_s,
        u"- categories_column: 0-based index of the column used for   X-axis labels (or pie slice labels)."_s,
        u"- data_columns: array of 0-based column indices whose values   become chart series."_s,
        QString(),
        u"Multiple sheets are supported \u2014 just add more objects to the \"sheets\" array. Each sheet can have its own chart."_s,
    };
}

} // namespace spreadsheet_tool_detail

using namespace spreadsheet_tool_detail;

// Either argument may be null. Without an organizer, stageDocument() throws and documentsFolder()
// falls back to the default root; without a bridge, bridge() throws and listDocuments() returns a
// failed result.
SpreadsheetTool::SpreadsheetTool(std::shared_ptr<WorkspaceOrganizer> organizer, LinuxBridge* bridge)
    : m_organizer(std::move(organizer)), m_bridge(bridge)
{
}

SpreadsheetTool::~SpreadsheetTool() = default;

QStringList SpreadsheetTool::providedToolNames() const
{
    return {kCreate, kRead, kList};
}

// The `data` argument is declared as a plain string, so the schema says nothing about the JSON
// inside it; parseSheets() checks that. The list tool takes no arguments.
QList<QJsonObject> SpreadsheetTool::toolDefinitions(ToolDefinitionFormat format) const
{
    const QJsonObject createSchema = objectSchema(
        {{u"data"_s, schemaProperty(u"string"_s, u"JSON string describing the spreadsheet (filename, sheets with "
                                                 "headers/rows, optional chart config)."_s)}},
        {u"data"_s});
    const QJsonObject readSchema = objectSchema(
        {{u"filename"_s, schemaProperty(u"string"_s, u"Filename of the spreadsheet (e.g. 'report.xlsx'). Looked up "
                                                     "under /root/Workspace/Documents/."_s)}},
        {u"filename"_s});
    return {
        toolDefinition(format, kCreate, toolDescriptionLines().join(u'\n'), createSchema),
        toolDefinition(format, kRead,
                       u"Read the contents of a spreadsheet in the workspace. Returns the data as a formatted text "
                       "table. Only reads spreadsheets that were created with spreadsheet_create."_s,
                       readSchema),
        toolDefinition(format, kList,
                       u"List all .xlsx spreadsheet files in the workspace Documents folder. Returns filenames and "
                       "sizes."_s,
                       objectSchema({})),
    };
}

// Must cope with arguments that have not been checked yet. Text that is not valid JSON parses to a
// null document, whose object is empty, so the label then just lacks a name. The name shown is the
// one asked for; the saved file may be called something else after normalizing or when the name
// was taken.
QString SpreadsheetTool::displayLabel(const ToolCall& call) const
{
    if (call.name == kCreate) {
        QString fileName;
        if (const std::optional<QString> data = stringArgument(call, u"data"_s)) {
            const QJsonValue name = QJsonDocument::fromJson(data->toUtf8()).object().value("filename"_L1);
            if (name.isString())
                fileName = name.toString();
        }
        return u"Creating spreadsheet "_s + fileName;
    }
    if (call.name == kRead)
        return u"Reading spreadsheet "_s + stringArgument(call, u"filename"_s).value_or(QString());
    if (call.name == kList)
        return u"Listing spreadsheets"_s;
    return call.name;
}

// The call is moved into the chosen handler, which keeps it in its own coroutine frame. Each
// branch returns right after the move, so the last line still reads an untouched call.
QCoro::Task<ToolResultPayload> SpreadsheetTool::execute(ToolCall call, CancelToken)
{
    if (call.name == kCreate) {
        QCoro::Task<ToolResultPayload> creating = create(std::move(call));
        co_return co_await creating;
    }
    if (call.name == kRead) {
        QCoro::Task<ToolResultPayload> reading = read(std::move(call));
        co_return co_await reading;
    }
    if (call.name == kList) {
        QCoro::Task<ToolResultPayload> listing = list(std::move(call));
        co_return co_await listing;
    }
    co_return result(call.id, u"Unknown spreadsheet tool: "_s + call.name, true);
}

// Used both for the argument of a create call and for a sidecar read back later, so a stricter
// check here also applies to sidecars already on disk. Stops at the first problem by throwing;
// nothing partial is returned.
SpreadsheetTool::ParsedData SpreadsheetTool::parseSheets(const QByteArray& data)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // Broken JSON has its own error type and code, apart from the errors for valid JSON of the
    // wrong shape, and gives the offset where parsing stopped.
    if (parseError.error != QJsonParseError::NoError) {
        throw SpreadsheetDataError(SpreadsheetDataErrorCode::syntax,
                                   u"The data is not valid JSON: "_s + parseError.errorString() + u" at offset "_s
                                       + QString::number(parseError.offset) + u"."_s);
    }
    if (!document.isObject())
        throw XLSXError::invalidData(u"Expected a JSON object."_s);
    const QJsonObject root = document.object();
    ParsedData parsed;
    // A missing or non-string name is not an error: it stays unset, and create() makes one up.
    if (const QJsonValue name = root.value("filename"_L1); name.isString())
        parsed.fileName = name.toString();
    const QJsonValue sheets = root.value("sheets"_L1);
    const QJsonArray array = sheets.toArray();
    // toArray() gives an empty array for a missing or non-array value, and all_of() is true for an
    // empty array. The emptiness test below is therefore needed to refuse those cases.
    const bool allObjects = std::all_of(array.begin(), array.end(), [](const QJsonValue& v) { return v.isObject(); });
    if (!sheets.isArray() || array.isEmpty() || !allObjects)
        throw XLSXError::invalidData(u"Missing or empty 'sheets' array."_s);
    for (qsizetype i = 0; i < array.size(); ++i)
        parsed.sheets.append(parseSheet(array.at(i).toObject(), i));
    return parsed;
}

// Checks one sheet and converts it. The headers are read before the rows because their number is
// the widest a row may be. `position` only serves to name a sheet that has no name of its own,
// here in the messages.
SpreadsheetTool::SheetInput SpreadsheetTool::parseSheet(const QJsonObject& object, qsizetype position)
{
    SheetInput sheetInput;
    if (const QJsonValue name = object.value("name"_L1); name.isString())
        sheetInput.name = name.toString();
    const QString where = u"Sheet "_s + quotedName(sheetLabel(sheetInput, position));

    const QJsonArray headers = object.value("headers"_L1).toArray();
    const bool allStrings = std::all_of(headers.begin(), headers.end(), [](const QJsonValue& v) { return v.isString(); });
    // Headers must be strings; a number such as 2024 has to be quoted. One wrong header refuses
    // the whole sheet.
    if (!object.value("headers"_L1).isArray() || headers.isEmpty() || !allStrings)
        throw XLSXError::invalidData(u"Each sheet needs a non-empty 'headers' array."_s);
    for (const QJsonValue& header : headers)
        sheetInput.headers.append(header.toString());

    const QJsonValue rows = object.value("rows"_L1);
    // Missing or null rows are allowed and leave a sheet with only its headers, since toArray()
    // then gives an empty array. A value of another type is refused instead of being taken for "no
    // rows".
    if (!rows.isUndefined() && !rows.isNull() && !rows.isArray())
        throw XLSXError::invalidData(where + u": 'rows' must be an array of rows."_s);
    const QJsonArray rowArray = rows.toArray();
    for (qsizetype r = 0; r < rowArray.size(); ++r) {
        const QString rowWhere = where + u" row "_s + QString::number(r + 1);
        if (!rowArray.at(r).isArray())
            throw XLSXError::invalidData(rowWhere + u" is not an array of cells."_s);
        const QJsonArray cells = rowArray.at(r).toArray();
        // Cells past the headers would have no column to go in.
        if (cells.size() > sheetInput.headers.size()) {
            throw XLSXError::invalidData(rowWhere + u" has "_s + QString::number(cells.size()) + u" cells but only "_s
                                         + QString::number(sheetInput.headers.size())
                                         + u" headers; give every column a header."_s);
        }
        QList<CellSpec> row;
        row.reserve(cells.size());
        for (qsizetype j = 0; j < cells.size(); ++j) {
            // Two ways of counting meet here. The row message counts data rows from 1, while the
            // cell address counts sheet rows, where the headers take row 1. For the second data
            // row, r is 1: the message says row 2 and the cell address ends in 3.
            row.append(parseCell(cells.at(j), where + u" cell "_s + XLSXWriter::columnLetters(int(j))
                                                  + QString::number(r + 2)));
        }
        sheetInput.rows.append(std::move(row));
    }

    // A chart that is not an object, null included, is taken as no chart. Once it is an object,
    // its type and data columns are required.
    if (const QJsonValue chart = object.value("chart"_L1); chart.isObject()) {
        const QJsonObject chartObject = chart.toObject();
        const QJsonValue type = chartObject.value("type"_L1);
        if (!type.isString())
            throw XLSXError::invalidData(u"Chart missing 'type'."_s);
        ChartSpec chartSpec;
        // Missing or not a whole number, the categories column falls back to the first one, unlike
        // the data columns, where a bad entry is refused.
        chartSpec.categoriesColumn = integerValue(chartObject.value("categories_column"_L1)).value_or(0);
        const QJsonValue columns = chartObject.value("data_columns"_L1);
        const QJsonArray columnArray = columns.toArray();
        for (const QJsonValue& column : columnArray) {
            const std::optional<int> index = integerValue(column);
            if (!index)
                throw XLSXError::invalidData(u"Chart missing 'data_columns' array."_s);
            chartSpec.dataColumns.append(*index);
        }
        // A value that is not an array gave an empty columnArray, so the loop above did not run
        // and the refusal happens here.
        if (!columns.isArray() || columnArray.isEmpty())
            throw XLSXError::invalidData(u"Chart missing 'data_columns' array."_s);
        // Lowercased so that "Bar" matches "bar". Whether the type exists is not checked until
        // workbookSheets(), so parsing alone accepts an unknown one.
        chartSpec.type = type.toString().toLower();
        if (const QJsonValue title = chartObject.value("title"_L1); title.isString())
            chartSpec.title = title.toString();
        sheetInput.chart = std::move(chartSpec);
    }
    return sheetInput;
}

// Maps the parsed sheets to the writer's own structures, keeping their order so that indexes match
// on both sides. This is where a chart type becomes an enum value, and an unknown one throws.
QList<XLSXWriter::Sheet> SpreadsheetTool::workbookSheets(const QList<SheetInput>& specs)
{
    QList<XLSXWriter::Sheet> sheets;
    for (qsizetype i = 0; i < specs.size(); ++i) {
        const SheetInput& sheetInput = specs.at(i);
        XLSXWriter::Sheet sheet;
        // The name goes in as asked for, not as the workbook will carry it. create() later
        // compares it with XLSXWriter::sheetNames() to tell the caller about changed names.
        sheet.name = sheetLabel(sheetInput, i);
        sheet.headers = sheetInput.headers;
        sheet.rows = sheetInput.rows;
        if (sheetInput.chart) {
            const std::optional<XLSXWriter::ChartType> type = XLSXWriter::chartTypeFromString(sheetInput.chart->type);
            if (!type) {
                throw XLSXError::invalidData(u"Unknown chart type '"_s + sheetInput.chart->type
                                             + u"'. Use: bar, line, pie, area, scatter."_s);
            }
            sheet.chart = XLSXWriter::ChartConfig{*type, sheetInput.chart->title.value_or(QString()),
                                                  sheetInput.chart->categoriesColumn, sheetInput.chart->dataColumns};
        }
        sheets.append(std::move(sheet));
    }
    return sheets;
}

// Turns a given name into the file name used on disk, or returns nothing and, if `problem` is set,
// says why. create() and read() both go through it, so the name a caller used to create a file
// also leads back to it when that name was free. For example " a:b.XLSX " is trimmed, ":" becomes
// "_", the extension is replaced, and the result is "a_b.xlsx".
std::optional<QString> SpreadsheetTool::normalizedFileName(const QString& given, QString* problem)
{
    const QString trimmed = given.trimmed();
    const auto refuse = [&](const QString& why) -> std::optional<QString> {
        if (problem)
            *problem = u"Invalid filename '"_s + trimmed + u"': "_s + why;
        return std::nullopt;
    };
    // Has its own message, as there is no name to quote in the usual one.
    if (trimmed.isEmpty()) {
        if (problem)
            *problem = u"Missing 'filename' argument."_s;
        return std::nullopt;
    }
    // read() joins the name to the folder path as it is, so a separator would point outside the
    // folder. Refusing a leading dot rules out "." and ".." as well as hidden files, and means
    // that something is always left in front of the extension when it is chopped off below.
    if (trimmed.contains(u'/') || trimmed.contains(u'\\') || trimmed.startsWith(u'.'))
        return refuse(u"give a plain file name, without '/', '\\' or a leading '.' (such as '..'); spreadsheets are kept in the Documents folder."_s);
    for (const QChar c : trimmed) {
        // Besides the ASCII control characters this refuses Unicode format characters, such as
        // zero-width joiners and direction overrides. They are invisible, so two names could look
        // the same and yet differ.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Format)
            return refuse(u"control characters are not allowed in a file name."_s);
    }
    QString name = trimmed;
    // These characters are replaced rather than refused. read() makes the same replacement, so the
    // original spelling still finds the file.
    for (QChar& c : name) {
        if (QStringView(u":*?\"<>|").contains(c))
            c = u'_';
    }
    // An extension in any case is swapped for the lowercase one, because the pattern in
    // listDocuments() is case-sensitive and would miss "REPORT.XLSX". Any other ending is kept:
    // "report.xls" becomes "report.xls.xlsx".
    if (name.endsWith(u".xlsx"_s, Qt::CaseInsensitive))
        name.chop(5);
    name += u".xlsx"_s;
    // Measured in UTF-8 bytes and after the extension is added, since "ü" is one character but two
    // bytes.
    if (name.toUtf8().size() > kMaxFileNameBytes) {
        return refuse(u"a file name holds at most "_s + QString::number(kMaxFileNameBytes)
                      + u" bytes (UTF-8) with its extension."_s);
    }
    return name;
}

// Prints the parsed sidecar as text, each sheet with a title line, headers, a rule and its rows.
// Since it works from the data given at creation, later edits to the workbook itself do not show.
QString SpreadsheetTool::readText(const QString& fileName, const QList<SheetInput>& sheets)
{
    // Sheets with nothing but a name are enough to ask the writer for the final names, so the
    // titles match the tabs in the workbook even where a name had to be changed.
    QList<XLSXWriter::Sheet> named;
    for (qsizetype i = 0; i < sheets.size(); ++i)
        named.append(XLSXWriter::Sheet{sheetLabel(sheets.at(i), i), {}, {}, std::nullopt});
    const QStringList names = XLSXWriter::sheetNames(named);

    QString text = u"Spreadsheet: "_s + fileName + u"\n"_s;
    for (qsizetype i = 0; i < sheets.size(); ++i) {
        const SheetInput& sheet = sheets.at(i);
        text += u"\n--- "_s + names.at(i) + u" ---\n"_s;
        text += sheet.headers.join(u" | "_s) + u"\n"_s;
        QStringList runs;
        // At least five dashes for each column: "Q1" gets 5 and "Expenses" gets 8.
        for (const QString& header : sheet.headers)
            runs.append(QString(std::max<qsizetype>(header.size(), 5), u'-'));
        text += runs.join(u"-+-"_s) + u"\n"_s;
        for (const QList<CellSpec>& row : sheet.rows) {
            QStringList cells;
            // Runs over the headers, not the cells, so a short row is filled up with empty cells.
            // Under three headers, a row holding only "January" still has both separators.
            for (qsizetype j = 0; j < sheet.headers.size(); ++j)
                cells.append(j < row.size() ? cellText(row.at(j)) : QString());
            text += cells.join(u" | "_s) + u"\n"_s;
        }
        if (sheet.chart) {
            const QString title = sheet.chart->title.value_or(QString());
            text += u"\n[Chart: "_s + sheet.chart->type + u" \u2014 "_s + (title.isEmpty() ? u"untitled"_s : title)
                + u"]\n"_s;
        }
    }
    return text;
}

// Expects lines of name, tab and size in bytes, as listDocuments() prints them. A line without a
// tab, or with a size that is not a non-negative number, is still listed, with "? KB". Empty
// output gives the "none found" text.
QString SpreadsheetTool::listingText(const QString& output)
{
    const QString trimmed = output.trimmed();
    if (trimmed.isEmpty())
        return u"No spreadsheets found in the workspace."_s;
    QStringList lines{u"Spreadsheets in workspace:"_s};
    for (const QString& line : trimmed.split(u'\n', Qt::SkipEmptyParts)) {
        const qsizetype tab = line.indexOf(u'\t');
        const QString name = tab < 0 ? line : line.left(tab);
        QString size = u"? KB"_s;
        if (tab >= 0) {
            bool ok = false;
            const qint64 bytes = line.mid(tab + 1).toLongLong(&ok);
            // Whole kilobytes, rounded down: 5300 bytes show as 5 KB, and anything under 1024 as 0
            // KB.
            if (ok && bytes >= 0)
                size = QString::number(bytes / 1024) + u" KB"_s;
        }
        lines.append(u"  \u2022 "_s + name + u" ("_s + size + u")"_s);
    }
    return lines.join(u'\n');
}

// Parses, builds, picks a name, stages the workbook, stages the sidecar, then reports. Everything
// that can be refused because of the input comes before the first write, so bad input leaves no
// file behind.
QCoro::Task<ToolResultPayload> SpreadsheetTool::create(ToolCall call)
{
    const std::optional<QString> data = stringArgument(call, u"data"_s);
    if (!data || data->isEmpty())
        co_return result(call.id, u"Missing 'data' argument."_s, true);

    ParsedData parsed;
    try {
        parsed = parseSheets(data->toUtf8());
    } catch (const std::exception& error) {
        co_return result(call.id, u"Invalid data: "_s + QString::fromUtf8(error.what()), true);
    }

    QList<XLSXWriter::Sheet> sheets;
    QByteArray workbook;
    try {
        sheets = workbookSheets(parsed.sheets);
        workbook = XLSXWriter::write(sheets);
    } catch (const XLSXError& error) {
        co_return result(call.id, error.message(), true);
    } catch (const std::exception& error) {
        co_return result(call.id, u"Failed to build XLSX: "_s + QString::fromUtf8(error.what()), true);
    }

    // Without a usable name, one is made from the current time in seconds. Two such files made
    // within the same second are still kept apart, as the staging below takes a free name.
    QString given = parsed.fileName.value_or(QString());
    if (given.trimmed().isEmpty())
        given = u"spreadsheet_"_s + QString::number(QDateTime::currentSecsSinceEpoch()) + u".xlsx"_s;
    QString problem;
    const std::optional<QString> fileName = normalizedFileName(given, &problem);
    if (!fileName)
        co_return result(call.id, problem, true);

    // Nothing reaches the workspace before the workbook is whole. An
    // existing file of the name is kept; the new one takes a free name.
    QString path;
    try {
        QCoro::Task<QString> staging = stageDocument(*fileName, workbook, StageMode::keepBoth);
        path = co_await staging;
    } catch (const std::exception& error) {
        co_return result(call.id, u"Failed to save: "_s + QString::fromUtf8(error.what()), true);
    }
    // Capturing is optional. It gets the path that was really used and the very bytes that were
    // staged.
    if (m_capture)
        m_capture->captureStagedFile(path, workbook, call.name, appID(), true);
    // Staging may have chosen another name than the one asked for. From here on the real name
    // counts: read() looks for the sidecar under the workbook's own name plus ".meta.json".
    const QString name = FileNames::lastComponent(path);

    // Without its sidecar the workbook cannot be read back: it goes too.
    QString sidecarFailure;
    // C++ does not allow co_await inside a catch block, so the handler only notes the message, and
    // the removal of the workbook, which has to be awaited, follows after it.
    try {
        const QByteArray sidecar = data->toUtf8();
        // The argument's text is stored unchanged, so parseSheets() will read back what it has
        // just accepted. The "filename" inside may differ from the real one; read() does not use
        // it. Replace mode matters: with keepBoth a leftover sidecar would push this one to
        // another name, and read() would find the old data.
        QCoro::Task<QString> staging = stageDocument(name + u".meta.json"_s, sidecar, StageMode::replace);
        const QString sidecarPath = co_await staging;
        // Named after a workbook whose name was free a moment ago: the
        // fork made it (one left by a deleted workbook read nothing).
        if (m_capture)
            m_capture->captureStagedFile(sidecarPath, sidecar, call.name, appID(), true);
    } catch (const std::exception& error) {
        sidecarFailure = QString::fromUtf8(error.what());
    }
    if (!sidecarFailure.isEmpty()) {
        QString removal;
        // A failed removal does not hide the first failure: both messages go into the result,
        // which then says where the workbook still lies.
        try {
            QCoro::Task<void> removing = removeFile(path);
            co_await removing;
        } catch (const std::exception& error) {
            removal = QString::fromUtf8(error.what());
        }
        co_return result(call.id,
                         u"Failed to save the metadata of "_s + name + u": "_s + sidecarFailure
                             + (removal.isEmpty()
                                    ? u"\nThe workbook was removed again, as spreadsheet_read could not read it back. Try again."_s
                                    : u"\nThe workbook stays at "_s + path
                                          + u" but spreadsheet_read cannot read it back (removing it failed: "_s
                                          + removal + u")."_s),
                         true);
    }

    // The names as the workbook carries them, in the same order as `sheets`, so one index serves
    // both in the loop below.
    const QStringList names = XLSXWriter::sheetNames(sheets);
    QStringList sheetLines;
    QStringList notes;
    for (qsizetype i = 0; i < sheets.size(); ++i) {
        const XLSXWriter::Sheet& sheet = sheets.at(i);
        QString line = names.at(i) + u": "_s + QString::number(sheet.headers.size()) + u" cols \u00D7 "_s
            + QString::number(sheet.rows.size()) + u" rows"_s;
        if (sheet.chart) {
            line += u" + "_s + XLSXWriter::toString(sheet.chart->type) + u" chart"_s;
            // A chart can be asked for and yet have no part in the file; the caller is told so
            // instead of being left to expect a drawing.
            if (!XLSXWriter::hasChartPart(sheet))
                line += u" (not drawn: the sheet has no data rows)"_s;
        }
        sheetLines.append(line);
        if (names.at(i) != sheet.name) {
            notes.append(u"Note: sheet name "_s + quotedName(sheet.name) + u" is "_s + quotedName(names.at(i))
                         + u" in the workbook (sheet names have at most 31 characters, none of []:*?/\\, no "
                           "apostrophe at either end, and differ from one another)."_s);
        }
    }
    QString text = u"Created "_s + name + u" ("_s + QString::number(workbook.size() / 1024) + u" KB) at "_s + path
        + u"\nSheets:\n  "_s + sheetLines.join(u"\n  "_s);
    if (!notes.isEmpty())
        text += u"\n"_s + notes.join(u'\n');
    co_return result(call.id, text, false);
}

// Finds the file by the same name rules as create(), then reads its sidecar. The steps that reach
// the guest sit in one try block, so a missing bridge and a failed read both end in the "Failed to
// read metadata" result.
QCoro::Task<ToolResultPayload> SpreadsheetTool::read(ToolCall call)
{
    const std::optional<QString> given = stringArgument(call, u"filename"_s);
    if (!given || given->trimmed().isEmpty())
        co_return result(call.id, u"Missing 'filename' argument."_s, true);
    QString problem;
    const std::optional<QString> fileName = normalizedFileName(*given, &problem);
    if (!fileName)
        co_return result(call.id, problem, true);

    const QString path = documentsFolder() + u"/"_s + *fileName;
    const QString sidecar = path + u".meta.json"_s;
    QString text;
    QString failure;
    try {
        // The sidecar decides whether the file can be read. The workbook is looked for only when
        // the sidecar is absent, to tell a workbook from elsewhere apart from a name that does not
        // exist.
        QCoro::Task<bool> checking = fileExists(sidecar);
        if (!co_await checking) {
            QCoro::Task<bool> checkingWorkbook = fileExists(path);
            if (co_await checkingWorkbook) {
                // Answered as a normal result, not an error, as the file was found; only the
                // wholly missing file below counts as an error.
                co_return result(call.id,
                                 *fileName
                                     + u" exists but has no readable metadata. Only spreadsheets created with "
                                       "spreadsheet_create can be read back."_s,
                                 false);
            }
            co_return result(call.id, u"Spreadsheet not found: "_s + *fileName, true);
        }
        QCoro::Task<QString> reading = readTextFile(sidecar);
        text = co_await reading;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!failure.isEmpty())
        co_return result(call.id, u"Failed to read metadata: "_s + failure, true);

    ParsedData parsed;
    try {
        // A sidecar changed since it was written goes through the same checks as fresh input, and
        // can fail here.
        parsed = parseSheets(text.toUtf8());
    } catch (const std::exception& error) {
        co_return result(call.id, u"Failed to parse metadata: "_s + QString::fromUtf8(error.what()), true);
    }
    co_return result(call.id, readText(*fileName, parsed.sheets), false);
}

QCoro::Task<ToolResultPayload> SpreadsheetTool::list(ToolCall call)
{
    QCoro::Task<GuestCommandResult> listing = listDocuments(documentsFolder());
    const GuestCommandResult found = co_await listing;
    // find's own complaints go nowhere; a status without output is a
    // missing folder, which holds no spreadsheets.
    if (found.exitCode != 0 && !found.output.trimmed().isEmpty())
        co_return result(call.id, u"Failed to list spreadsheets: "_s + found.output.trimmed(), true);
    // A failed status with no output is passed on as an empty listing, which becomes the "No
    // spreadsheets found" text.
    co_return result(call.id, listingText(found.exitCode == 0 ? found.output : QString()), false);
}

// The fallback lets read() and list() find the folder without an organizer; creating still needs
// one, as stageDocument() does the writing through it.
QString SpreadsheetTool::documentsFolder() const
{
    if (m_organizer)
        return m_organizer->folderPath(WorkspaceKind::document);
    return QString::fromLatin1(WorkspaceOrganizer::kDefaultRoot) + u"/"_s + folderName(WorkspaceKind::document);
}

// Returns the path that was really written, which in keepBoth mode can differ from the name passed
// in. Throws when there is no organizer; create() catches that as a failed save.
QCoro::Task<QString> SpreadsheetTool::stageDocument(QString fileName, QByteArray bytes, StageMode mode)
{
    // The local shared pointer keeps the organizer alive while the coroutine is suspended, even if
    // the tool's own reference goes away.
    const std::shared_ptr<WorkspaceOrganizer> organizer = m_organizer;
    if (!organizer)
        throw std::runtime_error("no workspace is available");
    QCoro::Task<QString> staging = organizer->stageData(WorkspaceKind::document, std::move(fileName), std::move(bytes), mode);
    co_return co_await staging;
}

// Null turns capturing off; create() checks the pointer before each use.
void SpreadsheetTool::setSnapshotCapture(EditSnapshotCapture* capture)
{
    m_capture = capture;
}

// For callers whose failures are caught further up: the exception leaves through the awaiting
// coroutine and reaches the try block in create() or read().
LinuxBridge& SpreadsheetTool::bridge() const
{
    if (!m_bridge)
        throw std::runtime_error("no workspace is available");
    return *m_bridge;
}

QCoro::Task<bool> SpreadsheetTool::fileExists(QString path)
{
    // The bridge's own check answers "no" while the guest is stopped.
    QCoro::Task<void> starting = bridge().ensureRunning();
    co_await starting;
    QCoro::Task<bool> checking = bridge().fileExists(std::move(path));
    co_return co_await checking;
}

// Does not start the guest itself. read() calls fileExists() first, which does, so a new caller
// must see to that order too.
QCoro::Task<QString> SpreadsheetTool::readTextFile(QString path)
{
    QCoro::Task<QString> reading = bridge().readFile(std::move(path));
    co_return co_await reading;
}

QCoro::Task<void> SpreadsheetTool::removeFile(QString path)
{
    QCoro::Task<void> removing = bridge().deleteItem(std::move(path));
    co_await removing;
}

// Reports a missing bridge as a failed result instead of throwing, because list() has no try
// block. The -1 together with the text makes list() return an error.
QCoro::Task<GuestCommandResult> SpreadsheetTool::listDocuments(QString folder)
{
    if (!m_bridge)
        co_return GuestCommandResult{u"no workspace is available"_s, -1};
    // The folder is passed as "$1" rather than pasted into the command, so spaces or quotes in it
    // mean nothing to the shell. Only regular files directly in the folder are printed, and
    // sidecars are left out because they end in ".json". The doubled backslashes let find itself
    // expand \t and \n. LC_ALL=C sorts by byte value, so the order does not depend on the guest's
    // locale.
    QCoro::Task<GuestCommandResult> listing = m_bridge->exec(
        u"find \"$1\" -maxdepth 1 -type f -name '*.xlsx' -printf '%f\\t%s\\n' 2>/dev/null | LC_ALL=C sort"_s,
        QStringList{folder}, 5);
    co_return co_await listing;
}
