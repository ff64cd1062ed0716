/*
 * Connects a Slack app: Web API calls carry what goes out, and a Socket Mode WebSocket brings
 * events in. Each attempt asks Slack for a fresh socket address with the app token, opens it and
 * waits for "hello" before it reports connected. Envelopes are acknowledged first, then filtered
 * down to messages written by people, checked for repeats and handed over detached. When the
 * socket ends, a single timer arms the next attempt unless the adapter was stopped. The run
 * number, raised at every start and stop, makes an attempt that outlived its run give up.
 */
#include "gateway/slack/SlackAdapter.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "gateway/PlatformAPIAddress.h"
#include "gateway/PlatformHttpCall.h"
#include "providers/ProviderHttpErrors.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kSlackCallLimit = 15s;
// Caps the doubling wait after failed address requests: with a pause of one second, 1, 2, 4, 8, 16
// and then 30 seconds.
constexpr int kSlackLongestPauseFactor = 30;

} // namespace

SlackError SlackError::apiError(const QString& text)
{
    return {Code::apiError, u"Slack API error: "_s + text};
}

SlackError SlackError::rateLimitExhausted(const QString& method)
{
    // The text names the Web API method, so the log shows which call ran out of retries.
    return {Code::rateLimitExhausted, u"Slack rate limit retries exhausted for "_s + method};
}

SlackError SlackError::invalidToken()
{
    return {Code::invalidToken, u"Invalid Slack token"_s};
}

SlackAdapter::SlackAdapter(QString botToken, QString appToken, QNetworkAccessManager* session, QString apiBase)
    : m_botToken(std::move(botToken)),
      m_appToken(std::move(appToken)),
      m_api(PlatformAPIStyle{.displayName = u"Slack"_s,
                             .tokenPlace = PlatformTokenPlace::bearer,
                             .timeLimit = kSlackCallLimit,
                             .contentType = "application/json; charset=utf-8"},
            std::move(apiBase), session)
{
    m_retry.setSingleShot(true);
    // start() leaves this timer running, so one from an earlier run may fire during the credential
    // check; m_running is false then and it does nothing.
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (!m_running)
            return;
        setStatus(PlatformAdapterStatus::connecting);
        runDetached(attempt(m_run), lcGateway, u"Slack connection"_s);
    });
    connect(&m_socket, &PlatformSocket::opened, this, [] { qCInfo(lcGateway, "Slack Socket Mode WebSocket opened"); });
    connect(&m_socket, &PlatformSocket::textReceived, this, &SlackAdapter::handleEnvelope);
    connect(&m_socket, &PlatformSocket::ended, this, &SlackAdapter::socketEnded);
}

SlackAdapter::~SlackAdapter() = default;

QString SlackAdapter::redacted(const QString& text) const
{
    // Both tokens are removed, since the text may come from a call made with either of them.
    return redactingSecret(redactingSecret(text, m_botToken), m_appToken);
}

QString SlackAdapter::stripLeadingMention(const QString& text)
{
    // Text without a leading mention, or with one that is never closed, is returned as it stands,
    // untrimmed.
    if (!text.startsWith(u"<@"_s))
        return text;
    const qsizetype end = text.indexOf(u'>');
    if (end < 0)
        return text;
    // For "<@U1> hi" the bracket is at 4, the rest is " hi", and from = 1 with to = 3 leaves "hi".
    // Only spaces and tabs are trimmed; line breaks stay.
    QString rest = text.mid(end + 1);
    qsizetype from = 0;
    qsizetype to = rest.size();
    while (from < to && (rest.at(from) == u' ' || rest.at(from) == u'\t'))
        ++from;
    while (to > from && (rest.at(to - 1) == u' ' || rest.at(to - 1) == u'\t'))
        --to;
    return rest.mid(from, to - from);
}

// MARK: Web API

QCoro::Task<QJsonObject> SlackAdapter::call(QString method, QJsonObject parameters, bool withBotToken)
{
    // The bot token serves the calls that act in a chat; the app token is the one Slack accepts
    // for opening a Socket Mode connection. Parameters are held by value, so they last while the
    // call waits.
    QCoro::Task<HttpResponse> fetching =
        m_api.send<SlackError>(PlatformAPICall{.path = u"/api/"_s + QString::fromLatin1(QUrl::toPercentEncoding(method)),
                                               .body = parameters,
                                               .token = withBotToken ? m_botToken : m_appToken,
                                               .what = method});
    const HttpResponse response = co_await fetching;
    co_return platformJsonAnswer<SlackError>(response.body);
}

QCoro::Task<bool> SlackAdapter::testConnection()
{
    QCoro::Task<QJsonObject> asking = call(u"auth.test"_s, QJsonObject(), true);
    const QJsonObject answer = co_await asking;
    // A missing or non-boolean "ok" counts as false.
    co_return answer.value(u"ok"_s).toBool(false);
}

QCoro::Task<QString> SlackAdapter::sendMessage(QString chatID, QString text)
{
    QCoro::Task<QJsonObject> posting =
        call(u"chat.postMessage"_s, QJsonObject{{u"channel"_s, chatID}, {u"text"_s, text}}, true);
    const QJsonObject answer = co_await posting;
    // Slack identifies a message by its "ts" within a channel, so this string is the message id
    // that editMessage() later passes back.
    const QJsonValue ts = answer.value(u"ts"_s);
    if (!ts.isString())
        throw SlackError::invalidResponse();
    co_return ts.toString();
}

QCoro::Task<void> SlackAdapter::editMessage(QString messageID, QString chatID, QString text)
{
    // An edit never throws to its caller: empty text ends here and a failed call is swallowed
    // below.
    if (text.isEmpty())
        co_return;
    try {
        QCoro::Task<QJsonObject> updating = call(
            u"chat.update"_s, QJsonObject{{u"channel"_s, chatID}, {u"ts"_s, messageID}, {u"text"_s, text}}, true);
        co_await updating;
    } catch (...) {
        // An edit that does not land leaves the earlier text.
    }
}

QCoro::Task<void> SlackAdapter::sendTyping(QString /*chatID*/)
{
    // Makes no request, so callers can use every adapter alike.
    co_return;
}

// MARK: Lifecycle

QCoro::Task<void> SlackAdapter::start(std::optional<QString> /*webhookURL*/, MessageHandler onMessage)
{
    // Cleared before the credential check, so envelopes and socket ends of an earlier run are
    // ignored meanwhile. The new run number voids that run's pending attempts.
    m_running = false;
    ++m_run;
    m_onMessage = std::move(onMessage);
    QCoro::Task<void> checking =
        checkCredentials(std::make_exception_ptr(SlackError::invalidToken()), SlackError::invalidToken().message());
    co_await checking;
    // Reached only when the check did not throw. It has to be set before attempt() runs, which
    // gives up when it is false.
    m_running = true;
    m_addressPause = m_retryPause;
    qCInfo(lcGateway, "Slack adapter started — Socket Mode WebSocket");
    runDetached(attempt(m_run), lcGateway, u"Slack connection"_s);
}

QCoro::Task<void> SlackAdapter::stop()
{
    // Comes before the close, because socketEnded() would otherwise arm a retry for a connection
    // that was ended on purpose.
    m_running = false;
    ++m_run;
    m_retry.stop();
    m_socket.close(QWebSocketProtocol::CloseCodeGoingAway);
    m_onMessage = nullptr;
    setStatus(PlatformAdapterStatus::disconnected);
    qCInfo(lcGateway, "Slack adapter stopped");
    co_return;
}

QCoro::Task<void> SlackAdapter::attempt(quint64 run)
{
    // The adapter may be destroyed while the address request waits; this pointer shows it
    // afterwards without touching a member.
    QPointer<SlackAdapter> self(this);
    QString failure;
    QString address;
    try {
        QCoro::Task<QJsonObject> opening = call(u"apps.connections.open"_s, QJsonObject(), false);
        const QJsonObject answer = co_await opening;
        // Slack reports refusals in the body with "ok" false and an "error" word, so both the flag
        // and the address are required. Without an error word the text ends in "no url returned".
        if (answer.value(u"ok"_s).toBool(false) && answer.value(u"url"_s).isString()) {
            address = answer.value(u"url"_s).toString();
        } else {
            const QJsonValue error = answer.value(u"error"_s);
            failure = SlackError::apiError(u"apps.connections.open: "_s
                                           + (error.isString() ? error.toString() : u"no url returned"_s))
                          .message();
        }
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    // self must be tested first, as the other tests read members. An outdated attempt leaves
    // status, timer and socket to the current run.
    if (!self || run != m_run || !m_running)
        co_return;
    if (!failure.isEmpty()) {
        // This retry uses the current pause; the doubled one waits for the next failure, and an
        // address that arrives sets it back.
        const std::chrono::milliseconds pause = m_addressPause;
        m_addressPause = std::min(m_addressPause * 2, m_retryPause * kSlackLongestPauseFactor);
        retryAfter(pause, failure);
        co_return;
    }
    m_addressPause = m_retryPause;
    const QUrl url(address);
    if (!url.isValid() || !isAllowedPlatformSocketAddress(url)) {
        retryAfter(m_retryPause, SlackError::invalidResponse().message());
        co_return;
    }
    // Cleared for the new socket, so that its end counts as a failure unless Slack asks for a
    // reconnect again.
    m_reconnecting = false;
    m_socket.open(url);
}

void SlackAdapter::retryAfter(std::chrono::milliseconds delay, const QString& failure)
{
    // Empty text stands for a planned reconnect and keeps the status at connecting; anything else
    // is logged without the tokens and shown as an error.
    if (failure.isEmpty()) {
        setStatus(PlatformAdapterStatus::connecting);
    } else {
        qCCritical(lcGateway, "Slack connection error: %s", qPrintable(redacted(failure)));
        setStatus(PlatformAdapterStatus::error);
    }
    // Restarts the timer if it is already running, so no more than one attempt is pending on it.
    m_retry.start(delay);
}

void SlackAdapter::socketEnded(int closeCode, const QString& reason)
{
    if (!m_running)
        return;
    // Slack asked for this close, so it is not reported as an error.
    if (m_reconnecting) {
        retryAfter(m_retryPause, QString());
        return;
    }
    // Code 1006 with the reason "reset" becomes "Socket Mode connection closed (code 1006):
    // reset".
    QString failure = u"Socket Mode connection closed (code %1)"_s.arg(closeCode);
    if (!reason.isEmpty())
        failure += u": "_s + reason;
    retryAfter(m_retryPause, failure);
}

// MARK: Envelopes

void SlackAdapter::handleEnvelope(const QString& text)
{
    if (!m_running)
        return;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject envelope = document.object();
    const QJsonValue type = envelope.value(u"type"_s);
    if (!type.isString())
        return;
    const QString kind = type.toString();
    if (kind == u"hello"_s) {
        // An open socket is not enough: Slack sends "hello" once it is ready to deliver events.
        setStatus(PlatformAdapterStatus::connected);
        return;
    }
    if (kind == u"disconnect"_s) {
        qCInfo(lcGateway, "Slack server requested reconnect");
        // Set before the close, since socketEnded() reads it to tell this from a failure. The
        // retry then fetches a new address.
        m_reconnecting = true;
        m_socket.close(QWebSocketProtocol::CloseCodeGoingAway);
        return;
    }
    if (kind != u"events_api"_s && kind != u"slash_commands"_s && kind != u"interactive"_s)
        return;
    // Acknowledged before anything else, so Slack does not send it again
    // while the agent answers.
    const QJsonValue envelopeID = envelope.value(u"envelope_id"_s);
    // Sending the envelope's id back is the whole acknowledgement.
    if (envelopeID.isString())
        m_socket.send(QJsonDocument(QJsonObject{{u"envelope_id"_s, envelopeID}}).toJson(QJsonDocument::Compact));
    // Slash commands and interactive payloads are acknowledged but go no further; only events can
    // carry a message.
    if (kind != u"events_api"_s)
        return;
    const QJsonValue event = envelope.value(u"payload"_s).toObject().value(u"event"_s);
    if (event.isObject())
        handleEvent(event.toObject());
}

void SlackAdapter::handleEvent(const QJsonObject& event)
{
    const QString type = event.value(u"type"_s).toString();
    if (type != u"message"_s && type != u"app_mention"_s)
        return;
    // A "bot_id" marks posts by bots, the adapter's own replies among them, which must not be
    // answered. A subtype marks things such as edits, deletions and joins.
    if (event.contains(u"bot_id"_s) || event.value(u"subtype"_s).isString())
        return;
    const QJsonValue text = event.value(u"text"_s);
    if (!text.isString() || text.toString().isEmpty())
        return;
    const QJsonValue user = event.value(u"user"_s);
    const QJsonValue channel = event.value(u"channel"_s);
    const QJsonValue ts = event.value(u"ts"_s);
    if (!user.isString() || !channel.isString() || !ts.isString())
        return;
    // A mention in a channel comes as "message" and as "app_mention", with
    // one "ts": it is answered once.
    if (!m_seen.firstSighting(channel.toString() + u':' + ts.toString()))
        return;
    PlatformMessage message;
    message.platform = platformID();
    message.platformUserID = user.toString();
    message.platformChatID = channel.toString();
    message.platformMessageID = ts.toString();
    message.text = stripLeadingMention(text.toString());
    // "ts" doubles as the time in seconds; when it cannot be read as one, the time of arrival is
    // used.
    message.timestamp = platformTimeFromSeconds(ts.toString()).value_or(QDateTime::currentDateTimeUtc());
    // The user id also serves as the name, so no extra call is made to look one up.
    message.userName = user.toString();
    if (!m_onMessage)
        return;
    // Detached, so later envelopes are read and acknowledged while the agent is still answering.
    handOverDetached(std::move(message), m_onMessage, displayName());
}
