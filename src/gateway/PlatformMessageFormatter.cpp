/*
 * Rewrites Markdown for chat platforms and cuts text to a length limit without splitting visible
 * characters. Rewriting is done by regular expressions for the simple dialects and by a
 * left-to-right scan for Telegram. Cutting measures text in the platform's unit, finds the
 * grapheme boundaries, takes the largest window that fits and then looks backwards in it for a
 * good place to break. Offsets are UTF-16 positions throughout, whatever unit the limit is counted
 * in, so the two must not be mixed.
 */
#include "gateway/PlatformMessageFormatter.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>

#include <vector>

using namespace Qt::StringLiterals;

namespace {

QString boldRewrite(const QString& text)
{
    // The lazy match keeps neighbouring runs apart: "**a** b **c**" becomes "*a* b *c*". The dot
    // does not match a line feed, so a run spread over two lines stays as it is.
    static const QRegularExpression bold(u"\\*\\*(.+?)\\*\\*"_s);
    QString out = text;
    return out.replace(bold, u"*\\1*"_s);
}

QString fenceTagRewrite(const QString& text)
{
    // "```python" at the end of a line becomes a bare "```". The Unicode option lets \w match
    // letters beyond ASCII too.
    static const QRegularExpression fence(u"```\\w+\\n"_s, QRegularExpression::UseUnicodePropertiesOption);
    QString out = text;
    return out.replace(fence, u"```\n"_s);
}

bool isBlank(const QString& text)
{
    return text.trimmed().isEmpty();
}

// Offsets of the grapheme-cluster boundaries, 0 and the length included.
std::vector<qsizetype> clusterBoundaries(const QString& text)
{
    std::vector<qsizetype> bounds{0};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary())
        bounds.push_back(at);
    if (bounds.back() != text.size())
        bounds.push_back(text.size());
    return bounds;
}

qsizetype unitsOf(QStringView text, PlatformLengthUnit unit)
{
    if (unit == PlatformLengthUnit::utf16)
        return text.size();
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // The second half of a surrogate pair is not counted, so an emoji of two UTF-16 units is
        // one code point. A lone surrogate still counts as one.
        if (!(text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate()))
            ++count;
    }
    return count;
}

// The end offset of the longest run of whole clusters from `from` that
// fits in `max` units; at least one code point, so cutting always moves on.
qsizetype windowEnd(const QString& text, const std::vector<qsizetype>& bounds, qsizetype from, qsizetype max,
                    PlatformLengthUnit unit)
{
    qsizetype end = from;
    qsizetype used = 0;
    // Starts at the first boundary after `from` and adds cluster by cluster. `from` must lie
    // before the end of the text, since the fallback below reads the character there.
    auto it = std::upper_bound(bounds.begin(), bounds.end(), from);
    for (; it != bounds.end(); ++it) {
        const qsizetype units = unitsOf(QStringView(text).mid(end, *it - end), unit);
        if (used + units > max)
            break;
        used += units;
        end = *it;
    }
    if (end == from) {
        // One character longer than the limit: cut it by code points.
        end = from + ((text[from].isHighSurrogate() && from + 1 < text.size()) ? 2 : 1);
    }
    return end;
}

bool isBoundary(const std::vector<qsizetype>& bounds, qsizetype at)
{
    return std::binary_search(bounds.begin(), bounds.end(), at);
}

// The last standalone occurrence of `needle` in [from, end) whose every
// character is a cluster of its own ("\r\n" is neither a line feed nor
// part of a paragraph break).
qsizetype lastWhole(const QString& text, const std::vector<qsizetype>& bounds, qsizetype from, qsizetype end,
                    QStringView needle)
{
    for (qsizetype at = end - needle.size(); at >= from; --at) {
        if (QStringView(text).mid(at, needle.size()) != needle)
            continue;
        bool whole = true;
        // Checks both edges of the match as well as the places between its characters, hence `<=`:
        // a needle of two characters needs three boundaries.
        for (qsizetype k = 0; k <= needle.size() && whole; ++k)
            whole = isBoundary(bounds, at + k);
        if (whole)
            return at;
    }
    return -1;
}

QString escapedTelegram(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'_' || c == u'*' || c == u'`' || c == u'[')
            out += u'\\';
        out += c;
    }
    return out;
}

} // namespace

QString PlatformMessageFormatter::format(const QString& text, const QString& platform)
{
    if (platform == platformids::slack)
        return fenceTagRewrite(boldRewrite(text));
    if (platform == platformids::whatsapp)
        return boldRewrite(text);
    return text;
}

QString PlatformMessageFormatter::formatMessage(const AssistantMessage& message, const QString& platform)
{
    if (isBlank(message.text))
        return kNoResponse;
    return format(message.text, platform);
}

QString PlatformMessageFormatter::finalReplyText(const QList<AssistantMessage>& messages, const QString& platform)
{
    // Goes from the newest message back, so a blank assistant message after "Done" does not hide
    // it.
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (it->role == MessageRole::assistant && !isBlank(it->text))
            return formatMessage(*it, platform);
    }
    return kNoResponse;
}

qsizetype PlatformMessageFormatter::length(const QString& text, PlatformLengthUnit unit)
{
    return unitsOf(text, unit);
}

QString PlatformMessageFormatter::leading(const QString& text, qsizetype max, PlatformLengthUnit unit)
{
    // Needed before windowEnd(), which takes at least one code point even when nothing fits. The
    // next check also returns an empty text early, so windowEnd() never sees one.
    if (max <= 0)
        return QString();
    if (unitsOf(text, unit) <= max)
        return text;
    const std::vector<qsizetype> bounds = clusterBoundaries(text);
    return text.left(windowEnd(text, bounds, 0, max, unit));
}

// Each round takes one chunk off the front of `rest`, and each kind of cut consumes at least one
// character, so the loop ends. With a limit of 6, "aa\n\nbb cc" breaks at the paragraph and gives
// "aa" and "bb cc". An empty text comes back as one empty chunk, but a longer one of nothing but
// line feeds can give an empty list.
QStringList PlatformMessageFormatter::splitMessage(const QString& text, qsizetype max, PlatformLengthUnit unit)
{
    max = std::max<qsizetype>(max, 1);
    if (unitsOf(text, unit) <= max)
        return {text};
    QStringList chunks;
    QString rest = text;
    while (!rest.isEmpty()) {
        if (unitsOf(rest, unit) <= max) {
            chunks << rest;
            break;
        }
        // Boundaries are offsets into `rest`, which is a new string each round, so they have to be
        // found again.
        const std::vector<qsizetype> bounds = clusterBoundaries(rest);
        const qsizetype end = windowEnd(rest, bounds, 0, max, unit);
        QString chunk;
        QString next;
        bool trim = true;
        if (const qsizetype at = lastWhole(rest, bounds, 0, end, u"\n\n"); at >= 0) {
            chunk = rest.left(at);
            next = rest.mid(at + 2);
        } else if (const qsizetype line = lastWhole(rest, bounds, 0, end, u"\n"); line >= 0) {
            chunk = rest.left(line + 1);
            next = rest.mid(line + 1);
        } else if (const qsizetype stop = lastWhole(rest, bounds, 0, end, u"."); stop >= 0) {
            chunk = rest.left(stop + 1);
            next = rest.mid(stop + 1);
        } else if (const qsizetype space = lastWhole(rest, bounds, 0, end, u" "); space >= 0) {
            chunk = rest.left(space);
            next = rest.mid(space + 1);
            // Only the one space at the cut is dropped. Trimming here would also eat further
            // spaces, such as those of aligned text.
            trim = false;
        } else {
            chunk = rest.left(end);
            next = rest.mid(end);
            trim = false;
        }
        if (trim) {
            chunk = chunk.trimmed();
            next = next.trimmed();
        }
        chunks << chunk;
        rest = next;
    }
    chunks.removeIf([](const QString& chunk) { return chunk.isEmpty(); });
    return chunks;
}

QString PlatformMessageFormatter::telegramMarkdown(const QString& text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    const QStringView all(text);
    qsizetype i = 0;
    while (i < text.size()) {
        const QStringView here = all.mid(i);
        // Fences are tested before single backticks because a fence starts with one too. A span
        // without its closing mark falls through to the end of the loop, where just its first
        // character is escaped and the scan goes on behind it.
        if (here.startsWith(u"```")) {
            const qsizetype close = text.indexOf(u"```"_s, i + 3);
            if (close > 0) {
                out += all.mid(i, close + 3 - i);
                i = close + 3;
                continue;
            }
        } else if (here.startsWith(u'`')) {
            const qsizetype close = text.indexOf(u'`', i + 1);
            if (close > i + 1) {
                out += all.mid(i, close + 1 - i);
                i = close + 1;
                continue;
            }
        } else if (here.startsWith(u"**")) {
            const qsizetype close = text.indexOf(u"**"_s, i + 2);
            const qsizetype lineEnd = text.indexOf(u'\n', i + 2);
            // Bold needs some text and must close on its own line. In "**a** b" the close is at 3,
            // so "*a*" is written and the scan resumes at 5.
            if (close > i + 2 && (lineEnd < 0 || close < lineEnd)) {
                out += u'*' + escapedTelegram(all.mid(i + 2, close - i - 2)) + u'*';
                i = close + 2;
                continue;
            }
        } else if (here.startsWith(u'[')) {
            const qsizetype middle = text.indexOf(u"]("_s, i + 1);
            const qsizetype lineEnd = text.indexOf(u'\n', i + 1);
            const qsizetype close = middle > 0 ? text.indexOf(u')', middle + 2) : -1;
            // Label and address must both be non-empty and the link must end on its line. For
            // "[a](u)", `middle` is 2 and `close` is 5; the address is copied without escapes.
            if (middle > i + 1 && close > middle + 2 && (lineEnd < 0 || close < lineEnd)) {
                out += u'[' + escapedTelegram(all.mid(i + 1, middle - i - 1)) + u"]("_s
                    + all.mid(middle + 2, close - middle - 2).toString() + u')';
                i = close + 1;
                continue;
            }
        }
        // Works on one UTF-16 unit at a time; the halves of a surrogate pair match no markup and
        // pass through in order.
        out += escapedTelegram(all.mid(i, 1));
        ++i;
    }
    return out;
}
