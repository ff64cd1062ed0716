#pragma once

#include "assistant/AgentEventTag.h"
#include "providers/AssistantServiceError.h"
#include "assistant/AssistantServiceDelegate.h"
#include "assistant/SystemPromptBlocks.h"
#include "assistant/TurnClaims.h"
#include "assistant/TurnComplexity.h"
#include "conversation/Conversation.h"
#include "storage/ConversationPrivacy.h"
#include "conversation/StreamingEvent.h"
#include "core/CancelToken.h"
#include "core/MulticastDelegate.h"
#include "providers/ToolArgumentDecoder.h"
#include "assistant/ReplaySnapshot.h"
#include "settings/TovimbleSettings.h"
#include "assistant/VMAgentState.h"
#include "assistant/UserProfileStore.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class APIGateway;
class AgentEventStore;
class AssistantToolRouter;
class CollaborationManager;
class ContextCompactor;
class CostGovernor;
class CustomToolManager;
class EditSnapshotStore;
class GroundingChecker;
class IntelligentToolRouter;
class KeychainHelper;
class LongRunningNotificationManager;
class ModelCallMeter;
class MemoryRetrievalSource;
class OAuthManager;
class PersonaManager;
class PlanFileManager;
class PluginServiceSource;
class PrivacyRegistry;
class QNetworkAccessManager;
class ReplayStore;
class SelfHealingExecutor;
class TaskTokenBudget;
class TestHarnessPromptSource;
class TovimbleSettingsStore;
class VMDesktopState;
struct HttpRequest;

// Everything one model call sends, assembled at its start.
struct AssembledModelCall {
    QDateTime startTime;  // taken first; the base of the reply's latency
    std::optional<QString> lastUserText;
    TurnComplexity tier = TurnComplexity::standard;
    SystemPromptBlocks blocks;
    QString systemPrompt;
    bool anthropicFormat = false;
    // The tool definitions in the shape of the provider's family, as one
    // compact array; empty for none.
    QByteArray toolDefinitionsJson;
    QList<AssistantMessage> history;  // trimmed to the last user turns
    QString credential;
};

// The services around the assistant, each optional and attached after
// construction by whoever builds the service (the coordinator for the
// chat's service, a runner for a sub-agent's). Weak ones are read into a
// strong reference for each use and skipped when gone.
struct AssistantServiceCollaborators {
    QPointer<APIGateway> apiGateway;  // whole-answer calls go through it when set
    std::shared_ptr<AgentEventStore> eventStore;
    std::shared_ptr<MemoryRetrievalSource> retrievalEngine;
    std::shared_ptr<SelfHealingExecutor> healingExecutor;
    std::shared_ptr<PersonaManager> personaManager;
    std::shared_ptr<CollaborationManager> collaborationManager;
    std::weak_ptr<IntelligentToolRouter> intelligentRouter;
    std::shared_ptr<PluginServiceSource> pluginManager;
    std::shared_ptr<CustomToolManager> customToolManager;
    std::shared_ptr<ContextCompactor> contextCompactor;
    std::shared_ptr<LongRunningNotificationManager> notificationManager;
    std::shared_ptr<UserProfileStore> userProfileStore;
    std::weak_ptr<VMDesktopState> vmState;
    std::shared_ptr<CostGovernor> costGovernor;
    std::shared_ptr<TaskTokenBudget> taskTokenBudget;
    std::shared_ptr<GroundingChecker> groundingChecker;
    std::weak_ptr<TestHarnessPromptSource> testHarness;
    std::shared_ptr<PlanFileManager> planFileManager;
    std::weak_ptr<EditSnapshotStore> editSnapshotStore;
    std::shared_ptr<ReplayStore> replayStore;
};

// The turn engine: one long-lived object per chat (and per sub-agent,
// research slot or background task) that runs assistant turns against the
// configured model. A turn (send) calls the model, appends its answer, runs
// the tool calls the answer asks for one after another through the tool
// router, feeds the results back and calls the model again, until the model
// answers without tool calls or the step cap is reached; around that it
// keeps budgets, compaction, costs, events, a replay record and grounding.
//
// The views read the published state; streamed replies go out through
// streamingEvent at once (throttling is the listener's). Main thread only;
// one turn at a time (callers keep a second one out through turnClaims()).
class AssistantService final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(QString streamingText READ streamingText NOTIFY streamingTextChanged)
    Q_PROPERTY(qint64 sessionTokenTotal READ sessionTokenTotal NOTIFY sessionTokenTotalChanged)
    Q_PROPERTY(QString currentActivity READ currentActivity NOTIFY currentActivityChanged)
    Q_PROPERTY(QDateTime lastActivityAt READ lastActivityAt NOTIFY lastActivityAtChanged)

public:
    static constexpr qint64 kDefaultMaxTokensPerConversation = 999'999'999;
    static constexpr qint64 kDefaultMaxLoopsPerSend = 15;
    // Tool results enter the conversation cut to this many characters.
    static constexpr qsizetype kToolResultLimit = 2000;
    // Requests carry the last this many user turns.
    static constexpr qsizetype kHistoryUserTurns = 6;

    // How the retry wrapper waits; tests replace it to run without delays.
    // It throws OperationCancelledError when the token is cancelled.
    using Sleep = std::function<QCoro::Task<>(std::chrono::milliseconds, CancelToken)>;

    AssistantService(TovimbleSettingsStore& settingsStore, AssistantToolRouter& toolRouter,
                     QNetworkAccessManager& session, OAuthManager* oauthManager, const KeychainHelper& keychain,
                     QObject* parent = nullptr);
    ~AssistantService() override;

    // Published state.
    bool isProcessing() const { return m_isProcessing; }
    const QString& streamingText() const { return m_streamingText; }
    const std::optional<StreamingMetrics>& streamingMetrics() const { return m_streamingMetrics; }
    qint64 sessionTokenTotal() const { return m_sessionTokenTotal; }
    void setSessionTokenTotal(qint64 total);
    const QString& currentActivity() const { return m_currentActivity; }
    const QDateTime& lastActivityAt() const { return m_lastActivityAt; }
    // The system prompt of the latest model call.
    const QString& lastSystemPromptSnapshot() const { return m_lastSystemPromptSnapshot; }

    MulticastDelegate<AssistantServiceDelegate>& delegates() { return m_delegates; }
    // The conversations whose turns run on this service, and the turn whose
    // call holds it: every caller claims and takes them there first.
    TurnClaims& turnClaims() { return m_turnClaims; }

    TovimbleSettingsStore& settingsStore() const { return m_settingsStore; }
    AssistantToolRouter& toolRouter() const { return m_toolRouter; }
    OAuthManager* oauthManager() const;
    void setOAuthManager(OAuthManager* oauthManager);
    AssistantServiceCollaborators& collaborators() { return m_collaborators; }
    const AssistantServiceCollaborators& collaborators() const { return m_collaborators; }
    // Defaults to the process-wide registry.
    void setPrivacyRegistry(PrivacyRegistry& registry) { m_privacyRegistry = &registry; }
    PrivacyRegistry& privacyRegistry() const { return *m_privacyRegistry; }

    // Limits; sub-agent and research runners set their own.
    // The time limit of one tool run is the router's (60 s).
    double toolExecutionTimeout() const;
    qint64 maxTokensPerConversation() const { return m_maxTokensPerConversation; }
    void setMaxTokensPerConversation(qint64 limit) { m_maxTokensPerConversation = limit; }
    qint64 maxLoopsPerSend() const { return m_maxLoopsPerSend; }
    void setMaxLoopsPerSend(qint64 limit) { m_maxLoopsPerSend = limit; }
    // What a turn stopped at its cap of tool rounds says, to the person and
    // to whoever ran the turn: "Stopped: the limit of 15 tool rounds was
    // reached."
    static QString stepCapStatement(qint64 cap);
    // The cap the latest turn stopped at; nothing when it ended otherwise.
    // Read it as soon as the turn's task ends, before another turn starts.
    std::optional<qint64> lastTurnStepCap() const { return m_lastTurnStepCap; }
    bool forceComplexClassification() const { return m_forceComplexClassification; }
    void setForceComplexClassification(bool force) { m_forceComplexClassification = force; }
    const std::optional<AgentEventTag>& eventTag() const { return m_eventTag; }
    void setEventTag(std::optional<AgentEventTag> tag) { m_eventTag = std::move(tag); }

    // Replay bookkeeping of the running turn.
    const ReplaySnapshotBuilder* currentReplayBuilder() const { return m_currentReplayBuilder.get(); }
    qint64 replayInputTokens() const { return m_replayInputTokens; }
    qint64 replayOutputTokens() const { return m_replayOutputTokens; }

    void setRetrySleep(Sleep sleep) { m_sleep = std::move(sleep); }

    // MARK: The turn

    // Runs one turn for the user's text. The conversation is changed in
    // place and must outlive the task; it holds every message the turn
    // appended, also when the turn throws. Throws AssistantServiceError
    // (noModelConfigured before any change; cancelled when stopped; budget
    // and token-cap errors; the model call's error after its retries) or
    // the error of a model call that passes through unchanged.
    QCoro::Task<void> send(QString userText, Conversation* conversation, bool userMessageAppended,
                           CancelToken cancel = {});
    // The same for a prompt the app's own loop wrote: it is kept as the
    // agent's note (author "agent"), never as the person's words.
    QCoro::Task<void> sendAgentPrompt(QString prompt, Conversation* conversation, CancelToken cancel = {});
    // Stops the running turn: the request in flight is aborted, a tool run
    // is told to stop, and the turn ends with AssistantServiceError cancelled
    // before its next step, every tool call of the last answer answered.
    void cancelTurn();

    // MARK: Activity

    void setActivity(VMAgentStatus status, const QString& label, const std::optional<QString>& appID = std::nullopt);
    QString toolActivityLabel(const ToolCall& call) const;
    static VMAgentStatus toolActivityKind(const QString& toolName);

    // MARK: Model calls

    // One answer of the model, with up to four attempts for transient
    // failures; streamed or whole by the settings.
    QCoro::Task<AssistantMessage> withRetry(Conversation conversation, TovimbleSettings settings,
                                            CancelToken cancel = {});
    QCoro::Task<AssistantMessage> callModelStreaming(Conversation conversation, TovimbleSettings settings,
                                                     CancelToken cancel = {});
    QCoro::Task<AssistantMessage> callModelNonStreaming(Conversation conversation, TovimbleSettings settings,
                                                        CancelToken cancel = {});
    QCoro::Task<AssembledModelCall> assembleModelCall(Conversation conversation, TovimbleSettings settings);
    QCoro::Task<QString> resolveCredential(TovimbleSettings settings);
    // The provider family's request for an assembled call.
    HttpRequest modelRequest(const AssembledModelCall& call, const TovimbleSettings& settings, bool stream) const;
    ConversationPrivacy effectivePrivacy(const Conversation& conversation) const;

    // One tool-free answer to a system text and a user text, without
    // history, streaming or retries, paid for by `conversationID` (none
    // when it serves no conversation); nothing when anything goes wrong,
    // a spending cap included. Never throws. A cancelled `cancel` aborts
    // the request; `failure`, when given, receives why nothing came.
    QCoro::Task<std::optional<QString>> utilityCompletion(QString systemText, QString userText,
                                                          std::optional<QUuid> conversationID,
                                                          CancelToken cancel = {}, QString* failure = nullptr);
    // The meter every model call of this service goes through; nothing
    // without a cost governor.
    std::shared_ptr<ModelCallMeter> modelCallMeter() const;

    // MARK: Tool calls

    // Through the self-healing executor when there is one, else the router.
    QCoro::Task<ToolResultPayload> runToolCall(ToolCall call, CancelToken cancel = {}, QUuid conversationID = {});

    // MARK: Turn hooks

    ReplayContext buildReplayContext(const TovimbleSettings& settings, const QUuid& conversationID) const;
    QCoro::Task<void> groundReply(Conversation* conversation, TovimbleSettings settings);
    void finishReplay(const Conversation& conversation);
    void releaseTaskBudget(bool startedTaskBudget);
    void finishTurnState(const QString& turnKey);

signals:
    void isProcessingChanged();
    void streamingTextChanged();
    void streamingMetricsChanged();
    void sessionTokenTotalChanged();
    void currentActivityChanged();
    void lastActivityAtChanged();
    // Every step of a reply, at once, in order.
    void streamingEvent(const StreamingEvent& event);

private:
    struct TurnState;

    QCoro::Task<void> runTurnLoop(TurnState* turn);
    QCoro::Task<void> runToolCalls(TurnState* turn, AssistantMessage answer);
    void appendStepCapNotice(TurnState* turn);
    void appendCancelledResults(TurnState* turn, const QList<ToolCall>& calls, qsizetype from);
    void endTurn(TurnState* turn);
    // Ends the turn when the service goes away in the middle of it.
    void abandonActiveTurn();
    // A turn resumed after its service was deleted ends as stopped, without
    // touching the service again.
    static void throwIfGone(const QPointer<AssistantService>& self);
    void notifyConversationUpdated(const Conversation& conversation);
    // What the running turn has so far goes to its claim to keep: at once
    // (`now`, a finished step) or at most once a second while it streams.
    void noteTurnSoFar(bool now);
    void keepTurnSoFar();

    // Bookkeeping.
    void recordAnswer(AssistantMessage& answer, const Conversation& conversation, const TovimbleSettings& settings);
    void logToolCallEvent(const ToolCall& call, const ToolResultPayload& result, const QString& fullText,
                          const Conversation& conversation, const QUuid& answerID, const QDateTime& start,
                          double durationMs);
    QString eventConversationID(const Conversation& conversation) const;
    // The conversation the ledger charges a call of this turn to.
    std::optional<QUuid> ledgerConversation(const Conversation& conversation) const;
    QString eventMessageID(const QUuid& answerID) const;
    void addTagFields(QHash<QString, QString>& tags) const;
    bool isShadowMode() const;

    // Model-call pieces.
    // The router's reading of a model's argument text (with repair), given
    // up when `cancel` is cancelled.
    ToolArgumentDecoder argumentDecoder(CancelToken cancel) const;
    void publish(const StreamingEvent& event);
    void setStreamingText(const QString& text);
    void setStreamingMetrics(const std::optional<StreamingMetrics>& metrics);
    void setCurrentActivity(const QString& activity);
    void setIsProcessing(bool processing);
    void setLastActivityAt(const QDateTime& time);
    void setLastSystemPromptSnapshot(const QString& text) { m_lastSystemPromptSnapshot = text; }
    // The soul and memories as the files hold them now, read on a worker;
    // nothing without a profile store.
    QCoro::Task<std::optional<UserProfileTexts>> readProfile() const;

    // Published.
    bool m_isProcessing = false;
    QString m_streamingText;
    std::optional<StreamingMetrics> m_streamingMetrics;
    qint64 m_sessionTokenTotal = 0;
    MulticastDelegate<AssistantServiceDelegate> m_delegates;
    TurnClaims m_turnClaims;
    QString m_currentActivity;
    QDateTime m_lastActivityAt;

    TovimbleSettingsStore& m_settingsStore;
    AssistantToolRouter& m_toolRouter;
    QNetworkAccessManager& m_session;
    const KeychainHelper& m_keychain;
    QPointer<OAuthManager> m_oauthManager;
    AssistantServiceCollaborators m_collaborators;
    PrivacyRegistry* m_privacyRegistry;

    qint64 m_maxTokensPerConversation = kDefaultMaxTokensPerConversation;
    qint64 m_maxLoopsPerSend = kDefaultMaxLoopsPerSend;
    std::optional<qint64> m_lastTurnStepCap;
    bool m_forceComplexClassification = false;
    std::optional<AgentEventTag> m_eventTag;
    QString m_lastSystemPromptSnapshot;

    std::unique_ptr<ReplaySnapshotBuilder> m_currentReplayBuilder;
    qint64 m_replayInputTokens = 0;
    qint64 m_replayOutputTokens = 0;

    CancelToken m_turnCancel;
    TurnState* m_activeTurn = nullptr;  // in the frame of the running send()
    QTimer m_turnSoFarTimer;
    QElapsedTimer m_turnSoFarKept;
    Sleep m_sleep;
};
