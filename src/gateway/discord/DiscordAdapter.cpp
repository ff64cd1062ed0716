/*
 * Connects a Discord bot: outgoing messages go as REST calls, incoming ones arrive as frames on
 * the Gateway socket. An attempt finds the socket address and opens it, HELLO starts the heartbeat
 * and the login, and each accepted message is handed over detached from the reading. Whatever ends
 * the socket comes back through socketEnded(), which either stops for good or arms the retry timer
 * for the next attempt. The session id, resume address and last sequence outlive a socket, so the
 * next one can continue the session. The run number, raised at every start and stop, lets late
 * coroutines and timers see that their run is over.
 */
#include "gateway/discord/DiscordAdapter.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/Saturating.h"
#include "gateway/PlatformAPIAddress.h"
#include "gateway/PlatformHttpCall.h"
#include "providers/ProviderHttpErrors.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QRegularExpression>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kDiscordCallLimit = 15s;
// The wait for a gateway address doubles up to this many times the retry pause. With a pause of
// one second the waits are 1, 2, 4, 8, 16, 30 and then 30 seconds again.
constexpr int kDiscordLongestPauseFactor = 30;

// Heartbeat goes both ways: the adapter sends it on its timer, and Discord may send it to ask for
// a beat at once.
enum DiscordOpcode { dispatch = 0, heartbeat = 1, identify = 2, resume = 6, reconnect = 7, invalidSession = 9,
                     hello = 10, heartbeatAck = 11 };

// Our own close when we mean to resume: any code but 1000 and 1001
// keeps the session on Discord's side. An application code lies outside
// the close-code enumeration's range, so it stays an integer.
constexpr int kResumableClose = 4000;

// Gives nothing both for an absent header and for one that is not a number, so the caller needs a
// single check.
std::optional<double> discordNumber(const std::optional<QByteArray>& header)
{
    if (!header)
        return std::nullopt;
    bool ok = false;
    const double value = header->trimmed().toDouble(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

QString discordCloseText(int code)
{
    switch (code) {
    case 4004:
        return u"the bot token was refused (close code 4004)"_s;
    case 4010:
        return u"the shard is invalid (close code 4010)"_s;
    case 4011:
        return u"the bot needs sharding (close code 4011)"_s;
    case 4012:
        return u"the API version is invalid (close code 4012)"_s;
    case 4013:
        return u"the intents are invalid (close code 4013)"_s;
    case 4014:
        return u"the bot may not use the intents it asks for; enable them in the developer portal (close code "
               u"4014)"_s;
    // Also reached with code 0, which the socket reports when the peer gave no close code.
    default:
        return u"the connection closed (close code %1)"_s.arg(code);
    }
}

} // namespace

DiscordError DiscordError::apiError(qint64 code, const QString& message)
{
    // The message is filled in last, so a "%1" inside Discord's own text is not taken for a
    // placeholder. Code 50001 with "Missing Access" reads "Discord API error: 50001: Missing
    // Access".
    return {Code::apiError, u"Discord API error: %1: %2"_s.arg(code).arg(message)};
}

DiscordError DiscordError::gatewayError(const QString& text)
{
    return {Code::gatewayError, u"Discord Gateway error: "_s + text};
}

DiscordError DiscordError::invalidToken()
{
    return {Code::invalidToken, u"Invalid Discord bot token"_s};
}

DiscordError DiscordError::rateLimitExhausted()
{
    return {Code::rateLimitExhausted, u"Discord rate limit retries exhausted"_s};
}

DiscordError DiscordError::invalidID()
{
    return {Code::invalidID, u"Not a Discord id: ids are decimal numbers"_s};
}

DiscordAdapter::DiscordAdapter(QString botToken, QNetworkAccessManager* session, QString apiBase)
    : m_botToken(std::move(botToken)),
      m_api(PlatformAPIStyle{.displayName = u"Discord"_s,
                             .tokenPlace = PlatformTokenPlace::bot,
                             .timeLimit = kDiscordCallLimit,
                             .userAgent = "DiscordBot (Tovimble, 1.0)"},
            std::move(apiBase), session)
{
    // Single shot, because heartbeatDue() arms the next beat itself after a successful send; a
    // missed acknowledgement thus ends the chain.
    m_heartbeat.setSingleShot(true);
    m_retry.setSingleShot(true);
    connect(&m_heartbeat, &QTimer::timeout, this, &DiscordAdapter::heartbeatDue);
    // start() does not stop this timer, so one armed by an earlier run can fire while the
    // credentials are still being checked. The m_running test makes that harmless to the new run.
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (!m_running)
            return;
        setStatus(PlatformAdapterStatus::connecting);
        beginAttempt();
    });
    // Nothing is sent on opening: Discord speaks first with HELLO, and the login is the answer to
    // it.
    connect(&m_socket, &PlatformSocket::opened, this, [] { qCInfo(lcGateway, "Discord Gateway WebSocket opened"); });
    connect(&m_socket, &PlatformSocket::textReceived, this, &DiscordAdapter::handleFrame);
    connect(&m_socket, &PlatformSocket::ended, this, &DiscordAdapter::socketEnded);
}

DiscordAdapter::~DiscordAdapter() = default;

bool DiscordAdapter::isSnowflake(const QString& id)
{
    static const QRegularExpression digits(u"^[0-9]{1,20}$"_s);
    return digits.match(id).hasMatch();
}

bool DiscordAdapter::isFatalCloseCode(int code)
{
    // 4004 and 4010 to 4014 are final. Others, such as 4000 or 4009, lead to another attempt.
    return code == 4004 || (code >= 4010 && code <= 4014);
}

QString DiscordAdapter::redacted(const QString& text) const
{
    return redactingSecret(text, m_botToken);
}

// MARK: REST

QCoro::Task<QJsonObject> DiscordAdapter::request(QByteArray method, QString path, std::optional<QJsonObject> body)
{
    // Only locals past this point: the adapter may go while a call waits.
    const QString token = m_botToken;
    // The call gets the local copy of the token, and the same copy serves for redaction after the
    // wait, when m_botToken may no longer exist.
    QCoro::Task<HttpResponse> fetching = m_api.send<DiscordError>(PlatformAPICall{
        .method = method, .path = path, .body = body, .token = token, .what = QString::fromLatin1(method) + u' ' + path});
    const HttpResponse response = co_await fetching;
    // The bucket is empty: the next call waits until it fills again.
    const std::optional<QByteArray> remaining = response.header("X-RateLimit-Remaining");
    // toLongLong() returns 0 for unreadable text too; the flag tells a real "0" from a header that
    // is not a number.
    bool isInteger = false;
    if (remaining && remaining->trimmed().toLongLong(&isInteger) == 0 && isInteger) {
        const std::optional<double> resetAfter = discordNumber(response.header("X-RateLimit-Reset-After"));
        if (resetAfter && *resetAfter > 0 && *resetAfter <= 3600) {
            qCInfo(lcGateway, "Discord rate limit bucket exhausted — preemptive wait %fs", *resetAfter);
            // The pause comes before the answer is returned, so a caller that awaits its calls one
            // after another is held back by it.
            QCoro::Task<> pausing = cancellableSleep(std::chrono::milliseconds(qint64(*resetAfter * 1000)), CancelToken());
            co_await pausing;
        }
    }
    // 204 means success without a body, which would otherwise fail as unreadable JSON below.
    if (response.statusCode == 204)
        co_return QJsonObject();
    std::optional<QJsonObject> answer = platformJsonObject(response.body);
    if (!answer) {
        // A 401 whose body is not a JSON object still counts as a refused token, so that attempt()
        // stops and does not retry.
        if (response.statusCode == 401)
            throw DiscordError::invalidToken();
        throw DiscordError::invalidResponse();
    }
    const QJsonValue code = answer->value(u"code"_s);
    const QJsonValue message = answer->value(u"message"_s);
    // An integer "code" beside a string "message" marks an error object, whatever the HTTP status.
    // Ordinary answers, such as a posted message, lack that pair and pass through.
    if (const std::optional<qint64> number = exactInteger<qint64>(code); number && message.isString()) {
        // Discord reports a refused token as status 401 with code 0; other codes under 401 stay
        // API errors.
        if (response.statusCode == 401 && *number == 0)
            throw DiscordError::invalidToken();
        throw DiscordError::apiError(*number, redactingSecret(message.toString(), token));
    }
    co_return std::move(*answer);
}

namespace {

// "/channels/<id>" and what follows, each id checked and encoded.
QString discordChannelPath(const QString& channelID, const QStringList& rest)
{
    // Throws before a request is built, so a malformed id never becomes part of a path.
    if (!DiscordAdapter::isSnowflake(channelID))
        throw DiscordError::invalidID();
    QString path = u"/channels/"_s + QString::fromLatin1(QUrl::toPercentEncoding(channelID));
    for (const QString& segment : rest)
        path += u'/' + QString::fromLatin1(QUrl::toPercentEncoding(segment));
    return path;
}

} // namespace

QCoro::Task<bool> DiscordAdapter::testConnection()
{
    QCoro::Task<QJsonObject> asking = request("GET", u"/users/@me"_s, std::nullopt);
    const QJsonObject answer = co_await asking;
    // A failed call throws and does not return false; false means an answer came back without a
    // string id.
    co_return answer.value(u"id"_s).isString();
}

QCoro::Task<QString> DiscordAdapter::sendMessage(QString chatID, QString text)
{
    // The path is built inside the coroutine, so a bad chat id reaches the caller as invalidID
    // through the awaited task.
    const QString path = discordChannelPath(chatID, {u"messages"_s});
    QCoro::Task<QJsonObject> sending = request("POST", path, QJsonObject{{u"content"_s, text}});
    const QJsonObject answer = co_await sending;
    const QJsonValue id = answer.value(u"id"_s);
    // The id is what a later editMessage() needs, so an answer without one is an error even though
    // the call itself succeeded.
    if (!id.isString())
        throw DiscordError::invalidResponse();
    co_return id.toString();
}

QCoro::Task<void> DiscordAdapter::editMessage(QString messageID, QString chatID, QString text)
{
    // Empty text and malformed ids end quietly here, in line with the catch below: an edit never
    // throws to its caller.
    if (text.isEmpty() || !isSnowflake(messageID) || !isSnowflake(chatID))
        co_return;
    try {
        const QString path = discordChannelPath(chatID, {u"messages"_s, messageID});
        QCoro::Task<QJsonObject> editing = request("PATCH", path, QJsonObject{{u"content"_s, text}});
        co_await editing;
    } catch (...) {
        // An edit that does not land leaves the earlier text.
    }
}

QCoro::Task<void> DiscordAdapter::sendTyping(QString chatID)
{
    if (!isSnowflake(chatID))
        co_return;
    // The typing sign is a courtesy; its failure must not disturb the reply that follows, so
    // errors are swallowed.
    try {
        const QString path = discordChannelPath(chatID, {u"typing"_s});
        QCoro::Task<QJsonObject> typing = request("POST", path, std::nullopt);
        co_await typing;
    } catch (...) {
    }
}

// MARK: Lifecycle

QCoro::Task<void> DiscordAdapter::start(std::optional<QString> /*webhookURL*/, MessageHandler onMessage)
{
    // Cleared before the credential check, so frames, timers and socket ends of an earlier run are
    // ignored while it waits. Raising m_run makes that run's pending attempts give up.
    m_running = false;
    ++m_run;
    m_onMessage = std::move(onMessage);
    QCoro::Task<void> checking =
        checkCredentials(std::make_exception_ptr(DiscordError::invalidToken()), DiscordError::invalidToken().message());
    co_await checking;
    // Set only after the check has passed: if it throws, the adapter stays stopped and no attempt
    // begins. It must precede beginAttempt(), since attempt() gives up when it is false.
    m_running = true;
    m_addressPause = m_retryPause;
    qCInfo(lcGateway, "Discord adapter started — Gateway WebSocket");
    beginAttempt();
}

QCoro::Task<void> DiscordAdapter::stop()
{
    // Must come before the socket is closed: socketEnded() would otherwise take the close for a
    // lost connection and arm a retry.
    m_running = false;
    ++m_run;
    m_heartbeat.stop();
    m_retry.stop();
    m_socket.close(QWebSocketProtocol::CloseCodeGoingAway);
    m_onMessage = nullptr;
    // The next start then asks for an address again and logs in with IDENTIFY.
    clearSession();
    setStatus(PlatformAdapterStatus::disconnected);
    qCInfo(lcGateway, "Discord adapter stopped");
    co_return;
}

void DiscordAdapter::clearSession()
{
    // The three values belong to one session and are dropped together. The id and address choose
    // where attempt() connects, the id and sequence choose RESUME over IDENTIFY.
    m_sessionID.reset();
    m_resumeGatewayURL.reset();
    m_lastSequence.reset();
}

void DiscordAdapter::beginAttempt()
{
    runDetached(attempt(m_run), lcGateway, u"Discord connection"_s);
}

QCoro::Task<void> DiscordAdapter::attempt(quint64 run)
{
    // The adapter may be destroyed or restarted during the address request. This pointer and the
    // run number passed by value are what tell the coroutine so afterwards.
    QPointer<DiscordAdapter> self(this);
    QString address;
    // With a session to continue, the address from READY is used directly and no REST request is
    // made.
    if (m_resumeGatewayURL && m_sessionID) {
        address = *m_resumeGatewayURL;
    } else {
        QString failure;
        try {
            QCoro::Task<QJsonObject> asking = request("GET", u"/gateway/bot"_s, std::nullopt);
            const QJsonObject answer = co_await asking;
            if (answer.value(u"url"_s).isString())
                address = answer.value(u"url"_s).toString();
            else
                failure = DiscordError::gatewayError(u"No gateway URL returned"_s).message();
        } catch (const DiscordError& error) {
            // A refused token will not start working by asking again.
            if (self && run == m_run && error.code() == DiscordErrorCode::invalidToken) {
                // Leaving m_running true would let later events carry on a run that has ended; no
                // retry is armed here either.
                m_running = false;
                setStatus(PlatformAdapterStatus::error, error.message());
                qCCritical(lcGateway, "Discord connection error: %s", qPrintable(error.message()));
                co_return;
            }
            failure = error.message();
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        // self is tested first because the other two tests read members. A run that was stopped or
        // replaced must neither open a socket nor touch the status.
        if (!self || run != m_run || !m_running)
            co_return;
        if (!failure.isEmpty()) {
            const std::chrono::milliseconds pause = m_addressPause;
            // The current pause is used for this retry and the doubled one kept for the next
            // failure.
            m_addressPause = std::min(m_addressPause * 2, m_retryPause * kDiscordLongestPauseFactor);
            retryAfter(pause, failure);
            co_return;
        }
    }
    // An address was found, so the next failure to get one starts again at the shortest pause.
    m_addressPause = m_retryPause;
    const QUrl url(address + u"?v=10&encoding=json"_s);
    if (!url.isValid() || !isAllowedPlatformSocketAddress(url)) {
        retryAfter(m_retryPause, DiscordError::gatewayError(u"Invalid gateway URL"_s).message());
        co_return;
    }
    // Both flags describe the previous socket. A stale m_reconnecting would pass a real failure
    // off as a planned close, and a stale m_awaitingAck would condemn the new connection at its
    // first beat.
    m_reconnecting = false;
    m_awaitingAck = false;
    m_socket.open(url);
}

void DiscordAdapter::retryAfter(std::chrono::milliseconds delay, const QString& failure)
{
    // No beat may fall due between two sockets. An empty failure means a planned reconnect, shown
    // as connecting; any other text is logged with the token removed and shown as an error.
    m_heartbeat.stop();
    if (failure.isEmpty()) {
        setStatus(PlatformAdapterStatus::connecting);
    } else {
        qCCritical(lcGateway, "Discord connection error: %s", qPrintable(redacted(failure)));
        setStatus(PlatformAdapterStatus::error);
    }
    // Starting a timer that is already running restarts it, so two reasons to retry still yield
    // one attempt.
    m_retry.start(delay);
}

void DiscordAdapter::socketEnded(int closeCode, const QString& reason)
{
    // Stopped even when the adapter is not running, since there is no socket left to beat on.
    m_heartbeat.stop();
    if (!m_running)
        return;
    if (isFatalCloseCode(closeCode)) {
        // Connecting again would be refused the same way: stop and say why.
        m_running = false;
        clearSession();
        const QString why = DiscordError::gatewayError(discordCloseText(closeCode)).message();
        qCCritical(lcGateway, "Discord connection error: %s — not reconnecting", qPrintable(why));
        setStatus(PlatformAdapterStatus::error, why);
        return;
    }
    // The adapter closed the socket itself, so this is no failure: the empty text keeps the status
    // at connecting.
    if (m_reconnecting) {
        retryAfter(m_retryPause, QString());
        return;
    }
    // Close code 4000 with the reason "Unknown error" becomes "the connection closed (close code
    // 4000): Unknown error".
    QString failure = discordCloseText(closeCode);
    if (!reason.isEmpty())
        failure += u": "_s + reason;
    retryAfter(m_retryPause, DiscordError::gatewayError(failure).message());
}

void DiscordAdapter::reconnectSoon(bool resumable)
{
    // Set before the close, because socketEnded() reads it. This method only closes; the retry is
    // armed when ended() arrives.
    m_reconnecting = true;
    m_heartbeat.stop();
    m_socket.close(resumable ? kResumableClose : int(QWebSocketProtocol::CloseCodeGoingAway));
}

// MARK: Frames

bool DiscordAdapter::sendFrame(int op, const QJsonValue& data)
{
    const QJsonObject frame{{u"op"_s, op}, {u"d"_s, data}};
    return m_socket.send(QJsonDocument(frame).toJson(QJsonDocument::Compact));
}

bool DiscordAdapter::sendHeartbeat()
{
    // Discord expects the last sequence received, or null when no numbered frame has come yet.
    const QJsonValue sequence = m_lastSequence ? QJsonValue(*m_lastSequence) : QJsonValue(QJsonValue::Null);
    // Stays set until an acknowledgement, a HELLO or a new attempt clears it. If it is still set
    // when the next beat falls due, the connection is given up.
    m_awaitingAck = true;
    return sendFrame(heartbeat, sequence);
}

void DiscordAdapter::heartbeatDue()
{
    if (!m_running)
        return;
    if (m_awaitingAck) {
        // No answer to the last heartbeat: the connection is dead even if
        // the socket still looks open.
        qCCritical(lcGateway, "Discord heartbeat not acknowledged — reconnecting");
        // Resumable, so the events missed on the dead connection can be replayed.
        reconnectSoon(true);
        return;
    }
    if (!sendHeartbeat()) {
        qCCritical(lcGateway, "Discord heartbeat send failed: %s", "the socket is not open");
        return;
    }
    m_heartbeat.start(m_heartbeatIntervalMs);
}

void DiscordAdapter::handleFrame(const QString& text)
{
    if (!m_running)
        return;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject frame = document.object();
    const QJsonValue opValue = frame.value(u"op"_s);
    // A missing or non-integer opcode becomes -1, which no case matches, so the frame is ignored.
    const int op = exactInteger<int>(opValue).value_or(-1);
    // Stored before the event is handled and for events the adapter ignores too, since RESUME must
    // name the last one received. Frames with a null "s" leave the number alone.
    if (const std::optional<qint64> sequence = exactInteger<qint64>(frame.value(u"s"_s)))
        m_lastSequence = *sequence;
    const QJsonValue data = frame.value(u"d"_s);
    switch (op) {
    case dispatch:
        if (data.isObject())
            handleDispatch(frame.value(u"t"_s).toString(), data.toObject());
        break;
    case heartbeat:
        // An extra beat on request; the timer keeps its own schedule.
        sendHeartbeat();
        break;
    case hello: {
        const std::optional<int> interval = exactInteger<int>(data.toObject().value(u"heartbeat_interval"_s));
        // A missing, zero or negative interval keeps the one in use, at first the default.
        if (interval && *interval > 0)
            m_heartbeatIntervalMs = *interval;
        m_awaitingAck = false;
        // The first beat at a random point of the first interval, so many
        // clients do not beat at once.
        m_heartbeat.start(int(QRandomGenerator::global()->generateDouble() * m_heartbeatIntervalMs));
        // Both parts are needed for RESUME. After clearSession(), or on the very first connection,
        // this falls to IDENTIFY, which begins a new session.
        if (m_sessionID && m_lastSequence) {
            sendFrame(resume, QJsonObject{{u"token"_s, m_botToken},
                                          {u"session_id"_s, *m_sessionID},
                                          {u"seq"_s, *m_lastSequence}});
            qCInfo(lcGateway, "Discord sent RESUME for session %s, seq %lld", qPrintable(*m_sessionID),
                   qint64(*m_lastSequence));
        } else {
            const QJsonObject properties{{u"os"_s, u"linux"_s}, {u"browser"_s, u"Tovimble"_s},
                                         {u"device"_s, u"Tovimble"_s}};
            sendFrame(identify, QJsonObject{{u"token"_s, m_botToken},
                                            {u"intents"_s, kGatewayIntents},
                                            {u"properties"_s, properties}});
        }
        break;
    }
    case heartbeatAck:
        m_awaitingAck = false;
        break;
    case invalidSession: {
        // Only a literal true keeps the session. For anything else it is forgotten, so the next
        // HELLO is answered with IDENTIFY.
        const bool resumable = data.isBool() && data.toBool();
        if (!resumable)
            clearSession();
        qCInfo(lcGateway, "Discord invalid session (resumable: %d)", int(resumable));
        m_heartbeat.stop();
        // Discord asks for a pause of one to five seconds before the next
        // IDENTIFY or RESUME.
        const qint64 pause = m_retryPause.count()
            + qint64(QRandomGenerator::global()->generateDouble() * 4 * double(m_retryPause.count()));
        // Captured so that a stop, or a stop and new start, during the pause leaves the new run's
        // socket alone.
        const quint64 run = m_run;
        QTimer::singleShot(pause, this, [this, run, resumable] {
            if (run == m_run && m_running)
                reconnectSoon(resumable);
        });
        break;
    }
    case reconnect:
        qCInfo(lcGateway, "Discord Gateway requested reconnect (opcode 7)");
        // The session stays valid, so it is kept and resumed on the next socket.
        reconnectSoon(true);
        break;
    default:
        break;
    }
}

void DiscordAdapter::handleDispatch(const QString& event, const QJsonObject& data)
{
    // READY answers IDENTIFY and RESUMED answers RESUME. The status turns to connected here and
    // not when the socket opens, because only now is the login accepted.
    if (event == u"READY"_s) {
        if (data.value(u"session_id"_s).isString())
            m_sessionID = data.value(u"session_id"_s).toString();
        if (data.value(u"resume_gateway_url"_s).isString())
            m_resumeGatewayURL = data.value(u"resume_gateway_url"_s).toString();
        if (data.value(u"user"_s).isObject()) {
            const QJsonValue id = data.value(u"user"_s).toObject().value(u"id"_s);
            m_botUserID = id.isString() ? std::optional(id.toString()) : std::nullopt;
        }
        qCInfo(lcGateway, "Discord READY — session: %s, bot user: %s", qPrintable(m_sessionID.value_or(u"nil"_s)),
               qPrintable(m_botUserID.value_or(u"nil"_s)));
        setStatus(PlatformAdapterStatus::connected);
    } else if (event == u"RESUMED"_s) {
        qCInfo(lcGateway, "Discord session resumed successfully");
        setStatus(PlatformAdapterStatus::connected);
    } else if (event == u"MESSAGE_CREATE"_s) {
        handleMessageCreate(data);
    }
}

void DiscordAdapter::handleMessageCreate(const QJsonObject& data)
{
    const QJsonValue author = data.value(u"author"_s);
    if (!author.isObject())
        return;
    const QJsonObject from = author.toObject();
    const QJsonValue content = data.value(u"content"_s);
    // Messages by bots are dropped, which includes the bot's own replies and so prevents it from
    // answering itself. People's messages usually lack the "bot" field, and an undefined value
    // does not equal true. Content without text, such as a lone attachment, is dropped too.
    if (!from.value(u"id"_s).isString() || from.value(u"bot"_s) == QJsonValue(true) || !content.isString()
        || content.toString().isEmpty() || !data.value(u"channel_id"_s).isString() || !data.value(u"id"_s).isString())
        return;
    PlatformMessage message;
    message.platform = platformID();
    message.platformUserID = from.value(u"id"_s).toString();
    message.platformChatID = data.value(u"channel_id"_s).toString();
    message.platformMessageID = data.value(u"id"_s).toString();
    message.text = content.toString();
    // "global_name" is null for users who set no display name; the account name then stands in.
    if (from.value(u"global_name"_s).isString())
        message.userName = from.value(u"global_name"_s).toString();
    else if (from.value(u"username"_s).isString())
        message.userName = from.value(u"username"_s).toString();
    const QString stamp = data.value(u"timestamp"_s).toString();
    const QDateTime time = QDateTime::fromString(stamp, Qt::ISODateWithMs);
    // A stamp that cannot be read, or has no fraction of a second, is replaced by the time of
    // arrival.
    message.timestamp = time.isValid() && stamp.contains(u'.') ? time : QDateTime::currentDateTimeUtc();
    // toObject() on a missing reference gives an empty object, so a message that replies to
    // nothing simply yields no string here.
    const QJsonValue reference = data.value(u"message_reference"_s).toObject().value(u"message_id"_s);
    if (reference.isString())
        message.replyToMessageID = reference.toString();
    // A resumed session may replay events already handled.
    if (!m_seen.firstSighting(message.platformMessageID) || !m_onMessage)
        return;
    // Detached, so a long turn does not hold up the frames behind it, heartbeat acknowledgements
    // among them.
    handOverDetached(std::move(message), m_onMessage, displayName());
}
