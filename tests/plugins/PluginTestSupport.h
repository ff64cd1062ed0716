#pragma once

#include "settings/KeychainHelper.h"
#include "tools/mcp/PluginExecutor.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtGlobal>

// An npm prefix for the launcher: our line-JSON fake server, and the real
// MCP servers that scripts/mcp-packages installed (TOVIMBLE_MCP_PREFIX),
// linked in so that no test downloads anything.
class PackagePrefix {
public:
    PackagePrefix()
    {
        QDir root(m_dir.path());
        root.mkpath(QStringLiteral("node_modules"));
        QFile::link(QStringLiteral(TOVIMBLE_FAKE_MCP), root.filePath(QStringLiteral("node_modules/tovimble-fake-mcp")));
        const QString real = qEnvironmentVariable("TOVIMBLE_MCP_PREFIX");
        if (!real.isEmpty() && QDir(real + QStringLiteral("/node_modules/@modelcontextprotocol")).exists()) {
            QFile::link(real + QStringLiteral("/node_modules/@modelcontextprotocol"),
                        root.filePath(QStringLiteral("node_modules/@modelcontextprotocol")));
            m_hasRealServers = true;
        }
    }

    QString path() const { return m_dir.path(); }
    bool hasRealServers() const { return m_hasRealServers; }

    // Short waits: the fake answers at once.
    PluginExecutorOptions options(std::chrono::milliseconds requestLimit = std::chrono::seconds(20)) const
    {
        PluginExecutorOptions options;
        options.packagePrefix = path();
        options.startWait = std::chrono::milliseconds(150);
        options.requestTimeLimit = requestLimit;
        return options;
    }

private:
    QTemporaryDir m_dir;
    bool m_hasRealServers = false;
};

// The real keyring under a service of the plug-in tests' own.
inline const KeychainHelper& testKeyring()
{
    static const KeychainHelper keyring(QStringLiteral("com.tovimble.app.test.plugins"));
    return keyring;
}

inline PluginManifest fakeManifest(const QString& id, QStringList envVarKeys = {})
{
    return PluginManifest{id,         id, QStringLiteral("1.0.0"), QStringLiteral("tovimble-fake-mcp"),
                          PluginTransportType::stdio, std::move(envVarKeys), {}, MCPTransportMode::stdio};
}

// The environment that picks the fake's behaviour.
inline QHash<QString, QString> fakeMode(const QString& mode)
{
    return {{QStringLiteral("FAKE_MCP_MODE"), mode}};
}

#define REQUIRE_REAL_SERVERS(prefix)                                                                   \
    if (!(prefix).hasRealServers())                                                                    \
        QFAIL("TOVIMBLE_MCP_PREFIX names no installed MCP servers (scripts/test sets it up)")
