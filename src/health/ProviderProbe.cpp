/*
 * Checks the configured provider step by step and turns the outcomes into rows for the views.
 * startProviderProbe launches runProviderProbe as a detached coroutine and emits the finished rows
 * as maps. Each step depends on earlier ones: a failed credential test skips the completion, and a
 * completion that did not pass skips the tool test, while the endpoint result gates nothing. The
 * request coroutines build a ProbeTarget from the settings, shape and sign a request for its wire
 * family, then reduce the response to a bool or an exception, which the runner writes into the
 * row's detail.
 */
#include "health/ProviderProbe.h"

#include "providers/AssistantServiceError.h"
#include "core/DetachedTask.h"
#include "core/HttpRequest.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "providers/OAuthManager.h"
#include "providers/ProviderCredentials.h"
#include "providers/ProviderFamily.h"
#include "providers/ProviderHttpErrors.h"
#include "providers/ProviderRequestBuilder.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

#include <qcoro/qcorofuture.h>
#include <stdexcept>


using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

using ProbeStatus = ProviderProbe::Step::Status;

// What every test request is built from: the provider's own wire family and
// the credential its calls carry.
struct ProbeTarget {
    ProviderFamily family = ProviderFamily::openAICompatible;
    QString base;  // as configured, for the error text
    // Empty means the request goes out unsigned; the same value is handed to the error builder so
    // it can be cut out of echoed text.
    QString credential;
    // Matters for Gemini alone, where a token and a key travel in different headers.
    bool oauth = false;
    // Sent in the body for Anthropic and OpenAI-compatible servers, but as part of the URL path
    // for Gemini.
    QString model;
};

// Gathers what the request helpers need from the settings. The credential is passed in rather than
// read here, because resolving it may suspend and this function is synchronous.
ProbeTarget probeTargetOf(const TovimbleSettings& settings, const QString& credential)
{
    ProbeTarget target;
    target.family = providerFamily(settings.modelProvider);
    // Slashes are stripped from both ends because the probe paths start with their own "/". A base
    // with one leading and two trailing slashes loses all three; a base made of slashes alone ends
    // up empty.
    QString base = settings.effectiveAPIBaseURL();
    while (base.startsWith(u'/'))
        base.remove(0, 1);
    while (base.endsWith(u'/'))
        base.chop(1);
    target.base = base;
    target.credential = credential;
    target.oauth = ProviderRequestBuilder::isOAuthInForce(settings);
    target.model = settings.effectiveModelName();
    return target;
}

// Joins the base and an absolute path, throwing when no URL results. The request coroutines call
// it before their first network wait, and the exception reaches the runner when it awaits them, so
// a bad address becomes a row's detail.
QUrl probeURL(const ProbeTarget& target, const QString& path)
{
    const std::optional<QUrl> url = ProviderRequestBuilder::endpoint(target.base, path);
    if (!url)
        throw AssistantServiceError::apiError(u"Invalid base URL: "_s + target.base);
    return *url;
}

// The credential in the header the family reads it from; nothing without one.
void signRequest(HttpRequest& request, const ProbeTarget& target)
{
    // Keyless servers get no credential header at all, rather than one with an empty value such as
    // a bare "Bearer ".
    if (target.credential.isEmpty())
        return;
    const QByteArray credential = target.credential.toUtf8();
    switch (target.family) {
    case ProviderFamily::anthropic:
        request.setCredential("x-api-key", credential);
        request.setHeader("anthropic-version", "2023-06-01");
        return;
    case ProviderFamily::gemini:
        // An OAuth token has to go out as a bearer token, while a plain API key has a header of
        // its own.
        if (target.oauth)
            request.setCredential("Authorization", "Bearer " + credential);
        else
            request.setCredential("x-goog-api-key", credential);
        return;
    case ProviderFamily::openAICompatible:
        request.setCredential("Authorization", "Bearer " + credential);
        return;
    }
}

// One user turn asking for at most `maxTokens`, with the test tool when
// `withTool`, in the family's own request.
HttpRequest promptRequest(const ProbeTarget& target, const TovimbleSettings& settings, const QString& prompt,
                          int maxTokens, bool withTool, std::chrono::milliseconds limit)
{
    // The three branches fill only the path and the body; building the URL, serializing and
    // signing are shared at the end, so a new family needs a branch here and one in signRequest.
    QJsonObject body;
    QString path;
    switch (target.family) {
    case ProviderFamily::anthropic:
        path = u"/v1/messages"_s;
        body = {{u"model"_s, target.model},
                {u"max_tokens"_s, maxTokens},
                {u"messages"_s, QJsonArray{QJsonObject{{u"role"_s, u"user"_s}, {u"content"_s, prompt}}}}};
        if (withTool)
            body.insert(u"tools"_s, QJsonArray{QJsonObject{
                                        {u"name"_s, u"test_ping"_s},
                                        {u"description"_s, u"Test tool"_s},
                                        {u"input_schema"_s, QJsonObject{{u"type"_s, u"object"_s},
                                                                        {u"properties"_s, QJsonObject{}},
                                                                        {u"required"_s, QJsonArray{}}}}}});
        break;
    case ProviderFamily::gemini:
        // The model name is part of the address here, so unlike in the other two families the body
        // does not carry it.
        path = u"/v1beta/models/"_s + target.model + u":generateContent"_s;
        body = {{u"contents"_s, QJsonArray{QJsonObject{{u"role"_s, u"user"_s},
                                                      {u"parts"_s, QJsonArray{QJsonObject{{u"text"_s, prompt}}}}}}},
                {u"generationConfig"_s, QJsonObject{{u"maxOutputTokens"_s, maxTokens}}}};
        // Gemini refuses an object schema without properties: a function
        // without arguments leaves its parameters out.
        if (withTool)
            body.insert(u"tools"_s, QJsonArray{QJsonObject{
                                        {u"functionDeclarations"_s,
                                         QJsonArray{QJsonObject{{u"name"_s, u"test_ping"_s},
                                                                {u"description"_s, u"Test tool"_s}}}}}});
        break;
    case ProviderFamily::openAICompatible:
        path = u"/v1/chat/completions"_s;
        // The token limit's field name comes from the settings because OpenAI-compatible servers
        // do not all accept the same one.
        body = {{u"model"_s, target.model},
                {settings.maxTokensFieldName(), maxTokens},
                {u"messages"_s, QJsonArray{QJsonObject{{u"role"_s, u"user"_s}, {u"content"_s, prompt}}}}};
        if (withTool)
            body.insert(u"tools"_s,
                        QJsonArray{QJsonObject{
                            {u"type"_s, u"function"_s},
                            {u"function"_s, QJsonObject{{u"name"_s, u"test_ping"_s},
                                                        {u"description"_s, u"Test tool"_s},
                                                        {u"parameters"_s, QJsonObject{{u"type"_s, u"object"_s},
                                                                                      {u"properties"_s, QJsonObject{}}}}}}}});
        break;
    }
    HttpRequest request =
        HttpRequest::postJson(probeURL(target, path), QJsonDocument(body).toJson(QJsonDocument::Compact), limit);
    signRequest(request, target);
    return request;
}

// A refusal or a failure of the server, worded as the chat words it (with
// the credential cut out of any echo).
[[noreturn]] void throwStatus(const HttpResponse& response, const ProbeTarget& target)
{
    // Passing the credential lets the error builder remove it from a body that quotes it back,
    // before the text reaches a row.
    throw providerStatusError(response.statusCode, response.body, std::nullopt, target.credential);
}

// Only these two statuses count as the server turning the credential down. A 429 or a 500 says
// nothing about the key, so credentialRequest throws for those instead of returning false.
bool isRefusal(int status)
{
    return status == 401 || status == 403;
}

// True when the answer calls a tool, read the family's way.
bool callsATool(ProviderFamily family, const QJsonObject& answer)
{
    switch (family) {
    case ProviderFamily::anthropic:
        return answer.value(u"stop_reason"_s) == u"tool_use"_s;
    case ProviderFamily::gemini: {
        // Indexing a missing key or element of a QJsonValue gives an undefined value, so an answer
        // without candidates ends as an empty array and counts as no tool call.
        const QJsonArray parts =
            answer.value(u"candidates"_s)[0][u"content"_s][u"parts"_s].toArray();
        // Every part is looked at, since a model may write text first: parts of [text,
        // functionCall] still count as a call.
        return std::any_of(parts.begin(), parts.end(),
                           [](const QJsonValue& part) { return part.toObject().contains(u"functionCall"_s); });
    }
    case ProviderFamily::openAICompatible:
        break;
    }
    const QJsonArray choices = answer.value(u"choices"_s).toArray();
    // The emptiness test must come first, because first() may not be called on an empty array.
    return !choices.isEmpty() && choices.first().toObject().value(u"finish_reason"_s) == u"tool_calls"_s;
}

// Reads what() as UTF-8, so messages with non-ASCII characters show correctly in a row.
QString descriptionOf(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

}  // namespace

// The store, the keychain and the network manager are kept by reference and must outlive the
// probe. The OAuth manager is held through a QPointer, so it may be absent from the start or
// destroyed earlier and then reads as null.
ProviderProbe::ProviderProbe(TovimbleSettingsStore& settingsStore, const KeychainHelper& keychain,
                             QNetworkAccessManager& session, OAuthManager* oauthManager, QObject* parent)
    : QObject(parent)
    , m_settingsStore(settingsStore)
    , m_keychain(keychain)
    , m_session(session)
    , m_oauthManager(oauthManager)
{
}

QString ProviderProbe::toString(Step::Status status)
{
    // There is no default case, so a compiler can warn when a status is added without its text.
    // The names are what the views receive as "status".
    switch (status) {
    case ProbeStatus::pass: return u"pass"_s;
    case ProbeStatus::fail: return u"fail"_s;
    case ProbeStatus::warn: return u"warn"_s;
    case ProbeStatus::running: return u"running"_s;
    case ProbeStatus::skipped: return u"skipped"_s;
    }
    return {};
}

QCoro::Task<QString> ProviderProbe::credentialFor(TovimbleSettings settings) const
{
    if (settings.authMethod == AuthMethod::none)
        co_return QString();
    // The keyring may wait on an unlock prompt: its key is read off this thread.
    if (settings.authMethod == AuthMethod::apiKey && !trimmedNonEmpty(settings.apiKey)) {
        // The worker captures this plain pointer and the name by value, so it does not need the
        // probe itself.
        const KeychainHelper* keychain = &m_keychain;
        // The leading :: is required: inside the class, the member toString hides the global
        // overload that takes a provider.
        const QString name = ::toString(settings.modelProvider);
        QFuture<std::optional<QString>> reading =
            QtConcurrent::run([keychain, name] { return keychain->readAPIKey(name); });
        // The key goes into this coroutine's own copy of the settings, not the store. No stored
        // key becomes an empty string, and trimming keeps a pasted newline out of the header.
        settings.apiKey = (co_await reading).value_or(QString()).trimmed();
    }
    const ProviderCredentials credentials(m_keychain, m_oauthManager.data());
    // Awaited here instead of handing the inner task back, so that the local `credentials` object
    // stays alive until the resolution is done.
    co_return co_await credentials.resolveCredential(std::move(settings));
}

QCoro::Task<bool> ProviderProbe::credentialRequest(TovimbleSettings settings, QString credential)
{
    const ProbeTarget target = probeTargetOf(settings, credential);
    HttpRequest request;
    // Gemini and OpenAI-compatible servers are asked for their model list, which runs no model.
    // Anthropic gets a real prompt capped at one output token, so the test there also involves the
    // configured model.
    switch (target.family) {
    case ProviderFamily::anthropic:
        request = promptRequest(target, settings, u"hi"_s, 1, false, m_limits.credential);
        break;
    case ProviderFamily::gemini:
        request = HttpRequest::get(probeURL(target, u"/v1beta/models"_s), m_limits.credential);
        signRequest(request, target);
        break;
    case ProviderFamily::openAICompatible:
        request = HttpRequest::get(probeURL(target, u"/v1/models"_s), m_limits.credential);
        signRequest(request, target);
        break;
    }
    const std::optional<HttpResponse> response = co_await fetchHttp(&m_session, std::move(request));
    if (!response)
        co_return false;
    if (response->isSuccess())
        co_return true;
    if (isRefusal(response->statusCode))
        co_return false;
    // Reached by any status other than success, 401 and 403: a 503, for example, shows the
    // server's error in the auth row instead of "Credentials rejected".
    throwStatus(*response, target);
}

QCoro::Task<bool> ProviderProbe::completionRequest(TovimbleSettings settings, QString credential)
{
    const ProbeTarget target = probeTargetOf(settings, credential);
    // A limit of 10 output tokens keeps the test cheap while leaving room for the short answer
    // asked for.
    HttpRequest request = promptRequest(target, settings, u"Say OK"_s, 10, false, m_limits.request);
    const std::optional<HttpResponse> response = co_await fetchHttp(&m_session, std::move(request));
    if (!response)
        co_return false;
    if (!response->isSuccess())
        throwStatus(*response, target);
    // The body is not parsed: any success status with a non-empty body passes.
    co_return !response->body.isEmpty();
}

QCoro::Task<bool> ProviderProbe::toolUseRequest(TovimbleSettings settings, QString credential)
{
    const ProbeTarget target = probeTargetOf(settings, credential);
    HttpRequest request = promptRequest(target, settings, u"Call the test_ping tool"_s, 50, true, m_limits.request);
    const std::optional<HttpResponse> response = co_await fetchHttp(&m_session, std::move(request));
    if (!response)
        co_return false;
    if (!response->isSuccess())
        throwStatus(*response, target);
    const QJsonDocument document = QJsonDocument::fromJson(response->body);
    // Text that is not JSON parses to a null document, so isObject() is false and the result is
    // "no tool call" rather than an exception.
    co_return document.isObject() && callsATool(target.family, document.object());
}

// What the chat sends (method, address, headers) with an empty body, and
// no credential: any answer, a refusal of the empty request included, shows
// the server is there, and no model runs for it. Servers that serve chats
// need not answer HEAD or their base address.
std::optional<HttpRequest> ProviderProbe::emptyChatRequest(const TovimbleSettings& settings,
                                                           std::chrono::milliseconds timeLimit)
{
    HttpRequest request;
    try {
        switch (providerFamily(settings.modelProvider)) {
        case ProviderFamily::anthropic:
            request = ProviderRequestBuilder::anthropicRequest({}, {}, settings, QString(), QString(), false);
            break;
        case ProviderFamily::gemini:
            request = ProviderRequestBuilder::geminiRequest({}, {}, settings, QString(), QString());
            break;
        case ProviderFamily::openAICompatible:
            request = ProviderRequestBuilder::openAIRequest({}, {}, settings, QString(), QString(), false);
            break;
        }
    } catch (const std::exception&) {
        // The builders report unusable settings by throwing; the caller gets an empty optional and
        // words the failure itself.
        return std::nullopt;
    }
    // Replaces whatever body the builder produced, leaving its address and headers as they are.
    request.body = "{}";
    request.setTimeLimit(timeLimit);
    return request;
}

QCoro::Task<QList<ProviderProbe::Step>> ProviderProbe::runProviderProbe()
{
    const TovimbleSettings settings = m_settingsStore.settings();
    QList<Step> rows;
    // Checked after every wait: a service deleted meanwhile is not touched.
    const QPointer<ProviderProbe> self(this);

    // Endpoint: reachable when it answers anything below 500.
    Step endpoint{u"cap_endpoint"_s, u"provider"_s, u"Endpoint Reachable"_s, ProbeStatus::fail, {}};
    const QString base = settings.effectiveAPIBaseURL();
    // Strict parsing makes a malformed address invalid here, where the default mode would try to
    // repair it.
    const QUrl baseURL(base, QUrl::StrictMode);
    if (!baseURL.isValid() || !isRequestableURL(baseURL)) {
        endpoint.detail = u"Invalid base URL: "_s + base;
    } else {
        std::optional<HttpRequest> probe = emptyChatRequest(settings, m_limits.endpoint);
        try {
            // Thrown inside the try so that the handler below fills in the row, the same way as
            // for a failed request.
            if (!probe)
                throw std::invalid_argument("Invalid base URL: " + base.toStdString());
            const std::optional<HttpResponse> response = co_await fetchHttp(&m_session, std::move(*probe));
            // Zero stands for no response and falls outside the passing range. With real statuses,
            // 200, 401 and 404 pass and 503 fails.
            const int code = response ? response->statusCode : 0;
            endpoint.detail = u"HTTP %1"_s.arg(code);
            endpoint.status = code >= 200 && code <= 499 ? ProbeStatus::pass : ProbeStatus::fail;
        } catch (const std::exception& error) {
            endpoint.detail = descriptionOf(error);
        }
    }
    rows.append(endpoint);
    // The finished row is kept, but a probe deleted during the wait returns early, so the caller
    // may get fewer than five rows.
    if (!self)
        co_return rows;

    // Credentials: the ones the chat's calls carry, in the family's header.
    Step auth{u"cap_auth"_s, u"auth"_s, u"Credentials Valid"_s, ProbeStatus::fail, {}};
    // Declared outside the try because the completion and tool tests reuse it, sparing a second
    // keyring read or token lookup.
    QString credential;
    bool haveCredential = true;
    try {
        credential = co_await credentialFor(settings);
    } catch (const std::exception& error) {
        haveCredential = false;
        // With the API key method any failure to obtain the key is shown as a missing key; for
        // other methods the error's own text is shown.
        auth.detail = settings.authMethod == AuthMethod::apiKey ? u"No API key"_s : descriptionOf(error);
    }
    if (!self)
        co_return rows;
    // A hosted provider always wants a key; a local or custom server says itself.
    const bool keyOptional = isLocal(settings.modelProvider) || settings.modelProvider == ModelProvider::custom;
    // Stops before the network when a hosted provider has an empty key. With a local or custom
    // server, or auth method none, an empty credential goes on and the request is sent unsigned,
    // leaving the verdict to the server.
    if (haveCredential && credential.isEmpty() && settings.authMethod == AuthMethod::apiKey && !keyOptional) {
        haveCredential = false;
        auth.detail = u"No API key"_s;
    }
    if (haveCredential) {
        try {
            const bool accepted = co_await credentialRequest(settings, credential);
            auth.status = accepted ? ProbeStatus::pass : ProbeStatus::fail;
            auth.detail = accepted ? u"Credentials accepted"_s : u"Credentials rejected"_s;
        } catch (const std::exception& error) {
            auth.detail = descriptionOf(error);
        }
    }
    rows.append(auth);
    if (!self)
        co_return rows;
    // Also false when the credential test threw, so a timeout there skips the later requests just
    // as a refusal does.
    const bool authPassed = auth.status == ProbeStatus::pass;

    // Model: nothing sent.
    Step model{u"cap_model"_s, u"model"_s, u"Model Available"_s, ProbeStatus::fail, {}};
    const QString modelName = settings.effectiveModelName();
    // Tested before the auth result, so a missing model name is reported as a failure even when
    // authentication failed too.
    if (modelName.isEmpty()) {
        model.detail = u"No model selected"_s;
    } else if (authPassed) {
        model.status = ProbeStatus::pass;
        model.detail = modelName;
    } else {
        model.status = ProbeStatus::skipped;
        model.detail = u"Skipped (auth failed)"_s;
    }
    // No check of `self` is needed after this row, because nothing was awaited since the last one.
    rows.append(model);

    // Completion.
    Step completion{u"cap_completion"_s, u"model"_s, u"Completion Works"_s, ProbeStatus::fail, {}};
    if (!authPassed) {
        completion.status = ProbeStatus::skipped;
        completion.detail = u"Skipped (auth failed)"_s;
    } else {
        try {
            const bool answered = co_await completionRequest(settings, credential);
            completion.status = answered ? ProbeStatus::pass : ProbeStatus::fail;
            completion.detail = answered ? u"Got response from model"_s : u"Empty response"_s;
        } catch (const std::exception& error) {
            // The status stays at its initial fail; only the reason is added.
            completion.detail = descriptionOf(error);
        }
    }
    rows.append(completion);
    if (!self)
        co_return rows;

    // Tool use: a model without it can still chat, so it only warns.
    Step tools{u"cap_tools"_s, u"model"_s, u"Tool Use Supported"_s, ProbeStatus::warn, {}};
    // Covers a skipped completion as well as a failed one, so failed credentials lead to skipped
    // rows for both tests.
    if (completion.status != ProbeStatus::pass) {
        tools.status = ProbeStatus::skipped;
        tools.detail = u"Skipped (completion failed)"_s;
    } else {
        try {
            const bool called = co_await toolUseRequest(settings, credential);
            tools.status = called ? ProbeStatus::pass : ProbeStatus::warn;
            tools.detail = called ? u"Tool use confirmed"_s : u"Model may not support tool use"_s;
        } catch (const std::exception& error) {
            // An exception leaves the initial warn in place, so an error during this test never
            // turns the row into a failure.
            tools.detail = u"Could not verify: "_s + descriptionOf(error);
        }
    }
    rows.append(tools);
    // Safe to return without checking `self`, since only locals are used after the last wait.
    co_return rows;
}

// Returns at the first real wait and delivers the rows later by signal. Nothing blocks a second
// call while one is running: each call runs its own probe and emits its own result.
void ProviderProbe::startProviderProbe()
{
    QPointer<ProviderProbe> self = this;
    // The guard is a parameter, not a capture: parameters are copied into the coroutine's frame,
    // while captures would live in the lambda object, which is gone once this function returns.
    auto run = [](QPointer<ProviderProbe> self) -> QCoro::Task<void> {
        // QCoro tasks start at once, so this runs inside the call to startProviderProbe, while the
        // object still exists.
        auto probe = self->runProviderProbe();
        const QList<Step> rows = co_await probe;
        // The probe may have been deleted during the wait, and the signal must not be emitted on a
        // dead object.
        if (!self)
            co_return;
        QVariantList entries;
        for (const Step& row : rows) {
            entries.append(QVariantMap{{u"id"_s, row.id},
                                       {u"label"_s, row.label},
                                       {u"status"_s, toString(row.status)},
                                       {u"detail"_s, row.detail}});
        }
        emit self->providerProbeFinished(entries);
    };
    runDetached(run(self), lcModels, u"ProviderProbe: provider probe"_s);
}
