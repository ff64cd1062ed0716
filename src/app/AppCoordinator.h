#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

class ConversationSearchIndex;
class ConversationStore;
class PrivacyRegistry;

// The composition root of the windowed app: builds every service once, in a
// fixed order, hands each the services built before it, and owns them all
// for the life of the app.
class AppCoordinator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")

public:
    explicit AppCoordinator(QObject* parent = nullptr);
    ~AppCoordinator() override;

    // The one conversation store every component shares.
    ConversationStore* conversationStore() const { return m_conversationStore.get(); }
    PrivacyRegistry& privacyRegistry() const { return m_privacyRegistry; }

private:
    PrivacyRegistry& m_privacyRegistry;
    std::unique_ptr<ConversationSearchIndex> m_conversationSearchIndex;
    std::unique_ptr<ConversationStore> m_conversationStore;  // uses the index: declared after it
};
