#pragma once

#include "preview/office/XLSXWriter.h"
#include "tools/VMAppToolProvider.h"
#include "vm/guest/GuestCommandResult.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QPointer>

#include <memory>
#include <optional>

class EditSnapshotCapture;
class LinuxBridge;

// The spreadsheet tools: spreadsheet_create writes an .xlsx workbook (with
// optional charts) into the workspace's Documents folder from a JSON
// description and keeps that description beside it in "<name>.meta.json";
// spreadsheet_read prints a workbook made that way back as text tables,
// from its sidecar; spreadsheet_list lists the workbooks of the folder.
// Every failure is a result marked as an error, with a text of its own.
//
// Cells are values: a text beginning with "=" stays text, and only a cell
// written as {"formula": "..."} becomes a formula, so content fetched from
// elsewhere cannot smuggle formulas in. The three tools read a file name
// the same way (see normalizedFileName). Main thread only.
class SpreadsheetTool : public VMAppToolProvider {
public:
    using CellSpec = XLSXWriter::CellValue;

    struct ChartSpec {
        QString type;  // lower-cased
        std::optional<QString> title;
        int categoriesColumn = 0;
        QList<int> dataColumns;
    };

    struct SheetInput {
        std::optional<QString> name;
        QStringList headers;
        QList<QList<CellSpec>> rows;
        std::optional<ChartSpec> chart;
    };

    struct ParsedData {
        std::optional<QString> fileName;
        QList<SheetInput> sheets;
    };

    // The longest name a workbook may have, so that its sidecar's name fits
    // the 255 bytes a Linux file name holds.
    static constexpr qsizetype kMaxFileNameBytes = 255 - 10;

    // Neither is required: without them every call that needs the
    // workspace fails with its message.
    SpreadsheetTool(std::shared_ptr<WorkspaceOrganizer> organizer, LinuxBridge* bridge);
    ~SpreadsheetTool() override;

    // Where the workbooks made while a fork is open are recorded, so that
    // discarding the fork removes them; none records nothing.
    void setSnapshotCapture(EditSnapshotCapture* capture);

    QString appID() const override { return QStringLiteral("spreadsheet"); }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;

    // The data document read into sheet specs. Throws XLSXError
    // (invalidData) for a wrong structure and SpreadsheetDataError for a
    // JSON syntax error.
    static ParsedData parseSheets(const QByteArray& data);
    static SheetInput parseSheet(const QJsonObject& object, qsizetype position);
    // The specs as workbook sheets; throws XLSXError for an unknown chart
    // type.
    static QList<XLSXWriter::Sheet> workbookSheets(const QList<SheetInput>& specs);

    // A file name as all three tools read it: trimmed; refused (nothing,
    // and why in `problem`) when it is empty, holds "/", "\" or a control
    // character, begins with "." (which also covers ".."), or is too long;
    // each of :*?"<>| becomes "_"; the extension is ".xlsx" in lower case,
    // added when missing ("Report.XLSX" → "Report.xlsx", "report" →
    // "report.xlsx").
    static std::optional<QString> normalizedFileName(const QString& given, QString* problem);

    // spreadsheet_read's text of the sheets (names as the workbook has them).
    static QString readText(const QString& fileName, const QList<SheetInput>& sheets);
    // spreadsheet_list's text of find's "name<TAB>size" lines.
    static QString listingText(const QString& output);

protected:
    // The workspace as the tools use it; the tests stand in for it.
    virtual QString documentsFolder() const;
    // Writes the file into the Documents folder; answers its guest path.
    virtual QCoro::Task<QString> stageDocument(QString fileName, QByteArray bytes, StageMode mode);
    // Boots the guest when needed; throws when it cannot be reached.
    virtual QCoro::Task<bool> fileExists(QString path);
    virtual QCoro::Task<QString> readTextFile(QString path);
    virtual QCoro::Task<void> removeFile(QString path);
    // find's "name<TAB>size" lines of the folder's workbooks.
    virtual QCoro::Task<GuestCommandResult> listDocuments(QString folder);

private:
    QCoro::Task<ToolResultPayload> create(ToolCall call);
    QCoro::Task<ToolResultPayload> read(ToolCall call);
    QCoro::Task<ToolResultPayload> list(ToolCall call);
    // Throws when there is none.
    LinuxBridge& bridge() const;

    std::shared_ptr<WorkspaceOrganizer> m_organizer;
    QPointer<LinuxBridge> m_bridge;
    QPointer<EditSnapshotCapture> m_capture;
};

enum class SpreadsheetDataErrorCode { syntax };

// The data text is not JSON; the message is the parser's, with where.
class SpreadsheetDataError : public ComponentError<SpreadsheetDataErrorCode> {
public:
    using ComponentError::ComponentError;
};
