/*
 * Ties the closed choices of the settings to the exact text they are stored as. Each table pairs
 * the cases of one enum with their spellings, and the macro lines hand each table over together
 * with the function names the header declares. The tables stay private to this file, so callers go
 * through those functions. Two hand-written helpers follow: one turns a slider position into a
 * level, the other judges a speech language code.
 */
#include "settings/SettingsEnumerations.h"

#include "core/EnumNames.h"
#include "core/Text.h"

#include <cmath>

namespace {

// A new case needs its row here, a larger size in this type, and the same size in the array that
// allAutomationModes returns in the header. Changing a spelling makes files already saved with the
// old one unreadable for this field.
constexpr std::array<EnumName<AutomationMode>, 2> kAutomationModeNames{{
    {AutomationMode::askFirst, "ask_first"},
    {AutomationMode::automate, "automate"},
}};

constexpr std::array<EnumName<SelfCritiqueMode>, 3> kSelfCritiqueModeNames{{
    {SelfCritiqueMode::off, "off"},
    {SelfCritiqueMode::askToContinue, "ask_to_continue"},
    {SelfCritiqueMode::autoContinue, "auto_continue"},
}};

constexpr std::array<EnumName<VerificationStrictness>, 3> kVerificationStrictnessNames{{
    {VerificationStrictness::off, "off"},
    {VerificationStrictness::warn, "warn"},
    {VerificationStrictness::enforce, "enforce"},
}};

constexpr std::array<EnumName<IndependenceLevel>, 3> kIndependenceLevelNames{{
    {IndependenceLevel::cautious, "cautious"},
    {IndependenceLevel::balanced, "balanced"},
    {IndependenceLevel::bold, "bold"},
}};

constexpr std::array<EnumName<GroundingMode>, 3> kGroundingModeNames{{
    {GroundingMode::off, "off"},
    {GroundingMode::postCheck, "post_check"},
    {GroundingMode::preSend, "pre_send"},
}};

constexpr std::array<EnumName<CompactionMode>, 3> kCompactionModeNames{{
    {CompactionMode::off, "off"},
    {CompactionMode::conservative, "conservative"},
    {CompactionMode::aggressive, "aggressive"},
}};

// These spellings are lowerCamelCase, unlike "ask_first" or "post_check" above. Bringing them in
// line would break saved files.
constexpr std::array<EnumName<MemoryUpdateMode>, 3> kMemoryUpdateModeNames{{
    {MemoryUpdateMode::llmExtract, "llmExtract"},
    {MemoryUpdateMode::hybrid, "hybrid"},
    {MemoryUpdateMode::toolOnly, "toolOnly"},
}};

constexpr std::array<EnumName<AgentNetworkPeerRole>, 3> kAgentNetworkPeerRoleNames{{
    {AgentNetworkPeerRole::client, "client"},
    {AgentNetworkPeerRole::collaborator, "collaborator"},
    {AgentNetworkPeerRole::observer, "observer"},
}};

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(AutomationMode, kAutomationModeNames, automationModeFromString, allAutomationModes)
TOVIMBLE_ENUM_NAME_FUNCTIONS(SelfCritiqueMode, kSelfCritiqueModeNames, selfCritiqueModeFromString, allSelfCritiqueModes)
TOVIMBLE_ENUM_NAME_FUNCTIONS(VerificationStrictness, kVerificationStrictnessNames, verificationStrictnessFromString, allVerificationStrictnesses)
TOVIMBLE_ENUM_NAME_FUNCTIONS(IndependenceLevel, kIndependenceLevelNames, independenceLevelFromString, allIndependenceLevels)
TOVIMBLE_ENUM_NAME_FUNCTIONS(GroundingMode, kGroundingModeNames, groundingModeFromString, allGroundingModes)
TOVIMBLE_ENUM_NAME_FUNCTIONS(CompactionMode, kCompactionModeNames, compactionModeFromString, allCompactionModes)
TOVIMBLE_ENUM_NAME_FUNCTIONS(MemoryUpdateMode, kMemoryUpdateModeNames, memoryUpdateModeFromString, allMemoryUpdateModes)
TOVIMBLE_ENUM_NAME_FUNCTIONS(AgentNetworkPeerRole, kAgentNetworkPeerRoleNames, agentNetworkPeerRoleFromString, allAgentNetworkPeerRoles)

IndependenceLevel independenceLevelFromSliderValue(double value)
{
    // 0.4 becomes 0, 0.5 becomes 1 and 1.5 becomes 2. Rounding first leaves whole numbers, so the
    // exact comparisons below are sound; -0.4 rounds to negative zero, which still equals 0 and
    // gives cautious.
    const double position = std::round(value);  // halves away from zero
    if (position == 0)
        return IndependenceLevel::cautious;
    if (position == 1)
        return IndependenceLevel::balanced;
    // Catches 2 and whatever else is neither 0 nor 1, NaN included, since NaN equals nothing.
    return IndependenceLevel::bold;
}

bool isSupportedSpeechLanguage(const QString& language)
{
    // Works on a copy, so " EN " passes as "en" while the caller's text keeps its blanks and
    // capitals. A regional code such as "en-US" does not match.
    const QString code = trimmedBlanks(language).toString().toLower();
    return code.isEmpty() || code == QLatin1String("en") || code == QLatin1String("zh");
}
