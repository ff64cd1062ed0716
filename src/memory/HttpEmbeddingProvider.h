#pragma once

#include "memory/EmbeddingProvider.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <optional>

// Sentence embeddings from a server: an OpenAI-compatible "/v1/embeddings"
// endpoint (llama.cpp, LM Studio, vLLM, OpenAI) or Ollama's "/api/embed".
// Each call is one blocking request on the calling thread, with a client
// of its own and a time limit; asked on the GUI thread it refuses, so a
// slow server never freezes a window. Any failure gives no vector.
class HttpEmbeddingProvider final : public EmbeddingProvider {
public:
    enum class Wire { openAICompatible, ollama };

    HttpEmbeddingProvider(Wire wire, QString baseURL, QString model, QByteArray apiKey = {},
                          std::chrono::milliseconds timeLimit = std::chrono::seconds(15));

    QString modelName() const override { return m_model; }
    std::optional<QList<float>> embed(const QString& text) override;
    bool isLocal() const override { return false; }

    // The vector of an endpoint's answer; nothing for anything else.
    static std::optional<QList<float>> vectorFromAnswer(const QByteArray& body);
    // The embeddings address under an OpenAI-compatible base, joined the way
    // the chat providers join theirs: "/v1/embeddings" after the base, or
    // only "/embeddings" when the base already ends in "/v1". Nothing for a
    // base that is not an http(s) address.
    static std::optional<QUrl> openAIEmbeddingsURL(const QString& baseURL);

    static constexpr qsizetype kMaximumDimensions = 16384;

private:
    Wire m_wire;
    QString m_baseURL;
    QString m_model;
    QByteArray m_apiKey;
    std::chrono::milliseconds m_timeLimit;
    std::atomic<bool> m_warnedAboutGuiThread{false};
};
