/*
 * Converts statuses to names and back through one shared table, so both directions agree.
 */
#include "vm/guest/LinuxVMStatus.h"

#include <array>
#include <utility>

namespace {

// A new status needs a row here and a larger count; without its row toString returns an empty
// string.
constexpr std::array<std::pair<LinuxVMStatus, const char*>, 7> kNames{{
    {LinuxVMStatus::stopped, "stopped"},
    {LinuxVMStatus::preparing, "preparing"},
    {LinuxVMStatus::booting, "booting"},
    {LinuxVMStatus::running, "running"},
    {LinuxVMStatus::recovering, "recovering"},
    {LinuxVMStatus::shuttingDown, "shuttingDown"},
    {LinuxVMStatus::error, "error"},
}};

} // namespace

QString toString(LinuxVMStatus status)
{
    for (const auto& [value, name] : kNames) {
        if (value == status)
            return QString::fromLatin1(name);
    }
    return {};
}

// Matching is exact, case included: "shuttingDown" is found, "shuttingdown" gives nullopt.
std::optional<LinuxVMStatus> linuxVMStatusFromString(QStringView text)
{
    for (const auto& [value, name] : kNames) {
        if (text == QLatin1String(name))
            return value;
    }
    return std::nullopt;
}
