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
    // The code index fills these too: "<workspace hash>:<file>:<line>:<name>",
    // the comment lines just above, and the editor's language of the file.
    QString id;
    std::optional<QString> comments;
    std::optional<QString> language;

    bool operator==(const IndexedSymbol&) const = default;
};
