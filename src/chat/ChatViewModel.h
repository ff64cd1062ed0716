#pragma once

#include "assistant/AssistantServiceDelegate.h"
#include "branching/CompactionEvent.h"
#include "branching/ConversationComparison.h"
#include "vm/codeact/CodeActOutputChunk.h"
#include "chat/AgentPickerModel.h"
#include "chat/ChatListModels.h"
#include "chat/ChatRecords.h"
#include "chat/SpeechToTextService.h"
#include "chat/ToolApprovalListModel.h"
#include "agent/runner/AutonomousLoopSnapshot.h"
#include "agent/runner/TaskRunnerRecords.h"
#include "assistant/ReplaySnapshot.h"
#include "replay/TestHarness.h"
#include "conversation/Conversation.h"
#include "conversation/StreamedReply.h"
#include "conversation/StreamingEvent.h"
#include "core/CancelToken.h"
#include "core/DisplayThrottle.h"
#include "gateway/PlatformTurnRunner.h"
#include "assistant/TurnClaims.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QVariantMap>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class WorkspaceOrganizer;
class CollaborationSessionManager;
class BranchTrackerService;
class ConversationRemnants;
class EditSnapshotCapture;
class AutonomousAgentLoop;
class AutonomousStatePersistence;
class ReplayStore;
class ReplayViewModel;
Q_MOC_INCLUDE("chat/ReplayViewModel.h")
class VMState;
class LessonsStore;
class SelfCritiqueService;
class TrainingDataMiner;
class UncertaintyCalibrator;
class AgentEventStore;
class AutonomousTaskRunner;
class TaskScheduler;
class WorkflowMatcher;
class AssistantService;
class AssistantToolRouter;
class ConversationStore;
class KeychainHelper;
class PermissionMatrix;
class PlanFileManager;
class PrivacyRegistry;
class QNetworkAccessManager;
class TovimbleSettingsStore;

// The controller of the chat window, and the one way every input (the
// composer, chat platforms, paired devices) reaches the chat's assistant.
// It owns the chat's tool router and assistant service, keeps the
// conversation list and the open conversation, runs turns and applies what
// they stream. Never throws to the views: refusals and failures become
// errorMessage or a system message in the conversation.
//
// The views bind to the properties; the two lists are row-updated models.
// Streamed changes reach the views at most once per displayInterval; the
// C++ accessors always give the current state. Main thread only.
class ChatViewModel : public QObject,
                      public AssistantServiceDelegate,
                      public MCPApprovalDelegate,
                      public PlatformTurnRunner {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app coordinator")
    // "setup" (the first-run setup) or "chat".
    Q_MOC_INCLUDE("agent/autonomous/AutonomousAgentLoop.h")
    Q_PROPERTY(QString phase READ phaseText NOTIFY phaseChanged)
    // The one autonomous loop, for the progress panel; null until attached.
    Q_PROPERTY(AutonomousAgentLoop* autonomousLoop READ autonomousLoop NOTIFY autonomousLoopChanged)
    Q_PROPERTY(ConversationListModel* conversations READ conversationList CONSTANT)
    Q_PROPERTY(MessageListModel* messages READ messageList CONSTANT)
    Q_PROPERTY(bool hasActiveConversation READ hasActiveConversation NOTIFY activeConversationChanged)
    // The ids of running calls a card may stop on their own (sub-agents).
    Q_PROPERTY(QStringList stoppableToolCalls READ stoppableToolCalls NOTIFY stoppableToolCallsChanged)
    Q_PROPERTY(QString activeConversationID READ activeConversationID NOTIFY activeConversationChanged)
    Q_PROPERTY(QString activeTitle READ activeTitle NOTIFY activeConversationChanged)
    Q_PROPERTY(QString activePrivacy READ activePrivacy NOTIFY activeConversationChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    // The error message as advice for the error banner: {title, message,
    // symbol, detail, actions: [{action, title, symbol}]}; empty without one.
    Q_PROPERTY(QVariantMap errorRecovery READ errorRecovery NOTIFY errorMessageChanged)
    // The error message as the object of a "ShowRecovery" notice, which opens
    // the full recovery sheet; empty without one.
    Q_PROPERTY(QVariant errorNotice READ errorNotice NOTIFY errorMessageChanged)
    Q_PROPERTY(QString streamingText READ streamingText NOTIFY streamingTextChanged)
    Q_PROPERTY(QString currentActivity READ currentActivity NOTIFY currentActivityChanged)
    Q_PROPERTY(qint64 sessionTokenTotal READ sessionTokenTotal NOTIFY sessionTokenTotalChanged)
    Q_PROPERTY(bool isAutonomousMode READ isAutonomousMode WRITE setAutonomousMode NOTIFY isAutonomousModeChanged)
    Q_PROPERTY(bool isTaskRunnerActive READ isTaskRunnerActive NOTIFY isTaskRunnerActiveChanged)
    // The open conversation is one of the "/auto" run's: its panel shows.
    Q_PROPERTY(bool showsTaskRunner READ showsTaskRunner NOTIFY showsTaskRunnerChanged)
    Q_PROPERTY(QString pendingScrollToMessageID READ pendingScrollToMessageIDText NOTIFY pendingScrollToMessageIDChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(QString sendBlockedReason READ sendBlockedReason NOTIFY sendBlockedReasonChanged)
    // Mirror of dictation's state: "idle", "loading", "ready", "recording",
    // "transcribing" or "error".
    Q_PROPERTY(QString speechState READ speechState NOTIFY speechStateChanged)
    Q_PROPERTY(SpeechToTextService* speechService READ speechServicePointer CONSTANT)
    Q_PROPERTY(QStringList folderNames READ folderNames NOTIFY conversationsChanged)
    // Calls of confirm and restricted tools waiting for the person.
    Q_PROPERTY(ToolApprovalListModel* toolApprovals READ toolApprovals CONSTANT)
    // The service connection waiting for the person (the first of a queue).
    Q_PROPERTY(bool hasPendingMCPApproval READ hasPendingMCPApproval NOTIFY pendingMCPApprovalChanged)
    Q_PROPERTY(QString pendingMCPApprovalID READ pendingMCPApprovalID NOTIFY pendingMCPApprovalChanged)
    Q_PROPERTY(QString pendingMCPServiceName READ pendingMCPServiceName NOTIFY pendingMCPApprovalChanged)
    Q_PROPERTY(QString pendingMCPReason READ pendingMCPReason NOTIFY pendingMCPApprovalChanged)
    // The credentials the service needs (its environment keys), asked for
    // with the approval and handed back with it.
    Q_PROPERTY(QStringList pendingMCPCredentialKeys READ pendingMCPCredentialKeys NOTIFY pendingMCPApprovalChanged)
    // The rest of the service the sheet shows: id, summary, icon name and
    // credential kind ("none", "apiKey", "oauth").
    Q_PROPERTY(QString pendingMCPServiceID READ pendingMCPServiceID NOTIFY pendingMCPApprovalChanged)
    Q_PROPERTY(QString pendingMCPServiceSummary READ pendingMCPServiceSummary NOTIFY pendingMCPApprovalChanged)
    Q_PROPERTY(QString pendingMCPSystemImage READ pendingMCPSystemImage NOTIFY pendingMCPApprovalChanged)
    Q_PROPERTY(QString pendingMCPAuthRequirement READ pendingMCPAuthRequirement NOTIFY pendingMCPApprovalChanged)
    // The e-mail providers the sheet offers: [{id, displayName, hint, needsHosts}].
    Q_PROPERTY(QVariantList emailProviderChoices READ emailProviderChoices CONSTANT)
    // Full-text search over the stored conversations.
    Q_PROPERTY(QString searchQuery READ searchQuery WRITE setSearchQuery NOTIFY searchQueryChanged)
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY isSearchingChanged)
    Q_PROPERTY(SearchResultListModel* searchResults READ searchResultList CONSTANT)
    // The outcome of the latest export.
    Q_PROPERTY(bool hasExportResult READ hasExportResult NOTIFY lastExportResultChanged)
    Q_PROPERTY(bool lastExportSucceeded READ lastExportSucceeded NOTIFY lastExportResultChanged)
    Q_PROPERTY(QString lastExportMessage READ lastExportMessage NOTIFY lastExportResultChanged)
    // A conversation and its fork to show side by side ("/compare").
    Q_PROPERTY(bool hasPendingComparison READ hasPendingComparison NOTIFY pendingComparisonChanged)
    // The comparison for the views: {parentTitle, forkTitle, canMerge,
    // commonCount, commonMessages, parentMessages, forkMessages}, each
    // message {role, text}: the common ones up to the fork point, the two
    // sides' after it. Empty without one.
    Q_PROPERTY(QVariantMap comparison READ comparisonView NOTIFY pendingComparisonChanged)
    // The fork whose close sheet (merge or discard) is open.
    Q_PROPERTY(bool hasClosingFork READ hasClosingFork NOTIFY closingForkChanged)
    Q_PROPERTY(QString closingForkTitle READ closingForkTitle NOTIFY closingForkChanged)
    Q_PROPERTY(bool closingForkHasParent READ closingForkHasParent NOTIFY closingForkChanged)
    // An offer to follow a learned workflow.
    Q_PROPERTY(bool hasPendingWorkflowSuggestion READ hasPendingWorkflowSuggestion NOTIFY pendingWorkflowSuggestionChanged)
    Q_PROPERTY(QString pendingWorkflowName READ pendingWorkflowName NOTIFY pendingWorkflowSuggestionChanged)
    // A clarifying question waiting for the person: {question, assumption,
    // reasoning, verdict}; empty when none.
    Q_PROPERTY(QVariantMap pendingClarification READ pendingClarificationMap NOTIFY pendingClarificationChanged)
    // A self-critique of the last reply is being awaited.
    Q_PROPERTY(bool isCritiquing READ isCritiquing NOTIFY isCritiquingChanged)
    // A failed self-critique waiting for "continue refining?": {score,
    // reason, suggestedImprovement}; empty when none.
    Q_PROPERTY(QVariantMap pendingSingleTurnCritique READ pendingSingleTurnCritiqueMap
                   NOTIFY pendingSingleTurnCritiqueChanged)
    // An interrupted autonomous run offered for resuming, and the copy of it
    // whose plan is being inspected: each as the banner and the inspector
    // show it (AutonomousRunPresentation::resumeOffer), empty when none.
    Q_PROPERTY(bool hasPendingResume READ hasPendingResume NOTIFY pendingResumeSnapshotChanged)
    Q_PROPERTY(QVariantMap pendingResumeSnapshot READ pendingResumeOffer NOTIFY pendingResumeSnapshotChanged)
    Q_PROPERTY(bool isInspectingResumePlan READ isInspectingResumePlan NOTIFY pendingResumeSnapshotChanged)
    Q_PROPERTY(QVariantMap resumePlanInspection READ resumePlanInspectionOffer NOTIFY pendingResumeSnapshotChanged)
    // The workspace's test harness, for the composer's pill; null without one.
    Q_PROPERTY(TestHarness* testHarness READ testHarness NOTIFY testHarnessChanged)
    // A recorded turn opened with "/replay", for the replay viewer.
    Q_PROPERTY(bool hasPendingReplay READ hasPendingReplay NOTIFY pendingReplayChanged)
    Q_PROPERTY(QString pendingReplayPrompt READ pendingReplayPrompt NOTIFY pendingReplayChanged)
    // What the replay viewer shows of it (of the last one opened, while a
    // closing sheet still shows it); null before the first.
    Q_PROPERTY(ReplayViewModel* replayView READ replayView NOTIFY pendingReplayChanged)
    // The banner of the open conversation's newest compacted segment:
    // {segmentID, count, text, hint, help}; empty when it has none.
    Q_PROPERTY(QVariantMap compactionBanner READ compactionBanner NOTIFY activeConversationChanged)
    // The segment whose sheet is open: {segmentID, title, compactedAt,
    // summary, messages: [{id, role, label, time, text, tools}],
    // storedOnDisk, footnote}; empty when none is.
    Q_PROPERTY(bool isInspectingCompactedSegment READ isInspectingCompactedSegment
                   NOTIFY inspectingCompactedSegmentChanged)
    Q_PROPERTY(QVariantMap compactedSegmentSheet READ compactedSegmentSheet NOTIFY inspectingCompactedSegmentChanged)
    // A shadow run has ended whose prompts can be run for real.
    // Shown only once shadow mode is off again.
    Q_PROPERTY(bool hasShadowRunToReplay READ hasShadowRunToReplay NOTIFY shadowRunToReplayChanged)
    // "2 prompts · 3 simulated calls"; empty without a run.
    Q_PROPERTY(QString shadowRunSummary READ shadowRunSummary NOTIFY shadowRunToReplayChanged)
    // Keys the banner: a newer run replaces it.
    Q_PROPERTY(QString shadowRunID READ shadowRunID NOTIFY shadowRunToReplayChanged)
    // The agent picker over the catalogue; null until collaboration is set.
    Q_PROPERTY(AgentPickerModel* agentPicker READ agentPicker NOTIFY collaborationChanged)
    // The specialist agent speaking in the open conversation: {id, name,
    // emoji, division, color, handoffCount}; empty for the plain assistant.
    Q_PROPERTY(QVariantMap activeAgent READ activeAgentView NOTIFY activeAgentChanged)

public:
    enum class AppPhase { setup, chat };

    // Streamed changes are shown at most this often, right after a frame
    // of the window while frames come (DisplayThrottle).
    static constexpr int kDisplayIntervalMs = 50;
    // Streamed changes wait to be shown (tests wait for none).
    bool isDisplayPending() const { return m_display.isPending(); }
    // They are due and wait for the window's next frame.
    bool isDisplayAwaitingFrame() const { return m_display.isAwaitingFrame(); }
    static constexpr const char* kStillRunningText =
        "An agent is still running. Please wait for it to finish before sending another message.";
    static constexpr const char* kSaveFailedPrefix = "Conversation could not be saved: ";
    // Ends the part of a reply that streamed before its turn failed or was
    // stopped, so it does not read as a whole answer.
    static constexpr const char* kCutOffNote = StreamedReply::cutOffNote;

    ChatViewModel(TovimbleSettingsStore& settingsStore, ConversationStore& conversationStore,
                  std::shared_ptr<AgentEventStore> eventStore, std::shared_ptr<PermissionMatrix> permissionMatrix,
                  QNetworkAccessManager& session, const KeychainHelper& keychain, PrivacyRegistry& privacyRegistry,
                  QObject* parent = nullptr);
    ~ChatViewModel() override;

    // MARK: State

    AppPhase phase() const { return m_phase; }
    QString phaseText() const;
    // Only the coordinator moves it, once, when the first-run setup completes.
    void setPhase(AppPhase phase);

    // The list, as summaries; a conversation is read whole when it is opened.
    const QList<ConversationSummary>& conversations() const { return m_conversations; }
    // The start-up load of the list has come back.
    bool hasLoadedConversations() const { return m_hasLoadedConversations; }
    ConversationListModel* conversationList() { return &m_conversationList; }
    // The open conversation as it is now (the views see it at most
    // displayInterval later).
    const std::optional<Conversation>& activeConversation() const { return m_activeConversation; }
    MessageListModel* messageList() { return &m_messageList; }
    bool hasActiveConversation() const { return m_shownConversation.has_value(); }
    QString activeConversationID() const;
    QString activeTitle() const;
    QString activePrivacy() const;

    bool isProcessing() const { return m_isProcessing; }
    const QString& inputText() const { return m_inputText; }
    void setInputText(const QString& text);
    // The person is writing a message: the composer holds text, or
    // dictation is under way and its transcript will land there.
    bool isComposing() const;
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    QVariantMap errorRecovery() const;
    // The open conversation holds a question that "Retry" would send again.
    bool hasQuestionToRetry() const;
    QVariant errorNotice() const;
    // The banner's "Copy Debug Report": the error message as the clipboard's
    // only content; the message stays.
    Q_INVOKABLE void copyErrorMessage() const;
    const QString& streamingText() const { return m_shownStreamingText; }
    const QString& currentActivity() const { return m_currentActivity; }
    qint64 sessionTokenTotal() const { return m_sessionTokenTotal; }
    const std::optional<StreamingMetrics>& streamingMetrics() const { return m_streamingMetrics; }
    bool isAutonomousMode() const { return m_isAutonomousMode; }
    // An "/auto" run is under way: the stop button stops it, and the
    // assistant service is its until it ends.
    bool isTaskRunnerActive() const;
    bool showsTaskRunner() const;
    void setAutonomousMode(bool on);
    const std::optional<QUuid>& pendingScrollToMessageID() const { return m_pendingScrollToMessageID; }
    QString pendingScrollToMessageIDText() const;
    // The message list has brought the message into view: the request is
    // cleared unless a newer one has replaced it.
    Q_INVOKABLE void clearPendingScroll(const QString& messageID);

    const QString& speechState() const { return m_speechState; }
    SpeechToTextService& speechService() const { return *m_speechService; }
    SpeechToTextService* speechServicePointer() const { return m_speechService.get(); }

    // Send is enabled: text to send, no turn running, a usable provider.
    bool canSend() const;
    // Why a typed message cannot go now, in words; empty when it can.
    QString sendBlockedReason() const;
    // Saves what the chat holds at once (the app is quitting): the running
    // turn with what streamed so far, and the open conversation.
    void saveBeforeQuit();

    ToolApprovalListModel* toolApprovals() const;
    // The request shown now; later ones wait their turn.
    std::optional<MCPApprovalRequest> pendingMCPApproval() const;
    bool hasPendingMCPApproval() const { return !m_mcpApprovals.isEmpty(); }
    QString pendingMCPApprovalID() const;
    QString pendingMCPServiceName() const;
    QString pendingMCPReason() const;
    QStringList pendingMCPCredentialKeys() const;
    QString pendingMCPServiceID() const;
    QString pendingMCPServiceSummary() const;
    QString pendingMCPSystemImage() const;
    QString pendingMCPAuthRequirement() const;
    // What the keyring holds for the shown request's credentials, to fill
    // its fields: the plug-in's saved keys, or for e-mail the configured
    // address and the password stored under it.
    Q_INVOKABLE QVariantMap savedMCPCredentials() const;
    static QVariantList emailProviderChoices();

    const std::optional<WorkflowSuggestion>& pendingWorkflowSuggestion() const { return m_pendingWorkflowSuggestion; }
    bool hasPendingWorkflowSuggestion() const { return m_pendingWorkflowSuggestion.has_value(); }
    QString pendingWorkflowName() const;
    const std::optional<ConversationComparison>& pendingComparison() const { return m_pendingComparison; }
    bool hasPendingComparison() const { return m_pendingComparison.has_value(); }
    Q_INVOKABLE void closeComparison();
    QVariantMap comparisonView() const;

    // MARK: Closing forks

    const std::optional<Conversation>& closingFork() const { return m_closingFork; }
    bool hasClosingFork() const { return m_closingFork.has_value(); }
    QString closingForkTitle() const { return m_closingFork ? m_closingFork->title : QString(); }
    bool closingForkHasParent() const { return m_closingFork && m_closingFork->parentID; }
    // Opens the close sheet for the open conversation when it is a fork;
    // otherwise says that it is not one.
    Q_INVOKABLE void beginClosingFork();
    // The row menu's "Close fork": opens that conversation, then (once it is
    // open, which may take a read of its file) begins closing it.
    Q_INVOKABLE void beginClosingFork(const QString& conversationID);
    // The close sheet's cancel.
    Q_INVOKABLE void cancelClosingFork();
    // Puts the fork's messages after its fork point in place of the
    // parent's, saves and opens the parent, and closes the sheet. Nothing
    // for a conversation without a parent; a parent that is gone or lacks
    // the fork point is reported and leaves the sheet open.
    QCoro::Task<void> mergeFork(Conversation fork);
    // Deletes the fork, opens its parent when listed, closes the sheet.
    QCoro::Task<void> discardFork(Conversation fork);
    // The sheets' buttons: on the closing fork, or the compared one (whose
    // sheet closes as the merge starts).
    Q_INVOKABLE void mergeClosingFork();
    Q_INVOKABLE void discardClosingFork();
    Q_INVOKABLE void mergeComparedFork();
    // Attached once the automation services exist; without one "/auto" says so.
    void setTaskRunner(std::shared_ptr<AutonomousTaskRunner> runner);
    // The app's scheduler behind "/schedule", "/schedules" and "/unschedule";
    // without one they say so.
    void setTaskScheduler(TaskScheduler* scheduler);
    // Stores a conversation made elsewhere (a task runner's phase) as the
    // chat's own saves do, and lists it. Returns at once.
    void storeConversation(const Conversation& conversation);
    // A task runner's phase as its turn landed or as it ended: shown when
    // it is the open conversation (with what streamed of a reply its stop
    // cut off), and stored and listed. Returns at once.
    void keepAutoRunPhase(const Conversation& conversation);
    // A task runner's turn about to call the model: shown when it is the
    // open conversation, and kept with its question as the window's turn
    // keeps its own (keepQuestion). Never throws.
    QCoro::Task<void> keepAutoRunQuestion(TurnClaims::Claim claim, Conversation conversation);
    // A new conversation for a phase of an "/auto" run; the first of a run
    // started in an empty chat carries the start note.
    Conversation makeAutoRunConversation();
    // Attached once the learning pipeline exists; without one no workflow is offered.
    void setWorkflowMatcher(std::shared_ptr<WorkflowMatcher> matcher);
    const std::shared_ptr<WorkflowMatcher>& workflowMatcher() const { return m_workflowMatcher; }
    // The specialist agents. The chat's turns then speak as their
    // conversation's agent, the picker drives the open conversation's, and
    // every change of a conversation's collaboration session is kept in its
    // record.
    void setCollaboration(std::shared_ptr<CollaborationSessionManager> manager);
    const std::shared_ptr<CollaborationSessionManager>& collaboration() const { return m_collaboration; }
    AgentPickerModel* agentPicker() const { return m_agentPicker; }
    QVariantMap activeAgentView() const;
    // The hand-off divider drawn for a "collaboration_handoff" call:
    // {fromAgent, toAgent, toEmoji, reason}; empty for any other tool.
    Q_INVOKABLE QVariantMap handoffDivider(const QString& toolName, const QString& argumentsJson) const;
    // Where exports are written; without one an export answers that the
    // workspace is not ready.
    void setWorkspaceOrganizer(std::shared_ptr<WorkspaceOrganizer> organizer);
    // Attached once the planning services exist: without a calibrator no
    // question is judged, without a critique service no reply is rated.
    void setUncertaintyCalibrator(std::shared_ptr<UncertaintyCalibrator> calibrator);
    void setLessonsStore(std::shared_ptr<LessonsStore> lessons);
    void setCritiqueService(std::shared_ptr<SelfCritiqueService> critique);
    // Fed every finished turn and every new message while collection is on.
    void setTrainingDataMiner(std::shared_ptr<TrainingDataMiner> miner) { m_trainingDataMiner = std::move(miner); }
    // The working plan of multi-step runs: its reminder goes into the
    // prompts of this chat's assistant service, and the autonomous loop
    // shares it.
    void setPlanFileManager(std::shared_ptr<PlanFileManager> manager);
    const std::shared_ptr<PlanFileManager>& planFileManager() const { return m_planFileManager; }
    // Attached once the autonomous-run services exist. Without a loop,
    // autonomous mode runs single turns and nothing can be resumed.
    void setAutonomousLoop(std::shared_ptr<AutonomousAgentLoop> loop);
    AutonomousAgentLoop* autonomousLoop() const { return m_autonomousLoop.get(); }
    const std::shared_ptr<SelfCritiqueService>& critiqueService() const { return m_critiqueService; }
    void setAutonomousPersistence(std::shared_ptr<AutonomousStatePersistence> persistence);
    // The recorded turns "/replay" opens; without one none is found.
    void setReplayStore(std::shared_ptr<ReplayStore> store);
    // The workspace state: prompts sent in shadow mode are noted there.
    void setVMState(std::weak_ptr<VMState> state);
    // The workspace's test harness, held weakly; shown by the chat pane.
    void setTestHarness(std::weak_ptr<TestHarness> harness);
    TestHarness* testHarness() const { return m_testHarness.lock().get(); }

    // MARK: Resuming an interrupted autonomous run

    // The start-up offer of a run whose state was saved.
    void offerResume(const AutonomousLoopSnapshot& snapshot);
    // The same for a task runner's run ("/auto", a scheduled prompt) that
    // the app's end cut off: shown as the loop's runs are, its phases as
    // the plan's steps; resumed by the task runner.
    void offerResume(const TaskRunnerSnapshot& run);
    const std::optional<AutonomousLoopSnapshot>& pendingResumeSnapshot() const { return m_pendingResumeSnapshot; }
    bool hasPendingResume() const { return m_pendingResumeSnapshot.has_value(); }
    QVariantMap pendingResumeOffer() const;
    bool isInspectingResumePlan() const { return m_resumePlanInspection.has_value(); }
    QVariantMap resumePlanInspectionOffer() const;
    // Opens the plan inspector on the offered run; closing it keeps the offer.
    Q_INVOKABLE void inspectResumePlan();
    Q_INVOKABLE void closeResumePlan();
    // Continues the offered run in its conversation, which keeps its
    // privacy: a private run's conversation stays in memory.
    Q_INVOKABLE void resumePendingAutonomousRun();
    // Drops the offer and the run's saved state.
    Q_INVOKABLE void discardPendingAutonomousRun();

    // MARK: Replay

    const std::optional<ReplaySnapshot>& pendingReplay() const { return m_pendingReplay; }
    bool hasPendingReplay() const { return m_pendingReplay.has_value(); }
    QString pendingReplayPrompt() const { return m_pendingReplay ? m_pendingReplay->userMessage : QString(); }
    ReplayViewModel* replayView() const { return m_replayView.get(); }
    Q_INVOKABLE void closeReplay();
    // Runs the prompt again in a new conversation built from the state
    // before the recorded turn, a branch of the recorded one with its
    // privacy; `live` runs the tools, otherwise each call is answered from
    // the recording.
    void startReplay(const ReplaySnapshot& snapshot, const QString& prompt, bool live);
    // The same for the recording the viewer shows.
    Q_INVOKABLE void startReplay(const QString& prompt, bool live);
    bool hasShadowRunToReplay() const;
    // Sends the last shadow run's prompts for real, one turn after the
    // other, in a new conversation, with shadow mode off.
    Q_INVOKABLE void replayShadowRun();
    // Closes the banner of the last shadow run; nothing else changes.
    Q_INVOKABLE void dismissShadowRun();
    QString shadowRunSummary() const;
    QString shadowRunID() const;

    // MARK: Clarifying questions

    const std::optional<PendingClarification>& pendingClarification() const { return m_pendingClarification; }
    QVariantMap pendingClarificationMap() const;
    // The next message sent counts as the answer.
    bool awaitingClarificationAnswer() const { return m_awaitingClarificationAnswer; }
    // "Skip & assume": counts a dismissal, records the pattern (never for a
    // private conversation) and, with no turn running, sends the assumption.
    Q_INVOKABLE void skipClarificationWithAssumption();
    // Closes the question; a reply typed later is an ordinary message.
    Q_INVOKABLE void dismissClarification();

    // MARK: Self-critique

    bool isCritiquing() const { return m_isCritiquing; }
    const std::optional<double>& lastTurnCritiqueScore() const { return m_lastTurnCritiqueScore; }
    const std::optional<PendingSingleTurnCritique>& pendingSingleTurnCritique() const
    {
        return m_pendingSingleTurnCritique;
    }
    QVariantMap pendingSingleTurnCritiqueMap() const;
    // The answer to "continue refining?"; nothing when nothing asks.
    void resolveSingleTurnCritique(ContinueDecision decision);
    // "refine" or "stop".
    Q_INVOKABLE void resolveSingleTurnCritique(const QString& decision);

    TovimbleSettingsStore& settingsStore() const { return m_settingsStore; }
    ConversationStore& conversationStore() const { return m_conversationStore; }
    AssistantToolRouter& toolRouter() const;
    AssistantService& assistantService() const;

    // MARK: Sending

    // Sends the composer's text as one turn of the open conversation (a new
    // one when none is open).
    Q_INVOKABLE void send();
    // Stops the turn in progress at once: the view model is idle straight
    // away; the turn keeps what it had, what streamed of its reply marked as
    // cut off, and is saved when its call has wound down.
    Q_INVOKABLE void stopCurrentTurn();
    // A card's stop: ends that one call (a sub-agent and its children); the
    // turn goes on with the call's result saying it was cancelled.
    Q_INVOKABLE void stopToolCall(const QString& callID);
    QStringList stoppableToolCalls() const;
    // A suggestion card: sends its prompt as a typed message would, and
    // gives the composer back whatever the person had typed but not sent.
    Q_INVOKABLE void sendSuggestion(const QString& prompt);
    // The error banner's dismiss.
    Q_INVOKABLE void dismissError();
    // The microphone button: loads the speech model and records, or stops
    // and puts the transcript into the composer.
    QCoro::Task<void> toggleVoiceInput();
    Q_INVOKABLE void toggleVoiceInputNow();
    // Runs the last question again after a failed turn, without repeating
    // it: its error notes and cut-off reply make way for the new answer.
    Q_INVOKABLE void retryLastMessage();
    // One turn for a chat-platform message, in the conversation the gateway
    // chose (created with that id when it has no file), saved when it ends;
    // returns the conversation. Never touches the window's state. Waits
    // until the turns of the same conversation that came first, and any
    // other turn holding it, are done; then claims it, reads it and saves it
    // with the message before it waits for the service. A failed turn keeps
    // what streamed and says why in the conversation, as the window's does.
    // Tools that need the person's approval are refused (nobody watches).
    // Throws the assistant service's or the store's error.
    QCoro::Task<Conversation> runPlatformTurn(QString text, QUuid conversationID,
                                              std::optional<QString> sourcePlatform,
                                              PlatformTurnOptions options = {}) override;
    // A turn's call still runs, possibly one that was stopped.
    bool hasTurnInFlight() const { return m_turn || m_serviceTurn; }
    // Who runs a turn in which conversation: every turn, whoever starts it,
    // claims its conversation there first (the service's own).
    TurnClaims& turnClaims() const;
    // A turn runs or waits, whoever's it is: the window's, a device's or a
    // chat platform's, an "/auto" or a scheduled run.
    bool hasTurnUnderWay() const;

    // MARK: Compaction, CodeAct output and export

    // Notes the compaction. The running turn's copy was compacted in place
    // (and reached the open one through the service); a copy that does not
    // hold the new segment yet takes it from the saved file, keeping the
    // messages newer than the file.
    void handleCompactionEvent(const CompactionEvent& event);
    const std::optional<CompactionEvent>& lastCompactionEvent() const { return m_lastCompactionEvent; }
    // A summary that did not come: said in errorMessage unless the turn
    // was stopped.
    void handleCompactionFailure(const QUuid& conversationID, const QString& message, bool cancelled);
    const std::optional<CompactedSegment>& inspectingCompactedSegment() const { return m_inspectingCompactedSegment; }
    bool isInspectingCompactedSegment() const { return m_inspectingCompactedSegment.has_value(); }
    void setInspectingCompactedSegment(std::optional<CompactedSegment> segment);
    QVariantMap compactionBanner() const;
    QVariantMap compactedSegmentSheet() const;
    // The banner's tap: the open conversation's newest segment.
    Q_INVOKABLE void inspectLatestCompactedSegment();
    Q_INVOKABLE void closeCompactedSegment() { setInspectingCompactedSegment(std::nullopt); }
    // Puts the segment's messages back into the open conversation through
    // the compactor, saves it and closes the sheet. Refused while a turn of
    // that conversation runs; a segment the conversation no longer holds
    // changes nothing. Both are said in errorMessage, and the sheet stays.
    QCoro::Task<void> restoreCompactedSegment(CompactedSegment segment);
    Q_INVOKABLE void restoreInspectedSegment();
    // Collects a running code block's output under its conversation and
    // block.
    void appendCodeActOutput(const CodeActOutputChunk& chunk);
    const QHash<CodeActBlockKey, CodeActLiveOutput>& codeActLiveOutputs() const { return m_codeActLiveOutputs; }
    // The output collected for the block of the call in the reply
    // `messageID` of the conversation: {stdout, stderr}.
    Q_INVOKABLE QVariantMap codeActLiveOutput(const QString& conversationID, const QString& messageID,
                                              const QString& toolCallID) const;
    // Exports into the workspace's export folder once the workspace exists.
    Q_INVOKABLE void exportConversation(const QString& conversationID, const QString& format);
    const std::optional<ExportFeedback>& lastExportResult() const { return m_lastExportResult; }
    bool hasExportResult() const { return m_lastExportResult.has_value(); }
    bool lastExportSucceeded() const { return m_lastExportResult && m_lastExportResult->success; }
    QString lastExportMessage() const { return m_lastExportResult ? m_lastExportResult->message : QString(); }

    // MARK: Search

    const QString& searchQuery() const { return m_searchQuery; }
    void setSearchQuery(const QString& query);
    bool isSearching() const { return m_isSearching; }
    SearchResultListModel* searchResultList() { return &m_searchResults; }
    const QList<SearchHit>& searchResults() const { return m_searchResults.hits(); }
    // Searches for searchQuery (at most 50 hits); only the latest query's
    // hits are shown. A blank query clears the results.
    Q_INVOKABLE void performSearch();
    // The hits grouped by listed conversation, in the order of each
    // conversation's first hit; hits of unlisted conversations left out.
    QList<std::pair<ConversationSummary, QList<SearchHit>>> searchResultConversations() const;
    // Opens the hit's conversation at its message.
    void openSearchHit(const SearchHit& hit);
    Q_INVOKABLE void openSearchHit(int row);

    // MARK: Slash commands

    // The composer's commands ("/compare", "/replay", "/schedule",
    // "/schedules", "/unschedule", "/auto"): true when the text was one of
    // them, whatever its outcome; other "/" texts go to the model.
    bool handleSlashCommand(const QString& text);
    // A full conversation id, or a prefix only one listed conversation has.
    std::optional<QUuid> resolveFork(const QString& text) const;
    void compareWithFork(const QUuid& forkID);
    // The sidebar's "Compare with parent" on a fork's row: the fork beside
    // its parent, each as it is now (the open copy, else its file),
    // whichever conversation is open.
    Q_INVOKABLE void compareForkWithParent(const QString& forkID);

    // MARK: Learned workflows

    // Follows the offered workflow: its steps go into the open conversation
    // as a system message, its example prompt as the user's, and a turn
    // runs. Refused while a turn runs; nothing without an offer.
    Q_INVOKABLE void acceptWorkflowSuggestion();
    Q_INVOKABLE void dismissWorkflowSuggestion();
    // The system text that asks the model to follow the pattern's steps.
    static QString workflowInstruction(const WorkflowPattern& pattern);

    // MARK: Conversation list

    // Makes the conversation the open one and clears the composer.
    void setActiveConversation(const Conversation& conversation);
    // The edit history's capture follows the open conversation: its id,
    // its privacy and, for a fork, its branch. Not owned.
    void setEditSnapshotCapture(EditSnapshotCapture* capture);
    // The shared folders' branches follow the open conversation too; a
    // discarded fork's branch is dropped, a merged one's goes to the parent.
    // Not owned.
    void setBranchTracker(BranchTrackerService* tracker);
    // What a deleted conversation (a discarded fork too) leaves outside the
    // store goes through it: its CodeAct session, its transcripts in the
    // workspace and their place in the file index. Not owned.
    void setConversationRemnants(ConversationRemnants* remnants);
    // Opens a new, empty conversation; it is saved and listed after its
    // first turn. Ephemeral and incognito ones never reach the disk.
    void newConversation(ConversationPrivacy privacy);
    Q_INVOKABLE void newConversation(const QString& privacy = QStringLiteral("normal"));
    // Opens a conversation (from the list, else from its file) and scrolls
    // to the message.
    void selectConversation(const QUuid& conversationID, const QUuid& messageID);
    Q_INVOKABLE void selectConversation(const QString& conversationID, const QString& messageID = {});
    QStringList folderNames() const;
    // Stops its turns first; nothing writes it again afterwards (see
    // PrivacyRegistry::markDeleted).
    QCoro::Task<void> deleteConversation(QUuid conversationID);
    Q_INVOKABLE void deleteConversation(const QString& conversationID);
    Q_INVOKABLE void togglePin(const QString& conversationID);
    Q_INVOKABLE void moveConversation(const QString& conversationID, const QVariant& folderName);
    Q_INVOKABLE void renameConversation(const QString& conversationID, const QString& title);
    // Forks the open conversation at one of its messages (a running turn is
    // stopped first): a new conversation holding the messages up to and
    // including it opens at the top of the list, as private as its source.
    Q_INVOKABLE void forkConversation(const QString& messageID);
    void forkConversation(const QUuid& messageID);
    // The direct forks of a conversation, oldest first.
    QList<ConversationSummary> forks(const QUuid& conversationID) const;
    void togglePin(const QUuid& conversationID);
    void moveConversation(const QUuid& conversationID, const std::optional<QString>& folderName);
    void renameConversation(const QUuid& conversationID, const QString& title);

    // MARK: Shared operations

    // Saves through the store; a failure is logged and shown in errorMessage.
    QCoro::Task<void> saveConversation(Conversation conversation);
    // The store's list for the active profile. Of two loads, the one asked
    // for later is shown, whichever ends last: it read the folder later.
    QCoro::Task<void> reloadConversations();
    // The start-up load, which also registers each conversation's privacy.
    QCoro::Task<void> loadConversations();
    // Shows the list of load number `load` unless a later load's is shown.
    void showListLoad(quint64 load, QList<ConversationSummary> conversations);

    // MARK: Streaming

    // Applies one event of the running turn to its conversation when that
    // is the open one; with no turn of ours running, to the open one.
    void handleStreamingEvent(const StreamingEvent& event);
    // Merges a whole updated conversation into the open one, keeping the
    // messages only the open copy has, ordered by time.
    void applyConversationUpdate(const Conversation& conversation);

    // AssistantServiceDelegate
    void assistantServiceDidUpdateConversation(AssistantService* service, const Conversation& conversation) override;

    // MARK: Service connections

    // MCPApprovalDelegate: waits for the person's answer. Requests that come
    // while one is shown wait in line; a stop denies them all. A request
    // whose token is cancelled leaves the line (and the sheet) and is
    // answered "cancelled"; each is answered exactly once.
    QCoro::Task<MCPApprovalResult> requestApproval(MCPServiceEntry service, QString reason,
                                                   CancelToken cancel = {}) override;
    // Answers the request shown now; nothing when none is.
    void resolveMCPApproval(MCPApprovalResult result);
    // "approved" (with the credentials), "denied" or "cancelled".
    Q_INVOKABLE void resolveMCPApproval(const QString& answer, const QVariantMap& credentials = {});

signals:
    void collaborationChanged();
    void activeAgentChanged();
    void stoppableToolCallsChanged();
    void autonomousLoopChanged();
    void phaseChanged();
    void conversationsChanged();
    void activeConversationChanged();
    void isProcessingChanged();
    void inputTextChanged();
    void errorMessageChanged();
    void streamingTextChanged();
    void currentActivityChanged();
    void sessionTokenTotalChanged();
    void streamingMetricsChanged();
    void isAutonomousModeChanged();
    void isTaskRunnerActiveChanged();
    void showsTaskRunnerChanged();
    void pendingScrollToMessageIDChanged();
    void canSendChanged();
    void sendBlockedReasonChanged();
    void speechStateChanged();
    void pendingMCPApprovalChanged();
    void pendingWorkflowSuggestionChanged();
    void pendingComparisonChanged();
    void closingForkChanged();
    void searchQueryChanged();
    void lastCompactionEventChanged();
    void inspectingCompactedSegmentChanged();
    void codeActLiveOutputsChanged(const QString& conversationID, const QString& messageID,
                                   const QString& toolCallID);
    // One chunk as it arrived, for views that append rather than redraw.
    void codeActOutputAppended(const QString& conversationID, const QString& messageID, const QString& toolCallID,
                               const QString& text, bool isStderr);
    void lastExportResultChanged();
    void isSearchingChanged();
    void pendingClarificationChanged();
    void isCritiquingChanged();
    void pendingSingleTurnCritiqueChanged();
    void pendingResumeSnapshotChanged();
    void testHarnessChanged();
    void pendingReplayChanged();
    void shadowRunToReplayChanged();
    // A turn's task has ended (its conversation saved or being saved).
    void turnFinished(const QUuid& conversationID);
    void turnsUnderWayChanged();

private:
    struct Turn;

    // What a task holds of the view model: false from the start of its
    // teardown, so a task resumed while the members go touches none.
    class WeakSelf {
    public:
        explicit WeakSelf(ChatViewModel* viewModel) : m_viewModel(viewModel), m_life(viewModel->m_life) {}
        explicit operator bool() const { return !m_life.expired(); }
        ChatViewModel* operator->() const { return m_viewModel; }
        ChatViewModel& operator*() const { return *m_viewModel; }

    private:
        ChatViewModel* m_viewModel;
        std::weak_ptr<const bool> m_life;
    };
    enum class TurnOutcome { completed, cancelled, failed };

    // Publishes the working copy (which holds the user message) and runs it.
    // An autonomous turn goes to the autonomous loop first.
    void startTurn(const QString& userText, Conversation working, bool offerWorkflows = true, bool autonomous = false);
    void setPendingWorkflowSuggestion(std::optional<WorkflowSuggestion> suggestion);
    void setIsSearching(bool searching);
    // Reads a conversation whole through the store (after the saves queued
    // before it) and opens it, unless something else was opened meanwhile.
    // `then` runs once it is open, and not if something else was opened first.
    void openFromFile(const QUuid& conversationID, const std::optional<QUuid>& scrollTo,
                      std::function<void(ChatViewModel&)> then = {});
    // The turn (running, winding down or waiting for the service) of that
    // conversation, if any.
    Turn* turnOf(const QUuid& conversationID) const;
    // Another turn holds the conversation: a device's or a platform's, a
    // run's, or the window's own that has not been stopped. Until it has
    // saved what it did, a window turn there would write over it.
    bool isClaimedElsewhere(const QUuid& conversationID) const;
    // The conversation's claim for a window turn: a stopped window turn
    // still winding down there hands its claim on (the new turn carries
    // its messages on, see finishTurn). Nothing when another turn holds it.
    std::optional<TurnClaims::Claim> claimForWindow(const QUuid& conversationID);
    // The turn holds the conversation from now on; its copy is what others
    // read of it meanwhile (see turnOf).
    void noteClaimed(const std::shared_ptr<Turn>& turn, TurnClaims::Claim claim);
    // The turn's call has wound down: the service is free again.
    void releaseService(const std::shared_ptr<Turn>& turn);
    // Saves the turn's conversation with its question before the model is
    // called; a failure is shown and the turn goes on. False when the view
    // model went meanwhile.
    static QCoro::Task<bool> keepQuestion(WeakSelf self, TurnClaims::Claim claim, Conversation conversation);
    // "An agent is still running…" for a message the open conversation
    // cannot take now; Retry on it (`retry`: of the last question) acts once
    // the conversation is free.
    void refuseWhileRunning(bool retry);
    // No turn of the window runs, no run is under way and no other turn
    // holds the open conversation.
    bool openConversationIsFree() const;
    // After any change of the turns under way: tells the devices, and once
    // the open conversation is free clears the banner that said to wait and
    // sends what Retry asked for.
    void followTurns();
    // The conversation's collaboration session as its record holds it now,
    // and the manager's new one put into that record and saved.
    std::optional<CollaborationSession> heldCollaborationSession(const QUuid& conversationID) const;
    void keepCollaborationSession(const QUuid& conversationID);
    void refreshActiveAgent();
    bool isListed(const QUuid& conversationID) const;
    void autoCommand(const QString& argument);
    // "Started autonomous task: …", the note of an "/auto" run's start.
    static AssistantMessage autoRunStartNote(const QString& request);
    // The chat follows the run into its phase's conversation, unless the
    // person has opened another one meanwhile.
    void followAutoRunPhase(const Conversation& conversation);
    void replayCommand(const QString& argument);
    void scheduleCommand(const QString& argument);
    void schedulesCommand();
    void unscheduleCommand(const QString& argument);
    void setPendingReplay(std::optional<ReplaySnapshot> snapshot);
    void setPendingResume(std::optional<AutonomousLoopSnapshot> snapshot, bool inspecting);
    static QVariantMap resumeOffer(const AutonomousLoopSnapshot& snapshot);
    // A note in the open conversation, saved; when none is open, nothing,
    // or a new conversation for it when `openIfNone`.
    void postNote(const QString& text, MessageRole role = MessageRole::system, bool openIfNone = false);
    // A new, empty conversation for something that needs one (an agent
    // picked before the first message), leaving the composer as it is: what
    // the person has typed is meant for it.
    void openEmptyConversation(ConversationPrivacy privacy);
    QCoro::Task<void> runAssistantTurn(std::shared_ptr<Turn> turn);
    QCoro::Task<void> runResumedRun(std::shared_ptr<Turn> turn, AutonomousLoopSnapshot snapshot);
    // Resumes the task runner's offered run in its phase's conversation; one
    // cut off while it planned gets the start note in its first phase's, as
    // a run started in an empty chat does.
    QCoro::Task<void> resumeTaskRun(TaskRunnerSnapshot run);
    QCoro::Task<void> runReplay(std::shared_ptr<Turn> turn, ReplaySnapshot snapshot, bool live);
    QCoro::Task<void> openReplay(QUuid turnID);
    // After a turn's reply: rates it and, while it fails, has the agent go
    // on with it (at once, or when the person agrees). Throws
    // OperationCancelledError when the turn was stopped.
    QCoro::Task<void> runSingleTurnCritiqueLoop(std::shared_ptr<Turn> turn);
    // After a turn's reply: a question it ends with is judged; a needless
    // one is answered with the agent's own assumption, others wait for the
    // person. Never throws.
    QCoro::Task<void> evaluateClarifyingQuestion(std::shared_ptr<Turn> turn);
    void setPendingClarification(std::optional<PendingClarification> clarification);
    void setIsCritiquing(bool critiquing);
    void setPendingSingleTurnCritique(std::optional<PendingSingleTurnCritique> critique);
    void logCritique(const CritiqueResult& result, const QUuid& conversationID, int iteration);
    // Stops every turn of the conversation: the window's, a device's or a
    // platform's, the "/auto" run's.
    void stopTurnsOf(const QUuid& conversationID);
    // Waits until no other turn's call runs and gives the service to the
    // turn (its serviceHold); a turn stopped first goes without. False when
    // the view model went meanwhile.
    static QCoro::Task<bool> holdServiceWhenFree(WeakSelf self, std::shared_ptr<Turn> turn);
    void finishTurn(const std::shared_ptr<Turn>& turn, TurnOutcome outcome, const QString& failure);
    void endProcessing();
    static void noteStreamedReply(Turn& turn, const StreamingEvent& event);
    static void keepCutOffReply(Turn& turn);
    // Shows (when open) and saves the turn's conversation as it stands.
    void keepTurnSoFar(const Turn& turn);

    // Changes of the open conversation: `publish` shows them at once,
    // `publishStreamed` within displayInterval.
    void setActive(std::optional<Conversation> conversation);
    void followInEditCapture();
    void publishStreamed();
    void flushDisplay();

    void setConversations(QList<ConversationSummary> conversations);
    void setClosingFork(std::optional<Conversation> fork);
    void setIsProcessing(bool processing);
    void setErrorMessage(const std::optional<QString>& message);
    void setPendingScrollToMessageID(const std::optional<QUuid>& messageID);
    void requestScroll(const QUuid& messageID);
    void mirrorStreamingText();
    void startSave(const Conversation& conversation);
    void startReload();
    // The stored conversation with that id, changed by `edit`, saved, shown
    // when open, and the list reloaded; nothing when it is not listed. Copies
    // in memory (the open one, a running turn's) take the change at once.
    // `edit` also runs later, on the stored copy: it owns what it uses.
    void editListedConversation(const QUuid& conversationID, const std::function<void(Conversation&)>& edit);

    std::shared_ptr<const bool> m_life = std::make_shared<const bool>(true);  // see WeakSelf
    TovimbleSettingsStore& m_settingsStore;
    ConversationStore& m_conversationStore;
    PrivacyRegistry& m_privacyRegistry;
    // The chat's router and service; a running turn keeps them alive past
    // the view model until its call has wound down.
    struct Engine;
    std::shared_ptr<Engine> m_engine;

    AppPhase m_phase = AppPhase::chat;
    QList<ConversationSummary> m_conversations;
    bool m_hasLoadedConversations = false;
    quint64 m_listLoadsAsked = 0;
    quint64 m_listLoadShown = 0;  // the newest load whose list is shown
    ConversationListModel m_conversationList;
    std::optional<Conversation> m_activeConversation;
    std::optional<Conversation> m_shownConversation;  // what the views see
    MessageListModel m_messageList;
    bool m_isProcessing = false;
    QString m_inputText;  // the open conversation's draft
    // The unsent drafts of the other conversations, while the app runs.
    QHash<QUuid, QString> m_drafts;
    std::optional<QString> m_errorMessage;
    QString m_shownStreamingText;
    QString m_streamedText;  // the service's, as it was last mirrored
    std::optional<StreamingMetrics> m_streamingMetrics;
    QString m_currentActivity;
    qint64 m_sessionTokenTotal = 0;
    bool m_isAutonomousMode = false;
    std::optional<QUuid> m_pendingScrollToMessageID;
    bool m_lastCanSend = false;
    QString m_lastSendBlockedReason;
    std::unique_ptr<SpeechToTextService> m_speechService;
    QString m_speechState;

    QList<MCPApprovalRequest> m_mcpApprovals;  // the first is shown
    std::optional<WorkflowSuggestion> m_pendingWorkflowSuggestion;
    std::shared_ptr<WorkflowMatcher> m_workflowMatcher;
    std::shared_ptr<CollaborationSessionManager> m_collaboration;
    AgentPickerModel* m_agentPicker = nullptr;
    std::shared_ptr<AutonomousTaskRunner> m_taskRunner;
    QPointer<TaskScheduler> m_taskScheduler;
    // The "/auto" run started here: the conversation the chat shows for it,
    // all of its conversations, and the start note an empty chat left for
    // the run's first conversation.
    struct AutoRun {
        std::optional<QUuid> followed;
        QSet<QUuid> conversations;
        std::optional<AssistantMessage> note;
        std::optional<QUuid> unlisted;
    };
    AutoRun m_autoRun;
    std::shared_ptr<WorkspaceOrganizer> m_workspaceOrganizer;
    std::shared_ptr<AgentEventStore> m_eventStore;
    std::shared_ptr<UncertaintyCalibrator> m_uncertaintyCalibrator;
    std::shared_ptr<LessonsStore> m_lessonsStore;
    std::shared_ptr<SelfCritiqueService> m_critiqueService;
    std::shared_ptr<TrainingDataMiner> m_trainingDataMiner;
    std::shared_ptr<PlanFileManager> m_planFileManager;
    std::optional<PendingClarification> m_pendingClarification;
    bool m_awaitingClarificationAnswer = false;
    bool m_isCritiquing = false;
    std::optional<double> m_lastTurnCritiqueScore;
    std::optional<PendingSingleTurnCritique> m_pendingSingleTurnCritique;
    std::shared_ptr<OneShotContinuation<ContinueDecision>> m_pendingContinueContinuation;
    bool m_sendWhenTurnEnds = false;  // a message typed over a critique question
    // A message refused while a turn held its conversation: the banner's,
    // and the one whose Retry was pressed, sent once the conversation is
    // free (`retry`: the last question again, else the composer's text).
    struct RefusedMessage {
        QUuid conversationID;
        bool retry = false;
    };
    std::optional<RefusedMessage> m_refusedMessage;
    std::optional<RefusedMessage> m_sendWhenFree;
    bool m_lastTurnUnderWay = false;
    std::shared_ptr<AutonomousAgentLoop> m_autonomousLoop;
    std::shared_ptr<AutonomousStatePersistence> m_autonomousPersistence;
    std::shared_ptr<ReplayStore> m_replayStore;
    std::weak_ptr<VMState> m_vmState;
    std::weak_ptr<TestHarness> m_testHarness;
    std::optional<AutonomousLoopSnapshot> m_pendingResumeSnapshot;
    // When the offer is a task runner's run: what it saved (the offer above
    // shows it).
    std::optional<TaskRunnerSnapshot> m_pendingTaskRunResume;
    std::optional<AutonomousLoopSnapshot> m_resumePlanInspection;
    std::optional<ReplaySnapshot> m_pendingReplay;
    std::unique_ptr<ReplayViewModel> m_replayView;  // of m_pendingReplay
    QPointer<EditSnapshotCapture> m_editCapture;
    QPointer<BranchTrackerService> m_branchTracker;
    QPointer<ConversationRemnants> m_remnants;
    QNetworkAccessManager& m_session;
    const KeychainHelper& m_keychain;
    std::optional<ConversationComparison> m_pendingComparison;
    std::optional<Conversation> m_closingFork;
    std::optional<CompactionEvent> m_lastCompactionEvent;
    std::optional<CompactedSegment> m_inspectingCompactedSegment;
    QHash<CodeActBlockKey, CodeActLiveOutput> m_codeActLiveOutputs;  // never shrinks
    std::optional<ExportFeedback> m_lastExportResult;
    QString m_searchQuery;
    bool m_isSearching = false;
    SearchResultListModel m_searchResults;
    std::shared_ptr<Turn> m_turn;         // the turn in progress
    std::shared_ptr<Turn> m_serviceTurn;  // the turn whose call runs; stopped ones wind down here
    // The chat's turns by the conversation they hold.
    QHash<QUuid, std::weak_ptr<Turn>> m_claimedTurns;
    quint64 m_turnSerial = 0;
    quint64 m_openSerial = 0;  // the latest request to open a conversation
    DisplayThrottle m_display{kDisplayIntervalMs, [this] { flushDisplay(); }};
};
