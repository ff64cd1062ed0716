#pragma once

#include <QString>
#include <QStringView>

#include <optional>
#include <utility>
#include <vector>

// How a text reads once it is shown: what each character shows as, what
// rendering drops, and the text in one letter case. One reading for the
// known-secret search and for everything that must agree with it (a
// stream's hold-back), so a character one of them passes over the other
// passes over too.
namespace ShownText {

// As itself, as a blank (spaces, tabs, no-break spaces), as a line break,
// or not at all (ICU's default ignorables: a soft hyphen, zero-width
// spaces and joiners, a word joiner, a byte-order mark, variation
// selectors, tag characters).
enum class Reading { content, blank, lineBreak, unseen };
// Beyond ASCII, from ICU's tables.
Reading readingBeyondAscii(char32_t c);
// Inline: the searches ask it of every unit of a text.
inline Reading readingOf(char32_t c)
{
    if (c >= 0x80)
        return readingBeyondAscii(c);
    if (c == u' ' || c == u'\t')
        return Reading::blank;
    if (c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f')
        return Reading::lineBreak;
    return Reading::content;
}

// The code point at `at` and how many units it takes: a surrogate pair as
// one, a lone surrogate as U+FFFD, which is what shows in its place.
inline std::pair<char32_t, int> pointAt(QStringView units, qsizetype at)
{
    const QChar c = units.at(at);
    if (!c.isSurrogate())
        return {char32_t(c.unicode()), 1};
    if (c.isHighSurrogate() && at + 1 < units.size() && units.at(at + 1).isLowSurrogate())
        return {QChar::surrogateToUcs4(c, units.at(at + 1)), 2};
    return {char32_t(QChar::ReplacementCharacter), 1};
}

// A run of blanks, breaks and what rendering drops from `at`: where it
// ends, and whether a break or a blank stands in it.
struct QuietRun {
    qsizetype end;
    bool broken;
    bool blank;
};
inline QuietRun quietRunAt(QStringView units, qsizetype at)
{
    QuietRun run{at, false, false};
    while (run.end < units.size()) {
        const auto [point, length] = pointAt(units, run.end);
        const Reading reading = readingOf(point);
        if (reading == Reading::content)
            break;
        run.broken = run.broken || reading == Reading::lineBreak;
        run.blank = run.blank || reading == Reading::blank;
        run.end += length;
    }
    return run;
}

// The text with each lone surrogate as U+FFFD, one for one, so every
// position stays.
QString wellFormed(const QString& text);

// A value as it is sought: without what rendering drops, each run of
// blanks and breaks inside it one blank, none at its ends, a lone
// surrogate as U+FFFD (as a text it stands in is read: wellFormed).
QString valueReading(QStringView value);

// A text case-folded the full Unicode way ("STRASSE" and "straße" both as
// "strasse", "ﬁ" as "fi"), with the run of the original each unit comes
// from.
class FoldedText {
public:
    explicit FoldedText(QStringView text);

    const QString& text() const { return m_text; }

    // The run of the original text that the folded run [start, end) comes from.
    std::pair<qsizetype, qsizetype> original(qsizetype start, qsizetype end) const
    {
        if (m_from.empty() || start >= end)
            return {start, end};
        return {m_from[std::size_t(start)], m_to[std::size_t(end - 1)]};
    }

private:
    QString m_text;
    // Empty while every unit stands where it stood.
    std::vector<qsizetype> m_from;
    std::vector<qsizetype> m_to;
};

// A text with its percent escapes decoded ("%2F" as "/", "%C3%A9" as "é",
// either case of hex), as a value in an address's query is written, and
// "+" as a blank when `plusIsBlank`. A wrapped line is read joined: a
// line break inside an escape (after its "%", between its digits, between
// the escapes of one character), with the blanks a wrapper indents with
// and what rendering drops, is read as nothing there. Escapes that make
// no UTF-8 stay as written. Each unit remembers the run of the text it
// comes from, the breaks inside it too.
struct DecodedText {
    QString text;
    std::vector<qsizetype> from;
    std::vector<qsizetype> to;

    std::pair<qsizetype, qsizetype> original(qsizetype start, qsizetype end) const
    {
        return {from[std::size_t(start)], to[std::size_t(end - 1)]};
    }
};
// Nothing when decoding changes nothing.
std::optional<DecodedText> percentDecoded(QStringView text, bool plusIsBlank);

// Where an escape still being written ends the text ("%", "%2", a
// character's first escapes "%E2%80", a wrap after any of them): what
// follows may make it any character. text.size() when none does.
qsizetype unfinishedEscapeAt(QStringView text);

} // namespace ShownText
