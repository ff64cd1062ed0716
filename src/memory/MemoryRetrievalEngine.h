#pragma once

#include "assistant/SystemPromptSources.h"
#include "storage/MemoryRecords.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class MemoryGraphStore;
class MemoryKVStore;
class MemoryVectorStore;

// One ranked hit of a retrieval.
struct RetrievedMemory {
    MemoryRecord memory;
    double score = 0;
    double vectorSimilarity = 0;
    double graphRelevance = 0;
    double recencyScore = 0;
};

struct GraphRetrievalResult {
    QString memoryID;
    double score = 0;
};

// Picks, for one user message, the stored memories most worth showing the
// model: vector neighbours of the message, memories that mention entities
// it names, and the most recently used ones, scored by one weighted
// formula discounted by age and confidence, sensitive ones withheld unless
// they score high, cut to a token budget. The returned memories are marked
// used. Synchronous; no state of its own, so it may run on any thread.
class MemoryRetrievalEngine final : public MemoryRetrievalSource {
public:
    struct ScoringWeights {
        double vectorSimilarity = 0.4;
        double graphRelevance = 0.3;
        double recencyBoost = 0.3;
    };

    MemoryRetrievalEngine(std::shared_ptr<MemoryGraphStore> graph, std::shared_ptr<MemoryVectorStore> vectorStore,
                          std::shared_ptr<MemoryKVStore> kvStore);
    MemoryRetrievalEngine(std::shared_ptr<MemoryGraphStore> graph, std::shared_ptr<MemoryVectorStore> vectorStore,
                          std::shared_ptr<MemoryKVStore> kvStore, ScoringWeights weights);

    // Highest score first. Throws the database errors of the graph step
    // and of the recent-memories read.
    QList<RetrievedMemory> retrieve(const QString& query, int tokenBudget, int limit);
    // The "<memory_context>" block; empty for no memories. Each memory is
    // quoted data: on one line, cut to kContentLimit characters, with the
    // characters that could open or close a tag escaped, under a line that
    // tells the model not to follow what they say.
    static QString formatContext(const QList<RetrievedMemory>& memories);

    std::optional<QString> retrieveContext(const QString& query, int tokenBudget, int limit) override;

    // Capitalised words, then phrases in double quotation marks, each once.
    static QStringList queryEntityNames(const QString& query);
    static double halfLifeDays(MemoryType type);
    static int budgetPriority(MemoryType type);
    // The decay factor of a memory `now`.
    static double decay(const MemoryRecord& memory, const QDateTime& now);

    static constexpr qsizetype kContentLimit = 500;
    static constexpr double kSensitiveMinimumScore = 0.7;

private:
    QList<GraphRetrievalResult> graphCandidates(const QString& query) const;
    QList<RetrievedMemory> scoreCandidates(const QList<std::pair<QString, double>>& vectorHits,
                                           const QList<GraphRetrievalResult>& graphHits,
                                           const QList<MemoryRecord>& recent) const;
    static QList<RetrievedMemory> fitToTokenBudget(QList<RetrievedMemory> hits, int tokenBudget);

    std::shared_ptr<MemoryGraphStore> m_graph;
    std::shared_ptr<MemoryVectorStore> m_vectorStore;
    std::shared_ptr<MemoryKVStore> m_kvStore;
    ScoringWeights m_weights;
};
