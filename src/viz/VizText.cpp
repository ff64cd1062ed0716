/*
 * Measures, shortens, wraps and paints text with fonts read from the program's resources, falling
 * back to a system font for text those cannot show glyph by glyph. Measuring and painting take
 * that choice from the same test, so a measured width matches what is drawn. Raw fonts are built
 * on first use and kept in m_fonts. Eliding and wrapping rest on the width measurement alone, and
 * the rectangle form of draw works out a baseline point and hands over to the point form.
 */
#include "viz/VizText.h"

#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace viz_text_detail {

// Pixel sizes are whole here, so style.size is rounded and kept at 1 or more: 12.4 gives 12, and
// 0.3 gives 1 rather than 0.
QFont systemFont(const VizText::Style& style)
{
    QFont font;
    font.setPixelSize(std::max(1, int(std::lround(style.size))));
    font.setWeight(style.weight == VizText::Weight::bold ? QFont::DemiBold : QFont::Normal);
    if (style.monospace)
        font.setStyleHint(QFont::Monospace);
    return font;
}

// True for scripts outside the listed ones, such as Arabic, where one glyph per character placed
// side by side is not enough; such text goes to Qt's own layout.
bool needsShaping(QChar::Script script)
{
    switch (script) {
    case QChar::Script_Common:
    case QChar::Script_Inherited:
    case QChar::Script_Latin:
    case QChar::Script_Greek:
    case QChar::Script_Cyrillic:
        return false;
    default:
        return true;
    }
}

} // namespace viz_text_detail

// Each file is read once and lives as long as the program. Monospace wins over weight, so bold
// monospace gets the plain mono face. A file that cannot be opened gives empty data.
const QByteArray& VizText::fontData(Weight weight, bool monospace)
{
    static const QByteArray mono = [] {
        QFile file(QStringLiteral(":/VizFonts/DejaVuSansMono.ttf"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    if (monospace)
        return mono;
    static const QByteArray regular = [] {
        QFile file(QStringLiteral(":/VizFonts/DejaVuSans.ttf"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    static const QByteArray bold = [] {
        QFile file(QStringLiteral(":/VizFonts/DejaVuSans-Bold.ttf"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    return weight == Weight::bold ? bold : regular;
}

const QRawFont& VizText::font(const Style& style)
{
    quint64 sizeBits = 0;
    std::memcpy(&sizeBits, &style.size, sizeof sizeBits);
    // The two lowest bits of the size make room for the bold (1) and monospace (2) flags, so bold
    // monospace ends in 3. Sizes that differ only in those bits share a font.
    const quint64 key = (sizeBits & ~quint64(3)) | quint64(style.weight == Weight::bold) | quint64(style.monospace) << 1;
    auto found = m_fonts.find(key);
    if (found == m_fonts.end())
        found = m_fonts.insert(key, QRawFont(fontData(style.weight, style.monospace), style.size,
                                             QFont::PreferNoHinting));
    return *found;
}

// One unsuitable character sends the whole string to the system font; the two are not mixed within
// a string.
bool VizText::drawsDirectly(const QRawFont& font, const QString& text) const
{
    if (!font.isValid())
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char32_t c = text.at(i).isHighSurrogate() && i + 1 < text.size()
                               ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1))
                               : char32_t(text.at(i).unicode());
        // A character above 0xFFFF fills two QChars, so its second half must be skipped.
        if (c > 0xFFFF)
            ++i;
        if (viz_text_detail::needsShaping(QChar::script(c)) || !font.supportsCharacter(c))
            return false;
    }
    return true;
}

double VizText::width(const QString& text, const Style& style)
{
    if (text.isEmpty())
        return 0;
    const QRawFont& raw = font(style);
    if (!drawsDirectly(raw, text))
        return QFontMetricsF(viz_text_detail::systemFont(style)).horizontalAdvance(text);
    const QList<quint32> glyphs = raw.glyphIndexesForString(text);
    double total = 0;
    for (const QPointF& advance : raw.advancesForGlyphIndexes(glyphs, QRawFont::KernedAdvances))
        total += advance.x();
    return total;
}

// Depends on the style alone, even when the text itself falls back to the system font. Without a
// valid raw font it is estimated from the size: 10 gives 9.3, and 2.4 for the descent.
double VizText::ascent(const Style& style)
{
    const QRawFont& raw = font(style);
    return raw.isValid() ? raw.ascent() : style.size * 0.93;
}

double VizText::descent(const Style& style)
{
    const QRawFont& raw = font(style);
    return raw.isValid() ? raw.descent() : style.size * 0.24;
}

// Gives an empty string when not even the ellipsis fits.
QString VizText::elided(const QString& text, double maxWidth, const Style& style)
{
    if (width(text, style) <= maxWidth)
        return text;
    const QString ellipsis = QStringLiteral("…");
    if (width(ellipsis, style) > maxWidth)
        return QString();
    // Binary search on the length kept.
    qsizetype low = 0;
    qsizetype high = text.size();
    while (low < high) {
        // Rounding up is needed for the loop to end: with low 0 and high 1, mid is 1, whereas
        // rounding down would keep testing 0.
        const qsizetype mid = (low + high + 1) / 2;
        if (width(text.left(mid) + ellipsis, style) <= maxWidth)
            low = mid;
        else
            high = mid - 1;
    }
    // Don't keep the first half of a surrogate pair without its second.
    if (low > 0 && text.at(low - 1).isHighSurrogate())
        --low;
    return text.left(low).trimmed() + ellipsis;
}

// A maxLines of 0 or less means no limit. Blank paragraphs keep a line of their own.
QStringList VizText::wrapped(const QString& text, double maxWidth, int maxLines, const Style& style)
{
    QStringList lines;
    const auto full = [&] { return maxLines > 0 && lines.size() >= maxLines; };
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    bool cut = false;
    for (qsizetype p = 0; p < paragraphs.size() && !cut; ++p) {
        QString rest = paragraphs.at(p).trimmed();
        if (rest.isEmpty()) {
            if (full())
                cut = true;
            else
                lines.append(QString());
            continue;
        }
        while (!rest.isEmpty()) {
            if (full()) {
                cut = true;
                break;
            }
            if (width(rest, style) <= maxWidth) {
                lines.append(rest);
                break;
            }
            // The longest start that fits, ended at a space when there is one.
            qsizetype low = 1;
            qsizetype high = rest.size();
            while (low < high) {
                const qsizetype mid = (low + high + 1) / 2;
                if (width(rest.left(mid), style) <= maxWidth)
                    low = mid;
                else
                    high = mid - 1;
            }
            // Keeps surrogate pairs whole: step back before the pair, or take all of it when it
            // starts the line, since each pass must consume something.
            if (low < rest.size() && rest.at(low - 1).isHighSurrogate())
                low = low > 1 ? low - 1 : 2;
            qsizetype end = low;
            // Looks one character past the fit, so a word ending exactly at the limit stays: for
            // "ab cd" with low 2, the space at 2 gives "ab" and leaves "cd".
            const qsizetype space = rest.left(low + 1).lastIndexOf(QLatin1Char(' '));
            if (space > 0)
                end = space;
            lines.append(rest.left(end).trimmed());
            rest = rest.mid(end).trimmed();
        }
    }
    // The last line already fits, so eliding it unchanged would not show the cut; the added
    // ellipsis either fits or makes elided shorten the line.
    if (cut && !lines.isEmpty())
        lines.last() = elided(lines.last() + QStringLiteral("…"), maxWidth, style);
    return lines;
}

// The origin is the left end of the baseline, not the top corner. The caller's pen and font are
// restored on both paths.
void VizText::draw(QPainter& painter, const QString& text, QPointF origin, const Style& style)
{
    if (text.isEmpty())
        return;
    const QRawFont& raw = font(style);
    painter.save();
    painter.setPen(style.color);
    if (!drawsDirectly(raw, text)) {
        painter.setFont(viz_text_detail::systemFont(style));
        painter.drawText(origin, text);
        painter.restore();
        return;
    }
    const QList<quint32> glyphs = raw.glyphIndexesForString(text);
    const QList<QPointF> advances = raw.advancesForGlyphIndexes(glyphs, QRawFont::KernedAdvances);
    QList<QPointF> positions;
    positions.reserve(glyphs.size());
    double x = 0;
    for (const QPointF& advance : advances) {
        positions.append(QPointF(x, 0));
        x += advance.x();
    }
    QGlyphRun run;
    run.setRawFont(raw);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    painter.drawGlyphRun(origin, run);
    painter.restore();
}

// Left and top apply when no other alignment is given. Nothing is clipped or shortened, so text
// wider than the rectangle runs over its edge.
void VizText::draw(QPainter& painter, const QString& text, const QRectF& rect, Qt::Alignment alignment,
                   const Style& style)
{
    const double w = width(text, style);
    double x = rect.left();
    if (alignment & Qt::AlignRight)
        x = rect.right() - w;
    else if (alignment & Qt::AlignHCenter)
        x = rect.center().x() - w / 2;
    const double a = ascent(style);
    const double h = a + descent(style);
    double top = rect.top();
    if (alignment & Qt::AlignBottom)
        top = rect.bottom() - h;
    else if (alignment & Qt::AlignVCenter)
        top = rect.center().y() - h / 2;
    // Moves from the top of the line to the baseline: in a rectangle from 0 to 20 with ascent 9
    // and descent 3, centring gives top 4 and baseline 13.
    draw(painter, text, QPointF(x, top + a), style);
}
