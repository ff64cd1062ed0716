#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

// The one table from the symbol names the views use to what is drawn for
// them: plain Unicode glyphs, which every font on the system can show, so
// no icon theme has to be installed. Unknown names give "•".
class SymbolGlyphs : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE static QString glyph(const QString& symbolName);
    // Every name the table knows.
    static QStringList symbolNames();
    // The symbol of a tool call's chip, by the tool name's prefix.
    Q_INVOKABLE static QString toolSymbol(const QString& toolName);
};
