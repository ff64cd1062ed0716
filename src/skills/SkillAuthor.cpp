#include "skills/SkillAuthor.h"

#include "assistant/UtilityCompletion.h"
#include "providers/APIGateway.h"
#include "settings/TovimbleSettingsStore.h"

SkillAuthor::SkillAuthor(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                         ProviderCredentials credentials, APIGateway* gateway)
    : m_settingsStore(settingsStore), m_session(session), m_credentials(std::move(credentials)), m_gateway(gateway)
{
}

QCoro::Task<QString> SkillAuthor::callLLM(QString systemText, QString userText, QUuid conversationID,
                                          CancelToken cancel)
{
    UtilityCompletionOptions options;
    options.maxTokens = 4096;
    options.timeLimit = std::chrono::seconds(60);
    options.gateway = m_gateway;
    options.requireText = true;
    options.meter = m_meter;
    options.conversationID = conversationID;
    QCoro::Task<QString> completion =
        requestUtilityCompletion(m_settingsStore.settings(), &m_session, m_credentials, std::move(systemText),
                                 std::move(userText), std::move(options), std::move(cancel));
    QString reply = co_await completion;
    co_return reply;
}
