/*
 * Ranks the known tools against a request and, apart from that, turns code-index hits into a
 * prompt hint. route() splits the query, reads the event log once, gives each filed entry four
 * signals (description, entity, context, history), adds them up by weight and orders what clears
 * the threshold. The entries in m_toolDescriptions come from setEntry() or
 * addEntriesForAvailableTools(), and one of these has to run first, since route() finds nothing in
 * an empty map. The static helpers derive keywords and entity types from text, so that tool names
 * and queries are cut up by the same rules.
 */
#include "assistant/IntelligentToolRouter.h"

#include "assistant/AssistantToolRouter.h"
#include "assistant/ToolRoutingSources.h"
#include "storage/AgentEventStore.h"

#include <QDateTime>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr double kKeepThreshold = 0.05;
// Two scores count as close when they differ by this much or less; the tie-breaks then decide
// their order instead of the score.
constexpr double kTieMargin = 0.05;
constexpr qint64 kContextWindowSeconds = 3600;
// One week: 7 * 86400 seconds.
constexpr qint64 kHistoryWindowSeconds = 604800;
// Caps the tool calls asked of the event log, so in a busy hour the context signal may rest on
// only part of that hour.
constexpr int kContextEventLimit = 20;
constexpr int kQueryEmbeddingWords = 20;

// Entries of one or two letters have no effect in keywords(), which drops pieces that short before
// it looks here.
const QSet<QString>& stopWords()
{
    static const QSet<QString> words{
        u"the"_s, u"a"_s,    u"an"_s,   u"is"_s,   u"are"_s,  u"was"_s, u"were"_s, u"be"_s,   u"been"_s,
        u"to"_s,  u"of"_s,   u"in"_s,   u"for"_s,  u"on"_s,   u"with"_s, u"at"_s,  u"by"_s,   u"from"_s,
        u"it"_s,  u"this"_s, u"that"_s, u"and"_s,  u"or"_s,   u"but"_s, u"not"_s,  u"my"_s,   u"me"_s,
        u"can"_s, u"do"_s,   u"will"_s, u"just"_s, u"about"_s, u"i"_s,  u"you"_s,  u"we"_s,
    };
    return words;
}

// Entity types of a tool name: the name parts that give each away, in the
// order the types are listed.
const std::array<std::pair<QLatin1StringView, std::array<QLatin1StringView, 3>>, 7>& nameEntityTypes()
{
    // Parts are matched as substrings, so a stem such as "summar" covers both "summary" and
    // "summarize". The inner arrays have a fixed size of three; unused places hold an empty
    // string, which entityTypes() has to skip.
    static const std::array<std::pair<QLatin1StringView, std::array<QLatin1StringView, 3>>, 7> table{{
        {"file"_L1, {"file"_L1, "fs"_L1, {}}},
        {"web"_L1, {"browser"_L1, "search"_L1, "web"_L1}},
        {"content"_L1, {"note"_L1, "content"_L1, "summar"_L1}},
        {"code"_L1, {"code"_L1, "ide"_L1, "terminal"_L1}},
        {"person"_L1, {"email"_L1, "send"_L1, {}}},
        {"calendar"_L1, {"calendar"_L1, "schedule"_L1, {}}},
        {"data"_L1, {"data"_L1, "analy"_L1, {}}},
    }};
    return table;
}

// Words in a request that show it concerns each entity type.
const QHash<QString, QStringList>& entityHintWords()
{
    // The keys must equal the type names in nameEntityTypes(): a type without hints here can never
    // match, yet still counts in the divisor of entityScore(). Hints are sought as substrings of
    // the lower-cased query, so they must be lower case themselves and may span several words.
    static const QHash<QString, QStringList> hints{
        {u"file"_s, {u"file"_s, u"document"_s, u"pdf"_s, u"csv"_s, u"xlsx"_s, u"folder"_s, u"directory"_s}},
        {u"person"_s,
         {u"email"_s, u"send to"_s, u"contact"_s, u"person"_s, u"colleague"_s, u"manager"_s, u"team"_s}},
        {u"web"_s, {u"search"_s, u"website"_s, u"url"_s, u"browse"_s, u"google"_s, u"find online"_s, u"look up"_s}},
        {u"code"_s, {u"code"_s, u"function"_s, u"debug"_s, u"refactor"_s, u"compile"_s, u"script"_s, u"program"_s}},
        {u"calendar"_s,
         {u"meeting"_s, u"schedule"_s, u"appointment"_s, u"calendar"_s, u"event"_s, u"remind"_s}},
        {u"data"_s,
         {u"data"_s, u"analyze"_s, u"chart"_s, u"graph"_s, u"statistics"_s, u"spreadsheet"_s, u"numbers"_s}},
        {u"content"_s,
         {u"write"_s, u"draft"_s, u"compose"_s, u"generate"_s, u"create text"_s, u"blog"_s, u"report"_s}},
    };
    return hints;
}

// Phrases that mark a query as being about code. They are compared with lower-cased text as
// substrings, so the space after "go" keeps words such as "good" from counting.
const QStringList& codeWords()
{
    static const QStringList words{
        u"function"_s,   u"func"_s,        u"class"_s,       u"method"_s,    u"struct"_s,     u"enum"_s,
        u"protocol"_s,   u"interface"_s,   u"module"_s,      u"import"_s,    u"package"_s,    u"refactor"_s,
        u"implement"_s,  u"implementation"_s, u"callsite"_s, u"caller"_s,    u"callee"_s,     u"returns"_s,
        u"throws"_s,     u"where is"_s,    u"where does"_s,  u"how is"_s,    u"how does"_s,   u"find the"_s,
        u"show me"_s,    u"code"_s,        u"snippet"_s,     u"file"_s,      u"source"_s,     u"definition"_s,
        u"defined"_s,    u"swift"_s,       u"python"_s,      u"typescript"_s, u"javascript"_s, u"rust"_s,
        u"go "_s,        u"java"_s,        u"kotlin"_s,      u"ruby"_s,      u"compile"_s,    u"build"_s,
        u"test"_s,       u"lint"_s,        u"bug"_s,         u"debug"_s,     u"stack trace"_s, u"exception"_s,
        u"crash"_s,
    };
    return words;
}

// The pieces between single spaces, empty ones dropped.
QSet<QString> spaceSeparatedWords(const QString& lower)
{
    // Punctuation stays attached and other white space does not split: "open a.pdf, please" gives
    // "open", "a.pdf," and "please". keywords() cuts more finely.
    const QStringList pieces = lower.split(u' ', Qt::SkipEmptyParts);
    return QSet<QString>(pieces.begin(), pieces.end());
}

// The dot product divided by both lengths, from -1 to 1. For (1, 0) and (1, 1) that is 1 / (1 *
// 1.41), about 0.71.
double cosineSimilarity(const QList<float>& a, const QList<float>& b)
{
    // Vectors of different length cannot be compared, and the loop indexes both by the size of
    // `a`, so a mismatch has to leave here.
    if (a.size() != b.size() || a.isEmpty())
        return 0;
    double dot = 0;
    double normA = 0;
    double normB = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        dot += double(a.at(i)) * double(b.at(i));
        normA += double(a.at(i)) * double(a.at(i));
        normB += double(b.at(i)) * double(b.at(i));
    }
    // An all-zero vector has no direction, and dividing by its length would give NaN, which would
    // spoil the sorting by score.
    if (normA == 0 || normB == 0)
        return 0;
    return dot / (std::sqrt(normA) * std::sqrt(normB));
}

// Whether `a` goes before `b` when their scores are within the margin:
// skills first, then shorter names, then the better record.
bool goesBeforeWhenClose(const RouteCandidate& a, const RouteCandidate& b)
{
    if (a.isSkill != b.isSkill)
        return a.isSkill;
    if (a.toolName.size() != b.toolName.size())
        return a.toolName.size() < b.toolName.size();
    // Strictly greater, so that two candidates equal in all three respects go before each other in
    // neither direction. The swap loop in route() relies on this to come to an end.
    return a.historyScore > b.historyScore;
}

} // namespace

// The query's embedding, made at most once per ranking.
struct IntelligentToolRouter::QueryEmbedding {
    explicit QueryEmbedding(const QSet<QString>& words)
    {
        // A QSet has no dependable order, so the words are sorted to give the same text for the
        // same query words. In a query of more than 20 different words, those late in the alphabet
        // are left out.
        QStringList sorted(words.begin(), words.end());
        sorted.sort();
        text = sorted.mid(0, kQueryEmbeddingWords).join(u' ');
    }

    const std::optional<QList<float>>& vector(TextEmbedder& embedder)
    {
        // The flag is kept apart from the optional so that an embedding that came back empty is
        // remembered too and not asked for again with the next entry.
        if (!made) {
            embedding = embedder.embed(text);
            made = true;
        }
        return embedding;
    }

    QString text;
    bool made = false;
    std::optional<QList<float>> embedding;
};

// The tool router is not owned: it is held through a QPointer, which turns null when the router is
// destroyed. No entries are made here; the caller has to add them.
IntelligentToolRouter::IntelligentToolRouter(AssistantToolRouter* toolRouter,
                                             std::shared_ptr<AgentEventStore> eventStore,
                                             std::shared_ptr<TextEmbedder> vectorStore,
                                             std::shared_ptr<CodebaseSearch> codebaseIndexer, Weights weights)
    : m_toolRouter(toolRouter),
      m_eventStore(std::move(eventStore)),
      m_vectorStore(std::move(vectorStore)),
      m_codebaseIndexer(std::move(codebaseIndexer)),
      m_weights(weights)
{
}

// The standard weights are passed on from here because a default argument inside the class could
// not yet use the member initialisers of the nested Weights.
IntelligentToolRouter::IntelligentToolRouter(AssistantToolRouter* toolRouter,
                                             std::shared_ptr<AgentEventStore> eventStore,
                                             std::shared_ptr<TextEmbedder> vectorStore,
                                             std::shared_ptr<CodebaseSearch> codebaseIndexer)
    : IntelligentToolRouter(toolRouter, std::move(eventStore), std::move(vectorStore), std::move(codebaseIndexer),
                            Weights{})
{
}

IntelligentToolRouter::~IntelligentToolRouter() = default;

// Null when none was given or when it has since been destroyed.
AssistantToolRouter* IntelligentToolRouter::toolRouter() const
{
    return m_toolRouter.data();
}

void IntelligentToolRouter::setEntry(ToolRouteEntry entry)
{
    // The key is copied out first, so that it does not depend on the entry being moved from in the
    // next call.
    const QString name = entry.name;
    m_toolDescriptions.insert(name, std::move(entry));
}

void IntelligentToolRouter::addEntriesForAvailableTools()
{
    if (!m_toolRouter)
        return;
    for (const QString& name : m_toolRouter->availableToolNames()) {
        // An existing entry is kept, so a description or skill flag filed through setEntry() is
        // not overwritten by the plain one made from the name. This also makes repeated calls
        // harmless.
        if (!m_toolDescriptions.contains(name))
            setEntry(entryForToolName(name));
    }
}

// For "web_search" the description is "web search", the keywords are "web" and "search", and the
// only entity type is "web". isSkill stays false, so a skill's entry has to be filed through
// setEntry().
ToolRouteEntry IntelligentToolRouter::entryForToolName(const QString& toolName)
{
    ToolRouteEntry entry;
    entry.name = toolName;
    entry.description = QString(toolName).replace(u'_', u' ');
    entry.keywords = keywords(toolName);
    entry.entityTypes = entityTypes(toolName);
    return entry;
}

// Collects letters and digits into a piece and judges it at each other character. "Read the PDF,
// v2" gives "read" and "pdf": "the" is a stop word and "v2" is too short.
QSet<QString> IntelligentToolRouter::keywords(const QString& text)
{
    QSet<QString> found;
    const QString lower = text.toLower();
    QString piece;
    auto keep = [&] {
        if (piece.size() > 2 && !stopWords().contains(piece))
            found.insert(piece);
        // Cleared whether or not the piece was kept; otherwise a rejected piece would run into the
        // next one.
        piece.clear();
    };
    for (const QChar c : lower) {
        if (c.isLetterOrNumber())
            piece += c;
        else
            keep();
    }
    // The last piece has no separator after it, so it is judged here.
    keep();
    return found;
}

// A name can have several types, listed in table order and not in the order of the name:
// "code_file_search" gives file, web, code.
QStringList IntelligentToolRouter::entityTypes(const QString& toolName)
{
    const QString lower = toolName.toLower();
    QStringList types;
    for (const auto& [type, parts] : nameEntityTypes()) {
        // The empty padding places must be skipped, because contains() is true for an empty string
        // and each type with padding would match.
        const bool matches = std::any_of(parts.begin(), parts.end(), [&](QLatin1StringView part) {
            return !part.isEmpty() && lower.contains(part);
        });
        if (matches && !types.contains(type))
            types.append(type);
    }
    return types;
}

// A single hit is enough, also inside a longer word: "debugging" counts through "debug".
bool IntelligentToolRouter::isCodeQuery(const QString& query)
{
    const QString lower = query.toLower();
    return std::any_of(codeWords().begin(), codeWords().end(),
                       [&](const QString& word) { return lower.contains(word); });
}

// Scores one entry on its own, with a query embedding that lasts for this call only. route() uses
// the private overload instead, to share one embedding among all entries.
double IntelligentToolRouter::descriptionScore(const ToolRouteEntry& entry, const QSet<QString>& queryKeywords,
                                               const QSet<QString>& words) const
{
    QueryEmbedding queryEmbedding(words);
    return descriptionScore(entry, queryKeywords, words, queryEmbedding);
}

double IntelligentToolRouter::descriptionScore(const ToolRouteEntry& entry, const QSet<QString>& queryKeywords,
                                               const QSet<QString>& words, QueryEmbedding& queryEmbedding) const
{
    // Avoids a division by zero below. An entry without keywords therefore scores 0 here, however
    // well its description fits.
    if (entry.keywords.isEmpty())
        return 0;
    // The share of the entry's keywords that the query contains. The set is copied because
    // intersect() changes the set it is called on.
    const double k = double(QSet<QString>(queryKeywords).intersect(entry.keywords).size()) / entry.keywords.size();

    const QSet<QString> descriptionWords = spaceSeparatedWords(entry.description.toLower());
    // The share of the description's words found in the query; the lower bound of 1 covers an
    // empty description.
    const double o = double(QSet<QString>(words).intersect(descriptionWords).size())
                     / std::max<qsizetype>(1, descriptionWords.size());

    double s = 0;
    // Meaning adds up to 0.3, and nothing when either text has no embedding. The query is embedded
    // only after a description was, so without usable descriptions that call is never made.
    if (m_vectorStore) {
        if (const std::optional<QList<float>> described = m_vectorStore->embed(entry.description)) {
            if (const std::optional<QList<float>>& asked = queryEmbedding.vector(*m_vectorStore))
                s = 0.3 * cosineSimilarity(*described, *asked);
        }
    }
    // The keyword share is a floor, so a missing embedder cannot pull down a good keyword match.
    // For "search my files" and "web_search", k and o are both 0.5: the blend gives 0.2 + 0.15 =
    // 0.35, so 0.5 stands. A similarity of 0.8 adds 0.24, and the blend wins with 0.59.
    return std::max(k, 0.4 * k + 0.3 * o + s);
}

// The share of the entry's types that the query hints at. For the types file and web, "open the
// pdf" matches only file and gives 0.5.
double IntelligentToolRouter::entityScore(const ToolRouteEntry& entry, const QString& query)
{
    if (entry.entityTypes.isEmpty())
        return 0;
    const QString lower = query.toLower();
    qsizetype matched = 0;
    for (const QString& type : entry.entityTypes) {
        const QStringList hints = entityHintWords().value(type);
        if (std::any_of(hints.begin(), hints.end(), [&](const QString& hint) { return lower.contains(hint); }))
            ++matched;
    }
    return double(matched) / entry.entityTypes.size();
}

// Reads the event log at each call; route() reads it once and passes the names to the private
// overload.
double IntelligentToolRouter::contextScore(const ToolRouteEntry& entry) const
{
    return contextScore(entry, recentToolNames());
}

double IntelligentToolRouter::contextScore(const ToolRouteEntry& entry, const std::optional<QSet<QString>>& recentTools)
{
    // No log means nothing is known, which is worth more than the 0.3 of a log that shows no
    // related use.
    if (!recentTools)
        return 0.5;
    if (recentTools->contains(entry.name))
        return 0.8;
    // The family is the part before the first underscore: after a call of "email_read",
    // "email_send" gets 0.5. Names that begin with "mcp__" all share the family "mcp".
    const QString family = entry.name.section(u'_', 0, 0);
    const bool familyUsed = std::any_of(recentTools->begin(), recentTools->end(),
                                        [&](const QString& name) { return name.startsWith(family); });
    return familyUsed ? 0.5 : 0.3;
}

// The tools called in the last hour; nothing without an event log. A log
// that cannot be read gives no events (the store logs why).
std::optional<QSet<QString>> IntelligentToolRouter::recentToolNames() const
{
    // Kept distinct from an empty set: contextScore() turns nothing into 0.5, but an empty set
    // into 0.3.
    if (!m_eventStore)
        return std::nullopt;
    const QDateTime since = QDateTime::currentDateTimeUtc().addSecs(-kContextWindowSeconds);
    QSet<QString> names;
    for (const AgentEvent& event : m_eventStore->query(AgentEventType::toolCall, std::nullopt, since, kContextEventLimit)) {
        if (event.toolName)
            names.insert(*event.toolName);
    }
    return names;
}

QList<RouteCandidate> IntelligentToolRouter::route(const QString& query) const
{
    const QSet<QString> words = spaceSeparatedWords(query.toLower());
    const QSet<QString> queryKeywords = keywords(query);
    // Shared by all entries below, so the query is embedded at most once.
    QueryEmbedding queryEmbedding(words);

    // The event log is read once for all entries.
    const std::optional<QSet<QString>> recentTools = recentToolNames();
    std::optional<QHash<QString, ToolCallStats>> stats;
    if (m_eventStore)
        stats = m_eventStore->toolStats(QDateTime::currentDateTimeUtc().addSecs(-kHistoryWindowSeconds));

    QList<RouteCandidate> candidates;
    // The map runs in name order and the sort below is stable, so candidates with equal scores
    // start out in alphabetical order.
    for (const ToolRouteEntry& entry : m_toolDescriptions) {
        RouteCandidate candidate;
        candidate.toolName = entry.name;
        candidate.isSkill = entry.isSkill;
        candidate.descriptionScore = descriptionScore(entry, queryKeywords, words, queryEmbedding);
        candidate.entityScore = entityScore(entry, query);
        candidate.contextScore = contextScore(entry, recentTools);
        // The neutral value, kept without an event log or when the week's statistics do not list
        // the tool, so an unused tool ranks between proven and failing ones.
        candidate.historyScore = 0.5;
        if (stats) {
            const auto found = stats->constFind(entry.name);
            if (found != stats->constEnd()) {
                // Three successes in four calls give 0.75. The test for zero calls avoids a
                // division by zero.
                candidate.historyScore =
                    found->callCount <= 0 ? 0.0 : double(found->successCount) / double(found->callCount);
            }
        }
        // With the standard weights, signals of 0.5, 1, 0.3 and 0.5 add up to 0.2 + 0.2 + 0.06 +
        // 0.1 = 0.56.
        candidate.score = candidate.descriptionScore * m_weights.descriptionRelevance
                          + candidate.entityScore * m_weights.entityMatch
                          + candidate.contextScore * m_weights.contextMatch
                          + candidate.historyScore * m_weights.historicalSuccess;
        // With the standard weights the context signal alone gives at least 0.3 * 0.2 = 0.06, so
        // this drops candidates only under other weights.
        if (candidate.score > kKeepThreshold)
            candidates.append(candidate);
    }

    // Scores within the margin count as equal, which makes the order
    // intransitive, so no comparison sort can apply it. Rank by score, then
    // let neighbours within the margin trade places by the tie-breaks: a
    // clearly better candidate is never passed, and every swap mends one
    // inversion of the tie-break order, so the passes end.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const RouteCandidate& a, const RouteCandidate& b) { return a.score > b.score; });
    // Take tools at 0.60 and 0.56, alike in the tie-breaks, and a skill at 0.52. The skill passes
    // the second, 0.04 away, then meets the first, 0.08 away, and stops. The result is thus not
    // strictly in falling score.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (qsizetype i = 0; i + 1 < candidates.size(); ++i) {
            RouteCandidate& earlier = candidates[i];
            RouteCandidate& later = candidates[i + 1];
            if (std::abs(earlier.score - later.score) <= kTieMargin && goesBeforeWhenClose(later, earlier)) {
                std::swap(earlier, later);
                swapped = true;
            }
        }
    }
    return candidates;
}

std::optional<QString> IntelligentToolRouter::codebaseHint(const QString& query, int limit) const
{
    // The index is searched only when it is ready and the text is about code; other prompts cost
    // no search.
    if (!m_codebaseIndexer || !m_codebaseIndexer->isReady() || !isCodeQuery(query))
        return std::nullopt;
    const QList<IndexedSymbol> symbols = m_codebaseIndexer->semanticSearch(query, limit);
    if (symbols.isEmpty())
        return std::nullopt;
    // Each symbol takes two lines, such as "  - func Parser.parse  src/parser.cpp:42" and below it
    // the indented signature.
    QStringList lines{u"Relevant code locations (from codebase index):"_s};
    for (const IndexedSymbol& symbol : symbols) {
        const QString qualified = symbol.parent ? *symbol.parent + u'.' + symbol.name : symbol.name;
        lines.append(u"  - "_s + symbol.kind + u' ' + qualified + u"  "_s + symbol.file + u':'
                     + QString::number(symbol.line));
        lines.append(u"      "_s + symbol.signature);
    }
    return lines.join(u'\n');
}
