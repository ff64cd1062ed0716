#pragma once

#include "conversation/ToolValue.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

// Turns a tool's name and the argument text a model produced into the
// call's arguments. It never fails: text that does not hold a JSON object
// gives an empty map (the tool router's decoder may first try to repair it).
using ToolArgumentDecoder = std::function<QCoro::Task<ToolValueObject>(QString toolName, QString argumentText)>;

// The plain reading without repair: the members of a JSON object, an empty
// map for blank text or anything else.
ToolValueObject parseToolArguments(const QString& argumentText);

// A decoder that only parses (no repair).
ToolArgumentDecoder plainToolArgumentDecoder();
