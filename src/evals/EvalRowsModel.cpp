#include "evals/EvalRowsModel.h"

int EvalRowsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant EvalRowsModel::data(const QModelIndex& index, int role) const
{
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

void EvalRowsModel::setRows(const QList<Row>& rows)
{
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
