#pragma once

#include "core/ComponentError.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <array>
#include <optional>

class SqliteDatabase;
class SqliteStatement;

enum class TriggerRecordErrorCode {
    badRow,  // a row of triggers cannot be read as a rule
};

class TriggerRecordError : public ComponentError<TriggerRecordErrorCode> {
public:
    using ComponentError::ComponentError;
};

// The stored texts are the case names.
enum class TriggerConditionType { threshold, pattern, schedule, absence, compound };
QString toString(TriggerConditionType type);
std::optional<TriggerConditionType> triggerConditionTypeFromString(QStringView text);
const std::array<TriggerConditionType, 5>& allTriggerConditionTypes();

enum class TriggerOperator {
    lessThan,
    greaterThan,
    equals,
    notEquals,
    contains,
    notContains,
    matches,
    changedTo,
    changedFrom,
};
QString toString(TriggerOperator op);
std::optional<TriggerOperator> triggerOperatorFromString(QStringView text);
const std::array<TriggerOperator, 9>& allTriggerOperators();

enum class TriggerActionType { notify, workflow, realAction, memoryUpdate, generate };
QString toString(TriggerActionType type);
std::optional<TriggerActionType> triggerActionTypeFromString(QStringView text);
const std::array<TriggerActionType, 5>& allTriggerActionTypes();

// What must hold for a rule to fire.
struct TriggerCondition {
    TriggerConditionType type = TriggerConditionType::threshold;
    std::optional<QString> metric;
    std::optional<TriggerOperator> op;
    std::optional<QString> value;  // always text in JSON, numbers too
    std::optional<QList<TriggerCondition>> subConditions;

    bool operator==(const TriggerCondition&) const = default;
    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static TriggerCondition fromJson(const QJsonValue& json);
    // Nothing for text that is not such an object.
    static std::optional<TriggerCondition> decode(const QString& text);
};

// What a rule does when it fires.
struct TriggerAction {
    TriggerActionType type = TriggerActionType::notify;
    std::optional<QString> channel;
    std::optional<QString> messageTemplate;
    std::optional<QString> workflowID;
    std::optional<QString> toolName;
    std::optional<QMap<QString, QString>> parameters;

    bool operator==(const TriggerAction&) const = default;
    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static TriggerAction fromJson(const QJsonValue& json);
    static std::optional<TriggerAction> decode(const QString& text);
};

// One row of the table triggers. The app reads them and writes lastFired
// only; the condition and action stay text until they are needed.
struct TriggerRecord {
    QString id;
    QString name;
    bool enabled = true;
    QString sourceType;
    QString conditionJSON;
    QString actionJSON;
    qint64 cooldownSeconds = 300;
    std::optional<QDateTime> lastFired;
    QDateTime createdAt;

    bool operator==(const TriggerRecord&) const = default;

    std::optional<TriggerCondition> condition() const { return TriggerCondition::decode(conditionJSON); }
    std::optional<TriggerAction> action() const { return TriggerAction::decode(actionJSON); }

    static const QString& columnList();
    // Reads a row selected as columnList(). Throws TriggerRecordError.
    static TriggerRecord fromRow(const SqliteStatement& row);
    // Writes all nine columns (inserting or replacing the row).
    void write(SqliteDatabase& db) const;
};
