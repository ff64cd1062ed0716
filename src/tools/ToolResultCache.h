#pragma once

#include "conversation/AssistantMessage.h"
#include "tools/ToolCachePolicy.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

// Keeps the results of read-only tools so that a repeated call within a
// turn, or within the tool's time limit, is answered without running the
// tool again. In memory only, bounded at 512 entries (least recently used
// go first). Owned by the tool router. Thread-safe; no operation waits.
class ToolResultCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Stats {
        qint64 hits = 0;
        qint64 misses = 0;
        qint64 size = 0;
        qint64 capacity = 0;
        bool operator==(const Stats&) const = default;
    };

    static constexpr qsizetype kCapacity = 512;
    // A per-turn entry is never kept longer than this.
    static constexpr std::chrono::seconds kPerTurnLimit{300};

    // `clock` is for tests; the steady clock otherwise.
    explicit ToolResultCache(Clock clock = {});

    // A new cache turn: per-turn entries end; ttl entries stay.
    void beginTurn();
    // The stored payload with `cached` set, or nothing when there is none or
    // it is stale (a stale entry is dropped). Counts a hit or a miss.
    std::optional<ToolResultPayload> lookup(const QString& toolName, const ToolValueObject& arguments);
    // Keeps a successful result; error results and policy none are ignored.
    void store(const QString& toolName, const ToolValueObject& arguments, const ToolResultPayload& payload,
               ToolCachePolicy policy);
    // Drops every entry of the tool.
    void invalidate(const QString& toolName);
    // Drops the file reads and listings of `path` and of everything under
    // it (it may be a folder), and the listings of the folders above it,
    // which a write, a deletion or a move of it makes stale.
    void invalidateAfterWrite(const QString& path);
    // Drops every file read and listing of the workspace, for writes whose
    // paths are unknown (a shell command, a Python run).
    void invalidateWorkspaceFiles();
    // Empties the cache; the counters stay.
    void invalidateAll();
    void resetCounters();
    Stats stats() const;

    // The tool name, ":" and the SHA-256 (lower-case hex) of the canonical
    // text of the arguments as an object.
    static QString key(const QString& toolName, const ToolValueObject& arguments);
    // Compact JSON with members in key order and JSON escaping, so that two
    // values have the same text exactly when they are equal. Whole numbers
    // end in ".0".
    static QString canonicalJSON(const ToolValue& value);

private:
    struct Entry {
        ToolResultPayload payload;
        QString toolName;
        ToolValueObject arguments;
        std::chrono::steady_clock::time_point insertedAt;
        ToolCachePolicy policy;
        QUuid turnID;
    };

    bool isFresh(const Entry& entry, std::chrono::steady_clock::time_point now) const;
    void removeWhere(const std::function<bool(const Entry&)>& stale);
    void touch(const QString& key);

    mutable std::mutex m_mutex;
    Clock m_clock;
    QHash<QString, Entry> m_entries;
    QStringList m_lruOrder;  // least recently used first
    QUuid m_currentTurnID;
    qint64 m_hits = 0;
    qint64 m_misses = 0;
};
