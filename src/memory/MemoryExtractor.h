#pragma once

#include "assistant/AssistantServiceDelegate.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AssistantService;
class TovimbleSettingsStore;
class UserProfileFileStore;

// Keeps memories.md up to date from what the user says: after each
// finished turn the service reports, a dated line with the user's message
// goes under "Recent events" and, by the memory update mode, the model is
// asked for new facts about the user, each filed under its section. The
// conversation the turn belongs to is carried to every write, so nothing
// from a private conversation is filed, whichever one is open meanwhile.
// Main thread; the file work runs on a worker.
class MemoryExtractor final : public QObject, public AssistantServiceDelegate {
    Q_OBJECT

public:
    MemoryExtractor(AssistantService* assistantService, std::shared_ptr<UserProfileFileStore> profileStore,
                    TovimbleSettingsStore& settingsStore, QObject* parent = nullptr);

    void assistantServiceDidCompleteResponse(AssistantService* service, const Conversation& conversation,
                                             const QString& userText) override;

    QCoro::Task<void> handleTurn(QString userText, QString replyText, std::optional<QUuid> conversationID);
    // Over the transcript of turns the compactor is about to fold.
    QCoro::Task<void> extractFromBatch(QString transcript, std::optional<QUuid> conversationID = std::nullopt);

    int turnCounter() const { return m_turnCounter; }

    // "yyyy-MM-dd HH:mm: " + the message on one line, cut to 120
    // characters and "…"; empty for a blank message.
    static QString eventLine(const QString& userText, const QDateTime& when);
    static QString turnPrompt();
    static QString batchPrompt();

private:
    QCoro::Task<void> recordTurnEvent(QString userText, std::optional<QUuid> conversationID);
    QCoro::Task<void> extractFromTurn(QString userText, QString replyText, std::optional<QUuid> conversationID);
    // Asks the model for new facts over the memories and `changes`, and
    // files what it answers.
    QCoro::Task<void> extract(QString systemPrompt, QString changes, QString failureLog,
                              std::optional<QUuid> conversationID);
    QCoro::Task<void> applyExtraction(QString text, std::optional<QUuid> conversationID);
    QCoro::Task<QString> memoriesText();

    QPointer<AssistantService> m_assistantService;
    std::shared_ptr<UserProfileFileStore> m_profileStore;
    TovimbleSettingsStore& m_settingsStore;
    int m_turnCounter = 0;
};
