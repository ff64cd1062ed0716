#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <optional>

// What a reached spending cap does; stored as "warn", "pause", "block".
enum class BudgetExceededAction { warn, pause, block };

QString toString(BudgetExceededAction action);
std::optional<BudgetExceededAction> budgetExceededActionFromString(QStringView text);
const std::array<BudgetExceededAction, 3>& allBudgetExceededActions();
