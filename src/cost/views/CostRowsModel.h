#pragma once

#include "core/RowListModel.h"

#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>

// One list of the budget views: a label, an amount with its text, an
// optional second amount (output tokens beside input) and the amount's
// share of the largest, for bars. Updated row by row.
class CostRowsModel : public RowListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the budget views")

public:
    struct Row {
        QString label;
        QString detail;
        double amount = 0;
        QString amountText;
        double secondAmount = 0;
        double fraction = 0;  // 0 to 1

        bool operator==(const Row&) const = default;
    };
    enum Role { LabelRole = Qt::UserRole + 1, DetailRole, AmountRole, AmountTextRole, SecondAmountRole, FractionRole };

    using RowListModel::RowListModel;

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const override { return int(m_rows.size()); }
    const QList<Row>& rows() const { return m_rows; }
    // Changes the rows that differ, then inserts or removes at the end.
    void setRows(const QList<Row>& rows) { replaceRows(m_rows, rows); }

private:
    QList<Row> m_rows;
};
