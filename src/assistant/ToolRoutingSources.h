#pragma once

#include "assistant/IndexedSymbol.h"

#include <QList>
#include <QString>

#include <optional>

// What the intelligent tool router needs of the workspace's code index:
// the most relevant symbols for a text, once the index is built.
class CodebaseSearch {
public:
    virtual ~CodebaseSearch() = default;

    virtual bool isReady() const = 0;
    // Best first; possibly empty.
    virtual QList<IndexedSymbol> semanticSearch(const QString& query, int limit) = 0;
};

// On-device text embeddings from the memory's vector store.
class TextEmbedder {
public:
    virtual ~TextEmbedder() = default;

    // Nothing when no embedding model is available.
    virtual std::optional<QList<float>> embed(const QString& text) = 0;
};
