/*
 * Holds the text names of the agent statuses and activity kinds and builds from them the
 * conversions between value and text that the header declares. Each table feeds one macro line, so
 * a new case needs an entry here and a larger count both here and in the header.
 */
#include "assistant/VMAgentState.h"

#include "core/EnumNames.h"

namespace {

constexpr std::array<EnumName<VMAgentStatus>, 9> kStatusNames{{
    {VMAgentStatus::idle, "idle"},
    {VMAgentStatus::thinking, "thinking"},
    {VMAgentStatus::writing, "writing"},
    {VMAgentStatus::searching, "searching"},
    {VMAgentStatus::reading, "reading"},
    {VMAgentStatus::working, "working"},
    {VMAgentStatus::done, "done"},
    {VMAgentStatus::error, "error"},
    {VMAgentStatus::waitingApproval, "waitingApproval"},
}};

constexpr std::array<EnumName<VMActivityKind>, 11> kActivityKindNames{{
    {VMActivityKind::appOpened, "appOpened"},
    {VMActivityKind::appClosed, "appClosed"},
    {VMActivityKind::fileCreated, "fileCreated"},
    {VMActivityKind::fileModified, "fileModified"},
    {VMActivityKind::fileDeleted, "fileDeleted"},
    {VMActivityKind::toolCalled, "toolCalled"},
    {VMActivityKind::toolResult, "toolResult"},
    {VMActivityKind::userAction, "userAction"},
    {VMActivityKind::agentAction, "agentAction"},
    {VMActivityKind::notification, "notification"},
    {VMActivityKind::error, "error"},
}};

} // namespace

// Placed outside the unnamed namespace, because the header declares these functions for other
// files to call.
TOVIMBLE_ENUM_NAME_FUNCTIONS(VMAgentStatus, kStatusNames, vmAgentStatusFromString, allVMAgentStatuses)
TOVIMBLE_ENUM_NAME_FUNCTIONS(VMActivityKind, kActivityKindNames, vmActivityKindFromString, allVMActivityKinds)
