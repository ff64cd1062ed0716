#pragma once

#include <QString>
#include <QStringView>

// How a reader takes in a text whose letters may be disguised: letters of
// other scripts that look like Latin ones, compatibility forms (full-width,
// mathematical), combining marks, invisible characters, letter case. A
// check that looks for certain words compares what the text reads as, not
// how it is spelled.
namespace ConfusableText {

// The code point that begins at `at` (a surrogate pair as one).
inline char32_t codePointAt(QStringView text, qsizetype at)
{
    const QChar c = text.at(at);
    if (c.isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(c, text.at(at + 1));
    return c.unicode();
}

// How many UTF-16 units the code point takes.
inline qsizetype unitCount(char32_t c)
{
    return c > 0xFFFF ? 2 : 1;
}

// Unicode's confusable skeleton of the text (ICU's spoof checker): each
// character as the one it is made to look like ("ѕ" as "s", "Ι" as "l").
// The text itself when ICU cannot build it.
QString skeleton(QStringView text);

// A key under which texts that read alike are equal: compatibility forms as
// their plain characters ("ｕ" as "u", "ﬁ" as "fi"), combining marks and
// format characters (zero-width space, joiners) dropped, case folded, a
// small capital as its letter and a letter whose skeleton is no Latin one
// as its capital reads (Cyrillic "м" as "M"), then the skeleton, folded
// once more, with "l" read as "i" (the skeleton reads "I", "1" and "|" as
// "l"), and a symbol drawn as a Latin letter ("🅸", "🇮") as that letter.
// Spaces and punctuation stay.
QString readingKey(QStringView text);

} // namespace ConfusableText
