#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// The guest's status; the raw value (shown by the views) is the case name.
enum class LinuxVMStatus {
    stopped,       // no guest runs; the initial state
    preparing,     // declared for the views; never set by the VM itself
    booting,       // start has begun and the guest shell is not ready yet
    running,       // the guest shell takes commands
    recovering,    // the runner stopped answering: restarting it, or the guest
    shuttingDown,  // stop is powering the guest off
    error,         // the boot failed or the machine ended with an error
};

QString toString(LinuxVMStatus status);
std::optional<LinuxVMStatus> linuxVMStatusFromString(QStringView text);
