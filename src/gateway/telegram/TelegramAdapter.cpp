/*
 * Runs a Telegram bot for the gateway, taking messages in by long polling and sending answers out
 * as Bot API calls. start() removes the webhook and detaches pollLoop(), which turns updates into
 * messages with messageOf() and passes them to detached handOver() tasks. Both directions go
 * through request(), and texts that are sent or edited pass sendFormatted() first. m_lastUpdateID
 * is the reading position, m_pendingUpdateCount the number of handlers still at work, and
 * m_pollCancel both the stop signal and the mark that a poller exists. Coroutines can outlive the
 * adapter, so those that use members after a co_await check a QPointer first.
 */
#include "gateway/telegram/TelegramAdapter.h"

#include "core/DetachedTask.h"
#include "core/HttpRequest.h"
#include "core/Logging.h"
#include "core/Saturating.h"
#include "gateway/PlatformMessageFormatter.h"
#include "providers/ProviderHttpErrors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kTelegramCallLimit = 10s;
// Five seconds longer than the 30 seconds Telegram is asked to hold an idle poll, so a quiet chat
// ends in an empty answer and not in a client timeout. Raise both together.
constexpr std::chrono::milliseconds kTelegramPollLimit = 35s;
constexpr int kTelegramLongPollSeconds = 30;

// Seconds to wait after a 429: the header, else the body's
// parameters.retry_after, else 5; kept within an hour.
double telegramRetryDelay(const HttpResponse& response)
{
    std::optional<double> seconds = platformRetryAfterHeader(response);
    if (!seconds) {
        // A body that is not JSON gives an empty object here, so seconds stays unset and
        // platformBoundedDelay() gets no value.
        const QJsonObject body = QJsonDocument::fromJson(response.body).object();
        const QJsonValue after = body.value(u"parameters"_s).toObject().value(u"retry_after"_s);
        if (after.isDouble())
            seconds = after.toDouble();
    }
    return platformBoundedDelay(seconds);
}

// The JSON value's text: integers as decimal digits, strings as they are.
std::optional<QString> telegramIDText(const QJsonValue& value)
{
    // A chat ID of 42 becomes "42". A number that exactInteger() does not accept gives no text at
    // all, so no altered ID can point at another chat.
    if (value.isDouble()) {
        const std::optional<qint64> id = exactInteger<qint64>(value);
        return id ? std::optional(QString::number(*id)) : std::nullopt;
    }
    if (value.isString())
        return value.toString();
    // A missing value, null, bool, array or object has no ID text, and messageOf() then skips the
    // update.
    return std::nullopt;
}

// A missing "ok" counts as a refusal too. Telegram also answers 400 for other bad requests, such
// as an unknown chat, so those lead to one plain resend as well.
bool telegramRefusedMarkdown(const QJsonObject& answer)
{
    return !answer.value(u"ok"_s).toBool(false) && exactInteger<int>(answer.value(u"error_code"_s)) == 400;
}

} // namespace

TelegramError TelegramError::apiError(const QString& text)
{
    return {Code::apiError, u"Telegram API error: "_s + text};
}

TelegramError TelegramError::rateLimitExhausted(const QString& method)
{
    return {Code::rateLimitExhausted, u"Telegram rate limit retries exhausted for "_s + method};
}

TelegramError TelegramError::invalidToken()
{
    return {Code::invalidToken, u"Invalid Telegram bot token"_s};
}

// The 10-second limit here belongs to the client's style, while request() names a limit for each
// call because getUpdates needs 35 seconds.
TelegramAdapter::TelegramAdapter(QString botToken, QNetworkAccessManager* session, QString apiBase)
    : m_botToken(std::move(botToken)),
      m_api(PlatformAPIStyle{.displayName = u"Telegram"_s,
                             .tokenPlace = PlatformTokenPlace::path,
                             .timeLimit = kTelegramCallLimit,
                             .retryDelay = telegramRetryDelay},
            std::move(apiBase), session)
{
}

// The detached poll loop may still be suspended at this point. Cancelling its token tells it to
// end, and its QPointer is null by the time it would look at members.
TelegramAdapter::~TelegramAdapter()
{
    if (m_pollCancel)
        m_pollCancel->cancel();
}

// The token is part of the request path, so a failure text that quotes the address would carry it.
// pollLoop() passes its failures through here before logging them.
QString TelegramAdapter::redacted(const QString& text) const
{
    return redactingSecret(text, m_botToken);
}

// Lets a replacement adapter go on where the earlier one stopped, so handled updates are not
// fetched again. The larger ID wins: with 12 here and 9 there, 12 stays. An adapter of another
// platform changes nothing.
void TelegramAdapter::continueFrom(const PlatformAdapter& earlier)
{
    if (const auto* telegram = qobject_cast<const TelegramAdapter*>(&earlier))
        m_lastUpdateID = std::max(m_lastUpdateID, telegram->m_lastUpdateID);
}

// Parameters come by value because the coroutine may be suspended long after the caller's own
// variables are gone.
QCoro::Task<QJsonObject> TelegramAdapter::request(QString method, QJsonObject parameters,
                                                  std::chrono::milliseconds timeLimit, CancelToken cancel)
{
    // For getMe the path is "/bot", the token, then "/getMe".
    QCoro::Task<HttpResponse> fetching =
        m_api.send<TelegramError>(PlatformAPICall{.path = u"/bot"_s + m_botToken + u'/' + method,
                                                  .body = parameters,
                                                  .token = m_botToken,
                                                  .what = method,
                                                  .timeLimit = timeLimit,
                                                  .cancel = cancel});
    const HttpResponse response = co_await fetching;
    // Telegram's "ok" and "error_code" tell its failures: every status is read.
    co_return platformJsonAnswer<TelegramError>(response.body);
}

// Makes at most two requests. The parameters arrive without "text", and the second answer is
// returned whatever it says, so callers must still inspect it.
QCoro::Task<QJsonObject> TelegramAdapter::sendFormatted(QString method, QJsonObject parameters, QString text)
{
    QPointer<TelegramAdapter> self(this);
    QJsonObject formatted = parameters;
    formatted.insert(u"text"_s, PlatformMessageFormatter::telegramMarkdown(text));
    formatted.insert(u"parse_mode"_s, u"Markdown"_s);
    QCoro::Task<QJsonObject> sending = request(method, formatted, kTelegramCallLimit, CancelToken());
    QJsonObject answer = co_await sending;
    // With the adapter gone there is no object left to send through, so the first answer goes back
    // even if it was a refusal.
    if (!self || !telegramRefusedMarkdown(answer))
        co_return answer;
    // Markup Telegram cannot read: the same words as plain text.
    QJsonObject plain = parameters;
    // Built from the untouched parameters, not from formatted, so no parse_mode is sent and
    // Telegram does not look for markup again.
    plain.insert(u"text"_s, text);
    QCoro::Task<QJsonObject> resending = request(method, plain, kTelegramCallLimit, CancelToken());
    QJsonObject second = co_await resending;
    co_return second;
}

// getMe only reads the bot's own account. Errors thrown by request() pass on to the caller, so
// false means that an answer came without a true "ok".
QCoro::Task<bool> TelegramAdapter::testConnection()
{
    QCoro::Task<QJsonObject> asking = request(u"getMe"_s, QJsonObject(), kTelegramCallLimit, CancelToken());
    const QJsonObject answer = co_await asking;
    const QJsonValue ok = answer.value(u"ok"_s);
    co_return ok.isBool() && ok.toBool();
}

QCoro::Task<void> TelegramAdapter::start(std::optional<QString> /*webhookURL*/, MessageHandler onMessage)
{
    QPointer<TelegramAdapter> self(this);
    // Never two pollers: a running one ends before this one starts.
    if (m_pollCancel) {
        m_pollCancel->cancel();
        m_pollCancel.reset();
    }
    m_onMessage = std::move(onMessage);
    // A throw from here leaves start() with no poller, since the earlier one was cancelled above.
    QCoro::Task<void> checking = checkCredentials(std::make_exception_ptr(TelegramError::invalidToken()), QString());
    co_await checking;
    try {
        // Telegram refuses getUpdates while a webhook is set, so it is removed before the first
        // poll. The answer is not examined; only a thrown error stops the start.
        QCoro::Task<QJsonObject> removing =
            request(u"deleteWebhook"_s, QJsonObject(), kTelegramCallLimit, CancelToken());
        co_await removing;
    } catch (...) {
        if (self)
            setStatus(PlatformAdapterStatus::error);
        throw;
    }
    // The adapter was destroyed during the wait, so no member may be touched from here on.
    if (!self)
        throw OperationCancelledError();
    setStatus(PlatformAdapterStatus::connected);
    qCInfo(lcGateway, "Telegram adapter started — polling for updates");
    // Each start has its own token, so cancelling an older loop cannot end this one. It is stored
    // before the loop is launched so that stop() can reach it from the first poll.
    const CancelToken polling = CancelToken::create();
    m_pollCancel = polling;
    runDetached(pollLoop(polling), lcGateway, u"Telegram polling"_s);
}

// Does not wait for the poll loop or for running handlers, which keep their own copy of the
// handler. m_lastUpdateID stays, so a later start() goes on from the same update.
QCoro::Task<void> TelegramAdapter::stop()
{
    if (m_pollCancel) {
        m_pollCancel->cancel();
        m_pollCancel.reset();
    }
    m_onMessage = nullptr;
    setStatus(PlatformAdapterStatus::disconnected);
    qCInfo(lcGateway, "Telegram adapter stopped");
    co_return;
}

QCoro::Task<void> TelegramAdapter::pollLoop(CancelToken cancel)
{
    QPointer<TelegramAdapter> self(this);
    std::chrono::milliseconds pause = 1s;
    while (self && !cancel.isCancelled()) {
        QJsonObject parameters{{u"timeout"_s, kTelegramLongPollSeconds},
                               {u"allowed_updates"_s, QJsonArray{u"message"_s}}};
        // Telegram treats an offset as confirmation of every earlier update: after 41 the loop
        // asks for 42, and 41 is not delivered again. Before the first known update no offset is
        // sent.
        if (m_lastUpdateID >= 1)
            parameters.insert(u"offset"_s, m_lastUpdateID + 1);
        std::optional<QJsonArray> updates;
        QString failure;
        try {
            QCoro::Task<QJsonObject> polling = request(u"getUpdates"_s, parameters, kTelegramPollLimit, cancel);
            const QJsonObject answer = co_await polling;
            if (answer.value(u"ok"_s).toBool(false) && answer.value(u"result"_s).isArray())
                updates = answer.value(u"result"_s).toArray();
            else
                failure = TelegramError::invalidResponse().message();
        } catch (const OperationCancelledError&) {
            // Cancelling is a normal end, so the status is left to whoever cancelled.
            co_return;
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        // Checked again after the wait: an answer that arrives after stop() is dropped before it
        // can change the status or the reading position.
        if (!self || cancel.isCancelled())
            co_return;
        if (updates) {
            setStatus(PlatformAdapterStatus::connected);
            pause = 1s;
            // Tested once per batch: with 100 handlers pending the whole batch is still accepted,
            // with 101 all of it is dropped.
            if (m_pendingUpdateCount > kBackpressureLimit) {
                qCCritical(lcGateway, "Telegram backpressure: %lld pending updates, dropping %lld new updates",
                           qint64(m_pendingUpdateCount), qint64(updates->size()));
                // The position still moves past the dropped updates, otherwise the next poll would
                // fetch the same ones at once. Their messages are therefore not answered.
                for (const QJsonValue& update : std::as_const(*updates)) {
                    if (const std::optional<qint64> id = exactInteger<qint64>(update.toObject().value(u"update_id"_s)))
                        m_lastUpdateID = std::max(m_lastUpdateID, *id);
                }
                continue;
            }
            // messageOf() runs even when no handler is set, because it also advances the reading
            // position.
            for (const QJsonValue& update : std::as_const(*updates)) {
                std::optional<PlatformMessage> message = messageOf(update.toObject());
                if (message && m_onMessage)
                    runDetached(handOver(std::move(*message), m_onMessage), lcGateway, u"Telegram message"_s);
            }
            continue;
        }
        qCCritical(lcGateway, "Telegram poll error: %s", qPrintable(redacted(failure)));
        setStatus(PlatformAdapterStatus::error);
        try {
            QCoro::Task<> pausing = cancellableSleep(pause, cancel);
            co_await pausing;
        } catch (const OperationCancelledError&) {
            co_return;
        }
        if (!self || cancel.isCancelled())
            co_return;
        setStatus(PlatformAdapterStatus::connecting);
        // With the default limit of 30 seconds, failures in a row wait 1, 2, 4, 8, 16 and then 30
        // seconds. One good poll sets the pause back to 1.
        pause = std::min(pause * 2, m_maxPollPause);
    }
}

// Takes the handler by value, so stop() can clear m_onMessage while an answer is still being
// written.
QCoro::Task<void> TelegramAdapter::handOver(PlatformMessage message, MessageHandler handler)
{
    QPointer<TelegramAdapter> self(this);
    ++m_pendingUpdateCount;
    try {
        QCoro::Task<void> handling = handler(std::move(message));
        co_await handling;
    } catch (const std::exception& error) {
        // The failure ends here in the log, so the count below still comes down and one bad
        // message does not use up the backpressure limit.
        qCWarning(lcGateway, "Telegram message handler failed: %s", error.what());
    }
    if (self)
        --m_pendingUpdateCount;
}

std::optional<PlatformMessage> TelegramAdapter::messageOf(const QJsonObject& update)
{
    const std::optional<qint64> updateID = exactInteger<qint64>(update.value(u"update_id"_s));
    if (!updateID)
        return std::nullopt;
    // Passed over on the next poll even when it is skipped below.
    m_lastUpdateID = std::max(m_lastUpdateID, *updateID);
    const QJsonObject message = update.value(u"message"_s).toObject();
    const QJsonValue text = message.value(u"text"_s);
    const std::optional<QString> chatID = telegramIDText(message.value(u"chat"_s).toObject().value(u"id"_s));
    const QJsonObject from = message.value(u"from"_s).toObject();
    const std::optional<QString> userID = telegramIDText(from.value(u"id"_s));
    // Photos without text, or posts without a sender, end here; their update ID has already been
    // recorded.
    if (!text.isString() || !chatID || !userID)
        return std::nullopt;
    QStringList names;
    for (const QString& key : {u"first_name"_s, u"last_name"_s}) {
        if (from.value(key).isString())
            names << from.value(key).toString();
    }
    // A first name alone gives "Ann" with no trailing space. With both names missing or blank the
    // username is used, and without that the name stays unset.
    std::optional<QString> userName = names.join(u' ').trimmed();
    if (userName->isEmpty())
        userName = from.value(u"username"_s).isString() ? std::optional(from.value(u"username"_s).toString())
                                                         : std::nullopt;
    PlatformMessage result;
    result.platform = platformID();
    result.platformUserID = *userID;
    result.platformChatID = *chatID;
    // A missing message ID becomes "0", and a missing date below becomes the start of 1970 in UTC;
    // neither rejects the message.
    result.platformMessageID = QString::number(exactInteger<qint64>(message.value(u"message_id"_s)).value_or(0));
    result.text = text.toString();
    result.timestamp = QDateTime::fromSecsSinceEpoch(exactInteger<qint64>(message.value(u"date"_s)).value_or(0), Qt::UTC);
    result.userName = userName;
    return result;
}

QCoro::Task<QString> TelegramAdapter::sendMessage(QString chatID, QString text)
{
    QCoro::Task<QJsonObject> sending =
        sendFormatted(u"sendMessage"_s, QJsonObject{{u"chat_id"_s, chatID}}, std::move(text));
    const QJsonObject answer = co_await sending;
    const std::optional<qint64> id = exactInteger<qint64>(answer.value(u"result"_s).toObject().value(u"message_id"_s));
    // A refusal has no result.message_id either, so "ok": false also ends in this error. The
    // returned decimal text is what editMessage() reads back.
    if (!id)
        throw TelegramError::invalidResponse();
    co_return QString::number(*id);
}

QCoro::Task<void> TelegramAdapter::editMessage(QString messageID, QString chatID, QString text)
{
    if (text.isEmpty())
        co_return;
    bool converted = false;
    // Text that is not a decimal number is sent as message 0.
    const qint64 id = messageID.toLongLong(&converted, 10);
    try {
        QCoro::Task<QJsonObject> editing = sendFormatted(
            u"editMessageText"_s, QJsonObject{{u"chat_id"_s, chatID}, {u"message_id"_s, converted ? id : 0}},
            std::move(text));
        co_await editing;
    } catch (...) {
        // An edit that does not land leaves the earlier text.
    }
}

// The typing sign is only a courtesy, so a failure is swallowed and cannot hold up the answer
// itself.
QCoro::Task<void> TelegramAdapter::sendTyping(QString chatID)
{
    try {
        QCoro::Task<QJsonObject> typing = request(
            u"sendChatAction"_s, QJsonObject{{u"chat_id"_s, chatID}, {u"action"_s, u"typing"_s}}, kTelegramCallLimit,
            CancelToken());
        co_await typing;
    } catch (...) {
    }
}
