/*
 * Turns the trace of a finished task into prompts, sends them through the author and parses the
 * JSON reply into a candidate skill. reflect() goes through its checks in order of cost: manifest
 * count, then embedding similarity, then the model call. reflect() and revise() both end in
 * parseReflection(), so a revision has to come back in the same JSON shape as a first reflection.
 * No state is kept between calls; what a later step needs travels in the coroutine's own
 * parameters and locals.
 */
#include "skills/learning/SkillReflector.h"

#include "core/LoggedText.h"
#include "core/Logging.h"
#include "memory/MemoryVectorStore.h"
#include "settings/TovimbleSettingsStore.h"
#include "skills/SkillAuthor.h"
#include "skills/SkillStore.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

using namespace Qt::StringLiterals;

namespace {

// Ends in a heading and a line break because reflectionSystemPrompt() puts the output of
// formatTrace() straight after it.
const QString kReflectionOpening = u"You just completed a task. Analyze the execution trace below and determine if a "
                                   u"reusable skill can be extracted.\n\nEXECUTION TRACE:\n"_s;

// The keys must match, letter for letter, those read in parseReflection() and parseTestCases(). A
// key renamed only here raises no error: the parser would take its fallback text instead.
const QString kAnswerFormat =
    u"\n\nRespond with ONLY valid JSON:\n"
    u"{\n"
    u"  \"is_generalizable\": true,\n"
    u"  \"skill_name\": \"kebab-case-name\",\n"
    u"  \"description\": \"One line, max 60 chars\",\n"
    u"  \"trigger_description\": \"When to use this skill - be specific\",\n"
    u"  \"procedure\": \"Step-by-step markdown instructions\",\n"
    u"  \"pitfalls\": \"Known failure modes from this execution\",\n"
    u"  \"verification\": \"How to confirm the skill worked\",\n"
    u"  \"test_cases\": [\n"
    u"    {\"prompt\": \"realistic test prompt\", \"expected_contains\": \"expected substring\"},\n"
    u"    {\"prompt\": \"another test prompt\", \"expected_contains\": \"expected substring\"},\n"
    u"    {\"prompt\": \"edge case prompt\", \"expected_contains\": \"expected substring\"}\n"
    u"  ]\n"
    u"}\n\n"
    u"If the workflow is too specific to generalize, respond with:\n"
    u"{\"is_generalizable\": false, \"reason\": \"explanation\"}"_s;

const QString kRevisionOpening = u"A candidate skill was reviewed and needs revision. Apply the feedback below to "
                                 u"improve it. Return the same JSON format as the original reflection.\n\nFEEDBACK:\n"_s;

// Begins with the quote that closes the skill_name value. revise() writes the JSON up to the
// opening quote and then the current name, so the three pieces only make sense joined in that
// order.
const QString kRevisionTail = u"\",\n"
                              u"  \"description\": \"Updated description\",\n"
                              u"  \"trigger_description\": \"Updated trigger\",\n"
                              u"  \"procedure\": \"Updated procedure\",\n"
                              u"  \"pitfalls\": \"Updated pitfalls\",\n"
                              u"  \"verification\": \"Updated verification\",\n"
                              u"  \"test_cases\": [\n"
                              u"    {\"prompt\": \"...\", \"expected_contains\": \"...\"},\n"
                              u"    {\"prompt\": \"...\", \"expected_contains\": \"...\"}\n"
                              u"  ]\n"
                              u"}"_s;

// An absent key, a null and a number all give the fallback, since none of them is a JSON string.
// An empty string is a string and comes back empty, so a caller that needs text must check for
// that itself.
QString textOr(const QJsonObject& json, const QString& key, const QString& fallback)
{
    const QJsonValue value = json.value(key);
    return value.isString() ? value.toString() : fallback;
}

// An empty list can mean no vector store, no embedding or no match. Callers treat the three alike,
// as nothing similar, so reflection still works without embeddings.
QList<VectorSearchResult> nearestSkills(MemoryVectorStore* vectors, const QString& text)
{
    if (!vectors)
        return {};
    const std::optional<QList<float>> embedding = vectors->embed(text);
    if (!embedding)
        return {};
    return vectors->search(*embedding, 3, u"skill"_s);
}

} // namespace

// The settings are held by reference and must outlive this object. The author and the vector store
// may be null, as both are checked before use; the skill store is used unchecked and must not be.
SkillReflector::SkillReflector(std::shared_ptr<SkillAuthor> author, std::shared_ptr<SkillStore> store,
                               std::shared_ptr<MemoryVectorStore> vectorStore, const TovimbleSettingsStore& settings)
    : m_author(std::move(author)), m_store(std::move(store)), m_vectorStore(std::move(vectorStore)), m_settings(settings)
{
}

// Gives one line per call, such as "1. read(path=a.txt) -> [OK] first words". The cuts to 20
// calls, 50 characters per argument value and 100 of output limit how much a long task adds to the
// prompt.
QString SkillReflector::formatTrace(const QList<ToolCallRecord>& toolCalls)
{
    QStringList lines;
    for (qsizetype i = 0; i < std::min<qsizetype>(toolCalls.size(), 20); ++i) {
        const ToolCallRecord& call = toolCalls[i];
        QStringList arguments;
        for (auto it = call.arguments.cbegin(); it != call.arguments.cend(); ++it)
            arguments.append(it.key() + u'=' + it.value().left(50));
        QString output = call.output.left(100);
        // A line break in the output would split the entry and blur where the next numbered call
        // starts.
        output.replace(u'\n', u' ');
        lines.append(QString::number(i + 1) + u". "_s + call.toolName + u'(' + arguments.join(u", "_s) + u") -> ["_s
                     + (call.isError ? u"ERROR"_s : u"OK"_s) + u"] "_s + output);
    }
    return lines.join(u'\n');
}

// Hits carry only an ID and a similarity into this text; name and description come from the stored
// manifests, which are loaded only once there is a hit to describe.
QString SkillReflector::similarSkillsContext(const QString& text) const
{
    const QList<VectorSearchResult> results = nearestSkills(m_vectorStore.get(), text);
    if (results.isEmpty())
        return {};
    QStringList lines{u"EXISTING SIMILAR SKILLS:"_s};
    const QList<SkillManifest> manifests = m_store->loadAllManifests();
    for (const VectorSearchResult& result : results) {
        // Compared without regard to case, so an ID spelled in other letter case in the vector
        // store still finds its manifest. A hit with no manifest is left out of the list.
        const auto found = std::find_if(manifests.cbegin(), manifests.cend(), [&](const SkillManifest& m) {
            return m.id.compare(result.sourceID, Qt::CaseInsensitive) == 0;
        });
        if (found == manifests.cend())
            continue;
        lines.append(u"- "_s + found->name + u": "_s + found->description + u" (similarity: "_s
                     + QString::asprintf("%.2f", result.similarity) + u')');
    }
    return lines.join(u'\n');
}

// The similar skills are looked up by the user's request, the same text reflect() uses for its
// duplicate check. With no hits that part is empty and the answer format follows the signals
// directly.
QString SkillReflector::reflectionSystemPrompt(const ExecutionTrace& trace) const
{
    QStringList signalNames;
    for (TriggerSignal signal : trace.signals_)
        signalNames.append(toString(signal));
    return kReflectionOpening + formatTrace(trace.toolCalls) + u"\n\nTRIGGER SIGNALS: "_s + signalNames.join(u", "_s)
         + u"\n\n"_s + similarSkillsContext(trace.userRequest) + kAnswerFormat;
}

QString SkillReflector::reflectionUserPrompt(const ExecutionTrace& trace, const QString& excerpt)
{
    QString prompt = u"User's original request: "_s + trace.userRequest + u"\n\nTask outcome: "_s + toString(trace.outcome)
                   + u'\n';
    if (trace.recoveryPath)
        prompt += u"Recovery path: "_s + trace.recoveryPath->join(u" -> "_s);
    // Keeps the first 3000 characters of the excerpt, so the end of a longer one is what gets
    // lost.
    return prompt + u"\n\nConversation excerpt:\n"_s + excerpt.left(3000);
}

// The parameters are taken by value because they are read after a suspension, when a caller's own
// objects may be gone. Members are read after the first co_await too, so the reflector must live
// at least until the prompts are built.
QCoro::Task<std::optional<CandidateSkill>> SkillReflector::reflect(ExecutionTrace trace, QString excerpt,
                                                                   QUuid conversationID)
{
    const qint64 maximum = m_settings.settings().selfLearningMaxSkills;
    // A local owner keeps the store alive while the load is suspended; the author gets the same
    // treatment below.
    const std::shared_ptr<SkillStore> store = m_store;
    auto loading = store->loadAllManifestsAsync();
    const QList<SkillManifest> stored = co_await loading;
    const qint64 count = stored.size();
    // With a maximum of 50, a library of 49 goes on and one of 50 stops here. A maximum of 0 stops
    // every reflection.
    if (count >= maximum) {
        qCInfo(lcLearning, "Skill cap reached (%lld/%lld), skipping reflection", count, maximum);
        co_return std::nullopt;
    }
    const QList<VectorSearchResult> nearest = nearestSkills(m_vectorStore.get(), trace.userRequest);
    // Looks at the first hit alone, which relies on the search returning the closest one first.
    // Exactly 0.85 still passes, and so does an empty list.
    if (!nearest.isEmpty() && nearest.first().similarity > 0.85) {
        qCInfo(lcLearning, "Skill dedup: existing skill '%s' has similarity %s, skipping",
               qPrintable(nearest.first().sourceID), qPrintable(QString::asprintf("%.2f", nearest.first().similarity)));
        co_return std::nullopt;
    }
    if (!m_author)
        co_return std::nullopt;
    const std::shared_ptr<SkillAuthor> author = m_author;
    QString reply;
    // The prompts are built inside the try as well, so a standard exception from either the
    // building or the call ends as a log line and an empty result.
    try {
        auto calling = author->callLLM(reflectionSystemPrompt(trace), reflectionUserPrompt(trace, excerpt), conversationID);
        reply = co_await calling;
    } catch (const std::exception& error) {
        qCCritical(lcLearning, "Skill reflection LLM call failed: %s", error.what());
        co_return std::nullopt;
    }
    co_return parseReflection(reply, trace.signals_);
}

// Skips the cap and similarity checks of reflect(). The result is built wholly from the new reply,
// with only the source signals carried over: a field the reply leaves out gets the parser's
// fallback, not the old candidate's value.
QCoro::Task<std::optional<CandidateSkill>> SkillReflector::revise(CandidateSkill candidate, QString feedback,
                                                                  QUuid conversationID)
{
    if (!m_author)
        co_return std::nullopt;
    const QString system = kRevisionOpening + feedback + u"\n\nORIGINAL SKILL:\nName: "_s + candidate.manifest.name
                         + u"\nDescription: "_s + candidate.manifest.description + u"\nBody: "_s
                         + candidate.body.left(2000)
                         + u"\n\nRespond with ONLY valid JSON:\n{\n  \"is_generalizable\": true,\n  \"skill_name\": \""_s
                         + candidate.manifest.name + kRevisionTail;
    const std::shared_ptr<SkillAuthor> author = m_author;
    QString reply;
    try {
        auto calling = author->callLLM(system, u"Revise the skill."_s, conversationID);
        reply = co_await calling;
    } catch (const std::exception& error) {
        qCCritical(lcLearning, "Skill revision LLM call failed: %s", error.what());
        co_return std::nullopt;
    }
    co_return parseReflection(reply, candidate.sourceSignals);
}

// A reply with just is_generalizable true and the description "Fix builds" gives the name
// "unnamed-skill", the trigger "Fix builds" and a body whose procedure, pitfalls and verification
// sections are empty under their headings.
std::optional<CandidateSkill> SkillReflector::parseReflection(const QString& reply,
                                                              const QList<TriggerSignal>& signalList)
{
    const QJsonObject json = SkillAuthor::extractJSONObject(reply);
    const QJsonValue generalizable = json.value(u"is_generalizable"_s);
    // Only a JSON true passes. The string "true", the number 1 and an object without the key all
    // count as a refusal.
    if (!generalizable.isBool() || !generalizable.toBool()) {
        qCInfo(lcLearning, "SkillReflector: not generalizable, the model's reason %s",
               qPrintable(loggedSize(textOr(json, u"reason"_s, QString()))));
        return std::nullopt;
    }
    const QString name = textOr(json, u"skill_name"_s, u"unnamed-skill"_s);
    const QString description = textOr(json, u"description"_s, u"Auto-discovered skill"_s);
    const QString trigger = textOr(json, u"trigger_description"_s, description);
    const QString body = u"# "_s + name + u"\n\n## When to Use\n"_s + trigger + u"\n\n## Procedure\n"_s
                       + textOr(json, u"procedure"_s, {}) + u"\n\n## Pitfalls\n"_s + textOr(json, u"pitfalls"_s, {})
                       + u"\n\n## Verification\n"_s + textOr(json, u"verification"_s, {});

    CandidateSkill candidate;
    // A trigger sent as an empty string gets past textOr(), so the manifest falls back to the
    // description here.
    candidate.manifest = SkillManifest::create(name, description, trigger.isEmpty() ? description : trigger,
                                               extractKeywords(description + u' ' + trigger), SkillLineage::captured);
    candidate.body = body;
    candidate.triggerDescription = trigger;
    candidate.testCases = parseTestCases(json.value(u"test_cases"_s));
    candidate.sourceSignals = signalList;
    candidate.lineageType = SkillLineage::captured;
    return candidate;
}

// Keeps words in order of first appearance: "Fix the build, fix it-now" gives fix, build, now. Any
// character that is not a letter or number ends a word, hyphens included.
QStringList SkillReflector::extractKeywords(const QString& text)
{
    static const QSet<QString> stopWords{u"the"_s,  u"a"_s,    u"an"_s,   u"is"_s,   u"are"_s,  u"was"_s,  u"were"_s,
                                         u"be"_s,   u"been"_s, u"to"_s,   u"of"_s,   u"in"_s,   u"for"_s,  u"on"_s,
                                         u"with"_s, u"at"_s,   u"by"_s,   u"from"_s, u"and"_s,  u"or"_s,   u"but"_s,
                                         u"not"_s,  u"this"_s, u"that"_s, u"it"_s,   u"as"_s};
    QStringList keywords;
    QString word;
    // A word is judged only when a separator follows it; the added space makes sure the last one
    // is judged too.
    const QString lower = text.toLower() + u' ';
    for (const QChar c : lower) {
        if (c.isLetterOrNumber()) {
            word += c;
            continue;
        }
        if (word.size() >= 3 && !stopWords.contains(word) && !keywords.contains(word))
            keywords.append(word);
        word.clear();
        if (keywords.size() == 10)
            break;
    }
    return keywords;
}

QList<SkillTestCase> SkillReflector::parseTestCases(const QJsonValue& value)
{
    if (!value.isArray())
        return {};
    const QJsonArray elements = value.toArray();
    // One element that is not an object discards the whole list, whereas an object lacking a
    // string field is skipped alone further down.
    if (!std::all_of(elements.begin(), elements.end(), [](const QJsonValue& v) { return v.isObject(); }))
        return {};
    QList<SkillTestCase> cases;
    for (qsizetype i = 0; i < elements.size(); ++i) {
        const QJsonObject element = elements[i].toObject();
        const QJsonValue prompt = element.value(u"prompt"_s);
        const QJsonValue expected = element.value(u"expected_contains"_s);
        if (!prompt.isString() || !expected.isString())
            continue;
        // The number is the element's place in the reply, so skipping the second of three leaves
        // cases 1 and 3.
        cases.append(SkillTestCase{i + 1, prompt.toString(), expected.toString(),
                                   {SkillAssertion{expected.toString(), AssertionType::containsText},
                                    SkillAssertion{u"no error"_s, AssertionType::noError}}});
    }
    return cases;
}
