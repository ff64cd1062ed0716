#include "health/ProviderProbe.h"

#include "providers/AssistantServiceError.h"
#include "core/DetachedTask.h"
#include "core/HttpRequest.h"
#include "core/Logging.h"
#include "providers/ProviderFamily.h"
#include "providers/ProviderRequestBuilder.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <stdexcept>

#include <qcoro/qcorofuture.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

using ProbeStatus = ProviderProbe::Step::Status;

// What every test request is built from.
struct ProbeTarget {
    QString key;
    QString base;
    bool anthropicForm = false;
    QString model;
};

ProbeTarget probeTargetOf(const TovimbleSettings& settings)
{
    ProbeTarget target;
    target.key = settings.authMethod == AuthMethod::apiKey ? settings.apiKey : QString();
    QString base = settings.effectiveAPIBaseURL();
    while (base.startsWith(u'/'))
        base.remove(0, 1);
    while (base.endsWith(u'/'))
        base.chop(1);
    target.base = base;
    target.anthropicForm =
        settings.modelProvider == ModelProvider::anthropic || settings.effectiveAPIBaseURL().contains(u"anthropic"_s);
    target.model = settings.effectiveModelName();
    return target;
}

QUrl probeURL(const ProbeTarget& target, const QString& path)
{
    const QUrl url(target.base + path, QUrl::StrictMode);
    if (!url.isValid() || !isRequestableURL(url))
        throw AssistantServiceError::apiError(u"Invalid base URL: "_s + target.base);
    return url;
}

QJsonObject userMessage(const QString& content)
{
    return QJsonObject{{u"role"_s, u"user"_s}, {u"content"_s, content}};
}

HttpRequest anthropicRequest(const ProbeTarget& target, QJsonObject body, std::chrono::milliseconds limit)
{
    HttpRequest request = HttpRequest::postJson(probeURL(target, u"/v1/messages"_s),
                                                QJsonDocument(body).toJson(QJsonDocument::Compact), limit);
    request.setCredential("x-api-key", target.key.toUtf8());
    request.setHeader("anthropic-version", "2023-06-01");
    return request;
}

HttpRequest chatCompletionRequest(const ProbeTarget& target, QJsonObject body, bool bearerAlways)
{
    HttpRequest request = HttpRequest::postJson(probeURL(target, u"/v1/chat/completions"_s),
                                                QJsonDocument(body).toJson(QJsonDocument::Compact), 20s);
    if (bearerAlways || !target.key.isEmpty())
        request.setCredential("Authorization", "Bearer " + target.key.toUtf8());
    return request;
}

QString descriptionOf(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

}  // namespace

ProviderProbe::ProviderProbe(TovimbleSettingsStore& settingsStore, const KeychainHelper& keychain,
                                       QNetworkAccessManager& session, QObject* parent)
    : QObject(parent)
    , m_settingsStore(settingsStore)
    , m_keychain(keychain)
    , m_session(session)
{
}

QString ProviderProbe::toString(Step::Status status)
{
    switch (status) {
    case ProbeStatus::pass: return u"pass"_s;
    case ProbeStatus::fail: return u"fail"_s;
    case ProbeStatus::warn: return u"warn"_s;
    case ProbeStatus::running: return u"running"_s;
    case ProbeStatus::skipped: return u"skipped"_s;
    }
    return {};
}

QCoro::Task<bool> ProviderProbe::credentialRequest(TovimbleSettings settings)
{
    const ProbeTarget target = probeTargetOf(settings);
    HttpRequest request;
    if (target.anthropicForm) {
        request = anthropicRequest(
            target,
            QJsonObject{{u"model"_s, target.model}, {u"max_tokens"_s, 1}, {u"messages"_s, QJsonArray{userMessage(u"hi"_s)}}},
            15s);
    } else {
        request = HttpRequest::get(probeURL(target, u"/v1/models"_s), 15s);
        request.setCredential("Authorization", "Bearer " + target.key.toUtf8());
    }
    const std::optional<HttpResponse> response = co_await fetchHttp(&m_session, std::move(request));
    co_return response && response->isSuccess();
}

QCoro::Task<bool> ProviderProbe::completionRequest(TovimbleSettings settings)
{
    const ProbeTarget target = probeTargetOf(settings);
    const QJsonArray messages{userMessage(u"Say OK"_s)};
    HttpRequest request =
        target.anthropicForm
            ? anthropicRequest(target,
                               QJsonObject{{u"model"_s, target.model}, {u"max_tokens"_s, 10}, {u"messages"_s, messages}},
                               20s)
            : chatCompletionRequest(target,
                                    QJsonObject{{u"model"_s, target.model},
                                                {settings.maxTokensFieldName(), 10},
                                                {u"messages"_s, messages}},
                                    false);
    const std::optional<HttpResponse> response = co_await fetchHttp(&m_session, std::move(request));
    co_return response && response->isSuccess() && !response->body.isEmpty();
}

QCoro::Task<bool> ProviderProbe::toolUseRequest(TovimbleSettings settings)
{
    const ProbeTarget target = probeTargetOf(settings);
    const QJsonArray messages{userMessage(u"Call the test_ping tool"_s)};
    HttpRequest request;
    if (target.anthropicForm) {
        const QJsonObject tool{{u"name"_s, u"test_ping"_s},
                               {u"description"_s, u"Test tool"_s},
                               {u"input_schema"_s, QJsonObject{{u"type"_s, u"object"_s},
                                                               {u"properties"_s, QJsonObject{}},
                                                               {u"required"_s, QJsonArray{}}}}};
        request = anthropicRequest(target,
                                   QJsonObject{{u"model"_s, target.model},
                                               {u"max_tokens"_s, 50},
                                               {u"tools"_s, QJsonArray{tool}},
                                               {u"messages"_s, messages}},
                                   20s);
    } else {
        const QJsonObject function{
            {u"name"_s, u"test_ping"_s},
            {u"description"_s, u"Test tool"_s},
            {u"parameters"_s, QJsonObject{{u"type"_s, u"object"_s}, {u"properties"_s, QJsonObject{}}}}};
        request = chatCompletionRequest(target,
                                        QJsonObject{{u"model"_s, target.model},
                                                    {settings.maxTokensFieldName(), 50},
                                                    {u"tools"_s, QJsonArray{QJsonObject{{u"type"_s, u"function"_s},
                                                                                        {u"function"_s, function}}}},
                                                    {u"messages"_s, messages}},
                                        true);
    }
    const std::optional<HttpResponse> response = co_await fetchHttp(&m_session, std::move(request));
    if (!response || !response->isSuccess())
        co_return false;
    const QJsonDocument document = QJsonDocument::fromJson(response->body);
    if (!document.isObject())
        co_return false;
    const QJsonObject answer = document.object();
    if (target.anthropicForm)
        co_return answer.value(u"stop_reason"_s) == u"tool_use"_s;
    const QJsonArray choices = answer.value(u"choices"_s).toArray();
    co_return !choices.isEmpty() && choices.first().toObject().value(u"finish_reason"_s) == u"tool_calls"_s;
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
        return std::nullopt;
    }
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
    const QUrl baseURL(base, QUrl::StrictMode);
    if (!baseURL.isValid() || !isRequestableURL(baseURL)) {
        endpoint.detail = u"Invalid base URL: "_s + base;
    } else {
        std::optional<HttpRequest> probe = emptyChatRequest(settings, 10s);
        try {
            if (!probe)
                throw std::invalid_argument("Invalid base URL: " + base.toStdString());
            const std::optional<HttpResponse> response = co_await fetchHttp(&m_session, std::move(*probe));
            const int code = response ? response->statusCode : 0;
            endpoint.detail = u"HTTP %1"_s.arg(code);
            endpoint.status = code >= 200 && code <= 499 ? ProbeStatus::pass : ProbeStatus::fail;
        } catch (const std::exception& error) {
            endpoint.detail = descriptionOf(error);
        }
    }
    rows.append(endpoint);
    if (!self)
        co_return rows;

    // Credentials.
    Step auth{u"cap_auth"_s, u"auth"_s, u"Credentials Valid"_s, ProbeStatus::fail, {}};
    QString key = settings.apiKey.trimmed();
    if (key.isEmpty() && settings.authMethod == AuthMethod::apiKey) {
        // The keyring may wait for an unlock prompt: asked off this thread.
        const KeychainHelper* keychain = &m_keychain;
        const QString name = ::toString(settings.modelProvider);
        QFuture<std::optional<QString>> reading =
            QtConcurrent::run([keychain, name] { return keychain->readAPIKey(name); });
        key = (co_await reading).value_or(QString()).trimmed();
        if (!self)
            co_return rows;
    }
    if (key.isEmpty() && settings.authMethod == AuthMethod::apiKey) {
        auth.detail = u"No API key"_s;
    } else {
        try {
            const bool accepted = co_await credentialRequest(settings);
            auth.status = accepted ? ProbeStatus::pass : ProbeStatus::fail;
            auth.detail = accepted ? u"Credentials accepted"_s : u"Credentials rejected"_s;
        } catch (const std::exception& error) {
            auth.detail = descriptionOf(error);
        }
    }
    rows.append(auth);
    if (!self)
        co_return rows;
    const bool authPassed = auth.status == ProbeStatus::pass;

    // Model: nothing sent.
    Step model{u"cap_model"_s, u"model"_s, u"Model Available"_s, ProbeStatus::fail, {}};
    const QString modelName = settings.effectiveModelName();
    if (modelName.isEmpty()) {
        model.detail = u"No model selected"_s;
    } else if (authPassed) {
        model.status = ProbeStatus::pass;
        model.detail = modelName;
    } else {
        model.status = ProbeStatus::skipped;
        model.detail = u"Skipped (auth failed)"_s;
    }
    rows.append(model);

    // Completion.
    Step completion{u"cap_completion"_s, u"model"_s, u"Completion Works"_s, ProbeStatus::fail, {}};
    if (!authPassed) {
        completion.status = ProbeStatus::skipped;
        completion.detail = u"Skipped (auth failed)"_s;
    } else {
        try {
            const bool answered = co_await completionRequest(settings);
            completion.status = answered ? ProbeStatus::pass : ProbeStatus::fail;
            completion.detail = answered ? u"Got response from model"_s : u"Empty response"_s;
        } catch (const std::exception& error) {
            completion.detail = descriptionOf(error);
        }
    }
    rows.append(completion);
    if (!self)
        co_return rows;

    // Tool use: a model without it can still chat, so it only warns.
    Step tools{u"cap_tools"_s, u"model"_s, u"Tool Use Supported"_s, ProbeStatus::warn, {}};
    if (completion.status != ProbeStatus::pass) {
        tools.status = ProbeStatus::skipped;
        tools.detail = u"Skipped (completion failed)"_s;
    } else {
        try {
            const bool called = co_await toolUseRequest(settings);
            tools.status = called ? ProbeStatus::pass : ProbeStatus::warn;
            tools.detail = called ? u"Tool use confirmed"_s : u"Model may not support tool use"_s;
        } catch (const std::exception& error) {
            tools.detail = u"Could not verify: "_s + descriptionOf(error);
        }
    }
    rows.append(tools);
    co_return rows;
}

void ProviderProbe::startProviderProbe()
{
    QPointer<ProviderProbe> self = this;
    auto run = [](QPointer<ProviderProbe> self) -> QCoro::Task<void> {
        auto probe = self->runProviderProbe();
        const QList<Step> rows = co_await probe;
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
