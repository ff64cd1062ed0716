#pragma once

#include <QString>
#include <QThreadPool>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AgentDatabase;

// Which conversation each platform user talks in: one row per (platform,
// user id) in the agent database's platform_sessions table. Operations run
// one at a time on the store's own worker and throw the database's errors.
class PlatformSessionStore {
public:
    explicit PlatformSessionStore(std::shared_ptr<AgentDatabase> database);
    ~PlatformSessionStore();

    QCoro::Task<std::optional<QUuid>> lookupConversation(QString platform, QString platformUserID);
    // A missing name keeps the one stored; created_at stays as first saved.
    QCoro::Task<void> saveSession(QString platform, QString platformUserID, QUuid conversationID,
                                  std::optional<QString> userDisplayName);
    QCoro::Task<void> touchSession(QString platform, QString platformUserID);
    QCoro::Task<void> removeSession(QString platform, QString platformUserID);

private:
    std::shared_ptr<AgentDatabase> m_database;
    QThreadPool m_worker;  // one thread: the store's calls run in order
};
