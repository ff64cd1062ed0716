#pragma once

#include "chat/ChatViewModel.h"
#include "chat/LiveEventFollower.h"
#include "storage/AgentEvent.h"
#include "storage/AgentEventStore.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

// The agent activity panel's list: the newest tool calls of the event log,
// newest first and at most `maxEvents`, followed live while `active` is on.
// The first read runs on a worker thread; calls published meanwhile are
// put in front of it once it lands, each listed once.
class AgentActivityModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AgentEventStore* eventStore READ eventStore WRITE setEventStore NOTIFY eventStoreChanged)
    Q_PROPERTY(ChatViewModel* chat MEMBER m_chat NOTIFY chatChanged)
    Q_PROPERTY(bool active READ isActive WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QString countText READ countText NOTIFY countChanged)
    Q_PROPERTY(QString selectedEventID READ selectedEventID NOTIFY selectedEventIDChanged)
    Q_PROPERTY(QString firstEventID READ firstEventID NOTIFY countChanged)

public:
    static constexpr int maxEvents = 200;

    enum Role {
        EventIDRole = Qt::UserRole + 1,
        ToolNameRole,  // "(unknown)" when absent
        StatusRole,    // "pending", "success", "failure"
        DurationTextRole,
        ErrorCodeRole,
        TimestampRole,
        KindRole,  // "READ", "WRITE", "EXEC"
        IconSymbolRole,
        IconColorRole,
    };

    explicit AgentActivityModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AgentEventStore* eventStore() const { return m_store; }
    void setEventStore(AgentEventStore* store);
    bool isActive() const { return m_active; }
    void setActive(bool active);
    int count() const { return int(m_events.size()); }
    QString countText() const;
    QString selectedEventID() const { return m_selectedEventID; }
    QString firstEventID() const { return m_events.isEmpty() ? QString() : m_events.first().id; }
    const QList<AgentEvent>& events() const { return m_events; }
    bool isLoading() const { return m_follower.isLoading(); }

    // Selects the row and, when its event names a conversation and a
    // message by UUID, opens that conversation at that message.
    Q_INVOKABLE void selectEvent(int row);
    // Empties the panel's own list; the event log is untouched.
    Q_INVOKABLE void clear();

    void receiveLiveEvent(const AgentEvent& event);

signals:
    void eventStoreChanged();
    void chatChanged();
    void activeChanged();
    void countChanged();
    void selectedEventIDChanged();

private:
    void restart();

    QPointer<AgentEventStore> m_store;
    QPointer<ChatViewModel> m_chat;
    bool m_active = false;
    QList<AgentEvent> m_events;
    QString m_selectedEventID;
    bool m_clearedDuringRead = false;
    LiveEventFollower m_follower;
};
