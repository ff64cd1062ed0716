/*
 * Pairs nine VMAgentStatus values with their texts in one table, which the macro at the end takes
 * together with the names vmAgentStatusFromString and allVMAgentStatuses; a text changed here
 * changes the table for both.
 */
#include "vm/desktop/VMAgentState.h"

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

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(VMAgentStatus, kStatusNames, vmAgentStatusFromString, allVMAgentStatuses)
