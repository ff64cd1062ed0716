#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <optional>

// The small closed vocabularies of the settings and profile records. Each
// stores as its raw-value text; note the mix of snake_case ("ask_first") and
// lowerCamelCase ("llmExtract"): files depend on these exact spellings.

enum class AutomationMode { askFirst, automate };
enum class SelfCritiqueMode { off, askToContinue, autoContinue };
enum class VerificationStrictness { off, warn, enforce };
enum class IndependenceLevel { cautious, balanced, bold };
enum class GroundingMode { off, postCheck, preSend };
enum class CompactionMode { off, conservative, aggressive };
enum class MemoryUpdateMode { llmExtract, hybrid, toolOnly };
enum class AgentNetworkPeerRole { client, collaborator, observer };

QString toString(AutomationMode value);
QString toString(SelfCritiqueMode value);
QString toString(VerificationStrictness value);
QString toString(IndependenceLevel value);
QString toString(GroundingMode value);
QString toString(CompactionMode value);
QString toString(MemoryUpdateMode value);
QString toString(AgentNetworkPeerRole value);

// Exact raw values only; nothing for any other text.
std::optional<AutomationMode> automationModeFromString(QStringView text);
std::optional<SelfCritiqueMode> selfCritiqueModeFromString(QStringView text);
std::optional<VerificationStrictness> verificationStrictnessFromString(QStringView text);
std::optional<IndependenceLevel> independenceLevelFromString(QStringView text);
std::optional<GroundingMode> groundingModeFromString(QStringView text);
std::optional<CompactionMode> compactionModeFromString(QStringView text);
std::optional<MemoryUpdateMode> memoryUpdateModeFromString(QStringView text);
std::optional<AgentNetworkPeerRole> agentNetworkPeerRoleFromString(QStringView text);

// Every case in declaration order, for pickers.
const std::array<AutomationMode, 2>& allAutomationModes();
const std::array<SelfCritiqueMode, 3>& allSelfCritiqueModes();
const std::array<VerificationStrictness, 3>& allVerificationStrictnesses();
const std::array<IndependenceLevel, 3>& allIndependenceLevels();
const std::array<GroundingMode, 3>& allGroundingModes();
const std::array<CompactionMode, 3>& allCompactionModes();
const std::array<MemoryUpdateMode, 3>& allMemoryUpdateModes();
const std::array<AgentNetworkPeerRole, 3>& allAgentNetworkPeerRoles();

// The settings window's three-position slider: rounds to the nearest whole
// number (halves away from zero); 0 is cautious, 1 balanced, anything else
// bold.
IndependenceLevel independenceLevelFromSliderValue(double value);

// The speech recognizer's languages: true for "en", "zh" or empty
// (automatic), after lowercasing and stripping blanks (spaces of any width
// and tabs, not line breaks) at both ends.
bool isSupportedSpeechLanguage(const QString& language);
