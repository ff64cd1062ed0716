/*
 * Turns chat history, tool definitions and settings into the HTTP request of a model call, in the
 * Anthropic, Gemini or OpenAI-style format. A request is made in one order: the endpoint is
 * resolved first and throws if it can't be, then the body is assembled, then headers and limits
 * are attached. Bodies come about in two ways: the converters build QJson values, while the
 * history writers append JSON bytes directly and splice in tools already serialized by the
 * toolsJson functions. Both ways share the endpoint, body-field and header helpers, and both give
 * missing tool call ids a value first, so their messages must be kept equivalent when either
 * changes.
 */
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

// Moves one index in from each end past the slashes, so "/a/b//" gives "a/b" and inner slashes
// stay. For "///" the first loop stops at start = 3 = end, the second does not run, and the result
// is empty, which endpoint() treats as no base at all.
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
    // A streamed answer and a whole one get different deadlines and size caps, so `stream` here
    // must agree with what the URL or body asks the provider for.
    request.deadline = stream ? kStreamDeadline : kWholeAnswerDeadline;
    request.sizeCap = stream ? kStreamSizeCap : kWholeAnswerSizeCap;
    return request;
}

// The model name and the method are part of the path, and streaming is chosen here rather than by
// a body field: "alt=sse" asks for the answer as server-sent events. An unusable base throws
// HttpTransportError, where the Anthropic and OpenAI endpoints throw an AssistantServiceError.
QUrl geminiEndpoint(const TovimbleSettings& settings, bool stream)
{
    const QString method = stream ? u":streamGenerateContent?alt=sse"_s : u":generateContent"_s;
    const std::optional<QUrl> url =
        endpoint(settings.effectiveAPIBaseURL(), u"/v1beta/models/"_s + settings.effectiveModelName() + method);
    if (!url)
        throw HttpTransportError::badURL();
    return *url;
}

// Gemini takes the system text outside the contents, as an object with a one-element parts list.
// This is why the content converters can drop system messages.
QJsonObject geminiSystemInstruction(const QString& systemText)
{
    return QJsonObject{{"parts"_L1, QJsonArray{QJsonObject{{"text"_L1, systemText}}}}};
}

// The credential goes into one of two headers: an OAuth token as a bearer Authorization, an API
// key as x-goog-api-key. The choice comes from the settings and not from the credential, so the
// caller must pass the kind that isOAuthInForce implies.
HttpRequest geminiRequestWith(const QUrl& url, QByteArray body, const TovimbleSettings& settings,
                              const QString& credential, bool stream)
{
    HttpRequest request = modelCallRequest(url, std::move(body), stream);
    if (isOAuthInForce(settings))
        request.setCredential("Authorization", bearer(credential));
    else
        request.setCredential("x-goog-api-key", credential.toUtf8());
    return request;
}

// The tools as Gemini takes them: one entry of function declarations.
QJsonArray geminiTools(const QList<QJsonObject>& tools)
{
    QJsonArray declarations;
    for (const QJsonObject& tool : tools) {
        if (const std::optional<QJsonObject> declaration = geminiFunctionDeclarations(tool))
            declarations.append(*declaration);
    }
    // With no usable declaration the result is an empty array rather than an entry holding an
    // empty list, and the callers then leave the tools field out.
    if (declarations.isEmpty())
        return {};
    return QJsonArray{QJsonObject{{"functionDeclarations"_L1, declarations}}};
}

// Shared by geminiRequest and geminiStreamRequest, whose bodies are the same for the same input;
// `stream` changes the URL and the limits alone.
HttpRequest geminiRequestFor(const QList<AssistantMessage>& history, const QJsonArray& tools,
                             const TovimbleSettings& settings, const QString& systemText, const QString& credential,
                             bool stream)
{
    const QUrl url = geminiEndpoint(settings, stream);
    QJsonObject body{
        {"contents"_L1, geminiContents(history)},
        {"systemInstruction"_L1, geminiSystemInstruction(systemText)},
    };
    QList<QJsonObject> toolObjects;
    // An array element that is not an object becomes an empty object here, which
    // geminiFunctionDeclarations answers with nullopt, so it is dropped instead of being sent.
    for (const QJsonValue& tool : tools)
        toolObjects.append(tool.toObject());
    if (const QJsonArray sent = geminiTools(toolObjects); !sent.isEmpty())
        body.insert("tools"_L1, sent);
    return geminiRequestWith(url, compactJson(body), settings, credential, stream);
}

QJsonObject toolArgumentsJson(const ToolCall& call)
{
    return toolValueObjectToJson(call.arguments);
}

// The name of the first call with each id anywhere in the history, which a
// function response repeats ("tool" for an id no call has).
QHash<QString, QString> firstCallNames(const QList<AssistantMessage>& messages)
{
    QHash<QString, QString> names;
    for (const AssistantMessage& message : messages) {
        for (const ToolCall& call : message.toolCalls.value_or(QList<ToolCall>())) {
            // The first call wins when an id occurs twice. A plain insert would replace the name
            // with that of the latest call.
            if (!names.contains(call.id))
                names.insert(call.id, call.name);
        }
    }
    return names;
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
    // A plain Anthropic user message holds its content as a string, so it fails the array check
    // and a tool result after it starts an entry of its own.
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
    // Anthropic blocks name their kind in a "type" value, so the marker is compared with that
    // value. Gemini parts are told apart by which key they hold, so the marker is looked up as a
    // key. This keeps a function response out of a Gemini user entry whose parts begin with text.
    const bool matches = markerIsType ? first.value("type"_L1).toString() == marker : first.contains(marker);
    if (!matches)
        return false;
    list.append(item);
    // `last` and `list` are copies of values inside `result`, so both have to be written back, the
    // inner one first; otherwise the appended item would be lost.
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
    // Works on a copy, so the caller's stored history keeps its empty ids.
    QList<AssistantMessage> result = messages;
    QStringList unanswered;  // ids given to the last assistant message's calls
    for (AssistantMessage& message : result) {
        if (message.role == MessageRole::assistant && message.toolCalls) {
            // Ids still waiting from an earlier assistant message are dropped here, so that a late
            // result can't be matched to a call of an older turn.
            unanswered.clear();
            for (qsizetype i = 0; i < message.toolCalls->size(); ++i) {
                ToolCall& call = (*message.toolCalls)[i];
                // A call that has its own id is neither changed nor queued, because its result is
                // expected to carry that id already.
                if (!call.id.isEmpty())
                    continue;
                // The index is the place among all calls of the message, counting those with an
                // id. If the first call has an id and the second has none, the second gets
                // "call_", the message id as 32 hex digits, then "_1".
                call.id = u"call_%1_%2"_s.arg(message.id.toString(QUuid::Id128)).arg(i);
                unanswered.append(call.id);
            }
        } else if (message.role == MessageRole::tool && message.toolResult && message.toolResult->toolCallID.isEmpty()
                   && !unanswered.isEmpty()) {
            // Takes the oldest waiting id: with ids A and B queued, the first result without an id
            // gets A and the second B. A further one finds the queue empty and keeps its empty id.
            message.toolResult->toolCallID = unanswered.takeFirst();
        }
    }
    return result;
}

} // namespace

// Joins a base and a path that starts with a slash. For a base "…/v1/" and "/v1/chat/completions",
// the base is stripped to "…/v1", the first segment is "/v1", the base already ends with it, and
// the result is "…/v1/chat/completions". A base without the version gets the whole path. An empty
// base, or a result that isRequestableURL refuses, gives nullopt, and the callers turn that into
// their own error.
std::optional<QUrl> endpoint(const QString& baseAddress, const QString& path)
{
    const QString base = withoutSurroundingSlashes(baseAddress.trimmed());
    if (base.isEmpty())
        return std::nullopt;
    // Local servers document their base with the version in it ("…/v1"):
    // the path's own version segment is then not added a second time.
    const qsizetype segmentEnd = path.indexOf(u'/', 1);
    const QString firstSegment = segmentEnd < 0 ? path : path.left(segmentEnd);
    // Compares the whole segment, slash included, so a base ending in "/v1" does not count as
    // holding "/v1beta". The length check keeps an empty segment or a lone slash from being taken
    // for a version.
    const bool repeatsBase = firstSegment.size() > 1 && base.endsWith(firstSegment, Qt::CaseInsensitive);
    const QUrl url(base + (repeatsBase ? path.mid(firstSegment.size()) : path));
    if (!isRequestableURL(url))
        return std::nullopt;
    return url;
}

// OAuth counts only for the OpenAI and Google providers. With another provider selected, an oauth
// setting has no effect here and the answer is false.
bool isOAuthInForce(const TovimbleSettings& settings)
{
    return settings.authMethod == AuthMethod::oauth
        && (settings.modelProvider == ModelProvider::openAI || settings.modelProvider == ModelProvider::google);
}

namespace {

QUrl anthropicEndpoint(const TovimbleSettings& settings)
{
    const std::optional<QUrl> url = endpoint(settings.effectiveAPIBaseURL(), u"/v1/messages"_s);
    if (!url)
        throw AssistantServiceError::apiError(u"No Anthropic API endpoint configured."_s);
    return *url;
}

// Every field of the body but the messages and the tools.
QJsonObject anthropicBodyFields(const TovimbleSettings& settings, const QString& systemText, bool stream,
                                const std::optional<QJsonArray>& systemBlocks, const QList<RemoteMCPServer>& mcpServers)
{
    QJsonObject body{
        {"model"_L1, settings.effectiveModelName()},
        {"max_tokens"_L1, settings.maxTokensPerMessage},
    };
    // When given, systemBlocks replaces systemText completely; the two are not joined.
    if (systemBlocks)
        body.insert("system"_L1, *systemBlocks);
    else
        body.insert("system"_L1, systemText);
    if (stream)
        body.insert("stream"_L1, true);
    if (!mcpServers.isEmpty()) {
        QJsonArray servers;
        for (const RemoteMCPServer& server : mcpServers)
            servers.append(anthropicMCPServers(server));
        body.insert("mcp_servers"_L1, servers);
    }
    return body;
}

// The tools with the last one marked as the end of the cached prefix.
QJsonArray anthropicCachedTools(QJsonArray tools)
{
    if (tools.isEmpty())
        return tools;
    QJsonObject last = tools.last().toObject();
    // Inserting replaces a cache_control already on the last tool. Only this one tool is marked
    // since the marker covers everything up to and including it, which also means that a change in
    // the order of the tools changes the cached prefix.
    last.insert("cache_control"_L1, QJsonObject{{"type"_L1, "ephemeral"_L1}});
    tools[tools.size() - 1] = last;
    return tools;
}

HttpRequest anthropicRequestWith(const QUrl& url, QByteArray body, const QString& credential, bool stream)
{
    HttpRequest request = modelCallRequest(url, std::move(body), stream);
    request.setCredential("x-api-key", credential.toUtf8());
    request.setHeader("anthropic-version", "2023-06-01");
    request.setHeader("anthropic-beta", "prompt-caching-2024-07-31");
    return request;
}

} // namespace

// Takes messages already in Anthropic form and tools without the cache marker, which is added
// here. anthropicHistoryRequest, by contrast, expects tool bytes that are already marked.
HttpRequest anthropicRequest(const QJsonArray& messages, const QJsonArray& tools, const TovimbleSettings& settings,
                             const QString& systemText, const QString& credential, bool stream,
                             const std::optional<QJsonArray>& systemBlocks, const QList<RemoteMCPServer>& mcpServers)
{
    const QUrl url = anthropicEndpoint(settings);
    QJsonArray sentMessages;
    for (const QJsonValue& message : messages) {
        const QJsonValue role = message.toObject().value("role"_L1);
        // Anthropic has no system role among its messages; the system text travels in the body's
        // own "system" field, so such entries are left out.
        if (role.isString() && role.toString() == u"system"_s)
            continue;
        sentMessages.append(message);
    }
    QJsonObject body = anthropicBodyFields(settings, systemText, stream, systemBlocks, mcpServers);
    body.insert("messages"_L1, sentMessages);
    if (!tools.isEmpty())
        body.insert("tools"_L1, anthropicCachedTools(tools));
    return anthropicRequestWith(url, compactJson(body), credential, stream);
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
        // Without this option a streamed answer in this format carries no token usage; with it the
        // server is asked to send the usage at the end of the stream.
        body.insert("stream_options"_L1, QJsonObject{{"include_usage"_L1, true}});
    }
    return body;
}

HttpRequest openAIRequestWith(const QUrl& url, QByteArray body, const QString& credential, bool stream)
{
    HttpRequest request = modelCallRequest(url, std::move(body), stream);
    // An empty credential sends no Authorization header at all rather than a bare "Bearer ", so a
    // server that needs no key can be called.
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
    // `run` marks the start of the bytes not yet copied. Plain bytes are just passed over, and a
    // whole stretch is copied when an escape or the end is reached. For the text a"b the loop
    // copies a, writes the escaped quote, moves `run` to b, and the append after the loop writes
    // b.
    const char* run = utf8.constData();
    const char* const end = run + utf8.size();
    for (const char* at = run; at != end; ++at) {
        // The cast matters where char is signed: the bytes of a non-ASCII character would be
        // negative, fall below 0x20 and be escaped one by one as if they were control characters.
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

// `role` is written without escaping, so it must be a literal that needs none. The keys stand in
// alphabetical order because that is how QJsonObject orders them, which keeps the bytes the same
// as those of a serialized object.
void appendPlainMessage(QByteArray& out, const char* role, const QString& content)
{
    out.append("{\"content\":");
    appendJsonString(out, content);
    out.append(",\"role\":\"");
    out.append(role);
    out.append("\"}");
}

} // namespace

// Puts the system text first as a message of its own, then the given messages unchanged.
// openAIMessages drops system messages, so its output can be passed without the system text
// appearing twice.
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

// Gives empty bytes for no tools, not "[]", because historyBody reads empty bytes as the sign to
// leave the tools field out.
QByteArray toolsJson(const QList<QJsonObject>& tools)
{
    if (tools.isEmpty())
        return QByteArray();
    QJsonArray array;
    for (const QJsonObject& tool : tools)
        array.append(tool);
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

namespace {

// The body of the history writers: the messages under `messagesKey`, the
// tools (already written) and the other fields, written as a document.
QByteArray historyBody(const char* messagesKey, const QByteArray& messages, const QByteArray& tools,
                       const QJsonObject& fields)
{
    // `fields` must hold neither `messagesKey` nor "tools", since both are written by hand here
    // and a second copy would give the document duplicate keys.
    const QByteArray written = compactJson(fields);
    QByteArray body;
    // The 32 spare bytes cover the punctuation and keys: with "messages" and tools these come to 2
    // + 8 + 2 + 9 + 1 = 22 bytes.
    body.reserve(messages.size() + tools.size() + written.size() + 32);
    body.append("{\"");
    body.append(messagesKey);
    body.append("\":");
    body.append(messages);
    if (!tools.isEmpty()) {
        body.append(",\"tools\":");
        body.append(tools);
    }
    // Two bytes means "{}", an object with no fields. Then there is nothing to join and the brace
    // is closed by hand, as a comma would leave invalid JSON.
    if (written.size() > 2) {
        body.append(',');
        // The closing brace of the fields also closes the whole body. With fields {"model":"m"}
        // and no tools, the result is {"messages":[…],"model":"m"}.
        body.append(written.constData() + 1, written.size() - 1);  // the fields without their opening brace
    } else {
        body.append('}');
    }
    return body;
}

// A guess used only to reserve memory, so it may be wrong without harm. Messages of 100 and 20
// characters give 64 + 148 + 68 = 280. Tool calls, tool results and the extra bytes of escapes and
// non-ASCII text are not counted.
qsizetype writtenSizeEstimate(const QList<AssistantMessage>& history)
{
    qsizetype estimate = 64;
    for (const AssistantMessage& message : history)
        estimate += message.text.size() + 48;
    return estimate;
}

// One user entry of tool results or function responses: consecutive
// results go into one entry, as the converters put them.
class ResultEntries {
public:
    // Keeps a reference to the buffer and the bare key pointer, so both must outlive this object.
    // The caller writes entry bodies into the same buffer, between calls to these methods.
    ResultEntries(QByteArray& out, const char* listKey) : m_out(out), m_listKey(listKey) {}

    // Starts an entry of its own, closing an open result entry first.
    void beginEntry()
    {
        // The open entry has to be closed before the comma is written, or the comma would land
        // inside its list.
        close();
        if (m_any)
            m_out.append(',');
        m_any = true;
    }

    // Starts the next result: in the open entry, or in a new one.
    void beginResult()
    {
        if (m_open) {
            m_out.append(',');
            return;
        }
        // beginEntry leaves m_open false through close(), so the flag is set only after it, once
        // the list has really been opened.
        beginEntry();
        m_out.append("{\"");
        m_out.append(m_listKey);
        m_out.append("\":[");
        m_open = true;
    }

    // Does nothing when no result entry is open, so it can be called at any entry boundary. It
    // must also be called once after the last message, before the outer bracket, or a history that
    // ends in tool results would leave its last entry unterminated.
    void close()
    {
        if (m_open)
            m_out.append("],\"role\":\"user\"}");
        m_open = false;
    }

private:
    QByteArray& m_out;
    const char* m_listKey;
    bool m_any = false;
    bool m_open = false;
};

void appendTextBlock(QByteArray& out, const QString& text)
{
    out.append("{\"text\":");
    appendJsonString(out, text);
    out.append(",\"type\":\"text\"}");
}

// The messages as anthropicMessages makes them, written straight.
QByteArray anthropicMessagesJson(const QList<AssistantMessage>& history)
{
    QByteArray out;
    out.reserve(writtenSizeEstimate(history));
    out.append('[');
    ResultEntries entries(out, "content");
    for (const AssistantMessage& message : withToolCallIDs(history)) {
        switch (message.role) {
        case MessageRole::system:
            // A system message writes nothing and leaves an open result entry open, so results on
            // both sides of it still share one entry, as in anthropicMessages.
            break;
        case MessageRole::user:
            entries.beginEntry();
            appendPlainMessage(out, "user", message.text);
            break;
        case MessageRole::assistant: {
            entries.beginEntry();
            out.append("{\"content\":[");
            // Tracks whether a block has been written, which decides both the comma before the
            // next block and whether the empty text block is needed.
            bool any = false;
            if (!message.text.isEmpty()) {
                appendTextBlock(out, message.text);
                any = true;
            }
            for (const ToolCall& call : message.toolCalls.value_or(QList<ToolCall>())) {
                if (any)
                    out.append(',');
                any = true;
                out.append("{\"id\":");
                appendJsonString(out, call.id);
                out.append(",\"input\":");
                out.append(compactJson(toolArgumentsJson(call)));
                out.append(",\"name\":");
                appendJsonString(out, call.name);
                out.append(",\"type\":\"tool_use\"}");
            }
            // A message with neither text nor calls still gets one block, so its content list is
            // never empty.
            if (!any)
                appendTextBlock(out, QString());
            out.append("],\"role\":\"assistant\"}");
            break;
        }
        case MessageRole::tool:
            if (!message.toolResult)
                break;
            entries.beginResult();
            out.append("{\"content\":");
            // The result's text passes through PromptQuoting::quoted before it is escaped as JSON.
            // Each writer and converter does this for tool results, so a new format should do it
            // too.
            appendJsonString(out, PromptQuoting::quoted(message.toolResult->content));
            out.append(",\"tool_use_id\":");
            appendJsonString(out, message.toolResult->toolCallID);
            out.append(",\"type\":\"tool_result\"}");
            break;
        }
    }
    entries.close();
    out.append(']');
    return out;
}

// The contents as geminiContents makes them, written straight.
QByteArray geminiContentsJson(const QList<AssistantMessage>& history)
{
    const QList<AssistantMessage> messages = withToolCallIDs(history);
    // The names must be collected after the ids are filled in. In the raw history, calls without
    // an id would share the key "" and their results would all be given the first one's name.
    const QHash<QString, QString> callNames = firstCallNames(messages);
    QByteArray out;
    out.reserve(writtenSizeEstimate(history));
    out.append('[');
    ResultEntries entries(out, "parts");
    for (const AssistantMessage& message : messages) {
        switch (message.role) {
        case MessageRole::system:
            break;
        case MessageRole::user:
            entries.beginEntry();
            out.append("{\"parts\":[{\"text\":");
            // An empty user text is sent as a single space, here and in geminiContents, while an
            // empty assistant message keeps an empty text part.
            appendJsonString(out, message.text.isEmpty() ? u" "_s : message.text);
            out.append("}],\"role\":\"user\"}");
            break;
        case MessageRole::assistant: {
            entries.beginEntry();
            out.append("{\"parts\":[");
            bool any = false;
            if (!message.text.isEmpty()) {
                out.append("{\"text\":");
                appendJsonString(out, message.text);
                out.append('}');
                any = true;
            }
            for (const ToolCall& call : message.toolCalls.value_or(QList<ToolCall>())) {
                if (any)
                    out.append(',');
                any = true;
                out.append("{\"functionCall\":{\"args\":");
                out.append(compactJson(toolArgumentsJson(call)));
                out.append(",\"name\":");
                appendJsonString(out, call.name);
                out.append("}}");
            }
            if (!any)
                out.append("{\"text\":\"\"}");
            out.append("],\"role\":\"model\"}");
            break;
        }
        case MessageRole::tool:
            if (!message.toolResult)
                break;
            entries.beginResult();
            out.append("{\"functionResponse\":{\"name\":");
            // Gemini's function response refers to its call by name and carries no id here, so the
            // id serves only to look the name up.
            appendJsonString(out, callNames.value(message.toolResult->toolCallID, u"tool"_s));
            out.append(",\"response\":{\"result\":");
            appendJsonString(out, PromptQuoting::quoted(message.toolResult->content));
            out.append("}}}");
            break;
        }
    }
    entries.close();
    out.append(']');
    return out;
}

// The messages as openAIMessages makes them after the system message,
// written straight: plain text, the most of any history, directly; tool
// calls and results as openAIMessage makes them.
QByteArray openAIMessagesJson(const QList<AssistantMessage>& history, const QString& systemText)
{
    QByteArray out;
    out.reserve(writtenSizeEstimate(history) + systemText.size());
    out.append('[');
    // The system message is written even when its text is empty, so the list always has a first
    // element and the later messages can write their comma without a check.
    appendPlainMessage(out, "system", systemText);
    for (const AssistantMessage& message : withToolCallIDs(history)) {
        if (message.role == MessageRole::user) {
            out.append(',');
            appendPlainMessage(out, "user", message.text);
        } else if (message.role == MessageRole::assistant && (!message.toolCalls || message.toolCalls->isEmpty())) {
            out.append(',');
            // Only assistant messages without calls can be written directly, because the plain
            // form has no place for tool_calls.
            appendPlainMessage(out, "assistant", message.text);
        } else if (const std::optional<QJsonObject> converted = openAIMessage(message)) {
            out.append(',');
            out.append(compactJson(*converted));
        }
    }
    out.append(']');
    return out;
}

} // namespace

HttpRequest openAIHistoryRequest(const QList<AssistantMessage>& history, const QByteArray& tools,
                                 const TovimbleSettings& settings, const QString& systemText,
                                 const QString& credential, bool stream)
{
    const QUrl url = openAIEndpoint(settings);
    QByteArray body = historyBody("messages", openAIMessagesJson(history, systemText), tools,
                                  openAIBodyFields({}, settings, stream));
    return openAIRequestWith(url, std::move(body), credential, stream);
}

// The tools bytes for anthropicHistoryRequest. The cache marker is already in them, so bytes from
// the plain toolsJson would be sent without it.
QByteArray anthropicToolsJson(const QList<QJsonObject>& tools)
{
    if (tools.isEmpty())
        return QByteArray();
    QJsonArray array;
    for (const QJsonObject& tool : tools)
        array.append(tool);
    return QJsonDocument(anthropicCachedTools(array)).toJson(QJsonDocument::Compact);
}

// Empty when no tool could be turned into a declaration, even if the list itself was not empty, so
// no tools field is sent then.
QByteArray geminiToolsJson(const QList<QJsonObject>& tools)
{
    const QJsonArray sent = geminiTools(tools);
    if (sent.isEmpty())
        return QByteArray();
    return QJsonDocument(sent).toJson(QJsonDocument::Compact);
}

// The bytes are specific to the family and must go to the history request of the same family: they
// are spliced into the body unchecked. They depend on the tools alone, so they can be reused until
// the tools change.
QByteArray toolsJson(ProviderFamily family, const QList<QJsonObject>& tools)
{
    switch (family) {
    case ProviderFamily::anthropic:
        return anthropicToolsJson(tools);
    case ProviderFamily::gemini:
        return geminiToolsJson(tools);
    case ProviderFamily::openAICompatible:
        break;
    }
    // Calls the overload without a family, which writes the definitions as they are. A family
    // without a case above would end up here as well.
    return toolsJson(tools);
}

HttpRequest anthropicHistoryRequest(const QList<AssistantMessage>& history, const QByteArray& tools,
                                    const TovimbleSettings& settings, const QString& systemText,
                                    const QString& credential, bool stream,
                                    const std::optional<QJsonArray>& systemBlocks,
                                    const QList<RemoteMCPServer>& mcpServers)
{
    const QUrl url = anthropicEndpoint(settings);
    QByteArray body = historyBody("messages", anthropicMessagesJson(history), tools,
                                  anthropicBodyFields(settings, systemText, stream, systemBlocks, mcpServers));
    return anthropicRequestWith(url, std::move(body), credential, stream);
}

HttpRequest geminiHistoryRequest(const QList<AssistantMessage>& history, const QByteArray& tools,
                                 const TovimbleSettings& settings, const QString& systemText,
                                 const QString& credential, bool stream)
{
    const QUrl url = geminiEndpoint(settings, stream);
    // The list key is "contents" here, and the model, the stream flag and the token limit do not
    // appear among the fields: the first two are in the URL, and no limit is sent.
    QByteArray body = historyBody("contents", geminiContentsJson(history), tools,
                                  QJsonObject{{"systemInstruction"_L1, geminiSystemInstruction(systemText)}});
    return geminiRequestWith(url, std::move(body), settings, credential, stream);
}

HttpRequest geminiRequest(const QList<AssistantMessage>& history, const QJsonArray& tools,
                          const TovimbleSettings& settings, const QString& systemText, const QString& credential)
{
    return geminiRequestFor(history, tools, settings, systemText, credential, false);
}

HttpRequest geminiStreamRequest(const QList<AssistantMessage>& history, const QJsonArray& tools,
                                const TovimbleSettings& settings, const QString& systemText,
                                const QString& credential)
{
    return geminiRequestFor(history, tools, settings, systemText, credential, true);
}

// Accepts two shapes of definition. One with a "function" object is unwrapped and returned as it
// stands. A flat one needs a string name, and its input_schema is renamed:
// {"name":"f","input_schema":{…}} becomes {"name":"f","parameters":{…}}. A description or schema
// of the wrong type is left out, and a missing name gives nullopt, which drops the tool.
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
    // A server without a token gets no authorization field, rather than one with an empty value.
    if (!server.token.isEmpty())
        entry.insert("authorization_token"_L1, server.token);
    return entry;
}

// The QJson counterpart of anthropicMessagesJson. It finds an open result entry by looking at the
// last element of the array, where the writer keeps a flag, and both then put consecutive results
// into one user entry.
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
            // Falls back to a new user entry when the last one is not a list of tool results,
            // which includes the case of a result at the very start of the history.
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

// Converts one message without looking at its neighbours, so it can't fill in missing ids: callers
// have to run the history through withToolCallIDs first. Each tool result stays a message of its
// own with the role "tool", so nothing is merged in this format.
std::optional<QJsonObject> openAIMessage(const AssistantMessage& message)
{
    switch (message.role) {
    case MessageRole::system:
        return std::nullopt;
    case MessageRole::user:
        return QJsonObject{{"role"_L1, "user"_L1}, {"content"_L1, message.text}};
    case MessageRole::assistant: {
        QJsonObject converted{{"role"_L1, "assistant"_L1}, {"content"_L1, message.text}};
        // An empty list of calls is treated like none, so "tool_calls" is never sent as an empty
        // array.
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

// This format carries the arguments as a string that contains JSON, not as a nested object, so
// they are serialized here and escaped once more when the message is written. If the bytes do not
// decode as UTF-8, the call is sent with "{}".
QString openAIArgumentsText(const ToolValueObject& arguments)
{
    const QByteArray bytes = QJsonDocument(toolValueObjectToJson(arguments)).toJson(QJsonDocument::Compact);
    return decodeUtf8Strictly(bytes).value_or(u"{}"_s);
}

// The QJson counterpart of geminiContentsJson. Assistant messages take the role "model", and tool
// results become user entries of function responses.
QJsonArray geminiContents(const QList<AssistantMessage>& history)
{
    const QList<AssistantMessage> messages = withToolCallIDs(history);
    const QHash<QString, QString> callNames = firstCallNames(messages);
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
                 QJsonObject{{"name"_L1, callNames.value(message.toolResult->toolCallID, u"tool"_s)},
                             {"response"_L1, QJsonObject{{"result"_L1, PromptQuoting::quoted(message.toolResult->content)}}}}}};
            // The false says that the marker is a key of the part and not its "type". A user entry
            // that starts with text therefore never takes in a function response.
            if (!appendToLastUserEntry(result, "parts"_L1, "functionResponse"_L1, part, false))
                result.append(QJsonObject{{"role"_L1, "user"_L1}, {"parts"_L1, QJsonArray{part}}});
            break;
        }
        }
    }
    return result;
}

} // namespace ProviderRequestBuilder
