#pragma once

#include <QSet>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>

struct Conversation;

// How much prompt and how many tools a model request gets: a trivial turn
// (greeting, acknowledgement, short question) a two-sentence prompt and a
// reduced tool list, a standard one the full prompt, a complex one
// (multi-step or continuing work) the full prompt, every tool and the
// largest budgets. Raw values equal the case names.
enum class TurnComplexity { trivial, standard, complex };

QString toString(TurnComplexity tier);
std::optional<TurnComplexity> turnComplexityFromString(QStringView text);
const std::array<TurnComplexity, 3>& allTurnComplexities();

// Tiers the latest user text by cheap text heuristics and the tool activity
// of the last four messages (the current user message normally being one of
// them). A blank text is standard; `force` makes every other text complex.
// Never fails.
TurnComplexity classifyTurnComplexity(const QString& latestUserText, const Conversation& conversation,
                                      bool force = false);

// The names of the tools called in the last `count` messages.
QSet<QString> recentToolNames(const Conversation& conversation, int count);
