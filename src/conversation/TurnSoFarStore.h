#pragma once

#include "storage/ConversationKeyedStore.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QUuid>

#include <mutex>

// What a turn under way has added to its conversation so far (its finished
// tool steps and the reply streaming now), one small file per conversation
// in its own folder: a kill mid-reply leaves it for the next start, which
// puts it back into the conversation. The conversation store writes and
// reads it; a deleted conversation's file goes through the delete's list
// of stores, and nothing writes it again. Thread-safe.
class TurnSoFarStore final : public ConversationKeyedStore {
public:
    explicit TurnSoFarStore(QString dir);

    const QString& dir() const { return m_dir; }
    QString filePath(const QUuid& conversationID) const;
    // Atomic; false (with a warning logged) when it could not be written,
    // and for a conversation that was forgotten.
    bool write(const QUuid& conversationID, const QByteArray& bytes);
    void remove(const QUuid& conversationID);
    // Temporaries of writes a kill cut short.
    void removeStaleTemporaries();

    QString keyedStoreName() const override { return QStringLiteral("TurnSoFarStore"); }
    QCoro::Task<bool> forgetConversation(QUuid conversationID) override;

private:
    const QString m_dir;
    std::mutex m_lock;  // a write and a forget never cross
    QSet<QUuid> m_forgotten;
};
