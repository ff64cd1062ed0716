/*
 * Stores tool results under a key made of the tool name and a hash of the arguments, and hands
 * them back while their policy holds. m_entries has the payloads and m_lruOrder the same keys by
 * last use; the two must always change together. The public operations take m_mutex, while
 * isFresh(), removeWhere() and touch() expect it to be held already, since the mutex is not
 * recursive. The invalidate operations select entries by the tool name and arguments kept in each
 * one, as the hash cannot be turned back into them.
 */
#include "tools/ToolResultCache.h"

#include <QCryptographicHash>
#include <QLocale>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

ToolResultCache::ToolResultCache(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      m_currentTurnID(QUuid::createUuid())
{
}

void ToolResultCache::beginTurn()
{
    std::lock_guard guard(m_mutex);
    m_currentTurnID = QUuid::createUuid();
    // The new id alone would make these entries stale; removing them now also frees their room, so
    // they don't push out ttl entries.
    removeWhere([](const Entry& entry) { return entry.policy.kind == ToolCachePolicy::Kind::perTurn; });
}

std::optional<ToolResultPayload> ToolResultCache::lookup(const QString& toolName, const ToolValueObject& arguments)
{
    // Computed before locking, so hashing large arguments doesn't hold up other threads.
    const QString cacheKey = key(toolName, arguments);
    std::lock_guard guard(m_mutex);
    const auto found = m_entries.constFind(cacheKey);
    if (found == m_entries.constEnd()) {
        ++m_misses;
        return std::nullopt;
    }
    if (!isFresh(*found, m_clock())) {
        m_entries.erase(found);
        m_lruOrder.removeOne(cacheKey);
        ++m_misses;
        return std::nullopt;
    }
    // A copy, so that setting the cached flag below leaves the stored payload as it was.
    ToolResultPayload payload = found->payload;
    touch(cacheKey);
    ++m_hits;
    payload.cached = true;
    return payload;
}

void ToolResultCache::store(const QString& toolName, const ToolValueObject& arguments,
                            const ToolResultPayload& payload, ToolCachePolicy policy)
{
    // Returns before touching anything, so an entry already held for the same call stays.
    if (policy.isNone() || payload.isError)
        return;
    const QString cacheKey = key(toolName, arguments);
    std::lock_guard guard(m_mutex);
    // Storing the same call again replaces its entry, which restarts its age and ties it to the
    // current turn.
    m_entries.insert(cacheKey, Entry{payload, toolName, arguments, m_clock(), policy, m_currentTurnID});
    touch(cacheKey);
    // The key just stored is at the end, so eviction from the front cannot hit it: the 513th
    // distinct key pushes out the one unused for longest.
    while (m_lruOrder.size() > kCapacity)
        m_entries.remove(m_lruOrder.takeFirst());
}

void ToolResultCache::invalidate(const QString& toolName)
{
    std::lock_guard guard(m_mutex);
    removeWhere([&](const Entry& entry) { return entry.toolName == toolName; });
}

namespace {

QString normalisedPath(QString path)
{
    // One pass is not enough for longer runs: "a///b" first becomes "a//b", then "a/b".
    while (path.contains("//"_L1))
        path.replace("//"_L1, "/"_L1);
    // The size test keeps the root itself as "/".
    if (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

// Whether `path` is `folder` or lies somewhere under it (both normalised).
bool isWithin(const QString& path, const QString& folder)
{
    // The root already ends in its slash, so the check below would look one character too far: in
    // "/a" it would find "a".
    if (folder == "/"_L1)
        return path.startsWith(u'/');
    // The character after the prefix must be a slash, or "/root/ab" would count as inside
    // "/root/a". A path that starts with the folder but differs from it is longer, so the index is
    // in range.
    return path == folder || (path.startsWith(folder) && path.at(folder.size()) == u'/');
}

bool isWorkspaceFileTool(const QString& toolName)
{
    return toolName == "files_read"_L1 || toolName == "files_list"_L1;
}

} // namespace

void ToolResultCache::invalidateAfterWrite(const QString& path)
{
    const QString written = normalisedPath(path);
    std::lock_guard guard(m_mutex);
    // The path may be a folder (deleted, moved or replaced): what lies under
    // it goes too.
    removeWhere([&](const Entry& entry) {
        const std::optional<QString> entryPath = textMember(entry.arguments, u"path"_s);
        // A read without a path matches no write and is kept.
        if (entry.toolName == "files_read"_L1)
            return entryPath && isWithin(normalisedPath(*entryPath), written);
        if (entry.toolName != "files_list"_L1)
            return false;
        // Without a path, a listing of the default folder.
        const QString listed = entryPath ? normalisedPath(*entryPath) : u"/root"_s;
        // Checked both ways: writing "/root/a/b.txt" drops listings of "/root/a" and "/root", and
        // deleting "/root/a" also drops a listing of "/root/a/sub".
        return isWithin(written, listed) || isWithin(listed, written);
    });
}

void ToolResultCache::invalidateWorkspaceFiles()
{
    std::lock_guard guard(m_mutex);
    removeWhere([](const Entry& entry) { return isWorkspaceFileTool(entry.toolName); });
}

void ToolResultCache::invalidateAll()
{
    std::lock_guard guard(m_mutex);
    m_entries.clear();
    m_lruOrder.clear();
}

void ToolResultCache::resetCounters()
{
    std::lock_guard guard(m_mutex);
    m_hits = 0;
    m_misses = 0;
}

// The size includes entries that have outlived their policy but have not been looked up since.
ToolResultCache::Stats ToolResultCache::stats() const
{
    std::lock_guard guard(m_mutex);
    return {m_hits, m_misses, m_entries.size(), kCapacity};
}

// Both limits are inclusive: with a ttl of 60, an entry aged exactly 60 s is still fresh. A ttl
// entry ignores the turn, while a perTurn entry needs both the same turn and an age within the
// limit.
bool ToolResultCache::isFresh(const Entry& entry, std::chrono::steady_clock::time_point now) const
{
    const std::chrono::duration<double> age = now - entry.insertedAt;
    switch (entry.policy.kind) {
    case ToolCachePolicy::Kind::ttl:
        return age.count() <= entry.policy.seconds;
    case ToolCachePolicy::Kind::perTurn:
        return entry.turnID == m_currentTurnID && age <= kPerTurnLimit;
    case ToolCachePolicy::Kind::none:
        break;
    }
    return false;
}

void ToolResultCache::removeWhere(const std::function<bool(const Entry&)>& stale)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (stale(*it)) {
            // Must come before the erase, which destroys the key the iterator refers to.
            m_lruOrder.removeOne(it.key());
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

// Removing first keeps each key in the list once; for a new key the removal does nothing.
void ToolResultCache::touch(const QString& key)
{
    m_lruOrder.removeOne(key);
    m_lruOrder.append(key);
}

// The arguments are hashed in canonical form, so equal arguments give the same key. The name in
// front keeps tools with equal arguments apart.
QString ToolResultCache::key(const QString& toolName, const ToolValueObject& arguments)
{
    const QByteArray canonical = canonicalJSON(ToolValue::object(arguments)).toUtf8();
    return toolName + u':'
        + QString::fromLatin1(QCryptographicHash::hash(canonical, QCryptographicHash::Sha256).toHex());
}

namespace {

void appendQuoted(QString& out, const QString& text)
{
    out += u'"';
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"':
            out += "\\\""_L1;
            break;
        case '\\':
            out += "\\\\"_L1;
            break;
        default:
            if (c.unicode() < 0x20)
                out += "\\u"_L1 + QString::number(c.unicode(), 16).rightJustified(4, u'0');
            else
                out += c;
        }
    }
    out += u'"';
}

// NaN and the infinities are written without quotes, which keeps them distinct from strings with
// the same letters.
QString canonicalNumber(double value)
{
    if (std::isnan(value))
        return u"NaN"_s;
    if (std::isinf(value))
        return value > 0 ? u"Infinity"_s : u"-Infinity"_s;
    // Equal doubles give equal text: -0.0 equals 0.0.
    if (value == 0)
        return u"0.0"_s;
    // Below 2^53 the conversion to an integer is exact, so 3 gives "3.0". Larger whole numbers
    // take the shortest form, as 1e20 gives "1e+20".
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0)
        return QString::number(qint64(value)) + ".0"_L1;
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

void appendCanonical(QString& out, const ToolValue& value)
{
    switch (value.kind()) {
    case ToolValue::Kind::string:
        appendQuoted(out, value.stringPayload());
        return;
    case ToolValue::Kind::number:
        out += canonicalNumber(value.numberPayload());
        return;
    case ToolValue::Kind::boolean:
        out += value.booleanPayload() ? "true"_L1 : "false"_L1;
        return;
    case ToolValue::Kind::array: {
        out += u'[';
        bool first = true;
        for (const ToolValue& element : value.arrayPayload()) {
            // The exchange returns true only for the first element, so commas fall between
            // elements and never in front.
            if (!std::exchange(first, false))
                out += u',';
            appendCanonical(out, element);
        }
        out += u']';
        return;
    }
    case ToolValue::Kind::object: {
        out += u'{';
        bool first = true;
        const ToolValueObject members = value.objectPayload();
        for (auto it = members.begin(); it != members.end(); ++it) {  // key order
            if (!std::exchange(first, false))
                out += u',';
            appendQuoted(out, it.key());
            out += u':';
            appendCanonical(out, it.value());
        }
        out += u'}';
        return;
    }
    case ToolValue::Kind::null:
        break;
    }
    out += "null"_L1;
}

} // namespace

QString ToolResultCache::canonicalJSON(const ToolValue& value)
{
    QString out;
    appendCanonical(out, value);
    return out;
}
