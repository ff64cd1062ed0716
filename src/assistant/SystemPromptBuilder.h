#pragma once

#include "assistant/SystemPromptBlocks.h"
#include "assistant/TurnComplexity.h"
#include "settings/SettingsEnumerations.h"

#include <QString>
#include <QUuid>

#include <optional>

class CollaborationManager;
class CustomToolManager;
class IntelligentToolRouter;
class LearnedPromptTexts;
class MemoryRetrievalSource;
class PersonaManager;
class PlanReminderSource;
class PluginServiceSource;
class TestHarnessPromptSource;
struct TovimbleSettings;

// Everything one prompt build reads besides the settings. Every service is
// optional; an absent one leaves its part of the prompt out. They are read
// once per build, so a change between two requests of a turn shows in the
// next request.
struct SystemPromptInputs {
    // The text of the conversation's last user message.
    std::optional<QString> latestUserText;
    // From the user-profile store; passed on non-trivial turns only.
    std::optional<QString> soul;
    std::optional<QString> memories;
    TurnComplexity tier = TurnComplexity::standard;
    // The conversation of the turn: whose collaboration agent speaks.
    QUuid conversationID;

    const PersonaManager* personaManager = nullptr;
    const CollaborationManager* collaborationManager = nullptr;
    const PluginServiceSource* pluginManager = nullptr;
    const CustomToolManager* customToolManager = nullptr;
    MemoryRetrievalSource* retrievalEngine = nullptr;
    // The memory block when the retrieval already ran (the assistant runs
    // it off the GUI thread); the engine is then not asked.
    std::optional<QString> retrievedMemories;
    const TestHarnessPromptSource* testHarness = nullptr;
    const PlanReminderSource* planFileManager = nullptr;
    const IntelligentToolRouter* intelligentRouter = nullptr;
    // The skill catalogue and recent lessons; normally LearnedPromptTexts::shared().
    const LearnedPromptTexts* learnedTexts = nullptr;
};

// Assembles the system prompt of a model request from the settings, the
// turn's tier and the services around the assistant. Keeps no state and
// never fails (a failing memory retrieval only leaves its block out).
// Main thread.
class SystemPromptBuilder {
public:
    SystemPromptBuilder() = delete;

    static SystemPromptBlocks build(const TovimbleSettings& settings, const SystemPromptInputs& inputs);

    // The instruction block of standard and complex turns.
    static QString fullInstructions(const QString& assistantName, AutomationMode automationMode,
                                    const QString& specialInstructions);
    // The two-sentence instruction block of trivial turns.
    static QString trivialInstructions(const QString& assistantName, const QString& specialInstructions);

    // "## MCP Connections": the running plug-ins and the services that could
    // be connected; empty when there are neither.
    static QString mcpSection(const PluginServiceSource& pluginManager);
    // "## Installed Custom Tools"; empty when none is installed.
    static QString customToolsSection(const CustomToolManager& customToolManager);
    // The codebase hint and the one mode section (debugging, data analysis,
    // code review, writing, deployment, financial calculation, project
    // kickoff, research) that the request calls for; possibly empty.
    static QString modeSections(const QString& userText, const PersonaManager* personaManager,
                                const CollaborationManager* collaborationManager, const QUuid& conversationID,
                                const IntelligentToolRouter* intelligentRouter);

    // The "<memory_context>" block the engine gives for the latest user
    // text of a non-trivial turn with enough words; nothing otherwise or
    // when the retrieval throws (logged). Safe on any thread the engine is.
    static std::optional<QString> retrieveMemories(const SystemPromptInputs& inputs);

    // The paragraph that opens the live-plan reminder.
    static QString planReminderInstructions();

    // Budgets of the collaboration block and the memory retrieval.
    static constexpr int kCollaborationTokens = 800;
    static constexpr int kComplexCollaborationTokens = 2000;
    static constexpr int kRetrievalTokens = 400;
    static constexpr int kRetrievalLimit = 5;
    static constexpr int kComplexRetrievalTokens = 1000;
    static constexpr int kComplexRetrievalLimit = 10;
    // Shorter user texts retrieve no memories.
    static constexpr int kRetrievalMinimumWords = 6;
    static constexpr int kCodebaseHintLimit = 5;
};
