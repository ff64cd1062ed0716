/*
 * Keeps patterns in two places, their files and an in-memory table with a separate list for the
 * order, and runs the work on both through onWorker. The public coroutines copy their arguments
 * into a job and wait for it, while the private methods are the jobs' building blocks and must run
 * on the worker, as they take no lock. readPattern and write are where the table and the order
 * list change, so the two stay in step. Promotion claims live in memory alone and end with the
 * store.
 */
#include "automation/WorkflowPatternStore.h"

#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/UuidText.h"
#include "core/WorkerTask.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

const QString kPatternFileExtension = u".json"_s;

// The pattern in the file, when it reads and decodes whole.
// The canonical text of a pattern id; nothing for any other text.
std::optional<QString> canonicalPatternID(const QString& id)
{
    // Parsing and writing the id anew gives each accepted spelling of one UUID the same text, so
    // file names, table keys and promotion claims agree.
    const std::optional<QUuid> uuid = parseUuid(id);
    return uuid ? std::optional<QString>(uuidText(*uuid)) : std::nullopt;
}

// A file that cannot be read and one that cannot be decoded give the same empty answer; write
// tells a missing file from a spoiled one by checking that it exists.
std::optional<WorkflowPattern> decodePatternFile(const QString& path)
{
    const JsonReadResult read = readJsonFile(path);
    if (!read.ok())
        return std::nullopt;
    try {
        return WorkflowPattern::fromJson(read.value);
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

} // namespace

WorkflowPatternStore::WorkflowPatternStore(QString baseDir) : m_baseDir(std::move(baseDir))
{
    QDir().mkpath(m_baseDir);
    // The single thread is what stands in for a lock on the members below it in use: with two,
    // jobs could overlap and finish out of order.
    m_worker.setMaxThreadCount(1);
}

WorkflowPatternStore::~WorkflowPatternStore()
{
    // Queued jobs hold this and use the table, so they must end before the members are destroyed.
    m_worker.waitForDone();
}

bool WorkflowPatternStore::isPatternID(const QString& id)
{
    return parseUuid(id).has_value();
}

QString WorkflowPatternStore::filePath(const QString& id) const
{
    return QDir(m_baseDir).filePath(id + kPatternFileExtension);
}

// Runs work on the worker and brings its value back to the waiting coroutine. The job and this
// frame share the result slot, so it exists for as long as either needs it. The slot is filled
// only when work returns; it may be read only after the wait has ended normally.
template <class T, class F>
QCoro::Task<T> WorkflowPatternStore::onWorker(F work)
{
    auto result = std::make_shared<std::optional<T>>();
    auto running = runOnWorker(&m_worker, [result, work] { result->emplace(work()); });
    co_await running;
    T value = std::move(**result);
    co_return value;
}

void WorkflowPatternStore::ensureLoaded()
{
    if (m_loaded)
        return;
    // Set before reading, so the folder is listed once even when some of its files give no
    // pattern.
    m_loaded = true;
    const QStringList names = QDir(m_baseDir).entryList({u"*"_s}, QDir::Files, QDir::Unsorted);
    for (const QString& name : names) {
        // QDir's own name filters ignore case by default, and filePath builds names with a
        // lower-case ".json", so the ending is compared exactly here.
        if (!name.endsWith(kPatternFileExtension, Qt::CaseSensitive))
            continue;
        const QString id = name.chopped(kPatternFileExtension.size());
        // A pattern looked up or saved by id before the first listing is already in the table and
        // keeps its place in the order.
        if (!m_patterns.contains(id))
            readPattern(id);
    }
}

// Reads one pattern from disk and makes the table agree with what was found. A good file adds or
// replaces the entry, and a missing, spoiled or mismatched one removes it. Text that is not a UUID
// changes nothing.
std::optional<WorkflowPattern> WorkflowPatternStore::readPattern(const QString& id)
{
    const std::optional<QUuid> uuid = parseUuid(id);
    if (!uuid)
        return std::nullopt;
    const QString canonical = uuidText(*uuid);
    std::optional<WorkflowPattern> pattern = decodePatternFile(filePath(canonical));
    // A file that names another pattern is not this one.
    if (pattern && parseUuid(pattern->id) != uuid)
        pattern.reset();
    if (pattern) {
        // A pattern read again keeps its place; appending without this check would list it twice
        // in loadAll.
        if (!m_patterns.contains(canonical))
            m_order.append(canonical);
        m_patterns.insert(canonical, *pattern);
    } else {
        m_patterns.remove(canonical);
        m_order.removeOne(canonical);
    }
    return pattern;
}

// Checks the id, rescues a spoiled file, writes, and only then updates the table, so a write that
// throws leaves the table as it was.
void WorkflowPatternStore::write(const WorkflowPattern& pattern)
{
    const std::optional<QUuid> uuid = parseUuid(pattern.id);
    if (!uuid)
        throw WorkflowPatternStoreError(WorkflowPatternStoreErrorCode::invalidPattern,
                                        u"Not a workflow pattern id: "_s + pattern.id);
    const QString id = uuidText(*uuid);
    const QString path = filePath(id);
    QDir().mkpath(m_baseDir);
    // The tests run in this order so that a copy is made only of a file that exists and does not
    // decode. When the copy fails, the throw comes before the original is replaced.
    if (QFileInfo::exists(path) && !decodePatternFile(path) && !QFile::copy(path, undecodableCopyPath(path)))
        throw WorkflowPatternStoreError(WorkflowPatternStoreErrorCode::writeFailed,
                                        u"Could not keep a copy of the undecodable "_s + path);
    QString error;
    if (!writeJsonFile(path, pattern.toJson(), &error))
        throw WorkflowPatternStoreError(WorkflowPatternStoreErrorCode::writeFailed, error);
    if (!m_patterns.contains(id))
        m_order.append(id);
    m_patterns.insert(id, pattern);
}

// Starts from the file, not the table, so a change made on disk is counted on: a stored count of 4
// becomes 5. Reading, counting and writing must stay within one job, or two uses could both start
// from 4.
std::optional<WorkflowPattern> WorkflowPatternStore::recordUseNow(const QString& id)
{
    std::optional<WorkflowPattern> pattern = readPattern(id);
    if (!pattern)
        return std::nullopt;
    pattern->usageCount += 1;
    pattern->lastUsedAt = WorkflowPattern::now();
    write(*pattern);
    return pattern;
}

QCoro::Task<void> WorkflowPatternStore::save(WorkflowPattern pattern)
{
    // The folder is listed before the write, so patterns already on disk come before a new one in
    // the order.
    auto running = onWorker<bool>([this, pattern] {
        ensureLoaded();
        write(pattern);
        return true;
    });
    co_await running;
}

QCoro::Task<std::optional<WorkflowPattern>> WorkflowPatternStore::load(QString id)
{
    // Does not list the folder, so finding one pattern costs one file read.
    auto running = onWorker<std::optional<WorkflowPattern>>([this, id] { return readPattern(id); });
    std::optional<WorkflowPattern> pattern = co_await running;
    co_return pattern;
}

QCoro::Task<QList<WorkflowPattern>> WorkflowPatternStore::loadAll()
{
    auto running = onWorker<QList<WorkflowPattern>>([this] {
        ensureLoaded();
        QList<WorkflowPattern> patterns;
        for (const QString& id : std::as_const(m_order))
            patterns.append(m_patterns.value(id));
        return patterns;
    });
    QList<WorkflowPattern> patterns = co_await running;
    co_return patterns;
}

QCoro::Task<QList<WorkflowPattern>> WorkflowPatternStore::findByHash(QString hash)
{
    auto all = loadAll();
    QList<WorkflowPattern> patterns = co_await all;
    // Compares the whole hash, so "search|read" does not match "search|read|read". The result
    // keeps the order of loadAll.
    patterns.removeIf([&hash](const WorkflowPattern& pattern) { return pattern.similarityHash != hash; });
    co_return patterns;
}

QCoro::Task<std::optional<WorkflowPattern>> WorkflowPatternStore::recordUse(QString id)
{
    auto running = onWorker<std::optional<WorkflowPattern>>([this, id] { return recordUseNow(id); });
    std::optional<WorkflowPattern> pattern = co_await running;
    co_return pattern;
}

QCoro::Task<std::optional<WorkflowPatternStore::Recorded>> WorkflowPatternStore::recordOrCreate(
    WorkflowPattern candidate)
{
    auto running = onWorker<std::optional<Recorded>>([this, candidate]() -> std::optional<Recorded> {
        ensureLoaded();
        for (const QString& id : std::as_const(m_order)) {
            if (m_patterns.value(id).similarityHash != candidate.similarityHash)
                continue;
            // recordUseNow can take the id out of the list being walked, so both outcomes return
            // at once and the loop never goes on after it.
            const std::optional<WorkflowPattern> used = recordUseNow(id);
            if (!used)
                return std::nullopt;
            return Recorded{*used, false};
        }
        write(candidate);
        return Recorded{candidate, true};
    });
    std::optional<Recorded> recorded = co_await running;
    co_return recorded;
}

QCoro::Task<bool> WorkflowPatternStore::beginPromotion(QString id)
{
    auto running = onWorker<bool>([this, id] {
        const std::optional<WorkflowPattern> pattern = readPattern(id);
        // The order of the tests matters: a pattern was read, so the id is a UUID and its
        // canonical text can be dereferenced. Testing and inserting in one job lets only one of
        // two callers get the claim.
        if (!pattern || pattern->promotedToSkillID || m_promoting.contains(*canonicalPatternID(id)))
            return false;
        m_promoting.insert(*canonicalPatternID(id));
        return true;
    });
    const bool claimed = co_await running;
    co_return claimed;
}

QCoro::Task<void> WorkflowPatternStore::endPromotion(QString id)
{
    // Text that is not a UUID is looked up as it stands and removes nothing, since claims are
    // stored in canonical form.
    auto running = onWorker<bool>([this, id] { return m_promoting.remove(canonicalPatternID(id).value_or(id)); });
    co_await running;
}

QCoro::Task<void> WorkflowPatternStore::markPromoted(QString id, QString skillID)
{
    auto running = onWorker<bool>([this, id, skillID] {
        std::optional<WorkflowPattern> pattern = readPattern(id);
        if (!pattern) {
            m_promoting.remove(canonicalPatternID(id).value_or(id));
            return false;
        }
        pattern->promotedToSkillID = skillID;
        // Comes before the claim is removed, so there is no moment when the pattern is neither
        // claimed nor marked, and a throw here skips the removal.
        write(*pattern);
        m_promoting.remove(*canonicalPatternID(id));
        return true;
    });
    co_await running;
}
