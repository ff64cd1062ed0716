#pragma once

#include "core/RowListModel.h"

#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The evaluations screen's list: the loaded cases before a run, the
// report's results after it. Updated row by row.
class EvalRowsModel : public RowListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the evaluations screen")

public:
    struct Row {
        QString name;
        QString category;      // empty when none
        QString status;        // "pending", "passed" or "failed"
        QString scoreText;     // "7.5/10", empty without a score
        bool scoreGood = false;  // 7.0 or more
        QString durationText;  // "3.2s", empty for a case not run

        bool operator==(const Row&) const = default;
    };
    enum Role { NameRole = Qt::UserRole + 1, CategoryRole, StatusRole, ScoreTextRole, ScoreGoodRole, DurationTextRole };

    using RowListModel::RowListModel;

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const override { return int(m_rows.size()); }
    const QList<Row>& rows() const { return m_rows; }
    void setRows(const QList<Row>& rows) { replaceRows(m_rows, rows); }

private:
    QList<Row> m_rows;
};
