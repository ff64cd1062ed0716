/*
 * Assembles the learning chain from collaborators the caller already owns and connects it to its
 * two sources of work. The parts are filled first and moved into the coordinator, which starts its
 * catalogue and health-check work from its constructor. The coordinator then joins the chat
 * service's delegates, which brings it finished turns, and the healer gets a callback, which
 * brings it calls that could not be healed. The returned bundle owns the coordinator; the service
 * and the healer hold only a plain pointer and a guarded one.
 */
#include "skills/learning/SelfLearningBootstrap.h"

#include "assistant/AssistantService.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "memory/BacktrackLessonsStore.h"
#include "memory/MemoryVectorStore.h"
#include "settings/TovimbleSettingsStore.h"
#include "skills/SkillAuthor.h"
#include "skills/SkillEngine.h"
#include "skills/SkillRetriever.h"
#include "skills/SkillStore.h"
#include "skills/SkillValidator.h"
#include "skills/healing/ToolCallHealer.h"
#include "skills/learning/SelfLearningCoordinator.h"
#include "skills/learning/SelfLearningTrigger.h"
#include "skills/learning/SkillEvolver.h"
#include "skills/learning/SkillHealthMonitor.h"
#include "skills/learning/SkillReflector.h"
#include "storage/AgentEventStore.h"

#include <QPointer>

// Defined here because destroying or moving the unique_ptr needs the complete
// SelfLearningCoordinator type, which the header only forward-declares.
SelfLearningBundle::SelfLearningBundle() = default;
SelfLearningBundle::~SelfLearningBundle() = default;
SelfLearningBundle::SelfLearningBundle(SelfLearningBundle&&) noexcept = default;
SelfLearningBundle& SelfLearningBundle::operator=(SelfLearningBundle&&) noexcept = default;

namespace SelfLearningBootstrap {

SelfLearningBundle build(const Collaborators& collaborators)
{
    SelfLearningBundle bundle;
    TovimbleSettingsStore* settings = collaborators.settingsStore;
    const std::shared_ptr<SkillAuthor>& author = collaborators.author;
    // An empty bundle means learning is off: no delegate is added and no healer callback is set.
    if (!settings || !author || !settings->settings().selfLearningEnabled)
        return bundle;
    SelfLearningCoordinator::Parts parts;
    const std::shared_ptr<MemoryVectorStore>& vectors = collaborators.vectorStore;
    QPointer<BacktrackLessonsStore> lessons(collaborators.lessons);
    parts.trigger = std::make_shared<SelfLearningTrigger>(*settings);
    parts.reflector = std::make_shared<SkillReflector>(author, collaborators.skillStore, vectors, *settings);
    parts.validator = collaborators.validator;
    parts.retriever = collaborators.retriever;
    parts.evolver = std::make_shared<SkillEvolver>(collaborators.skillStore, author, collaborators.validator, lessons,
                                                   collaborators.eventStore);
    parts.healthMonitor = std::make_shared<SkillHealthMonitor>(collaborators.skillStore, collaborators.eventStore);
    parts.skillStore = collaborators.skillStore;
    parts.skillEngine = collaborators.skillEngine;
    parts.lessonsStore = lessons;
    parts.vectorStore = vectors;
    bundle.coordinator = std::make_unique<SelfLearningCoordinator>(std::move(parts));
    if (AssistantService* service = collaborators.assistantService)
        service->delegates().add(bundle.coordinator.get());
    if (ToolCallHealer* healer = collaborators.healingExecutor) {
        // The healer may outlive the coordinator, so the callback holds a QPointer and does
        // nothing once that is null. Moving the bundle does not disturb it, since the coordinator
        // itself stays at the same address.
        const QPointer<SelfLearningCoordinator> learning(bundle.coordinator.get());
        healer->setSkillEvolver([learning](QUuid skillID, QString context, ToolCall call, QString output) {
            if (!learning)
                return;
            // The failed call becomes a one-entry record list, the form fixSkill takes. Its
            // arguments are not copied, so the record carries just the name, the output, the error
            // mark and the current time.
            ToolCallRecord record;
            record.toolName = call.name;
            record.output = output;
            record.isError = true;
            record.timestamp = QDateTime::currentDateTimeUtc();
            runDetached(learning->fixSkill(skillID, context, {record}), lcLearning,
                        QStringLiteral("SelfLearningCoordinator: fixing a skill"));
        });
    }
    return bundle;
}

}  // namespace SelfLearningBootstrap
