/*
 * Builds ToolJSON values and renders them as text. Each factory places its payload in the variant
 * by a fixed index, which kind() casts straight back to a Kind, so the indices here, the order of
 * the variant's alternatives and the order of the enum must change together. description()
 * branches on that kind and calls itself for nested arrays and objects.
 */
#include "tools/ToolJSON.h"

#include <QLocale>
#include <QStringList>

#include <cmath>

ToolJSON ToolJSON::string(QString text)
{
    return ToolJSON(Storage(std::in_place_index<0>, std::move(text)));
}

ToolJSON ToolJSON::number(double value)
{
    return ToolJSON(Storage(std::in_place_index<1>, value));
}

ToolJSON ToolJSON::boolean(bool value)
{
    return ToolJSON(Storage(std::in_place_index<2>, value));
}

ToolJSON ToolJSON::array(ToolJSONArray elements)
{
    return ToolJSON(Storage(std::in_place_index<3>, std::move(elements)));
}

ToolJSON ToolJSON::object(ToolJSONObject members)
{
    return ToolJSON(Storage(std::in_place_index<4>, std::move(members)));
}

namespace {

// The upper bound is exclusive because 2^63 is a double that no longer fits a qint64, and
// converting it would be undefined. So 3.0 gives "3" and 2.5 gives "2.5", while 1e20 is whole but
// out of range and gives "1e+20". NaN and infinities fail the first test and never reach the cast.
QString numberText(double value)
{
    // Whole numbers inside the signed 64-bit range print as integers
    // (-0.0 gives "0"); everything else as the shortest exact decimal.
    if (std::isfinite(value) && value == std::trunc(value) && value >= -9223372036854775808.0
        && value < 9223372036854775808.0)
        return QString::number(qint64(value));
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

QString ToolJSON::description() const
{
    switch (kind()) {
    case Kind::string:
        return QLatin1Char('"') + std::get<QString>(m_storage) + QLatin1Char('"');
    case Kind::number:
        return numberText(std::get<double>(m_storage));
    case Kind::bool_:
        return std::get<bool>(m_storage) ? QStringLiteral("true") : QStringLiteral("false");
    case Kind::array: {
        QStringList parts;
        for (const ToolJSON& element : std::get<ToolJSONArray>(m_storage))
            parts << element.description();
        // An empty array leaves no parts to join and gives "[]".
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Kind::object: {
        // QMap keeps its keys in ascending ordinal order.
        QStringList parts;
        const ToolJSONObject& members = std::get<ToolJSONObject>(m_storage);
        for (auto it = members.begin(); it != members.end(); ++it)
            parts << QLatin1Char('"') + it.key() + QStringLiteral("\": ") + it.value().description();
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    case Kind::null:
        break;
    }
    return QStringLiteral("null");
}
