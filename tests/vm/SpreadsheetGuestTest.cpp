/*
 * Runs the spreadsheet tool's create, read and list calls against a real guest and checks the
 * answers as exact text. The first workbook is also downloaded and opened by readers that share
 * nothing with the tool's own read call, so writing and reading are checked apart. Everything
 * happens in one test whose steps build on each other: the read needs the first create, and the
 * final listing expects every workbook the earlier steps left in the Documents folder.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"
#include "WorkbookReaders.h"

#include "preview/office/SpreadsheetTool.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "vm/bridge/LinuxBridge.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// The spreadsheet tools on the real guest: the workbook and its sidecar
// land in the Documents folder through the organizer, the workbook comes
// back whole and readable, and read and list find it there.
class SpreadsheetGuestTest : public QObject {
    Q_OBJECT

private slots:
    void theToolsWorkInTheDocumentsFolder()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        QTemporaryDir settingsDir;
        // Locals are destroyed in reverse order, so the tool goes before the organizer handle, the
        // settings, the keychain and the temporary folder it was built on. Keep this order when
        // adding to the setup.
        KeychainHelper keychain(u"com.tovimble.app.test.spreadsheet"_s);
        TovimbleSettingsStore settings(settingsDir.path(), keychain);
        auto organizer = std::make_shared<WorkspaceOrganizer>(&guest->bridge(), &settings);
        SpreadsheetTool tool(organizer, &guest->bridge());
        // Sends one tool call and waits for its result with the guest boot limit, so the steps
        // below read as plain sequential code. The lambda captures the tool by reference and must
        // not outlive this test.
        const auto run = [&](const QString& name, ToolValueObject arguments) {
            return awaitTask(tool.execute(ToolCall{u"call_s"_s, name, std::move(arguments)}, CancelToken()),
                             kGuestBootLimitMs);
        };

        // The data is picked for its edges: an upper-case extension, an ampersand in a sheet name,
        // XML characters and outer spaces in cells, booleans, a null, and "=A2" as plain text
        // beside a real formula object.
        const QString data = uR"js({"filename": "Guest Report.XLSX", "sheets": [
            {"name": "Sales & Costs", "headers": ["Month", "Revenue", "Note"],
             "rows": [["January", 50000, "Tom's <best> & more"], ["February", 55000.5, "  padded  "]],
             "chart": {"type": "bar", "title": "Revenue", "data_columns": [1]}},
            {"name": "Dates", "headers": ["Date", "Done"], "rows": [["2024-01-15", true], ["2024-02-29", false]]},
            {"name": "Formulas", "headers": ["A", "B"], "rows": [[1, {"formula": "=A2*2"}], ["=A2", null]]}]})js"_s;
        const ToolResultPayload created = run(u"spreadsheet_create"_s, {{u"data"_s, ToolValue::string(data)}});
        QVERIFY2(!created.isError, qPrintable(created.content));
        // The extension comes back in lower case: "Guest Report.XLSX" was asked for and "Guest
        // Report.xlsx" is made.
        QVERIFY2(created.content.startsWith(u"Created Guest Report.xlsx ("_s), qPrintable(created.content));
        const QString path = u"/root/Workspace/Documents/Guest Report.xlsx"_s;
        // Three headers and two data rows give "3 cols × 2 rows", so the header row is not
        // counted.
        QVERIFY(created.content.contains(u" at "_s + path + u"\nSheets:\n  Sales & Costs: 3 cols \u00D7 2 rows + bar chart"_s));

        // The guest's copy, opened by the independent readers.
        const QString copy = awaitTask(guest->bridge().downloadFile(path), kGuestBootLimitMs);
        QVERIFY(unzipTests(copy));
        const QJsonObject opened = readWithOpenpyxl(copy);
        // Removed before the checks on its content, because a failing QVERIFY2 returns from the
        // test at once.
        QFile::remove(copy);
        QVERIFY2(!opened.contains("error"_L1), qPrintable(opened.value("error"_L1).toString()));
        const QJsonArray sheets = opened.value("sheets"_L1).toArray();
        QCOMPARE(sheets.size(), 3);
        QCOMPARE(sheets.at(0).toObject().value("charts"_L1).toArray().size(), 1);
        // Row 0 holds the headers, so row 1 is January and its cell 2 the note. The characters
        // special to XML must come back unescaped.
        const QJsonArray noteRow = sheets.at(0).toObject().value("rows"_L1).toArray().at(1).toArray();
        QCOMPARE(noteRow.at(2).toObject().value("v"_L1).toString(), u"Tom's <best> & more"_s);
        // Row 2 of the third sheet is ["=A2", null]. The type "s" shows that a plain string
        // starting with an equals sign stayed text and did not become a formula.
        const QJsonArray formulaRow = sheets.at(2).toObject().value("rows"_L1).toArray().at(2).toArray();
        QCOMPARE(formulaRow.at(0).toObject().value("t"_L1).toString(), u"s"_s);

        // Read finds it under any spelling of the extension; a path never
        // leaves the folder.
        const ToolResultPayload readBack = run(u"spreadsheet_read"_s, {{u"filename"_s, ToolValue::string(u" Guest Report "_s)}});
        QVERIFY2(!readBack.isError, qPrintable(readBack.content));
        QVERIFY2(readBack.content.startsWith(u"Spreadsheet: Guest Report.xlsx\n\n--- Sales & Costs ---\nMonth | Revenue | Note\n"_s),
                 qPrintable(readBack.content));
        // Cells are joined with " | ", and the two spaces on each side of "padded" survive.
        QVERIFY(readBack.content.contains(u"\nFebruary | 55000.5 |   padded  \n"_s));
        // A formula and a text that looks like one read the same here, which is why the cell type
        // is checked through openpyxl above. The null cell reads as empty.
        QVERIFY(readBack.content.contains(u"\n1 | =A2*2\n=A2 | \n"_s));
        const ToolResultPayload escaped =
            run(u"spreadsheet_read"_s, {{u"filename"_s, ToolValue::string(u"../../../etc/passwd"_s)}});
        QVERIFY(escaped.isError);
        QVERIFY2(escaped.content.startsWith(u"Invalid filename"_s), qPrintable(escaped.content));
        QCOMPARE(run(u"spreadsheet_read"_s, {{u"filename"_s, ToolValue::string(u"nothing-here"_s)}}).content,
                 u"Spreadsheet not found: nothing-here.xlsx"_s);
        // Written straight through the bridge, so this file has no sidecar. Reading it is still no
        // error: the answer says that the file exists without readable metadata.
        awaitTask(guest->bridge().writeFile(u"/root/Workspace/Documents/plain.xlsx"_s, u"not ours"_s), kGuestBootLimitMs);
        const ToolResultPayload plain = run(u"spreadsheet_read"_s, {{u"filename"_s, ToolValue::string(u"plain"_s)}});
        QVERIFY(!plain.isError);
        QVERIFY(plain.content.startsWith(u"plain.xlsx exists but has no readable metadata."_s));

        // The same name again keeps the first workbook.
        const ToolResultPayload again = run(u"spreadsheet_create"_s, {{u"data"_s, ToolValue::string(data)}});
        // The number goes before the extension: "Guest Report.xlsx" is taken, so the second
        // becomes "Guest Report 1.xlsx".
        QVERIFY2(again.content.startsWith(u"Created Guest Report 1.xlsx ("_s), qPrintable(again.content));

        const ToolResultPayload listed = run(u"spreadsheet_list"_s, {});
        QVERIFY(!listed.isError);
        QVERIFY2(listed.content.startsWith(u"Spreadsheets in workspace:\n"_s), qPrintable(listed.content));
        // plain.xlsx must be listed too, so a workbook does not need a sidecar to show up, while
        // the sidecars themselves stay out of the list.
        for (const QString& name : {u"Guest Report.xlsx"_s, u"Guest Report 1.xlsx"_s, u"plain.xlsx"_s})
            QVERIFY2(listed.content.contains(u"  \u2022 "_s + name + u" ("_s), qPrintable(listed.content));
        QVERIFY(!listed.content.contains(u"meta.json"_s));
    }
};

TOVIMBLE_TEST(SpreadsheetGuestTest)
#include "SpreadsheetGuestTest.moc"
