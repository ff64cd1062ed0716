#pragma once

#include "core/CancelToken.h"
#include "providers/ProviderCredentials.h"
#include "settings/TovimbleSettings.h"

#include <QPointer>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class APIGateway;
class ModelCallMeter;
class QNetworkAccessManager;

// What a utility completion may ask for beyond its two texts.
struct UtilityCompletionOptions {
    std::optional<qint64> maxTokens;                     // the settings' own cap when none
    std::optional<std::chrono::milliseconds> timeLimit;  // the model requests' own when none
    QPointer<APIGateway> gateway;                        // through it as the service "llm" when set
    // An answer without text, or one the decoder cannot read, throws
    // AssistantServiceError decodingError "Could not extract text from LLM
    // response" instead.
    bool requireText = false;
    // Checked against the spending caps before the request and recorded in
    // the ledger after it, charged to `conversationID` (null when the call
    // serves no conversation). Every service that has the model write for
    // it is given the app's meter; only tests go without.
    std::shared_ptr<ModelCallMeter> meter;
    QUuid conversationID;
};

// One tool-free answer of the configured model to a system text and a user
// text, whole, without history, streaming or retries: the assistant's
// utility completion, shared by the turn engine and the built-in tools that
// have a model write for them. The reply text, empty when the answer held
// none. Throws AssistantServiceError noModelConfigured without a provider,
// budgetBlocked or budgetPaused when the meter's caps refuse it (as an
// auxiliary call: a pause refuses it without waiting on the person),
// the credential lookup's error, APIGatewayError, HttpTransportError, the
// provider's status error for an answer outside 2xx, and the decoder's
// error for an answer it cannot read.
QCoro::Task<QString> requestUtilityCompletion(TovimbleSettings settings, QNetworkAccessManager* session,
                                              ProviderCredentials credentials, QString systemText, QString userText,
                                              UtilityCompletionOptions options = {}, CancelToken cancel = {});
