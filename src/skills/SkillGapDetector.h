#pragma once

#include <memory>

class AgentEventStore;
class AssistantToolRouter;
class MemoryGraphStore;

// What finding gaps in the skill set will look at: the event log, the
// memory graph and the tools on offer. It holds them and does nothing yet;
// the skill engine keeps the one the app builds beside the skill author.
class SkillGapDetector {
public:
    SkillGapDetector(std::shared_ptr<AgentEventStore> eventStore, std::shared_ptr<MemoryGraphStore> memoryGraph,
                     AssistantToolRouter* router)
        : eventStore(std::move(eventStore)), memoryGraph(std::move(memoryGraph)), router(router)
    {
    }

    std::shared_ptr<AgentEventStore> eventStore;
    std::shared_ptr<MemoryGraphStore> memoryGraph;
    AssistantToolRouter* router;
};
