/*
 * Parses tool argument text with Qt's JSON parser and wraps that parse in a ready-made coroutine
 * decoder.
 */
#include "providers/ToolArgumentDecoder.h"

#include <QJsonDocument>
#include <QJsonObject>

ToolValueObject parseToolArguments(const QString& argumentText)
{
    if (argumentText.trimmed().isEmpty())
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(argumentText.toUtf8());
    // A failed parse gives a null document, so malformed text ends here just as an array does.
    if (!document.isObject())
        return {};
    return toolValueObjectFromJson(document.object());
}

ToolArgumentDecoder plainToolArgumentDecoder()
{
    return [](QString /*toolName*/, QString argumentText) -> QCoro::Task<ToolValueObject> {
        co_return parseToolArguments(argumentText);
    };
}
