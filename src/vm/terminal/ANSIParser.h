#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QStringView>
#include <QUuid>

#include <optional>

// A colour set by an SGR sequence.
struct ANSIColor {
    enum class Kind { standard, index256, rgb, default_ };
    Kind kind = Kind::default_;
    quint8 value = 0;           // standard (0-15) or palette index
    quint8 red = 0, green = 0, blue = 0;

    static ANSIColor standard(quint8 n) { return {Kind::standard, n}; }
    static ANSIColor index256(quint8 n) { return {Kind::index256, n}; }
    static ANSIColor rgb(quint8 r, quint8 g, quint8 b) { return {Kind::rgb, 0, r, g, b}; }
    bool operator==(const ANSIColor&) const = default;
};

struct ANSIStyle {
    ANSIColor foreground;
    ANSIColor background;  // kept, not drawn
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool dim = false;
    bool strikethrough = false;
    bool operator==(const ANSIStyle&) const = default;
};

// One run of text in one style. Equal by text and style.
struct ANSISegment {
    QUuid id;
    QString text;
    ANSIStyle style;
    bool operator==(const ANSISegment& other) const { return text == other.text && style == other.style; }
};

// Splits terminal text at its SGR sequences (ESC [ digits and semicolons
// m) into styled runs; every other escape sequence stays in the text.
namespace ANSIParser {

QList<ANSISegment> parse(const QString& text);
ANSIStyle applySGR(QStringView parameters, ANSIStyle style);
QColor standardColor(quint8 n);
QColor paletteColor(quint8 n);
std::optional<QColor> displayColor(const ANSIColor& color);
// The runs as rich text for a view (HTML spans, text escaped); the
// default colour stands for runs without a colour of their own.
QString render(const QList<ANSISegment>& segments, const QColor& defaultColor);

}  // namespace ANSIParser
