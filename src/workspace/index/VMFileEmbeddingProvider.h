#pragma once

#include "core/ComponentError.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class EmbeddingProvider;
class QNetworkAccessManager;

enum class VMFileIndexErrorCode { embeddingRequestFailed, embeddingUnavailable, noProvider };

// The failures of the file embedding providers and the workspace file index.
class VMFileIndexError : public ComponentError<VMFileIndexErrorCode> {
public:
    using ComponentError::ComponentError;

    // "Embedding request failed: " + message.
    static VMFileIndexError embeddingRequestFailed(const QString& message);
    // "No embedding provider available — semantic file index disabled."
    static VMFileIndexError embeddingUnavailable();
    // "VM file index is not configured with an embedding provider."
    static VMFileIndexError noProvider();
};

using EmbeddingVector = QList<float>;

// Turns texts into vectors for the workspace file index, one vector per
// text in the order of the texts. Called on the GUI thread; a provider that
// calls out awaits its answer without blocking.
class VMFileEmbeddingProvider {
public:
    virtual ~VMFileEmbeddingProvider() = default;

    virtual QString modelName() const = 0;
    virtual int dimensions() const = 0;
    // Throws VMFileIndexError, HttpTransportError or the JSON parser's error.
    virtual QCoro::Task<QList<EmbeddingVector>> embed(QStringList texts) = 0;
};

// The on-device embedding (the memory's local embedder) under the model
// name "nl_embedding".
class NLFileEmbeddingProvider final : public VMFileEmbeddingProvider {
public:
    // Without an embedder every call fails with embeddingUnavailable.
    explicit NLFileEmbeddingProvider(std::shared_ptr<EmbeddingProvider> embedder);

    QString modelName() const override { return QStringLiteral("nl_embedding"); }
    int dimensions() const override { return m_dimensions; }
    QCoro::Task<QList<EmbeddingVector>> embed(QStringList texts) override;

    // The same vectors, synchronously (for callers off the GUI's awaits).
    QList<EmbeddingVector> embedNow(const QStringList& texts) const;

private:
    std::shared_ptr<EmbeddingProvider> m_embedder;
    int m_dimensions = 0;
};

// An OpenAI-compatible "/v1/embeddings" endpoint, 64 texts per request,
// one request at a time. The key is asked for once per call, so a key
// changed in the keyring is used at once.
class OpenAIFileEmbeddingProvider final : public VMFileEmbeddingProvider {
public:
    using KeySource = std::function<QCoro::Task<QString>()>;

    static constexpr int kBatchSize = 64;
    static constexpr int kTimeLimitSeconds = 60;
    static inline const QString kDefaultBaseURL = QStringLiteral("https://api.openai.com");

    // An empty base address becomes the default one.
    OpenAIFileEmbeddingProvider(KeySource key, QString baseURL, QNetworkAccessManager* session);

    QString modelName() const override { return QStringLiteral("text-embedding-3-small"); }
    int dimensions() const override { return 1536; }
    const QString& baseURL() const { return m_baseURL; }
    QCoro::Task<QList<EmbeddingVector>> embed(QStringList texts) override;
    // One request for at most 64 texts.
    QCoro::Task<QList<EmbeddingVector>> embedBatch(QStringList texts, QString key);

    // The vectors of an answer's body, placed by their "index" (items
    // without one at their own place; out-of-range indexes ignored).
    // Throws embeddingRequestFailed "Malformed response" or the JSON error.
    static QList<EmbeddingVector> vectorsFromAnswer(const QByteArray& body);

private:
    KeySource m_key;
    QString m_baseURL;
    QNetworkAccessManager* m_session;
};

// Which provider the workspace file index uses: the remote one only when
// the person turned it on for workspace files, the provider is OpenAI and
// a key is set; else the on-device one; none without an embedder.
struct FileEmbeddingChoice {
    bool cloudEnabled = false;        // the person's opt-in
    bool providerIsOpenAI = false;
    bool hasKey = false;
};
std::shared_ptr<VMFileEmbeddingProvider> chooseFileEmbeddingProvider(const FileEmbeddingChoice& choice,
                                                                     std::shared_ptr<EmbeddingProvider> localEmbedder,
                                                                     OpenAIFileEmbeddingProvider::KeySource key,
                                                                     QString baseURL, QNetworkAccessManager* session);
