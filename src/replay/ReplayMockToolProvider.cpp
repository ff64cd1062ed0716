/*
 * Answers a recorded turn's tool calls without running a tool: the constructor sorts the recorded
 * results into one list per tool, and execute takes the next one for the called name. The per-tool
 * counter is the only state that changes and is never set back, so a second replay needs a new
 * instance. Names and definitions come from the snapshot.
 */
#include "replay/ReplayMockToolProvider.h"

#include <QJsonDocument>

#include <algorithm>

using namespace Qt::StringLiterals;

ReplayMockToolProvider::ReplayMockToolProvider(ReplaySnapshot snapshot) : m_snapshot(std::move(snapshot))
{
    QList<RecordedToolCall> calls = m_snapshot.recordedToolCalls;
    // Stable, so calls with an equal order number keep their place in the snapshot.
    std::stable_sort(calls.begin(), calls.end(),
                     [](const RecordedToolCall& a, const RecordedToolCall& b) { return a.order < b.order; });
    for (const RecordedToolCall& recorded : calls)
        m_results[recorded.call.name].append(recorded.result);
}

QString ReplayMockToolProvider::appID() const
{
    return QString::fromLatin1(kAppID);
}

QStringList ReplayMockToolProvider::providedToolNames() const
{
    return m_snapshot.context.toolNames;
}

QList<QJsonObject> ReplayMockToolProvider::toolDefinitions(ToolDefinitionFormat format) const
{
    // Recorded in the Anthropic shape: {name, description, input_schema}.
    QList<QJsonObject> definitions;
    for (const QString& text : m_snapshot.context.toolDefinitionsJSON) {
        // Text that is no JSON object parses to an empty one and is skipped.
        const QJsonObject recorded = QJsonDocument::fromJson(text.toUtf8()).object();
        if (recorded.isEmpty())
            continue;
        definitions.append(toolDefinition(format, recorded.value(u"name"_s).toString(),
                                          recorded.value(u"description"_s).toString(),
                                          recorded.value(u"input_schema"_s).toObject()));
    }
    return definitions;
}

QCoro::Task<ToolResultPayload> ReplayMockToolProvider::execute(ToolCall call, CancelToken /*cancel*/)
{
    const int number = ++m_handedOut[call.name];
    const QList<ToolResultPayload> recorded = m_results.value(call.name);
    ToolResultPayload result;
    // Numbers start at 1: with two recorded results, the third call gets the miss text with #3.
    if (number <= recorded.size()) {
        result = recorded.at(number - 1);
    } else {
        result.content = u"[replay-mock: no recorded result for "_s + call.name + u" (call #"_s
            + QString::number(number) + u")]"_s;
    }
    // The recorded id belongs to the old call; the answer carries the live one.
    result.toolCallID = call.id;
    result.cached = false;
    co_return result;
}

QString ReplayMockToolProvider::displayLabel(const ToolCall& call) const
{
    return u"(replayed) "_s + call.name;
}
