#pragma once

#include "assistant/CodeActBlockID.h"
#include "assistant/PermissionRule.h"
#include "conversation/AssistantMessage.h"
#include "core/CancelToken.h"
#include "providers/ProviderFamily.h"
#include "tools/ToolCachePolicy.h"
#include "tools/ToolResultCache.h"
#include "tools/VMAppToolProvider.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class AgentEventStore;
class PermissionMatrix;
class ShadowModeSource;
class ToolApprover;
class ToolArgumentRepair;
class TovimbleSettingsStore;

// The registry through which an assistant turn reaches every tool, and the
// one path by which a tool call runs: shadow mode, the permission rules
// (with the person's approval for confirm and restricted tools), the
// result cache, the provider under a time limit, and the cache
// invalidation after writes. Main thread.
//
// Providers are kept in registration order, and definitions come out in
// that order (each provider's tools in its own order), so the tool list of
// a request is the same from run to run.
class AssistantToolRouter : public QObject {
    Q_OBJECT

public:
    // The time limit of one provider run, in seconds.
    static constexpr double kDefaultToolExecutionTimeout = 60;

    // Reads the enabled apps from the store at every query; without a store
    // only agent tools count as enabled.
    explicit AssistantToolRouter(TovimbleSettingsStore* settingsStore, QObject* parent = nullptr);
    ~AssistantToolRouter() override;

    // Optional collaborators, set by the owner. Without a permission matrix
    // the built-in rules decide, as a matrix's would.
    void setPermissionMatrix(std::shared_ptr<PermissionMatrix> matrix) { m_permissionMatrix = std::move(matrix); }
    const std::shared_ptr<PermissionMatrix>& permissionMatrix() const { return m_permissionMatrix; }
    void setShadowModeSource(std::weak_ptr<ShadowModeSource> source) { m_shadowModeSource = std::move(source); }
    void setEventStore(std::shared_ptr<AgentEventStore> store) { m_eventStore = std::move(store); }
    void setRepairService(std::shared_ptr<ToolArgumentRepair> repair) { m_repairService = std::move(repair); }
    const std::shared_ptr<ToolArgumentRepair>& repairService() const { return m_repairService; }
    // Who answers approvals; none refuses every call that needs one.
    void setApprover(std::shared_ptr<ToolApprover> approver) { m_approver = std::move(approver); }
    const std::shared_ptr<ToolApprover>& approver() const { return m_approver; }
    void setToolExecutionTimeout(double seconds) { m_toolExecutionTimeout = seconds; }
    double toolExecutionTimeout() const { return m_toolExecutionTimeout; }

    ToolResultCache& resultCache() { return m_resultCache; }

    // Registry.
    // Files the provider under its app id; one already there is replaced and
    // the newcomer takes its place in the order. Empties the definition cache.
    void register_(std::shared_ptr<VMAppToolProvider> provider);
    // Apps whose tools this router offers whatever the settings enable (a
    // replay's recorded tools).
    void setAlwaysEnabledApps(QSet<QString> appIDs);
    // Adds or removes one such app (a plug-in the person approved).
    void setAppAlwaysEnabled(const QString& appID, bool enabled);
    // Off: every call reaches its provider (a replay answers each call from
    // its recording, in order).
    void setResultCachingEnabled(bool enabled) { m_resultCachingEnabled = enabled; }
    // Removes the provider of the app id, if any; empties the definition cache.
    void unregister(const QString& appID);
    // In registration order.
    QList<std::shared_ptr<VMAppToolProvider>> providers() const;
    std::shared_ptr<VMAppToolProvider> provider(const QString& appID) const;

    // Definitions of every tool of the enabled providers; kept per format
    // until a registration, a removal or a change of the enabled apps.
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format);
    // The same in the shape the family's requests send, as one compact
    // JSON array, kept with them: written once rather than for every model
    // call (empty when there are none).
    QByteArray toolDefinitionsJson(ProviderFamily family);
    // A keyword-chosen subset for light turns (never cached).
    QList<QJsonObject> preselectedDefinitions(const QString& userText, bool anthropicFormat,
                                              const QSet<QString>& recentToolNames, bool minimal) const;
    QStringList availableToolNames() const;
    // The first enabled provider that lists the name.
    std::shared_ptr<VMAppToolProvider> providerForTool(const QString& toolName) const;
    std::optional<QString> appIDForTool(const QString& toolName) const;
    // The tool's parameter schema, from any registered provider.
    std::optional<QJsonObject> inputSchema(const QString& toolName) const;
    // Whether the text asks for work a tool does (an action word or an app
    // keyword, as a substring of the lower-cased text).
    static bool mentionsToolWork(const QString& text);

    // Who a call comes from. `model`: the model of a turn someone watches;
    // `codeAct`: code running in the workspace, calling back; `unattended`:
    // a turn nobody in front of the app watches (a chat-platform message, a
    // trigger, a sub-agent), where a confirm or restricted tool is refused
    // at once instead of asking.
    enum class Origin { model, codeAct, unattended };

    // Calls of the conversation run as `unattended`, whatever their origin
    // (the model's and the code it runs), for as long as the returned
    // handle lives. Handles nest: the conversation stays unattended until
    // its last handle goes.
    class UnattendedScope {
    public:
        UnattendedScope() = default;
        ~UnattendedScope() { release(); }
        UnattendedScope(UnattendedScope&& other) noexcept { *this = std::move(other); }
        UnattendedScope& operator=(UnattendedScope&& other) noexcept
        {
            if (this != &other) {
                release();
                m_router = std::exchange(other.m_router, nullptr);
                m_conversationID = other.m_conversationID;
            }
            return *this;
        }
        UnattendedScope(const UnattendedScope&) = delete;
        UnattendedScope& operator=(const UnattendedScope&) = delete;
        void release();

    private:
        friend class AssistantToolRouter;
        UnattendedScope(AssistantToolRouter* router, QUuid conversationID)
            : m_router(router), m_conversationID(conversationID)
        {
        }
        QPointer<AssistantToolRouter> m_router;
        QUuid m_conversationID;
    };
    [[nodiscard]] UnattendedScope runUnattended(QUuid conversationID);
    bool isUnattended(const QUuid& conversationID) const { return m_unattended.contains(conversationID); }

    // The calls of the reply `messageID` run in the conversation for as long
    // as the returned handle lives: a Python block one of them runs is known
    // by that reply and its call id. The handle of an earlier reply comes
    // back when it goes.
    class ReplyScope {
    public:
        ReplyScope() = default;
        ~ReplyScope() { release(); }
        ReplyScope(ReplyScope&& other) noexcept { *this = std::move(other); }
        ReplyScope& operator=(ReplyScope&& other) noexcept
        {
            if (this != &other) {
                release();
                m_router = std::exchange(other.m_router, nullptr);
                m_conversationID = other.m_conversationID;
                m_messageID = other.m_messageID;
                m_before = other.m_before;
            }
            return *this;
        }
        ReplyScope(const ReplyScope&) = delete;
        ReplyScope& operator=(const ReplyScope&) = delete;
        void release();

    private:
        friend class AssistantToolRouter;
        ReplyScope(AssistantToolRouter* router, QUuid conversationID, QUuid messageID, QUuid before)
            : m_router(router), m_conversationID(conversationID), m_messageID(messageID), m_before(before)
        {
        }
        QPointer<AssistantToolRouter> m_router;
        QUuid m_conversationID;
        QUuid m_messageID;
        QUuid m_before;
    };
    [[nodiscard]] ReplyScope runReply(QUuid conversationID, QUuid messageID);
    // The reply whose calls run in the conversation; null for none.
    QUuid runningReply(const QUuid& conversationID) const { return m_runningReplies.value(conversationID); }

    // Runs a call the model made in the turn of a conversation (null
    // outside a chat). Never throws: refusals, unknown tools, simulations,
    // time-outs and failures all come back as payloads. `cancel` stops a
    // waiting approval and the provider's run. A cached result of a call the
    // person already approved in that conversation is served without asking
    // again.
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel = {}, QUuid conversationID = {},
                                           Origin origin = Origin::model);
    // The path of calls that code running in the workspace makes back into
    // the app, from the Python block `block`. It passes the same
    // permission rules and approval as execute; and since anyone with root
    // in the workspace can make such a call, a tool whose effect leaves the
    // workspace also waits for the person's approval.
    QCoro::Task<ToolResultPayload> dispatch(ToolCall call, CancelToken cancel = {}, QUuid conversationID = {},
                                            CodeActBlockID block = {});
    // The model's argument text as the call's arguments: the empty map for
    // anything that is not a JSON object. Throws OperationCancelledError as
    // soon as `cancel` is cancelled, a repair still running or not.
    QCoro::Task<ToolValueObject> decodeArguments(QString toolName, QString argumentText, CancelToken cancel = {});

    ToolCachePolicy cachePolicy(const QString& toolName) const;
    static QString shadowResult(const QString& toolName, const ToolValueObject& arguments, const QString& label);

    static const QHash<QString, ToolCachePolicy>& defaultCachePolicies();
    // File tools whose successful calls drop the cached reads of their paths.
    static const QSet<QString>& cacheInvalidatingTools();
    // Whether a call of the tool only reads: it has a cache policy or a read
    // suffix ("_read", "_list", "_search", …), and is none of the file tools
    // that write. The result cache and the self-healing retries both go by
    // it: only such a call may be run again after it failed.
    bool isReadOnly(const QString& toolName) const;
    // Whether a call of the tool may change files in the workspace in ways
    // the router cannot pin to a path (a shell command, a Python run, …):
    // every tool that is neither a read nor a targeted file write. After
    // such a call every cached file read is dropped.
    bool mayWriteFiles(const QString& toolName) const;
    // Whether the permission rules let the tool run without asking anyone.
    bool runsWithoutApproval(const QString& toolName) const;
    // Whether a call of the tool stays in the workspace (its provider's
    // word); an unknown tool does not.
    bool staysInWorkspace(const QString& toolName) const;

    // The ids of the running calls of stoppable tools.
    QStringList stoppableCalls() const { return m_stoppableCalls.keys(); }
    // Stops one of them: its result is the cancelled error and its turn
    // goes on. False when no such call runs under the id.
    bool stopCall(const QString& callID);

    static const QList<std::pair<QString, QStringList>>& appKeywords();
    // The app's own tools (web search, summaries, the user profile) by the
    // words that name their job: a short request that names one gets it.
    static const QList<std::pair<QString, QStringList>>& agentToolJobs();
    static const QStringList& actionWords();
    static const QStringList& coreToolNames();

signals:
    void providersChanged();
    // A call that may have changed workspace files has ended (also after a
    // failure or a time-out: a write may have landed in part). `paths` are
    // the files a targeted write named; empty when it may have written
    // anywhere (a command, a script, a git operation).
    void workspaceFilesChanged(const QStringList& paths);
    void stoppableCallsChanged();

private:
    struct StoppableCall;
    struct Registration {
        QString appID;
        std::shared_ptr<VMAppToolProvider> provider;
    };
    QCoro::Task<ToolResultPayload> run(ToolCall call, CancelToken cancel, Origin origin, QUuid conversationID,
                                       CodeActBlockID block = {});
    // Asks the approver about a call of a confirm or restricted tool; the
    // refusal, or nothing when the user allowed it.
    QCoro::Task<std::optional<ToolResultPayload>> askApproval(ToolCall call, PermissionRule rule,
                                                              std::shared_ptr<VMAppToolProvider> provider,
                                                              CancelToken cancel, QUuid conversationID,
                                                              CodeActBlockID block, QString reach);
    // The refusal of a call that needs an approval nobody can give.
    static ToolResultPayload unattendedRefusal(const ToolCall& call, const PermissionRule& rule);
    QCoro::Task<ToolResultPayload> runProvider(std::shared_ptr<VMAppToolProvider> provider, ToolCall call,
                                               CancelToken cancel, QUuid conversationID);
    // The tool's cache policy whether or not caching is on.
    ToolCachePolicy declaredCachePolicy(const QString& toolName) const;
    // The router's limit, or the tool's own when that is longer.
    double timeLimitFor(const VMAppToolProvider& provider, const ToolCall& call) const;
    std::optional<ToolResultPayload> shadowAnswer(const ToolCall& call) const;
    // The matrix's rules, or the built-in ones when there is no matrix.
    const QList<PermissionRule>& permissionRules() const;
    // Runs the provider and, whenever it ends (also after the router gave up
    // on it), drops the cached reads the call may have made stale.
    static QCoro::Task<ToolResultPayload> runThenInvalidate(std::shared_ptr<VMAppToolProvider> provider, ToolCall call,
                                                            CancelToken cancel, QUuid conversationID,
                                                            QPointer<AssistantToolRouter> router);
    void invalidateAfter(const ToolCall& call);
    void logCacheHit(const QString& toolName, const ToolResultPayload& hit, Origin origin) const;

    QSet<QString> enabledAppIDs() const;
    bool isEnabled(const Registration& registration, const QSet<QString>& enabled) const;
    void clearDefinitionCache();
    void noteSettingsChanged();

    QPointer<TovimbleSettingsStore> m_settingsStore;
    std::vector<Registration> m_providers;
    std::shared_ptr<PermissionMatrix> m_permissionMatrix;
    std::weak_ptr<ShadowModeSource> m_shadowModeSource;
    std::shared_ptr<ToolArgumentRepair> m_repairService;
    std::shared_ptr<AgentEventStore> m_eventStore;
    std::shared_ptr<ToolApprover> m_approver;
    ToolResultCache m_resultCache;
    double m_toolExecutionTimeout = kDefaultToolExecutionTimeout;

    // Cacheable calls the person approved, by conversation and cache key.
    QSet<QString> m_approvedCachedCalls;

    QHash<QString, QList<QJsonObject>> m_definitionCache;  // by format name
    QHash<int, QByteArray> m_definitionJsonCache;          // the same, written, by provider family
    QSet<QString> m_alwaysEnabledApps;
    bool m_resultCachingEnabled = true;
    QSet<QString> m_definitionCacheEnabledApps;              // what it was built under
    QSet<QString> m_lastEnabledAppIDs;
    QHash<QUuid, int> m_unattended;  // conversation → live scopes
    QHash<QUuid, QUuid> m_runningReplies;  // conversation → reply
    QHash<QString, CancelToken> m_stoppableCalls;  // by call id
};
