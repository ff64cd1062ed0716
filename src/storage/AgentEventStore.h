#pragma once

#include "storage/AgentEvent.h"
#include "storage/ConversationKeyedStore.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <memory>
#include <optional>

class AgentDatabase;
class PrivacyRegistry;
class SqliteDatabase;

// The agent's event log. Writers hand every event to `log`, which stores it
// in the table `events` and then publishes it; readers query the table or
// follow `eventPublisher`. Logging never fails its caller: an event that
// cannot be stored is dropped, not published, and a run of such failures is
// logged once. Events of private (incognito or ephemeral) conversations are
// neither stored nor published.
//
// A deleted conversation's events keep their counts (type, tool, time,
// tokens, cost, status) for the figures, and lose their texts and their
// link to it.
//
// May be called from any thread; it keeps no state of its own beyond the
// database and the privacy registry it is given.
class AgentEventStore final : public QObject, public ConversationKeyedStore {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the coordinator")

public:
    AgentEventStore(std::shared_ptr<AgentDatabase> db, PrivacyRegistry& privacy, QObject* parent = nullptr);
    explicit AgentEventStore(std::shared_ptr<AgentDatabase> db, QObject* parent = nullptr);

    const std::shared_ptr<AgentDatabase>& db() const { return m_db; }

    // Stores and publishes one event. Returns after the write has finished
    // (or failed) and every direct subscriber has been called.
    void log(const AgentEvent& event);

    // The newest `limit` events, newest first, of the given type and level
    // from `since` on (inclusive); absent filters select everything.
    QList<AgentEvent> query(std::optional<AgentEventType> type = std::nullopt,
                            std::optional<EventLogLevel> level = std::nullopt,
                            std::optional<QDateTime> since = std::nullopt, int limit = 100) const;

    QString keyedStoreName() const override { return QStringLiteral("The event log"); }
    // Off the caller's thread.
    QCoro::Task<bool> forgetConversation(QUuid conversationID) override;

    // Figures of the tool calls from `since` on, by tool name.
    QHash<QString, ToolCallStats> toolStats(const QDateTime& since) const;

    // The selection behind `query`, for readers that run it inside their own
    // read of the database. A row that cannot be read as an event is skipped
    // and logged; any other failure is logged and gives an empty list.
    static QList<AgentEvent> selectEvents(SqliteDatabase& db, std::optional<AgentEventType> type,
                                          std::optional<EventLogLevel> level, std::optional<QDateTime> since,
                                          int limit);

    // Inserts event rows, with one prepared statement for all of them.
    // Throws SqliteError at the first that fails (a duplicate id fails).
    static void insertEvents(SqliteDatabase& db, const QList<AgentEvent>& events);
    static void insertEvent(SqliteDatabase& db, const AgentEvent& event) { insertEvents(db, {event}); }

signals:
    // Every event passed to `log` that was stored, once, after its write,
    // on the thread that called `log`. Receivers in other threads get
    // it through their own event loop.
    void eventPublisher(const AgentEvent& event);

private:
    void reportDroppedEvent(const char* reason);

    std::shared_ptr<AgentDatabase> m_db;
    PrivacyRegistry& m_privacy;
    // Events dropped since the last one that was stored.
    std::atomic<qint64> m_droppedEvents = 0;
};
