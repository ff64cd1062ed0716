#pragma once

#include "core/ComponentError.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

enum class XLSXErrorCode { invalidData, noSheets };

class XLSXError : public ComponentError<XLSXErrorCode> {
public:
    using ComponentError::ComponentError;

    // "Invalid spreadsheet data: " + the message.
    static XLSXError invalidData(const QString& message);
    // "At least one sheet is required."
    static XLSXError noSheets();
};

// Turns sheets (a header row, rows of typed cells, at most one chart each)
// into the bytes of an Office Open XML workbook (.xlsx): every part written
// as text here and packed with every entry stored. Pure: no state, no input
// or output.
//
// What office programs refuse or repair never reaches the package: sheet
// names are made legal and unique (see sheetNames), characters XML forbids
// are dropped from every text, texts keep their leading and trailing spaces,
// and a sheet that outgrows a worksheet's limits is refused.
class XLSXWriter {
public:
    class CellValue {
    public:
        enum class Kind { string, number, boolean, formula, empty };

        static CellValue string(QString text);
        static CellValue number(double value);
        static CellValue boolean(bool value);
        // The formula text without a leading "=".
        static CellValue formula(QString text);
        static CellValue empty() { return {}; }

        Kind kind() const { return m_kind; }
        // The text of a string or a formula.
        const QString& text() const { return m_text; }
        double numberValue() const { return m_number; }
        bool booleanValue() const { return m_boolean; }

        // The same case with equal payloads (numbers as floating point).
        friend bool operator==(const CellValue& a, const CellValue& b);

    private:
        Kind m_kind = Kind::empty;
        QString m_text;
        double m_number = 0;
        bool m_boolean = false;
    };

    struct ChartConfig {
        enum class ChartType { bar, line, pie, area, scatter };

        ChartType type = ChartType::bar;
        QString title;  // empty: no title
        // 0-based column of the category labels (the X values of a
        // scatter chart).
        int categoriesColumn = 0;
        // 0-based columns, one series each, in order.
        QList<int> dataColumns;
    };
    using ChartType = ChartConfig::ChartType;

    struct Sheet {
        QString name;
        QStringList headers;
        QList<QList<CellValue>> rows;  // of any length; cells past the headers are not written
        std::optional<ChartConfig> chart;
    };

    // What one worksheet holds at most.
    static constexpr int kMaxColumns = 16384;
    static constexpr int kMaxDataRows = 1048575;  // below the header row
    static constexpr qsizetype kMaxCellTextLength = 32767;
    static constexpr qsizetype kMaxFormulaLength = 8192;
    static constexpr qsizetype kMaxSheetNameLength = 31;

    // The bytes of the .xlsx archive. Throws XLSXError: noSheets for an
    // empty list; invalidData when a sheet cannot be written as given
    // (more columns or rows than a worksheet holds, a cell text or formula
    // too long, a number that is not finite, an empty formula, a chart
    // column outside the sheet's headers); and ZipWriterError when the
    // package outgrows the archive's fields. Depends only on the input.
    static QByteArray write(const QList<Sheet>& sheets);

    // The names the workbook gives the sheets, in order: each with the
    // characters XML forbids and []:*?/\ taken out (the last seven become
    // "_"), no apostrophe at either end, at most 31 characters, "Sheet" and
    // its position when nothing is left, and unique regardless of case
    // (" (2)", " (3)"… added); "History", which Excel keeps for itself,
    // counts as taken.
    static QStringList sheetNames(const QList<Sheet>& sheets);

    // Throws XLSXError::invalidData when the sheet cannot be written (see
    // write); `name` is the sheet's name in messages.
    static void validate(const Sheet& sheet, const QString& name);

    // "bar", "line", "pie", "area", "scatter".
    static QString toString(ChartType type);
    static std::optional<ChartType> chartTypeFromString(QStringView text);
    static const std::array<ChartType, 5>& allChartTypes();

    // 0 → A, 25 → Z, 26 → AA, 701 → ZZ, 702 → AAA. For indexes of 0 or more.
    static QString columnLetters(int index);
    // A cell's value text: whole numbers below 2^63 in magnitude as
    // integers ("50000", "-3"; -0 gives "0"), others as the shortest text
    // that reads back as the same double: plain from 0.0001 up ("2.5",
    // "0.0001"), exponent notation below ("1e-05"), and for whole numbers
    // of 2^63 or more whichever of the two is shorter ("1e+20",
    // "9223372036854775808").
    static QString numberText(double value);
    // The text escaped for XML, with the characters XML 1.0 forbids
    // dropped (control characters other than tab, line feed and carriage
    // return, lone surrogates, U+FFFE and U+FFFF); a carriage return is
    // written as a character reference so that readers keep it.
    static QString escapeXML(const QString& text);
    // The text with the characters XML 1.0 forbids dropped.
    static QString xmlLegalText(const QString& text);

    // The parts, each as the text written into the package.
    static QString contentTypesXML(const QList<Sheet>& sheets);
    static QString rootRelsXML();
    static QString workbookXML(const QStringList& sheetNames);
    static QString workbookRelsXML(int sheetCount);
    static QString stylesXML();
    // The shared texts in order of first appearance: each sheet's headers,
    // then the string cells it writes, row by row.
    static QStringList sharedStrings(const QList<Sheet>& sheets);
    static QString sharedStringsXML(const QStringList& table);
    static QString sheetXML(const Sheet& sheet, const QHash<QString, int>& index, bool withDrawing);
    static QString sheetRelsXML(int sheetNumber);
    static QString drawingXML(int sheetNumber);
    static QString drawingRelsXML(int sheetNumber);
    // `sheetName` is the sheet's name in the workbook.
    static QString chartXML(const ChartConfig& chart, const Sheet& sheet, const QString& sheetName);
    // The sheet's part of a reference: the name in apostrophes, each of its
    // own apostrophes doubled ('Q1 Sales'), so that no name is read as a
    // cell or a function.
    static QString sheetReference(const QString& sheetName);

    // A sheet with a chart and at least one data row.
    static bool hasChartPart(const Sheet& sheet);
};
