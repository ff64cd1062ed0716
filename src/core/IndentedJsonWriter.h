#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QString>
#include <QVarLengthArray>

#include <optional>

// Writes the same text as encodeJson, byte for byte, straight from values
// instead of through a QJsonObject, which for a large document costs
// several times the writing. An object's keys must come in the order
// QJsonObject keeps them (sorted); escapeSlashes writes "/" as "\/".
class IndentedJsonWriter {
public:
    explicit IndentedJsonWriter(bool escapeSlashes = false, qsizetype expectedBytes = 0);

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // Within an object: the key of the next value.
    void key(QLatin1StringView name);
    void key(QStringView name);

    void string(QStringView text);
    void integer(qint64 number);
    void number(double number);
    void boolean(bool value);
    void null();
    void value(const QJsonValue& value);

    template <class T>
    void field(QLatin1StringView name, const T& fieldValue)
    {
        key(name);
        write(fieldValue);
    }
    // Leaves out a field that is not set, as insertIfPresent does.
    template <class T>
    void optionalField(QLatin1StringView name, const std::optional<T>& fieldValue)
    {
        if (fieldValue)
            field(name, *fieldValue);
    }

    // The document, ended with a newline as encodeJson ends it.
    QByteArray take();

private:
    void write(const QString& text) { string(text); }
    void write(bool flag) { boolean(flag); }
    void write(int whole) { integer(whole); }
    void write(qint64 whole) { integer(whole); }
    void write(double real) { number(real); }
    void write(const QJsonValue& json) { value(json); }
    void write(const QJsonObject& json) { value(QJsonValue(json)); }
    void beforeValue();
    void open(char bracket);
    void close(char bracket);
    void newLine(qsizetype depth);
    void appendString(QStringView text);

    QByteArray m_text;
    bool m_escapeSlashes;
    bool m_afterKey = false;
    // Per open object or array: whether it has a member yet.
    QVarLengthArray<bool, 16> m_hasMembers;
};
