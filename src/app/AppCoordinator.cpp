#include "app/AppCoordinator.h"

#include "core/AppSupportDirectory.h"
#include "core/Logging.h"
#include "storage/AgentDatabase.h"

#include <QNetworkAccessManager>

AppCoordinator::AppCoordinator(QObject* parent)
    : QObject(parent), m_session(std::make_unique<QNetworkAccessManager>())
{
    // Settings and profiles come first: every later service reads them.
    try {
        m_settingsStore = std::make_unique<TovimbleSettingsStore>(appSupportDirectory(QStringLiteral("v2")),
                                                                  KeychainHelper::shared());
    } catch (const std::exception& error) {
        qCCritical(lcStorage) << "AppCoordinator: the settings store could not be built —" << error.what();
    }

    // Sign-in with OAuth; tokens come from the keyring.
    m_oauthManager = std::make_unique<OAuthManager>(*m_session, KeychainHelper::shared());
    m_oauthManager->setSettingsStore(m_settingsStore.get());

    // The agent database and its event log. Without them the app still
    // runs; every service that takes them then works without.
    try {
        m_agentDatabase = std::make_shared<AgentDatabase>();
        m_eventStore = std::make_shared<AgentEventStore>(m_agentDatabase);
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to initialize agent database: %s", error.what());
        m_agentDatabase.reset();
        m_eventStore.reset();
    }

    // The guard of whole-answer service calls, with its rate-limited services.
    m_apiGateway = std::make_unique<APIGateway>(*m_session, m_eventStore);
    m_apiGateway->registerService(QStringLiteral("llm"), 30);
    for (const char* search : {"brave_search", "tavily", "serper"})
        m_apiGateway->registerService(QString::fromLatin1(search), 20);

    // Repair of model output that should be JSON, with the credentials a turn uses.
    if (m_settingsStore) {
        m_outputRepair = std::make_unique<StructuredOutputRepair>(
            *m_settingsStore, *m_session, m_eventStore, ProviderCredentials(KeychainHelper::shared(), m_oauthManager.get()),
            2);
    } else {
        qCWarning(lcAssistant, "AppCoordinator: no output repair without a settings store");
    }
}

AppCoordinator::~AppCoordinator() = default;
