/*
 * Turns a text into a vector by one blocking HTTP request. embed() first rules out blank texts,
 * the GUI thread and unusable addresses, then waits for the known secrets, sends the redacted text
 * and spins a local event loop until the reply is finished. vectorFromAnswer() tells the answer
 * formats apart by their keys, and embeddingFromArray() checks the numbers. Apart from the flag
 * for the one-time warning, a call changes no member, so calls on several threads share no request
 * state.
 */
#include "memory/HttpEmbeddingProvider.h"

#include "core/HttpRequest.h"
#include "core/Logging.h"
#include "core/SecretRedaction.h"
#include "providers/ProviderRequestBuilder.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QThread>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// All or nothing: a single entry that is no finite number rejects the vector, since skipping it
// would shift the later dimensions.
std::optional<QList<float>> embeddingFromArray(const QJsonValue& value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    if (array.isEmpty() || array.size() > HttpEmbeddingProvider::kMaximumDimensions)
        return std::nullopt;
    QList<float> vector;
    vector.reserve(array.size());
    for (const QJsonValue& element : array) {
        if (!element.isDouble() || !std::isfinite(element.toDouble()))
            return std::nullopt;
        vector.append(float(element.toDouble()));
    }
    return vector;
}

} // namespace

HttpEmbeddingProvider::HttpEmbeddingProvider(Wire wire, QString baseURL, QString model, QByteArray apiKey,
                                             std::chrono::milliseconds timeLimit)
    : m_wire(wire), m_baseURL(std::move(baseURL)), m_model(std::move(model)), m_apiKey(std::move(apiKey)),
      m_timeLimit(timeLimit)
{
    // Drops every trailing slash, so that appending "/api/embed" does not double it.
    while (m_baseURL.endsWith(u'/'))
        m_baseURL.chop(1);
}

std::optional<QUrl> HttpEmbeddingProvider::openAIEmbeddingsURL(const QString& baseURL)
{
    return ProviderRequestBuilder::endpoint(baseURL, u"/v1/embeddings"_s);
}

std::optional<QList<float>> HttpEmbeddingProvider::vectorFromAnswer(const QByteArray& body)
{
    // A body that is not JSON gives an empty object; the lookups below then find nothing and the
    // result is nothing.
    const QJsonObject root = QJsonDocument::fromJson(body).object();
    // OpenAI-compatible: {"data": [{"embedding": […]}]}
    const QJsonArray data = root.value("data"_L1).toArray();
    // A non-empty "data" decides alone: if its first entry holds no usable vector, the other
    // formats are not tried.
    if (!data.isEmpty())
        return embeddingFromArray(data.first().toObject().value("embedding"_L1));
    // Ollama: {"embeddings": [[…]]}, or the older {"embedding": […]}
    const QJsonArray embeddings = root.value("embeddings"_L1).toArray();
    if (!embeddings.isEmpty())
        return embeddingFromArray(embeddings.first());
    return embeddingFromArray(root.value("embedding"_L1));
}

std::optional<QList<float>> HttpEmbeddingProvider::embed(const QString& text)
{
    if (text.trimmed().isEmpty())
        return std::nullopt;
    if (QCoreApplication* app = QCoreApplication::instance(); app && QThread::currentThread() == app->thread()) {
        // exchange() returns the old value, so just the first such call logs, even if several
        // arrive at once.
        if (!m_warnedAboutGuiThread.exchange(true))
            qCWarning(lcMemory, "HttpEmbeddingProvider: asked on the GUI thread; answering without a vector");
        return std::nullopt;
    }
    const std::optional<QUrl> endpoint =
        m_wire == Wire::ollama ? std::optional(QUrl(m_baseURL + u"/api/embed"_s)) : openAIEmbeddingsURL(m_baseURL);
    if (!endpoint || !isRequestableURL(*endpoint))
        return std::nullopt;
    const QUrl url = *endpoint;

    // The text leaves the app: only once the keyring's secrets are known
    // (a worker may block for that), and redacted with them.
    if (!SecretRedaction::knownSecretsAreLoaded()) {
        if (std::optional<QFuture<void>> pending = SecretRedaction::knownSecretsPending())
            pending->waitForFinished();
    }
    // The vector therefore describes the redacted text, not the original wording.
    const QJsonObject body{{"model"_L1, m_model}, {"input"_L1, SecretRedaction::redacted(text)}};
    HttpRequest request = HttpRequest::postJson(url, QJsonDocument(body).toJson(QJsonDocument::Compact), m_timeLimit);
    // Without a key no Authorization header is sent.
    if (!m_apiKey.isEmpty())
        request.setCredential("Authorization", "Bearer " + m_apiKey);
    // Network objects belong to the thread that made them, so each call makes its own. The reply
    // is declared after the session and is thus destroyed before it.
    QNetworkAccessManager session;
    QEventLoop loop;
    NetworkReplyPointer reply(request.send(session));
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished will not signal again, and exec() would then wait for a
    // quit that never comes.
    if (!reply->isFinished())
        loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The status is 0 when no HTTP response arrived, which fails the range check as well.
    if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
        qCWarning(lcMemory, "HttpEmbeddingProvider: %s answered %d: %s", qUtf8Printable(url.toDisplayString()), status,
                  qUtf8Printable(reply->errorString()));
        return std::nullopt;
    }
    std::optional<QList<float>> vector = vectorFromAnswer(reply->readAll());
    if (!vector)
        qCWarning(lcMemory, "HttpEmbeddingProvider: the answer holds no embedding");
    return vector;
}
