#pragma once

#include <QStringList>

// The first code that runs: crash handlers, then the choice of run mode.
// Nothing else happens before the mode is chosen; each mode builds what it
// needs itself.

enum class RunMode {
    windowedApp,  // the default
    daemon,       // "--daemon" anywhere among the arguments; wins over "--eval"
    evaluation,   // "--eval" anywhere among the arguments
};

// The process arguments without the program path.
QStringList launchArgumentsFrom(int argc, char** argv);

// Whole-argument, case-sensitive matches only.
RunMode chooseRunMode(const QStringList& launchArguments);

// Installs the crash handlers, chooses the mode and runs it; returns the
// process exit status.
int runProcess(int argc, char** argv);
