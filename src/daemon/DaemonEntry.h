#pragma once

// The "--daemon" mode: runs headless as the background task host and
// returns the process exit status when it stops.
int runDaemon(int argc, char** argv);
