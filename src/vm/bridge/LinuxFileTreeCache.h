#pragma once

#include "vm/desktop/VMFileNode.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// The bridge's cache of guest folder listings, each kept for 5 seconds.
// Keys are resolved guest paths compared as exact text. Main thread only.
class LinuxFileTreeCache {
public:
    using Clock = std::function<QDateTime()>;

    explicit LinuxFileTreeCache(std::chrono::milliseconds staleDuration = std::chrono::seconds(5), Clock clock = {});

    // The nodes listed for `path` less than staleDuration ago; an older
    // entry is dropped.
    std::optional<QList<VMFileNode>> get(const QString& path);
    void store(const QString& path, const QList<VMFileNode>& nodes);
    // Drops the entry of `path` and of its parent folder.
    void invalidate(const QString& path);
    void clear();

    std::chrono::milliseconds staleDuration() const { return m_staleDuration; }

private:
    struct Entry {
        QList<VMFileNode> nodes;
        QDateTime fetchedAt;
    };

    QDateTime now() const;

    QHash<QString, Entry> m_cache;
    std::chrono::milliseconds m_staleDuration;
    Clock m_clock;
};
