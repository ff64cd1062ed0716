#pragma once

#include "assistant/ToolRoutingSources.h"
#include "storage/MemoryRecords.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class AgentDatabase;
class EmbeddingProvider;
class SqlitePool;

// One hit of a vector search.
struct VectorSearchResult {
    QString sourceID;
    QString sourceType;
    double similarity = 0;  // cosine, computed in single precision

    bool operator==(const VectorSearchResult&) const = default;
};

// The program's one store of embedding vectors: every vector in the table
// vectors of the agent database and, for searching, in an in-memory index
// keyed by source id and source type, so a memory and an entity that share
// an id keep a vector each. Searches are an exhaustive cosine scan of a
// snapshot of the index; the lock is held only to change the index or to
// take the snapshot. Synchronous on the calling thread; thread-safe.
class MemoryVectorStore final : public TextEmbedder {
public:
    // Loads the index before it returns. Without a provider, `embed` and
    // `index` do nothing; stored records are still searched.
    MemoryVectorStore(std::shared_ptr<AgentDatabase> database, std::shared_ptr<EmbeddingProvider> provider);

    std::shared_ptr<EmbeddingProvider> provider() const;
    // The file the vectors are kept in; empty for a database in memory.
    QString databasePath() const;
    // The provider's vector of the text, unchanged text; nothing without one.
    std::optional<QList<float>> embed(const QString& text) override;
    // Embeds the text and stores its vector for (sourceID, sourceType),
    // replacing the pair's earlier one. Throws the database's error (the
    // index then stays as it was); without a vector nothing happens.
    void index(const QString& sourceID, const QString& sourceType, const QString& text);
    // Stores a vector the caller computed, the same way.
    void storeRecord(const VectorRecord& record);
    // Many at once, in one database write (the index changes only after it).
    void storeRecords(const QList<VectorRecord>& records);
    // At most k hits, best first; of one source type when given.
    QList<VectorSearchResult> search(const QList<float>& query, int k,
                                     const std::optional<QString>& sourceType = std::nullopt) const;
    // Every vector of the source id, whatever its type; a database error
    // is dropped and the index left alone.
    void deleteRows(const QString& sourceID);
    // The vectors of every source id, in one database write.
    void deleteRows(const QStringList& sourceIDs);
    // Reads the table into the index, keeping what was stored meanwhile; a
    // failed read keeps the index as it is. Safe on any thread: the app
    // runs it on a worker at start, not in the constructor.
    void loadIndex();

    // Cosine similarity in floats; 0 for different lengths, empty or zero
    // vectors.
    static float cosineSimilarity(const QList<float>& a, const QList<float>& b);

private:
    using Key = std::pair<QString, QString>;  // source id, source type
    using Index = QHash<Key, QList<float>>;

    SqlitePool& pool() const;
    void put(const Key& key, QList<float> vector);

    std::shared_ptr<AgentDatabase> m_database;
    std::shared_ptr<EmbeddingProvider> m_provider;
    mutable std::mutex m_indexLock;
    Index m_index;  // copies share their data, so a snapshot costs nothing
};
