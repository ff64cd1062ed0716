#pragma once

#include "providers/ProviderCredentials.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AgentCatalog;
class AgentDatabase;
class AgentEventStore;
class APIGateway;
class AssistantService;
class AssistantToolRouter;
class CollaborationSessionManager;
class DesktopNotificationManager;
class DifferentiatorsCoordinator;
class IntelligentToolRouter;
class MemoryGraphStore;
class MemoryVectorStore;
class ModelCallMeter;
class PermissionMatrix;
class PlanExecutionEngine;
class PrivacyRegistry;
class QNetworkAccessManager;
class SkillAuthor;
class SkillEngine;
class SkillRetriever;
class SkillStore;
class SkillValidator;
class StructuredOutputRepair;
class TaskPlanner;
class TovimbleSettingsStore;
class WorkflowMatcher;
class WorkflowPatternStore;
class WorkflowTracker;

// What the intelligence bootstrap builds: the services that choose tools,
// plan, learn skills and workflows, heal failed calls, and the specialist
// agents. The coordinator moves each member into its own field.
struct IntelligenceBundle {
    IntelligenceBundle();
    ~IntelligenceBundle();
    IntelligenceBundle(IntelligenceBundle&&) noexcept;
    IntelligenceBundle& operator=(IntelligenceBundle&&) noexcept;

    // Scores the tools the router held when it was built.
    std::shared_ptr<IntelligentToolRouter> intelligentRouter;
    // Null without a settings store.
    std::shared_ptr<TaskPlanner> taskPlanner;
    std::unique_ptr<PlanExecutionEngine> planEngine;
    std::shared_ptr<SkillEngine> skillEngine;  // on the router
    std::unique_ptr<DifferentiatorsCoordinator> differentiators;
    std::shared_ptr<AgentCatalog> agentCatalog;
    std::shared_ptr<CollaborationSessionManager> collaborationManager;
    std::shared_ptr<WorkflowMatcher> workflowMatcher;
    std::unique_ptr<WorkflowTracker> workflowTracker;  // on the service's delegate list
    std::shared_ptr<SkillStore> skillStore;
    std::shared_ptr<SkillAuthor> skillAuthor;  // null without a settings store
    std::shared_ptr<SkillRetriever> skillRetriever;
    std::shared_ptr<SkillValidator> skillValidator;
    std::shared_ptr<WorkflowPatternStore> workflowPatternStore;
};

// Builds the services that choose, plan and learn, once per app start.
// Never fails: what a missing collaborator needs is left out.
namespace IntelligenceBootstrap {

struct Collaborators {
    TovimbleSettingsStore* settingsStore = nullptr;  // may be absent: no planner, no author
    std::shared_ptr<PermissionMatrix> permissionMatrix;
    std::shared_ptr<AgentDatabase> database;      // may be absent
    std::shared_ptr<AgentEventStore> eventStore;  // present whenever the database is
    std::shared_ptr<MemoryGraphStore> memoryGraph;  // may be absent
    std::shared_ptr<MemoryVectorStore> vectorStore;  // may be absent
    AssistantToolRouter* toolRouter = nullptr;  // required
    AssistantService* assistantService = nullptr;  // the chat's, may be absent
    PrivacyRegistry* privacyRegistry = nullptr;  // required
    // Model calls of the planner and the skill author.
    QNetworkAccessManager* session = nullptr;
    std::optional<ProviderCredentials> credentials;
    APIGateway* apiGateway = nullptr;
    std::shared_ptr<ModelCallMeter> meter;
    std::shared_ptr<StructuredOutputRepair> outputRepair;
    // Where the notices of triggered workflows go; may be absent.
    std::shared_ptr<DesktopNotificationManager> notificationManager;
    // Hands the chat the workflow matcher and the collaboration sessions.
    std::function<void(std::shared_ptr<WorkflowMatcher>)> useWorkflowMatcher;
    std::function<void(std::shared_ptr<CollaborationSessionManager>)> useCollaboration;
    // Where the bundled agents are read from (the app's resources when
    // empty); when that folder does not exist, "v2/Agents" is its own source.
    QString agentsSourceDirectory;
};

// How often the trigger engine checks its rules, in seconds.
inline constexpr double triggerPollingSeconds = 60;

IntelligenceBundle build(const Collaborators& collaborators);

}  // namespace IntelligenceBootstrap
