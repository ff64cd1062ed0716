#pragma once

#include "conversation/ToolValue.h"

#include <QString>

#include <optional>

// An argument counts only when it is present and holds a text; a number or
// anything else is as good as missing.
inline std::optional<QString> stringArgument(const ToolValueObject& arguments, const QString& key)
{
    const auto found = arguments.constFind(key);
    if (found == arguments.constEnd() || found->kind() != ToolValue::Kind::string)
        return std::nullopt;
    return found->stringPayload();
}
