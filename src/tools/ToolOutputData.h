#pragma once

#include "tools/ToolJSON.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <variant>

// The payload of an agent tool's result. Its one operation is its text
// form, which is what reaches the model.
class ToolOutputData {
public:
    struct Binary {
        QByteArray bytes;
        QString mimeType;
    };

    ToolOutputData() = default;  // empty

    static ToolOutputData text(QString text);
    static ToolOutputData json(ToolJSON value);
    static ToolOutputData binary(QByteArray bytes, QString mimeType);
    static ToolOutputData list(QList<ToolOutputData> items);
    static ToolOutputData empty() { return {}; }

    // text as it is; json by its description; "[Binary data: <type>]";
    // a list's items joined by line feeds; empty gives "".
    QString textValue() const;

private:
    using Storage = std::variant<std::monostate, QString, ToolJSON, Binary, QList<ToolOutputData>>;
    explicit ToolOutputData(Storage storage) : m_storage(std::move(storage)) {}

    Storage m_storage;
};
