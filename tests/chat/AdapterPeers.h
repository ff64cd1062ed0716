#pragma once

#include "FakeHttpServer.h"
#include "SignedDeliveries.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <array>
#include <functional>
#include <optional>

// The WebSocket side of Discord's Gateway or Slack's Socket Mode, played by
// tests/support/socket_peer.py: what it read and when it opened or closed
// a connection, and commands for its newest connection.
class SocketPeer {
public:
    explicit SocketPeer(const QString& mode)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { read(); });
        process.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(TOVIMBLE_SOCKET_PEER), mode});
        (void)QTest::qWaitFor([this] { return port != 0 || process.state() == QProcess::NotRunning; }, 15000);
    }
    ~SocketPeer()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    QString url(const QString& path = QStringLiteral("/")) const
    {
        return QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path);
    }
    void command(const QJsonObject& command)
    {
        process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    }
    void dispatch(const QString& name, const QJsonObject& data)
    {
        command(QJsonObject{{QStringLiteral("dispatch"), name}, {QStringLiteral("d"), data}});
    }
    void send(const QJsonObject& frame) { command(QJsonObject{{QStringLiteral("send"), frame}}); }
    void closeWith(int code)
    {
        command(QJsonObject{{QStringLiteral("close"), code}, {QStringLiteral("reason"), QStringLiteral("test close")}});
    }

    QList<QJsonObject> frames() const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& event : events) {
            if (event.value(QStringLiteral("event")).toString() == QStringLiteral("frame"))
                found << event.value(QStringLiteral("data")).toObject();
        }
        return found;
    }
    // Discord frames of one opcode, in order.
    QList<QJsonObject> framesWithOp(int op) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& frame : frames()) {
            if (frame.value(QStringLiteral("op")).toInt(-1) == op)
                found << frame;
        }
        return found;
    }
    // The paths of the connections opened, in order.
    QStringList openedPaths() const
    {
        QStringList paths;
        for (const QJsonObject& event : events) {
            if (event.value(QStringLiteral("event")).toString() == QStringLiteral("open"))
                paths << event.value(QStringLiteral("path")).toString();
        }
        return paths;
    }
    QList<int> closeCodes() const
    {
        QList<int> codes;
        for (const QJsonObject& event : events) {
            if (event.value(QStringLiteral("event")).toString() == QStringLiteral("closed"))
                codes << event.value(QStringLiteral("code")).toInt();
        }
        return codes;
    }

    QProcess process;
    quint16 port = 0;
    QList<QJsonObject> events;

private:
    void read()
    {
        while (process.canReadLine()) {
            const QJsonObject event = QJsonDocument::fromJson(process.readLine()).object();
            if (event.value(QStringLiteral("event")).toString() == QStringLiteral("port"))
                port = quint16(event.value(QStringLiteral("port")).toInt());
            else
                events << event;
        }
    }
};

// A chat platform's REST API on 127.0.0.1: every call recorded, answered
// by `script` first and by the platform's own defaults otherwise.
class FakePlatformAPI {
public:
    using Response = FakeHttpServer::Response;

    struct Call {
        QString method;
        QString path;
        QByteArray authorization;
        QJsonObject body;
    };

    explicit FakePlatformAPI(std::function<Response(const Call&)> defaults) : m_defaults(std::move(defaults))
    {
        server.setHandler([this](const FakeHttpServer::Request& request) {
            const Call call{QString::fromLatin1(request.method), request.path(), request.header("Authorization"),
                            request.json()};
            calls.append(call);
            if (script) {
                if (std::optional<Response> scripted = script(call))
                    return *scripted;
            }
            return m_defaults(call);
        });
    }

    QString baseURL() const { return server.baseURL(); }
    QList<Call> callsTo(const QString& method, const QString& path) const
    {
        QList<Call> found;
        for (const Call& call : calls) {
            if (call.method == method && call.path == path)
                found << call;
        }
        return found;
    }
    QList<Call> callsEndingIn(const QString& suffix) const
    {
        QList<Call> found;
        for (const Call& call : calls) {
            if (call.path.endsWith(suffix))
                found << call;
        }
        return found;
    }

    FakeHttpServer server;
    QList<Call> calls;
    std::function<std::optional<Response>(const Call&)> script;

private:
    std::function<Response(const Call&)> m_defaults;
};

// Discord's REST API for one bot token under "/api/v10".
class FakeDiscordAPI : public FakePlatformAPI {
public:
    static constexpr const char* kToken = "MTIz.discord-SECRET-token";

    explicit FakeDiscordAPI(std::function<QString()> gatewayURL)
        : FakePlatformAPI([this, gatewayURL](const Call& call) { return answer(call, gatewayURL()); })
    {
    }
    QString apiBase() const { return baseURL() + QStringLiteral("/api/v10"); }

    qint64 nextMessageID = 700000000000000001;

private:
    Response answer(const Call& call, const QString& gatewayURL)
    {
        if (call.authorization != QByteArray("Bot ") + kToken)
            return Response::json(401, QJsonObject{{QStringLiteral("code"), 0},
                                                   {QStringLiteral("message"), QStringLiteral("401: Unauthorized")}});
        if (call.path == QStringLiteral("/api/v10/users/@me"))
            return Response::json(200, QJsonObject{{QStringLiteral("id"), QStringLiteral("900000000000000001")}});
        if (call.path == QStringLiteral("/api/v10/gateway/bot"))
            return Response::json(200, QJsonObject{{QStringLiteral("url"), gatewayURL}});
        if (call.path.endsWith(QStringLiteral("/typing")))
            return Response::text(204, QByteArray());
        if (call.method == QStringLiteral("POST"))
            return Response::json(200, QJsonObject{{QStringLiteral("id"), QString::number(nextMessageID++)}});
        if (call.method == QStringLiteral("PATCH"))
            return Response::json(200, QJsonObject{{QStringLiteral("id"), call.path.section(u'/', -1)}});
        return Response::json(404, QJsonObject{{QStringLiteral("code"), 10003},
                                               {QStringLiteral("message"), QStringLiteral("Unknown Channel")}});
    }
};

// Slack's Web API for one bot token and one app-level token.
class FakeSlackAPI : public FakePlatformAPI {
public:
    static constexpr const char* kBotToken = "xoxb-SECRET-bot";
    static constexpr const char* kAppToken = "xapp-SECRET-app";

    explicit FakeSlackAPI(std::function<QString()> socketURL)
        : FakePlatformAPI([this, socketURL](const Call& call) { return answer(call, socketURL()); })
    {
    }

    // The text a message shows now, by its "ts".
    QHash<QString, QString> shown;
    int nextTS = 1;

private:
    Response answer(const Call& call, const QString& socketURL)
    {
        const bool appCall = call.path == QStringLiteral("/api/apps.connections.open");
        const QByteArray expected = QByteArray("Bearer ") + (appCall ? kAppToken : kBotToken);
        if (call.authorization != expected)
            return Response::json(200, QJsonObject{{QStringLiteral("ok"), false},
                                                   {QStringLiteral("error"), QStringLiteral("invalid_auth")}});
        if (appCall)
            return Response::json(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("url"), socketURL}});
        if (call.path == QStringLiteral("/api/chat.postMessage")) {
            const QString ts = QStringLiteral("1700000000.%1").arg(nextTS++, 6, 10, QLatin1Char('0'));
            shown.insert(ts, call.body.value(QStringLiteral("text")).toString());
            return Response::json(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("ts"), ts}});
        }
        if (call.path == QStringLiteral("/api/chat.update"))
            shown.insert(call.body.value(QStringLiteral("ts")).toString(),
                         call.body.value(QStringLiteral("text")).toString());
        return Response::json(200, QJsonObject{{QStringLiteral("ok"), true}});
    }
};

// The Graph API for one WhatsApp phone number under "/v21.0".
class FakeGraphAPI : public FakePlatformAPI {
public:
    static constexpr const char* kToken = "EAAG-SECRET-graph";
    static constexpr const char* kPhoneID = "106540352242922";

    FakeGraphAPI() : FakePlatformAPI([this](const Call& call) { return answer(call); }) {}
    QString apiBase() const { return baseURL() + QStringLiteral("/v21.0"); }

    // The texts sent to people (not the read marks), in order.
    QStringList textsSent() const
    {
        QStringList texts;
        for (const Call& call : calls) {
            if (call.method == QStringLiteral("POST") && call.body.contains(QStringLiteral("text")))
                texts << call.body.value(QStringLiteral("text")).toObject().value(QStringLiteral("body")).toString();
        }
        return texts;
    }
    QStringList readMarks() const
    {
        QStringList ids;
        for (const Call& call : calls) {
            if (call.body.value(QStringLiteral("status")).toString() == QStringLiteral("read"))
                ids << call.body.value(QStringLiteral("message_id")).toString();
        }
        return ids;
    }

    int nextID = 1;

private:
    Response answer(const Call& call)
    {
        if (call.authorization != QByteArray("Bearer ") + kToken)
            return Response::json(401, QJsonObject{{QStringLiteral("error"),
                                                    QJsonObject{{QStringLiteral("message"), QStringLiteral("bad token")},
                                                                {QStringLiteral("code"), 190}}}});
        const QString phone = QStringLiteral("/v21.0/") + QLatin1String(kPhoneID);
        if (call.method == QStringLiteral("GET") && call.path == phone)
            return Response::json(200, QJsonObject{{QStringLiteral("id"), QLatin1String(kPhoneID)}});
        if (call.method == QStringLiteral("POST") && call.path == phone + QStringLiteral("/messages")) {
            if (call.body.contains(QStringLiteral("status")))
                return Response::json(200, QJsonObject{{QStringLiteral("success"), true}});
            return Response::json(200, QJsonObject{{QStringLiteral("messages"),
                                                    QJsonArray{QJsonObject{{QStringLiteral("id"),
                                                                            QStringLiteral("wamid.out%1").arg(nextID++)}}}}});
        }
        return Response::json(400, QJsonObject{{QStringLiteral("error"),
                                                QJsonObject{{QStringLiteral("message"), QStringLiteral("Unsupported")},
                                                            {QStringLiteral("code"), 100}}}});
    }
};
