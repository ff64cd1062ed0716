#pragma once

#include <QString>

#include <optional>

// Turns an uncaught exception or a fatal signal into a plain-text crash log
// in "<data folder>/crash_logs", one file per crash named
// "crash_yyyy-MM-dd_HH-mm-ss.log" (local time), and lets the settings
// window show the newest log and clear them all. No instance is ever made.
//
// The signal path runs in signal context, possibly on an overflowed stack
// or with the allocator's lock held: everything it needs is prepared by
// install(), and it writes with async-signal-safe system calls only.
class CrashHandler {
public:
    CrashHandler() = delete;

    // Installs the uncaught-exception hook, then the signal handler for
    // SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGTRAP (on an alternate
    // stack, so a stack overflow is reported too). Call first thing in main,
    // before any thread starts; calling again refreshes what was prepared.
    static void install();

    // The std::terminate hook: logs the exception in flight, then ends the
    // process by SIGABRT as the runtime would have.
    [[noreturn]] static void handleUncaughtException();

    // Logs the signal, restores its default action and raises it again, so
    // the process ends by that signal exactly as it would have otherwise.
    static void handleSignal(int signalNumber);

    // "SIGSEGV" and friends; "SIGNAL(<n>)" for numbers outside the six.
    static QString signalName(int signalNumber);

    // The whole text of the newest crash log, if any.
    static std::optional<QString> recentCrashLogs();

    // Removes every (non-hidden) entry of the crash-log folder.
    static void clearCrashLogs();

    // The crash-log folder, created when missing.
    static QString crashLogFolder();
};
