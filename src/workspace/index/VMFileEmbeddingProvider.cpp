/*
 * Turns texts into embedding vectors, either with a local embedder or through a remote HTTP
 * endpoint, and picks between the two. The local provider computes its vectors directly in the
 * call. The remote one resolves the key, sends the texts in batches one after another and joins
 * the parsed answers in that order. Failures leave as VMFileIndexError exceptions, which reach the
 * caller when it awaits the task.
 */
#include "workspace/index/VMFileEmbeddingProvider.h"

#include "core/HttpRequest.h"
#include "core/RedactedPreview.h"
#include "core/Saturating.h"
#include "memory/EmbeddingProvider.h"
#include "memory/HttpEmbeddingProvider.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cmath>

using namespace Qt::StringLiterals;

// Each throw in the remote provider below uses this one code, so only the message tells a bad URL
// from an HTTP failure or a malformed answer.
VMFileIndexError VMFileIndexError::embeddingRequestFailed(const QString& message)
{
    return VMFileIndexError(VMFileIndexErrorCode::embeddingRequestFailed, u"Embedding request failed: "_s + message);
}

VMFileIndexError VMFileIndexError::embeddingUnavailable()
{
    return VMFileIndexError(VMFileIndexErrorCode::embeddingUnavailable,
                            u"No embedding provider available — semantic file index disabled."_s);
}

VMFileIndexError VMFileIndexError::noProvider()
{
    return VMFileIndexError(VMFileIndexErrorCode::noProvider,
                            u"VM file index is not configured with an embedding provider."_s);
}

// MARK: on device

NLFileEmbeddingProvider::NLFileEmbeddingProvider(std::shared_ptr<EmbeddingProvider> embedder)
    : m_embedder(std::move(embedder))
{
    // Embeds a sample text to learn the vector length, which embedNow needs for its zero vectors.
    // If the sample gives no vector the length is 0, and texts without a vector then get an empty
    // one.
    if (m_embedder) {
        const std::optional<QList<float>> probe = m_embedder->embed(u"dimension probe"_s);
        m_dimensions = probe ? int(probe->size()) : 0;
    }
}

// Returns exactly one vector per text in the same order, so callers can pair them by position. An
// empty list gives an empty result, but a missing embedder throws even then.
QList<EmbeddingVector> NLFileEmbeddingProvider::embedNow(const QStringList& texts) const
{
    if (!m_embedder)
        throw VMFileIndexError::embeddingUnavailable();
    QList<EmbeddingVector> vectors;
    vectors.reserve(texts.size());
    for (const QString& text : texts) {
        // A text without a vector (one with no words) gets zeros, not a failure.
        std::optional<QList<float>> vector = m_embedder->embed(text);
        vectors.append(vector ? std::move(*vector) : EmbeddingVector(m_dimensions, 0.0f));
    }
    return vectors;
}

// Never suspends: the whole list is embedded on the calling thread before the task is handed back.
QCoro::Task<QList<EmbeddingVector>> NLFileEmbeddingProvider::embed(QStringList texts)
{
    co_return embedNow(texts);
}

// MARK: remote

OpenAIFileEmbeddingProvider::OpenAIFileEmbeddingProvider(KeySource key, QString baseURL,
                                                         QNetworkAccessManager* session)
    : m_key(std::move(key)), m_baseURL(baseURL.trimmed().isEmpty() ? kDefaultBaseURL : std::move(baseURL)),
      m_session(session)
{
}

// The result has one slot per item of "data", placed by each item's "index": if two items arrive
// with indexes 1 and 0, the first fills slot 1 and the second slot 0. A slot that no usable item
// fills stays an empty vector, and a repeated index keeps the last usable one.
QList<EmbeddingVector> OpenAIFileEmbeddingProvider::vectorsFromAnswer(const QByteArray& body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw VMFileIndexError::embeddingRequestFailed(u"Malformed response: "_s + parseError.errorString());
    // For an answer that is not an object, object() is empty and this value is undefined, so
    // reading it before the check below does no harm.
    const QJsonValue data = document.object().value("data"_L1);
    if (!document.isObject() || !data.isArray())
        throw VMFileIndexError::embeddingRequestFailed(u"Malformed response"_s);
    const QJsonArray items = data.toArray();
    // One entry that is not an object fails the whole answer, before any vector is placed.
    for (const QJsonValue& item : items) {
        if (!item.isObject())
            throw VMFileIndexError::embeddingRequestFailed(u"Malformed response"_s);
    }
    QList<EmbeddingVector> vectors(items.size());
    for (qsizetype position = 0; position < items.size(); ++position) {
        const QJsonObject item = items.at(position).toObject();
        const QJsonValue index = item.value("index"_L1);
        // An item without a whole index sits at its own place; a whole one
        // outside the list (1e19, -1e300) is ignored, as the endpoint never
        // sends one.
        qsizetype target = position;
        if (index.isDouble() && index.toDouble() == std::trunc(index.toDouble()))
            target = exactInteger<qsizetype>(index).value_or(-1);
        if (target < 0 || target >= vectors.size())
            continue;
        const QJsonValue embedding = item.value("embedding"_L1);
        if (!embedding.isArray())
            continue;
        EmbeddingVector vector;
        // A component that is not a number drops the whole vector, so a slot never holds a
        // shortened one.
        bool numbers = true;
        for (const QJsonValue& component : embedding.toArray()) {
            if (!component.isDouble()) {
                numbers = false;
                break;
            }
            vector.append(float(component.toDouble()));
        }
        if (numbers)
            vectors[target] = std::move(vector);
    }
    return vectors;
}

// Sends one batch as a single request. The parameters are taken by value, so the coroutine holds
// its own copies while it waits for the network.
QCoro::Task<QList<EmbeddingVector>> OpenAIFileEmbeddingProvider::embedBatch(QStringList texts, QString key)
{
    const std::optional<QUrl> url = HttpEmbeddingProvider::openAIEmbeddingsURL(m_baseURL);
    if (!url)
        throw VMFileIndexError::embeddingRequestFailed(u"Bad base URL"_s);
    const QJsonObject body{{"model"_L1, modelName()}, {"input"_L1, QJsonArray::fromStringList(texts)}};
    HttpRequest request = HttpRequest::postJson(*url, QJsonDocument(body).toJson(QJsonDocument::Compact),
                                                std::chrono::seconds(kTimeLimitSeconds));
    request.setCredential("Authorization", "Bearer " + key.toUtf8());
    QCoro::Task<std::optional<HttpResponse>> fetching = fetchHttp(m_session, std::move(request));
    const std::optional<HttpResponse> response = co_await fetching;
    // No response and an unsuccessful status end in the same error; without a response the body
    // part of the message is empty.
    if (!response || !response->isSuccess()) {
        const QByteArray bodyBytes = response ? response->body : QByteArray();
        QString text = QString::fromUtf8(bodyBytes);
        // Bytes that are not valid UTF-8 decode to replacement characters and do not encode back
        // to the same bytes. Such a body is left out of the message.
        if (text.toUtf8() != bodyBytes)
            text.clear();
        throw VMFileIndexError::embeddingRequestFailed(u"HTTP error: "_s + RedactedPreview::left(text, 200));
    }
    co_return vectorsFromAnswer(response->body);
}

QCoro::Task<QList<EmbeddingVector>> OpenAIFileEmbeddingProvider::embed(QStringList texts)
{
    QList<EmbeddingVector> vectors;
    // Returns before the key is resolved, so an empty list costs neither a key lookup nor a
    // request.
    if (texts.isEmpty())
        co_return vectors;
    QString key;
    // The key is resolved once per call and shared by all its batches. Without a key source it
    // stays empty.
    if (m_key) {
        QCoro::Task<QString> resolving = m_key();
        key = (co_await resolving).trimmed();
    }
    // Each batch is awaited before the next is sent, which keeps the vectors in text order; mid
    // cuts the last batch to what is left. An exception in one batch ends the call and discards
    // the vectors of earlier ones.
    for (qsizetype start = 0; start < texts.size(); start += kBatchSize) {
        QCoro::Task<QList<EmbeddingVector>> batch = embedBatch(texts.mid(start, kBatchSize), key);
        vectors.append(co_await batch);
    }
    co_return vectors;
}

// Returns nullptr when neither provider can be built, so the caller must check the result before
// using it.
std::shared_ptr<VMFileEmbeddingProvider> chooseFileEmbeddingProvider(const FileEmbeddingChoice& choice,
                                                                     std::shared_ptr<EmbeddingProvider> localEmbedder,
                                                                     OpenAIFileEmbeddingProvider::KeySource key,
                                                                     QString baseURL, QNetworkAccessManager* session)
{
    // All four conditions must hold for the remote provider; if one fails, the choice falls to the
    // local embedder without an error.
    if (choice.cloudEnabled && choice.providerIsOpenAI && choice.hasKey && session)
        return std::make_shared<OpenAIFileEmbeddingProvider>(std::move(key), std::move(baseURL), session);
    if (localEmbedder)
        return std::make_shared<NLFileEmbeddingProvider>(std::move(localEmbedder));
    return nullptr;
}
