#pragma once

#include "branching/CompactionEvent.h"
#include "branching/ContextCompactor.h"
#include "conversation/Conversation.h"
#include "settings/SettingsEnumerations.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class AssistantService;
class ConversationStore;
class PrivacyRegistry;
class TovimbleSettingsStore;
class UserProfileStore;

// Keeps long conversations within the model's context window: past the
// threshold it asks the model for a summary of the older messages, puts
// one summary message in their place and keeps them in a segment of the
// conversation's compacted history, from which they can be restored. The
// older messages go to memory extraction first (normal conversations
// only). Each compaction is announced on compactionEvents once the
// conversation is saved; private conversations are never written.
//
// A failed or cancelled summary leaves the conversation as it was and is
// announced on compactionFailed; the automatic check then leaves that
// conversation alone until it has grown by a few more messages, so a
// broken provider is not asked again before every model call. Main thread.
class ContextCompactorService final : public QObject, public ContextCompactor {
    Q_OBJECT

public:
    // Hands the transcript of the messages about to be folded to memory
    // extraction, and finishes when that is done.
    using MemoryExtraction = std::function<QCoro::Task<void>(QString transcript, QUuid conversationID)>;

    static constexpr double kDefaultThreshold = 0.6;
    // Messages the automatic check waits for after a failed summary.
    static constexpr qsizetype kRetryAfterMessages = 6;

    ContextCompactorService(ConversationStore& conversationStore, PrivacyRegistry& privacyRegistry,
                            QObject* parent = nullptr);

    // The summary request's service and the settings are held weakly.
    void setAssistantService(AssistantService* service) { m_assistantService = service; }
    void setSettingsStore(TovimbleSettingsStore* store) { m_settingsStore = store; }
    void setUserProfileStore(std::shared_ptr<UserProfileStore> store) { m_userProfileStore = std::move(store); }
    // Should hold the extractor weakly and do nothing once it is gone.
    void setMemoryExtraction(MemoryExtraction extraction) { m_memoryExtraction = std::move(extraction); }

    QCoro::Task<bool> compactIfNeeded(Conversation* conversation, qint64 currentTokens, qint64 contextWindow,
                                      CancelToken cancel) override;
    QCoro::Task<bool> compact(Conversation* conversation, CancelToken cancel) override;
    QCoro::Task<bool> restore(QUuid segmentID, Conversation* conversation) override;

    // The most recent messages a compaction keeps in each mode.
    static qsizetype messagesKept(std::optional<CompactionMode> mode);
    // The fraction of the context window at which compaction starts.
    static double threshold(double setting, CompactionMode mode);
    // The first message of the recent part: at most `target`, moved earlier
    // so that a tool call and its results stay on one side.
    static qsizetype splitIndex(const QList<AssistantMessage>& messages, qsizetype target);
    // "ROLE: text" and "ROLE (tool calls): names" lines.
    static QString renderTranscript(const QList<AssistantMessage>& messages);
    static QString summarySystemPrompt();
    // The user text of the summary request for the older part.
    static QString summaryRequest(const QList<AssistantMessage>& older);

signals:
    // A conversation was compacted and (when it is normal) saved.
    void compactionEvents(const CompactionEvent& event);
    // A summary did not come; the conversation is unchanged. `message`
    // says why, in words for the person.
    void compactionFailed(const QUuid& conversationID, const QString& message, bool cancelled);

private:
    QCoro::Task<void> extractMemories(QList<AssistantMessage> messages, QUuid conversationID);
    // Awaits the store's write of a normal conversation; logs a failure.
    QCoro::Task<void> persist(Conversation conversation, const char* failureText);
    bool isNormal(const Conversation& conversation) const;
    std::optional<CompactionMode> compactionMode() const;

    ConversationStore& m_conversationStore;
    PrivacyRegistry& m_privacyRegistry;
    QPointer<AssistantService> m_assistantService;
    QPointer<TovimbleSettingsStore> m_settingsStore;
    std::shared_ptr<UserProfileStore> m_userProfileStore;  // held for the memory bundle's life
    MemoryExtraction m_memoryExtraction;
    QHash<QUuid, qsizetype> m_failedAtSize;  // message count at the last failed summary
};
