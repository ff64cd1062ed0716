#pragma once

#include "conversation/AssistantMessage.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <optional>

// Repairs the arguments of a failed tool call from what its error text says
// (dates in year-month-day form, stray whitespace, a missing parameter) and
// from a fix that healed the same tool before.
namespace ArgumentRepair {

struct Result {
    ToolCall call;        // the call's own id and name, the repaired arguments
    QStringList notes;    // what the repair noticed but left alone, for the model
};

// `learnedFix` is the stored fix of the tool's best pattern for the class of
// the current failure (nothing when it has none); it only ever fills in an
// argument the call lacks, and only one the error text names. `today` gives
// the year of a date written without one. Never fails.
Result transformArguments(const ToolCall& call, const QString& errorText, const std::optional<QString>& learnedFix,
                          QDate today);

// What changed between the arguments before and after a repair, as stored
// with a pattern: "date=2024-03-05; +units=" ("+" for an added argument,
// the new value when it is text). Nothing when nothing changed.
std::optional<QString> describeFix(const ToolValueObject& before, const ToolValueObject& after);

} // namespace ArgumentRepair
