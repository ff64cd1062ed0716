#pragma once

#include <memory>

class AgentEventStore;
class AssistantService;
class BacktrackLessonsStore;
class MemoryVectorStore;
class SelfLearningCoordinator;
class SkillAuthor;
class SkillEngine;
class SkillRetriever;
class SkillStore;
class SkillValidator;
class ToolCallHealer;
class TovimbleSettingsStore;

// What the self-learning bootstrap builds: the chain that turns finished
// turns into skills and mends failing ones, or nothing when self-learning
// is off.
struct SelfLearningBundle {
    SelfLearningBundle();
    ~SelfLearningBundle();
    SelfLearningBundle(SelfLearningBundle&&) noexcept;
    SelfLearningBundle& operator=(SelfLearningBundle&&) noexcept;

    // On the chat service's delegate list.
    std::unique_ptr<SelfLearningCoordinator> coordinator;
};

// Builds the self-learning chain once per app start, only when the setting
// is on at that moment (it is read once): finished turns become skills,
// failing skills are mended at the health check, after a failed turn that
// used them, and when healing a call gives up.
namespace SelfLearningBootstrap {

struct Collaborators {
    TovimbleSettingsStore* settingsStore = nullptr;  // nothing without it
    std::shared_ptr<SkillAuthor> author;             // nothing without it
    std::shared_ptr<SkillStore> skillStore;
    std::shared_ptr<SkillEngine> skillEngine;         // may be absent
    std::shared_ptr<SkillRetriever> retriever;
    std::shared_ptr<SkillValidator> validator;
    std::shared_ptr<MemoryVectorStore> vectorStore;   // may be absent
    BacktrackLessonsStore* lessons = nullptr;         // may be absent
    std::shared_ptr<AgentEventStore> eventStore;      // may be absent
    AssistantService* assistantService = nullptr;     // the chat's, may be absent
    ToolCallHealer* healingExecutor = nullptr;        // may be absent
};

SelfLearningBundle build(const Collaborators& collaborators);

}  // namespace SelfLearningBootstrap
