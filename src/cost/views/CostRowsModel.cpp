/*
 * Serves the stored rows to views by role, and names the roles so that QML delegates can reach
 * each field.
 */
#include "cost/views/CostRowsModel.h"

QVariant CostRowsModel::data(const QModelIndex& index, int role) const
{
    // Turns away indexes that are invalid, out of range or from another model, so at() is reached
    // only for an existing row.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case LabelRole: return row.label;
    case DetailRole: return row.detail;
    case AmountRole: return row.amount;
    case AmountTextRole: return row.amountText;
    case SecondAmountRole: return row.secondAmount;
    case FractionRole: return row.fraction;
    default: return {};
    }
}

QHash<int, QByteArray> CostRowsModel::roleNames() const
{
    return {{LabelRole, "label"},           {DetailRole, "detail"},
            {AmountRole, "amount"},         {AmountTextRole, "amountText"},
            {SecondAmountRole, "secondAmount"}, {FractionRole, "fraction"}};
}
