#pragma once

#include <QAbstractListModel>
#include <QList>

// A list model over a scroll-back: a list that only grows at the end and
// loses its oldest rows at the front once it is full. Follows a newer state
// of that list by row.
class ScrollBackListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

protected:
    // Removes from `shown` the rows that scrolled away and appends the new
    // ones, announcing both. False, with nothing changed, when `now` is not
    // `shown` less some first rows plus some last ones. `same` tells
    // whether two rows are the same row.
    template <class T, class Same>
    bool followScrollBack(QList<T>& shown, const QList<T>& now, Same same)
    {
        for (qsizetype dropped = 0; dropped <= shown.size(); ++dropped) {
            const qsizetype kept = shown.size() - dropped;
            if (kept > now.size())
                continue;
            bool prefix = true;
            for (qsizetype i = 0; prefix && i < kept; ++i)
                prefix = same(shown[dropped + i], now[i]);
            if (!prefix)
                continue;
            if (dropped > 0) {
                beginRemoveRows({}, 0, int(dropped) - 1);
                shown.remove(0, dropped);
                endRemoveRows();
            }
            if (now.size() > kept) {
                beginInsertRows({}, int(kept), int(now.size()) - 1);
                shown.append(now.mid(kept));
                endInsertRows();
            }
            return true;
        }
        return false;
    }
};
