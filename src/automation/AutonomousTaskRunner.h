#pragma once

#include <QString>

#include <optional>

// Runs a long task in phases (plan, execute, review, debug) in the
// background. The task runner of the automation subsystem implements it.
class AutonomousTaskRunner {
public:
    virtual ~AutonomousTaskRunner() = default;
    // Starts the run and returns at once: nothing when it started, else why
    // it did not ("Cannot start: runner is already active (state=…)").
    virtual std::optional<QString> start(QString taskDescription) = 0;
};
