#pragma once

#include <QString>

#include <optional>

// The reason an obviously destructive shell command is refused (wiping the
// root file system, formatting or overwriting a disk, a fork bomb, opening
// permissions or ownership from the root down, switching off the guest
// firewall), or nothing when it may run. Commands wrapped in `sh -c` or
// `eval` are checked through their inner command too (one level). Runs
// nothing; safe from any thread. A convenience that catches mistakes, never
// a security boundary: it reads text, and code the guest runs does anything
// unseen; the limits that hold are enforced outside the guest.
std::optional<QString> destructiveCommandReason(const QString& command);
