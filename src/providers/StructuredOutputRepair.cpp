/*
 * Gets a JSON object out of a model's text, asking the configured model to correct the text when
 * it does not parse or fails a check. validateAndRepair and repairWithValidator return at once
 * when the output passes; otherwise repairLoop sends the output with its errors through
 * sendRepairRequest, judges the answer the same way and carries a failing answer into the next
 * round. Rounds are logged to the event store while that exists. Callers get an object that passed
 * the check, or nothing.
 */
#include "providers/StructuredOutputRepair.h"

#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "providers/ModelCallMeter.h"
#include "providers/ProviderFamily.h"
#include "providers/ProviderRequestBuilder.h"
#include "providers/ProviderResponseDecoder.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentEvent.h"
#include "storage/AgentEventStore.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace {

// Applies to each repair request by itself, so several attempts can take a multiple of it.
constexpr std::chrono::milliseconds kRepairTimeLimit{30'000};

QByteArray compactJson(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<QJsonObject> objectOf(const QString& text)
{
    // Invalid JSON gives a null document, so the one isObject test turns away syntax errors as
    // well as arrays.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace

// A maxRetries below 1 is raised to 1, so output that fails its check gets at least one round. The
// event store is held weakly and may go away first.
StructuredOutputRepair::StructuredOutputRepair(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                                               std::weak_ptr<AgentEventStore> eventStore,
                                               ProviderCredentials credentials, int maxRetries)
    : m_settingsStore(&settingsStore),
      m_session(session),
      m_eventStore(std::move(eventStore)),
      m_credentials(std::move(credentials)),
      m_maxRetries(std::max(1, maxRetries))
{
}

QCoro::Task<std::optional<QJsonObject>> StructuredOutputRepair::validateAndRepair(QString output,
                                                                                  std::optional<QJsonObject> schema,
                                                                                  QString label, QUuid conversationID)
{
    // Stays empty without a schema, and then any JSON object passes.
    Validator check;
    // The schema is captured by value because the check is used again after the coroutine has
    // suspended.
    if (schema)
        check = [schema](const QJsonObject& object) { return schemaErrors(object, *schema); };
    const std::optional<QJsonObject> parsed = parseJSONObject(output);
    if (parsed && (!check || check(*parsed).isEmpty()))
        co_return parsed;
    // A parsed object gets here only when check is set and found errors, so check is not called
    // while empty.
    const QStringList errors =
        parsed ? check(*parsed) : QStringList{u"JSON failed to parse — invalid syntax."_s};
    std::optional<QString> schemaText;
    if (schema)
        schemaText = QString::fromUtf8(encodeJson(*schema)).trimmed();
    co_return co_await repairLoop(errors, output, schemaText, label, check, conversationID);
}

// The validator alone decides what passes; schemaHint is merely text for the prompt. The validator
// is called without a test for emptiness, and twice on a failing object, so it must be set and
// should give the same errors both times.
QCoro::Task<std::optional<QJsonObject>> StructuredOutputRepair::repairWithValidator(QString output, QString schemaHint,
                                                                                    QString label, Validator validator,
                                                                                    QUuid conversationID)
{
    const std::optional<QJsonObject> parsed = parseJSONObject(output);
    if (parsed && validator(*parsed).isEmpty())
        co_return parsed;
    const QStringList errors = parsed ? validator(*parsed) : QStringList{u"JSON failed to parse — invalid syntax."_s};
    co_return co_await repairLoop(errors, output, schemaHint, label, validator, conversationID);
}

// Runs up to m_maxRetries rounds. Suppose the first answer parses but lacks "name": it is logged
// as repair_invalid, and round two sends that answer with "Missing required property 'name'." as
// its error. If the last round fails too, a repair_exhausted event follows that round's own event,
// under the same attempt number.
QCoro::Task<std::optional<QJsonObject>> StructuredOutputRepair::repairLoop(QStringList errors, QString output,
                                                                           std::optional<QString> schemaText,
                                                                           QString label, Validator validator,
                                                                           QUuid conversationID)
{
    for (int attempt = 1; attempt <= m_maxRetries; ++attempt) {
        const RepairReply reply = co_await sendRepairRequest(output, repairPrompt(errors, schemaText), conversationID);
        // A reply marked failed ends the loop at once, leaving the remaining rounds unused.
        if (reply.failed) {
            logRepairEvent(label, attempt, false, u"repair_request_failed"_s, errors);
            co_return std::nullopt;
        }
        // An answer without readable text counts as unparseable and uses up a round.
        const std::optional<QJsonObject> parsed = reply.replyText ? parseJSONObject(*reply.replyText) : std::nullopt;
        if (parsed) {
            const QStringList found = validator ? validator(*parsed) : QStringList();
            if (found.isEmpty()) {
                logRepairEvent(label, attempt, true, u"repair_succeeded"_s, {});
                co_return parsed;
            }
            errors = found;
            logRepairEvent(label, attempt, false, u"repair_invalid"_s, errors);
            // Output and errors change together, because the next prompt describes its errors as
            // those of the previous response.
            output = *reply.replyText;
        } else {
            errors = QStringList{u"Repair attempt %1 still produced unparseable JSON."_s.arg(attempt)};
            logRepairEvent(label, attempt, false, u"repair_unparseable"_s, errors);
            // Without a reply text the earlier output stays, so the next request still has
            // something to correct.
            if (reply.replyText)
                output = *reply.replyText;
        }
    }
    logRepairEvent(label, m_maxRetries, false, u"repair_exhausted"_s, errors);
    co_return std::nullopt;
}

QString StructuredOutputRepair::withoutCodeFences(QString text)
{
    // The longer marker goes first; removing the bare fence first would leave the word "json" in
    // front of the object.
    text.remove(u"```json"_s);
    text.remove(u"```"_s);
    return text.trimmed();
}

// Tries the whole text, then the first balanced pair of braces, so prose around an object does no
// harm: 'Result: {"a":1} done' yields {"a":1}. Whole text that is an array fails the first try,
// and '[{"a":1}]' then yields its first object.
std::optional<QJsonObject> StructuredOutputRepair::parseJSONObject(const QString& text)
{
    const QString cleaned = withoutCodeFences(text);
    if (cleaned.isEmpty())
        return std::nullopt;
    if (const std::optional<QJsonObject> whole = objectOf(cleaned))
        return whole;

    const qsizetype start = cleaned.indexOf(u'{');
    if (start < 0)
        return std::nullopt;
    int depth = 0;
    // Braces within strings must not count: in {"a":"}"} the first closing brace is text, and
    // depth reaches 0 at the second.
    bool inString = false;
    bool escaped = false;
    for (qsizetype i = start; i < cleaned.size(); ++i) {
        const QChar c = cleaned.at(i);
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        if (escaped) {
            escaped = false;
            continue;
        }
        if (c == u'\\') {
            escaped = true;
        } else if (c == u'"') {
            inString = !inString;
        } else if (!inString && c == u'{') {
            ++depth;
        } else if (!inString && c == u'}') {
            // The first balanced stretch decides. If it does not parse, the result is empty and no
            // later brace is tried.
            if (--depth == 0)
                return objectOf(cleaned.mid(start, i - start + 1));
        }
    }
    // The braces never balanced, as in an answer cut off midway.
    return std::nullopt;
}

// A shallow check of the schema's type, required and properties entries; nested schemas and other
// keywords are not looked at. Errors are collected instead of stopping at the first, so one prompt
// can name them all. With n declared as string, {"n":5} gives "Property 'n' should be 'string' but
// got number."
QStringList StructuredOutputRepair::schemaErrors(const QJsonObject& object, const QJsonObject& schema)
{
    QStringList errors;
    // The value at hand is already an object, so this tests the schema's own type: one that says
    // "array" yields an error for every object.
    const QJsonValue type = schema.value("type"_L1);
    if (type.isString() && type.toString() != u"object"_s)
        errors.append(u"Expected top-level type 'object', got '%1'."_s.arg(type.toString()));
    const QJsonValue required = schema.value("required"_L1);
    if (required.isArray()) {
        const QJsonArray names = required.toArray();
        // One entry that is not a string makes the whole required list count for nothing.
        const bool allTexts = std::all_of(names.begin(), names.end(), [](const QJsonValue& name) { return name.isString(); });
        if (allTexts) {
            for (const QJsonValue& name : names) {
                if (!object.contains(name.toString()))
                    errors.append(u"Missing required property '%1'."_s.arg(name.toString()));
            }
        }
    }
    const QJsonValue properties = schema.value("properties"_L1);
    if (properties.isObject()) {
        const QJsonObject declared = properties.toObject();
        for (auto property = declared.begin(); property != declared.end(); ++property) {
            // An absent property is no type error; its absence is reported through the required
            // list alone.
            if (!object.contains(property.key()) || !property.value().isObject())
                continue;
            const QJsonValue expected = property.value().toObject().value("type"_L1);
            if (!expected.isString())
                continue;
            const QJsonValue actual = object.value(property.key());
            if (!matchesType(actual, expected.toString())) {
                errors.append(u"Property '%1' should be '%2' but got %3."_s.arg(property.key(), expected.toString(),
                                                                                 jsonTypeName(actual)));
            }
        }
    }
    return errors;
}

bool StructuredOutputRepair::matchesType(const QJsonValue& value, const QString& typeName)
{
    if (typeName == u"string"_s)
        return value.isString();
    // QJsonValue has one number type, so both names accept any number.
    if (typeName == u"number"_s || typeName == u"integer"_s)
        return value.isDouble();
    if (typeName == u"boolean"_s)
        return value.isBool();
    if (typeName == u"array"_s)
        return value.isArray();
    if (typeName == u"object"_s)
        return value.isObject();
    if (typeName == u"null"_s)
        return value.isNull();
    // A type name not listed above passes, so it cannot cause a repair request.
    return true;
}

QString StructuredOutputRepair::jsonTypeName(const QJsonValue& value)
{
    if (value.isString())
        return u"string"_s;
    if (value.isArray())
        return u"array"_s;
    if (value.isObject())
        return u"object"_s;
    if (value.isNull())
        return u"null"_s;
    if (value.isBool())
        return u"boolean"_s;
    if (value.isDouble())
        return u"number"_s;
    // What remains is the undefined value.
    return u"unknown"_s;
}

// Writes the user turn of the repair request: one "- " line for each error, then the expected form
// if there is one, then the demand for bare JSON.
QString StructuredOutputRepair::repairPrompt(const QStringList& errors, const std::optional<QString>& schemaText)
{
    QString prompt = u"Your previous response failed to validate. Errors:\n"_s;
    QStringList lines;
    for (const QString& error : errors)
        lines.append(u"- "_s + error);
    prompt += lines.join(u'\n');
    if (schemaText && trimmedNonEmpty(*schemaText))
        prompt += u"\n\nThe expected output must conform to:\n"_s + *schemaText;
    prompt += u"\n\nFix it and return ONLY valid JSON. No prose, no explanations, no markdown fences."_s;
    return prompt;
}

// Makes one request and returns the answer's text. The order matters: the credential and URL are
// settled first, then the meter admits the call, and then it is sent. Expected failures come back
// as a RepairReply, with failed set where the loop should stop.
QCoro::Task<StructuredOutputRepair::RepairReply> StructuredOutputRepair::sendRepairRequest(QString output, QString prompt,
                                                                                         QUuid conversationID)
{
    if (!m_settingsStore)
        co_return RepairReply{};
    // One copy of the settings serves the whole request, so model, address and credential stay in
    // step across suspensions. The next attempt reads them afresh.
    const TovimbleSettings settings = m_settingsStore->settings();
    if (!settings.isProviderConfigured())
        co_return RepairReply{};

    QString credential;
    try {
        credential = co_await m_credentials.resolveCredential(settings);
    } catch (const std::exception&) {
        co_return RepairReply{true, std::nullopt};  // not signed in, no key: this request cannot be made
    }

    const ProviderFamily family = providerFamily(settings.modelProvider);
    const QString base = settings.effectiveAPIBaseURL();
    const QString model = settings.effectiveModelName();
    const QString systemText = QString::fromUtf8(kSystemText);
    std::optional<QUrl> url;
    QJsonObject body;
    // Every family gets the faulty output as the model's own turn and the prompt as the user's
    // answer to it, which is what "Your previous response" refers to. The system text is a
    // top-level field for anthropic, systemInstruction for gemini and the first message for
    // openAICompatible.
    switch (family) {
    case ProviderFamily::anthropic:
        url = ProviderRequestBuilder::endpoint(base, u"/v1/messages"_s);
        body = {{"model"_L1, model},
                {"system"_L1, systemText},
                {"messages"_L1, QJsonArray{QJsonObject{{"role"_L1, "assistant"_L1}, {"content"_L1, output}},
                                           QJsonObject{{"role"_L1, "user"_L1}, {"content"_L1, prompt}}}},
                {"max_tokens"_L1, kOutputTokenCap}};
        break;
    // The model is named in the path, not the body, and the model's own turn has the role "model"
    // where the others say "assistant".
    case ProviderFamily::gemini:
        url = ProviderRequestBuilder::endpoint(base, u"/v1beta/models/"_s + model + u":generateContent"_s);
        body = {{"contents"_L1,
                 QJsonArray{QJsonObject{{"role"_L1, "model"_L1}, {"parts"_L1, QJsonArray{QJsonObject{{"text"_L1, output}}}}},
                            QJsonObject{{"role"_L1, "user"_L1}, {"parts"_L1, QJsonArray{QJsonObject{{"text"_L1, prompt}}}}}}},
                {"systemInstruction"_L1, QJsonObject{{"parts"_L1, QJsonArray{QJsonObject{{"text"_L1, systemText}}}}}},
                {"generationConfig"_L1,
                 QJsonObject{{"responseMimeType"_L1, "application/json"_L1}, {"maxOutputTokens"_L1, kOutputTokenCap}}}};
        break;
    // The name of the token cap field comes from the settings, since it is not the same for every
    // configuration.
    case ProviderFamily::openAICompatible:
        url = ProviderRequestBuilder::endpoint(base, u"/v1/chat/completions"_s);
        body = {{"model"_L1, model},
                {"messages"_L1, QJsonArray{QJsonObject{{"role"_L1, "system"_L1}, {"content"_L1, systemText}},
                                           QJsonObject{{"role"_L1, "assistant"_L1}, {"content"_L1, output}},
                                           QJsonObject{{"role"_L1, "user"_L1}, {"content"_L1, prompt}}}},
                {settings.maxTokensFieldName(), kOutputTokenCap},
                {"response_format"_L1, QJsonObject{{"type"_L1, "json_object"_L1}}}};
        break;
    }
    if (!url)
        co_return RepairReply{true, std::nullopt};  // "No API endpoint configured."

    HttpRequest request = HttpRequest::postJson(*url, compactJson(body), kRepairTimeLimit);
    switch (family) {
    case ProviderFamily::anthropic:
        request.setCredential("x-api-key", credential.toUtf8());
        request.setHeader("anthropic-version", "2023-06-01");
        break;
    case ProviderFamily::gemini:
        // An OAuth token travels as a bearer token, an API key in the provider's own header; the
        // settings tell which of the two the credential is.
        if (ProviderRequestBuilder::isOAuthInForce(settings))
            request.setCredential("Authorization", "Bearer " + credential.toUtf8());
        else
            request.setCredential("x-goog-api-key", credential.toUtf8());
        break;
    case ProviderFamily::openAICompatible:
        // An empty credential sends no Authorization header at all, so a server that asks for none
        // can still be used.
        if (!credential.isEmpty())
            request.setCredential("Authorization", "Bearer " + credential.toUtf8());
        break;
    }

    const std::optional<QUuid> chargedTo = chargedConversation(conversationID);
    // The meter is optional. It refuses by throwing, and has to be asked before the fetch so that
    // a refused call is not sent.
    if (m_meter) {
        try {
            m_meter->admit(chargedTo, ModelCallPurpose::auxiliary);
        } catch (const std::exception& error) {
            qCInfo(lcAssistant, "StructuredOutputRepair: not sent: %s", error.what());
            co_return RepairReply{true, std::nullopt};
        }
    }
    // Taken before the fetch, so the start time handed to the decoder precedes the network wait.
    const QDateTime start = QDateTime::currentDateTimeUtc();
    std::optional<HttpResponse> response;
    try {
        response = co_await fetchHttp(&m_session, request);
    } catch (const HttpTransportError&) {
        co_return RepairReply{true, std::nullopt};
    }
    if (!response || !response->isSuccess())
        co_return RepairReply{};
    // Usage is recorded before the text is judged, so an answer that turns out to be unusable is
    // still counted. A failure in here does not cost the caller the repaired text.
    if (m_meter) {
        // The usage is read by the provider's own decoder; an answer it
        // cannot read tells no counts to record.
        try {
            QCoro::Task<AssistantMessage> decoding = ProviderResponseDecoder::decodeResponse(
                settings.modelProvider, response->body, start, model, plainToolArgumentDecoder());
            AssistantMessage answer = co_await decoding;
            m_meter->record(answer, settings, chargedTo);
        } catch (const std::exception&) {
        }
    }
    // The text may be missing although the request went through; the loop then treats the answer
    // as unparseable and goes on.
    co_return RepairReply{false, replyText(family, response->body)};
}

// Pulls the answer's text out of a family's response body. Nothing comes back when the body lacks
// the expected structure, which differs from an empty text.
std::optional<QString> StructuredOutputRepair::replyText(ProviderFamily family, const QByteArray& body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    // An empty list passes, which is why the gemini branch tests for emptiness before it calls
    // first().
    auto isListOfObjects = [](const QJsonValue& value) {
        if (!value.isArray())
            return false;
        const QJsonArray list = value.toArray();
        return std::all_of(list.begin(), list.end(), [](const QJsonValue& element) { return element.isObject(); });
    };
    switch (family) {
    case ProviderFamily::anthropic: {
        const QJsonValue content = root.value("content"_L1);
        if (!isListOfObjects(content))
            return std::nullopt;
        QString text;
        // Text blocks are joined in order without a separator, and blocks of other types are
        // skipped.
        for (const QJsonValue& block : content.toArray()) {
            if (block.toObject().value("type"_L1).toString() == u"text"_s)
                text += block.toObject().value("text"_L1).toString();
        }
        return text;
    }
    case ProviderFamily::gemini: {
        const QJsonArray candidates = root.value("candidates"_L1).toArray();
        if (!isListOfObjects(root.value("candidates"_L1)) || candidates.isEmpty())
            return std::nullopt;
        const QJsonValue content = candidates.first().toObject().value("content"_L1);
        const QJsonValue parts = content.toObject().value("parts"_L1);
        if (!content.isObject() || !isListOfObjects(parts))
            return std::nullopt;
        QString text;
        // JSON split over parts is put together again: '{"a":' and '1}' become '{"a":1}'. A part
        // without text adds nothing.
        for (const QJsonValue& part : parts.toArray())
            text += part.toObject().value("text"_L1).toString();
        return text;
    }
    case ProviderFamily::openAICompatible: {
        // A missing step gives an undefined or empty value rather than an error, so the one
        // isString test covers the whole chain, an empty choices list and a null content included.
        const QJsonValue content =
            root.value("choices"_L1).toArray().at(0).toObject().value("message"_L1).toObject().value("content"_L1);
        if (!content.isString())
            return std::nullopt;
        return content.toString();
    }
    }
    return std::nullopt;
}

// Writes one audit event for a step of the repair; kind becomes the error code, also for a
// success. Without a store the event is dropped and the repair carries on.
void StructuredOutputRepair::logRepairEvent(const QString& label, int attempt, bool succeeded, const QString& kind,
                                            const QStringList& errors) const
{
    const std::shared_ptr<AgentEventStore> store = m_eventStore.lock();
    if (!store)
        return;
    AgentEvent event = AgentEvent::make(AgentEventType::error, EventLogLevel::audit);
    event.errorCode = kind;
    AgentEventMetadata metadata{
        {u"kind"_s, u"schema_repair"_s},
        {u"context"_s, label},
        {u"provider"_s, m_settingsStore ? toString(m_settingsStore->settings().modelProvider) : toString(ModelProvider::none)},
        {u"attempt"_s, QString::number(attempt)},
        {u"succeeded"_s, succeeded ? u"true"_s : u"false"_s},
    };
    // At most the first five errors are kept, which bounds the entry's size when a schema has many
    // properties.
    if (!errors.isEmpty())
        metadata.insert(u"errors"_s, errors.mid(0, 5).join(u" | "_s));
    event.metadata = encodeEventMetadata(metadata);
    store->log(event);
}
