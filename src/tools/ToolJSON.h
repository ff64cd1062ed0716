#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <variant>

class ToolJSON;
using ToolJSONArray = QList<ToolJSON>;
using ToolJSONObject = QMap<QString, ToolJSON>;

// A JSON-like value inside an agent tool's result payload. It has a text
// form for the model and no JSON coding of its own; tool arguments are
// ToolValue, never this.
class ToolJSON {
public:
    enum class Kind { string, number, bool_, array, object, null };

    ToolJSON() = default;  // null

    static ToolJSON string(QString text);
    static ToolJSON number(double value);
    static ToolJSON boolean(bool value);
    static ToolJSON array(ToolJSONArray elements);
    static ToolJSON object(ToolJSONObject members);
    static ToolJSON null() { return {}; }

    Kind kind() const { return Kind(m_storage.index()); }

    // "text" in quotes (nothing escaped), whole numbers without a fraction,
    // [a, b], {"key": value} sorted by key, null.
    QString description() const;

    // Same case and equal payloads; numbers compare as doubles.
    bool operator==(const ToolJSON& other) const { return m_storage == other.m_storage; }

private:
    using Storage = std::variant<QString, double, bool, ToolJSONArray, ToolJSONObject, std::monostate>;
    explicit ToolJSON(Storage storage) : m_storage(std::move(storage)) {}

    Storage m_storage = std::monostate{};
};
