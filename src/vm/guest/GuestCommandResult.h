#pragma once

#include <QByteArray>
#include <QString>

// What every guest command answers: its output (standard output and error
// as one stream) and its exit status; -1 stands for no status (guest not
// running, timed out, unreadable status).
struct GuestCommandResult {
    QString output;
    int exitCode = -1;
    // What the command wrote to its state channel (fd 4), apart from its
    // output: the shell session's folder. Empty when it wrote nothing.
    QByteArray state = {};
};
