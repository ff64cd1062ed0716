#pragma once

#include "evals/core/EvalCase.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

// The options of "--eval", each an option name and its value as two
// arguments: "--cases <folder>", "--filter <text>", "--max <count>",
// "--no-rubric". Anything else is skipped.
struct HeadlessEvalOptions {
    std::optional<QString> casesDirectory;
    std::optional<QString> filter;
    std::optional<qint64> maxCases;
    bool noRubric = false;
};

// Never fails: a "--max" whose value is not a whole number leaves the
// limit unset, and the value is then read as an argument of its own.
HeadlessEvalOptions parseEvalArguments(const QStringList& arguments);

// The cases the options leave, in their order: the filter (in the name or
// the category, any letter case; an empty filter keeps none), then the
// first maxCases (a negative count keeps none), then the rubrics removed
// for "--no-rubric".
QList<EvalCase> selectCases(QList<EvalCase> cases, const HeadlessEvalOptions& options);

// The "--eval" mode: runs the evaluation suite headless on the main event
// loop and yields the process exit status: 0 every case passed, 1 some
// failed, 2 no model configured / cases not loadable / no case matched /
// another headless run in progress, 3 no report produced.
QCoro::Task<int> runHeadlessEvals(QStringList launchArguments);
