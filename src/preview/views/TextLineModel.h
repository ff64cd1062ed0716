#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>

// A text as a list of its lines, one row each, for a list view that builds
// only the rows on screen: a megabyte of short lines stays a list of
// offsets, not half a million laid-out items. Lines are cut at every line
// feed, empty pieces kept: n line feeds give n + 1 lines, an empty text one.
class TextLineModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(int lineCount READ lineCount NOTIFY textChanged)
    // The width of the line-number column in points.
    Q_PROPERTY(int gutterWidth READ gutterWidth NOTIFY textChanged)
    // The most characters one shown row holds (a long line is cut there).
    Q_PROPERTY(int longestShownLine READ longestShownLine NOTIFY textChanged)

public:
    enum Role { LineNumberRole = Qt::UserRole + 1, LineRole };
    // A row shows at most this many characters of its line; the rest is
    // named, not laid out (a minified file is one line of a megabyte).
    static constexpr int shownLineLimit = 4000;

    using QAbstractListModel::QAbstractListModel;

    const QString& text() const { return m_text; }
    void setText(const QString& text);
    int lineCount() const { return int(m_starts.size()); }
    int gutterWidth() const { return gutterWidthFor(lineCount()); }
    int longestShownLine() const { return m_longestShown; }
    // The text of one row as shown.
    Q_INVOKABLE QString lineAt(int row) const;

    // Decimal digits of the count, at least 2, times 9, plus 12.
    static int gutterWidthFor(int lineCount);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void textChanged();

private:
    QString m_text;
    QList<qsizetype> m_starts{0};
    int m_longestShown = 0;
};
