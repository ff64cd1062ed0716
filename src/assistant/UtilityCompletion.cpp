/*
 * Sends one user text with a system text to the configured model and returns the reply's text. The
 * credential is looked up first, then the request is built for the provider's family, admitted by
 * the meter, and sent through the gateway or directly over the session. The answer is decoded and
 * recorded with the meter before its text is judged. Each step throws on failure, so a later one
 * can rely on those before it.
 */
#include "assistant/UtilityCompletion.h"

#include "providers/AssistantServiceError.h"
#include "core/HttpRequest.h"
#include "providers/APIGateway.h"
#include "providers/ModelCallMeter.h"
#include "providers/ProviderFamily.h"
#include "providers/ProviderHttpErrors.h"
#include "providers/ProviderRequestBuilder.h"
#include "providers/ProviderResponseDecoder.h"

#include <QDateTime>

QCoro::Task<QString> requestUtilityCompletion(TovimbleSettings settings, QNetworkAccessManager* session,
                                              ProviderCredentials credentials, QString systemText, QString userText,
                                              UtilityCompletionOptions options, CancelToken cancel)
{
    if (!settings.isProviderConfigured())
        throw AssistantServiceError::noModelConfigured();
    QCoro::Task<QString> lookup = credentials.resolveCredential(settings);
    const QString credential = co_await lookup;
    // The lookup is not given the token, so a stop made meanwhile is noticed here, before anything
    // is built or charged.
    cancel.throwIfCancelled();
    // Changes this call's own copy of the settings, so the cap ends with the call.
    if (options.maxTokens)
        settings.maxTokensPerMessage = *options.maxTokens;

    const QList<AssistantMessage> history{AssistantMessage::make(MessageRole::user, userText)};
    HttpRequest request;
    switch (providerFamily(settings.modelProvider)) {
    case ProviderFamily::anthropic:
        request = ProviderRequestBuilder::anthropicHistoryRequest(history, {}, settings, systemText, credential, false);
        break;
    case ProviderFamily::gemini:
        request = ProviderRequestBuilder::geminiHistoryRequest(history, {}, settings, systemText, credential, false);
        break;
    case ProviderFamily::openAICompatible:
        request = ProviderRequestBuilder::openAIHistoryRequest(history, {}, settings, systemText, credential, false);
        break;
    }
    if (options.timeLimit)
        request.setTimeLimit(*options.timeLimit);

    // Comes before the sending: a refusal throws, and no request goes out.
    if (options.meter)
        options.meter->admit(chargedConversation(options.conversationID), ModelCallPurpose::auxiliary);
    HttpResponse response;
    // A gateway destroyed by now reads as null, and the request then goes over the session.
    if (QPointer<APIGateway> gateway = options.gateway) {
        QCoro::Task<HttpResponse> sending = gateway->request(QStringLiteral("llm"), request, false, 0, cancel);
        response = co_await sending;
    } else {
        QCoro::Task<std::optional<HttpResponse>> sending = fetchHttp(session, request, cancel);
        std::optional<HttpResponse> answer = co_await sending;
        if (!answer)
            throw nonHttpResponseError();
        response = std::move(*answer);
    }
    if (!response.isSuccess())
        throw providerStatusError(response.statusCode, response.body, response.header("Retry-After"), credential);
    QCoro::Task<AssistantMessage> decoding =
        ProviderResponseDecoder::decodeResponse(settings.modelProvider, response.body, QDateTime::currentDateTimeUtc(),
                                                settings.effectiveModelName(), plainToolArgumentDecoder());
    const QString noText = QStringLiteral("Could not extract text from LLM response");
    std::optional<AssistantMessage> message;
    try {
        message = co_await decoding;
    } catch (const AssistantServiceError& error) {
        // With requireText an unreadable answer is let through without a message, so that it ends
        // in the same error as an empty one below. Other errors pass on unchanged.
        if (!options.requireText || error.code() != AssistantServiceErrorCode::decodingError)
            throw;
    }
    // Recorded before the check for text, so an answer that was read but held no text still
    // reaches the ledger.
    if (message && options.meter)
        options.meter->record(*message, settings, chargedConversation(options.conversationID));
    if (options.requireText && (!message || message->text.isEmpty()))
        throw AssistantServiceError::decodingError(noText);
    // A message is present here: without requireText each decoding error was rethrown, and with it
    // the check above has thrown.
    QString text = message->text;
    co_return text;
}
