/*
 * Keeps small strings in the SQLite table kv_store and answers repeated single reads from memory.
 * One row key is built from namespace and key, and the same string indexes the cache. The mutex
 * guards only the cache and is not held during a database call, so a slow query does not block
 * cached reads. Database exceptions end here: a reader gets a missing value or an empty result
 * instead.
 */
#include "memory/MemoryKVStore.h"

#include "core/Logging.h"
#include "storage/AgentDatabase.h"
#include "storage/SqlitePool.h"

using namespace Qt::Literals::StringLiterals;

namespace {

QString escapedKVNamespace(const QString& namespace_)
{
    QString escaped = namespace_;
    escaped.replace(u'\\', u"\\\\"_s);
    escaped.replace(u':', u"\\:"_s);
    return escaped;
}

} // namespace

MemoryKVStore::MemoryKVStore(std::shared_ptr<AgentDatabase> database) : m_database(std::move(database)) {}

QString MemoryKVStore::storageKey(const QString& namespace_, const QString& key)
{
    return escapedKVNamespace(namespace_) + u':' + key;
}

std::optional<QString> MemoryKVStore::value(const QString& namespace_, const QString& key)
{
    const QString storage = storageKey(namespace_, key);
    {
        std::lock_guard lock(m_cacheLock);
        // QCache owns the string and may delete it on a later insert, so it is copied while the
        // lock is held. A lookup also updates the eviction order, so even a hit needs the mutex.
        if (const QString* cached = m_cache.object(storage))
            return *cached;
    }
    std::optional<QString> stored;
    try {
        stored = m_database->dbPool().read([&](SqliteDatabase& db) -> std::optional<QString> {
            SqliteStatement statement = db.prepareCached(u"SELECT value FROM kv_store WHERE key = ?"_s);
            statement.bindAll(storage);
            // A missing row is a normal answer and is not cached, so the next lookup of that key
            // queries the table again.
            if (!statement.step())
                return std::nullopt;
            return statement.text(0);
        });
    } catch (const std::exception& error) {
        qCCritical(lcStorage, "KV read failed: %s", error.what());
        return std::nullopt;
    }
    if (stored) {
        std::lock_guard lock(m_cacheLock);
        m_cache.insert(storage, new QString(*stored));
    }
    return stored;
}

void MemoryKVStore::setValue(const QString& namespace_, const QString& key, const QString& value)
{
    const QString storage = storageKey(namespace_, key);
    try {
        m_database->dbPool().write([&](SqliteDatabase& db) {
            // The conflict update leaves the namespace column alone, since a row key can come from
            // one namespace only.
            SqliteStatement statement = db.prepareCached(
                u"INSERT INTO kv_store (key, namespace, value, updatedAt) VALUES (?, ?, ?, ?)\n"
                u"ON CONFLICT(key) DO UPDATE SET value = excluded.value, updatedAt = excluded.updatedAt"_s);
            statement.bindAll(storage, namespace_, value, sqlDateText(QDateTime::currentDateTimeUtc()));
            statement.run();
        });
    } catch (const std::exception& error) {
        qCCritical(lcStorage, "KV write failed: %s", error.what());
        // A read now goes to the table, which still holds the old value.
        std::lock_guard lock(m_cacheLock);
        m_cache.remove(storage);
        return;
    }
    std::lock_guard lock(m_cacheLock);
    m_cache.insert(storage, new QString(value));
}

void MemoryKVStore::deleteValue(const QString& namespace_, const QString& key)
{
    const QString storage = storageKey(namespace_, key);
    {
        std::lock_guard lock(m_cacheLock);
        m_cache.remove(storage);
    }
    try {
        m_database->dbPool().write([&](SqliteDatabase& db) {
            SqliteStatement statement = db.prepareCached(u"DELETE FROM kv_store WHERE key = ?"_s);
            statement.bindAll(storage);
            statement.run();
        });
    } catch (const std::exception& error) {
        qCCritical(lcStorage, "KV delete failed: %s", error.what());
    }
    // A read that raced the delete may have cached the old row again.
    std::lock_guard lock(m_cacheLock);
    m_cache.remove(storage);
}

QHash<QString, QString> MemoryKVStore::allValues(const QString& namespace_)
{
    const QString prefix = escapedKVNamespace(namespace_) + u':';
    try {
        return m_database->dbPool().read([&](SqliteDatabase& db) {
            SqliteStatement statement = db.prepareCached(u"SELECT key, value FROM kv_store WHERE namespace = ?"_s);
            // The column holds the namespace unescaped, as setValue bound it; only the key column
            // carries the escaped form.
            statement.bindAll(namespace_);
            QHash<QString, QString> values;
            while (statement.step()) {
                const QString stored = statement.text(0);
                // For namespace a:b the prefix a\:b: is five characters long, so the row a\:b:c
                // comes back under the key c.
                values.insert(stored.startsWith(prefix) ? stored.mid(prefix.size()) : stored, statement.text(1));
            }
            return values;
        });
    } catch (const std::exception&) {
        return {};
    }
}
