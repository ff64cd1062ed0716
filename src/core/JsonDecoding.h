#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <exception>
#include <optional>

// Strict decoding of stored JSON records: a required key that is missing or
// null, or any present value of the wrong JSON type, throws JsonDecodeError.
// Optional readers give nothing for a missing key or a null.
//
// Records decode with `static T fromJson(const QJsonValue&)`. The path in an
// error is built only when one is thrown, as it travels out through the
// nested members and elements, so decoding many records costs nothing extra.

class JsonDecodeError : public std::exception {
public:
    enum class Code {
        keyNotFound,    // a required key is missing
        valueNotFound,  // a required key holds null
        typeMismatch,   // a value of the wrong JSON type
        dataCorrupted,  // right type, unusable content (bad UUID, date, case name…)
    };

    JsonDecodeError(Code code, QString path, QString description);

    Code code() const { return m_code; }
    // Where in the document: "messages[3].timestamp"; empty for the root.
    const QString& path() const { return m_path; }
    const QString& description() const { return m_description; }
    // "messages[3].timestamp: expected a string"
    QString message() const;
    const char* what() const noexcept override { return m_what.constData(); }

    // The same error seen one level further out: `component` ("metadata"
    // or "[3]") goes in front of the path.
    JsonDecodeError under(const QString& component) const;

private:
    Code m_code;
    QString m_path;
    QString m_description;
    QByteArray m_what;
};

// Runs `decode`; an error it throws gets `component` in front of its path.
template <class Decode>
auto decodingUnder(const QString& component, Decode&& decode) -> decltype(decode())
{
    try {
        return decode();
    } catch (const JsonDecodeError& error) {
        throw error.under(component);
    }
}

// "[3]"
QString jsonIndexComponent(qsizetype index);

// A JSON number without fraction that fits in 64 bits; nothing for any
// other value (a fraction, a text, null, absent).
std::optional<qint64> wholeNumber(const QJsonValue& value);

// Every element through T::fromJson; the first failure fails the list.
template <class T>
QList<T> decodeJsonList(const QJsonArray& array)
{
    QList<T> list;
    list.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        try {
            list.append(T::fromJson(array.at(i)));
        } catch (const JsonDecodeError& error) {
            throw error.under(jsonIndexComponent(i));
        }
    }
    return list;
}

// Reads the members of one JSON object.
class JsonObjectReader {
public:
    using DateParser = std::optional<QDateTime> (*)(QStringView);

    // Throws typeMismatch unless `value` is an object.
    explicit JsonObjectReader(const QJsonValue& value);

    const QJsonObject& object() const { return m_object; }

    // True when the key is present with a value other than null.
    bool has(QLatin1StringView key) const;

    QString string(QLatin1StringView key) const;
    std::optional<QString> optionalString(QLatin1StringView key) const;
    bool boolean(QLatin1StringView key) const;
    std::optional<bool> optionalBoolean(QLatin1StringView key) const;
    double number(QLatin1StringView key) const;
    std::optional<double> optionalNumber(QLatin1StringView key) const;
    // A JSON number without fraction that fits in 64 bits.
    qint64 integer(QLatin1StringView key) const;
    std::optional<qint64> optionalInteger(QLatin1StringView key) const;
    QUuid uuid(QLatin1StringView key) const;
    std::optional<QUuid> optionalUuid(QLatin1StringView key) const;
    QDateTime date(QLatin1StringView key, DateParser parse) const;
    std::optional<QDateTime> optionalDate(QLatin1StringView key, DateParser parse) const;
    QJsonObject jsonObject(QLatin1StringView key) const;
    QJsonArray array(QLatin1StringView key) const;
    std::optional<QJsonArray> optionalArray(QLatin1StringView key) const;
    // An array whose every element is a string.
    QStringList stringList(QLatin1StringView key) const;
    // An object whose every value is a string.
    QMap<QString, QString> stringMap(QLatin1StringView key) const;
    std::optional<QMap<QString, QString>> optionalStringMap(QLatin1StringView key) const;

    // A nested record through T::fromJson.
    template <class T>
    T record(QLatin1StringView key) const
    {
        const QJsonValue value = required(key);
        return decodingUnder(QString(key), [&] { return T::fromJson(value); });
    }
    template <class T>
    std::optional<T> optionalRecord(QLatin1StringView key) const
    {
        const auto value = present(key);
        if (!value)
            return std::nullopt;
        return decodingUnder(QString(key), [&] { return T::fromJson(*value); });
    }
    template <class T>
    QList<T> list(QLatin1StringView key) const
    {
        const QJsonArray elements = array(key);
        return decodingUnder(QString(key), [&] { return decodeJsonList<T>(elements); });
    }
    template <class T>
    std::optional<QList<T>> optionalList(QLatin1StringView key) const
    {
        const auto elements = optionalArray(key);
        if (!elements)
            return std::nullopt;
        return decodingUnder(QString(key), [&] { return decodeJsonList<T>(*elements); });
    }

    JsonDecodeError error(JsonDecodeError::Code code, QLatin1StringView key, const QString& description) const;

private:
    QJsonValue required(QLatin1StringView key) const;
    std::optional<QJsonValue> present(QLatin1StringView key) const;
    QString asString(const QJsonValue& value, QLatin1StringView key) const;
    bool asBoolean(const QJsonValue& value, QLatin1StringView key) const;
    double asNumber(const QJsonValue& value, QLatin1StringView key) const;
    qint64 asInteger(const QJsonValue& value, QLatin1StringView key) const;
    QUuid asUuid(const QJsonValue& value, QLatin1StringView key) const;
    QDateTime asDate(const QJsonValue& value, QLatin1StringView key, DateParser parse) const;
    QJsonArray asArray(const QJsonValue& value, QLatin1StringView key) const;

    template <class T>
    std::optional<T> optionalOf(QLatin1StringView key, T (JsonObjectReader::*convert)(const QJsonValue&, QLatin1StringView) const) const
    {
        const auto value = present(key);
        if (!value)
            return std::nullopt;
        return (this->*convert)(*value, key);
    }

    QJsonObject m_object;
};
