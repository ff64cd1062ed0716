/*
 * Rewrites a failed call's arguments in four steps that work in order on one copy: fill gaps from
 * a stored fix, reformat dates, trim text, then add an empty placeholder for a parameter the error
 * calls missing. Words in the error text decide which steps act, and a later step sees what the
 * earlier ones left. describeFix turns the difference between two argument sets into text that
 * fixEntries splits again, so both must keep to the same entry form. Nothing but constant patterns
 * and word lists outlives a call.
 */
#include "skills/healing/ArgumentRepair.h"

#include <QLocale>
#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;

namespace {

// Entries of a stored fix: "name=value" or "+name=value", joined by "; ".
QList<std::pair<QString, QString>> fixEntries(const QString& fix)
{
    QList<std::pair<QString, QString>> entries;
    for (QString entry : fix.split(u"; "_s, Qt::SkipEmptyParts)) {
        // The "+" only records that the argument was added; added and changed entries are used
        // alike from here on.
        if (entry.startsWith(u'+'))
            entry.remove(0, 1);
        // Splitting at the first "=" keeps later ones in the value: "filter=a=b" gives the name
        // "filter" and the value "a=b".
        const qsizetype equals = entry.indexOf(u'=');
        // Covers both an entry without "=" (-1) and one with an empty name (0), so a returned name
        // is never empty.
        if (equals <= 0)
            continue;
        entries.append({entry.left(equals), entry.mid(equals + 1)});
    }
    return entries;
}

// Looks for the name as a whole word, in any letter case. For "id" in "invalid user_id or id", the
// hit inside "invalid" follows an "l" and the one in "user_id" follows "_", so both are passed
// over and only the last counts.
bool mentionsName(const QString& errorText, const QString& name)
{
    static const QRegularExpression wordChar(u"[A-Za-z0-9_]"_s);
    qsizetype from = 0;
    while (true) {
        const qsizetype at = errorText.indexOf(name, from, Qt::CaseInsensitive);
        if (at < 0)
            return false;
        const qsizetype end = at + name.size();
        const bool startsWord = at == 0 || !wordChar.match(errorText.mid(at - 1, 1)).hasMatch();
        const bool endsWord = end >= errorText.size() || !wordChar.match(errorText.mid(end, 1)).hasMatch();
        if (startsWord && endsWord)
            return true;
        // Steps one character on, not past the hit, so that an overlapping occurrence is tested
        // too; it also guarantees that the loop ends.
        from = at + 1;
    }
}

std::optional<int> monthFromName(const QString& name)
{
    // The C locale has English month names whatever language the system is set to.
    const QLocale english = QLocale::c();
    for (int month = 1; month <= 12; ++month) {
        if (name.compare(english.monthName(month, QLocale::LongFormat), Qt::CaseInsensitive) == 0
            || name.compare(english.monthName(month, QLocale::ShortFormat), Qt::CaseInsensitive) == 0)
            return month;
    }
    return std::nullopt;
}

// The two fields are independent. Date and note: a year was assumed. Date alone: the text had one
// reading. Note alone: it was ambiguous. Neither: it was no known form or no real date, and the
// argument stays as it is.
struct DateRead {
    std::optional<QDate> date;
    std::optional<QString> note;
};

// A date in one of the forms people and models write: "March 5", "Mar 5",
// "03/05/2024". Day and month are never guessed: "03/05/2024" could be
// either, so it is left as it was and said so.
DateRead readDate(const QString& name, const QString& text, QDate today)
{
    static const QRegularExpression monthDay(uR"(^([A-Za-z]+)\.?\s+(\d{1,2})$)"_s);
    static const QRegularExpression slashed(uR"(^(\d{1,2})/(\d{1,2})/(\d{4})$)"_s);
    if (const QRegularExpressionMatch match = monthDay.match(text); match.hasMatch()) {
        const std::optional<int> month = monthFromName(match.captured(1));
        if (!month)
            return {};
        const QDate date(today.year(), *month, match.captured(2).toInt());
        // A day the assumed year lacks, such as "Feb 29" outside a leap year, ends here without a
        // note.
        if (!date.isValid())
            return {};
        return {date, u"The date '"_s + text + u"' in '"_s + name + u"' names no year; "_s
                          + QString::number(today.year()) + u" was assumed."_s};
    }
    const QRegularExpressionMatch match = slashed.match(text);
    if (!match.hasMatch())
        return {};
    const int first = match.captured(1).toInt();
    const int second = match.captured(2).toInt();
    const int year = match.captured(3).toInt();
    // Only two different numbers up to 12 are ambiguous: "05/05/2024" means the same day either
    // way, and in "25/12/2024" the 25 can't be a month.
    if (first <= 12 && second <= 12 && first != second) {
        return {std::nullopt, u"The date '"_s + text + u"' in '"_s + name
                                  + u"' could be read day-first or month-first; it was left as it was. "
                                    u"Write it as year-month-day."_s};
    }
    // What gets here has one possible reading: "03/25/2024" takes 3 as the month, "25/12/2024"
    // takes 12. With both numbers above 12 the month is out of range and the validity check below
    // drops it.
    const QDate date = first <= 12 ? QDate(year, first, second) : QDate(year, second, first);
    if (!date.isValid())
        return {};
    return {date, std::nullopt};
}

// A missing parameter's name, as the error text gives it: "Missing required
// field: query", "required parameter 'user_id'". The words around the name
// are never taken for it.
std::optional<QString> missingParameter(const QString& errorText)
{
    static const QRegularExpression pattern(
        uR"((?:missing|required)\s+(?:(?:required|missing)\s+)?(?:(?:field|parameter|argument|property|key)\s*)?:?\s*['"`]?([A-Za-z_][A-Za-z0-9_]*))"_s,
        QRegularExpression::CaseInsensitiveOption);
    // The words of the message around a name, never a name themselves.
    static const QStringList notNames{u"required"_s, u"missing"_s, u"field"_s, u"parameter"_s, u"argument"_s,
                                      u"property"_s, u"key"_s,     u"value"_s, u"is"_s,        u"was"_s,
                                      u"are"_s,      u"not"_s,     u"the"_s,   u"a"_s,         u"an"_s,
                                      u"in"_s,       u"for"_s,     u"of"_s,    u"to"_s,        u"and"_s,
                                      u"or"_s,       u"from"_s};
    // A message can use these words several times, so the search goes on after a rejected one: "A
    // field is missing and required 'url'" first yields "and", which is in notNames, then "url".
    QRegularExpressionMatchIterator matches = pattern.globalMatch(errorText);
    while (matches.hasNext()) {
        const QString name = matches.next().captured(1);
        if (!notNames.contains(name.toLower()))
            return name;
    }
    return std::nullopt;
}

} // namespace

namespace ArgumentRepair {

Result transformArguments(const ToolCall& call, const QString& errorText, const std::optional<QString>& learnedFix,
                          QDate today)
{
    const QString lowered = errorText.toLower();
    // The caller's arguments stay untouched, so it can still compare them with the repaired ones
    // through describeFix.
    ToolValueObject args = call.arguments;
    QStringList notes;

    // A fix that healed this tool before fills in only what is missing now,
    // and only where this error names it: it never overrides the model.
    if (learnedFix) {
        for (const auto& [name, value] : fixEntries(*learnedFix)) {
            // An entry with an empty value carries nothing to fill in: describeFix writes one for
            // an argument that is not text.
            if (!value.isEmpty() && !args.contains(name) && mentionsName(errorText, name))
                args.insert(name, ToolValue::string(value));
        }
    }

    if ((lowered.contains("date"_L1) && lowered.contains("format"_L1)) || lowered.contains("invalid date"_L1)) {
        // Only values are assigned during the loop, no key is added or removed, so the iterator
        // stays valid.
        for (auto it = args.begin(); it != args.end(); ++it) {
            if (it.value().kind() != ToolValue::Kind::string
                || !(it.key().contains("date"_L1) || it.key().contains("time"_L1)))
                continue;
            const QString trimmed = it.value().stringPayload().trimmed();
            // A dash may mean the value is in year-month-day form already, as in "2024-03-05", so
            // such text is passed over without a note.
            if (trimmed.contains(u'-') || trimmed.size() >= 21)
                continue;
            const DateRead read = readDate(it.key(), trimmed, today);
            if (read.note)
                notes.append(*read.note);
            // With a `today` in 2024, "March 5" becomes "2024-03-05" and also leaves the note
            // about the year; "03/05/2024" leaves only its note and keeps its value.
            if (read.date)
                it.value() = ToolValue::string(read.date->toString(u"yyyy-MM-dd"_s));
        }
    }

    // Applies to every text argument, not just one the error names. The date step reads a trimmed
    // copy, so a date it could not read still has its outer whitespace until here.
    if (lowered.contains("whitespace"_L1) || lowered.contains("encoding"_L1) || lowered.contains("trim"_L1)) {
        for (auto it = args.begin(); it != args.end(); ++it) {
            if (it.value().kind() == ToolValue::Kind::string)
                it.value() = ToolValue::string(it.value().stringPayload().trimmed());
        }
    }

    // Comes after the learned fix on purpose: an empty placeholder added first would make the
    // argument look present, and the stored value would no longer be filled in.
    if (lowered.contains("required"_L1) || lowered.contains("missing"_L1)) {
        if (const std::optional<QString> name = missingParameter(errorText); name && !args.contains(*name))
            args.insert(*name, ToolValue::string(QString()));
    }

    return {ToolCall{call.id, call.name, args}, notes};
}

std::optional<QString> describeFix(const ToolValueObject& before, const ToolValueObject& after)
{
    QStringList entries;
    for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
        // A value that is not text is recorded by name only; its new value does not reach the
        // stored fix.
        const QString text = it.value().kind() == ToolValue::Kind::string ? it.value().stringPayload() : QString();
        const auto old = before.constFind(it.key());
        if (old == before.constEnd())
            entries.append(u'+' + it.key() + u'=' + text);
        else if (!(old.value() == it.value()))
            entries.append(it.key() + u'=' + text);
    }
    // Walking `after` alone means that an argument that was removed leaves no entry, so a pure
    // removal also ends here.
    if (entries.isEmpty())
        return std::nullopt;
    return entries.join(u"; "_s);
}

} // namespace ArgumentRepair
