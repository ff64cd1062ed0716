#pragma once

#include <QString>
#include <QStringView>

// How the search for a known secret (SecretRedaction::redacted) reads a
// text as it is shown. What else seeks a secret or its start (the stream's
// hold-back) reads so too, or it misses what the redaction would take.
namespace SecretRedaction {

// A character (a code point): as itself, as a blank, as a line break, or
// not at all (what rendering drops: a soft hyphen, a zero-width space, a
// variation selector, a tag character).
enum class ShownAs { content, blank, lineBreak, unseen };
ShownAs shownAs(char32_t c);

// The text in one letter case, folded the full Unicode way ("STRASSE" and
// "straße" both as "strasse").
QString foldedCase(QStringView text);

} // namespace SecretRedaction
