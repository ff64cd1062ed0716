#pragma once

#include <QObject>
#include <QPointer>
#include <QtGlobal>

#include <vector>

// A list of listeners held weakly: a service notifies several delegates
// without keeping them alive. A listener leaves the list when it is
// destroyed; there is no explicit removal. Listeners are QObjects that
// implement the interface T (T must be polymorphic). Main thread only.
template <class T>
class MulticastDelegate {
public:
    // Adds a listener once; adding the same object again changes nothing.
    void add(T* delegate)
    {
        auto* object = dynamic_cast<QObject*>(delegate);
        Q_ASSERT_X(object, "MulticastDelegate::add", "delegates must be QObjects");
        if (!object)
            return;
        prune();
        for (const Entry& entry : m_entries) {
            if (entry.object == object)
                return;
        }
        m_entries.push_back(Entry{QPointer<QObject>(object), delegate});
    }

    // Calls `action` once for every live listener, in the order they were
    // added. Listeners added during the walk wait for the next one.
    template <class Action>
    void invoke(Action&& action)
    {
        prune();
        const std::vector<Entry> snapshot = m_entries;
        for (const Entry& entry : snapshot) {
            if (entry.object)
                action(entry.delegate);
        }
    }

    // Live listeners, after dropping released ones.
    int count()
    {
        prune();
        return int(m_entries.size());
    }

private:
    struct Entry {
        QPointer<QObject> object;  // tells whether the listener still lives
        T* delegate;
    };

    void prune()
    {
        std::erase_if(m_entries, [](const Entry& entry) { return entry.object.isNull(); });
    }

    std::vector<Entry> m_entries;
};
