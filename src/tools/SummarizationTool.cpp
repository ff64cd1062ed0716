/*
 * Turns a text and a few style choices into one model request for a summary. The instructions are
 * assembled from fixed sentences into the system text, while the source itself travels in the user
 * message. execute checks the content, applies the defaults and leaves the call and its failure
 * handling to writeWithModel.
 */
#include "tools/SummarizationTool.h"

#include <QElapsedTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

// Matching is exact, and an unlisted format gets the general sentence at the end. A missing format
// does not end up there, since execute replaces it with "bullet_points" first. Each sentence ends
// in a space so that the next part can follow directly.
QString summaryFormatSentence(const QString& format)
{
    if (format == "executive_summary"_L1)
        return u"Write a professional executive summary. Lead with the most important finding or conclusion, then "
               u"supporting points. "_s;
    if (format == "bullet_points"_L1)
        return u"Produce a bullet-point summary. Each bullet should be a complete, self-contained point. Use "
               u"sub-bullets only for critical details. "_s;
    if (format == "one_liner"_L1)
        return u"Write a single-sentence summary that captures the essential point. Be direct and specific. "_s;
    if (format == "detailed_brief"_L1)
        return u"Write a detailed brief that covers all significant points with context. Use section headings if "
               u"the content spans multiple topics. "_s;
    if (format == "key_takeaways"_L1)
        return u"Extract the key takeaways: what the reader most needs to know or act on. Number each takeaway. "_s;
    return u"Summarize the content in the most appropriate format. "_s;
}

// "document", the default, has no branch and is served by the last line, together with any
// unlisted source type. The trailing spaces matter here too, because the format sentence comes
// next.
QString summarySourceSentence(const QString& sourceType)
{
    if (sourceType == "email"_L1)
        return u"The source is an email or email thread. "_s;
    if (sourceType == "meeting_transcript"_L1)
        return u"The source is a meeting transcript. Pay attention to decisions, action items, and key discussion "
               u"points. "_s;
    if (sourceType == "web_page"_L1)
        return u"The source is a web page. Focus on the main content, not navigation or ads. "_s;
    if (sourceType == "chat_thread"_L1)
        return u"The source is a chat/messaging thread. Capture the key discussion and any decisions. "_s;
    if (sourceType == "code"_L1)
        return u"The source is source code. Focus on what the code does, key patterns, and important functions. "_s;
    if (sourceType == "article"_L1)
        return u"The source is an article. Capture the thesis, key arguments, and conclusions. "_s;
    return u"The source is a document. "_s;
}

} // namespace

SummarizationTool::SummarizationTool(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                                     ProviderCredentials credentials, APIGateway* gateway)
    : ModelWritingTool(settingsStore, session, std::move(credentials), gateway)
{
}

// Only the content is required. The format and source type lists repeat the strings compared in
// the two helpers above, so both places must change together. max_length is free text such as '3
// sentences', which is why it has no list of values.
QList<QJsonObject> SummarizationTool::toolDefinitions(ToolDefinitionFormat format) const
{
    const QJsonObject properties{
        {"content"_L1, schemaProperty("string", "The text content to summarize.")},
        {"format"_L1, schemaProperty("string", "Summary format.", {u"executive_summary"_s, u"bullet_points"_s, u"one_liner"_s,
                                                          u"detailed_brief"_s, u"key_takeaways"_s})},
        {"max_length"_L1, schemaProperty("string", "Target length constraint: '1 sentence', '3 sentences', '1 paragraph', "
                                          "'5 bullet points', etc.")},
        {"focus"_L1, schemaProperty("string", "Optional focus area: what aspects to prioritize in the summary (e.g., "
                                     "'financial data', 'action items', 'technical details').")},
        {"source_type"_L1,
         schemaProperty("string", "Type of source content for better summarization.",
                         {u"document"_s, u"email"_s, u"meeting_transcript"_s, u"web_page"_s, u"chat_thread"_s,
                          u"code"_s, u"article"_s})},
    };
    return {toolDefinition(format, u"summarize"_s,
                           u"Summarize long content into a concise format. Supports: executive summaries, bullet "
                           u"points, one-liners, detailed briefs, key takeaways. Works on documents, emails, "
                           u"transcripts, web pages, chat threads, and code."_s,
                           objectSchema(properties, {u"content"_s}))};
}

QString SummarizationTool::displayLabel(const ToolCall& call) const
{
    // Counts UTF-16 code units, not visible characters, so one emoji outside the basic plane adds
    // 2. Missing content counts as 0.
    const qsizetype length = textMember(call.arguments, u"content"_s).value_or(QString()).size();
    return u"Summarize "_s + QString::number(length) + u" chars as "_s
        + textMember(call.arguments, u"format"_s).value_or(u"summary"_s);
}

// Puts the source sentence before the format sentence, then the optional limits, and closes with
// the rule on faithfulness. With "email", "one_liner", a length of "1 sentence" and no focus, the
// prompt names the email source, asks for a single sentence, adds "Target length: 1 sentence. "
// and goes straight to the closing rule.
QString SummarizationTool::systemPrompt(const QString& format, const std::optional<QString>& maxLength,
                                        const std::optional<QString>& focus, const QString& sourceType)
{
    QString prompt = u"You are a precise summarization assistant. "_s + summarySourceSentence(sourceType)
        + summaryFormatSentence(format);
    // An empty string is treated like an absent one, which keeps a bare "Target length: . " out of
    // the prompt. The length is only a request to the model; nothing here measures the reply.
    if (maxLength && !maxLength->isEmpty())
        prompt += u"Target length: "_s + *maxLength + u". "_s;
    if (focus && !focus->isEmpty())
        prompt += u"Focus especially on: "_s + *focus + u". "_s;
    return prompt + u"Be faithful to the source. Do not add information not present in the original."_s;
}

// Does not look at input.toolName, since this class offers a single tool.
QCoro::Task<AgentToolOutput> SummarizationTool::execute(AgentToolInput input, CancelToken cancel)
{
    QElapsedTimer started;
    started.start();
    const QString version = toolVersion();
    const std::optional<QString> content = textMember(input.parameters, u"content"_s);
    // An empty text is refused as permanent before any model call is made, because repeating the
    // same call could not succeed.
    if (!content || content->isEmpty()) {
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Missing required parameter: 'content'"_s),
                                          started, version);
    }
    // The defaults are applied here and not in systemPrompt, so other callers of that function
    // must pass a format and a source type themselves. Length and focus have no default and are
    // passed on as optionals.
    const QString prompt = systemPrompt(textMember(input.parameters, u"format"_s).value_or(u"bullet_points"_s),
                                        textMember(input.parameters, u"max_length"_s),
                                        textMember(input.parameters, u"focus"_s),
                                        textMember(input.parameters, u"source_type"_s).value_or(u"document"_s));
    // The content is sent whole, without shortening. The reply is limited to 2048 tokens, half of
    // what the content generation tools allow.
    QCoro::Task<AgentToolOutput> writing = writeWithModel(prompt, u"Summarize the following:\n\n"_s + *content, 2048,
                                                          u"Summarization failed: "_s, started,
                                                          input.context.conversationID, std::move(cancel));
    co_return co_await writing;
}
