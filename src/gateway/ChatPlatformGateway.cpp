/*
 * Connects chat platforms to the assistant. start() builds an adapter per platform and keeps it in
 * a table with its status; the adapter hands messages to deliver(), and handleIncoming() checks
 * the sender, answers commands, finds the conversation, runs a turn and sends the reply. While a
 * turn runs, its streamed text is shown by editing a placeholder message at intervals. The work is
 * done in coroutines that may outlive the gateway, so they hold it by QPointer and check that
 * after waiting, before they touch members again.
 */
#include "gateway/ChatPlatformGateway.h"

#include "assistant/WithTimeout.h"
#include "conversation/Conversation.h"
#include "conversation/ConversationStore.h"
#include "core/LoggedText.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "gateway/PlatformMessageFormatter.h"
#include "gateway/PlatformSessionStore.h"
#include "gateway/PlatformTurnRunner.h"
#include "gateway/discord/DiscordAdapter.h"
#include "gateway/slack/SlackAdapter.h"
#include "gateway/telegram/TelegramAdapter.h"
#include "gateway/whatsapp/WhatsAppAdapter.h"
#include "providers/AssistantServiceError.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include <QNetworkAccessManager>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

using namespace Qt::StringLiterals;

// The state of one turn, shared by handleIncoming(), the streaming callback and an edit under way.
// Once finished is set no new edit may start, and editInFlight lets the final answer wait for the
// last one.
struct ChatPlatformGateway::Request {
    ActivePlatformRequest active;
    QString pendingText;
    std::unique_ptr<QTimer> debounce;
    bool finished = false;
    bool editInFlight = false;
};

namespace {

// A keyring credential that counts as present: UTF-8 text, not empty. A
// keyring that cannot answer throws: that is no missing token.
std::optional<QString> gatewayCredential(const KeychainHelper& keychain, const QString& name)
{
    const std::optional<QString> value = keychain.fetchAPIKey(name);
    if (!value || value->isEmpty())
        return std::nullopt;
    return value;
}

QCoro::Task<Conversation> gatewayRunTurn(QPointer<QObject> owner, PlatformTurnRunner* runner, QString text,
                                         QUuid conversationID, QString platform, PlatformTurnOptions options)
{
    // The runner is a plain pointer that lives as long as its owner, so the owner is what gets
    // checked. The exception reaches the person as the general error reply.
    if (!owner || !runner)
        throw std::runtime_error("the chat is not available");
    QCoro::Task<Conversation> running = runner->runPlatformTurn(std::move(text), conversationID, platform,
                                                                std::move(options));
    Conversation result = co_await running;
    co_return result;
}

// The messages the last turn added: those after its question.
QList<AssistantMessage> gatewayLastTurnMessages(const QList<AssistantMessage>& messages)
{
    // Searches from the end for the latest question. For user, assistant, user, tool, assistant it
    // stops at index 2 and returns the last two messages. Without any user message the whole list
    // is returned.
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        if (messages.at(i).role == MessageRole::user)
            return messages.mid(i + 1);
    }
    return messages;
}

// One step of the polling loops below. Awaiting it gives control back to the event loop, so the
// work being waited for can go on.
QCoro::Task<void> gatewayPause()
{
    QCoro::Task<> pause = cancellableSleep(std::chrono::milliseconds(10), CancelToken());
    co_await pause;
}

} // namespace

ChatPlatformGateway::ChatPlatformGateway(PlatformTurnRunner* runner, QObject* runnerOwner,
                                         ConversationStore& conversationStore, TovimbleSettingsStore& settingsStore,
                                         std::shared_ptr<PlatformSessionStore> sessionStore,
                                         QNetworkAccessManager* network, const KeychainHelper& keychain,
                                         QObject* parent)
    : QObject(parent),
      m_runnerOwner(runnerOwner),
      m_runner(runner),
      m_conversationStore(conversationStore),
      m_settingsStore(settingsStore),
      m_sessionStore(std::move(sessionStore)),
      m_network(network),
      m_keychain(keychain)
{
}

ChatPlatformGateway::~ChatPlatformGateway()
{
    for (const std::shared_ptr<PlatformAdapter>& adapter : std::as_const(m_adapters)) {
        // Cuts the status signal first: stopping may change the status, and the slot would then
        // reach into an object being destroyed.
        adapter->disconnect(this);
        runDetached(adapter->stop(), lcGateway, u"Stopping an adapter"_s);
    }
}

int ChatPlatformGateway::connectedCount() const
{
    return int(std::count(m_adapterStatuses.cbegin(), m_adapterStatuses.cend(), PlatformAdapterStatus::connected));
}

// MARK: Adapters

std::shared_ptr<PlatformAdapter> ChatPlatformGateway::makeAdapter(const QString& platform)
{
    // A null result means either missing credentials, which are logged here, or an unknown
    // platform, which start() logs. An entry in m_apiBases takes the place of the adapter's
    // default address.
    if (platform == platformids::telegram) {
        const std::optional<QString> token = gatewayCredential(m_keychain, u"gateway_telegram_token"_s);
        if (!token) {
            qCCritical(lcGateway, "Telegram adapter: no bot token configured");
            return nullptr;
        }
        return std::make_shared<TelegramAdapter>(*token, m_network.data(),
                                                 m_apiBases.value(platform, TelegramAdapter::kDefaultAPIBase));
    }
    if (platform == platformids::slack) {
        const std::optional<QString> botToken = gatewayCredential(m_keychain, u"gateway_slack_bot_token"_s);
        const std::optional<QString> appToken = gatewayCredential(m_keychain, u"gateway_slack_app_token"_s);
        if (!botToken || !appToken) {
            qCCritical(lcGateway, "Slack adapter: missing bot or app token");
            return nullptr;
        }
        return std::make_shared<SlackAdapter>(*botToken, *appToken, m_network.data(),
                                              m_apiBases.value(platform, SlackAdapter::kDefaultAPIBase));
    }
    if (platform == platformids::discord) {
        const std::optional<QString> token = gatewayCredential(m_keychain, u"gateway_discord_token"_s);
        if (!token) {
            qCCritical(lcGateway, "Discord adapter: no bot token configured");
            return nullptr;
        }
        return std::make_shared<DiscordAdapter>(*token, m_network.data(),
                                                m_apiBases.value(platform, DiscordAdapter::kDefaultAPIBase));
    }
    if (platform == platformids::whatsapp) {
        const std::optional<QString> token = gatewayCredential(m_keychain, u"gateway_whatsapp_token"_s);
        const std::optional<QString> phoneID = gatewayCredential(m_keychain, u"gateway_whatsapp_phone_id"_s);
        // Deliveries are trusted only when signed with the app secret.
        const std::optional<QString> secret = gatewayCredential(m_keychain, u"gateway_whatsapp_app_secret"_s);
        if (!token || !phoneID || !secret) {
            qCCritical(lcGateway, "WhatsApp adapter: missing token, phone number ID or app secret");
            return nullptr;
        }
        return std::make_shared<WhatsAppAdapter>(*token, *phoneID, *secret, m_network.data(),
                                                 m_apiBases.value(platform, WhatsAppAdapter::kDefaultAPIBase));
    }
    return nullptr;
}

PlatformWebhookReceiver* ChatPlatformGateway::webhookReceiver(const QString& platform) const
{
    // Null when the platform has no adapter, as the cast passes null through, and also when its
    // adapter does not take webhooks.
    return dynamic_cast<PlatformWebhookReceiver*>(adapterFor(platform).get());
}

std::shared_ptr<PlatformAdapter> ChatPlatformGateway::adapterFor(const QString& platform) const
{
    return m_adapters.value(platform);
}

void ChatPlatformGateway::setStatus(const QString& platform, std::optional<PlatformAdapterStatus> status)
{
    const auto it = m_adapterStatuses.constFind(platform);
    // Writing the status already held, or removing one that is not there, is no change and sends
    // no signal.
    if (status ? (it != m_adapterStatuses.cend() && it.value() == *status) : it == m_adapterStatuses.cend())
        return;
    if (status)
        m_adapterStatuses.insert(platform, *status);
    else
        m_adapterStatuses.remove(platform);
    emit adapterStatusesChanged();
}

void ChatPlatformGateway::registerAdapter(const QString& platform, std::shared_ptr<PlatformAdapter> adapter)
{
    // take() also removes the retired adapter from the table, so its position is handed on to one
    // successor only.
    if (const std::shared_ptr<PlatformAdapter> retired = m_retired.take(platform))
        adapter->continueFrom(*retired);
    m_adapters.insert(platform, adapter);
    // The table follows what the adapter reports, so a poller that failed
    // after its start no longer reads "connected".
    PlatformAdapter* raw = adapter.get();
    // The raw pointer is captured, not the shared one: a connection on the adapter's own signal
    // that owned the adapter would keep it alive for good. Comparing it with the table drops
    // reports from an adapter that has since been replaced.
    connect(raw, &PlatformAdapter::statusChanged, this, [this, platform, raw] {
        if (adapterFor(platform).get() == raw)
            setStatus(platform, raw->status());
    });
    emit adaptersChanged();
}

void ChatPlatformGateway::unregisterAdapter(const QString& platform)
{
    // Out of the table before it is stopped, so a startAdapter() still waiting on it sees that it
    // no longer counts. The status entry is left to the caller: start() sets connecting,
    // stopPlatform() disconnected, and stop() clears them all.
    const std::shared_ptr<PlatformAdapter> adapter = m_adapters.take(platform);
    if (!adapter)
        return;
    adapter->disconnect(this);
    m_retired.insert(platform, adapter);
    runDetached(adapter->stop(), lcGateway, u"Stopping the %1 adapter"_s.arg(adapter->displayName()));
    emit adaptersChanged();
}

void ChatPlatformGateway::start(const QStringList& platforms)
{
    qCInfo(lcGateway, "Starting platform gateway with platforms: %s", qPrintable(platforms.join(u", "_s)));
    for (const QString& platform : platforms) {
        // The new adapter is built before the old one is touched. If credentials are missing, the
        // adapter that is already running stays in place.
        const std::shared_ptr<PlatformAdapter> adapter = makeAdapter(platform);
        if (!adapter) {
            if (platform != platformids::telegram && platform != platformids::slack && platform != platformids::discord
                && platform != platformids::whatsapp)
                qCCritical(lcGateway, "Unknown platform: %s", qPrintable(platform));
            continue;
        }
        // Stopped before its successor starts: never two pollers at once.
        unregisterAdapter(platform);
        // Must follow unregisterAdapter(), which put the old adapter among the retired ones; that
        // is where registerAdapter() looks for the position to continue from.
        registerAdapter(platform, adapter);
        launchStart(adapter);
    }
}

void ChatPlatformGateway::startPlatform(const QString& platform)
{
    start({platform});
}

void ChatPlatformGateway::launchStart(std::shared_ptr<PlatformAdapter> adapter)
{
    // Reads the platform while the pointer is still held; the next line moves it away.
    setStatus(adapter->platformID(), PlatformAdapterStatus::connecting);
    runDetached(startAdapter(std::move(adapter)), lcGateway, u"Starting an adapter"_s);
}

QCoro::Task<void> ChatPlatformGateway::startAdapter(std::shared_ptr<PlatformAdapter> adapter)
{
    QPointer<ChatPlatformGateway> self(this);
    const QString platform = adapter->platformID();
    QPointer<ChatPlatformGateway> target(this);
    // An adapter may outlive the gateway and still deliver, so the handler holds a QPointer, and
    // deliver() drops the message when it is null.
    PlatformAdapter::MessageHandler handler = [target](PlatformMessage message) {
        return deliver(target, std::move(message));
    };
    std::optional<QString> failure;
    try {
        QCoro::Task<void> starting = adapter->start(std::nullopt, std::move(handler));
        co_await starting;
    } catch (const std::exception& error) {
        // Only noted here. Whether the gateway still exists has to be settled before a status can
        // be set.
        failure = QString::fromUtf8(error.what());
    }
    // During the wait the platform may have been stopped or given another adapter. The outcome
    // then belongs to an adapter nobody uses and must not change the current status.
    if (!self || adapterFor(platform) != adapter)
        co_return;
    if (failure) {
        setStatus(platform, PlatformAdapterStatus::error);
        qCCritical(lcGateway, "%s adapter failed: %s", qPrintable(adapter->displayName()), qPrintable(*failure));
        co_return;
    }
    // Takes what the adapter reports now, as its status may have moved on since start() returned.
    setStatus(platform, adapter->status());
    qCInfo(lcGateway, "%s adapter connected", qPrintable(adapter->displayName()));
}

void ChatPlatformGateway::restartAdapter(const std::shared_ptr<PlatformAdapter>& adapter)
{
    if (!adapter)
        return;
    const QString platform = adapter->platformID();
    // An adapter already in the table is not registered again, since that would connect its status
    // signal a second time.
    if (adapterFor(platform) != adapter)
        registerAdapter(platform, adapter);
    // Stopped first; starting it again goes on from where it was.
    runDetached(adapter->stop(), lcGateway, u"Stopping the %1 adapter"_s.arg(adapter->displayName()));
    launchStart(adapter);
}

void ChatPlatformGateway::stopPlatform(const QString& platform)
{
    if (!m_adapters.contains(platform))
        return;
    unregisterAdapter(platform);
    // Set by hand because unregisterAdapter() has cut the adapter's own signal. The entry stays in
    // the table as disconnected, unlike after stop().
    setStatus(platform, PlatformAdapterStatus::disconnected);
}

void ChatPlatformGateway::stop()
{
    qCInfo(lcGateway, "Stopping platform gateway");
    // A copy of the keys, because unregisterAdapter() removes entries from the map during the
    // loop.
    const QStringList platforms = m_adapters.keys();
    for (const QString& platform : platforms)
        unregisterAdapter(platform);
    if (!m_adapterStatuses.isEmpty()) {
        // Cleared in one go, so listeners get one signal and not one per platform.
        m_adapterStatuses.clear();
        emit adapterStatusesChanged();
    }
    for (const std::shared_ptr<Request>& request : std::as_const(m_activeRequests)) {
        // Ends the streaming edits only. A turn still under way runs on, and its answer is dropped
        // unless an adapter for the platform is in the table again by then.
        request->finished = true;
        if (request->debounce)
            request->debounce->stop();
    }
    m_activeRequests.clear();
}

// MARK: Messages

QCoro::Task<void> ChatPlatformGateway::deliver(QPointer<ChatPlatformGateway> gateway, PlatformMessage message)
{
    if (!gateway)
        co_return;
    // The message is moved into the coroutine's own frame, so nothing depends on the caller's copy
    // during the waits.
    QCoro::Task<void> handling = gateway->handleIncoming(std::move(message));
    co_await handling;
}

QCoro::Task<void> ChatPlatformGateway::handleIncoming(PlatformMessage message)
{
    QPointer<ChatPlatformGateway> self(this);
    qCInfo(lcGateway, "ChatPlatformGateway: incoming from %s/%s, %s", qPrintable(message.platform), qPrintable(message.platformUserID),
           qPrintable(loggedSize(message.text)));
    // An interceptor that returns true takes the message over completely. It is asked before the
    // user list and before commands.
    if (m_interceptor && m_interceptor(message))
        co_return;

    // Only people the owner listed get in; an empty list lets nobody in.
    const QStringList allowed = m_settingsStore.settings().platformGateway.allowedUserIDs.value(message.platform);
    if (!allowed.contains(message.platformUserID)) {
        qCCritical(lcGateway, "Rejected unauthorized user %s on %s", qPrintable(message.platformUserID),
                   qPrintable(message.platform));
        QCoro::Task<void> refusing = sendText(message, kRejectedText);
        co_await refusing;
        co_return;
    }
    // Commands do not join the line below, so "/status" is answered while earlier messages of the
    // same person are still waiting.
    if (message.text.startsWith(u'/')) {
        QCoro::Task<void> commanding = handleCommand(message);
        co_await commanding;
        co_return;
    }

    // One person's messages take their turn in arrival order: each finds
    // the conversation the one before made and queues its turn behind it.
    const QString key = message.platform + u':' + message.platformUserID;
    std::shared_ptr<KeyLine>& slot = m_keyLines[key];
    if (!slot)
        slot = std::make_shared<KeyLine>();
    // The slot is a reference into the map and may not survive changes made to it during a wait;
    // the shared pointer does.
    const std::shared_ptr<KeyLine> line = slot;
    // Works like numbered tickets: with issued at 2 and serving at 1, this message draws ticket 2,
    // issued becomes 3, and its turn comes when serving reaches 2.
    const quint64 ticket = line->issued++;
    bool left = false;
    // Lets the next ticket through, at most once per message, since a second step would let two in
    // together. The map entry goes only when no later ticket is out and the entry is still this
    // line, so idle people leave nothing behind.
    auto leave = [&left, line, self, key] {
        if (std::exchange(left, true))
            return;
        ++line->serving;
        if (self && line->serving == line->issued && self->m_keyLines.value(key) == line)
            self->m_keyLines.remove(key);
    };
    // Covers each early return and exception; without it one failed message would block the
    // person's line for good. The guard holds a copy of the lambda, but both refer to the same
    // flag, so the direct call further down and this one count as one.
    auto leaveAtEnd = qScopeGuard(leave);
    while (self && line->serving != ticket) {
        QCoro::Task<void> pausing = gatewayPause();
        co_await pausing;
    }
    if (!self)
        co_return;

    QUuid conversationID;
    // The error is carried out of the handler as text because C++ does not allow co_await inside a
    // catch block, and the apology has to be awaited.
    std::optional<QString> resolveFailure;
    try {
        QCoro::Task<QUuid> resolving = resolveConversation(message);
        conversationID = co_await resolving;
    } catch (const std::exception& error) {
        resolveFailure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (resolveFailure) {
        qCCritical(lcGateway, "Failed to resolve conversation: %s", qPrintable(*resolveFailure));
        QCoro::Task<void> apologising = sendText(message, kSetupFailedText);
        co_await apologising;
        co_return;
    }

    if (const std::shared_ptr<PlatformAdapter> adapter = adapterFor(message.platform)) {
        QCoro::Task<void> typing = adapter->sendTyping(message.platformChatID);
        co_await typing;
        if (!self)
            co_return;
    }
    auto request = std::make_shared<Request>();
    request->active = ActivePlatformRequest{message.platform, message.platformChatID, conversationID,
                                            message.platformMessageID, std::nullopt};
    // Looked up again, as the platform may have been stopped or restarted during the typing call.
    if (const std::shared_ptr<PlatformAdapter> adapter = adapterFor(message.platform);
        adapter && adapter->supportsMessageEditing()) {
        try {
            QCoro::Task<QString> placing = adapter->sendMessage(message.platformChatID, kPlaceholderText);
            // If this fails, sentMessageID stays empty: no streaming edits are made, and
            // sendReply() sends the answer as a new message.
            request->active.sentMessageID = co_await placing;
        } catch (const std::exception& error) {
            qCCritical(lcGateway, "Failed to send placeholder: %s", error.what());
        }
        if (!self)
            co_return;
    }
    // One person can have several turns open, as the line is left before a turn ends. A serial
    // number therefore names the request, not the person.
    const quint64 serial = ++m_requestSerial;
    m_activeRequests.insert(serial, request);

    PlatformTurnOptions options;
    options.approvalDelegate = m_approvalDelegate;
    // May be called after the gateway is gone, hence the QPointer; the request is shared and stays
    // valid either way.
    options.onStreamedText = [self, request](const QString& text) {
        if (self)
            self->pushStreamingEdit(request, text);
    };
    QPointer<QObject> owner = m_runnerOwner;
    PlatformTurnRunner* runner = m_runner;
    const QString text = message.text;
    const QString platform = message.platform;
    // Only builds the task, with copies of what it needs; the waiting happens in gatewayRunTurn(),
    // whose parameters live in its own frame. The token goes into the options so that the time
    // limit can cancel the turn itself.
    auto operation = [owner, runner, text, conversationID, platform, options](CancelToken token) {
        PlatformTurnOptions turnOptions = options;
        turnOptions.cancel = token;
        return gatewayRunTurn(owner, runner, text, conversationID, platform, std::move(turnOptions));
    };
    const double limit = m_turnTimeoutSeconds;
    // QCoro tasks begin when called, not when awaited, so this comes before leave(). Awaiting it
    // first would hold the person's next message back until this answer was complete.
    QCoro::Task<Conversation> turning = withTimeout<Conversation>(limit, std::move(operation));
    // The turn holds its place in the chat's line; the person's next
    // message may go ahead to its own.
    leave();

    std::optional<Conversation> finished;
    std::optional<QString> failureText;
    try {
        finished = co_await turning;
    } catch (const AssistantTimeoutError&) {
        qCCritical(lcGateway, "Gateway turn timed out after %llds", qint64(limit));
        // The limit is cut to whole seconds for the text: 90.5 reads as "90s".
        failureText = u"That took too long — I gave up after %1s. Try a smaller request or check the desktop app."_s.arg(
            qint64(limit));
    } catch (const OperationCancelledError&) {
        // A cancelled turn sets neither a result nor a failure text, so nothing is sent. The
        // service's own cancelled code below is treated the same way.
        qCCritical(lcGateway, "Gateway turn cancelled");
    } catch (const AssistantServiceError& error) {
        if (error.code() == AssistantServiceErrorCode::cancelled) {
            qCCritical(lcGateway, "Gateway turn cancelled");
        } else {
            qCCritical(lcGateway, "Agent error: %s", error.what());
            failureText = kInternalErrorText;
        }
    } catch (const std::exception& error) {
        qCCritical(lcGateway, "Agent error: %s", error.what());
        failureText = kInternalErrorText;
    }
    if (!self)
        co_return;
    // No streamed edit lands after the answer.
    request->finished = true;
    if (request->debounce)
        request->debounce->stop();
    while (self && request->editInFlight) {
        QCoro::Task<void> pausing = gatewayPause();
        co_await pausing;
    }
    if (!self)
        co_return;
    if (finished) {
        QCoro::Task<void> replying = sendReply(*finished, request);
        co_await replying;
    } else if (failureText) {
        QCoro::Task<void> apologising = sendText(message, *failureText);
        co_await apologising;
    }
    // After stop() the entry is already gone, and remove() then does nothing.
    if (self)
        m_activeRequests.remove(serial);
}

QCoro::Task<void> ChatPlatformGateway::handleCommand(PlatformMessage message)
{
    QPointer<ChatPlatformGateway> self(this);
    // Takes the first word after the slash and ignores the rest: "/  status now" skips two spaces
    // and gives "status". Only spaces separate words, and case counts. A lone slash gets no reply.
    const QString body = message.text.mid(1);
    qsizetype from = 0;
    while (from < body.size() && body.at(from) == u' ')
        ++from;
    qsizetype to = from;
    while (to < body.size() && body.at(to) != u' ')
        ++to;
    const QString word = body.mid(from, to - from);
    if (word.isEmpty())
        co_return;
    QString reply;
    if (word == u"new"_s) {
        try {
            // Forgets only which conversation belongs to this person; the conversation itself is
            // not touched here. With no session found, resolveConversation() makes a new one for
            // the next message.
            QCoro::Task<void> removing = m_sessionStore->removeSession(message.platform, message.platformUserID);
            co_await removing;
            reply = kNewConversationText;
        } catch (const std::exception&) {
            reply = kNewConversationFailedText;
        }
        if (!self)
            co_return;
    } else if (word == u"status"_s) {
        QStringList lines;
        // Lists the adapters in the table, so a stopped platform does not appear even if its
        // status entry remains.
        for (auto it = m_adapters.cbegin(); it != m_adapters.cend(); ++it) {
            const auto status = m_adapterStatuses.constFind(it.key());
            lines << it.value()->displayName() + u": "_s
                    + (status != m_adapterStatuses.cend() ? toString(status.value()) : u"unknown"_s);
        }
        reply = u"Gateway Status:\n"_s + lines.join(u'\n');
    } else if (word == u"help"_s) {
        reply = kHelpText;
    } else {
        reply = u"Unknown command: /"_s + word + u". Try /help"_s;
    }
    QCoro::Task<void> sending = sendText(message, reply);
    co_await sending;
}

QCoro::Task<QUuid> ChatPlatformGateway::resolveConversation(PlatformMessage message)
{
    QPointer<ChatPlatformGateway> self(this);
    // Kept locally so that the code after a wait need not go through this object, which may be
    // gone by then. The shared pointer also keeps the session store alive.
    const std::shared_ptr<PlatformSessionStore> sessions = m_sessionStore;
    ConversationStore* conversations = &m_conversationStore;
    QCoro::Task<std::optional<QUuid>> looking = sessions->lookupConversation(message.platform, message.platformUserID);
    const std::optional<QUuid> known = co_await looking;
    // There is no id to return, so it throws. The caller finds its own pointer null as well and
    // ends without a reply.
    if (!self)
        throw OperationCancelledError();
    if (known) {
        QCoro::Task<std::optional<Conversation>> reading = conversations->loadAsync(*known);
        const std::optional<Conversation> stored = co_await reading;
        // A session can name a conversation that no longer loads. It then falls through, and a new
        // conversation is made and recorded for the person.
        if (stored) {
            QCoro::Task<void> touching = sessions->touchSession(message.platform, message.platformUserID);
            co_await touching;
            const QUuid id = *known;
            co_return id;
        }
        if (!self)
            throw OperationCancelledError();
    }
    Conversation conversation = Conversation::make();
    conversation.profileID = m_settingsStore.activeProfileID();
    conversation.sourcePlatform = message.platform;
    const QUuid id = conversation.id;
    // Saved before the session is recorded: if this throws, no session is left pointing at a
    // conversation that was never stored.
    QCoro::Task<void> saving = conversations->saveAsync(conversation);
    co_await saving;
    QCoro::Task<void> recording = sessions->saveSession(message.platform, message.platformUserID, id, message.userName);
    co_await recording;
    qCInfo(lcGateway, "Created new conversation %s for %s/%s", qPrintable(uuidText(id)), qPrintable(message.platform),
           qPrintable(message.platformUserID));
    co_return id;
}

// Exceptions from sending are logged and go no further, so callers can await this without a
// handler. With no adapter in the table the text is dropped.
QCoro::Task<void> ChatPlatformGateway::sendText(PlatformMessage message, QString text)
{
    const std::shared_ptr<PlatformAdapter> adapter = adapterFor(message.platform);
    if (!adapter)
        co_return;
    try {
        QCoro::Task<QString> sending = adapter->sendMessage(message.platformChatID, std::move(text));
        co_await sending;
    } catch (const std::exception& error) {
        qCWarning(lcGateway, "%s: a reply could not be sent: %s", qPrintable(adapter->displayName()), error.what());
    }
}

QCoro::Task<void> ChatPlatformGateway::sendReply(Conversation conversation, std::shared_ptr<Request> request)
{
    const std::shared_ptr<PlatformAdapter> adapter = adapterFor(request->active.platform);
    if (!adapter)
        co_return;
    const QString text = PlatformMessageFormatter::finalReplyText(gatewayLastTurnMessages(conversation.messages),
                                                                  request->active.platform);
    // The limit is measured in the adapter's own unit, as platforms count message length
    // differently.
    const QStringList chunks =
        PlatformMessageFormatter::splitMessage(text, adapter->maxMessageLength(), adapter->lengthUnit());
    const QString chatID = request->active.chatID;
    qsizetype first = 0;
    // The first part takes the placeholder's place and the rest follow as new messages: of three
    // parts, part 0 is an edit and parts 1 and 2 are sent. Without a placeholder all three are
    // sent.
    if (adapter->supportsMessageEditing() && request->active.sentMessageID && !chunks.isEmpty()) {
        QCoro::Task<void> editing = adapter->editMessage(*request->active.sentMessageID, chatID, chunks.first());
        co_await editing;
        first = 1;
    }
    for (qsizetype i = first; i < chunks.size(); ++i) {
        // Each part has its own handler, so one that fails does not hold back those after it.
        try {
            QCoro::Task<QString> sending = adapter->sendMessage(chatID, chunks.at(i));
            co_await sending;
        } catch (const std::exception& error) {
            qCWarning(lcGateway, "%s: part of a reply could not be sent: %s", qPrintable(adapter->displayName()),
                      error.what());
        }
    }
}

// MARK: Streaming edits

void ChatPlatformGateway::pushStreamingEdit(const std::shared_ptr<Request>& request, const QString& text)
{
    if (request->finished || !request->active.sentMessageID)
        return;
    // Replaces the earlier text and does not add to it, so each call must bring the whole text so
    // far.
    request->pendingText = text;
    if (!request->debounce) {
        request->debounce = std::make_unique<QTimer>();
        request->debounce->setSingleShot(true);
        QPointer<ChatPlatformGateway> self(this);
        // The request owns the timer, so a shared pointer in the timer's connection would form a
        // cycle and neither would be freed.
        std::weak_ptr<Request> weak = request;
        connect(request->debounce.get(), &QTimer::timeout, this, [self, weak] {
            if (const std::shared_ptr<Request> held = weak.lock(); held && self)
                self->flushStreamingEdit(held);
        });
    }
    // A timer already running is not restarted, so a steady stream cannot push the edit off
    // forever. With an interval of 1000 ms and text at 0, 300 and 900, one edit goes out at 1000
    // and shows the text from 900.
    if (!request->debounce->isActive())
        request->debounce->start(m_streamingEditIntervalMs);
}

void ChatPlatformGateway::flushStreamingEdit(std::shared_ptr<Request> request)
{
    if (request->finished || !request->active.sentMessageID)
        return;
    const std::shared_ptr<PlatformAdapter> adapter = adapterFor(request->active.platform);
    if (!adapter || !adapter->supportsMessageEditing())
        return;
    // Blank text would replace the placeholder with nothing but the dots.
    if (request->pendingText.trimmed().isEmpty())
        return;
    // One edit at a time, in order: the next waits for the one in flight.
    if (request->editInFlight) {
        request->debounce->start(m_streamingEditIntervalMs);
        return;
    }
    const QString formatted = PlatformMessageFormatter::format(request->pendingText, request->active.platform);
    // Leaves 20 units for the dots that mark unfinished text. With a limit of 2000 the room is
    // 1980: a text of 1990 is cut to 1980 plus "...", and one of exactly 1980 stays whole and gets
    // " ...", 1984 in all.
    const qsizetype room = adapter->maxMessageLength() - 20;
    const QString shown = PlatformMessageFormatter::length(formatted, adapter->lengthUnit()) > room
        ? PlatformMessageFormatter::leading(formatted, room, adapter->lengthUnit()) + u"..."_s
        : formatted + u" ..."_s;
    // Set before the edit is launched, because the task starts running at the call and may clear
    // the flag before it returns. Set afterwards, it could stay true, and handleIncoming() would
    // wait without end.
    request->editInFlight = true;
    runDetached(editPlaceholder(request, adapter, shown), lcGateway, u"A streaming edit"_s);
}

// Uses only its parameters, which it holds by value, so it can finish after the gateway has been
// destroyed.
QCoro::Task<void> ChatPlatformGateway::editPlaceholder(std::shared_ptr<Request> request,
                                                       std::shared_ptr<PlatformAdapter> adapter, QString text)
{
    try {
        QCoro::Task<void> editing = adapter->editMessage(*request->active.sentMessageID, request->active.chatID, text);
        co_await editing;
    } catch (...) {
        // A lost edit is made good by the next one or by the answer.
    }
    // Reached after success and failure alike, since the handler swallows every exception. The
    // next edit and the final answer both wait for this.
    request->editInFlight = false;
}
