#include "core/ShownText.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace ShownText {

namespace {

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Past the run at `at` that a wrap may put inside an escape: blanks,
// breaks and what rendering drops, with a break among them or no blank
// (a blank alone parts two words). `at` when the run is none such; the
// text's end when the run reaches it (a break may still come).
qsizetype pastWrap(QStringView text, qsizetype at)
{
    const QuietRun run = quietRunAt(text, at);
    return run.end == text.size() || run.broken || !run.blank ? run.end : at;
}

enum class Escape { none, unfinished, whole };

struct EscapedByte {
    Escape kind = Escape::none;
    int byte = 0;
    qsizetype end = 0;
};

// The escape at `at` ("%", two hex digits, wraps between them).
EscapedByte escapedByteAt(QStringView text, qsizetype at)
{
    if (at >= text.size())
        return {Escape::unfinished};
    if (text.at(at) != u'%')
        return {};
    EscapedByte out{Escape::whole, 0, at + 1};
    for (int digit = 0; digit < 2; ++digit) {
        out.end = pastWrap(text, out.end);
        if (out.end >= text.size())
            return {Escape::unfinished};
        const QChar c = text.at(out.end);
        if (!isHexDigit(c))
            return {};
        out.byte = out.byte * 16 + (c <= u'9' ? c.unicode() - u'0' : (c.unicode() | 0x20) - u'a' + 10);
        ++out.end;
    }
    return out;
}

struct EscapedPoint {
    Escape kind = Escape::none;
    char32_t point = 0;
    qsizetype end = 0;
};

// The character whose UTF-8 the escapes at `at` spell: its lead byte's
// escape and its continuations', wraps between them.
EscapedPoint escapedPointAt(QStringView text, qsizetype at)
{
    const EscapedByte lead = escapedByteAt(text, at);
    if (lead.kind != Escape::whole)
        return {lead.kind};
    const int b = lead.byte;
    const int length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0)
        return {};
    EscapedPoint out{Escape::whole, char32_t(length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07),
                     lead.end};
    for (int k = 1; k < length; ++k) {
        const EscapedByte next = escapedByteAt(text, pastWrap(text, out.end));
        if (next.kind == Escape::unfinished)
            return {Escape::unfinished};
        if (next.kind == Escape::none || (next.byte & 0xC0) != 0x80)
            return {};
        out.point = (out.point << 6) | char32_t(next.byte & 0x3F);
        out.end = next.end;
    }
    // Overlong forms, surrogates and points past Unicode are no text.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (out.point < kLeast[length] || out.point > 0x10FFFF || (out.point >= 0xD800 && out.point <= 0xDFFF))
        return {};
    return out;
}

} // namespace

std::optional<DecodedText> percentDecoded(QStringView text, bool plusIsBlank)
{
    if (!text.contains(u'%') && !(plusIsBlank && text.contains(u'+')))
        return std::nullopt;
    DecodedText out;
    out.text.reserve(text.size());
    out.from.reserve(std::size_t(text.size()));
    out.to.reserve(std::size_t(text.size()));
    const auto append = [&out](QChar unit, qsizetype start, qsizetype end) {
        out.text.append(unit);
        out.from.push_back(start);
        out.to.push_back(end);
    };
    // A read that fails moves on by one unit; each reads at most four
    // escapes, so a run of the text is read a bounded number of times.
    for (qsizetype at = 0; at < text.size();) {
        const EscapedPoint escaped = text.at(at) == u'%' ? escapedPointAt(text, at) : EscapedPoint{};
        if (escaped.kind != Escape::whole) {
            append(plusIsBlank && text.at(at) == u'+' ? QChar(u' ') : text.at(at), at, at + 1);
            ++at;
            continue;
        }
        if (QChar::requiresSurrogates(escaped.point)) {
            append(QChar(QChar::highSurrogate(escaped.point)), at, escaped.end);
            append(QChar(QChar::lowSurrogate(escaped.point)), at, escaped.end);
        } else {
            append(QChar(char16_t(escaped.point)), at, escaped.end);
        }
        at = escaped.end;
    }
    return out;
}

qsizetype unfinishedEscapeAt(QStringView text)
{
    // An unfinished character is at most four escapes of three units:
    // its "%" stands among the text's last twelve units that are not a
    // wrap.
    qsizetype from = text.size();
    for (int content = 0; from > 0 && content < 12;) {
        --from;
        if (from > 0 && text.at(from).isLowSurrogate() && text.at(from - 1).isHighSurrogate())
            --from;
        if (readingOf(pointAt(text, from).first) == Reading::content)
            ++content;
    }
    for (qsizetype at = from; at < text.size(); ++at) {
        if (text.at(at) == u'%' && escapedPointAt(text, at).kind == Escape::unfinished)
            return at;
    }
    return text.size();
}

Reading readingBeyondAscii(char32_t c)
{
    if (c == 0x85 || c == 0x2028 || c == 0x2029)
        return Reading::lineBreak;
    if (u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
        return Reading::unseen;
    if (u_isUWhiteSpace(UChar32(c)))
        return Reading::blank;
    return Reading::content;
}

QString wellFormed(const QString& text)
{
    QString subject = text;
    for (qsizetype i = 0; i < subject.size(); ++i) {
        const QChar c = subject.at(i);
        if (c.isHighSurrogate() && i + 1 < subject.size() && subject.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            subject[i] = QChar::ReplacementCharacter;
    }
    return subject;
}

QString valueReading(QStringView value)
{
    QString units;
    units.reserve(value.size());
    bool blank = false;
    for (qsizetype at = 0; at < value.size();) {
        const auto [point, length] = pointAt(value, at);
        switch (readingOf(point)) {
        case Reading::unseen: break;
        case Reading::blank:
        case Reading::lineBreak: blank = !units.isEmpty(); break;
        case Reading::content:
            if (blank)
                units.append(u' ');
            blank = false;
            if (length == 1)
                units.append(QChar(char16_t(point)));
            else
                units.append(value.sliced(at, length));
            break;
        }
        at += length;
    }
    return units;
}

FoldedText::FoldedText(QStringView text)
{
    m_text.reserve(text.size());
    bool mapped = false;
    for (qsizetype at = 0; at < text.size();) {
        const char16_t c = text.at(at).unicode();
        if (c < 0x80) {
            m_text.append(QChar(c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c));
            if (mapped) {
                m_from.push_back(at);
                m_to.push_back(at + 1);
            }
            ++at;
            continue;
        }
        const int length = QChar::isHighSurrogate(c) && at + 1 < text.size() && text.at(at + 1).isLowSurrogate() ? 2 : 1;
        // A folding is at most three code points.
        UChar folded[8];
        UErrorCode status = U_ZERO_ERROR;
        int32_t written = u_strFoldCase(folded, 8, reinterpret_cast<const UChar*>(text.utf16()) + at, length,
                                        U_FOLD_CASE_DEFAULT, &status);
        if (U_FAILURE(status) || written <= 0 || written > 8) {
            std::copy_n(reinterpret_cast<const UChar*>(text.utf16()) + at, length, folded);
            written = length;
        }
        if (written != length && !mapped) {
            // The units so far stand where they stood.
            m_from.reserve(text.size() + 16);
            m_to.reserve(text.size() + 16);
            for (qsizetype i = 0; i < m_text.size(); ++i) {
                m_from.push_back(i);
                m_to.push_back(i + 1);
            }
            mapped = true;
        }
        m_text.append(reinterpret_cast<const QChar*>(folded), written);
        for (int k = 0; mapped && k < written; ++k) {
            m_from.push_back(at);
            m_to.push_back(at + length);
        }
        at += length;
    }
}

} // namespace ShownText
