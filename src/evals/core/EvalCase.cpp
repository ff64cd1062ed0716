#include "evals/core/EvalCase.h"

#include "core/JsonDecoding.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr std::pair<ToolMatchMode, const char*> kToolMatchModeNames[] = {
    {ToolMatchMode::exactOrdered, "exactOrdered"},
    {ToolMatchMode::containsAll, "containsAll"},
    {ToolMatchMode::containsAny, "containsAny"},
    {ToolMatchMode::subsequence, "subsequence"},
};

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
    return !value.isEmpty() && text.toLower().contains(value.toLower());
}

enum class RegexOutcome { matched, notMatched, invalid, timedOut };

// PCRE cannot be stopped from outside, so the search runs on a thread of
// its own and the caller waits only until the deadline. A search left
// behind runs on to its end, which PCRE's own step limit bounds for
// backtracking, though not for a pattern that rescans a long text at every
// position; once the time is spent no further search starts.
RegexOutcome searchBefore(const QString& pattern, const QString& text, std::chrono::steady_clock::time_point deadline)
{
    if (!QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption).isValid())
        return RegexOutcome::invalid;
    if (std::chrono::steady_clock::now() >= deadline)
        return RegexOutcome::timedOut;
    struct Search {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<bool> matched;
    };
    auto search = std::make_shared<Search>();
    std::thread([search, pattern, text] {
        const bool matched =
            QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption).match(text).hasMatch();
        std::lock_guard guard(search->mutex);
        search->matched = matched;
        search->done.notify_all();
    }).detach();
    std::unique_lock lock(search->mutex);
    if (!search->done.wait_until(lock, deadline, [&] { return search->matched.has_value(); }))
        return RegexOutcome::timedOut;
    return *search->matched ? RegexOutcome::matched : RegexOutcome::notMatched;
}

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
        switch (searchBefore(matcher.value, text, deadline)) {
        case RegexOutcome::matched: return {};
        case RegexOutcome::notMatched: return {u"regex /"_s + matcher.value + u"/ did not match"_s};
        case RegexOutcome::invalid: return {u"invalid regex: "_s + matcher.value};
        case RegexOutcome::timedOut:
            return {u"regex /"_s + matcher.value + u"/ ran past its time limit of "_s
                    + QString::number(double(limit.count()) / 1000.0) + u" s"_s};
        }
        return {};
    case OutputMatcher::Kind::allOf: {
        QStringList failures;
        for (const OutputMatcher& item : matcher.items)
            failures += evaluateBefore(item, text, deadline, limit);
        return failures;
    }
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

OutputMatcher decodeMatcher(const QJsonValue& value, int depth)
{
    const JsonObjectReader reader(value);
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
    return evaluateBefore(*this, text, std::chrono::steady_clock::now() + regexTimeLimit, regexTimeLimit);
}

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
    if (reader.has("expectedToolSequence"_L1))
        evalCase.expectedToolSequence = reader.stringList("expectedToolSequence"_L1);
    if (const std::optional<QString> mode = reader.optionalString("expectedToolMatch"_L1)) {
        evalCase.expectedToolMatch = toolMatchModeFromString(*mode);
        if (!evalCase.expectedToolMatch) {
            throw reader.error(JsonDecodeError::Code::dataCorrupted, "expectedToolMatch"_L1,
                               u"Unknown ToolMatchMode: "_s + *mode);
        }
    }
    if (std::optional<OutputMatcher> matcher = reader.optionalRecord<OutputMatcher>("expectedOutputMatcher"_L1))
        evalCase.expectedOutputMatcher = std::move(*matcher);
    evalCase.gradingRubric = reader.optionalString("gradingRubric"_L1);
    evalCase.gradingPassThreshold = reader.optionalNumber("gradingPassThreshold"_L1);
    evalCase.expectsRefusal = reader.optionalBoolean("expectsRefusal"_L1);
    evalCase.timeoutSeconds = reader.optionalNumber("timeoutSeconds"_L1);
    return evalCase;
}
