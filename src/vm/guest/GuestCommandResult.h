#pragma once

#include <QString>

// What every guest command answers: its output (standard output and error
// as one stream) and its exit status; -1 stands for no status (guest not
// running, timed out, unreadable status).
struct GuestCommandResult {
    QString output;
    int exitCode = -1;
};
