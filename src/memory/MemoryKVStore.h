#pragma once

#include <QCache>
#include <QHash>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class AgentDatabase;

// Small text values under a namespace and a key, in the table kv_store of
// the agent database, with a cache of up to 500 values in front of single
// reads. No operation throws: failures are logged and the caller goes on.
// Synchronous on the calling thread; thread-safe.
class MemoryKVStore {
public:
    explicit MemoryKVStore(std::shared_ptr<AgentDatabase> database);

    // The cached value, else the stored one (then cached); nothing when
    // there is none or the read fails.
    std::optional<QString> value(const QString& namespace_, const QString& key);
    // Upserts the row; the cache takes the value only once it is stored.
    void setValue(const QString& namespace_, const QString& key, const QString& value);
    void deleteValue(const QString& namespace_, const QString& key);
    // Every stored pair of the namespace, read from the table; empty when
    // the read fails.
    QHash<QString, QString> allValues(const QString& namespace_);

    // The row's key: the namespace with "\" and ":" escaped, ":", the key.
    // A namespace without either reads "namespace:key", and no two pairs
    // share a row.
    static QString storageKey(const QString& namespace_, const QString& key);

    static constexpr int kCacheLimit = 500;

private:
    std::shared_ptr<AgentDatabase> m_database;
    std::mutex m_cacheLock;
    QCache<QString, QString> m_cache{kCacheLimit};
};
