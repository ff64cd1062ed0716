#include "core/CancelToken.h"
#include "core/SecretRedaction.h"
#include "core/StreamRedactor.h"

#include "AwaitTask.h"
#include "LocalServerFixture.h"
#include "TestRegistry.h"

#include <QMutex>
#include <QScopeGuard>

#include <atomic>

using lstest::ServerFixture;
using lstest::WebSocketClient;
using namespace Qt::StringLiterals;

namespace {

// A chat whose device turn streams its reply in the pieces given; with
// `progress`, each piece waits until that has moved on (the piece was
// handled), else for a turn of the event loop.
class PiecewiseChat : public LocalServerChat {
public:
    QStringList pieces;
    std::function<int()> progress;
    ConversationStore* store = nullptr;
    bool stop = false;  // the rest of the reply is not streamed
    bool started = false;
    bool ended = false;

    bool isProcessing() const override { return false; }
    bool takesDeviceTurn(const std::optional<QUuid>&) const override { return true; }
    void openConversation(const Conversation&) override {}
    void stopCurrentTurn() override {}
    QCoro::Task<Conversation> runDeviceTurn(QString text, QUuid conversationID, PlatformTurnOptions options) override
    {
        started = true;
        QString soFar;
        for (qsizetype i = 0; i < pieces.size() && !stop; ++i) {
            soFar += pieces.at(i);
            const int before = progress ? progress() : 0;
            options.onStreamedText(soFar);
            for (int polls = 0; polls < 4000 && !options.cancel.isCancelled(); ++polls) {
                if (progress && progress() > before)
                    break;
                QCoro::Task<> pause = cancellableSleep(std::chrono::milliseconds(progress ? 2 : 1), CancelToken());
                co_await pause;
                if (!progress)
                    break;
            }
        }
        Conversation conversation = Conversation::make();
        conversation.id = conversationID;
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, text));
        conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, soFar));
        if (store)
            store->save(conversation);
        ended = true;
        co_return conversation;
    }
};

QStringList piecesOf(const QString& text, qsizetype size)
{
    QStringList pieces;
    for (qsizetype at = 0; at < text.size(); at += size)
        pieces.append(text.mid(at, size));
    return pieces;
}

// As the hold-back reads a secret: no letter case, no blanks.
QString comparable(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        if (!c.isSpace())
            out.append(c.toCaseFolded());
    }
    return out;
}

QStringList streamedTexts(WebSocketClient& client)
{
    QStringList texts;
    for (const QJsonObject& frame : client.messages(u"streamingDelta"_s))
        texts.append(frame.value(u"data"_s).toObject().value(u"text"_s).toString());
    return texts;
}

// How many messages of a type the phone has had, counted as they come
// (reading every message again at each look would grow with the reply).
class MessageCount {
public:
    MessageCount(WebSocketClient& client, const QString& type)
        : m_client(client), m_mark(u"\"type\": \""_s + type + u"\""_s)
    {
    }
    int operator()()
    {
        const QStringList lines = m_client.lines();
        for (; m_read < lines.size(); ++m_read) {
            if (lines.at(m_read).startsWith(QLatin1String("MSG ")) && lines.at(m_read).contains(m_mark))
                ++m_count;
        }
        return m_count;
    }

private:
    WebSocketClient& m_client;
    QString m_mark;
    qsizetype m_read = 0;
    int m_count = 0;
};

// A paired phone that asked for a reply and has had all of it: the
// finished conversation came.
struct AskingPhone {
    AskingPhone(ServerFixture& fixture, LocalServerChat& chat)
        : client(fixture.wsURL(u"?token="_s + fixture.pairing.pair(u"Phone"_s).pairingToken))
    {
        fixture.server.setChat(&chat, &owner);
    }
    bool ask()
    {
        if (!waitUntil([&] { return !client.messages(u"conversationList"_s).isEmpty(); }, "the phone's session"))
            return false;
        client.send(lstest::sendLine(u"sendMessage"_s, {{u"text"_s, u"Tell me"_s}, {u"conversationID"_s, QJsonValue::Null}}));
        MessageCount details(client, u"conversationDetail"_s);
        return waitUntil([&] { return details() > 0; }, "the finished reply", 120000);
    }
    QObject owner;
    WebSocketClient client;
};

// A turn still streaming when its test ends stops there.
auto stopsAtTheEnd(PiecewiseChat& chat)
{
    return qScopeGuard([&chat] {
        chat.stop = true;
        (void)QTest::qWaitFor([&chat] { return chat.ended || !chat.started; }, 20000);
    });
}

} // namespace

// What a paired phone is sent of a reply while it streams: each frame is
// the reply so far, and none gives away the start of a secret the whole
// reply hides.
class StreamedReplySecretsTest : public QObject {
    Q_OBJECT

private slots:
    void noFrameCarriesASecretsStart_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<bool>("remembered");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("written");  // the secret as the reply writes it
        QTest::newRow("a remembered key") << u"correct-horse-battery-42"_s << true
                                          << u"Key: your key is correct-horse-battery-42 and the rest follows here."_s
                                          << u"correct-horse-battery-42"_s;
        QTest::newRow("a remembered key in other letter case")
            << u"QzxwvtnmplkjhgfdsaoiuyrB4"_s << true << u"Key: it reads qzxwvtnmplkjhgfdsaoiuyrb4 today, see."_s
            << u"qzxwvtnmplkjhgfdsaoiuyrb4"_s;
        QTest::newRow("a remembered key with blanks")
            << u"Plum tree & 7 oaks grow tall"_s << true
            << u"Key: the phrase is Plum tree & 7 oaks grow tall, keep it safe."_s << u"Plum tree & 7 oaks grow tall"_s;
        QTest::newRow("a random-looking token") << u"tok9Xq2Lm8Rv4Zp1Wn6Yb3Kd7"_s << false
                                                << u"Key: the build uses tok9Xq2Lm8Rv4Zp1Wn6Yb3Kd7 for now."_s
                                                << u"tok9Xq2Lm8Rv4Zp1Wn6Yb3Kd7"_s;
        QTest::newRow("a remembered key at the very end")
            << u"garnet-osprey-wicker-0917"_s << true << u"Key: it ends with garnet-osprey-wicker-0917"_s
            << u"garnet-osprey-wicker-0917"_s;
    }
    void noFrameCarriesASecretsStart()
    {
        QFETCH(QString, secret);
        QFETCH(bool, remembered);
        QFETCH(QString, reply);
        QFETCH(QString, written);
        if (remembered)
            SecretRedaction::rememberSecret(secret);
        const QString expected = SecretRedaction::redacted(reply);
        QVERIFY2(!expected.contains(written), qPrintable(expected));

        LocalServer::Limits limits;
        limits.streamingThrottleMs = 0;
        ServerFixture fixture(limits);
        PiecewiseChat chat;
        chat.store = &fixture.store;
        chat.pieces = piecesOf(reply, 3);
        const auto stopped = stopsAtTheEnd(chat);
        AskingPhone phone(fixture, chat);
        // A piece is handled once the stream's redaction read it or a frame
        // came of it.
        std::atomic<int> reads = 0;
        StreamRedactor::setReadObserver([&reads](qsizetype) { ++reads; });
        const auto unobserved = qScopeGuard([] { StreamRedactor::setReadObserver(nullptr); });
        MessageCount frames(phone.client, u"streamingDelta"_s);
        chat.progress = [&] { return reads.load() + frames(); };
        QVERIFY(phone.ask());

        const QStringList texts = streamedTexts(phone.client);
        const QString start = comparable(written.left(8));
        for (const QString& text : texts)
            QVERIFY2(!comparable(text).contains(start), qPrintable(text));
        QCOMPARE(texts.last(), expected);
    }

    // A long reply streams without the window's thread redacting it: the
    // redaction runs on another thread, and reads no more at a time than
    // its window, however long the reply has grown.
    void aLongReplyIsRedactedElsewhereAPieceAtATime()
    {
        QMutex mutex;
        QList<QThread*> threads;
        qsizetype longest = 0;
        qsizetype total = 0;
        StreamRedactor::setReadObserver([&](qsizetype length) {
            QMutexLocker lock(&mutex);
            if (!threads.contains(QThread::currentThread()))
                threads.append(QThread::currentThread());
            longest = std::max(longest, length);
            total += length;
        });
        const auto unobserved = qScopeGuard([] { StreamRedactor::setReadObserver(nullptr); });

        QString reply;
        for (int paragraph = 0; reply.size() < 60000; ++paragraph)
            reply += u"Paragraph %1 tells of the garden, the path and the gate; the bees went on all day.\n"
                     u"- a line of a list, then another with `code` in it\n\n"_s.arg(paragraph);
        ServerFixture fixture;
        PiecewiseChat chat;
        chat.store = &fixture.store;
        chat.pieces = piecesOf(reply, 100);
        const auto stopped = stopsAtTheEnd(chat);
        AskingPhone phone(fixture, chat);
        QVERIFY(phone.ask());

        const QStringList texts = streamedTexts(phone.client);
        QVERIFY(!texts.isEmpty());
        QCOMPARE(texts.last(), SecretRedaction::redacted(reply));
        QMutexLocker lock(&mutex);
        QVERIFY(!threads.isEmpty());
        QVERIFY(!threads.contains(QCoreApplication::instance()->thread()));
        QVERIFY2(longest <= 2 * StreamRedactor::kWindow, qPrintable(QString::number(longest)));
        // Each frame reads its window, not the reply so far.
        QVERIFY2(total <= qsizetype(texts.size() + 1) * 4 * StreamRedactor::kWindow,
                 qPrintable(u"%1 read for %2 frames"_s.arg(total).arg(texts.size())));
    }

    // The app quits while a long reply streams: the server goes without
    // building the frames still queued, only the one under way ends.
    void aQuitDropsTheFramesStillQueued()
    {
        QMutex mutex;
        bool quitting = false;
        int readsAfterQuit = 0;
        StreamRedactor::setReadObserver([&](qsizetype) {
            QMutexLocker lock(&mutex);
            if (quitting)
                ++readsAfterQuit;
        });
        const auto unobserved = qScopeGuard([] { StreamRedactor::setReadObserver(nullptr); });
        QString reply;
        for (int line = 0; reply.size() < 300000; ++line)
            reply += u"Line %1 of a long answer, with words that go on and on without a pause\n"_s.arg(line);

        LocalServer::Limits limits;
        limits.streamingThrottleMs = 0;
        std::optional<ServerFixture> fixture(std::in_place, limits);
        PiecewiseChat chat;
        chat.pieces = piecesOf(reply, 100);
        const auto stopped = stopsAtTheEnd(chat);
        auto phone = std::make_unique<AskingPhone>(*fixture, chat);
        QVERIFY(waitUntil([&] { return !phone->client.messages(u"conversationList"_s).isEmpty(); }, "the phone's session"));
        phone->client.send(lstest::sendLine(u"sendMessage"_s, {{u"text"_s, u"Tell me"_s}}));
        MessageCount frames(phone->client, u"streamingDelta"_s);
        QVERIFY(waitUntil([&] { return frames() >= 3; }, "the stream under way"));

        chat.stop = true;
        {
            QMutexLocker lock(&mutex);
            quitting = true;
        }
        fixture.reset();
        QVERIFY(waitUntil([&] { return chat.ended; }, "the turn's end"));
        QMutexLocker lock(&mutex);
        // A frame reads its window at most five times: the one under way,
        // and the next when it began as the quit did.
        QVERIFY2(readsAfterQuit <= 10, qPrintable(QString::number(readsAfterQuit)));
    }
};

TOVIMBLE_TEST(StreamedReplySecretsTest)
#include "StreamedReplySecretsTest.moc"
