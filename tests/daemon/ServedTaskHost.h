#pragma once

#include "core/AppSupportDirectory.h"
#include "daemon/DaemonServer.h"
#include "daemon/DaemonTaskHost.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "TestDataFolder.h"

#include <QDir>
#include <QString>

#include <optional>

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

// A fresh data folder for each test function of a daemon test: made with
// its v2 folder in init(), gone in cleanup().
class DaemonTestFolder {
public:
    // False when the v2 folder could not be made.
    bool renew()
    {
        m_data.reset();
        m_data.emplace();
        m_v2 = appSupportDirectory(u"v2"_s);
        return QDir().mkpath(m_v2);
    }
    void clear() { m_data.reset(); }
    const QString& v2() const { return m_v2; }

private:
    std::optional<TestDataFolder> m_data;
    QString m_v2;
};
