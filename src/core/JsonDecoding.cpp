/*
 * Reads typed members out of a JSON object and throws JsonDecodeError for what does not fit. A
 * required reader fetches its value through required(), an optional one through present(), and
 * both hand it to the same as... converter, so the two kinds accept the same values. An error
 * starts with the path known at the place it is thrown, often just the key, and under() puts the
 * outer components in front while it travels out.
 */
#include "core/JsonDecoding.h"

#include "core/Saturating.h"
#include "core/UuidText.h"

#include <cmath>

// m_what is built here because what() returns a pointer into it, which must stay valid as long as
// the error does. It has to remain the last member declared: message() reads m_path and
// m_description, and members are initialized in the order of their declaration.
JsonDecodeError::JsonDecodeError(Code code, QString path, QString description)
    : m_code(code), m_path(std::move(path)), m_description(std::move(description)), m_what(message().toUtf8())
{
}

QString JsonDecodeError::message() const
{
    return m_path.isEmpty() ? m_description : m_path + QStringLiteral(": ") + m_description;
}

// An index joins without a dot, a name with one: "timestamp" under "[3]" becomes "[3].timestamp",
// and that under "messages" becomes "messages[3].timestamp". An empty path, an error about the
// value itself, becomes just the component. Code and description stay the same.
JsonDecodeError JsonDecodeError::under(const QString& component) const
{
    QString path = component;
    if (!m_path.isEmpty()) {
        if (!m_path.startsWith(QLatin1Char('[')))
            path += QLatin1Char('.');
        path += m_path;
    }
    return JsonDecodeError(m_code, path, m_description);
}

QString jsonIndexComponent(qsizetype index)
{
    return QLatin1Char('[') + QString::number(index) + QLatin1Char(']');
}

// The path is left empty, since the reader does not know where its object sits; decodingUnder() or
// decodeJsonList() adds that further out.
JsonObjectReader::JsonObjectReader(const QJsonValue& value)
{
    if (!value.isObject())
        throw JsonDecodeError(JsonDecodeError::Code::typeMismatch, QString(), QStringLiteral("expected an object"));
    m_object = value.toObject();
}

JsonDecodeError JsonObjectReader::error(JsonDecodeError::Code code, QLatin1StringView key, const QString& description) const
{
    return JsonDecodeError(code, QString(key), description);
}

bool JsonObjectReader::has(QLatin1StringView key) const
{
    const QJsonValue value = m_object.value(key);
    return !value.isUndefined() && !value.isNull();
}

// A missing key and a null get different codes, so a caller can tell a record without the key from
// one that holds no value.
QJsonValue JsonObjectReader::required(QLatin1StringView key) const
{
    const QJsonValue value = m_object.value(key);
    if (value.isUndefined())
        throw error(JsonDecodeError::Code::keyNotFound, key, QStringLiteral("required key is missing"));
    if (value.isNull())
        throw error(JsonDecodeError::Code::valueNotFound, key, QStringLiteral("required value is null"));
    return value;
}

std::optional<QJsonValue> JsonObjectReader::present(QLatin1StringView key) const
{
    QJsonValue value = m_object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return value;
}

// The converters expect a value already known to be there. They check the type first because
// QJsonValue's own conversions give a default, such as an empty text, for a value of another type,
// which would hide the mismatch.
QString JsonObjectReader::asString(const QJsonValue& value, QLatin1StringView key) const
{
    if (!value.isString())
        throw error(JsonDecodeError::Code::typeMismatch, key, QStringLiteral("expected a string"));
    return value.toString();
}

bool JsonObjectReader::asBoolean(const QJsonValue& value, QLatin1StringView key) const
{
    if (!value.isBool())
        throw error(JsonDecodeError::Code::typeMismatch, key, QStringLiteral("expected a boolean"));
    return value.toBool();
}

double JsonObjectReader::asNumber(const QJsonValue& value, QLatin1StringView key) const
{
    if (!value.isDouble())
        throw error(JsonDecodeError::Code::typeMismatch, key, QStringLiteral("expected a number"));
    return value.toDouble();
}

std::optional<qint64> wholeNumber(const QJsonValue& value)
{
    return exactInteger<qint64>(value);
}

qint64 JsonObjectReader::asInteger(const QJsonValue& value, QLatin1StringView key) const
{
    // Called for its type check alone: a text throws typeMismatch here, while a number such as 1.5
    // passes and ends in dataCorrupted below.
    asNumber(value, key);
    if (const std::optional<qint64> integer = wholeNumber(value))
        return *integer;
    throw error(JsonDecodeError::Code::dataCorrupted, key, QStringLiteral("expected a whole number"));
}

// A value that is no string fails in asString() as typeMismatch; a string that does not parse is
// dataCorrupted.
QUuid JsonObjectReader::asUuid(const QJsonValue& value, QLatin1StringView key) const
{
    const std::optional<QUuid> uuid = parseUuid(asString(value, key));
    if (!uuid)
        throw error(JsonDecodeError::Code::dataCorrupted, key, QStringLiteral("not a UUID"));
    return *uuid;
}

QDateTime JsonObjectReader::asDate(const QJsonValue& value, QLatin1StringView key, DateParser parse) const
{
    // The parser gets a view of a temporary string, which lives until the end of this statement; a
    // parser must not keep the view.
    const std::optional<QDateTime> date = parse(asString(value, key));
    if (!date)
        throw error(JsonDecodeError::Code::dataCorrupted, key, QStringLiteral("not a date in the expected form"));
    return *date;
}

QJsonArray JsonObjectReader::asArray(const QJsonValue& value, QLatin1StringView key) const
{
    if (!value.isArray())
        throw error(JsonDecodeError::Code::typeMismatch, key, QStringLiteral("expected an array"));
    return value.toArray();
}

QString JsonObjectReader::string(QLatin1StringView key) const
{
    return asString(required(key), key);
}

std::optional<QString> JsonObjectReader::optionalString(QLatin1StringView key) const
{
    return optionalOf(key, &JsonObjectReader::asString);
}

bool JsonObjectReader::boolean(QLatin1StringView key) const
{
    return asBoolean(required(key), key);
}

std::optional<bool> JsonObjectReader::optionalBoolean(QLatin1StringView key) const
{
    return optionalOf(key, &JsonObjectReader::asBoolean);
}

double JsonObjectReader::number(QLatin1StringView key) const
{
    return asNumber(required(key), key);
}

std::optional<double> JsonObjectReader::optionalNumber(QLatin1StringView key) const
{
    return optionalOf(key, &JsonObjectReader::asNumber);
}

qint64 JsonObjectReader::integer(QLatin1StringView key) const
{
    return asInteger(required(key), key);
}

std::optional<qint64> JsonObjectReader::optionalInteger(QLatin1StringView key) const
{
    return optionalOf(key, &JsonObjectReader::asInteger);
}

QUuid JsonObjectReader::uuid(QLatin1StringView key) const
{
    return asUuid(required(key), key);
}

std::optional<QUuid> JsonObjectReader::optionalUuid(QLatin1StringView key) const
{
    return optionalOf(key, &JsonObjectReader::asUuid);
}

QDateTime JsonObjectReader::date(QLatin1StringView key, DateParser parse) const
{
    return asDate(required(key), key, parse);
}

// Written out because optionalOf() takes converters of value and key, and asDate() needs the
// parser as well.
std::optional<QDateTime> JsonObjectReader::optionalDate(QLatin1StringView key, DateParser parse) const
{
    const auto value = present(key);
    return value ? std::optional(asDate(*value, key, parse)) : std::nullopt;
}

QJsonObject JsonObjectReader::jsonObject(QLatin1StringView key) const
{
    const QJsonValue value = required(key);
    if (!value.isObject())
        throw error(JsonDecodeError::Code::typeMismatch, key, QStringLiteral("expected an object"));
    return value.toObject();
}

QJsonArray JsonObjectReader::array(QLatin1StringView key) const
{
    return asArray(required(key), key);
}

// One member that is not a string, null included, fails the whole map. The error names it below
// the key: member "a" of "names" gives "names.a".
QMap<QString, QString> JsonObjectReader::stringMap(QLatin1StringView key) const
{
    const QJsonObject members = jsonObject(key);
    QMap<QString, QString> texts;
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (!it.value().isString()) {
            throw JsonDecodeError(JsonDecodeError::Code::typeMismatch, QString(key) + QLatin1Char('.') + it.key(),
                                  QStringLiteral("expected a string"));
        }
        texts.insert(it.key(), it.value().toString());
    }
    return texts;
}

std::optional<QMap<QString, QString>> JsonObjectReader::optionalStringMap(QLatin1StringView key) const
{
    // Only a missing key or a null gives nothing; a present value that is not an object still
    // throws in stringMap().
    if (!has(key))
        return std::nullopt;
    return stringMap(key);
}

QStringList JsonObjectReader::stringList(QLatin1StringView key) const
{
    const QJsonArray elements = array(key);
    QStringList texts;
    texts.reserve(elements.size());
    for (qsizetype i = 0; i < elements.size(); ++i) {
        if (!elements.at(i).isString()) {
            // The path takes the index from 0, so the third element of "tags" is "tags[2]". A null
            // element counts as a mismatch too.
            throw JsonDecodeError(JsonDecodeError::Code::typeMismatch, QString(key) + jsonIndexComponent(i),
                                  QStringLiteral("expected a string"));
        }
        texts.append(elements.at(i).toString());
    }
    return texts;
}

std::optional<QJsonArray> JsonObjectReader::optionalArray(QLatin1StringView key) const
{
    return optionalOf(key, &JsonObjectReader::asArray);
}
