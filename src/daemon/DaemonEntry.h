#pragma once

#include <QString>

// The "--daemon" mode: runs headless as the background task host on
// "v2/daemon.sock" until a shutdown request (status 0), SIGTERM or SIGINT
// (the signal's number), or a fatal start-up error (status 1).
int runDaemon(int argc, char** argv);

// The token clients must send: read from "<folder>/daemon.token", or made
// (44 characters of Base64) and written owner-only from the start. Throws
// DaemonError when it cannot be made, or when the file exists but is not
// the user's own private file.
QString loadOrCreateDaemonToken(const QString& folder);
