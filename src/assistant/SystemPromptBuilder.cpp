/*
 * Assembles the system prompt's blocks from the settings and from whichever sources the inputs
 * provide. build() fills the blocks one by one; a source that is null or has nothing to say leaves
 * its block or section out. The turn's tier steers the work: a trivial turn stops after short
 * instructions, and a complex one selects the separate token budgets for collaboration and
 * retrieval. Text from outside sources is quoted or escaped at various points, so a new section
 * has to settle where its own text gets that treatment.
 */
#include "assistant/SystemPromptBuilder.h"

#include "assistant/CollaborationManager.h"
#include "assistant/LearnedPromptTexts.h"
#include "assistant/PersonaManager.h"
#include "assistant/SystemPromptSources.h"
#include "core/Logging.h"
#include "core/PromptQuoting.h"
#include "core/Text.h"
#include "settings/TovimbleSettings.h"
#include "tools/custom/CustomToolManager.h"

using namespace Qt::Literals::StringLiterals;

namespace {

bool isBlank(const std::optional<QString>& text)
{
    return !text || text->trimmed().isEmpty();
}

// The text, trimmed and quoted, between an opening and a closing tag on
// lines of their own; nothing for a blank text.
std::optional<QString> tagged(const std::optional<QString>& text, const QString& tag)
{
    if (isBlank(text))
        return std::nullopt;
    return PromptQuoting::block(tag, *text);
}

// No parts gives nullopt rather than an empty string, so the block counts as absent.
std::optional<QString> joinedOrNothing(const QStringList& parts)
{
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(u"\n\n"_s);
}

std::optional<QString> personaBlock(const SystemPromptInputs& inputs)
{
    const bool complex = inputs.tier == TurnComplexity::complex;
    // An active collaboration agent takes the persona's place.
    if (inputs.collaborationManager && inputs.collaborationManager->activeAgent(inputs.conversationID)) {
        // Returned as it comes: once an agent is active, the persona is not consulted, even if the
        // agent's block turns out empty.
        return inputs.collaborationManager->systemPromptBlock(
            inputs.conversationID, complex ? SystemPromptBuilder::kComplexCollaborationTokens : SystemPromptBuilder::kCollaborationTokens);
    }
    if (inputs.personaManager && inputs.personaManager->activePersona())
        return inputs.personaManager->promptBlock();
    return std::nullopt;
}

// Joins up to three sections in a fixed order: MCP services, custom tools, learned skills. The
// first two quote their own text, while the skills are quoted here.
std::optional<QString> toolCatalogBlock(const SystemPromptInputs& inputs)
{
    QStringList sections;
    if (inputs.pluginManager) {
        const QString mcp = SystemPromptBuilder::mcpSection(*inputs.pluginManager);
        if (!mcp.isEmpty())
            sections.append(mcp);
    }
    if (inputs.customToolManager) {
        const QString custom = SystemPromptBuilder::customToolsSection(*inputs.customToolManager);
        if (!custom.isEmpty())
            sections.append(custom);
    }
    if (inputs.learnedTexts) {
        const std::optional<QString> skills = inputs.learnedTexts->skillCatalog();
        if (!isBlank(skills))
            sections.append(PromptQuoting::quoted(*skills));
    }
    return joinedOrNothing(sections);
}

} // namespace

std::optional<QString> SystemPromptBuilder::retrieveMemories(const SystemPromptInputs& inputs)
{
    // The null tests come before the word count because it dereferences the user text. A message
    // with fewer words than the minimum is not searched for; one with exactly the minimum is.
    if (inputs.tier == TurnComplexity::trivial || !inputs.latestUserText || !inputs.retrievalEngine
        || countBlankSeparatedWords(*inputs.latestUserText) < SystemPromptBuilder::kRetrievalMinimumWords)
        return std::nullopt;
    const bool complex = inputs.tier == TurnComplexity::complex;
    // Retrieval is optional to the prompt: an exception is logged and the function returns
    // nothing, so build() carries on with the other blocks. The second handler takes what does not
    // derive from std::exception.
    try {
        return inputs.retrievalEngine->retrieveContext(
            *inputs.latestUserText,
            complex ? SystemPromptBuilder::kComplexRetrievalTokens : SystemPromptBuilder::kRetrievalTokens,
            complex ? SystemPromptBuilder::kComplexRetrievalLimit : SystemPromptBuilder::kRetrievalLimit);
    } catch (const std::exception& error) {
        qCWarning(lcAssistant, "SystemPromptBuilder: memory retrieval failed: %s", error.what());
    } catch (...) {
        qCWarning(lcAssistant, "SystemPromptBuilder: memory retrieval failed");
    }
    return std::nullopt;
}

namespace {

std::optional<QString> dynamicContextBlock(const SystemPromptInputs& inputs)
{
    QStringList parts;
    if (inputs.latestUserText) {
        // The mode sections depend on the latest user message, so without one they are skipped,
        // while the test baseline and the lessons can still appear.
        const QString modes = SystemPromptBuilder::modeSections(*inputs.latestUserText, inputs.personaManager,
                                                                inputs.collaborationManager, inputs.conversationID,
                                                                inputs.intelligentRouter);
        if (!modes.isEmpty())
            parts.append(modes);
    }
    if (inputs.testHarness) {
        const QString baseline = inputs.testHarness->promptSection();
        if (!baseline.isEmpty()) {
            // Just the baseline is quoted; the heading and the instructions around it are the
            // prompt's own words.
            parts.append(u"## Test Harness\n"_s + PromptQuoting::quoted(baseline)
                         + u"\nIf you add a new feature, write a failing test FIRST, then implement until it passes. "
                           u"After every code edit, the harness will diff against this baseline."_s);
        }
    }
    if (inputs.learnedTexts) {
        const std::optional<QString> lessons = inputs.learnedTexts->recentLessons();
        if (!isBlank(lessons))
            parts.append(u"## Recent Lessons (mistakes to avoid)\n"_s + PromptQuoting::quoted(*lessons));
    }
    return joinedOrNothing(parts);
}

std::optional<QString> planReminderBlock(const SystemPromptInputs& inputs)
{
    if (!inputs.planFileManager)
        return std::nullopt;
    const std::optional<QString> plan = inputs.planFileManager->planMarkdown();
    // An absent plan leaves the block out. A plan that is present but empty still yields the tags
    // and the instructions.
    if (!plan)
        return std::nullopt;
    // The plan alone is escaped, so that markup inside it is not taken for the closing tag of the
    // block; the tags and instructions stay as written.
    return u"<plan_reminder>\n"_s + SystemPromptBuilder::planReminderInstructions() + u"\n\n"_s
           + PromptQuoting::escapedMarkup(*plan) + u"\n</plan_reminder>"_s;
}

} // namespace

SystemPromptBlocks SystemPromptBuilder::build(const TovimbleSettings& settings, const SystemPromptInputs& inputs)
{
    SystemPromptBlocks blocks;
    // A greeting or acknowledgement gets the short instructions and nothing
    // else, whatever the services hold.
    if (inputs.tier == TurnComplexity::trivial) {
        blocks.baseInstructions = trivialInstructions(settings.assistantName, settings.specialInstructions);
        // The optional blocks are still unset here, so the prompt consists of the base
        // instructions alone and no source has been asked.
        return blocks;
    }
    blocks.baseInstructions =
        fullInstructions(settings.assistantName, settings.automationMode, settings.specialInstructions);
    blocks.persona = personaBlock(inputs);
    blocks.toolCatalog = toolCatalogBlock(inputs);
    blocks.soul = tagged(inputs.soul, u"agent_soul"_s);
    blocks.memories = tagged(inputs.memories, u"user_memories"_s);
    // Memories the caller has already retrieved are used as given, and the search runs just when
    // there are none. A caller can therefore run retrieveMemories() ahead of time and pass in its
    // result.
    blocks.retrievedMemories = inputs.retrievedMemories ? inputs.retrievedMemories : retrieveMemories(inputs);
    blocks.dynamicContext = dynamicContextBlock(inputs);
    blocks.planReminder = planReminderBlock(inputs);
    return blocks;
}

QString SystemPromptBuilder::mcpSection(const PluginServiceSource& pluginManager)
{
    const QList<ConnectedServiceSummary> connected = pluginManager.connectedServiceSummaries();
    const QList<UnconnectedServiceSummary> available = pluginManager.unconnectedServices();
    // The empty string tells toolCatalogBlock() to leave the section out, heading included.
    if (connected.isEmpty() && available.isEmpty())
        return QString();
    QString section = u"## MCP Connections\n"_s;
    if (!connected.isEmpty()) {
        section += u"Connected:\n"_s;
        for (const ConnectedServiceSummary& service : connected) {
            // Connected services show a count instead of tool names: a service "Mail" with three
            // tools reads "- Mail: 3 tools available".
            section += u"- "_s + PromptQuoting::quoted(service.name) + u": "_s + QString::number(service.toolNames.size())
                       + u" tools available\n"_s;
        }
    }
    if (!available.isEmpty()) {
        section += u"Available (not connected):\n"_s;
        for (const UnconnectedServiceSummary& service : available)
            section += u"- "_s + PromptQuoting::quoted(service.name) + u" ("_s + PromptQuoting::quoted(service.id)
                       + u"): "_s + PromptQuoting::quoted(service.summary) + u'\n';
        section += u"Use request_mcp_connection to ask the user to connect a service.\n"_s;
    }
    return section;
}

QString SystemPromptBuilder::customToolsSection(const CustomToolManager& customToolManager)
{
    const QList<CustomToolManifest>& manifests = customToolManager.manifests();
    if (manifests.isEmpty())
        return QString();
    QStringList lines{u"## Installed Custom Tools"_s};
    for (const CustomToolManifest& manifest : manifests) {
        QStringList actions;
        for (const CustomToolAction& action : manifest.tools)
            actions.append(action.name);
        // The line is put together first and quoted as a whole, so the manifest's name,
        // description, id and action names are all covered. For the id "git" with the actions
        // "log" and "diff" it ends in "Call as custom__git__{log/diff}."; the braces list the
        // choices for the last part of the name.
        lines.append(PromptQuoting::quoted(u"- "_s + manifest.name + u": "_s + manifest.description
                                           + u" Call as custom__"_s + manifest.id + u"__{"_s + actions.join(u'/')
                                           + u"}."_s));
    }
    return lines.join(u'\n');
}
