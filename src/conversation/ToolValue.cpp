/*
 * Keeps one JSON-like value in a variant and converts it from and to Qt's JSON types and into
 * readable text. The position of the held alternative is the value's kind, so the factories,
 * kind() and the switches all rest on the variant and the enumeration listing their cases in the
 * same order. The fromAny taking a QJsonValue is where the other ways in from JSON end up, while
 * anyValue leads back out; both work through nested values by recursion.
 */
#include "conversation/ToolValue.h"

#include "core/JsonDecoding.h"
#include "core/Saturating.h"
#include "core/Text.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <limits>

ToolValue ToolValue::string(QString text)
{
    // The index names the case outright, so no implicit conversion can choose another alternative.
    return ToolValue(Storage(std::in_place_index<0>, std::move(text)));
}

ToolValue ToolValue::number(double value)
{
    return ToolValue(Storage(std::in_place_index<1>, value));
}

ToolValue ToolValue::boolean(bool value)
{
    return ToolValue(Storage(std::in_place_index<2>, value));
}

ToolValue ToolValue::array(ToolValueArray elements)
{
    return ToolValue(Storage(std::in_place_index<3>, std::move(elements)));
}

ToolValue ToolValue::object(ToolValueObject members)
{
    return ToolValue(Storage(std::in_place_index<4>, std::move(members)));
}

ToolValue::Kind ToolValue::kind() const
{
    // Valid only while Storage and Kind list their cases alike; the empty monostate at index 5 is
    // null.
    return Kind(m_storage.index());
}

QString ToolValue::stringPayload() const
{
    const auto* text = std::get_if<QString>(&m_storage);
    return text ? *text : QString();
}

double ToolValue::numberPayload() const
{
    const auto* value = std::get_if<double>(&m_storage);
    return value ? *value : 0.0;
}

bool ToolValue::booleanPayload() const
{
    const auto* value = std::get_if<bool>(&m_storage);
    // A stored false and any other case look the same here; boolValue tells them apart.
    return value && *value;
}

ToolValueArray ToolValue::arrayPayload() const
{
    const auto* elements = std::get_if<ToolValueArray>(&m_storage);
    return elements ? *elements : ToolValueArray();
}

ToolValueObject ToolValue::objectPayload() const
{
    const auto* members = std::get_if<ToolValueObject>(&m_storage);
    return members ? *members : ToolValueObject();
}

ToolValue ToolValue::fromAny(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return string(value.toString());
    case QJsonValue::Bool:
        return boolean(value.toBool());
    case QJsonValue::Double:
        return number(value.toDouble());
    case QJsonValue::Array: {
        const QJsonArray source = value.toArray();
        ToolValueArray elements;
        elements.reserve(source.size());
        for (const QJsonValue& element : source)
            elements.append(fromAny(element));
        return array(std::move(elements));
    }
    case QJsonValue::Object: {
        // One named object supplies both iterators; calling toObject twice would compare iterators
        // of two different objects.
        const QJsonObject source = value.toObject();
        ToolValueObject members;
        for (auto it = source.begin(); it != source.end(); ++it)
            members.insert(it.key(), fromAny(it.value()));
        return object(std::move(members));
    }
    // Null lands here, and so does undefined, which fromJson refuses before calling.
    default:
        return null();
    }
}

ToolValue ToolValue::fromAny(const QVariant& value)
{
    // fromVariant keeps booleans apart from numbers and turns what has no
    // JSON form into null.
    return fromAny(QJsonValue::fromVariant(value));
}

QJsonValue ToolValue::anyValue() const
{
    switch (kind()) {
    case Kind::string:
        return std::get<QString>(m_storage);
    case Kind::number:
        return std::get<double>(m_storage);
    case Kind::boolean:
        return std::get<bool>(m_storage);
    case Kind::array: {
        QJsonArray result;
        for (const ToolValue& element : std::get<ToolValueArray>(m_storage))
            result.append(element.anyValue());
        return result;
    }
    case Kind::object:
        return toolValueObjectToJson(std::get<ToolValueObject>(m_storage));
    case Kind::null:
        break;
    }
    return QJsonValue(QJsonValue::Null);
}

std::optional<qint64> ToolValue::intValue() const
{
    const auto* value = std::get_if<double>(&m_storage);
    if (!value)
        return std::nullopt;
    // 3.9 becomes 3 and -3.9 becomes -3 before the conversion; NaN and infinities come through
    // trunc unchanged and are left for exactInteger to turn down.
    return exactInteger<qint64>(std::trunc(*value));
}

std::optional<bool> ToolValue::boolValue() const
{
    const auto* value = std::get_if<bool>(&m_storage);
    return value ? std::optional(*value) : std::nullopt;
}

namespace {

QString numberText(double value)
{
    // The bound keeps the cast within qint64, whose maximum is about 9.2e18. From 1e18 on, and for
    // fractions, the shortest digits that read back as the same double are used, so 0.1 gives
    // "0.1".
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e18)
        return QString::number(qint64(value));  // 3.0 → "3", -0.0 → "0"
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

QString ToolValue::stringValue() const
{
    switch (kind()) {
    case Kind::string:
        // Strings stand without quotes, so the text "1" and the number 1 read alike: this form
        // cannot be parsed back.
        return std::get<QString>(m_storage);
    case Kind::number:
        return numberText(std::get<double>(m_storage));
    case Kind::boolean:
        return std::get<bool>(m_storage) ? QStringLiteral("true") : QStringLiteral("false");
    case Kind::array: {
        QStringList parts;
        for (const ToolValue& element : std::get<ToolValueArray>(m_storage))
            parts << element.stringValue();
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Kind::object: {
        const ToolValueObject& members = std::get<ToolValueObject>(m_storage);
        QStringList keys = members.keys();
        // QMap hands its keys over in UTF-16 order, which can differ from code point order once
        // surrogate pairs occur.
        std::sort(keys.begin(), keys.end(), codePointLess);
        QStringList parts;
        for (const QString& key : keys)
            parts << key + QStringLiteral(": ") + members.value(key).stringValue();
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    case Kind::null:
        break;
    }
    return QStringLiteral("null");
}

ToolValue ToolValue::fromJson(const QJsonValue& json)
{
    // A parsed document holds only the six JSON kinds; undefined is the one
    // value that fits no case.
    if (json.isUndefined())
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, QString(), QStringLiteral("Unsupported value"));
    return fromAny(json);
}

bool ToolValue::operator==(const ToolValue& other) const
{
    // The variant compares the case first, then the payload, going down into arrays and objects; a
    // NaN number is unequal even to itself.
    return m_storage == other.m_storage;
}

ToolValueObject toolValueObjectFromJson(const QJsonObject& json)
{
    return ToolValue::fromAny(QJsonValue(json)).objectPayload();
}

QJsonObject toolValueObjectToJson(const ToolValueObject& members)
{
    QJsonObject result;
    for (auto it = members.begin(); it != members.end(); ++it)
        result.insert(it.key(), it.value().anyValue());
    return result;
}

std::optional<QString> textMember(const ToolValueObject& members, const QString& key)
{
    const auto found = members.constFind(key);
    // The end check has to come first, as the iterator cannot be read there. An empty string still
    // counts as text and is returned.
    if (found == members.constEnd() || found->kind() != ToolValue::Kind::string)
        return std::nullopt;
    return found->stringPayload();
}
