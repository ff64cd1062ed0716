/*
 * Checks how IntelligentToolRouter turns tool names into entries, scores them against a query and
 * orders the result, and how it makes a hint from a code index. A query is cut into keywords, each
 * entry gets description, entity, context and history scores, and their weighted sum decides the
 * rank, with tie-breaks for close sums. Event log, embedder and code index are optional
 * constructor arguments, so each test supplies just the source it is about and the other parts
 * keep neutral values. The fakes record what they were asked, which lets the tests check the calls
 * as well as the scores.
 */
#include "assistant/AssistantToolRouter.h"
#include "assistant/IntelligentToolRouter.h"
#include "assistant/ToolRoutingSources.h"
#include "storage/PrivacyRegistry.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"

#include "../tools/ToolTestSupport.h"
#include "TestRegistry.h"

#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// The handler does nothing, as routing works on the names and the tools are not run here.
std::shared_ptr<FakeAgentTool> agentTool(const QString& appID, const QStringList& names)
{
    return std::make_shared<FakeAgentTool>(appID, names, [](const AgentToolInput&) { return AgentToolOutput{}; });
}

// The description "zzz" shares no word with the queries these entries are ranked against, so their
// description score comes from the keywords alone and can be worked out by hand.
ToolRouteEntry entry(const QString& name, const QStringList& keywords, bool isSkill = false)
{
    ToolRouteEntry e;
    e.name = name;
    e.description = u"zzz"_s;
    e.keywords = QSet<QString>(keywords.begin(), keywords.end());
    e.isSkill = isSkill;
    return e;
}

QStringList names(const QList<RouteCandidate>& candidates)
{
    QStringList list;
    for (const RouteCandidate& candidate : candidates)
        list << candidate.toolName;
    return list;
}

// A name that is not in the list yields a default-constructed candidate, so a missing tool shows
// up as a failed score comparison and not as a crash.
RouteCandidate candidate(const QList<RouteCandidate>& candidates, const QString& name)
{
    for (const RouteCandidate& c : candidates) {
        if (c.toolName == name)
            return c;
    }
    return {};
}

// An event log with tool calls at chosen times.
struct EventLog {
    // Members are destroyed in reverse order, so the store lets go of the database file and the
    // registry before the temporary folder is removed. The store's initialiser also uses both, so
    // they have to be declared above it.
    QTemporaryDir folder;
    PrivacyRegistry privacy;
    std::shared_ptr<AgentEventStore> store = std::make_shared<AgentEventStore>(
        std::make_shared<AgentDatabase>(folder.filePath(u"agent.db"_s)), privacy);

    // Backdates the event, so that the recency and one-week limits can be tested without waiting.
    // 600 means ten minutes ago, 2 * 86400 two days ago.
    void toolCall(const QString& name, bool success, qint64 secondsAgo)
    {
        AgentEvent event = AgentEvent::make(AgentEventType::toolCall, EventLogLevel::userFacing);
        event.timestamp = QDateTime::currentDateTimeUtc().addSecs(-secondsAgo);
        event.toolName = name;
        event.outputStatus = success;
        store->log(event);
    }
};

// Answers from a fixed table and notes each text it is asked for, repeats included, so a test can
// count how often the same text was embedded.
class FakeEmbedder : public TextEmbedder {
public:
    std::optional<QList<float>> embed(const QString& text) override
    {
        asked << text;
        // A text that is not in the table gives no vector, as if embedding had failed for it.
        return vectors.value(text, std::nullopt);
    }

    QHash<QString, std::optional<QList<float>>> vectors;
    QStringList asked;
};

// Returns its symbols whatever the query and does not apply the limit itself; both arguments are
// kept so that a test can see what the router passed on.
class FakeCodeIndex : public CodebaseSearch {
public:
    bool isReady() const override { return ready; }
    QList<IndexedSymbol> semanticSearch(const QString& query, int limit) override
    {
        lastQuery = query;
        lastLimit = limit;
        return symbols;
    }

    // Ready by default, so a test has to switch it off to reach the case of an index that cannot
    // be searched.
    bool ready = true;
    QList<IndexedSymbol> symbols;
    QString lastQuery;
    int lastLimit = 0;
};

} // namespace

class IntelligentToolRouterTest : public QObject {
    Q_OBJECT

private slots:
    void entriesFromToolNames()
    {
        // Underscores separate the words: they become blanks in the description and borders
        // between keywords.
        const ToolRouteEntry web = IntelligentToolRouter::entryForToolName(u"web_search"_s);
        QCOMPARE(web.description, u"web search"_s);
        QCOMPARE(web.keywords, (QSet<QString>{u"web"_s, u"search"_s}));
        QCOMPARE(web.entityTypes, QStringList{u"web"_s});
        QVERIFY(!web.isSkill);
        QCOMPARE(IntelligentToolRouter::entryForToolName(u"summarize"_s).description, u"summarize"_s);

        // The types come out in alphabetical order and not in the order of the words:
        // "email_send_file" gives file before person. Three code-related words give a single
        // "code", and capitals in the name make no difference.
        QCOMPARE(IntelligentToolRouter::entityTypes(u"email_send_file"_s), (QStringList{u"file"_s, u"person"_s}));
        QCOMPARE(IntelligentToolRouter::entityTypes(u"code_terminal_ide"_s), QStringList{u"code"_s});
        QCOMPARE(IntelligentToolRouter::entityTypes(u"Calendar_Schedule_DATA"_s),
                 (QStringList{u"calendar"_s, u"data"_s}));
        QVERIFY(IntelligentToolRouter::entityTypes(u"goal_push"_s).isEmpty());

        // The text is lower-cased and split at punctuation, so "CSV-file" gives two keywords.
        // "csv" shows that three letters are enough; "the", "for", "and" and "you" are just as
        // long and are dropped as stop words.
        QCOMPARE(IntelligentToolRouter::keywords(u"Read the CSV-file, please!! it's for ME and you"_s),
                 (QSet<QString>{u"read"_s, u"csv"_s, u"file"_s, u"please"_s}));
        // When no word is left the set is empty, a case the scoring has to take without dividing
        // by zero.
        QVERIFY(IntelligentToolRouter::keywords(u"is it on? do we"_s).isEmpty());
    }

    void entriesForTheRoutersToolsAreMadeOnce()
    {
        AssistantToolRouter tools(nullptr);
        tools.register_(agentTool(u"agent_one"_s, {u"web_search"_s, u"summarize"_s}));
        tools.register_(agentTool(u"agent_two"_s, {u"web_search"_s, u"goal_push"_s}));
        IntelligentToolRouter router(&tools);
        // Set before the router's tools are added, with the skill flag on, so the check below can
        // tell this entry from one made out of the tool's name.
        router.setEntry(entry(u"summarize"_s, {u"custom"_s}, true));
        router.addEntriesForAvailableTools();
        QCOMPARE(router.toolDescriptions().keys(), (QStringList{u"goal_push"_s, u"summarize"_s, u"web_search"_s}));
        // An entry that was there is kept.
        QVERIFY(router.toolDescriptions().value(u"summarize"_s).isSkill);
        QCOMPARE(router.toolDescriptions().value(u"web_search"_s),
                 IntelligentToolRouter::entryForToolName(u"web_search"_s));
        // Tools registered later are not known.
        tools.register_(agentTool(u"agent_three"_s, {u"late_tool"_s}));
        // Ranking goes over the stored entries, not over the tool router's current list. A tool
        // registered later stays out even when the query repeats its name word for word, until its
        // entry is added.
        QVERIFY(!names(router.route(u"late tool"_s)).contains(u"late_tool"_s));
    }

    void rankingWithoutAnEventLog()
    {
        IntelligentToolRouter router(nullptr);
        for (const QString& name : {u"web_search"_s, u"files_read"_s, u"calendar_list"_s})
            router.setEntry(IntelligentToolRouter::entryForToolName(name));
        const QList<RouteCandidate> ranked = router.route(u"Search the web for Qt"_s);
        // The last two tie at 0.2, and the shorter name goes first: "files_read" has ten
        // characters, "calendar_list" thirteen.
        QCOMPARE(names(ranked), (QStringList{u"web_search"_s, u"files_read"_s, u"calendar_list"_s}));
        const RouteCandidate web = ranked.first();
        QCOMPARE(web.descriptionScore, 1.0);
        QCOMPARE(web.entityScore, 1.0);
        QCOMPARE(web.contextScore, 0.5);
        QCOMPARE(web.historyScore, 0.5);
        // The figures fit weights of 0.4 for the description and 0.2 for each of the other three:
        // 0.4 × 1 + 0.2 × 1 + 0.2 × 0.5 + 0.2 × 0.5 = 0.8. Without an event log, context and
        // history stand at the neutral 0.5, which alone gives the 0.2 of the tools that do not
        // match.
        QCOMPARE(web.score, 0.8);
        for (const RouteCandidate& other : ranked.mid(1)) {
            QCOMPARE(other.descriptionScore, 0.0);
            QCOMPARE(other.contextScore, 0.5);
            QCOMPARE(other.historyScore, 0.5);
            QVERIFY(qFuzzyCompare(other.score, 0.2));
        }
    }

    void descriptionScoreBlendsKeywordsAndDescriptionWords()
    {
        IntelligentToolRouter router(nullptr);
        // Four keywords, of which the query hits just "create". "note" does not match "notes",
        // because words are compared whole, so k is 1/4.
        ToolRouteEntry e = entry(u"notes_create"_s, {u"notes"_s, u"create"_s, u"document"_s, u"text"_s});
        e.description = u"Create a Note"_s;
        const QSet<QString> words{u"create"_s, u"a"_s, u"note"_s};
        const QSet<QString> queryKeywords = IntelligentToolRouter::keywords(u"create a note"_s);
        // k = 1/4; description words all present: 0.4 × 0.25 + 0.3 × 1.
        QVERIFY(qFuzzyCompare(router.descriptionScore(e, queryKeywords, words), 0.4));
        // Nothing but stop words and short words: no keywords, so at most 0.3 × o.
        QCOMPARE(router.descriptionScore(e, IntelligentToolRouter::keywords(u"a to it"_s), {u"a"_s}),
                 0.3 * (1.0 / 3.0));
        // An entry without keywords scores 0 and does not divide by its empty keyword set; its
        // description shares no word with the query either.
        QCOMPARE(router.descriptionScore(entry(u"bare"_s, {}), queryKeywords, words), 0.0);
    }

    void closeScoresAreOrderedBySkillThenNameLength()
    {
        // With no word of the description matching, the score is the share of the entry's own
        // keywords found in the query, weighted 0.4, plus 0.2 from the neutral context and
        // history. Three of three gives 0.6, three of four 0.5 and three of five 0.44, so an extra
        // keyword the query lacks costs rank.
        IntelligentToolRouter router(nullptr);
        const QStringList four{u"alpha"_s, u"beta"_s, u"gamma"_s, u"delta"_s};
        router.setEntry(entry(u"long_named_tool"_s, four));                              // 0.5
        router.setEntry(entry(u"short"_s, four));                                        // 0.5
        router.setEntry(entry(u"skill_with_a_long_name"_s, four, true));                 // 0.5
        router.setEntry(entry(u"best"_s, {u"alpha"_s, u"beta"_s, u"gamma"_s}));          // 0.6
        router.setEntry(entry(u"lower_skill"_s, four + QStringList{u"epsilon"_s}, true)); // 0.44
        const QList<RouteCandidate> ranked = router.route(u"alpha beta gamma"_s);
        // Among the three at 0.5 the skill leads in spite of its long name, then the shorter name.
        // The tie-break does not reach across a real gap: "lower_skill" is a skill too but lies
        // 0.06 behind and stays last.
        QCOMPARE(names(ranked), (QStringList{u"best"_s, u"skill_with_a_long_name"_s, u"short"_s,
                                             u"long_named_tool"_s, u"lower_skill"_s}));
        QVERIFY(qFuzzyCompare(candidate(ranked, u"best"_s).score, 0.6));
        QVERIFY(qFuzzyCompare(candidate(ranked, u"lower_skill"_s).score, 0.44));
    }

    void recentUseAndHistoryFromTheEventLog()
    {
        EventLog log;
        // Three successes in four calls make a history score of 0.75; the four in five below make
        // 0.8. Two days back is inside the week that history covers, but too old to count as
        // recent use.
        for (bool success : {true, true, false, true})
            log.toolCall(u"files_read"_s, success, 2 * 86400);
        for (bool success : {true, true, true, false, true})
            log.toolCall(u"notes_list"_s, success, 2 * 86400);
        // Ten minutes ago is recent, so this call raises the context score of the tool itself to
        // 0.8 and that of its "files" neighbour to 0.5.
        log.toolCall(u"files_write"_s, true, 600);
        log.toolCall(u"web_search"_s, false, 8 * 86400);

        IntelligentToolRouter router(nullptr, log.store);
        for (const QString& name :
             {u"files_read"_s, u"notes_list"_s, u"files_write"_s, u"web_search"_s, u"calendar_list"_s})
            router.setEntry(IntelligentToolRouter::entryForToolName(name));

        // The query matches nothing, so the order rests on context and history, each weighted 0.2.
        // "files_write" gets 0.2 × 0.8 + 0.2 × 1 = 0.36, "files_read" 0.1 + 0.15 = 0.25, and
        // "web_search" and "calendar_list" both 0.06 + 0.1 = 0.16, where the shorter name leads.
        const QList<RouteCandidate> ranked = router.route(u"zzz"_s);
        // files_read (0.25) and notes_list (0.22) are close and as long:
        // the better record goes first.
        QCOMPARE(names(ranked), (QStringList{u"files_write"_s, u"notes_list"_s, u"files_read"_s, u"web_search"_s,
                                             u"calendar_list"_s}));
        const RouteCandidate written = candidate(ranked, u"files_write"_s);
        QCOMPARE(written.contextScore, 0.8);
        QCOMPARE(written.historyScore, 1.0);
        const RouteCandidate read = candidate(ranked, u"files_read"_s);
        QCOMPARE(read.contextScore, 0.5);  // its family was used
        QCOMPARE(read.historyScore, 0.75);
        QCOMPARE(candidate(ranked, u"notes_list"_s).historyScore, 0.8);
        // A call older than a week leaves no record.
        QCOMPARE(candidate(ranked, u"web_search"_s).historyScore, 0.5);
        QCOMPARE(candidate(ranked, u"calendar_list"_s).contextScore, 0.3);
        for (const RouteCandidate& c : ranked)
            QVERIFY(c.score > 0.05);
        // Called directly, the method gives the same values as the ranking. The old call to
        // "web_search" does not lift it above the 0.3 of a tool whose family was not used lately.
        QCOMPARE(router.contextScore(router.toolDescriptions().value(u"files_write"_s)), 0.8);
        QCOMPARE(router.contextScore(router.toolDescriptions().value(u"web_search"_s)), 0.3);
    }

    void embeddingsAddToTheDescriptionScore()
    {
        auto embedder = std::make_shared<FakeEmbedder>();
        // The keys are the descriptions made from the tool names, with blanks for underscores,
        // since that is the text the router embeds for an entry.
        embedder->vectors.insert(u"web search"_s, QList<float>{1, 0});
        // This vector has length 1, so its cosine with {1, 0} is simply its first component, 0.6.
        embedder->vectors.insert(u"browse internet"_s, QList<float>{0.6f, 0.8f});
        // The next two vectors are the awkward cases: three components against the query's two,
        // and a zero vector, whose length would be the divisor in the cosine.
        embedder->vectors.insert(u"files read"_s, QList<float>{1, 0, 0});
        embedder->vectors.insert(u"calendar list"_s, QList<float>{0, 0});
        IntelligentToolRouter router(nullptr, {}, embedder);
        for (const QString& name : {u"web_search"_s, u"files_read"_s, u"calendar_list"_s})
            router.setEntry(IntelligentToolRouter::entryForToolName(name));

        // The words are given in reverse alphabetical order, while the table holds "browse
        // internet". A vector is found just because the router sorts the words first, so the word
        // order of a query does not change its embedding.
        const QList<RouteCandidate> ranked = router.route(u"internet browse"_s);
        // 0.3 × the cosine similarity (0.6), in float precision.
        QVERIFY(std::abs(candidate(ranked, u"web_search"_s).descriptionScore - 0.18) < 1e-6);
        // Vectors of other lengths, or of zero length, are not similar.
        QCOMPARE(candidate(ranked, u"files_read"_s).descriptionScore, 0.0);
        QCOMPARE(candidate(ranked, u"calendar_list"_s).descriptionScore, 0.0);
        // The query is embedded once per ranking, from its words in order.
        QCOMPARE(embedder->asked.count(u"browse internet"_s), 1);
    }

    void theCodebaseHint()
    {
        auto index = std::make_shared<FakeCodeIndex>();
        // One symbol with a container and one without, to cover both forms in the hint:
        // "Store.save" against the bare "main".
        index->symbols = {
            IndexedSymbol{u"save"_s, u"func"_s, u"Sources/Store.swift"_s, 42, u"func save() throws"_s, u"Store"_s},
            IndexedSymbol{u"main"_s, u"func"_s, u"main.py"_s, 1, u"def main():"_s, std::nullopt},
        };
        IntelligentToolRouter router(nullptr, {}, {}, index);
        QCOMPARE(router.codebaseHint(u"Where is the Save function?"_s, 5),
                 std::optional<QString>(u"Relevant code locations (from codebase index):\n"
                                        u"  - func Store.save  Sources/Store.swift:42\n"
                                        u"      func save() throws\n"
                                        u"  - func main  main.py:1\n"
                                        u"      def main():"_s));
        // The index gets the user's sentence untouched, capitals and question mark included; the
        // keyword cleaning used for ranking is not applied.
        QCOMPARE(index->lastQuery, u"Where is the Save function?"_s);
        QCOMPARE(index->lastLimit, 5);

        // The index is still ready and holds two symbols, so the missing hint comes from the query
        // alone, which is not about code.
        QVERIFY(!router.codebaseHint(u"what a lovely day"_s, 5));
        index->symbols.clear();
        // Now the query counts as code but the search finds nothing: the answer is no hint at all,
        // not a heading with no lines under it.
        QVERIFY(!router.codebaseHint(u"show me the code"_s, 5));
        index->ready = false;
        QVERIFY(!router.codebaseHint(u"show me the code"_s, 5));
        // A router built without an index takes the same query and simply gives no hint.
        QVERIFY(!IntelligentToolRouter(nullptr).codebaseHint(u"show me the code"_s, 5));
    }

    void codeQueries_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("isCode");
        QTest::newRow("code word") << u"Refactor this please"_s << true;
        QTest::newRow("two-word phrase") << u"how does login work"_s << true;
        // The term "go" counts with the blank after it. It is therefore found in this everyday
        // sentence, but not in "let's go", where the text ends right after the word.
        QTest::newRow("go with a space") << u"I want to go home"_s << true;
        QTest::newRow("go at the end") << u"let's go"_s << false;
        QTest::newRow("nothing") << u"what a lovely day"_s << false;
    }
    void codeQueries()
    {
        QFETCH(QString, query);
        QFETCH(bool, isCode);
        QCOMPARE(IntelligentToolRouter::isCodeQuery(query), isCode);
    }
};

TOVIMBLE_TEST(IntelligentToolRouterTest)
#include "IntelligentToolRouterTest.moc"
