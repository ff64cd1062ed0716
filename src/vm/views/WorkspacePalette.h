#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

// The one set of colours of the workspace apps' dark windows: every text
// and surface of the Files, Code, Notes, History and Database windows takes
// its colour from here, so no label falls back to the light system palette
// (near-black on dark grey).
class WorkspacePalette : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(QColor windowBackground READ windowBackground CONSTANT)
    Q_PROPERTY(QColor controlBackground READ controlBackground CONSTANT)
    Q_PROPERTY(QColor textBackground READ textBackground CONSTANT)
    Q_PROPERTY(QColor separator READ separator CONSTANT)
    Q_PROPERTY(QColor text READ text CONSTANT)
    Q_PROPERTY(QColor secondaryText READ secondaryText CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor selection READ selection CONSTANT)
    Q_PROPERTY(QColor folder READ folder CONSTANT)
    Q_PROPERTY(QColor red READ red CONSTANT)
    Q_PROPERTY(QColor orange READ orange CONSTANT)
    Q_PROPERTY(QColor green READ green CONSTANT)

public:
    using QObject::QObject;

    static QColor windowBackground() { return QColor(0x1C, 0x1C, 0x1E); }
    static QColor controlBackground() { return QColor(0x2C, 0x2C, 0x2E); }
    static QColor textBackground() { return QColor(0x16, 0x16, 0x18); }
    static QColor separator() { return QColor(0x3A, 0x3A, 0x3C); }
    static QColor text() { return QColor(0xE5, 0xE5, 0xEA); }
    static QColor secondaryText() { return QColor(0x98, 0x98, 0x9F); }
    static QColor accent() { return QColor(0x0A, 0x84, 0xFF); }
    // A chosen row: the accent over the window's background, kept opaque so
    // the text's contrast over it is what the eye gets.
    static QColor selection() { return QColor(0x1A, 0x33, 0x52); }
    static QColor folder() { return QColor(0x5A, 0xA2, 0xEB); }
    static QColor red() { return QColor(0xFF, 0x45, 0x3A); }
    static QColor orange() { return QColor(0xFF, 0x9F, 0x0A); }
    static QColor green() { return QColor(0x34, 0xC7, 0x59); }
};
