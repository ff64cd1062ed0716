/*
 * Keeps folder listings in a hash by path, each stamped with the time it was stored, and checks
 * the age only when an entry is asked for.
 */
#include "vm/bridge/LinuxFileTreeCache.h"

#include "vm/bridge/GuestPath.h"

LinuxFileTreeCache::LinuxFileTreeCache(std::chrono::milliseconds staleDuration, Clock clock)
    : m_staleDuration(staleDuration), m_clock(std::move(clock))
{
}

QDateTime LinuxFileTreeCache::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

std::optional<QList<VMFileNode>> LinuxFileTreeCache::get(const QString& path)
{
    const auto found = m_cache.constFind(path);
    if (found == m_cache.constEnd())
        return std::nullopt;
    // With the default 5000 ms, an entry aged 4999 ms is served and one aged 5000 ms is dropped.
    if (found->fetchedAt.msecsTo(now()) >= m_staleDuration.count()) {
        m_cache.remove(path);
        return std::nullopt;
    }
    return found->nodes;
}

void LinuxFileTreeCache::store(const QString& path, const QList<VMFileNode>& nodes)
{
    m_cache.insert(path, Entry{nodes, now()});
}

// The parent goes too because its listing holds a node for `path`. Entries of folders deeper
// inside `path` stay until they age out or clear is called.
void LinuxFileTreeCache::invalidate(const QString& path)
{
    m_cache.remove(path);
    const QString parent = GuestPath::parent(path);
    if (!parent.isEmpty())
        m_cache.remove(parent);
}

void LinuxFileTreeCache::clear()
{
    m_cache.clear();
}
