#pragma once

#include <QStringList>

#include <qcoro/qcorotask.h>

// The "--eval" mode: runs the evaluation suite headless on the main event
// loop and yields the process exit status: 0 every case passed, 1 some
// failed, 2 no model configured / cases not loadable / no case matched,
// 3 no report produced.
QCoro::Task<int> runHeadlessEvals(QStringList launchArguments);
