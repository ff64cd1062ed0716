/*
 * Turns evaluation cases and their matcher trees into JSON and back, and runs a matcher tree on a
 * reply text. An evaluation first makes the text valid UTF-16, then fixes one absolute deadline
 * and hands both down the recursion, so all regular expressions of the tree draw on the same time.
 * A regex leaf runs PCRE2 with a callout that ends the search once the deadline has passed.
 * Decoding walks the tree with a depth counter and throws on an unknown name, while a failed check
 * is returned as text. The name tables serve both directions, so what is written reads back under
 * the same names.
 */
#include "evals/core/EvalCase.h"

#include "core/JsonDecoding.h"

#include <QJsonArray>

// Must stand before the include: the header picks its function names and types by this width. 16
// fits QString's UTF-16, so pattern and text go to PCRE2 without conversion.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <iterator>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// These strings are the file format, read by both toString and toolMatchModeFromString. Renaming
// one makes case files that use the old name fail to decode.
constexpr std::pair<ToolMatchMode, const char*> kToolMatchModeNames[] = {
    {ToolMatchMode::exactOrdered, "exactOrdered"},
    {ToolMatchMode::containsAll, "containsAll"},
    {ToolMatchMode::containsAny, "containsAny"},
    {ToolMatchMode::subsequence, "subsequence"},
};

// A new kind needs a row here: without one, kindName writes it as "any", which reads back as a
// matcher that passes every text.
constexpr std::pair<OutputMatcher::Kind, const char*> kMatcherKindNames[] = {
    {OutputMatcher::Kind::contains, "contains"}, {OutputMatcher::Kind::notContains, "not_contains"},
    {OutputMatcher::Kind::regex, "regex"},       {OutputMatcher::Kind::allOf, "all_of"},
    {OutputMatcher::Kind::anyOf, "any_of"},      {OutputMatcher::Kind::any, "any"},
};

QString kindName(OutputMatcher::Kind kind)
{
    for (const auto& [candidate, name] : kMatcherKindNames) {
        if (candidate == kind)
            return QString::fromLatin1(name);
    }
    return u"any"_s;
}

// An empty value never occurs.
bool containsFolded(const QString& text, const QString& value)
{
    // With an empty value, contains therefore fails and notContains passes, whatever the text.
    // Both sides are lowered, so "Paris" is found in "PARIS, France".
    return !value.isEmpty() && text.toLower().contains(value.toLower());
}

// The regular expression engine is PCRE2, as under QRegularExpression,
// driven directly: its callouts let a search stop at a deadline, which Qt
// offers no way to do.
struct RegexOutcome {
    // evaluateBefore turns each kind but matched into a failure text. invalid means the pattern
    // did not compile; failed means the engine gave up for a reason other than the deadline, such
    // as PCRE2's own match limit.
    enum class Kind { matched, notMatched, invalid, timedOut, failed } kind = Kind::notMatched;
    QString error;  // for failed
};

// State of one search, handed to stopAtDeadline as its void pointer. The counter starts afresh for
// each search, while the time point is the one shared by the whole evaluation; the flag lets
// searchBefore tell a timeout from other engine errors.
struct SearchDeadline {
    std::chrono::steady_clock::time_point at;
    unsigned calls = 0;
    bool passed = false;
};

// Called before every item of the pattern, backtracking included; the
// clock is read every 256 calls.
int stopAtDeadline(pcre2_callout_block*, void* data)
{
    auto* deadline = static_cast<SearchDeadline*>(data);
    // The counter is raised first, so the clock is first read on call 256, then on 512 and so on.
    // A search with fewer calls never looks at it, which is why searchBefore checks the deadline
    // itself before it starts.
    if ((++deadline->calls & 0xFF) == 0 && std::chrono::steady_clock::now() >= deadline->at) {
        deadline->passed = true;
        // A negative value ends the whole match and becomes the result of pcre2_match. A positive
        // one would only fail the current path and let backtracking go on.
        return PCRE2_ERROR_CALLOUT;
    }
    return 0;
}

QString pcreErrorText(int code)
{
    // PCRE2 returns the length without the closing zero, or a negative number for a code it does
    // not know or a buffer too small; the bare code is shown then.
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, std::size(buffer));
    return length > 0 ? QString::fromUtf16(reinterpret_cast<const char16_t*>(buffer), length) : QString::number(code);
}

// Case-insensitive, Unicode, anchors on the whole text, the dot stopping
// at line breaks: QRegularExpression's CaseInsensitiveOption. `text` is
// valid UTF-16.
RegexOutcome searchBefore(const QString& pattern, const QString& text, std::chrono::steady_clock::time_point deadline)
{
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // PCRE2_AUTO_CALLOUT puts a callout before each pattern item; without it stopAtDeadline would
    // not run for an ordinary pattern and the limit would have no effect. PCRE2 requires both
    // error outputs, though only the null result is used here.
    const std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.utf16()), PCRE2_SIZE(pattern.size()),
                      PCRE2_UTF | PCRE2_CASELESS | PCRE2_AUTO_CALLOUT, &errorCode, &errorOffset, nullptr),
        &pcre2_code_free);
    // A lone surrogate in the pattern also ends here, since only the text is made valid
    // beforehand. This test comes before the deadline test, so a bad pattern is reported as
    // invalid even when the time is used up.
    if (!code)
        return {RegexOutcome::Kind::invalid, {}};
    // Once an earlier pattern has used up the time, the later ones are reported as timed out
    // without being started.
    if (std::chrono::steady_clock::now() >= deadline)
        return {RegexOutcome::Kind::timedOut, {}};
    const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> matchData(
        pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
    const std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
        pcre2_match_context_create(nullptr), &pcre2_match_context_free);
    if (!matchData || !context)
        return {RegexOutcome::Kind::failed, u"out of memory"_s};
    // PCRE2 keeps only the pointer, so this object has to live until pcre2_match returns.
    SearchDeadline searchDeadline{deadline};
    pcre2_set_callout(context.get(), stopAtDeadline, &searchDeadline);
    const int result = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.utf16()), PCRE2_SIZE(text.size()), 0,
                                   0, matchData.get(), context.get());
    // A match gives the number of captured pairs, or 0 if they did not fit the match data; both
    // count as matched. Errors, no match included, are negative.
    if (result >= 0)
        return {RegexOutcome::Kind::matched, {}};
    if (result == PCRE2_ERROR_NOMATCH)
        return {RegexOutcome::Kind::notMatched, {}};
    // The flag is looked at only after a match and a plain no-match are ruled out, so a search
    // that finished keeps its real result.
    if (searchDeadline.passed)
        return {RegexOutcome::Kind::timedOut, {}};
    return {RegexOutcome::Kind::failed, pcreErrorText(result)};
}

// An empty list means the matcher passed. The deadline is a point in time and passes unchanged to
// all children; the limit is there only for the wording of the timeout text.
QStringList evaluateBefore(const OutputMatcher& matcher, const QString& text,
                           std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit)
{
    switch (matcher.kind) {
    case OutputMatcher::Kind::contains:
        if (containsFolded(text, matcher.value))
            return {};
        return {u"missing substring \""_s + matcher.value + u'"'};
    case OutputMatcher::Kind::notContains:
        if (!containsFolded(text, matcher.value))
            return {};
        return {u"unexpected substring \""_s + matcher.value + u'"'};
    case OutputMatcher::Kind::regex:
        switch (const RegexOutcome outcome = searchBefore(matcher.value, text, deadline); outcome.kind) {
        case RegexOutcome::Kind::matched: return {};
        case RegexOutcome::Kind::notMatched: return {u"regex /"_s + matcher.value + u"/ did not match"_s};
        case RegexOutcome::Kind::invalid: return {u"invalid regex: "_s + matcher.value};
        case RegexOutcome::Kind::timedOut:
            // The limit is shown in seconds: 2000 ms reads "2 s", 1500 ms reads "1.5 s".
            return {u"regex /"_s + matcher.value + u"/ ran past its time limit of "_s
                    + QString::number(double(limit.count()) / 1000.0) + u" s"_s};
        case RegexOutcome::Kind::failed:
            return {u"regex /"_s + matcher.value + u"/ could not be run: "_s + outcome.error};
        }
        return {};
    // Goes on after a failure, so the report names all failing children at once. An empty list
    // passes.
    case OutputMatcher::Kind::allOf: {
        QStringList failures;
        for (const OutputMatcher& item : matcher.items)
            failures += evaluateBefore(item, text, deadline, limit);
        return failures;
    }
    // The children's own failure texts are dropped in favour of one summary line. An empty list
    // fails, with "none of 0 any_of matchers passed".
    case OutputMatcher::Kind::anyOf: {
        bool anyPassed = false;
        for (const OutputMatcher& item : matcher.items) {
            if (evaluateBefore(item, text, deadline, limit).isEmpty())
                anyPassed = true;
        }
        if (anyPassed)
            return {};
        return {u"none of "_s + QString::number(matcher.items.size()) + u" any_of matchers passed"_s};
    }
    case OutputMatcher::Kind::any: return {};
    }
    return {};
}

// Reads one node and calls itself for its children. Only the field the kind uses is read: a
// "value" beside "all_of" is ignored.
OutputMatcher decodeMatcher(const QJsonValue& value, int depth)
{
    const JsonObjectReader reader(value);
    // Checked before any child is visited, which bounds the recursion. The root is depth 1, so 32
    // levels decode and a node on level 33 throws. Evaluating or writing a decoded tree recurses
    // no deeper than that.
    if (depth > OutputMatcher::kMaxDepth) {
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "kind"_L1,
                           u"OutputMatcher nested deeper than "_s + QString::number(OutputMatcher::kMaxDepth)
                               + u" levels"_s);
    }
    const QString kind = reader.string("kind"_L1);
    std::optional<OutputMatcher::Kind> found;
    for (const auto& [candidate, name] : kMatcherKindNames) {
        if (kind == QLatin1StringView(name))
            found = candidate;
    }
    // Throwing here keeps a misspelt kind from turning into the default "any", which would pass
    // every reply.
    if (!found)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "kind"_L1, u"Unknown OutputMatcher kind: "_s + kind);
    OutputMatcher matcher;
    matcher.kind = *found;
    switch (matcher.kind) {
    case OutputMatcher::Kind::contains:
    case OutputMatcher::Kind::notContains:
    case OutputMatcher::Kind::regex: matcher.value = reader.string("value"_L1); break;
    case OutputMatcher::Kind::allOf:
    case OutputMatcher::Kind::anyOf: {
        const QJsonArray items = reader.array("items"_L1);
        // Items keep their file order, which is also the order of the failure texts an "all_of"
        // returns.
        for (qsizetype i = 0; i < items.size(); ++i) {
            matcher.items.push_back(decodingUnder(u"items"_s, [&] {
                return decodingUnder(jsonIndexComponent(i), [&] { return decodeMatcher(items.at(i), depth + 1); });
            }));
        }
        break;
    }
    case OutputMatcher::Kind::any: break;
    }
    return matcher;
}

} // namespace

QString toString(ToolMatchMode mode)
{
    for (const auto& [candidate, name] : kToolMatchModeNames) {
        if (candidate == mode)
            return QString::fromLatin1(name);
    }
    return u"containsAll"_s;
}

// The comparison is exact, letter case included. An unknown name gives nullopt, and
// EvalCase::fromJson makes a decode error of it.
std::optional<ToolMatchMode> toolMatchModeFromString(const QString& text)
{
    for (const auto& [mode, name] : kToolMatchModeNames) {
        if (text == QLatin1StringView(name))
            return mode;
    }
    return std::nullopt;
}

QStringList OutputMatcher::evaluate(const QString& text, std::chrono::milliseconds regexTimeLimit) const
{
    // PCRE refuses text that is not valid UTF-16: a lone surrogate becomes
    // U+FFFD, as it would on its way through UTF-8.
    const QString valid = QString::fromUtf8(text.toUtf8());
    // The deadline is set once for the whole tree: with 2 s, a first pattern that takes 1.5 s
    // leaves 0.5 s for all the others together.
    return evaluateBefore(*this, valid, std::chrono::steady_clock::now() + regexTimeLimit, regexTimeLimit);
}

// Writes only the field the kind uses, so a value set on an allOf node, for instance, is lost on
// the way through JSON.
QJsonObject OutputMatcher::toJson() const
{
    QJsonObject object{{u"kind"_s, kindName(kind)}};
    switch (kind) {
    case Kind::contains:
    case Kind::notContains:
    case Kind::regex: object.insert(u"value"_s, value); break;
    case Kind::allOf:
    case Kind::anyOf: {
        QJsonArray list;
        for (const OutputMatcher& item : items)
            list.append(item.toJson());
        object.insert(u"items"_s, list);
        break;
    }
    case Kind::any: break;
    }
    return object;
}

OutputMatcher OutputMatcher::fromJson(const QJsonValue& value)
{
    return decodeMatcher(value, 1);
}

QJsonObject EvalCase::toJson() const
{
    // The matcher is written even when it is the default "any". Unset optional fields get no key,
    // so they read back as unset and the fallbacks still apply where the fields are used.
    QJsonObject object{{u"name"_s, name}, {u"prompt"_s, prompt}, {u"expectedOutputMatcher"_s, expectedOutputMatcher.toJson()}};
    if (category)
        object.insert(u"category"_s, *category);
    if (description)
        object.insert(u"description"_s, *description);
    if (expectedToolSequence)
        object.insert(u"expectedToolSequence"_s, QJsonArray::fromStringList(*expectedToolSequence));
    if (expectedToolMatch)
        object.insert(u"expectedToolMatch"_s, toString(*expectedToolMatch));
    if (gradingRubric)
        object.insert(u"gradingRubric"_s, *gradingRubric);
    if (gradingPassThreshold)
        object.insert(u"gradingPassThreshold"_s, *gradingPassThreshold);
    if (expectsRefusal)
        object.insert(u"expectsRefusal"_s, *expectsRefusal);
    if (timeoutSeconds)
        object.insert(u"timeoutSeconds"_s, *timeoutSeconds);
    return object;
}

EvalCase EvalCase::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    EvalCase evalCase;
    evalCase.name = reader.string("name"_L1);
    evalCase.category = reader.optionalString("category"_L1);
    evalCase.description = reader.optionalString("description"_L1);
    evalCase.prompt = reader.string("prompt"_L1);
    // Keeps an absent list apart from an empty one: without the key the field stays unset, while
    // [] sets it to a list of no tools.
    if (reader.has("expectedToolSequence"_L1))
        evalCase.expectedToolSequence = reader.stringList("expectedToolSequence"_L1);
    if (const std::optional<QString> mode = reader.optionalString("expectedToolMatch"_L1)) {
        evalCase.expectedToolMatch = toolMatchModeFromString(*mode);
        if (!evalCase.expectedToolMatch) {
            throw reader.error(JsonDecodeError::Code::dataCorrupted, "expectedToolMatch"_L1,
                               u"Unknown ToolMatchMode: "_s + *mode);
        }
    }
    // Without this key the matcher keeps its default kind, any, and puts no condition on the reply
    // text.
    if (std::optional<OutputMatcher> matcher = reader.optionalRecord<OutputMatcher>("expectedOutputMatcher"_L1))
        evalCase.expectedOutputMatcher = std::move(*matcher);
    evalCase.gradingRubric = reader.optionalString("gradingRubric"_L1);
    evalCase.gradingPassThreshold = reader.optionalNumber("gradingPassThreshold"_L1);
    evalCase.expectsRefusal = reader.optionalBoolean("expectsRefusal"_L1);
    evalCase.timeoutSeconds = reader.optionalNumber("timeoutSeconds"_L1);
    return evalCase;
}
