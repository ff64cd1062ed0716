#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

class SqliteDatabase;

// The kinds of failure a tool call can end in, judged from its error text.
enum class HealingErrorClass {
    transient,
    auth,
    rateLimited,
    wrongFormat,
    serviceDown,
    logicError,
    permissionDenied,
    dataNotFound,
};

// What is tried on a failed call: the same call again after a wait, the
// call with repaired arguments, or another tool with the same arguments.
enum class HealingStrategy { retry, transform, reroute };

QString toString(HealingErrorClass errorClass);
QString toString(HealingStrategy strategy);
// "transform" and "reroute" are themselves; every other text is `retry`.
HealingStrategy healingStrategyFromString(const QString& text);

// The class of an error text: the first of an ordered list of plain
// substring tests on the lower-cased text.
HealingErrorClass classifyHealingError(const QString& errorText);
HealingStrategy defaultHealingStrategy(HealingErrorClass errorClass);

// One row of healing_patterns: how often a strategy healed (or failed to
// heal) one class of error of one tool.
struct HealingPattern {
    QString id;
    QString errorCode;
    QString toolName;
    QString strategy;
    std::optional<QString> fix;
    qint64 successCount = 0;
    qint64 failCount = 0;
    std::optional<QDateTime> lastUsed;

    double successRate() const
    {
        const qint64 total = successCount + failCount;
        return total > 0 ? double(successCount) / double(total) : 0.0;
    }
};

namespace HealingPatternTable {

// The tool's row for the class with the most successes. Throws SqliteError.
std::optional<HealingPattern> lookup(SqliteDatabase& db, const QString& errorCode, const QString& toolName);
// Adds one success or failure to the row of (class, tool, strategy), making
// it when there is none; a stored fix is never replaced. Run it inside one
// write transaction. Throws SqliteError.
void record(SqliteDatabase& db, HealingErrorClass errorClass, const QString& toolName, HealingStrategy strategy,
            bool succeeded, const std::optional<QString>& fix);

} // namespace HealingPatternTable
