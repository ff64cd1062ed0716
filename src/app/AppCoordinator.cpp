#include "app/AppCoordinator.h"

#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "conversation/PrivacyRegistry.h"
#include "core/AppSupportDirectory.h"

AppCoordinator::AppCoordinator(QObject* parent)
    : QObject(parent), m_privacyRegistry(PrivacyRegistry::shared())
{
    // Conversations: the folder, its search index and the store over both.
    const QString conversationsDir = appSupportDirectory(QStringLiteral("v2/Conversations"));
    m_conversationSearchIndex = std::make_unique<ConversationSearchIndex>(conversationsDir);
    m_conversationStore =
        std::make_unique<ConversationStore>(conversationsDir, *m_conversationSearchIndex, m_privacyRegistry);
}

AppCoordinator::~AppCoordinator() = default;
