#pragma once

#include "conversation/ToolValue.h"

#include <QString>

// A text argument of a tool call, as the model sends it.
inline ToolValue textArg(const QString& value)
{
    return ToolValue::string(value);
}
