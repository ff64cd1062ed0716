#pragma once

#include "core/CancelToken.h"
#include "vm/bridge/LinuxBridge.h"

#include <qcoro/qcorotask.h>

// Asks the guest `probe` (a shell command) again and again, and cancels
// `cancel` once it succeeds: a stop that comes while the guest is in the
// state the probe looks for. Ends when `cancel` is cancelled, by it or by
// anyone else.
inline QCoro::Task<> cancelWhenGuestShows(LinuxBridge* bridge, QString probe, CancelToken cancel)
{
    while (!cancel.isCancelled()) {
        QCoro::Task<GuestCommandResult> probing = bridge->exec(probe, 30);
        const GuestCommandResult seen = co_await probing;
        if (seen.exitCode == 0)
            cancel.cancel();
    }
}
