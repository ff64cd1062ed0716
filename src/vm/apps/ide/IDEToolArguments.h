#pragma once

#include "tools/VMAppToolProvider.h"

#include <QString>

#include <optional>

// The code editor's tools read their arguments by kind: text only from a
// JSON string, a number only from a JSON number, a flag only from a JSON
// boolean; anything else counts as missing.
inline std::optional<QString> ideTextArgument(const ToolCall& call, const QString& key)
{
    return textMember(call.arguments, key);
}

inline std::optional<qint64> ideIntArgument(const ToolCall& call, const QString& key)
{
    const auto found = call.arguments.constFind(key);
    return found == call.arguments.cend() ? std::nullopt : found->intValue();
}

inline std::optional<bool> ideBoolArgument(const ToolCall& call, const QString& key)
{
    const auto found = call.arguments.constFind(key);
    return found == call.arguments.cend() ? std::nullopt : found->boolValue();
}
