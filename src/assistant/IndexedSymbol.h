#pragma once

#include <QString>

#include <optional>

// One symbol of the indexed workspace code: a function, class, method…
struct IndexedSymbol {
    QString name;
    QString kind;  // "func", "class", …
    QString file;
    qint64 line = 0;
    QString signature;
    std::optional<QString> parent;  // the enclosing type, when there is one

    bool operator==(const IndexedSymbol&) const = default;
};
