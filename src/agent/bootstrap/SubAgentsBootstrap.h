#pragma once

#include "agent/subagents/ChildSession.h"

#include <functional>

class LinuxBridge;
struct Conversation;

// Offers the child agents on the parent's router once per app start:
// "task" (a sub-agent), "wide_research" (research slots side by side) and
// "fast_mode". Their calls go back through the parent's router under the
// parent conversation, so its approval cards, an unattended turn's refusals
// and costs apply. Nothing is kept: the router holds the tools.
namespace SubAgentsBootstrap {

struct Collaborators {
    // The parent's router is services.parentRouter; required.
    ChildSessionServices services;
    LinuxBridge* linuxBridge = nullptr;  // may be absent: fast mode without the guest
    // The chat's open conversation, where the message holding a dispatching
    // call is looked up; absent (or returning null) without one.
    std::function<const Conversation*()> openConversation;
};

void build(const Collaborators& collaborators);

}  // namespace SubAgentsBootstrap
