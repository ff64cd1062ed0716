#pragma once

#include "Unzip.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// Readers of workbooks independent of ours, as installed by
// scripts/install-deps: openpyxl under Debian's own Python, and LibreOffice
// Calc converting headless.

// openpyxl's view of the workbook: {"sheets": [{"title", "rows": [[{"v":
// value, "t": openpyxl's data type}]], "charts": [{"type": class name,
// "values": [series value references], "categories": [...]}]}]}, or
// {"error": text} when it cannot read it. Any warning it gives counts as
// an error: it warns about parts it had to skip.
inline QJsonObject readWithOpenpyxl(const QString& path)
{
    static const char* script = R"py(
import json, sys, warnings
warnings.simplefilter("error")
try:
    from openpyxl import load_workbook
    wb = load_workbook(sys.argv[1])
    out = {"sheets": []}
    for ws in wb.worksheets:
        rows = [[{"v": c.value, "t": c.data_type} for c in row] for row in ws.iter_rows()]
        charts = []
        for chart in ws._charts:
            values, categories = [], []
            for s in chart.series:
                values.append((s.val or s.yVal).numRef.f)
                ref = s.cat or s.xVal
                categories.append((ref.strRef or ref.numRef).f if ref is not None else None)
            charts.append({"type": type(chart).__name__, "values": values, "categories": categories})
        out["sheets"].append({"title": ws.title, "rows": rows, "charts": charts})
except Exception as error:
    out = {"error": repr(error)}
print(json.dumps(out, default=str))
)py";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(script), path});
    if (!python.waitForFinished(60000))
        return {{QStringLiteral("error"), QStringLiteral("python3 did not finish")}};
    const QJsonDocument document = QJsonDocument::fromJson(python.readAllStandardOutput());
    if (!document.isObject()) {
        return {{QStringLiteral("error"), QStringLiteral("no answer from openpyxl (install-deps installs "
                                                         "python3-openpyxl): ")
                                              + QString::fromUtf8(python.readAllStandardError())}};
    }
    return document.object();
}

// Converts each workbook with one headless LibreOffice run into `format`
// (its filter text), in `outDirectory`; false with LibreOffice's output in
// `log` when it fails. The profile folder is the run's own, so runs do not
// meet.
inline bool convertWithLibreOffice(const QStringList& paths, const QString& format, const QString& outDirectory,
                                   QString* log)
{
    static QTemporaryDir profile;
    QProcess office;
    QStringList arguments{QStringLiteral("-env:UserInstallation=file://") + profile.path(), QStringLiteral("--headless"),
                          QStringLiteral("--norestore"), QStringLiteral("--convert-to"), format,
                          QStringLiteral("--outdir"), outDirectory};
    arguments += paths;
    office.start(QStringLiteral("soffice"), arguments);
    const bool finished = office.waitForFinished(240000);
    *log = QString::fromUtf8(office.readAllStandardOutput() + office.readAllStandardError());
    return finished && office.exitStatus() == QProcess::NormalExit && office.exitCode() == 0;
}

// Every sheet of the workbook as CSV rows, by sheet name (LibreOffice
// writes "<base>-<sheet>.csv" for each).
inline QHash<QString, QList<QStringList>> csvSheetsOf(const QString& outDirectory, const QString& baseName)
{
    QHash<QString, QList<QStringList>> sheets;
    const QDir out(outDirectory);
    for (const QString& file : out.entryList({baseName + QStringLiteral("-*.csv")}, QDir::Files)) {
        QFile csv(out.filePath(file));
        if (!csv.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(csv.readAll());
        QList<QStringList> rows;
        QStringList row;
        QString field;
        bool quoted = false;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text.at(i);
            if (quoted) {
                if (c == u'"' && i + 1 < text.size() && text.at(i + 1) == u'"') {
                    field += u'"';
                    ++i;
                } else if (c == u'"') {
                    quoted = false;
                } else {
                    field += c;
                }
            } else if (c == u'"') {
                quoted = true;
            } else if (c == u',') {
                row.append(field);
                field.clear();
            } else if (c == u'\n') {
                row.append(field);
                field.clear();
                rows.append(row);
                row.clear();
            } else if (c != u'\r') {
                field += c;
            }
        }
        if (!field.isEmpty() || !row.isEmpty()) {
            row.append(field);
            rows.append(row);
        }
        const QString sheet = file.mid(baseName.size() + 1).chopped(4);
        sheets.insert(sheet, rows);
    }
    return sheets;
}

// The text of one entry of a zip archive, through Debian's unzip.
inline QString entryText(const QString& archive, const QString& entry)
{
    return QString::fromUtf8(runUnzip({QStringLiteral("-p"), archive, unzipLiteral(entry)}));
}

// Whether Debian's unzip finds the archive sound.
inline bool unzipTests(const QString& archive)
{
    int status = -1;
    runUnzip({QStringLiteral("-tq"), archive}, &status);
    return status == 0;
}
