/*
 * Ties each action to its stored text in one table, from which the macro provides the conversions
 * and the list.
 */
#include "settings/BudgetExceededAction.h"

#include "core/EnumNames.h"

namespace {

constexpr std::array<EnumName<BudgetExceededAction>, 3> kActionNames{{
    {BudgetExceededAction::warn, "warn"},
    {BudgetExceededAction::pause, "pause"},
    {BudgetExceededAction::block, "block"},
}};

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(BudgetExceededAction, kActionNames, budgetExceededActionFromString, allBudgetExceededActions)
