/*
 * Stands in for the two outside parts a Telegram gateway needs: a keyring for its tokens and the
 * Bot API server. A test queues incoming messages with say(); the gateway fetches them through
 * getUpdates and answers with sends and edits, which the server records. The test then reads
 * either the history of calls or the text each message ends up with. All state is in public
 * members, so a test can also make reads of the keyring, polls or single calls fail.
 */
#pragma once

#include "gateway/PlatformAdapter.h"
#include "settings/KeychainHelper.h"

#include "FakeHttpServer.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QTest>

#include <functional>
#include <optional>

// A keyring held in memory, for the gateway's platform tokens.
class MemoryKeyring : public KeychainHelper {
public:
    MemoryKeyring() : KeychainHelper(QStringLiteral("com.tovimble.app.test.memory")) {}
    std::optional<QByteArray> fetch(const QString& account) const override
    {
        // Only reads are refused; store and remove go on working, so a test can fill the keyring
        // while it is "locked".
        if (refuses)
            throw KeychainError(KeychainError::Code::unavailable, QStringLiteral("The keyring is unavailable or locked"));
        // An account without an entry gives none, which is distinct from an entry whose data is
        // empty.
        const auto it = items.constFind(account);
        return it == items.cend() ? std::nullopt : std::optional(it.value());
    }
    void store(const QString& account, const QByteArray& data) const override { items.insert(account, data); }
    void remove(const QString& account) const override { items.remove(account); }

    // Mutable because the overridden store and remove are const yet have to change it.
    mutable QHash<QString, QByteArray> items;
    bool refuses = false;  // as a locked or absent keyring answers a read
};

// A Telegram Bot API server on 127.0.0.1 for one bot token: getMe,
// deleteWebhook, getUpdates (an empty poll waits a little, as a long poll
// does; updates stay until a later offset confirms them), sendMessage,
// editMessageText and sendChatAction. `script` may answer a call first.
class FakeTelegram {
public:
    using Response = FakeHttpServer::Response;

    struct Call {
        QString method;
        QJsonObject body;
        // Reads a JSON string only: a chat_id sent as a number gives an empty text here and so
        // matches no chat in the lookups below.
        QString chatID() const { return body.value(QStringLiteral("chat_id")).toString(); }
        QString text() const { return body.value(QStringLiteral("text")).toString(); }
    };

    static constexpr const char* kToken = "4242:SECRET-bot-token";

    FakeTelegram()
    {
        // The handler keeps `this`, so the object has to stay where it was built for as long as
        // the server answers.
        server.setHandler([this](const FakeHttpServer::Request& request) { return answer(request); });
    }

    QString baseURL() const { return server.baseURL(); }

    // A text message from a person, in their private chat unless `chatID`.
    void say(qint64 userID, const QString& text, const QString& firstName = QStringLiteral("Ada"), qint64 chatID = 0)
    {
        // The message gets the update's number plus 1000 (update 1 carries message 1001), while
        // the bot's own messages count up from 500.
        const qint64 id = nextUpdateID++;
        QJsonObject message{{QStringLiteral("message_id"), id + 1000},
                            {QStringLiteral("date"), 1'700'000'000},
                            {QStringLiteral("text"), text},
                            {QStringLiteral("chat"), QJsonObject{{QStringLiteral("id"), chatID ? chatID : userID}}},
                            {QStringLiteral("from"),
                             QJsonObject{{QStringLiteral("id"), userID}, {QStringLiteral("first_name"), firstName}}}};
        // Only queued here; it reaches the gateway with its next getUpdates.
        pending.append(QJsonObject{{QStringLiteral("update_id"), id}, {QStringLiteral("message"), message}});
    }

    // An empty chatID matches calls to every chat.
    QList<Call> callsOf(const QString& method, const QString& chatID = {}) const
    {
        QList<Call> found;
        for (const Call& call : calls) {
            if (call.method == method && (chatID.isEmpty() || call.chatID() == chatID))
                found.append(call);
        }
        return found;
    }
    // The texts a chat received, new messages and edits, in order.
    QStringList textsIn(const QString& chatID) const
    {
        // Taken from the recorded calls, so a text counts even when `script` answered its call
        // with an error.
        QStringList texts;
        for (const Call& call : calls) {
            if ((call.method == QStringLiteral("sendMessage") || call.method == QStringLiteral("editMessageText"))
                && call.chatID() == chatID)
                texts << call.text();
        }
        return texts;
    }
    // The message's text as the chat shows it now.
    QString shown(const QString& chatID, qint64 messageID) const { return current.value(chatID + u':' + QString::number(messageID)); }
    // An edit does not change which message is last. A chat without messages gives id 0 and so an
    // empty text.
    QString lastShown(const QString& chatID) const { return shown(chatID, lastMessageIn.value(chatID)); }

    FakeHttpServer server;
    QList<QJsonObject> pending;
    QList<Call> calls;               // every call but getUpdates
    QList<QJsonObject> polls;        // the bodies of getUpdates
    // Returning none passes the call on to the built-in answer. A scripted answer skips that, so
    // `current` and `lastMessageIn` stay as they were unless the script sets them.
    std::function<std::optional<Response>(const Call&)> script;
    // Polls get a 502 while this is set; they are still recorded, and the queued updates stay for
    // a later poll.
    bool pollsFail = false;
    qint64 nextUpdateID = 1;
    qint64 nextMessageID = 500;
    QHash<QString, QString> current;   // "chat:message" → text shown
    QHash<QString, qint64> lastMessageIn;

private:
    static Response ok(const QJsonValue& result)
    {
        return Response::json(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("result"), result}});
    }

    Response answer(const FakeHttpServer::Request& request)
    {
        // The token is part of the path: what follows "/bot", the token and a slash is the method,
        // such as "getMe". Any other token falls outside the prefix and gets the 401.
        const QString prefix = QStringLiteral("/bot") + QString::fromLatin1(kToken) + u'/';
        if (!request.path().startsWith(prefix))
            return Response::json(401, QJsonObject{{QStringLiteral("ok"), false},
                                                   {QStringLiteral("error_code"), 401},
                                                   {QStringLiteral("description"), QStringLiteral("Unauthorized")}});
        const Call call{request.path().mid(prefix.size()), request.json()};
        // Taken out before the recording and the script, so neither ever sees a poll.
        if (call.method == QStringLiteral("getUpdates"))
            return poll(call.body);
        // Recorded before the script runs, so attempts that it makes fail are counted too.
        calls.append(call);
        if (script) {
            if (std::optional<Response> scripted = script(call))
                return *scripted;
        }
        if (call.method == QStringLiteral("getMe"))
            return ok(QJsonObject{{QStringLiteral("id"), 4242}, {QStringLiteral("is_bot"), true},
                                  {QStringLiteral("username"), QStringLiteral("tovimble_bot")}});
        if (call.method == QStringLiteral("sendMessage")) {
            // Each new message gets its own id; the client needs it from the answer to edit that
            // message later.
            const qint64 id = nextMessageID++;
            current.insert(call.chatID() + u':' + QString::number(id), call.text());
            lastMessageIn.insert(call.chatID(), id);
            return ok(QJsonObject{{QStringLiteral("message_id"), id}, {QStringLiteral("text"), call.text()}});
        }
        if (call.method == QStringLiteral("editMessageText")) {
            const qint64 id = call.body.value(QStringLiteral("message_id")).toInteger();
            // The same key as the send used, so the new text replaces the old one and shown()
            // gives the latest.
            current.insert(call.chatID() + u':' + QString::number(id), call.text());
            return ok(QJsonObject{{QStringLiteral("message_id"), id}});
        }
        // Methods without a branch above, such as deleteWebhook and sendChatAction, get a plain
        // true.
        return ok(true);
    }

    Response poll(const QJsonObject& body)
    {
        polls.append(body);
        if (pollsFail)
            return Response::text(502, "Bad Gateway");
        // The offset confirms all lower ids: 3 drops updates 1 and 2 and keeps 3. Without one it
        // is 0, which drops nothing, as ids start at 1.
        const qint64 offset = body.value(QStringLiteral("offset")).toInteger(0);
        pending.removeIf([&](const QJsonObject& update) {
            return update.value(QStringLiteral("update_id")).toInteger() < offset;
        });
        QJsonArray result;
        // Updates are copied, not taken out, so a client that does not raise its offset gets the
        // same ones again.
        for (const QJsonObject& update : std::as_const(pending))
            result.append(update);
        if (!result.isEmpty())
            return ok(result);
        // A long poll with nothing to bring: answer after a short wait.
        Response waiting = Response::text(200, QByteArray(), "application/json");
        // The two parts join to one JSON object with an empty result list; it is split so that the
        // delay has a place to fall. Without a wait, an idle client would poll again at once, over
        // and over.
        waiting.parts = {QByteArray("{\"ok\":true,"), QByteArray("\"result\":[]}")};
        waiting.partDelayMs = 100;
        return waiting;
    }
};
