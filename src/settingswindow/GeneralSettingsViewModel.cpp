/*
 * Presents the settings record to a page as plain values and turns the page's edits back into
 * changes of that record. Getters read the record afresh and keep no copy, so there is nothing
 * here to fall out of step with the store. Setters that take a number check or clamp it first,
 * then hand a small edit to editSettings. Choices travel as integer positions in the allXxx()
 * lists, converted by settingsCaseIndex and settingsCaseAt. The text tables below rely on that
 * same order, and the store's own signal brings every edit back to the page.
 */
#include "settingswindow/GeneralSettingsViewModel.h"

#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/SettingsOptions.h"

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// Rows follow the order of allAutomationModes(). The index picked on the page is looked up in that
// list, not here, so swapping rows in one place only would store a different mode than the one
// read by the user.
constexpr std::array<SettingsOptionText, 2> kAutomationTexts{{
    {"Ask me first", ""},
    {"Just do it", ""},
}};

constexpr std::array<SettingsOptionText, 3> kSelfCritiqueTexts{{
    {"Off", "Don't self-rate responses."},
    {"Ask me before refining", "Rate each response; if it's weak, ask whether to keep improving."},
    {"Refine automatically", "Rate each response; quietly keep improving until it's good."},
}};

// independenceName and independenceDescription index this array directly, without a bounds check,
// so it needs a row for each entry of allIndependenceLevels(), in the same order.
constexpr std::array<SettingsOptionText, 3> kIndependenceTexts{{
    {"Cautious", "Ask whenever there's a meaningful choice."},
    {"Balanced", "Ask only when the answer changes the outcome."},
    {"Bold", "Make assumptions and proceed; only ask if blocked."},
}};

// groundingDescription indexes this table by the current mode, so a new grounding mode needs its
// row here too.
constexpr std::array<SettingsOptionText, 3> kGroundingTexts{{
    {"Off", "No grounding checks. Fastest, but the agent can fabricate file paths, line numbers, command outputs, "
            "and URLs."},
    {"Post-check", "After each reply, extract factual claims and verify them. Failed claims are appended as a "
                   "correction note. Verified replies show a green ✓ pill."},
    {"Pre-send", "Same as post-check, but the message text is rewritten with the correction before showing it. Adds "
                 "latency for one extra LLM call per turn."},
}};

}  // namespace

GeneralSettingsViewModel::GeneralSettingsViewModel(TovimbleSettingsStore& store, QObject* parent)
    : QObject(parent), m_store(store)
{
    // The setters emit nothing themselves; the page hears of an edit, whether made here or
    // elsewhere, through this connection.
    connect(&m_store, &TovimbleSettingsStore::settingsChanged, this, &GeneralSettingsViewModel::changed);
}

const TovimbleSettings& GeneralSettingsViewModel::settings() const
{
    return m_store.settings();
}

QString GeneralSettingsViewModel::assistantName() const
{
    return settings().assistantName;
}

void GeneralSettingsViewModel::setAssistantName(const QString& name)
{
    m_store.editSettings([&](TovimbleSettings& s) { s.assistantName = name; });
}

QString GeneralSettingsViewModel::specialInstructions() const
{
    return settings().specialInstructions;
}

void GeneralSettingsViewModel::setSpecialInstructions(const QString& text)
{
    m_store.editSettings([&](TovimbleSettings& s) { s.specialInstructions = text; });
}

int GeneralSettingsViewModel::automationMode() const
{
    return settingsCaseIndex(allAutomationModes(), settings().automationMode);
}

// An index without a matching case gives an empty result, and the record is left untouched.
void GeneralSettingsViewModel::setAutomationMode(int index)
{
    if (const auto mode = settingsCaseAt(allAutomationModes(), index))
        m_store.editSettings([&](TovimbleSettings& s) { s.automationMode = *mode; });
}

int GeneralSettingsViewModel::selfCritiqueMode() const
{
    return settingsCaseIndex(allSelfCritiqueModes(), settings().selfCritiqueMode);
}

void GeneralSettingsViewModel::setSelfCritiqueMode(int index)
{
    if (const auto mode = settingsCaseAt(allSelfCritiqueModes(), index))
        m_store.editSettings([&](TovimbleSettings& s) { s.selfCritiqueMode = *mode; });
}

int GeneralSettingsViewModel::maxCritiqueIterations() const
{
    // Clamped as a 64-bit number before the narrowing to int, so a stored value too large for int
    // reads as 5 instead of wrapping; -2 reads as 0.
    return int(std::clamp<qint64>(settings().maxCritiqueIterations, 0, 5));
}

void GeneralSettingsViewModel::setMaxCritiqueIterations(int value)
{
    m_store.editSettings([&](TovimbleSettings& s) { s.maxCritiqueIterations = std::clamp(value, 0, 5); });
}

QString GeneralSettingsViewModel::maxCritiqueIterationsLabel() const
{
    return u"Max refinement iterations: %1"_s.arg(settings().maxCritiqueIterations);
}

double GeneralSettingsViewModel::critiquePassThreshold() const
{
    return settings().critiquePassThreshold;
}

// Doubling, rounding and halving snaps the value to the nearest half, and the clamp then keeps it
// within 0 to 10: 7.3 becomes 14.6, 15, then 7.5, while 12 ends as 10.
void GeneralSettingsViewModel::setCritiquePassThreshold(double value)
{
    // NaN would pass through both the rounding and the clamp and land in the record; infinities
    // are ignored as well, not clamped.
    if (!std::isfinite(value))
        return;
    // The slider's steps are halves.
    const double stepped = std::clamp(std::round(value * 2.0) / 2.0, 0.0, 10.0);
    m_store.editSettings([&](TovimbleSettings& s) { s.critiquePassThreshold = stepped; });
}

QString GeneralSettingsViewModel::critiquePassThresholdText() const
{
    // One decimal is enough for half steps: 7 shows as "7.0" and 7.5 as "7.5".
    return QString::asprintf("%.1f", settings().critiquePassThreshold);
}

double GeneralSettingsViewModel::independenceSliderValue() const
{
    // The level's list position, widened to double because the slider works in doubles.
    return double(settingsCaseIndex(allIndependenceLevels(), settings().independenceLevel));
}

void GeneralSettingsViewModel::setIndependenceSliderValue(double value)
{
    if (!std::isfinite(value))
        return;
    // The slider may stop between levels; once converted, it reads back as the whole number of the
    // level chosen.
    const IndependenceLevel level = independenceLevelFromSliderValue(value);
    m_store.editSettings([&](TovimbleSettings& s) { s.independenceLevel = level; });
}

QString GeneralSettingsViewModel::independenceName() const
{
    // The slider value read here comes from an integer index, so the cast back loses nothing.
    return QString::fromUtf8(kIndependenceTexts[std::size_t(independenceSliderValue())].label);
}

QString GeneralSettingsViewModel::independenceDescription() const
{
    return QString::fromUtf8(kIndependenceTexts[std::size_t(independenceSliderValue())].description);
}

QString GeneralSettingsViewModel::askRateText() const
{
    const TovimbleSettings& s = settings();
    // Without a counted turn there is no rate, and the division below would be by zero.
    if (s.clarificationTurnsTotal < 1)
        return u"—"_s;
    // Both counts are converted first, since integer division would give 0 for any rate below one:
    // 1 ask in 4 turns gives "25%".
    return QString::asprintf("%.0f%%", double(s.clarificationAsksTotal) / double(s.clarificationTurnsTotal) * 100.0);
}

QString GeneralSettingsViewModel::suppressedText() const
{
    // Turns in which no question was asked: 8 turns with 3 asks give "5".
    return QString::number(settings().clarificationTurnsTotal - settings().clarificationAsksTotal);
}

QString GeneralSettingsViewModel::totalTurnsText() const
{
    return QString::number(settings().clarificationTurnsTotal);
}

int GeneralSettingsViewModel::groundingMode() const
{
    return settingsCaseIndex(allGroundingModes(), settings().groundingMode);
}

void GeneralSettingsViewModel::setGroundingMode(int index)
{
    if (const auto mode = settingsCaseAt(allGroundingModes(), index))
        m_store.editSettings([&](TovimbleSettings& s) { s.groundingMode = *mode; });
}

QString GeneralSettingsViewModel::groundingDescription() const
{
    return QString::fromUtf8(kGroundingTexts[std::size_t(groundingMode())].description);
}

QVariantList GeneralSettingsViewModel::automationOptions()
{
    return settingsOptionList(kAutomationTexts);
}

QVariantList GeneralSettingsViewModel::selfCritiqueOptions()
{
    return settingsOptionList(kSelfCritiqueTexts);
}

QVariantList GeneralSettingsViewModel::groundingOptions()
{
    return settingsOptionList(kGroundingTexts);
}
