#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

// ISO 8601 dates as stored in every JSON file: UTC with "Z",
// "2025-03-07T14:05:09Z", with milliseconds ("…09.250Z") only when the
// time has them, so stored dates read back equal.
QString isoDateString(const QDateTime& dateTime);

// Accepts "Z" or a numeric offset, with or without fractional seconds.
// Returns the instant in UTC, or nothing for any other text and for an
// instant outside the years 1 to 9999 in UTC, which isoDateString cannot
// write.
std::optional<QDateTime> parseIsoDate(QStringView text);

// The whole-second form of the conversation files, "2025-03-07T14:05:09Z":
// writing drops any fraction of a second; reading accepts exactly this form
// (UTC, "Z", no fraction) and nothing else.
QString isoDateStringWholeSeconds(const QDateTime& dateTime);
std::optional<QDateTime> parseIsoDateWholeSeconds(QStringView text);

// Times in the compact records that count seconds (with fraction) from
// 2001-01-01 00:00:00 UTC.
double secondsSinceReferenceDate(const QDateTime& dateTime);
QDateTime dateFromReferenceSeconds(double seconds);

// The time `seconds` (with fraction, from outside: a stored record, an
// answer, what the guest prints) after `base`, in UTC: held at the ends of
// what a date holds rather than wrapping; NaN counts as 0.
QDateTime addSecondsSaturating(const QDateTime& base, double seconds);
