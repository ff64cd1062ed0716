// How long the window's thread stalls while a paired phone follows a long
// reply: a real local server on 127.0.0.1 and a phone on its WebSocket (in
// this process, its socket read on a thread of its own), a device turn
// whose reply of 300,000 characters of Markdown (paragraphs, lists, code)
// streams in deltas of 40 characters, one every 2 ms (about ten times a
// fast cloud model).
// Reports the longest gap between two firings of a 5 ms timer on the
// window's thread (its stall), the time the stream took and how long after
// its end the phone had the last frame (the status that ends the turn
// comes after it), and how much the frames' redaction and hold-back read,
// in times the reply's length.
//
// Then the same with a reply whose second half is a long run of percent
// escapes (an address), at its end with line breaks inside them (wrapped),
// that spell a remembered secret's start again and again, which the
// hold-back reads back through.
//
// Aim: the longest stall under 50 ms, whatever the reply's length (it was
// minutes while every frame redacted the whole reply on that thread), and
// the phone has the whole reply within a second of its end.
//
//   bench_localserver_stream [characters] [delta-delay-ms]
#include "core/AppSupportDirectory.h"
#include "BenchAim.h"
#include "LoadAverage.h"
#include "core/CancelToken.h"
#include "core/SecretRedaction.h"
#include "core/StreamRedactor.h"
#include "localserver/DevicePairingManager.h"
#include "localserver/LocalServer.h"
#include "localserver/LocalServerChat.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "TestDataFolder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <atomic>
#include <cstdio>

namespace {

QString markdownReply(qsizetype length)
{
    QString text;
    for (int i = 0; text.size() < length; ++i)
        text += QStringLiteral("## Part %1\n\nThe garden path ran past the gate, and the bees worked the lavender all day; "
                               "the notes say **why** it matters and `how` to check it.\n\n- one item of the list\n"
                               "- another, with a [link](https://example.com/%1)\n\n```cpp\nint part%1 = %1;\n```\n\n")
                    .arg(i);
    return text.left(length);
}

QString escapedTailReply(qsizetype length)
{
    QString text = markdownReply(length / 2) + QStringLiteral("\n\nThe address: https://x.test/find?q=");
    while (text.size() < length * 3 / 4)
        text += QStringLiteral("%E6%97%A5%C3%A9%2F%6B%69%77%69%2D");
    while (text.size() < length)
        text += QStringLiteral("%E\n6%97\n%A5%\nC3%A9\n%2F%6B%69%77%69%2D");
    return text.left(length);
}

class StreamingChat : public LocalServerChat {
public:
    QString reply;
    qsizetype delta = 40;
    int delayMs = 2;
    QElapsedTimer streamed;
    qint64 streamMs = 0;
    bool isProcessing() const override { return false; }
    bool takesDeviceTurn(const std::optional<QUuid>&) const override { return true; }
    void openConversation(const Conversation&) override {}
    void stopCurrentTurn() override {}
    QCoro::Task<Conversation> runDeviceTurn(QString text, QUuid conversationID, PlatformTurnOptions options) override
    {
        streamed.start();
        for (qsizetype at = delta; at < reply.size() + delta; at += delta) {
            options.onStreamedText(reply.left(std::min(at, reply.size())));
            QCoro::Task<> pause = cancellableSleep(std::chrono::milliseconds(delayMs), CancelToken());
            co_await pause;
        }
        streamMs = streamed.elapsed();
        Conversation conversation = Conversation::make();
        conversation.id = conversationID;
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, text));
        conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, reply));
        co_return conversation;
    }
};

// The phone: its socket on a thread of its own, so its reading is not the
// window's work.
class Phone : public QObject {
public:
    std::atomic<qint64> frames{0};
    std::atomic<qint64> lastFrameLength{0};
    std::atomic<bool> finished{false};
    void open(const QUrl& url)
    {
        m_socket = new QWebSocket;
        QSslConfiguration tls = m_socket->sslConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_socket->setSslConfiguration(tls);
        connect(m_socket, &QWebSocket::connected, this, [this] {
            const QJsonObject message{{QStringLiteral("type"), QStringLiteral("sendMessage")},
                                      {QStringLiteral("data"), QJsonObject{{QStringLiteral("text"), QStringLiteral("Write")}}}};
            m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        });
        connect(m_socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            const QString type = message.value(QStringLiteral("type")).toString();
            if (type == QStringLiteral("streamingDelta")) {
                ++frames;
                lastFrameLength = message.value(QStringLiteral("data")).toObject().value(QStringLiteral("text")).toString().size();
            } else if (type == QStringLiteral("agentStatus") && frames > 0
                       && !message.value(QStringLiteral("data")).toObject().value(QStringLiteral("isProcessing")).toBool()) {
                finished = true;
            }
        });
        m_socket->open(url);
    }
    void close() { delete m_socket; }

private:
    QWebSocket* m_socket = nullptr;
};

// Streams `reply` to a phone and judges the window's stall; false when it
// could not measure.
bool streamToPhone(QCoreApplication& app, const char* name, const QString& reply, int delayMs)
{
    TestDataFolder data;
    TovimbleSettingsStore settings(appSupportDirectory(QStringLiteral("v2")), KeychainHelper::shared());
    DevicePairingManager pairing;
    StreamingChat chat;
    chat.reply = reply;
    chat.delayMs = delayMs;
    QObject owner;
    LocalServer server(settings, KeychainHelper::shared());
    server.setChat(&chat, &owner);
    server.setPairingManager(&pairing);
    try {
        server.start(0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the server did not start: %s\n", error.what());
        return false;
    }
    const QString token = pairing.pair(QStringLiteral("Bench")).pairingToken;

    QThread phoneThread;
    phoneThread.start();
    Phone phone;
    phone.moveToThread(&phoneThread);
    const QUrl url(QStringLiteral("wss://127.0.0.1:%1/ws?token=%2").arg(server.assignedPort()).arg(token));
    QMetaObject::invokeMethod(&phone, [&phone, url] { phone.open(url); }, Qt::BlockingQueuedConnection);

    // What the redaction and the hold-back read, on the frames' thread.
    std::atomic<qint64> read{0};
    StreamRedactor::setReadObserver([&read](qsizetype length) { read += length; });

    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 longestStall = 0;
    QTimer ticks;
    ticks.setInterval(5);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestStall = std::max(longestStall, now - lastTick);
        lastTick = now;
    });
    ticks.start();
    qint64 streamEnd = -1;
    qint64 lastFrameAt = -1;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (chat.streamMs > 0 && streamEnd < 0)
            streamEnd = clock.elapsed();
        if (phone.finished && lastFrameAt < 0) {
            lastFrameAt = clock.elapsed();
            app.quit();
        }
    });
    watch.start();
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &app, [&app] { app.quit(); });
    deadline.start(600000);
    app.exec();
    ticks.stop();
    watch.stop();
    StreamRedactor::setReadObserver(nullptr);

    std::printf("%s: reply of %lld characters, %lld frames to the phone, the last %lld characters\n", name,
                qlonglong(reply.size()), qlonglong(phone.frames.load()), qlonglong(phone.lastFrameLength.load()));
    BenchAim::judge(longestStall < 50, "%s: the window's thread: longest stall %lld ms (aim under 50 ms)", name,
                    qlonglong(longestStall));
    std::printf("%s: the stream took %lld ms; the phone had it whole %lld ms after; the frames read %.1f times the reply\n",
                name, qlonglong(chat.streamMs), qlonglong(lastFrameAt - streamEnd), double(read.load()) / double(reply.size()));
    if (phone.finished)
        BenchAim::judge(lastFrameAt - streamEnd < 1000, "%s: the phone had it whole %lld ms after its end (aim under 1000 ms)",
                        name, qlonglong(lastFrameAt - streamEnd));
    QMetaObject::invokeMethod(&phone, [&phone] { phone.close(); }, Qt::BlockingQueuedConnection);
    phoneThread.quit();
    phoneThread.wait();
    server.stop();
    if (!phone.finished) {
        std::fprintf(stderr, "%s: the phone did not get the whole reply\n", name);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qsizetype length = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 300000;
    const int delayMs = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 2;
    // Secrets the keyring holds, so the hold-back reads for their starts.
    for (int i = 0; i < 50; ++i)
        SecretRedaction::rememberSecret(QStringLiteral("correct-horse-battery-%1").arg(i));
    SecretRedaction::rememberSecret(QStringLiteral("kiwi-lantern-ocean-drum-7"));
    const bool measured = streamToPhone(app, "markdown", markdownReply(length), delayMs)
                          && streamToPhone(app, "escaped tail", escapedTailReply(length), delayMs);
    std::printf("load %s\n", qPrintable(loadAverage()));
    return measured ? BenchAim::exitCode() : BenchAim::kCouldNotMeasure;
}
