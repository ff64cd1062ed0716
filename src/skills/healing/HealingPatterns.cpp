/*
 * Sorts error texts into classes, gives each class a first strategy, and keeps a tally in SQLite
 * of how strategies fared per tool. The enum texts from toString are the keys of the stored rows,
 * so record and a later lookup meet only if both use the same spelling. A caller classifies the
 * error, may ask lookup for an earlier outcome, falls back on defaultHealingStrategy, and reports
 * the result through record.
 */
#include "skills/healing/HealingPatterns.h"

#include "core/UuidText.h"
#include "storage/SqliteDatabase.h"

#include <QUuid>

#include <array>

using namespace Qt::Literals::StringLiterals;

// These texts are stored in healing_patterns: changing one leaves the rows already written under
// the old text out of reach of lookup and record.
QString toString(HealingErrorClass errorClass)
{
    switch (errorClass) {
    case HealingErrorClass::transient: return u"transient"_s;
    case HealingErrorClass::auth: return u"auth"_s;
    case HealingErrorClass::rateLimited: return u"rateLimited"_s;
    case HealingErrorClass::wrongFormat: return u"wrongFormat"_s;
    case HealingErrorClass::serviceDown: return u"serviceDown"_s;
    case HealingErrorClass::logicError: return u"logicError"_s;
    case HealingErrorClass::permissionDenied: return u"permissionDenied"_s;
    case HealingErrorClass::dataNotFound: return u"dataNotFound"_s;
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new one is not handled.
    return u"logicError"_s;
}

QString toString(HealingStrategy strategy)
{
    switch (strategy) {
    case HealingStrategy::retry: return u"retry"_s;
    case HealingStrategy::transform: return u"transform"_s;
    case HealingStrategy::reroute: return u"reroute"_s;
    }
    return u"retry"_s;
}

// Reads back what toString stored. The comparison is exact, so "Reroute" with a capital letter
// becomes `retry`.
HealingStrategy healingStrategyFromString(const QString& text)
{
    if (text == "transform"_L1)
        return HealingStrategy::transform;
    if (text == "reroute"_L1)
        return HealingStrategy::reroute;
    return HealingStrategy::retry;
}

HealingErrorClass classifyHealingError(const QString& errorText)
{
    const QString lowered = errorText.toLower();
    // The words must be written in lower case, because the text they are sought in has been
    // lowered.
    const auto any = [&](std::initializer_list<QLatin1StringView> words) {
        for (const QLatin1StringView word : words) {
            if (lowered.contains(word))
                return true;
        }
        return false;
    };
    // The order decides when several tests fit, with status codes ahead of the broad words: "401:
    // invalid token" is `auth`, not `wrongFormat`, and "Service down: connection refused" is
    // `transient`, because "connection" is tested before the service check.
    if (any({"401"_L1, "authentication failed"_L1}))
        return HealingErrorClass::auth;
    if (any({"403"_L1, "forbidden"_L1}))
        return HealingErrorClass::permissionDenied;
    if (any({"429"_L1, "rate limit"_L1}))
        return HealingErrorClass::rateLimited;
    if (any({"404"_L1, "not found"_L1}))
        return HealingErrorClass::dataNotFound;
    if (any({"500"_L1, "502"_L1, "503"_L1, "504"_L1, "timeout"_L1, "timed out"_L1, "connection"_L1}))
        return HealingErrorClass::transient;
    if (any({"parse"_L1, "invalid"_L1, "format"_L1, "validation"_L1, "schema"_L1}))
        return HealingErrorClass::wrongFormat;
    // "service" and "down" may stand apart and in either order, as in "the service is down";
    // "circuit" is enough alone.
    if (lowered.contains("circuit"_L1) || (lowered.contains("service"_L1) && lowered.contains("down"_L1)))
        return HealingErrorClass::serviceDown;
    return HealingErrorClass::logicError;
}

// The starting point when no stored pattern is convincing. Failures that may pass by themselves
// are retried, those the arguments may have caused get repaired arguments, and the rest go to
// another tool, since repeating the call would probably meet the same refusal.
HealingStrategy defaultHealingStrategy(HealingErrorClass errorClass)
{
    switch (errorClass) {
    case HealingErrorClass::transient:
    case HealingErrorClass::auth:
    case HealingErrorClass::rateLimited:
    case HealingErrorClass::serviceDown: return HealingStrategy::retry;
    case HealingErrorClass::wrongFormat:
    case HealingErrorClass::dataNotFound: return HealingStrategy::transform;
    case HealingErrorClass::logicError:
    case HealingErrorClass::permissionDenied: return HealingStrategy::reroute;
    }
    return HealingStrategy::retry;
}

namespace {

// Reads columns by position, so the row must come from a SELECT of kColumns in exactly that order.
HealingPattern patternFromRow(const SqliteStatement& row)
{
    HealingPattern pattern;
    pattern.id = row.text(0);
    pattern.errorCode = row.text(1);
    pattern.toolName = row.text(2);
    pattern.strategy = row.text(3);
    pattern.fix = row.optionalText(4);
    // A NULL count reads as 0, which keeps the sum in successRate() meaningful.
    pattern.successCount = row.isNull(5) ? 0 : row.int64(5);
    pattern.failCount = row.isNull(6) ? 0 : row.int64(6);
    if (const std::optional<QString> used = row.optionalText(7))
        pattern.lastUsed = parseSqlDateText(*used);
    return pattern;
}

// Shared by both SELECTs; a column inserted in the middle shifts the indexes in patternFromRow.
constexpr auto kColumns = "id, errorCode, toolName, strategy, fix, successCount, failCount, lastUsed";

} // namespace

namespace HealingPatternTable {

// Ranks by number of successes, not by rate, and also returns a row that has only failures, so the
// caller must check successRate() before following it. A row with 5 successes and 5 failures comes
// before one with 3 and 0, and its rate is 0.5.
std::optional<HealingPattern> lookup(SqliteDatabase& db, const QString& errorCode, const QString& toolName)
{
    SqliteStatement statement = db.prepareCached(u"SELECT "_s + QLatin1StringView(kColumns)
                                                 + u" FROM healing_patterns WHERE errorCode = ? AND toolName = ?"
                                                   u" ORDER BY successCount DESC LIMIT 1"_s);
    statement.bindAll(errorCode, toolName);
    if (!statement.step())
        return std::nullopt;
    return patternFromRow(statement);
}

// Finds the row first and then inserts or updates it. Without the surrounding write transaction,
// two outcomes could both read a count of 3 and both write 4, losing one.
void record(SqliteDatabase& db, HealingErrorClass errorClass, const QString& toolName, HealingStrategy strategy,
            bool succeeded, const std::optional<QString>& fix)
{
    const QString now = sqlDateText(QDateTime::currentDateTimeUtc());
    SqliteStatement find = db.prepareCached(u"SELECT "_s + QLatin1StringView(kColumns)
                                            + u" FROM healing_patterns"
                                              u" WHERE errorCode = ? AND toolName = ? AND strategy = ? LIMIT 1"_s);
    find.bindAll(toString(errorClass), toolName, toString(strategy));
    if (!find.step()) {
        find.reset();
        SqliteStatement insert = db.prepareCached(
            u"INSERT INTO healing_patterns (id, errorCode, toolName, strategy, fix, successCount, failCount,"
            u" lastUsed) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"_s);
        // The first outcome sets the tally to 1 and 0 or to 0 and 1. This is the only statement
        // that writes `fix`; the update further down leaves that column alone.
        insert.bindAll(uuidText(QUuid::createUuid()), toString(errorClass), toolName, toString(strategy), fix,
                       qint64(succeeded ? 1 : 0), qint64(succeeded ? 0 : 1), now);
        insert.run();
        return;
    }
    HealingPattern pattern = patternFromRow(find);
    // The row has to be copied out before the reset, which ends the query and with it access to
    // the columns; the open read is then gone before the same table is written.
    find.reset();
    (succeeded ? pattern.successCount : pattern.failCount) += 1;
    SqliteStatement update = db.prepareCached(
        u"UPDATE healing_patterns SET successCount = ?, failCount = ?, lastUsed = ? WHERE id = ?"_s);
    // The counts are written as totals, not increments, and the row is addressed by its id, so
    // only the one that was read changes.
    update.bindAll(pattern.successCount, pattern.failCount, now, pattern.id);
    update.run();
}

} // namespace HealingPatternTable
