#pragma once

#include "providers/ProviderCredentials.h"
#include "tools/AgentToolProvider.h"

#include <QElapsedTimer>
#include <QPointer>

class APIGateway;
class ModelCallMeter;
class QNetworkAccessManager;
class TovimbleSettingsStore;

// A built-in tool that has the user's model write for it: one whole call
// per tool call through the assistant's utility completion, with the
// provider and key of that moment, through the gateway's "llm" limit while
// the gateway exists, never retried.
class ModelWritingTool : public AgentToolProvider {
public:
    ModelWritingTool(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                     ProviderCredentials credentials, APIGateway* gateway);

    // Each call is checked and recorded through it, charged to the
    // conversation the tool call serves.
    void setModelCallMeter(std::shared_ptr<ModelCallMeter> meter) { m_meter = std::move(meter); }
    // It only writes text back.
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }

protected:
    // The reply as a text output, or a "TRANSIENT" failure whose message is
    // `failurePrefix` followed by the error's description.
    QCoro::Task<AgentToolOutput> writeWithModel(QString systemText, QString userText, qint64 maxTokens,
                                                QString failurePrefix, QElapsedTimer started,
                                                QUuid conversationID, CancelToken cancel);

private:
    TovimbleSettingsStore& m_settingsStore;
    QNetworkAccessManager& m_session;
    ProviderCredentials m_credentials;
    QPointer<APIGateway> m_gateway;
    std::shared_ptr<ModelCallMeter> m_meter;
};
