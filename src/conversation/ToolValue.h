#pragma once

#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include <optional>
#include <variant>

class ToolValue;
using ToolValueArray = QList<ToolValue>;
using ToolValueObject = QMap<QString, ToolValue>;

// A JSON-like value, as tool arguments carry them. Encoded as the bare JSON
// value of its case; numbers are always 64-bit floating point.
class ToolValue {
public:
    enum class Kind { string, number, boolean, array, object, null };

    ToolValue() = default;  // null

    static ToolValue string(QString text);
    static ToolValue number(double value);
    static ToolValue boolean(bool value);
    static ToolValue array(ToolValueArray elements);
    static ToolValue object(ToolValueObject members);
    static ToolValue null() { return {}; }

    Kind kind() const;
    bool isNull() const { return kind() == Kind::null; }

    // The payload of the case; the fallback ("", 0, false, empty) otherwise.
    QString stringPayload() const;
    double numberPayload() const;
    bool booleanPayload() const;
    ToolValueArray arrayPayload() const;
    ToolValueObject objectPayload() const;

    // From a value of a generic JSON parser: QJsonValue, or the QVariant
    // forms that QJsonValue::toVariant and QJsonDocument::toVariant give.
    // Never fails: anything else becomes null.
    static ToolValue fromAny(const QJsonValue& value);
    static ToolValue fromAny(const QVariant& value);
    // The equivalent value for a JSON serialiser (the exact inverse).
    QJsonValue anyValue() const;

    // number truncated toward zero; none for other cases and for numbers
    // that are not finite or lie outside 64 bits.
    std::optional<qint64> intValue() const;
    std::optional<bool> boolValue() const;
    // The readable text form: "[{a: x, b: 1}, true]".
    QString stringValue() const;

    // Strict decoding: throws JsonDecodeError "Unsupported value" for a JSON
    // value that fits no case (an undefined value).
    static ToolValue fromJson(const QJsonValue& json);
    QJsonValue toJson() const { return anyValue(); }

    // Same case and equal payload; numbers compare as doubles.
    bool operator==(const ToolValue& other) const;

private:
    using Storage = std::variant<QString, double, bool, ToolValueArray, ToolValueObject, std::monostate>;
    explicit ToolValue(Storage storage) : m_storage(std::move(storage)) {}

    Storage m_storage = std::monostate{};
};

// A tool's arguments as a JSON object and back.
ToolValueObject toolValueObjectFromJson(const QJsonObject& json);
QJsonObject toolValueObjectToJson(const ToolValueObject& members);

// The member's text when it is the string case; nothing otherwise.
std::optional<QString> textMember(const ToolValueObject& members, const QString& key);
