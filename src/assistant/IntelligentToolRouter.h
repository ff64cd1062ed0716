#pragma once

#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class AgentEventStore;
class AssistantToolRouter;
class CodebaseSearch;
class TextEmbedder;

// What the router knows of one tool.
struct ToolRouteEntry {
    QString name;
    QString description;
    QSet<QString> keywords;
    QStringList entityTypes;
    bool isSkill = false;

    bool operator==(const ToolRouteEntry&) const = default;
};

// One ranked tool and the signals behind its score.
struct RouteCandidate {
    QString toolName;
    double score = 0;
    double descriptionScore = 0;
    double entityScore = 0;
    double contextScore = 0;
    double historyScore = 0;
    bool isSkill = false;
};

// Finds, without a model call, the known tools that fit a text best: each
// is scored on how well the text matches its keywords and description,
// whether the text mentions the kinds of things it handles, whether it or
// its family was used in the last hour, and its success rate over the last
// week. Also forms the codebase hint that code-related prompts begin with.
//
// Its entries are taken once at start from the tool router; tools that
// arrive later are not candidates until the next start. Main thread.
class IntelligentToolRouter {
public:
    struct Weights {
        double descriptionRelevance = 0.4;
        double entityMatch = 0.2;
        double contextMatch = 0.2;
        double historicalSuccess = 0.2;
    };

    // Every collaborator may be absent; the router then scores without it.
    // Without weights, the standard ones above.
    explicit IntelligentToolRouter(AssistantToolRouter* toolRouter,
                                   std::shared_ptr<AgentEventStore> eventStore = {},
                                   std::shared_ptr<TextEmbedder> vectorStore = {},
                                   std::shared_ptr<CodebaseSearch> codebaseIndexer = {});
    IntelligentToolRouter(AssistantToolRouter* toolRouter, std::shared_ptr<AgentEventStore> eventStore,
                          std::shared_ptr<TextEmbedder> vectorStore, std::shared_ptr<CodebaseSearch> codebaseIndexer,
                          Weights weights);
    ~IntelligentToolRouter();

    AssistantToolRouter* toolRouter() const;
    // The code index, which exists only once the workspace does.
    void setCodebaseIndexer(std::shared_ptr<CodebaseSearch> codebaseIndexer) { m_codebaseIndexer = std::move(codebaseIndexer); }
    const Weights& weights() const { return m_weights; }

    // By tool name.
    const QMap<QString, ToolRouteEntry>& toolDescriptions() const { return m_toolDescriptions; }
    // Files the entry under its name, replacing any entry of that name.
    void setEntry(ToolRouteEntry entry);
    // Forgets the entry of a tool that is gone.
    void removeEntry(const QString& name) { m_toolDescriptions.remove(name); }
    // An entry for every available tool of the tool router that has none yet.
    void addEntriesForAvailableTools();
    // The entry made from a bare tool name: the name in words as its
    // description, keywords and entity types from the name.
    static ToolRouteEntry entryForToolName(const QString& toolName);

    // Every known tool scoring above 0.05, best first. Never fails: an
    // event log that cannot be read counts as no events.
    QList<RouteCandidate> route(const QString& query) const;

    // "Relevant code locations …" for a code-related text, with up to
    // `limit` symbols; nothing without a ready index, for other texts, or
    // when the index finds nothing.
    std::optional<QString> codebaseHint(const QString& query, int limit) const;

    // The lower-cased pieces between non-alphanumeric characters that are
    // longer than 2 characters and are not stop words.
    static QSet<QString> keywords(const QString& text);
    // The kinds of things a tool handles, judged from its name.
    static QStringList entityTypes(const QString& toolName);
    static bool isCodeQuery(const QString& query);

    // The signals, each from 0 to 1. `words` are the query's lower-cased
    // pieces between single spaces.
    double descriptionScore(const ToolRouteEntry& entry, const QSet<QString>& queryKeywords,
                            const QSet<QString>& words) const;
    static double entityScore(const ToolRouteEntry& entry, const QString& query);
    // 0.8 for a tool used in the last hour, 0.5 for one of its family, else
    // 0.3; 0.5 without an event log.
    double contextScore(const ToolRouteEntry& entry) const;

private:
    struct QueryEmbedding;

    double descriptionScore(const ToolRouteEntry& entry, const QSet<QString>& queryKeywords,
                            const QSet<QString>& words, QueryEmbedding& queryEmbedding) const;
    static double contextScore(const ToolRouteEntry& entry, const std::optional<QSet<QString>>& recentTools);
    std::optional<QSet<QString>> recentToolNames() const;

    QPointer<AssistantToolRouter> m_toolRouter;
    std::shared_ptr<AgentEventStore> m_eventStore;
    std::shared_ptr<TextEmbedder> m_vectorStore;
    std::shared_ptr<CodebaseSearch> m_codebaseIndexer;
    QMap<QString, ToolRouteEntry> m_toolDescriptions;
    Weights m_weights;
};
