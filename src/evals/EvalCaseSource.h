#pragma once

#include "evals/core/EvalCase.h"
#include "evals/core/EvalReport.h"

#include <QList>
#include <QString>

#include <optional>

// Where evaluation cases come from when nobody names a folder, and where
// reports go. Cases come from the set bundled with the program only: a
// folder found under the working directory would run whatever prompts a
// cloned project ships with the person's keys and tools, so only an
// explicit "--cases" folder is ever read from disk.
namespace EvalCaseSource {

// The bundled case folder (a Qt resource path), or nothing.
std::optional<QString> findCasesDirectory();
// The bundled cases, or an empty list (logged) when they cannot be read.
QList<EvalCase> loadCases();

// "v2/EvalResults" in the data folder, created when missing.
QString resultsDirectory();
// "<startedAt, local time, yyyy-MM-dd-HHmmss>_<model, '/' and ':' as '_'>.json"
QString reportFileName(const EvalSuiteReport& report);
// Writes the report atomically (replacing one of the same name); its path,
// or nothing when it could not be written (logged).
std::optional<QString> saveReport(const EvalSuiteReport& report);
// The newest other report in the folder, by modification time, that reads
// back whole; files that do not are passed over.
std::optional<EvalSuiteReport> loadPreviousReport(const std::optional<QString>& excludedPath = std::nullopt);

} // namespace EvalCaseSource
