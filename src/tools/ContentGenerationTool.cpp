/*
 * Turns a writing request into a system prompt and has the user's model answer it. Both tools
 * share one execute: it checks the prompt, picks the system text and failure prefix by tool name,
 * then hands over to writeWithModel for the single model call. The prompt builders are static and
 * depend only on their arguments.
 */
#include "tools/ContentGenerationTool.h"

#include "core/RedactedPreview.h"
#include "core/Text.h"

#include <QElapsedTimer>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// These names are used for advertising the tools, for labels and for dispatch in execute, so all
// three stay in step when one is changed here.
const QString kContentGenerate = u"content_generate"_s;
const QString kContentDraftVariants = u"content_draft_variants"_s;

// Matching is exact and case-sensitive. "custom" has no branch of its own and gets the general
// sentence at the end, as does a value outside the schema's list. The sentences carry no trailing
// space, because buildSystemPrompt continues with " Tone: ".
QString contentFormatSentence(const QString& format)
{
    if (format == "email"_L1)
        return u"Write a well-structured email. Include subject line."_s;
    if (format == "report"_L1)
        return u"Write a professional report with clear sections and headings."_s;
    if (format == "blog_post"_L1)
        return u"Write an engaging blog post with an introduction, body, and conclusion."_s;
    if (format == "marketing_copy"_L1)
        return u"Write compelling marketing copy that drives action."_s;
    if (format == "documentation"_L1)
        return u"Write clear technical documentation with examples."_s;
    if (format == "summary"_L1)
        return u"Write a concise summary capturing all key points."_s;
    if (format == "letter"_L1)
        return u"Write a properly formatted letter."_s;
    if (format == "social_media"_L1)
        return u"Write engaging social media content. Keep it punchy."_s;
    return u"Write content in the most appropriate format for the request."_s;
}

// Each sentence starts with a space because it is appended straight after the full stop that
// follows the tone. "medium" and unlisted values share the last one.
QString contentLengthSentence(const QString& length)
{
    if (length == "short"_L1)
        return u" Keep it concise (1-3 paragraphs)."_s;
    if (length == "long"_L1)
        return u" Be thorough and detailed (5+ paragraphs or sections)."_s;
    return u" Use appropriate length (3-5 paragraphs)."_s;
}

} // namespace

ContentGenerationTool::ContentGenerationTool(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                                             ProviderCredentials credentials, APIGateway* gateway)
    : ModelWritingTool(settingsStore, session, std::move(credentials), gateway)
{
}

QStringList ContentGenerationTool::providedToolNames() const
{
    return {kContentGenerate, kContentDraftVariants};
}

// Only the prompt is required in either schema; execute fills in the rest. The format and length
// values listed here are the strings that the sentence helpers compare against, so a new value
// needs a branch there too or it gets the general wording.
QList<QJsonObject> ContentGenerationTool::toolDefinitions(ToolDefinitionFormat format) const
{
    const QJsonObject generate{
        {"prompt"_L1, schemaProperty("string", "What to write. Be specific about topic, audience, and purpose.")},
        {"format"_L1, schemaProperty("string", "Output format.",
                                      {u"email"_s, u"report"_s, u"blog_post"_s, u"marketing_copy"_s,
                                       u"documentation"_s, u"summary"_s, u"letter"_s, u"social_media"_s,
                                       u"custom"_s})},
        {"tone"_L1, schemaProperty("string", "Writing tone.",
                                    {u"professional"_s, u"casual"_s, u"formal"_s, u"friendly"_s, u"technical"_s,
                                     u"persuasive"_s, u"neutral"_s})},
        {"length"_L1, schemaProperty("string", "Target length.", {u"short"_s, u"medium"_s, u"long"_s})},
        {"additional_instructions"_L1,
         schemaProperty("string", "Extra constraints: style notes, keywords to include, sections to cover, etc.")},
    };
    const QJsonObject variants{
        {"prompt"_L1, schemaProperty("string", "What to write.")},
        {"num_variants"_L1, schemaProperty("integer", "Number of variants to produce (2-4). Default: 2.")},
        {"variation_axis"_L1, schemaProperty("string", "What to vary between drafts.",
                                              {u"tone"_s, u"angle"_s, u"length"_s, u"audience"_s})},
    };
    return {
        toolDefinition(format, kContentGenerate,
                       u"Generate written content: emails, reports, blog posts, documentation, marketing copy, social "
                       u"media posts, or any custom format. Adapts tone, length, and style."_s,
                       objectSchema(generate, {u"prompt"_s})),
        toolDefinition(format, kContentDraftVariants,
                       u"Generate multiple draft variants of the same content with different angles, tones, or "
                       u"lengths for comparison. Useful for A/B testing or exploring approaches."_s,
                       objectSchema(variants, {u"prompt"_s})),
    };
}

// A label is made even for a call that execute would refuse: the word "content" stands in for a
// missing prompt or format, and an unknown tool shows its bare name. The prompt passes through
// RedactedPreview with a limit of 50 before it is shown.
QString ContentGenerationTool::displayLabel(const ToolCall& call) const
{
    const QString prompt = textMember(call.arguments, u"prompt"_s).value_or(u"content"_s);
    const QString shown = RedactedPreview::prefix(prompt, 50) + u"..."_s;
    if (call.name == kContentGenerate)
        return u"Generate "_s + textMember(call.arguments, u"format"_s).value_or(u"content"_s) + u": "_s + shown;
    if (call.name == kContentDraftVariants)
        return u"Draft variants: "_s + shown;
    return call.name;
}

// Joins role, format, tone, length and extra instructions in that order. For "email", "friendly"
// and "short" the part after the role reads: Write a well-structured email. Include subject line.
// Tone: friendly. Keep it concise (1-3 paragraphs). The tone is inserted as given, without a
// lookup.
QString ContentGenerationTool::buildSystemPrompt(const QString& format, const QString& tone, const QString& length,
                                                 const std::optional<QString>& additionalInstructions)
{
    QString prompt = u"You are a professional content writer. "_s + contentFormatSentence(format) + u" Tone: "_s
        + tone + u'.' + contentLengthSentence(length);
    if (additionalInstructions && !additionalInstructions->isEmpty())
        prompt += u" Additional instructions: "_s + *additionalInstructions;
    return prompt;
}

// Spells out the markers for two variants and leaves the model to continue the pattern for more.
// The reply is not split at these markers; it goes back as one text.
QString ContentGenerationTool::variantsSystemPrompt(qint64 count, const QString& axis)
{
    return u"You are a content creation assistant. Generate exactly "_s + QString::number(count)
        + u" distinct variants of the requested content.\nEach variant should differ in "_s + axis
        + u".\n\nFormat your response as:\n\n--- VARIANT 1 ---\n[content]\n\n--- VARIANT 2 ---\n[content]\n\n"
          u"And so on. Each variant should be complete and standalone."_s;
}

QCoro::Task<AgentToolOutput> ContentGenerationTool::execute(AgentToolInput input, CancelToken cancel)
{
    // Started before the checks, so that refused calls report a duration as well.
    QElapsedTimer started;
    started.start();
    const QString version = toolVersion();
    const std::optional<QString> prompt = textMember(input.parameters, u"prompt"_s);
    // Checked before the tool name, so an unknown tool without a prompt reports the missing
    // prompt.
    if (!prompt || prompt->isEmpty()) {
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Missing required parameter: 'prompt'"_s),
                                          started, version);
    }
    // The reference stays valid across the wait because input is a by-value parameter and lives in
    // the coroutine's frame.
    const ToolValueObject& parameters = input.parameters;
    QString systemText;
    QString failurePrefix;
    if (input.toolName == kContentGenerate) {
        systemText = buildSystemPrompt(textMember(parameters, u"format"_s).value_or(u"custom"_s),
                                       textMember(parameters, u"tone"_s).value_or(u"professional"_s),
                                       textMember(parameters, u"length"_s).value_or(u"medium"_s),
                                       textMember(parameters, u"additional_instructions"_s));
        failurePrefix = u"Content generation failed: "_s;
    } else if (input.toolName == kContentDraftVariants) {
        // Two drafts unless the caller sends a real number; the text "3" is not of the number kind
        // and leaves this at 2.
        qint64 count = 2;
        const auto requested = parameters.constFind(u"num_variants"_s);
        if (requested != parameters.constEnd() && requested->kind() == ToolValue::Kind::number) {
            // Numbers beyond 64 bits ask for the most or, below zero, the fewest.
            const double value = requested->numberPayload();
            // Large values are settled by comparing doubles, with no integer conversion: 7 becomes
            // 4.
            count = value >= 4 ? 4 : requested->intValue().value_or(0);
        }
        count = std::min<qint64>(count, 4);
        systemText = variantsSystemPrompt(count, textMember(parameters, u"variation_axis"_s).value_or(u"angle"_s));
        failurePrefix = u"Variant generation failed: "_s;
    } else {
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Unknown tool: "_s + input.toolName), started,
                                          version);
    }

    // Both tools get the same limit of 4096 tokens, so several variants have to share what a
    // single piece may use alone. The timer is passed on as well, so the reported duration covers
    // the checks above and the model call.
    QCoro::Task<AgentToolOutput> writing =
        writeWithModel(systemText, *prompt, 4096, failurePrefix, started, input.context.conversationID,
                       std::move(cancel));
    co_return co_await writing;
}
