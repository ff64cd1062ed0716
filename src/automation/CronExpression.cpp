#include "automation/CronExpression.h"

#include "core/Text.h"

#include <QStringList>

#include <algorithm>
#include <array>

namespace {

struct FieldRange {
    int low;
    int high;
};

constexpr std::array<FieldRange, 5> fieldRanges{{{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}}};

bool isCronCharacter(QChar c)
{
    return (c >= u'0' && c <= u'9') || c == u',' || c == u'-' || c == u'/' || c == u'*';
}

// "a-b" with both ends whole numbers, as (low, high) whichever is larger.
std::optional<std::pair<int, int>> readRange(const QString& text)
{
    const QStringList ends = text.split(u'-', Qt::SkipEmptyParts);
    if (ends.size() != 2)
        return std::nullopt;
    const auto a = CronExpression::wholeNumber(ends[0]);
    const auto b = CronExpression::wholeNumber(ends[1]);
    if (!a || !b)
        return std::nullopt;
    return std::pair{std::min(*a, *b), std::max(*a, *b)};
}

}  // namespace

// Digits of other scripts are not numbers here: the file and the phrases
// are ASCII.
std::optional<int> CronExpression::wholeNumber(QStringView text)
{
    const qsizetype start = (text.startsWith(u'+') || text.startsWith(u'-')) ? 1 : 0;
    if (text.size() == start || text.size() - start > 9)
        return std::nullopt;
    for (qsizetype i = start; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
    }
    const int magnitude = text.mid(start).toInt();
    return text.startsWith(u'-') ? -magnitude : magnitude;
}

std::optional<CronExpression> CronExpression::parse(const QString& text)
{
    const QString trimmed = trimmedSpacesAndTabs(text).toString();
    const QStringList pieces = trimmed.split(u' ', Qt::SkipEmptyParts);
    if (pieces.size() != 5)
        return std::nullopt;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QString& piece = pieces[i];
        if (piece == u"*")
            continue;
        if (!std::all_of(piece.begin(), piece.end(), isCronCharacter))
            return std::nullopt;
        if (const auto number = CronExpression::wholeNumber(piece)) {
            if (*number < fieldRanges[i].low || *number > fieldRanges[i].high)
                return std::nullopt;
        }
    }
    return CronExpression{pieces[0], pieces[1], pieces[2], pieces[3], pieces[4]};
}

bool CronExpression::fieldMatches(const QString& field, int value, int minimum)
{
    if (field == u"*")
        return true;
    if (field.startsWith(u"*/")) {
        const auto step = CronExpression::wholeNumber(QStringView(field).mid(2));
        if (step && *step >= 1)
            return (value - minimum) % *step == 0;
    }
    if (field.contains(u',')) {
        const QStringList pieces = field.split(u',', Qt::SkipEmptyParts);
        return std::any_of(pieces.begin(), pieces.end(), [value](const QString& piece) {
            const auto number = CronExpression::wholeNumber(piece);
            return number && *number == value;
        });
    }
    // A stepped range counts from its own low end.
    if (field.contains(u'-') && field.count(u'/') == 1 && !field.startsWith(u'*')) {
        const qsizetype slash = field.indexOf(u'/');
        const auto range = readRange(field.left(slash));
        const auto step = CronExpression::wholeNumber(QStringView(field).mid(slash + 1));
        if (!range || !step || *step < 1)
            return false;
        return value >= range->first && value <= range->second && (value - range->first) % *step == 0;
    }
    if (field.contains(u'-')) {
        if (const auto range = readRange(field))
            return value >= range->first && value <= range->second;
    }
    const auto number = CronExpression::wholeNumber(field);
    return number && *number == value;
}

bool CronExpression::matches(const QDateTime& date) const
{
    if (!date.isValid())
        return false;
    const QDateTime local = date.toLocalTime();
    const QDate day = local.date();
    const QTime time = local.time();
    return fieldMatches(minute, time.minute(), 0) && fieldMatches(hour, time.hour(), 0)
        && fieldMatches(dayOfMonth, day.day(), 1) && fieldMatches(month, day.month(), 1)
        && fieldMatches(dayOfWeek, day.dayOfWeek() % 7, 0);
}

std::optional<QDateTime> CronExpression::nextRun(const QDateTime& now) const
{
    if (!now.isValid())
        return std::nullopt;
    const QDateTime local = now.toLocalTime();
    QDateTime candidate = local.addSecs(60);
    const bool partMinute = candidate.time().second() != 0 || candidate.time().msec() != 0;
    candidate.setTime(QTime(candidate.time().hour(), candidate.time().minute()));
    if (partMinute)
        candidate = candidate.addSecs(60);
    const QDateTime horizon = local.addDays(7);
    while (candidate <= horizon) {
        if (matches(candidate))
            return candidate;
        candidate = candidate.addSecs(60);
    }
    return std::nullopt;
}

QString CronExpression::text() const
{
    return QStringList{minute, hour, dayOfMonth, month, dayOfWeek}.join(u' ');
}
