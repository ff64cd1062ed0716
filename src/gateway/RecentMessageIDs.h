#pragma once

#include <QSet>
#include <QString>

#include <deque>

// The ids of the last messages an adapter handed on, so a platform that
// delivers one message again (a redelivered webhook, a Slack message that
// also comes as its mention, events replayed on a resumed socket) gets it
// answered once. Keeps the newest `capacity` ids.
class RecentMessageIDs {
public:
    explicit RecentMessageIDs(qsizetype capacity = 2000) : m_capacity(capacity) {}

    // True the first time an id is seen; false for a repeat.
    bool firstSighting(const QString& id)
    {
        if (m_seen.contains(id))
            return false;
        m_seen.insert(id);
        m_order.push_back(id);
        while (qsizetype(m_order.size()) > m_capacity) {
            m_seen.remove(m_order.front());
            m_order.pop_front();
        }
        return true;
    }

private:
    qsizetype m_capacity;
    QSet<QString> m_seen;
    std::deque<QString> m_order;
};
