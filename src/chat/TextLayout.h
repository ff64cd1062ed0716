#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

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
};
