/*
 * Builds the results that agent tools hand back and turns their error and metadata parts into JSON
 * and back. A tool starts a timer, does its work and then calls succeeded or failed, which both
 * fill the metadata through one shared helper. The error factories set code, retry flag and
 * suggested fix together, so a tool supplies only the message.
 */
#include "tools/AgentToolOutput.h"

#include "core/JsonDecoding.h"

using namespace Qt::Literals::StringLiterals;

// An absent fix leaves its key out instead of writing null, and fromJson reads that key as
// optional to match.
QJsonObject AgentToolError::toJson() const
{
    QJsonObject json{{"code"_L1, code}, {"message"_L1, message}, {"retryable"_L1, retryable}};
    if (suggestedFix)
        json.insert("suggestedFix"_L1, *suggestedFix);
    return json;
}

AgentToolError AgentToolError::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    AgentToolError error;
    error.code = reader.string("code"_L1);
    error.message = reader.string("message"_L1);
    error.retryable = reader.boolean("retryable"_L1);
    error.suggestedFix = reader.optionalString("suggestedFix"_L1);
    return error;
}

AgentToolError AgentToolError::permanent(QString message)
{
    return {u"PERMANENT"_s, std::move(message), false, std::nullopt};
}

AgentToolError AgentToolError::transient(QString message)
{
    return {u"TRANSIENT"_s, std::move(message), true, std::nullopt};
}

// Repeating the same call is marked as pointless here; the suggested fix asks for a different
// query instead.
AgentToolError AgentToolError::notFound(QString message)
{
    return {u"NOT_FOUND"_s, std::move(message), false, u"Try alternative query"_s};
}

AgentToolError AgentToolError::rateLimited(QString message)
{
    return {u"RATE_LIMITED"_s, std::move(message), true, u"Wait and retry"_s};
}

QJsonObject AgentToolMetadata::toJson() const
{
    QJsonObject json{
        {"tokensUsed"_L1, tokensUsed},
        {"durationMs"_L1, durationMs},
        {"toolVersion"_L1, toolVersion},
    };
    if (costEstimate)
        json.insert("costEstimate"_L1, *costEstimate);
    return json;
}

AgentToolMetadata AgentToolMetadata::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    AgentToolMetadata metadata;
    metadata.tokensUsed = reader.integer("tokensUsed"_L1);
    metadata.durationMs = reader.number("durationMs"_L1);
    metadata.toolVersion = reader.string("toolVersion"_L1);
    metadata.costEstimate = reader.optionalNumber("costEstimate"_L1);
    return metadata;
}

namespace {

// Reads the timer at the moment of the call, so an output must be built after the work it
// measures. Dividing nanoseconds by 1e6 keeps the fraction: 2,500,000 ns becomes 2.5 ms.
AgentToolMetadata metadataSince(const QElapsedTimer& started, QString toolVersion)
{
    return {0, double(started.nsecsElapsed()) / 1e6, std::move(toolVersion), std::nullopt};
}

} // namespace

AgentToolOutput AgentToolOutput::succeeded(ToolOutputData data, const QElapsedTimer& started, QString toolVersion)
{
    return {true, std::move(data), std::nullopt, metadataSince(started, std::move(toolVersion))};
}

AgentToolOutput AgentToolOutput::failed(AgentToolError error, const QElapsedTimer& started, QString toolVersion)
{
    return {false, ToolOutputData::empty(), std::move(error), metadataSince(started, std::move(toolVersion))};
}
