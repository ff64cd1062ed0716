/*
 * Wraps the payload of a tool result in a variant and turns it into text. textValue() tries the
 * alternatives one after another and calls itself for the items of a list.
 */
#include "tools/ToolOutputData.h"

#include <QStringList>

ToolOutputData ToolOutputData::text(QString text)
{
    return ToolOutputData(Storage(std::move(text)));
}

ToolOutputData ToolOutputData::json(ToolJSON value)
{
    return ToolOutputData(Storage(std::move(value)));
}

ToolOutputData ToolOutputData::binary(QByteArray bytes, QString mimeType)
{
    return ToolOutputData(Storage(Binary{std::move(bytes), std::move(mimeType)}));
}

ToolOutputData ToolOutputData::list(QList<ToolOutputData> items)
{
    return ToolOutputData(Storage(std::move(items)));
}

QString ToolOutputData::textValue() const
{
    if (const auto* text = std::get_if<QString>(&m_storage))
        return *text;
    if (const auto* value = std::get_if<ToolJSON>(&m_storage))
        return value->description();
    // Only the type is named; the bytes themselves never enter the text.
    if (const auto* binary = std::get_if<Binary>(&m_storage))
        return QStringLiteral("[Binary data: ") + binary->mimeType + QLatin1Char(']');
    if (const auto* items = std::get_if<QList<ToolOutputData>>(&m_storage)) {
        QStringList parts;
        for (const ToolOutputData& item : *items)
            parts << item.textValue();
        // Nested lists come out flat, and an empty item still takes a line: "a", empty, "b" gives
        // "a\n\nb".
        return parts.join(QLatin1Char('\n'));
    }
    return QString();
}
