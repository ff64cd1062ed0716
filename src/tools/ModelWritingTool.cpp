/*
 * Makes the one model call behind each writing tool and turns its outcome into a tool output. The
 * settings are read at each call, while the store and the network session are held by reference
 * and must outlive the tool.
 */
#include "tools/ModelWritingTool.h"

#include "assistant/UtilityCompletion.h"
#include "providers/APIGateway.h"
#include "settings/TovimbleSettingsStore.h"

ModelWritingTool::ModelWritingTool(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                                   ProviderCredentials credentials, APIGateway* gateway)
    : m_settingsStore(settingsStore), m_session(session), m_credentials(std::move(credentials)), m_gateway(gateway)
{
}

// All arguments are taken by value, so they survive the wait. After it only locals and parameters
// are used, no members.
QCoro::Task<AgentToolOutput> ModelWritingTool::writeWithModel(QString systemText, QString userText, qint64 maxTokens,
                                                              QString failurePrefix, QElapsedTimer started,
                                                              QUuid conversationID, CancelToken cancel)
{
    const QString version = toolVersion();
    UtilityCompletionOptions options;
    options.maxTokens = maxTokens;
    options.timeLimit = std::chrono::seconds(60);
    options.gateway = m_gateway;
    options.requireText = true;
    options.meter = m_meter;
    options.conversationID = conversationID;
    // Covers both starting the request and waiting for it. A standard exception becomes a
    // retryable failure whose message is the prefix plus what(); other exception types pass
    // through to the caller.
    try {
        QCoro::Task<QString> completion =
            requestUtilityCompletion(m_settingsStore.settings(), &m_session, m_credentials, std::move(systemText),
                                     std::move(userText), std::move(options), std::move(cancel));
        const QString reply = co_await completion;
        co_return AgentToolOutput::succeeded(ToolOutputData::text(reply), started, version);
    } catch (const std::exception& error) {
        co_return AgentToolOutput::failed(AgentToolError::transient(failurePrefix + QString::fromUtf8(error.what())),
                                          started, version);
    }
}
