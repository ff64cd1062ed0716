/*
 * Finds the evaluation cases built into the program and stores and reloads the reports of
 * evaluation runs. Saving and reloading share one results folder, so a saved report can later be
 * found as the previous one. Failures to load cases or write a report are logged and returned as
 * an empty result, while unreadable old reports are skipped silently.
 */
#include "evals/EvalCaseSource.h"

#include "core/AppSupportDirectory.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "evals/core/EvalCaseLoader.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// The ":/" prefix makes Qt look in the resources compiled into the program, not on disk.
const QString kBundledCases = u":/BundledCases"_s;

} // namespace

std::optional<QString> EvalCaseSource::findCasesDirectory()
{
    if (QFileInfo(kBundledCases).isDir())
        return kBundledCases;
    return std::nullopt;
}

QList<EvalCase> EvalCaseSource::loadCases()
{
    const std::optional<QString> folder = findCasesDirectory();
    if (!folder) {
        qCCritical(lcAssistant, "EvalCaseSource: no eval cases directory found.");
        return {};
    }
    // Only the loader's own error type is turned into an empty list; any other exception reaches
    // the caller.
    try {
        return EvalCaseLoader::loadDirectory(*folder);
    } catch (const EvalCaseLoaderError& error) {
        qCCritical(lcAssistant).noquote() << u"EvalCaseSource: failed to load cases — "_s + error.message();
        return {};
    }
}

QString EvalCaseSource::resultsDirectory()
{
    return appSupportDirectory(u"v2/EvalResults"_s);
}

QString EvalCaseSource::reportFileName(const EvalSuiteReport& report)
{
    QString model = report.modelName;
    // A slash would turn part of the name into a folder: "org/model:7b" becomes "org_model_7b".
    model.replace(u'/', u'_').replace(u':', u'_');
    // The C locale keeps the digits and the format the same whatever the user's language.
    return QLocale::c().toString(report.startedAt.toLocalTime(), u"yyyy-MM-dd-HHmmss"_s) + u'_' + model + u".json"_s;
}

std::optional<QString> EvalCaseSource::saveReport(const EvalSuiteReport& report)
{
    const QString path = resultsDirectory() + u'/' + reportFileName(report);
    QString error;
    if (!writeJsonFile(path, report.toJson(), &error)) {
        qCCritical(lcAssistant).noquote() << u"EvalCaseSource: failed to write report — "_s + error;
        return std::nullopt;
    }
    return path;
}

std::optional<EvalSuiteReport> EvalCaseSource::loadPreviousReport(const std::optional<QString>& excludedPath)
{
    // Made absolute so that a relative path still matches the entries below; with nothing to
    // exclude it stays empty and equals no file's path.
    const QString excluded = excludedPath ? QFileInfo(*excludedPath).absoluteFilePath() : QString();
    QFileInfoList files;
    for (const QFileInfo& file : QDir(resultsDirectory()).entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
        if (file.suffix().toLower() == u"json"_s && file.absoluteFilePath() != excluded)
            files.append(file);
    }
    // Newest first, so the loop below can return the first report that decodes.
    std::stable_sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return a.lastModified() > b.lastModified();
    });
    for (const QFileInfo& file : files) {
        const JsonReadResult read = readJsonFile(file.filePath());
        if (!read.ok())
            continue;
        try {
            return EvalSuiteReport::fromJson(read.value);
        } catch (const JsonDecodeError&) {
            // Not a report of ours: the next one.
        }
    }
    return std::nullopt;
}
