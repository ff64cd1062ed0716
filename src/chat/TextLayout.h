#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QtQuick/QQuickTextDocument>

// For the plain texts of a message row (a person's own message, notes and
// notices): what the text views are given to lay out.
class TextLayout : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The text with an invisible break opportunity in every run too long
    // to lay out in one piece (MarkdownBlockModel::breakable); any other
    // text as it is.
    Q_INVOKABLE static QString breakable(const QString& text);
    // Gives a Markdown view its text in one layout pass. Qt's Markdown
    // reader lays the document out again after every block it adds, and a
    // table's layout is the whole table: a 400-row table bound to a
    // TextEdit's text held the window for half a minute. A table given
    // again with rows added (a streamed piece) reads only the new rows.
    // Its tables' borders are left to a TableGrid over the document.
    Q_INVOKABLE static void setMarkdown(QQuickTextDocument* document, const QString& text);
};
