/*
 * Sends messages for one phone number through the Graph API and turns webhook deliveries into
 * messages for the gateway. Outgoing calls go through request(), which attaches the access token
 * and throws a WhatsAppError when the API refuses. Incoming ones go through handleWebhook(), which
 * checks the signature before it parses anything, then through takeMessage(), which filters, drops
 * repeats and passes the rest to the handler. start() supplies that handler and stop() takes it
 * away, so deliveries reach the gateway only between the two.
 */
#include "gateway/whatsapp/WhatsAppAdapter.h"

#include "core/Crypto.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/Saturating.h"
#include "gateway/PlatformHttpCall.h"
#include "providers/ProviderHttpErrors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kWhatsAppCallLimit = 15s;

} // namespace

// The message is filled in last, so a "%1" inside it stays as it is. Code 190 with "Expired" reads
// "WhatsApp API error: 190: Expired".
WhatsAppError WhatsAppError::apiError(qint64 code, const QString& message)
{
    return {Code::apiError, u"WhatsApp API error: %1: %2"_s.arg(code).arg(message)};
}

WhatsAppError WhatsAppError::invalidToken()
{
    return {Code::invalidToken, u"Invalid WhatsApp access token or phone number ID"_s};
}

WhatsAppError WhatsAppError::rateLimitExhausted()
{
    return {Code::rateLimitExhausted, u"WhatsApp rate limit retries exhausted"_s};
}

WhatsAppError WhatsAppError::webhookVerificationFailed()
{
    return {Code::webhookVerificationFailed, u"WhatsApp webhook signature verification failed"_s};
}

WhatsAppAdapter::WhatsAppAdapter(QString accessToken, QString phoneNumberID, QString appSecret,
                                 QNetworkAccessManager* session, QString apiBase)
    : m_accessToken(std::move(accessToken)),
      m_phoneNumberID(std::move(phoneNumberID)),
      m_appSecret(std::move(appSecret)),
      m_api(PlatformAPIStyle{.displayName = u"WhatsApp"_s,
                             .tokenPlace = PlatformTokenPlace::bearer,
                             .timeLimit = kWhatsAppCallLimit},
            std::move(apiBase), session)
{
}

// Both secrets are taken out in turn: the second pass works on the result of the first.
QString WhatsAppAdapter::redacted(const QString& text) const
{
    return redactingSecret(redactingSecret(text, m_accessToken), m_appSecret);
}

// Encoding keeps the ID within one path segment: "12/3" becomes "/12%2F3" and cannot point the
// call at another path.
QString WhatsAppAdapter::phonePath() const
{
    return u"/"_s + QString::fromLatin1(QUrl::toPercentEncoding(m_phoneNumberID));
}

// MARK: Graph API

QCoro::Task<QJsonObject> WhatsAppAdapter::request(QByteArray method, QString path, std::optional<QJsonObject> body)
{
    // The coroutine keeps its own copy across the wait, so the token removed from an error text
    // below is the one this call was sent with.
    const QString token = m_accessToken;
    QCoro::Task<HttpResponse> fetching = m_api.send<WhatsAppError>(PlatformAPICall{
        .method = method, .path = path, .body = body, .token = token, .what = QString::fromLatin1(method) + u' ' + path});
    const HttpResponse response = co_await fetching;
    // Tested before the body is parsed, so a refused login is reported as such whatever the body
    // holds.
    if (response.statusCode == 401 || response.statusCode == 403)
        throw WhatsAppError::invalidToken();
    QJsonObject answer = platformJsonAnswer<WhatsAppError>(response.body);
    const QJsonObject error = answer.value(u"error"_s).toObject();
    // Only a textual error.message makes the answer an error here. Other answers go back to the
    // caller, which checks for the field it needs.
    if (error.value(u"message"_s).isString()) {
        const QJsonValue code = error.value(u"code"_s);
        // A code that is missing or not a whole number is reported as 0. The message comes from
        // the server and could quote the token, so it is redacted before it enters the exception.
        throw WhatsAppError::apiError(exactInteger<qint64>(code).value_or(0),
                                      redactingSecret(error.value(u"message"_s).toString(), token));
    }
    co_return answer;
}

// Reads the phone number's own entry; an answer without a textual id gives false. A refused token
// or an API error does not give false but throws out of request().
QCoro::Task<bool> WhatsAppAdapter::testConnection()
{
    QCoro::Task<QJsonObject> asking = request("GET", phonePath(), std::nullopt);
    const QJsonObject answer = co_await asking;
    co_return answer.value(u"id"_s).isString();
}

// Returns the ID WhatsApp gave the message. The chat ID is the recipient's number, the same value
// takeMessage() puts in platformChatID.
QCoro::Task<QString> WhatsAppAdapter::sendMessage(QString chatID, QString text)
{
    const QJsonObject body{{u"messaging_product"_s, u"whatsapp"_s},
                           {u"to"_s, chatID},
                           {u"type"_s, u"text"_s},
                           {u"text"_s, QJsonObject{{u"body"_s, text}}}};
    QCoro::Task<QJsonObject> sending = request("POST", phonePath() + u"/messages"_s, body);
    const QJsonObject answer = co_await sending;
    const QJsonArray messages = answer.value(u"messages"_s).toArray();
    // first() must not be called on an empty array; the null value used instead fails the string
    // test below and ends in invalidResponse.
    const QJsonValue id = messages.isEmpty() ? QJsonValue() : messages.first().toObject().value(u"id"_s);
    if (!id.isString())
        throw WhatsAppError::invalidResponse();
    co_return id.toString();
}

// Finishes without a call and without an error, in line with supportsMessageEditing() being false.
QCoro::Task<void> WhatsAppAdapter::editMessage(QString /*messageID*/, QString /*chatID*/, QString /*text*/)
{
    co_return;
}

QCoro::Task<void> WhatsAppAdapter::sendTyping(QString /*chatID*/)
{
    co_return;
}

// The ID is taken by value because takeMessage() moves its message away while this coroutine may
// still be waiting. It ends normally even when the call fails.
QCoro::Task<void> WhatsAppAdapter::sendReadReceipt(QString messageID)
{
    const QJsonObject body{{u"messaging_product"_s, u"whatsapp"_s}, {u"status"_s, u"read"_s},
                           {u"message_id"_s, messageID}};
    try {
        QCoro::Task<QJsonObject> marking = request("POST", phonePath() + u"/messages"_s, body);
        co_await marking;
    } catch (...) {
        // A missing read mark changes nothing for the answer.
    }
}

// MARK: Lifecycle

QCoro::Task<void> WhatsAppAdapter::start(std::optional<QString> webhookURL, MessageHandler onMessage)
{
    // Set before the credential check waits, so a delivery that comes in meanwhile already finds
    // its handler.
    m_onMessage = std::move(onMessage);
    m_webhookURL = std::move(webhookURL);
    QCoro::Task<void> checking =
        checkCredentials(std::make_exception_ptr(WhatsAppError::invalidToken()), WhatsAppError::invalidToken().message());
    co_await checking;
    // A missing URL is logged but does not end the start, since sending needs only the token and
    // the phone number ID.
    if (!m_webhookURL)
        qCCritical(lcGateway, "WhatsApp adapter started without webhook URL — incoming messages won't be received. "
                              "Enable the tunnel in settings.");
    setStatus(PlatformAdapterStatus::connected);
    qCInfo(lcGateway, "WhatsApp adapter started — webhook: %s", qPrintable(m_webhookURL.value_or(u"none"_s)));
}

// The seen message IDs are kept, so after a new start() on the same object a repeated delivery is
// still recognised.
QCoro::Task<void> WhatsAppAdapter::stop()
{
    m_onMessage = nullptr;
    m_webhookURL.reset();
    setStatus(PlatformAdapterStatus::disconnected);
    qCInfo(lcGateway, "WhatsApp adapter stopped");
    co_return;
}

// MARK: Deliveries

bool WhatsAppAdapter::signatureMatches(const QByteArray& body, const QHash<QString, QString>& headers) const
{
    // The lookup is case-sensitive, so the caller must pass header names in lower case.
    const auto header = headers.constFind(u"x-hub-signature-256"_s);
    if (header == headers.cend() || !header.value().startsWith(u"sha256="_s))
        return false;
    // The prefix "sha256=" is 7 characters long, so "sha256=ab12" leaves "ab12". toHex() writes
    // lower-case digits, and the header's digits must match them exactly.
    const QByteArray expected = header.value().mid(7).toLatin1();
    // The digest covers the body byte for byte. JSON that was parsed and written out again would
    // no longer match.
    const QByteArray actual = hmacSha256(m_appSecret.toUtf8(), body).toHex();
    // An empty digest never matches; otherwise a header of just "sha256=" would equal it.
    return !actual.isEmpty() && constantTimeEquals(expected, actual);
}

// The verdict concerns the delivery as a whole: unauthorized for a missing secret or bad
// signature, malformed for a body that is not an object with an entry array. After that it is
// accepted, even when single messages in it are skipped.
WebhookVerdict WhatsAppAdapter::handleWebhook(const QByteArray& body, const QHash<QString, QString>& headers)
{
    // Without a secret nobody could tell WhatsApp from anyone else who
    // reaches the local server.
    if (m_appSecret.isEmpty()) {
        qCCritical(lcGateway, "WhatsApp webhook refused: no app secret is set");
        return WebhookVerdict::unauthorized;
    }
    if (!signatureMatches(body, headers)) {
        qCCritical(lcGateway, "WhatsApp webhook signature verification failed");
        return WebhookVerdict::unauthorized;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return WebhookVerdict::malformed;
    const QJsonValue entries = document.object().value(u"entry"_s);
    if (!entries.isArray())
        return WebhookVerdict::malformed;
    for (const QJsonValue& entry : entries.toArray()) {
        // toObject() and toArray() give empty values for a wrong type, so an odd entry means no
        // loop passes instead of an error.
        for (const QJsonValue& change : entry.toObject().value(u"changes"_s).toArray()) {
            const QJsonValue value = change.toObject().value(u"value"_s);
            if (!value.isObject())
                continue;
            const QJsonObject fields = value.toObject();
            for (const QJsonValue& message : fields.value(u"messages"_s).toArray()) {
                // The surrounding object goes along because the sender's profile name stands
                // beside the messages, not inside them.
                if (message.isObject())
                    takeMessage(message.toObject(), fields);
            }
            for (const QJsonValue& status : fields.value(u"statuses"_s).toArray()) {
                const QJsonObject state = status.toObject();
                qCDebug(lcGateway, "WhatsApp message %s status: %s", qPrintable(state.value(u"id"_s).toString()),
                        qPrintable(state.value(u"status"_s).toString(u"unknown"_s)));
            }
        }
    }
    return WebhookVerdict::accepted;
}

void WhatsAppAdapter::takeMessage(const QJsonObject& message, const QJsonObject& value)
{
    const QJsonValue from = message.value(u"from"_s);
    const QJsonValue id = message.value(u"id"_s);
    const QJsonValue type = message.value(u"type"_s);
    if (!from.isString() || !id.isString() || !type.isString())
        return;
    const QJsonValue body = message.value(u"text"_s).toObject().value(u"body"_s);
    // These messages leave before their ID is remembered and before a read receipt is sent.
    if (type.toString() != u"text"_s || !body.isString() || body.toString().isEmpty()) {
        qCInfo(lcGateway, "WhatsApp received non-text message type: %s — skipping", qPrintable(type.toString()));
        return;
    }
    // WhatsApp delivers again what it thinks was not taken.
    if (!m_seen.firstSighting(id.toString()))
        return;
    PlatformMessage result;
    result.platform = platformID();
    // The sender serves as user and as chat, so a reply to platformChatID goes back to the person
    // who wrote.
    result.platformUserID = from.toString();
    result.platformChatID = from.toString();
    result.platformMessageID = id.toString();
    result.text = body.toString();
    // The timestamp is read as text holding seconds; when that yields no time, the current UTC
    // time stands in.
    result.timestamp =
        platformTimeFromSeconds(message.value(u"timestamp"_s).toString()).value_or(QDateTime::currentDateTimeUtc());
    // at(0) on an empty array gives an undefined value, so a delivery without contacts falls
    // through the chain and leaves userName unset.
    const QJsonValue name = value.value(u"contacts"_s).toArray().at(0).toObject().value(u"profile"_s).toObject().value(
        u"name"_s);
    if (name.isString())
        result.userName = name.toString();
    const QJsonValue quoted = message.value(u"context"_s).toObject().value(u"id"_s);
    if (quoted.isString())
        result.replyToMessageID = quoted.toString();
    // Runs on its own so the delivery's answer does not wait for it. It must come before the
    // handover, which moves result away.
    runDetached(sendReadReceipt(result.platformMessageID), lcGateway, u"WhatsApp read receipt"_s);
    if (m_onMessage)
        handOverDetached(std::move(result), m_onMessage, displayName());
}
