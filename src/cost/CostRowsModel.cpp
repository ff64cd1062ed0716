/*
 * Feeds the cost lists to views as flat rows, with each field under a named role. The rows change
 * through setRows(), which compares the new list with the held one by position and signals only
 * the differences, so a view need not rebuild on every refresh.
 */
#include "cost/CostRowsModel.h"

int CostRowsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant CostRowsModel::data(const QModelIndex& index, int role) const
{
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

void CostRowsModel::setRows(const QList<Row>& rows)
{
    // Positions both lists have are updated in place; only the tail is inserted or removed. Going
    // from 3 rows to 5, rows 0 to 2 are compared and rows 3 to 4 are announced as an insert.
    const qsizetype shared = std::min(rows.size(), m_rows.size());
    for (qsizetype i = 0; i < shared; ++i) {
        if (m_rows.at(i) == rows.at(i))
            continue;
        m_rows[i] = rows.at(i);
        emit dataChanged(index(int(i)), index(int(i)));
    }
    if (rows.size() > m_rows.size()) {
        beginInsertRows({}, int(m_rows.size()), int(rows.size() - 1));
        m_rows.append(rows.mid(m_rows.size()));
        endInsertRows();
        emit countChanged();
    } else if (rows.size() < m_rows.size()) {
        beginRemoveRows({}, int(rows.size()), int(m_rows.size() - 1));
        m_rows.resize(rows.size());
        endRemoveRows();
        emit countChanged();
    }
}
