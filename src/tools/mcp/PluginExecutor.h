#pragma once

#include "core/CancelToken.h"
#include "core/ComponentError.h"
#include "core/OneShotContinuation.h"
#include "tools/mcp/PluginRecords.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

enum class PluginErrorCode { notRunning, startFailed, rpcError, timeout, invalidResponse, exited };

class PluginError : public ComponentError<PluginErrorCode> {
public:
    using ComponentError::ComponentError;

    static PluginError notRunning(const QString& pluginID);
    static PluginError startFailed(const QString& message);
    static PluginError rpcError(const QString& message);
    static PluginError timeout();
    static PluginError invalidResponse();
    // The child ended while a request waited on it.
    static PluginError exited(const QString& pluginID, const QString& detail);
};

// What a server's tool call gave: its text, and whether the server marked
// it as a failure ("isError").
struct PluginToolOutcome {
    QString text;
    bool isError = false;

    bool operator==(const PluginToolOutcome&) const = default;
};

// How the executor starts and waits on its servers.
struct PluginExecutorOptions {
    // An npm prefix ("<prefix>/node_modules/<package>") whose installed
    // servers are run directly with node instead of through npx; empty
    // for none.
    QString packagePrefix;
    // Where each plug-in keeps its files: "<dataFolder>/<plug-in id>", its
    // working directory, named to the servers that ask for a data file
    // ("MEMORY_FILE_PATH"). Empty: the servers choose.
    QString dataFolder;
    // The folder the file-system server may reach (the workspace's shared
    // folder); empty for none.
    QString sharedFolder;
    // How long a child must stay up before the handshake begins.
    std::chrono::milliseconds startWait{500};
    // The wait for one reply.
    std::chrono::milliseconds requestTimeLimit{30000};
    // The wait for the first reply of a server started through npx,
    // which may first download its package.
    std::chrono::milliseconds firstStartTimeLimit{180000};
};

// Runs MCP servers as child processes and speaks JSON-RPC 2.0 with them,
// one JSON object per line on their standard input and output. Replies are
// matched to their requests by id, so requests to one server may overlap;
// notifications and the server's own requests never pass for replies.
// When a child ends, every request waiting on it fails at once and its
// session is withdrawn. Main thread.
class PluginExecutor : public QObject {
    Q_OBJECT

public:
    using Options = PluginExecutorOptions;

    // What a package is started as.
    struct LaunchCommand {
        QString program;
        QStringList arguments;
        bool fromPrefix = false;
    };

    explicit PluginExecutor(Options options = {}, QObject* parent = nullptr);
    // Ends every child.
    ~PluginExecutor() override;

    const Options& options() const { return m_options; }

    // Starts the server of the manifest with the allow-listed environment
    // plus `environment`, performs the handshake and lists its tools. A
    // running session of the id is returned as it is; a start of the same
    // id that is under way is joined. A failed handshake ends the child and
    // keeps no session. Throws PluginError.
    QCoro::Task<PluginSession> launch(PluginManifest manifest, QHash<QString, QString> environment);
    // Calls one tool; throws PluginError (or OperationCancelledError when
    // `cancel` fires, which also tells the server to stop).
    QCoro::Task<PluginToolOutcome> callTool(QString pluginID, QString toolName, QJsonObject arguments,
                                            CancelToken cancel = {});

    std::optional<PluginSession> session(const QString& pluginID) const;
    QStringList runningPluginIDs() const;
    // Ends the child of the id and withdraws its session; pending calls fail.
    void stop(const QString& pluginID);
    // The last request id used (one counter for all plug-ins).
    qint64 lastRequestID() const { return m_requestID; }

    static bool isValidPackageID(const QString& packageID);
    LaunchCommand launchCommand(const QString& packageID) const;
    // The variables of `own` on the allow-list, then `environment` over them.
    static QProcessEnvironment childEnvironment(const QHash<QString, QString>& environment,
                                                const QProcessEnvironment& own);
    static const QStringList& inheritedVariables();
    // The plug-in's own folder under the data folder (created); empty
    // without a data folder.
    QString pluginDataFolder(const QString& pluginID) const;
    // What the server of the package needs to find its files: arguments
    // after the command, and variables the manifest does not set itself.
    struct PackageSetup {
        QStringList arguments;
        QHash<QString, QString> environment;
    };
    PackageSetup packageSetup(const QString& packageID, const QString& dataFolder) const;

signals:
    // A session ended on its own (the child exited or crashed).
    void sessionEnded(const QString& pluginID, const QString& reason);

private:
    struct Child;
    struct Pending;

    QCoro::Task<QJsonObject> sendRequest(std::shared_ptr<Child> child, QString method,
                                         std::optional<QJsonObject> params, std::chrono::milliseconds limit,
                                         CancelToken cancel);
    QCoro::Task<QList<MCPToolDef>> initialize(std::shared_ptr<Child> child);
    QCoro::Task<PluginSession> startChild(PluginManifest manifest, QHash<QString, QString> environment);
    bool writeMessage(Child& child, const QJsonObject& message);
    void readOutput(const std::shared_ptr<Child>& child);
    void handleLine(const std::shared_ptr<Child>& child, const QByteArray& line);
    void childEnded(const std::shared_ptr<Child>& child, const QString& reason);
    void failPending(Child& child, const std::exception_ptr& error);
    // The window goes on while a child winds down; only the executor's
    // own end waits for it, so that no server outlives the app.
    enum class Ending { inBackground, waiting };
    void endChild(const std::shared_ptr<Child>& child, Ending ending = Ending::inBackground);

    Options m_options;
    QHash<QString, std::shared_ptr<Child>> m_sessions;
    // Children given their end and not yet gone.
    QList<QPointer<QProcess>> m_windingDown;
    // Starts under way, with those who wait to join them.
    QHash<QString, QList<std::shared_ptr<OneShotContinuation<bool>>>> m_launching;
    qint64 m_requestID = 0;
};
