#pragma once

#include "memory/EmbeddingProvider.h"

// The default embedding provider, entirely on this machine and the same
// on every run: a text becomes a signed feature-hashing vector of its
// words, its word pairs and the three-letter pieces of its words (case,
// accents and common English function words ignored), normalised to
// length 1. Texts that share words and word stems score high; unrelated
// texts score near 0. It knows no synonyms.
class LocalTextEmbedder final : public EmbeddingProvider {
public:
    static constexpr int kDimensions = 384;

    QString modelName() const override;
    std::optional<QList<float>> embed(const QString& text) override;
};
