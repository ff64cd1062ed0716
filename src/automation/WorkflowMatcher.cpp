/*
 * Narrows a message down in stages: its word count, its vector, then up to five hits from the
 * vector store, of which the first that reaches the threshold and still loads from the pattern
 * store is the answer. A standard exception on the way is logged and ends as no match, so a caller
 * can carry on without one.
 */
#include "automation/WorkflowMatcher.h"

#include "automation/WorkflowPatternStore.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "memory/MemoryVectorStore.h"

using namespace Qt::StringLiterals;

WorkflowMatcher::WorkflowMatcher(std::shared_ptr<WorkflowPatternStore> patternStore,
                                 std::shared_ptr<MemoryVectorStore> vectorStore, double similarityThreshold)
    : m_patternStore(std::move(patternStore)), m_vectorStore(std::move(vectorStore)),
      m_similarityThreshold(similarityThreshold)
{
}

QCoro::Task<std::optional<WorkflowMatcher::MatchResult>> WorkflowMatcher::findMatch(QString text)
{
    // Copied before the first suspension, so the load below can outlast the matcher.
    const std::shared_ptr<WorkflowPatternStore> store = m_patternStore;
    const std::shared_ptr<MemoryVectorStore> vectors = m_vectorStore;
    const double threshold = m_similarityThreshold;
    if (!store || !vectors || countBlankSeparatedWords(text) < kMinimumWords)
        co_return std::nullopt;
    try {
        const std::optional<QList<float>> query = vectors->embed(text);
        if (!query)
            co_return std::nullopt;
        const QList<VectorSearchResult> hits = vectors->search(*query, kCandidates, u"workflow"_s);
        for (const VectorSearchResult& hit : hits) {
            // With the default threshold a hit at exactly 0.75 passes and one at 0.74 does not.
            if (hit.similarity < threshold)
                continue;
            auto loading = store->load(hit.sourceID);
            const std::optional<WorkflowPattern> pattern = co_await loading;
            // An entry whose pattern no longer loads is passed over, and the next hit is tried.
            if (pattern) {
                MatchResult match{*pattern, hit.similarity};
                co_return match;
            }
        }
    } catch (const std::exception& error) {
        qCWarning(lcAssistant, "WorkflowMatcher: no match: %s", error.what());
    }
    co_return std::nullopt;
}
