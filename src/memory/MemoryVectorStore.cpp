/*
 * Keeps embedding vectors in a database table and mirrors them in an in-memory hash that searches
 * scan. Writes go to the table first and to the hash only once the database call has succeeded, so
 * a failed write doesn't leave the hash ahead of the table. The hash starts empty, and loadIndex
 * fills it from the table, possibly on another thread while new vectors are being stored. The
 * mutex guards the hash alone and is not held during database work or scoring.
 */
#include "memory/MemoryVectorStore.h"

#include "core/Logging.h"
#include "memory/EmbeddingProvider.h"
#include "storage/AgentDatabase.h"
#include "storage/SqlitePool.h"

#include <QSet>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

MemoryVectorStore::MemoryVectorStore(std::shared_ptr<AgentDatabase> database,
                                     std::shared_ptr<EmbeddingProvider> provider)
    : m_database(std::move(database)), m_provider(std::move(provider))
{
    if (!m_provider) {
        qCCritical(lcMemory, "MemoryVectorStore: no embedding provider — vector storage and similarity search will "
                             "be no-ops. Memory retrieval will return empty results until embeddings are available.");
    }
}

// Needs a database; of the methods here, only databasePath copes with a null one.
SqlitePool& MemoryVectorStore::pool() const
{
    return m_database->dbPool();
}

std::shared_ptr<EmbeddingProvider> MemoryVectorStore::provider() const
{
    return m_provider;
}

QString MemoryVectorStore::databasePath() const
{
    const QString path = m_database ? m_database->dbPool().path() : QString();
    // SQLite names such as ":memory:" start with a colon and stand for no file, so they give an
    // empty path.
    return path.isEmpty() || path.startsWith(u':') ? QString() : path;
}

std::optional<QList<float>> MemoryVectorStore::embed(const QString& text)
{
    if (!m_provider)
        return std::nullopt;
    return m_provider->embed(text);
}

// Takes m_indexLock itself, so it must not be called with that lock held: a std::mutex can't be
// locked twice by one thread.
void MemoryVectorStore::put(const Key& key, QList<float> vector)
{
    std::lock_guard lock(m_indexLock);
    m_index.insert(key, std::move(vector));
}

void MemoryVectorStore::index(const QString& sourceID, const QString& sourceType, const QString& text)
{
    const std::optional<QList<float>> vector = embed(text);
    if (!vector)
        return;
    // The record gets a fresh id of its own, while a replacement is found by source id and type.
    // The model name is stored beside the vector, and m_provider can't be null here because embed
    // returned a vector.
    VectorRecord record{newMemoryID(),
                        sourceID,
                        sourceType,
                        embeddingBlob(*vector),
                        m_provider->modelName(),
                        vector->size(),
                        QDateTime::currentDateTimeUtc()};
    storeRecord(record);
}

void MemoryVectorStore::storeRecord(const VectorRecord& record)
{
    // Delete and insert share one write call, which leaves one row for the pair. If it throws, the
    // put below is not reached.
    pool().write([&](SqliteDatabase& db) {
        SqliteStatement remove = db.prepareCached(u"DELETE FROM vectors WHERE sourceID = ? AND sourceType = ?"_s);
        remove.bindAll(record.sourceID, record.sourceType);
        remove.run();
        insertVector(db, record);
    });
    put(Key(record.sourceID, record.sourceType), record.embeddingVector());
}

void MemoryVectorStore::storeRecords(const QList<VectorRecord>& records)
{
    if (records.isEmpty())
        return;
    pool().write([&](SqliteDatabase& db) {
        // Should a pair occur twice in the list, the later record wins in both places: its delete
        // removes the row just inserted, and its insert below replaces the hash entry.
        for (const VectorRecord& record : records) {
            SqliteStatement remove = db.prepareCached(u"DELETE FROM vectors WHERE sourceID = ? AND sourceType = ?"_s);
            remove.bindAll(record.sourceID, record.sourceType);
            remove.run();
            insertVector(db, record);
        }
    });
    // One lock for the whole batch, so a search sees either none or all of it.
    std::lock_guard lock(m_indexLock);
    for (const VectorRecord& record : records)
        m_index.insert(Key(record.sourceID, record.sourceType), record.embeddingVector());
}

// Divides the dot product by the product of the lengths, so inputs need not be normalised. For (1,
// 0) and (1, 1) the dot product is 1 and the lengths are 1 and about 1.414, which gives about
// 0.707.
float MemoryVectorStore::cosineSimilarity(const QList<float>& a, const QList<float>& b)
{
    if (a.size() != b.size() || a.isEmpty())
        return 0.0f;
    float dot = 0;
    float squaresA = 0;
    float squaresB = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        squaresA += a[i] * a[i];
        squaresB += b[i] * b[i];
    }
    const float denominator = std::sqrt(squaresA) * std::sqrt(squaresB);
    // A vector of zeros has length 0, and dividing by it would give NaN, which would upset the
    // ordering in search.
    return denominator > 0 ? dot / denominator : 0.0f;
}

QList<VectorSearchResult> MemoryVectorStore::search(const QList<float>& query, int k,
                                                    const std::optional<QString>& sourceType) const
{
    if (k <= 0)
        return {};
    Index snapshot;
    {
        std::lock_guard lock(m_indexLock);
        // The copy shares its data with m_index. A store or delete that comes later detaches
        // m_index, so the scan below goes on undisturbed over the old contents without the lock.
        snapshot = m_index;
    }
    QList<VectorSearchResult> hits;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        // Filtered before ranking, so k counts hits of the wanted type; filtering after the cut
        // could return fewer than exist.
        if (sourceType && it.key().second != *sourceType)
            continue;
        hits.append(VectorSearchResult{it.key().first, it.key().second, double(cosineSimilarity(query, it.value()))});
    }
    // Hits of equal similarity keep the hash's iteration order, which has no meaning, so callers
    // can't rely on how ties fall.
    std::stable_sort(hits.begin(), hits.end(), [](const VectorSearchResult& a, const VectorSearchResult& b) {
        return a.similarity > b.similarity;
    });
    if (hits.size() > k)
        hits.resize(k);
    return hits;
}

void MemoryVectorStore::deleteRows(const QString& sourceID)
{
    try {
        pool().write([&](SqliteDatabase& db) {
            SqliteStatement remove = db.prepareCached(u"DELETE FROM vectors WHERE sourceID = ?"_s);
            remove.bindAll(sourceID);
            remove.run();
        });
    } catch (const std::exception&) {
        // Returning before the hash is touched keeps it in step with the table, whose rows are
        // still there.
        return;
    }
    std::lock_guard lock(m_indexLock);
    m_index.removeIf([&sourceID](const Index::iterator& it) { return it.key().first == sourceID; });
}

void MemoryVectorStore::deleteRows(const QStringList& sourceIDs)
{
    if (sourceIDs.isEmpty())
        return;
    try {
        pool().write([&](SqliteDatabase& db) {
            for (const QString& sourceID : sourceIDs) {
                SqliteStatement remove = db.prepareCached(u"DELETE FROM vectors WHERE sourceID = ?"_s);
                remove.bindAll(sourceID);
                remove.run();
            }
        });
    } catch (const std::exception&) {
        return;
    }
    // A set, because the predicate runs for every entry of the hash, and a list would be searched
    // through each time.
    const QSet<QString> removed(sourceIDs.cbegin(), sourceIDs.cend());
    std::lock_guard lock(m_indexLock);
    m_index.removeIf([&removed](const Index::iterator& it) { return removed.contains(it.key().first); });
}

void MemoryVectorStore::loadIndex()
{
    // Collected apart from m_index, so the lock isn't held while the table is read and a read that
    // fails midway leaves nothing half loaded.
    Index loaded;
    qint64 rows = 0;
    try {
        pool().read([&](SqliteDatabase& db) {
            SqliteStatement statement = db.prepare(u"SELECT * FROM vectors"_s);
            while (statement.step()) {
                ++rows;
                QString problem;
                const std::optional<VectorRecord> record = vectorRecordFromRow(statement, &problem);
                if (!record) {
                    qCWarning(lcStorage, "MemoryVectorStore: skipped a vector row that does not decode: %s",
                              qUtf8Printable(problem));
                    // One undecodable row costs only its own vector; the rest of the table still
                    // loads.
                    continue;
                }
                loaded.insert(Key(record->sourceID, record->sourceType), record->embeddingVector());
            }
        });
    } catch (const std::exception& error) {
        qCCritical(lcStorage, "Failed to rebuild vector index: %s", error.what());
        return;
    }
    {
        // Vectors stored while the table was read are newer than what it gave.
        std::lock_guard lock(m_indexLock);
        for (auto it = loaded.cbegin(); it != loaded.cend(); ++it) {
            if (!m_index.contains(it.key()))
                m_index.insert(it.key(), it.value());
        }
    }
    qCInfo(lcStorage, "Vector index loaded with %lld entries", rows);
}
