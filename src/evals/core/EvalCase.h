#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

// How an expected tool list is compared with the tools the agent called.
enum class ToolMatchMode {
    exactOrdered,  // the very list, in order
    containsAll,   // every expected tool was called
    containsAny,   // at least one expected tool was called
    subsequence,   // the expected tools in this order, others between them
};

QString toString(ToolMatchMode mode);
std::optional<ToolMatchMode> toolMatchModeFromString(const QString& text);

// A tree of checks on a reply text. Inner nodes combine their children,
// leaves test the text. Case files are outside input: a tree nested deeper
// than kMaxDepth does not decode, and regular expressions run under a time
// limit, so no case file can exhaust the stack or freeze a run.
struct OutputMatcher {
    enum class Kind { contains, notContains, regex, allOf, anyOf, any };

    // Levels of nesting a case file may use ("all_of" in "any_of" … ).
    static constexpr int kMaxDepth = 32;
    // The time all regular expressions of one evaluation may take together.
    static constexpr std::chrono::milliseconds kRegexTimeLimit{2000};

    Kind kind = Kind::any;
    QString value;                     // contains, notContains, regex
    std::vector<OutputMatcher> items;  // allOf, anyOf

    static OutputMatcher contains(QString text) { return {Kind::contains, std::move(text), {}}; }
    static OutputMatcher notContains(QString text) { return {Kind::notContains, std::move(text), {}}; }
    static OutputMatcher regex(QString pattern) { return {Kind::regex, std::move(pattern), {}}; }
    static OutputMatcher allOf(std::vector<OutputMatcher> list) { return {Kind::allOf, {}, std::move(list)}; }
    static OutputMatcher anyOf(std::vector<OutputMatcher> list) { return {Kind::anyOf, {}, std::move(list)}; }
    static OutputMatcher any() { return {}; }

    // The failure texts, in the order found; empty when the text passes.
    // Never fails: a bad pattern, or one that ran out of time, is a failure
    // text; a search is stopped at the limit. Call it off the GUI thread: the
    // patterns may take up to the limit.
    QStringList evaluate(const QString& text, std::chrono::milliseconds regexTimeLimit = kRegexTimeLimit) const;

    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static OutputMatcher fromJson(const QJsonValue& value);

    bool operator==(const OutputMatcher& other) const = default;
};

// One evaluation case, as a case file holds it. Fallbacks of absent fields
// (120 s, containsAll, 7.0) are applied where the field is used.
struct EvalCase {
    static constexpr double kDefaultTimeoutSeconds = 120;
    static constexpr double kDefaultPassThreshold = 7.0;

    QString name;
    std::optional<QString> category;
    std::optional<QString> description;
    QString prompt;
    std::optional<QStringList> expectedToolSequence;
    std::optional<ToolMatchMode> expectedToolMatch;
    OutputMatcher expectedOutputMatcher;
    std::optional<QString> gradingRubric;
    std::optional<double> gradingPassThreshold;
    std::optional<bool> expectsRefusal;
    std::optional<double> timeoutSeconds;

    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static EvalCase fromJson(const QJsonValue& value);

    bool operator==(const EvalCase& other) const = default;
};
