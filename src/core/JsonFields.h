#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <optional>
#include <utility>

// Reads the fields of one JSON object one at a time. A field whose key is
// missing, or whose value is null or unusable, keeps the value it had (its
// default) and adds one line to `problems`, so one bad field never costs the
// others. Problem lines name keys only, never values: a value may be a
// secret. Dotted paths ("emailConfig.imapPort") tell nested fields apart.
class JsonFieldReader {
public:
    JsonFieldReader(const QJsonObject& object, QString path, QStringList* problems);

    // Each returns true when the field took the stored value.
    bool text(const char* key, QString& field);
    bool flag(const char* key, bool& field);
    bool integer(const char* key, qint64& field);  // whole numbers only
    bool real(const char* key, double& field);
    bool port(const char* key, quint16& field);    // 0 to 65,535
    bool uuid(const char* key, QUuid& field);      // canonical text
    bool date(const char* key, QDateTime& field);  // ISO 8601 text
    // Missing or null gives none without a problem.
    bool optionalDate(const char* key, std::optional<QDateTime>& field);
    // Elements that are not texts are dropped (and reported).
    bool textList(const char* key, QStringList& field);

    // An enumeration stored as its raw-value text.
    template <class E, class FromText>
    bool enumeration(const char* key, E& field, FromText fromText)
    {
        const QJsonValue value = take(key);
        if (value.isUndefined())
            return false;
        if (value.isString()) {
            if (const std::optional<E> decoded = fromText(value.toString())) {
                field = *decoded;
                return true;
            }
        }
        return invalid(key);
    }

    // A nested object decoded by `decode(object, path)`, which reports its
    // own field problems under the nested path.
    template <class R, class Decode>
    bool object(const char* key, R& field, Decode decode)
    {
        const QJsonValue value = take(key);
        if (value.isUndefined())
            return false;
        if (!value.isObject())
            return invalid(key);
        field = decode(value.toObject(), pathOf(key));
        return true;
    }

    // A list whose elements `decode(value, elementPath)` turns into
    // values; an element it gives nothing for is dropped (and reported).
    template <class T, class Decode>
    bool list(const char* key, QList<T>& field, Decode decode)
    {
        const QJsonValue value = take(key);
        if (value.isUndefined())
            return false;
        if (!value.isArray())
            return invalid(key);
        QList<T> decoded;
        const QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            const QString elementPath = QStringLiteral("%1[%2]").arg(pathOf(key)).arg(i);
            if (std::optional<T> element = decode(array.at(i), elementPath))
                decoded.append(std::move(*element));
            else
                problem(QStringLiteral("invalid element \"%1\" dropped").arg(elementPath));
        }
        field = decoded;
        return true;
    }

    // The raw value of a key for callers with their own rule; undefined
    // (and reported) when missing or null.
    QJsonValue take(const char* key);
    // Notes that the value of `key` was unusable; always false.
    bool invalid(const char* key);
    // Notes a problem inside the value of `key` (a dropped list element).
    void problem(const QString& text);
    QString pathOf(const char* key) const;
    QStringList* problems() const { return m_problems; }

    // Reports every key of the object that no read asked for.
    void reportUnknownKeys();

    // Whether a problem line says only that a key was missing (a record
    // written before the key existed), not that a value was unusable.
    static bool isMissingKey(const QString& problem);

private:
    QJsonObject m_object;
    QString m_path;
    QStringList* m_problems;
    QSet<QString> m_seen;
};
