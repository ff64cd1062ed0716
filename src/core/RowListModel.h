#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QtQml/qqmlregistration.h>

#include <algorithm>

// A list model that takes a whole new list of rows and applies it row by
// row, as views need: rows that differ are changed in place, the rest are
// inserted or removed at the end. Never a reset.
class RowListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    using QAbstractListModel::QAbstractListModel;

    virtual int count() const = 0;
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : count(); }

signals:
    void countChanged();

protected:
    // `current` (the model's own list) becomes `rows`.
    template <class Row>
    void replaceRows(QList<Row>& current, const QList<Row>& rows)
    {
        const qsizetype shared = std::min(rows.size(), current.size());
        for (qsizetype i = 0; i < shared; ++i) {
            if (current.at(i) == rows.at(i))
                continue;
            current[i] = rows.at(i);
            emit dataChanged(index(int(i)), index(int(i)));
        }
        if (rows.size() > current.size()) {
            beginInsertRows({}, int(current.size()), int(rows.size() - 1));
            current.append(rows.mid(current.size()));
            endInsertRows();
            emit countChanged();
        } else if (rows.size() < current.size()) {
            beginRemoveRows({}, int(rows.size()), int(current.size() - 1));
            current.resize(rows.size());
            endRemoveRows();
            emit countChanged();
        }
    }
};
