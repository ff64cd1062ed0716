#pragma once

#include "daemon/DaemonServer.h"
#include "daemon/DaemonTaskHost.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include <QString>

using namespace Qt::Literals::StringLiterals;

// The server in front of a task host of the data folder `v2`, on the
// folder's socket, with the test's token and limits.
struct ServedTaskHost {
    ServedTaskHost(const QString& v2, const QString& token, DaemonConnectionLimits limits = {})
        : settings(v2, KeychainHelper::shared()), host(&settings, nullptr, v2),
          server(&host, token, v2 + u"/daemon.sock"_s, limits)
    {
        server.start();
    }

    TovimbleSettingsStore settings;
    DaemonTaskHost host;
    DaemonServer server;
};
