#pragma once

#include <QString>
#include <QStringView>

// A piece of a text that leaves the app (a log line, an activity line, an
// error shown or sent, a title or preview for a phone, a chat platform or a
// notification): the text is redacted first and cut after. Cut first, a
// secret loses its tail and is no longer the value the later redaction
// knows, so it leaves in part. A cut never ends or begins inside a
// "[redacted]" either: it moves to the marker's edge, leaving it out.
// A head is read as far as its cut and 128 KiB past it (the whole text
// when a secret could reach across that), a tail from the text's start.
namespace RedactedPreview {

// The redacted text's first `length` UTF-16 units at most, as
// QString::left; never half of a surrogate pair.
QString left(const QString& text, qsizetype length);
// Its last `length` UTF-16 units at most, as QString::right.
QString right(const QString& text, qsizetype length);

// Its first `count` characters (grapheme clusters) at most, as
// prefixCharacters; its last ones, as suffixCharacters.
QString prefix(const QString& text, qsizetype count);
QString suffix(const QString& text, qsizetype count);

// prefix, followed by `ellipsis` when something was left out.
QString elided(const QString& text, qsizetype count, QStringView ellipsis = u"\u2026");
// left, followed by `ellipsis` when something was left out.
QString leftElided(const QString& text, qsizetype length, QStringView ellipsis = u"\u2026");

// For already redacted text: the cuts alone, with the same care for the
// markers.
QString leftOfRedacted(const QString& redacted, qsizetype length);
QString prefixOfRedacted(const QString& redacted, qsizetype count);

} // namespace RedactedPreview
