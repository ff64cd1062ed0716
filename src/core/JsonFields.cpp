/*
 * Copies members of a JSON object into the caller's fields and collects problem lines instead of
 * throwing. Most readers go through take(), which records the key as asked for and reports a
 * missing or null value; the reader then checks the type and assigns the field only when the value
 * is usable. Since reportUnknownKeys() goes by the recorded keys, it belongs after the last read.
 */
#include "core/JsonFields.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

#include <utility>

// The object is held by value, but the problem list stays the caller's and must outlive the
// reader. It may be null, and then problems are dropped.
JsonFieldReader::JsonFieldReader(const QJsonObject& object, QString path, QStringList* problems)
    : m_object(object), m_path(std::move(path)), m_problems(problems)
{
}

QString JsonFieldReader::pathOf(const char* key) const
{
    const QString name = QString::fromLatin1(key);
    return m_path.isEmpty() ? name : m_path + QLatin1Char('.') + name;
}

void JsonFieldReader::problem(const QString& text)
{
    if (m_problems)
        m_problems->append(text);
}

bool JsonFieldReader::invalid(const char* key)
{
    problem(QStringLiteral("invalid value for \"%1\"").arg(pathOf(key)));
    return false;
}

namespace {

// take() starts its line with this text and isMissingKey() looks for it, so both must go on using
// the same constant.
const QLatin1StringView kMissingKey("missing key ");

} // namespace

bool JsonFieldReader::isMissingKey(const QString& problem)
{
    return problem.startsWith(kMissingKey);
}

QJsonValue JsonFieldReader::take(const char* key)
{
    const QString name = QString::fromLatin1(key);
    // Recorded before the value is looked at, so a key with a bad value is not reported as unknown
    // as well.
    m_seen.insert(name);
    const QJsonValue value = m_object.value(name);
    if (value.isUndefined()) {
        problem(kMissingKey + QStringLiteral("\"%1\"").arg(pathOf(key)));
        return QJsonValue(QJsonValue::Undefined);
    }
    if (value.isNull()) {
        // A null is reported as invalid but returned as undefined, so callers need a single test
        // for "already reported, stop".
        invalid(key);
        return QJsonValue(QJsonValue::Undefined);
    }
    return value;
}

bool JsonFieldReader::text(const char* key, QString& field)
{
    const QJsonValue value = take(key);
    if (value.isUndefined())
        return false;
    if (!value.isString())
        return invalid(key);
    field = value.toString();
    return true;
}

bool JsonFieldReader::flag(const char* key, bool& field)
{
    const QJsonValue value = take(key);
    if (value.isUndefined())
        return false;
    if (!value.isBool())
        return invalid(key);
    field = value.toBool();
    return true;
}

bool JsonFieldReader::integer(const char* key, qint64& field)
{
    const QJsonValue value = take(key);
    if (value.isUndefined())
        return false;
    const std::optional<qint64> number = wholeNumber(value);
    if (!number)
        return invalid(key);
    field = *number;
    return true;
}

bool JsonFieldReader::real(const char* key, double& field)
{
    const QJsonValue value = take(key);
    if (value.isUndefined())
        return false;
    if (!value.isDouble())
        return invalid(key);
    field = value.toDouble();
    return true;
}

bool JsonFieldReader::port(const char* key, quint16& field)
{
    // Read into a local first, so a number out of range, such as 70000, leaves the field as it
    // was. When integer() fails it has already reported the problem, and nothing is added here.
    qint64 number = 0;
    if (!integer(key, number))
        return false;
    if (number < 0 || number > 65535)
        return invalid(key);
    field = quint16(number);
    return true;
}

bool JsonFieldReader::uuid(const char* key, QUuid& field)
{
    const QJsonValue value = take(key);
    if (value.isUndefined())
        return false;
    const std::optional<QUuid> parsed = value.isString() ? parseUuid(value.toString()) : std::nullopt;
    if (!parsed)
        return invalid(key);
    field = *parsed;
    return true;
}

bool JsonFieldReader::date(const char* key, QDateTime& field)
{
    const QJsonValue value = take(key);
    if (value.isUndefined())
        return false;
    const std::optional<QDateTime> parsed = value.isString() ? parseIsoDate(value.toString()) : std::nullopt;
    if (!parsed)
        return invalid(key);
    field = *parsed;
    return true;
}

// Does not use take(), which would report a missing key or a null, and so has to record the key
// itself. Unlike the other readers it clears the field when there is no value, rather than keeping
// the default; an unusable value still leaves the field alone.
bool JsonFieldReader::optionalDate(const char* key, std::optional<QDateTime>& field)
{
    const QString name = QString::fromLatin1(key);
    m_seen.insert(name);
    const QJsonValue value = m_object.value(name);
    if (value.isUndefined() || value.isNull()) {
        field.reset();
        return true;
    }
    const std::optional<QDateTime> parsed = value.isString() ? parseIsoDate(value.toString()) : std::nullopt;
    if (!parsed)
        return invalid(key);
    field = parsed;
    return true;
}

bool JsonFieldReader::textList(const char* key, QStringList& field)
{
    return list(key, field, [](const QJsonValue& element, const QString&) {
        // Giving nothing makes list() drop the element and report it by its path, so the lambda
        // has no use for the path.
        return element.isString() ? std::optional<QString>(element.toString()) : std::nullopt;
    });
}

// Looks at the keys of this object alone; the keys inside a nested object are up to the reader of
// that object.
void JsonFieldReader::reportUnknownKeys()
{
    for (auto it = m_object.constBegin(); it != m_object.constEnd(); ++it) {
        if (!m_seen.contains(it.key())) {
            const QString path = m_path.isEmpty() ? it.key() : m_path + QLatin1Char('.') + it.key();
            problem(QStringLiteral("unknown key \"%1\"").arg(path));
        }
    }
}
