/*
 * Feeds the evaluation list to QML: data() picks one field of a row by role, and roleNames() gives
 * those roles the names delegates use. A new role needs an entry in both.
 */
#include "evals/views/EvalRowsModel.h"

QVariant EvalRowsModel::data(const QModelIndex& index, int role) const
{
    // Stray or nested indexes end here, which keeps row() in range for at().
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole: return row.name;
    case CategoryRole: return row.category;
    case StatusRole: return row.status;
    case ScoreTextRole: return row.scoreText;
    case ScoreGoodRole: return row.scoreGood;
    case DurationTextRole: return row.durationText;
    default: return {};
    }
}

QHash<int, QByteArray> EvalRowsModel::roleNames() const
{
    return {{NameRole, "name"},           {CategoryRole, "category"},   {StatusRole, "status"},
            {ScoreTextRole, "scoreText"}, {ScoreGoodRole, "scoreGood"}, {DurationTextRole, "durationText"}};
}
