/*
 * Collects signals from one finished turn and returns them with the tool calls as a trace, or
 * nothing when no signal showed. The checks in evaluate are independent, so one turn can carry
 * several signals. The set of known workflows and their counts live on between calls, so the same
 * turn can give a different answer the next time.
 */
#include "skills/learning/SelfLearningTrigger.h"

#include "settings/TovimbleSettingsStore.h"

#include <algorithm>

using namespace Qt::StringLiterals;

// Only a reference is kept, so the settings store must outlive the trigger.
SelfLearningTrigger::SelfLearningTrigger(const TovimbleSettingsStore& settings) : m_settings(settings) {}

const QStringList& SelfLearningTrigger::correctionPhrases()
{
    // Plain substrings of the lower-cased text; the trailing blanks matter.
    static const QStringList phrases{u"no,"_s,      u"actually"_s,   u"instead"_s, u"wrong"_s,
                                     u"fix "_s,     u"not that"_s,   u"that's not"_s, u"don't "_s,
                                     u"do not "_s,  u"stop "_s,      u"try again"_s, u"redo "_s};
    return phrases;
}

QSet<QString> SelfLearningTrigger::appPrefixes(const QList<ToolCallRecord>& toolCalls)
{
    QSet<QString> prefixes;
    for (const ToolCallRecord& call : toolCalls) {
        // Only the first underscore splits: "calendar_create_event" gives "calendar", and a name
        // without one adds nothing.
        const qsizetype underscore = call.toolName.indexOf(u'_');
        if (underscore >= 0)
            prefixes.insert(call.toolName.left(underscore));
    }
    return prefixes;
}

std::optional<ExecutionTrace> SelfLearningTrigger::evaluate(const QList<AssistantMessage>& messages,
                                                            const QList<ToolCallRecord>& toolCalls,
                                                            TaskOutcome outcome)
{
    const TovimbleSettings settings = m_settings.settings();
    // Leaving here keeps the workflow counts untouched.
    if (!settings.selfLearningEnabled || toolCalls.isEmpty())
        return std::nullopt;

    ExecutionTrace trace;
    if (toolCalls.size() >= settings.selfLearningTriggerThreshold)
        trace.signals_.append(TriggerSignal::complexToolSequence);

    const bool anyFailed =
        std::any_of(toolCalls.cbegin(), toolCalls.cend(), [](const ToolCallRecord& call) { return call.isError; });
    if (anyFailed && outcome == TaskOutcome::success) {
        trace.signals_.append(TriggerSignal::errorRecovery);
        QStringList path;
        // The path keeps call order and repeats, leaving out the failed calls.
        for (const ToolCallRecord& call : toolCalls) {
            if (!call.isError)
                path.append(call.toolName);
        }
        trace.recoveryPath = path;
    }

    QStringList userTexts;
    for (const AssistantMessage& message : messages) {
        if (message.role == MessageRole::user)
            userTexts.append(message.text);
    }
    // The first request is never a correction.
    for (qsizetype i = 1; i < userTexts.size(); ++i) {
        const QString lower = userTexts[i].toLower();
        const QStringList& phrases = correctionPhrases();
        if (std::any_of(phrases.cbegin(), phrases.cend(), [&](const QString& p) { return lower.contains(p); })) {
            trace.signals_.append(TriggerSignal::userCorrection);
            break;
        }
    }

    QStringList names;
    for (const ToolCallRecord& call : toolCalls)
        names.append(call.toolName);
    // Sorting makes call order irrelevant while repeats still count: calls b, a, b give "a|b|b", a
    // different workflow from "a|b".
    names.sort();
    const QString signature = names.join(u'|');
    if (!m_knownWorkflowHashes.contains(signature)) {
        trace.signals_.append(TriggerSignal::novelWorkflow);
        m_knownWorkflowHashes.insert(signature);
    }
    // A new key starts at 0, so the third run is the first to count as repeated. The second run
    // adds neither this signal nor the novel one.
    if (++m_workflowHashCounts[signature] > 2)
        trace.signals_.append(TriggerSignal::repeatedPattern);

    if (appPrefixes(toolCalls).size() >= 3)
        trace.signals_.append(TriggerSignal::crossAppWorkflow);

    if (trace.signals_.isEmpty())
        return std::nullopt;
    trace.toolCalls = toolCalls;
    // Empty when the messages hold no user text.
    trace.userRequest = userTexts.value(0);
    trace.outcome = outcome;
    return trace;
}
