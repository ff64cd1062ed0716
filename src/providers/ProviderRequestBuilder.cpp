#include "providers/ProviderRequestBuilder.h"

#include "providers/AssistantServiceError.h"
#include "core/PromptQuoting.h"
#include "core/Text.h"

#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace ProviderRequestBuilder {

namespace {

QByteArray compactJson(const QJsonObject& body)
{
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QString withoutSurroundingSlashes(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && text.at(start) == u'/')
        ++start;
    while (end > start && text.at(end - 1) == u'/')
        --end;
    return text.mid(start, end - start);
}

QByteArray bearer(const QString& credential)
{
    return "Bearer " + credential.toUtf8();
}

// A model call's request with the bounds of a whole or a streamed answer.
HttpRequest modelCallRequest(const QUrl& url, QByteArray body, bool stream)
{
    HttpRequest request = HttpRequest::postJson(url, std::move(body), kRequestTimeLimit);
    request.deadline = stream ? kStreamDeadline : kWholeAnswerDeadline;
    request.sizeCap = stream ? kStreamSizeCap : kWholeAnswerSizeCap;
    return request;
}

HttpRequest geminiRequestFor(const QList<AssistantMessage>& history, const QJsonArray& tools,
                             const TovimbleSettings& settings, const QString& systemText, const QString& credential,
                             const QString& method, bool stream)
{
    const QString path = u"/v1beta/models/"_s + settings.effectiveModelName() + method;
    const std::optional<QUrl> url = endpoint(settings.effectiveAPIBaseURL(), path);
    if (!url)
        throw HttpTransportError::badURL();

    QJsonObject body{
        {"contents"_L1, geminiContents(history)},
        {"systemInstruction"_L1, QJsonObject{{"parts"_L1, QJsonArray{QJsonObject{{"text"_L1, systemText}}}}}},
    };
    QJsonArray declarations;
    for (const QJsonValue& tool : tools) {
        if (const std::optional<QJsonObject> declaration = geminiFunctionDeclarations(tool.toObject()))
            declarations.append(*declaration);
    }
    if (!declarations.isEmpty())
        body.insert("tools"_L1, QJsonArray{QJsonObject{{"functionDeclarations"_L1, declarations}}});

    HttpRequest request = modelCallRequest(*url, compactJson(body), stream);
    if (isOAuthInForce(settings))
        request.setCredential("Authorization", bearer(credential));
    else
        request.setCredential("x-goog-api-key", credential.toUtf8());
    return request;
}

QJsonObject toolArgumentsJson(const ToolCall& call)
{
    return toolValueObjectToJson(call.arguments);
}

// The name of the first call with this id anywhere in the history.
QString functionNameFor(const QList<AssistantMessage>& messages, const QString& toolCallID)
{
    for (const AssistantMessage& message : messages) {
        if (!message.toolCalls)
            continue;
        for (const ToolCall& call : *message.toolCalls) {
            if (call.id == toolCallID)
                return call.name;
        }
    }
    return u"tool"_s;
}

// Appends `item` to the list under `listKey` of the last entry when that
// entry is a user entry whose list already starts with an item holding
// `marker`; true when it did.
bool appendToLastUserEntry(QJsonArray& result, QLatin1StringView listKey, QLatin1StringView marker,
                           const QJsonObject& item, bool markerIsType)
{
    if (result.isEmpty())
        return false;
    QJsonObject last = result.last().toObject();
    if (last.value("role"_L1).toString() != u"user"_s || !last.value(listKey).isArray())
        return false;
    QJsonArray list = last.value(listKey).toArray();
    if (list.isEmpty())
        return false;
    for (const QJsonValue& element : list) {
        if (!element.isObject())
            return false;
    }
    const QJsonObject first = list.first().toObject();
    const bool matches = markerIsType ? first.value("type"_L1).toString() == marker : first.contains(marker);
    if (!matches)
        return false;
    list.append(item);
    last.insert(listKey, list);
    result[result.size() - 1] = last;
    return true;
}

// The history with an id on every tool call and result: stored calls from
// a provider that gave none carry "", which no provider takes back. Each
// such call gets an id made from its message's id and place (the same in
// every request), and the results without an id that follow its message
// take those of its calls in order, so a call and its result still match.
QList<AssistantMessage> withToolCallIDs(const QList<AssistantMessage>& messages)
{
    QList<AssistantMessage> result = messages;
    QStringList unanswered;  // ids given to the last assistant message's calls
    for (AssistantMessage& message : result) {
        if (message.role == MessageRole::assistant && message.toolCalls) {
            unanswered.clear();
            for (qsizetype i = 0; i < message.toolCalls->size(); ++i) {
                ToolCall& call = (*message.toolCalls)[i];
                if (!call.id.isEmpty())
                    continue;
                call.id = u"call_%1_%2"_s.arg(message.id.toString(QUuid::Id128)).arg(i);
                unanswered.append(call.id);
            }
        } else if (message.role == MessageRole::tool && message.toolResult && message.toolResult->toolCallID.isEmpty()
                   && !unanswered.isEmpty()) {
            message.toolResult->toolCallID = unanswered.takeFirst();
        }
    }
    return result;
}

} // namespace

std::optional<QUrl> endpoint(const QString& baseAddress, const QString& path)
{
    const QString base = withoutSurroundingSlashes(baseAddress.trimmed());
    if (base.isEmpty())
        return std::nullopt;
    // Local servers document their base with the version in it ("…/v1"):
    // the path's own version segment is then not added a second time.
    const qsizetype segmentEnd = path.indexOf(u'/', 1);
    const QString firstSegment = segmentEnd < 0 ? path : path.left(segmentEnd);
    const bool repeatsBase = firstSegment.size() > 1 && base.endsWith(firstSegment, Qt::CaseInsensitive);
    const QUrl url(base + (repeatsBase ? path.mid(firstSegment.size()) : path));
    if (!isRequestableURL(url))
        return std::nullopt;
    return url;
}

bool isOAuthInForce(const TovimbleSettings& settings)
{
    return settings.authMethod == AuthMethod::oauth
        && (settings.modelProvider == ModelProvider::openAI || settings.modelProvider == ModelProvider::google);
}

HttpRequest anthropicRequest(const QJsonArray& messages, const QJsonArray& tools, const TovimbleSettings& settings,
                             const QString& systemText, const QString& credential, bool stream,
                             const std::optional<QJsonArray>& systemBlocks, const QList<RemoteMCPServer>& mcpServers)
{
    const std::optional<QUrl> url = endpoint(settings.effectiveAPIBaseURL(), u"/v1/messages"_s);
    if (!url)
        throw AssistantServiceError::apiError(u"No Anthropic API endpoint configured."_s);

    QJsonArray sentMessages;
    for (const QJsonValue& message : messages) {
        const QJsonValue role = message.toObject().value("role"_L1);
        if (role.isString() && role.toString() == u"system"_s)
            continue;
        sentMessages.append(message);
    }

    QJsonObject body{
        {"model"_L1, settings.effectiveModelName()},
        {"messages"_L1, sentMessages},
        {"max_tokens"_L1, settings.maxTokensPerMessage},
    };
    if (systemBlocks)
        body.insert("system"_L1, *systemBlocks);
    else
        body.insert("system"_L1, systemText);
    if (!tools.isEmpty()) {
        QJsonArray marked = tools;
        QJsonObject last = marked.last().toObject();
        last.insert("cache_control"_L1, QJsonObject{{"type"_L1, "ephemeral"_L1}});
        marked[marked.size() - 1] = last;
        body.insert("tools"_L1, marked);
    }
    if (stream)
        body.insert("stream"_L1, true);
    if (!mcpServers.isEmpty()) {
        QJsonArray servers;
        for (const RemoteMCPServer& server : mcpServers)
            servers.append(anthropicMCPServers(server));
        body.insert("mcp_servers"_L1, servers);
    }

    HttpRequest request = modelCallRequest(*url, compactJson(body), stream);
    request.setCredential("x-api-key", credential.toUtf8());
    request.setHeader("anthropic-version", "2023-06-01");
    request.setHeader("anthropic-beta", "prompt-caching-2024-07-31");
    return request;
}

namespace {

QUrl openAIEndpoint(const TovimbleSettings& settings)
{
    const std::optional<QUrl> url = endpoint(settings.effectiveAPIBaseURL(), u"/v1/chat/completions"_s);
    if (!url)
        throw AssistantServiceError::apiError(u"No API endpoint configured. Go to Settings and set your provider."_s);
    return *url;
}

// Every field of the body but the messages.
QJsonObject openAIBodyFields(const QJsonArray& tools, const TovimbleSettings& settings, bool stream)
{
    QJsonObject body{
        {"model"_L1, settings.effectiveModelName()},
        {settings.maxTokensFieldName(), settings.maxTokensPerMessage},
    };
    if (!tools.isEmpty())
        body.insert("tools"_L1, tools);
    if (stream) {
        body.insert("stream"_L1, true);
        body.insert("stream_options"_L1, QJsonObject{{"include_usage"_L1, true}});
    }
    return body;
}

HttpRequest openAIRequestWith(const QUrl& url, QByteArray body, const QString& credential, bool stream)
{
    HttpRequest request = modelCallRequest(url, std::move(body), stream);
    if (!credential.isEmpty())
        request.setCredential("Authorization", bearer(credential));
    return request;
}

// A JSON string as QJsonDocument writes it: UTF-8, with quotes, backslashes
// and control characters escaped (a lone surrogate becomes "?").
void appendJsonString(QByteArray& out, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    out.reserve(out.size() + utf8.size() + 2);
    out.append('"');
    const char* run = utf8.constData();
    const char* const end = run + utf8.size();
    for (const char* at = run; at != end; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        out.append(run, at - run);
        run = at + 1;
        switch (byte) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
            static const char hex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xf]};
            out.append(escaped, sizeof escaped);
        }
        }
    }
    out.append(run, end - run);
    out.append('"');
}

void appendPlainMessage(QByteArray& out, const char* role, const QString& content)
{
    out.append("{\"content\":");
    appendJsonString(out, content);
    out.append(",\"role\":\"");
    out.append(role);
    out.append("\"}");
}

} // namespace

HttpRequest openAIRequest(const QJsonArray& messages, const QJsonArray& tools, const TovimbleSettings& settings,
                          const QString& systemText, const QString& credential, bool stream)
{
    const QUrl url = openAIEndpoint(settings);
    QJsonArray sentMessages{QJsonObject{{"role"_L1, "system"_L1}, {"content"_L1, systemText}}};
    for (const QJsonValue& message : messages)
        sentMessages.append(message);
    QJsonObject body = openAIBodyFields(tools, settings, stream);
    body.insert("messages"_L1, sentMessages);
    return openAIRequestWith(url, compactJson(body), credential, stream);
}

QByteArray toolsJson(const QList<QJsonObject>& tools)
{
    if (tools.isEmpty())
        return QByteArray();
    QJsonArray array;
    for (const QJsonObject& tool : tools)
        array.append(tool);
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

HttpRequest openAIHistoryRequest(const QList<AssistantMessage>& history, const QByteArray& tools,
                                 const TovimbleSettings& settings, const QString& systemText,
                                 const QString& credential, bool stream)
{
    const QUrl url = openAIEndpoint(settings);
    const QByteArray fields = compactJson(openAIBodyFields({}, settings, stream));
    qsizetype estimate = fields.size() + tools.size() + systemText.size() + 64;
    for (const AssistantMessage& message : history)
        estimate += message.text.size() + 40;
    QByteArray body;
    body.reserve(estimate);
    body.append("{\"messages\":[");
    appendPlainMessage(body, "system", systemText);
    for (const AssistantMessage& message : withToolCallIDs(history)) {
        body.append(',');
        // Plain text, the most of any history, is written directly; the
        // rest (tool calls and results) as openAIMessage makes it.
        if (message.role == MessageRole::user) {
            appendPlainMessage(body, "user", message.text);
        } else if (message.role == MessageRole::assistant && (!message.toolCalls || message.toolCalls->isEmpty())) {
            appendPlainMessage(body, "assistant", message.text);
        } else if (const std::optional<QJsonObject> converted = openAIMessage(message)) {
            body.append(compactJson(*converted));
        } else {
            body.chop(1);
        }
    }
    body.append("],");
    if (!tools.isEmpty()) {
        body.append("\"tools\":");
        body.append(tools);
        body.append(',');
    }
    body.append(fields.constData() + 1, fields.size() - 1);  // the fields without their opening brace
    return openAIRequestWith(url, std::move(body), credential, stream);
}

HttpRequest geminiRequest(const QList<AssistantMessage>& history, const QJsonArray& tools,
                          const TovimbleSettings& settings, const QString& systemText, const QString& credential)
{
    return geminiRequestFor(history, tools, settings, systemText, credential, u":generateContent"_s, false);
}

HttpRequest geminiStreamRequest(const QList<AssistantMessage>& history, const QJsonArray& tools,
                                const TovimbleSettings& settings, const QString& systemText,
                                const QString& credential)
{
    return geminiRequestFor(history, tools, settings, systemText, credential, u":streamGenerateContent?alt=sse"_s, true);
}

std::optional<QJsonObject> geminiFunctionDeclarations(const QJsonObject& toolDefinition)
{
    if (toolDefinition.isEmpty())
        return std::nullopt;
    if (toolDefinition.value("function"_L1).isObject())
        return toolDefinition.value("function"_L1).toObject();
    const QJsonValue name = toolDefinition.value("name"_L1);
    if (!name.isString())
        return std::nullopt;
    QJsonObject declaration{{"name"_L1, name}};
    if (toolDefinition.value("description"_L1).isString())
        declaration.insert("description"_L1, toolDefinition.value("description"_L1));
    if (toolDefinition.value("input_schema"_L1).isObject())
        declaration.insert("parameters"_L1, toolDefinition.value("input_schema"_L1));
    return declaration;
}

QJsonObject anthropicMCPServers(const RemoteMCPServer& server)
{
    QJsonObject entry{{"type"_L1, "url"_L1}, {"url"_L1, server.url}, {"name"_L1, server.name}};
    if (!server.token.isEmpty())
        entry.insert("authorization_token"_L1, server.token);
    return entry;
}

QJsonArray anthropicMessages(const QList<AssistantMessage>& history)
{
    const QList<AssistantMessage> messages = withToolCallIDs(history);
    QJsonArray result;
    for (const AssistantMessage& message : messages) {
        switch (message.role) {
        case MessageRole::system:
            break;
        case MessageRole::user:
            result.append(QJsonObject{{"role"_L1, "user"_L1}, {"content"_L1, message.text}});
            break;
        case MessageRole::assistant: {
            QJsonArray content;
            if (!message.text.isEmpty())
                content.append(QJsonObject{{"type"_L1, "text"_L1}, {"text"_L1, message.text}});
            for (const ToolCall& call : message.toolCalls.value_or(QList<ToolCall>())) {
                content.append(QJsonObject{{"type"_L1, "tool_use"_L1},
                                           {"id"_L1, call.id},
                                           {"name"_L1, call.name},
                                           {"input"_L1, toolArgumentsJson(call)}});
            }
            if (content.isEmpty())
                content.append(QJsonObject{{"type"_L1, "text"_L1}, {"text"_L1, QString()}});
            result.append(QJsonObject{{"role"_L1, "assistant"_L1}, {"content"_L1, content}});
            break;
        }
        case MessageRole::tool: {
            if (!message.toolResult)
                break;
            const QJsonObject block{{"type"_L1, "tool_result"_L1},
                                    {"tool_use_id"_L1, message.toolResult->toolCallID},
                                    {"content"_L1, PromptQuoting::quoted(message.toolResult->content)}};
            if (!appendToLastUserEntry(result, "content"_L1, "tool_result"_L1, block, true))
                result.append(QJsonObject{{"role"_L1, "user"_L1}, {"content"_L1, QJsonArray{block}}});
            break;
        }
        }
    }
    return result;
}

QJsonArray openAIMessages(const QList<AssistantMessage>& history)
{
    QJsonArray result;
    for (const AssistantMessage& message : withToolCallIDs(history)) {
        if (const std::optional<QJsonObject> converted = openAIMessage(message))
            result.append(*converted);
    }
    return result;
}

std::optional<QJsonObject> openAIMessage(const AssistantMessage& message)
{
    switch (message.role) {
    case MessageRole::system:
        return std::nullopt;
    case MessageRole::user:
        return QJsonObject{{"role"_L1, "user"_L1}, {"content"_L1, message.text}};
    case MessageRole::assistant: {
        QJsonObject converted{{"role"_L1, "assistant"_L1}, {"content"_L1, message.text}};
        if (message.toolCalls && !message.toolCalls->isEmpty()) {
            QJsonArray calls;
            for (const ToolCall& call : *message.toolCalls) {
                calls.append(QJsonObject{
                    {"id"_L1, call.id},
                    {"type"_L1, "function"_L1},
                    {"function"_L1,
                     QJsonObject{{"name"_L1, call.name}, {"arguments"_L1, openAIArgumentsText(call.arguments)}}},
                });
            }
            converted.insert("tool_calls"_L1, calls);
        }
        return converted;
    }
    case MessageRole::tool:
        if (!message.toolResult)
            return std::nullopt;
        return QJsonObject{{"role"_L1, "tool"_L1},
                           {"tool_call_id"_L1, message.toolResult->toolCallID},
                           {"content"_L1, PromptQuoting::quoted(message.toolResult->content)}};
    }
    return std::nullopt;
}

QString openAIArgumentsText(const ToolValueObject& arguments)
{
    const QByteArray bytes = QJsonDocument(toolValueObjectToJson(arguments)).toJson(QJsonDocument::Compact);
    return decodeUtf8Strictly(bytes).value_or(u"{}"_s);
}

QJsonArray geminiContents(const QList<AssistantMessage>& history)
{
    const QList<AssistantMessage> messages = withToolCallIDs(history);
    QJsonArray result;
    for (const AssistantMessage& message : messages) {
        switch (message.role) {
        case MessageRole::system:
            break;
        case MessageRole::user:
            result.append(QJsonObject{
                {"role"_L1, "user"_L1},
                {"parts"_L1, QJsonArray{QJsonObject{{"text"_L1, message.text.isEmpty() ? u" "_s : message.text}}}},
            });
            break;
        case MessageRole::assistant: {
            QJsonArray parts;
            if (!message.text.isEmpty())
                parts.append(QJsonObject{{"text"_L1, message.text}});
            for (const ToolCall& call : message.toolCalls.value_or(QList<ToolCall>())) {
                parts.append(QJsonObject{
                    {"functionCall"_L1, QJsonObject{{"name"_L1, call.name}, {"args"_L1, toolArgumentsJson(call)}}}});
            }
            if (parts.isEmpty())
                parts.append(QJsonObject{{"text"_L1, QString()}});
            result.append(QJsonObject{{"role"_L1, "model"_L1}, {"parts"_L1, parts}});
            break;
        }
        case MessageRole::tool: {
            if (!message.toolResult)
                break;
            const QJsonObject part{
                {"functionResponse"_L1,
                 QJsonObject{{"name"_L1, functionNameFor(messages, message.toolResult->toolCallID)},
                             {"response"_L1, QJsonObject{{"result"_L1, PromptQuoting::quoted(message.toolResult->content)}}}}}};
            if (!appendToLastUserEntry(result, "parts"_L1, "functionResponse"_L1, part, false))
                result.append(QJsonObject{{"role"_L1, "user"_L1}, {"parts"_L1, QJsonArray{part}}});
            break;
        }
        }
    }
    return result;
}

} // namespace ProviderRequestBuilder
