/*
 * Turns QDateTime values into ISO 8601 text or a count of seconds from 2001, and back. The general
 * pair writes milliseconds when there are some and reads offsets with a regular expression; the
 * whole-second pair holds to one 20-character form and reads it by hand. Texts are written in UTC,
 * and both parsers return a UTC time, or nothing for text they refuse. The two functions that
 * count seconds share one reference date, and the way back goes through the saturating addition.
 */
#include "core/IsoDate.h"

#include "core/Saturating.h"

#include <QRegularExpression>
#include <QTimeZone>

QString isoDateString(const QDateTime& dateTime)
{
    const QDateTime utc = dateTime.toUTC();
    const Qt::DateFormat format = utc.time().msec() != 0 ? Qt::ISODateWithMs : Qt::ISODate;
    return utc.toString(format);
}

std::optional<QDateTime> parseIsoDate(QStringView text)
{
    // Full date, "T", full time, optional fraction, then Z or ±hh:mm / ±hhmm.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:[.,](\d+))?(Z|[+-]\d{2}(?::?\d{2})?)$)"));
    const QRegularExpressionMatch m = pattern.match(text.toString());
    if (!m.hasMatch())
        return std::nullopt;

    const QDate date(m.capturedView(1).toInt(), m.capturedView(2).toInt(), m.capturedView(3).toInt());
    int msec = 0;
    if (m.hasCaptured(7)) {
        // Keep millisecond precision; further digits are dropped.
        const QString fraction = (m.captured(7) + QStringLiteral("00")).left(3);
        // The padding makes ".5" read as 500 ms, not 5; ".123456" is cut to 123 ms.
        msec = fraction.toInt();
    }
    const QTime time(m.capturedView(4).toInt(), m.capturedView(5).toInt(), m.capturedView(6).toInt(), msec);
    // The pattern checks only the number of digits. Month 13, February 30 or second 60 get past it
    // and are refused here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    const QStringView zone = m.capturedView(8);
    int offsetSeconds = 0;
    if (zone != u"Z") {
        const int sign = zone.front() == u'-' ? -1 : 1;
        const QString digits = zone.mid(1).toString().remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        // "-03:30" and "-0330" both give -(3 * 3600 + 30 * 60) = -12600; "+05" has no minutes and
        // gives 18000.
        offsetSeconds = sign * (hours * 3600 + minutes * 60);
    }
    // An offset can carry the instant past the years the form can hold,
    // and such a date would be written back as empty text.
    const QDateTime utc = QDateTime(date, time, QTimeZone(offsetSeconds)).toUTC();
    // "9999-12-31T23:30:00-01:00" is already the year 10000 in UTC, so it is refused though its
    // own year fits.
    if (utc.date().year() < 1 || utc.date().year() > 9999)
        return std::nullopt;
    return utc;
}

QString isoDateStringWholeSeconds(const QDateTime& dateTime)
{
    // Qt::ISODate never writes milliseconds.
    return dateTime.toUTC().toString(Qt::ISODate);
}

std::optional<QDateTime> parseIsoDateWholeSeconds(QStringView text)
{
    // Hand-parsed: listing thousands of conversations reads every message's
    // date, and a regular expression per date would dominate that.
    if (text.size() != 20 || text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':'
        || text[16] != u':' || text[19] != u'Z')
        return std::nullopt;
    int fields[6] = {};
    // Where year, month, day, hour, minute and second start in "2025-03-07T14:05:09Z"; the
    // positions between them are the separators checked above.
    const int starts[6] = {0, 5, 8, 11, 14, 17};
    const int lengths[6] = {4, 2, 2, 2, 2, 2};
    for (int f = 0; f < 6; ++f) {
        int value = 0;
        for (int i = starts[f]; i < starts[f] + lengths[f]; ++i) {
            const char16_t c = text[i].unicode();
            if (c < u'0' || c > u'9')
                return std::nullopt;
            value = value * 10 + (c - u'0');
        }
        fields[f] = value;
    }
    const QDate date(fields[0], fields[1], fields[2]);
    const QTime time(fields[3], fields[4], fields[5]);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

namespace {

const QDateTime& referenceDate()
{
    static const QDateTime date(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return date;
}

} // namespace

double secondsSinceReferenceDate(const QDateTime& dateTime)
{
    // Times before 2001 give negative counts; 1500 ms after it gives 1.5.
    return double(referenceDate().msecsTo(dateTime)) / 1000.0;
}

QDateTime dateFromReferenceSeconds(double seconds)
{
    return addSecondsSaturating(referenceDate(), seconds);
}

QDateTime addSecondsSaturating(const QDateTime& base, double seconds)
{
    // Two steps can overflow, the milliseconds as a 64-bit number and their sum with the base, so
    // each is saturated by itself.
    return QDateTime::fromMSecsSinceEpoch(saturatingSum(base.toMSecsSinceEpoch(), saturatingInt64(seconds * 1000.0)),
                                          Qt::UTC);
}
