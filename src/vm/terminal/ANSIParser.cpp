/*
 * Turns terminal text with SGR colour and style sequences into styled segments, and segments into
 * HTML spans. Parsing cuts the text at each sequence and carries one running style forward, which
 * each sequence updates for the text behind it. Colours stay symbolic in the segments and become
 * real ones only on rendering, where a default colour fills in for those that name none. Nothing
 * is kept between calls, so each parse starts with the plain style.
 */
#include "vm/terminal/ANSIParser.h"

#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;

namespace ANSIParser {

namespace {

const QRegularExpression& sgrPattern()
{
    // Only sequences of digits and semicolons ending in `m` match; other escape sequences stay in
    // the text.
    static const QRegularExpression pattern(u"\\x1B\\[([0-9;]*)m"_s);
    return pattern;
}

// A code of 38 or 48 at `i`: the colour it names, moving `i` past it.
std::optional<ANSIColor> extendedColor(const QList<quint8>& codes, qsizetype& i)
{
    // `i` ends on the last code used, and the caller's loop steps past it. In 38;5;196;1 it moves
    // from 0 to 2, so the loop goes on with the 1, bold. When too few codes follow, `i` does not
    // move.
    const qsizetype n = codes.size();
    if (i + 1 >= n)
        return std::nullopt;
    if (codes[i + 1] == 5 && i + 2 < n) {
        const ANSIColor color = ANSIColor::index256(codes[i + 2]);
        i += 2;
        return color;
    }
    if (codes[i + 1] == 2 && i + 4 < n) {
        const ANSIColor color = ANSIColor::rgb(codes[i + 2], codes[i + 3], codes[i + 4]);
        i += 4;
        return color;
    }
    return std::nullopt;
}

}  // namespace

QList<ANSISegment> parse(const QString& text)
{
    QList<ANSISegment> segments;
    ANSIStyle style;
    qsizetype lastEnd = 0;
    // Every segment gets a fresh id, so parsing the same text twice gives different ids.
    auto add = [&segments](QString piece, const ANSIStyle& pieceStyle) {
        if (!piece.isEmpty())
            segments.append(ANSISegment{QUuid::createUuid(), std::move(piece), pieceStyle});
    };
    QRegularExpressionMatchIterator matches = sgrPattern().globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // The text before a sequence is added before the style changes, since it belongs to the
        // old one: in `a`, ESC[1m, `b`, only `b` is bold.
        if (match.capturedStart() > lastEnd)
            add(text.mid(lastEnd, match.capturedStart() - lastEnd), style);
        style = applySGR(match.capturedView(1), style);
        lastEnd = match.capturedEnd();
    }
    if (lastEnd < text.size())
        add(text.mid(lastEnd), style);
    // A text of nothing but SGR sequences shows nothing: no segment.
    return segments;
}

ANSIStyle applySGR(QStringView parameters, ANSIStyle style)
{
    // A bare ESC[m resets everything, as code 0 does.
    if (parameters.isEmpty())
        return ANSIStyle{};
    QList<quint8> codes;
    for (QStringView piece : parameters.split(u';', Qt::SkipEmptyParts)) {
        bool ok = false;
        const uint value = piece.toUInt(&ok);
        // Larger values are dropped, not narrowed: 256 would wrap to 0 and reset the style.
        if (ok && value <= 255)
            codes.append(quint8(value));
    }
    // Codes apply from left to right, so 1;0;4 leaves only underline. The bright ranges land on
    // the upper half of the 16 colours: 90 - 82 and 100 - 92 both give 8, 97 and 107 give 15.
    for (qsizetype i = 0; i < codes.size(); ++i) {
        const quint8 code = codes[i];
        if (code == 0)
            style = ANSIStyle{};
        else if (code == 1)
            style.bold = true;
        else if (code == 2)
            style.dim = true;
        else if (code == 3)
            style.italic = true;
        else if (code == 4)
            style.underline = true;
        else if (code == 9)
            style.strikethrough = true;
        else if (code == 21)
            style.bold = false;
        else if (code == 22)
            style.bold = style.dim = false;
        else if (code == 23)
            style.italic = false;
        else if (code == 24)
            style.underline = false;
        else if (code == 29)
            style.strikethrough = false;
        else if (code >= 30 && code <= 37)
            style.foreground = ANSIColor::standard(code - 30);
        else if (code == 38 || code == 48) {
            // An incomplete colour leaves the current one as it was.
            if (const std::optional<ANSIColor> color = extendedColor(codes, i))
                (code == 38 ? style.foreground : style.background) = *color;
        } else if (code == 39)
            style.foreground = ANSIColor{};
        else if (code >= 40 && code <= 47)
            style.background = ANSIColor::standard(code - 40);
        else if (code == 49)
            style.background = ANSIColor{};
        else if (code >= 90 && code <= 97)
            style.foreground = ANSIColor::standard(code - 82);
        else if (code >= 100 && code <= 107)
            style.background = ANSIColor::standard(code - 92);
    }
    return style;
}

QColor standardColor(quint8 n)
{
    static const float kTable[16][3] = {
        {0, 0, 0},         {0.8f, 0.13f, 0.13f}, {0.13f, 0.73f, 0.13f}, {0.8f, 0.73f, 0.13f},
        {0.2f, 0.4f, 0.8f}, {0.73f, 0.2f, 0.73f}, {0.13f, 0.73f, 0.73f}, {0.8f, 0.8f, 0.8f},
        {0.4f, 0.4f, 0.4f}, {1, 0.33f, 0.33f},    {0.33f, 1, 0.33f},    {1, 1, 0.33f},
        {0.4f, 0.6f, 1},   {1, 0.4f, 1},         {0.4f, 1, 1},         {1, 1, 1},
    };
    // Keeps the index inside the 16 rows of the table.
    if (n > 15)
        return QColor(Qt::white);
    return QColor::fromRgbF(kTable[n][0], kTable[n][1], kTable[n][2]);
}

QColor paletteColor(quint8 n)
{
    if (n < 16)
        return standardColor(n);
    // The greys must be taken out before the cube: 232 would give a red step of 6 there, a level
    // of 295. Here 232 gives 8 and 255 gives 238.
    if (n >= 232) {
        const int level = (n - 232) * 10 + 8;
        return QColor(level, level, level);
    }
    // The number is 36 * red + 6 * green + blue, each from 0 to 5. For 196, c is 180, so the steps
    // are 5, 0, 0 and the colour is (255, 0, 0). Step 1 is already 95.
    const int c = n - 16;
    auto level = [](int k) { return k == 0 ? 0 : k * 40 + 55; };
    return QColor(level(c / 36), level((c % 36) / 6), level(c % 6));
}

std::optional<QColor> displayColor(const ANSIColor& color)
{
    switch (color.kind) {
    case ANSIColor::Kind::standard:
        return standardColor(color.value);
    case ANSIColor::Kind::index256:
        return paletteColor(color.value);
    case ANSIColor::Kind::rgb:
        return QColor(color.red, color.green, color.blue);
    case ANSIColor::Kind::default_:
        break;
    }
    return std::nullopt;
}

QString render(const QList<ANSISegment>& segments, const QColor& defaultColor)
{
    QString html;
    for (const ANSISegment& segment : segments) {
        QColor color = displayColor(segment.style.foreground).value_or(defaultColor);
        if (segment.style.dim)
            color.setAlphaF(0.6f);
        // Alpha is written as a percentage: dim text in palette colour 196 gives
        // `rgba(255,0,0,60%)`.
        QString css = u"color:rgba(%1,%2,%3,%4%)"_s.arg(color.red()).arg(color.green()).arg(color.blue()).arg(qRound(color.alphaF() * 100));
        if (segment.style.bold)
            css += u";font-weight:bold"_s;
        if (segment.style.italic)
            css += u";font-style:italic"_s;
        // Both decorations share one property, because a second text-decoration would replace the
        // first.
        QStringList decorations;
        if (segment.style.underline)
            decorations.append(u"underline"_s);
        if (segment.style.strikethrough)
            decorations.append(u"line-through"_s);
        if (!decorations.isEmpty())
            css += u";text-decoration:"_s + decorations.join(u' ');
        // Escaping keeps a `<` in the text from being read as markup.
        html += u"<span style=\""_s + css + u"\">"_s + segment.text.toHtmlEscaped() + u"</span>"_s;
    }
    return html;
}

}  // namespace ANSIParser
