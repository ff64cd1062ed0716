// Good finished turns kept as training examples on the real example folder:
// what a follow-up and the acceptance rules decide, that private turns
// never reach the disk, that pasted and stored keys are redacted, and that
// export and delete leave nothing behind.

#include "providers/ProviderCredentials.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "skills/training/TrainingDataMiner.h"
#include "storage/PrivacyRegistry.h"

#include "AwaitTask.h"
#include "FullFileSystem.h"
#include "TestRegistry.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstddef>
#include <cstring>
#include <new>

using namespace Qt::StringLiterals;

namespace {

// A keyring service of the test's own in the shared test keyring.
QString minerKeyringService()
{
    return u"com.tovimble.app.test."_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

struct MinerWorld {
    MinerWorld()
        : keychain(minerKeyringService()), store(folder.filePath(u"v2"_s), keychain),
          miner(store, folder.filePath(u"v2/TrainingData"_s), privacy,
                [this](const TovimbleSettings& settings) {
                    return ProviderCredentials(keychain, nullptr).storedKeys(settings);
                })
    {
        store.editSettings([](TovimbleSettings& s) { s.collectTrainingData = true; });
    }

    // The lines of every example file, in day order.
    QList<QJsonObject> lines()
    {
        awaitTask(miner.idle());
        QList<QJsonObject> all;
        const QDir dir(miner.baseDirectory());
        for (const QString& name : dir.entryList({u"*.jsonl"_s}, QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(name));
            file.open(QIODevice::ReadOnly);
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (!line.isEmpty())
                    all.append(QJsonDocument::fromJson(line).object());
            }
        }
        return all;
    }

    QTemporaryDir folder;
    KeychainHelper keychain;
    TovimbleSettingsStore store;
    PrivacyRegistry privacy;
    TrainingDataMiner miner;
};

// One of the miner's file operations (0 count, 1 delete, 2 export), under
// way once called; the task ends with it.
QCoro::Task<> minerFileOperation(TrainingDataMiner* miner, int operation, QString exportPath)
{
    if (operation == 0) {
        auto counting = miner->refreshCount();
        co_await counting;
    } else if (operation == 1) {
        auto deleting = miner->deleteAll();
        co_await deleting;
    } else {
        auto exporting = miner->exportTo(exportPath, SaveDestination::Existing::keep);
        co_await exporting;
    }
}

Conversation turn(const QString& user, const QString& reply, bool toolError = false)
{
    Conversation conversation = Conversation::make();
    conversation.appendMessage(AssistantMessage::make(MessageRole::user, user));
    AssistantMessage calling = AssistantMessage::make(MessageRole::assistant, QString());
    calling.toolCalls = QList<ToolCall>{ToolCall{u"c1"_s, u"files_read"_s, {{u"path"_s, ToolValue::string(u"a.csv"_s)}}}};
    conversation.appendMessage(calling);
    AssistantMessage result = AssistantMessage::make(MessageRole::tool, u"ok"_s);
    result.toolResult = ToolResultPayload{u"c1"_s, u"ok"_s, toolError};
    conversation.appendMessage(result);
    AssistantMessage final = AssistantMessage::make(MessageRole::assistant, reply);
    final.toolCalls = QList<ToolCall>{ToolCall{u"c1"_s, u"files_read"_s, {}}, ToolCall{u"c2"_s, u"notes_write"_s, {}}};
    conversation.appendMessage(final);
    conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, u"  "_s));
    return conversation;
}

} // namespace

class TrainingDataMinerTest : public QObject {
    Q_OBJECT

private slots:
    void aTurnIsKeptOrDropped_data()
    {
        QTest::addColumn<double>("score");  // below 0: no critique ran
        QTest::addColumn<bool>("toolError");
        QTest::addColumn<QString>("followUp");
        QTest::addColumn<bool>("kept");
        QTest::newRow("score 8") << 8.0 << false << "Thanks, now the chart" << true;
        QTest::newRow("score 7.9") << 7.9 << false << "Thanks, now the chart" << false;
        QTest::newRow("no critique") << -1.0 << false << "Great" << true;
        QTest::newRow("a tool error") << 10.0 << true << "Great" << false;
        QTest::newRow("no and a space") << 9.0 << false << "no that is off" << false;
        QTest::newRow("nothing") << 9.0 << false << "nothing else for now" << true;
        QTest::newRow("no with a full stop") << 9.0 << false << "No." << true;
        QTest::newRow("marker past word twelve") << 9.0 << false << "one two three four five six seven eight nine ten "
                                                                    "eleven twelve wrong" << true;
        QTest::newRow("marker inside") << 9.0 << false << "hmm that didn't work for me" << false;
    }

    void aTurnIsKeptOrDropped()
    {
        QFETCH(double, score);
        QFETCH(bool, toolError);
        QFETCH(QString, followUp);
        QFETCH(bool, kept);
        MinerWorld world;
        const Conversation conversation = turn(u"Sum a.csv"_s, u"The total is 42."_s, toolError);
        world.miner.recordTurn(conversation, u"  You are Tovimble.\n"_s, score < 0 ? std::nullopt : std::optional(score));
        world.miner.noteFollowUp(conversation, followUp);
        QCOMPARE(world.miner.pendingCount(), qsizetype(0));
        const QList<QJsonObject> lines = world.lines();
        QCOMPARE(lines.size(), kept ? 1 : 0);
        QTRY_COMPARE(world.miner.collectedExampleCount(), qint64(kept ? 1 : 0));
        if (!kept)
            return;
        const QJsonArray messages = lines[0].value(u"messages"_s).toArray();
        QCOMPARE(messages[0].toObject(), (QJsonObject{{u"role"_s, u"system"_s}, {u"content"_s, u"You are Tovimble."_s}}));
        QCOMPARE(messages[1].toObject().value(u"content"_s).toString(), u"Sum a.csv"_s);
        const QJsonObject reply = messages[2].toObject();
        QCOMPARE(reply.value(u"content"_s).toString(), u"The total is 42."_s);
        const QJsonArray calls = reply.value(u"tool_calls"_s).toArray();
        QCOMPARE(calls.size(), 2);  // c1 once: the final message's own copy wins
        QCOMPARE(calls[0].toObject().value(u"function"_s).toObject().value(u"arguments"_s).toString(), u"{}"_s);
        QCOMPARE(calls[1].toObject().value(u"type"_s).toString(), u"function"_s);
        const QString day = QDate::currentDate().toString(u"yyyy-MM-dd"_s) + u".jsonl"_s;
        QCOMPARE(QDir(world.miner.baseDirectory()).entryList(QDir::Files), QStringList{day});
    }

    void privateTurnsNeverReachTheDisk_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("incognito") << int(ConversationPrivacy::incognito);
        QTest::newRow("ephemeral") << int(ConversationPrivacy::ephemeral);
        QTest::newRow("no conversation id") << -1;
    }

    void privateTurnsNeverReachTheDisk()
    {
        QFETCH(int, mode);
        MinerWorld world;
        Conversation conversation = turn(u"Sum a.csv"_s, u"The total is 42."_s);
        if (mode < 0)
            conversation.id = QUuid();
        else
            world.privacy.setMode(conversation.id, ConversationPrivacy(mode));
        world.miner.recordTurn(conversation, QString(), std::nullopt);
        world.miner.noteFollowUp(conversation, u"Thanks"_s);
        world.miner.flushStale(QDateTime::currentDateTimeUtc().addSecs(3600));
        QCOMPARE(world.lines(), QList<QJsonObject>());
        QCOMPARE(QDir(world.miner.baseDirectory()).entryList(QDir::Files), QStringList());
    }

    void keysAreRedactedBeforeTheLineIsWritten()
    {
        MinerWorld world;
        // A stored key that looks like no known key shape still goes.
        const QString storedKey = u"plain-words-stored-key-7731"_s;
        QVERIFY(world.keychain.saveAPIKey(storedKey, toString(ModelProvider::openAI)));
        Conversation conversation = Conversation::make();
        conversation.appendMessage(AssistantMessage::make(
            MessageRole::user, u"Use my key sk-ant-api03-abcdefghijklmnopqrstuvwxyz012345 and "_s + storedKey));
        AssistantMessage reply = AssistantMessage::make(MessageRole::assistant, u"Done with "_s + storedKey);
        reply.toolCalls = QList<ToolCall>{ToolCall{
            u"c1"_s, u"http_get"_s,
            {{u"url"_s, ToolValue::string(u"https://x.test/"_s)},
             {u"api_key"_s, ToolValue::string(u"hunter2"_s)},
             {u"headers"_s, ToolValue::object({{u"note"_s, ToolValue::string(storedKey)}})}}}};
        conversation.appendMessage(reply);
        world.miner.recordTurn(conversation, u"Your key is "_s + storedKey, std::nullopt);
        world.miner.flushStale(QDateTime::currentDateTime().addSecs(TrainingDataMiner::kPendingTTLSeconds + 1));
        const QList<QJsonObject> lines = world.lines();
        QCOMPARE(lines.size(), 1);
        const QByteArray text = QJsonDocument(lines[0]).toJson(QJsonDocument::Compact);
        QVERIFY(!text.contains(storedKey.toUtf8()));
        QVERIFY(!text.contains("abcdefghijklmnopqrstuvwxyz012345"));
        QVERIFY(!text.contains("hunter2"));
        QVERIFY(text.contains("https://x.test/"));
        const QJsonArray messages = lines[0].value(u"messages"_s).toArray();
        QCOMPARE(messages[0].toObject().value(u"content"_s).toString(), u"Your key is [redacted]"_s);
        const QJsonObject arguments = QJsonDocument::fromJson(messages[2]
                                                                  .toObject()
                                                                  .value(u"tool_calls"_s)[0]
                                                                  .toObject()
                                                                  .value(u"function"_s)
                                                                  .toObject()
                                                                  .value(u"arguments"_s)
                                                                  .toString()
                                                                  .toUtf8())
                                          .object();
        QCOMPARE(arguments.value(u"api_key"_s).toString(), u"[redacted]"_s);
        QCOMPARE(arguments.value(u"headers"_s).toObject().value(u"note"_s).toString(), u"[redacted]"_s);
    }

    void pendingTurnsWaitForTheirTime()
    {
        MinerWorld world;
        const Conversation first = turn(u"Sum a.csv"_s, u"First answer."_s);
        Conversation second = first;
        second.messages.last().text = u"Second answer."_s;
        world.miner.recordTurn(first, QString(), std::nullopt);
        world.miner.recordTurn(second, QString(), std::nullopt);  // replaces the first, unwritten
        const QDateTime now = QDateTime::currentDateTime();
        world.miner.flushStale(now.addSecs(TrainingDataMiner::kPendingTTLSeconds - 5));
        QCOMPARE(world.miner.pendingCount(), qsizetype(1));
        // Off, nothing moves; on again, the next tick writes it.
        world.store.editSettings([](TovimbleSettings& s) { s.collectTrainingData = false; });
        world.miner.noteFollowUp(second, u"Thanks"_s);
        world.miner.flushStale(now.addSecs(TrainingDataMiner::kPendingTTLSeconds + 5));
        QCOMPARE(world.miner.pendingCount(), qsizetype(1));
        world.store.editSettings([](TovimbleSettings& s) { s.collectTrainingData = true; });
        world.miner.flushStale(now.addSecs(TrainingDataMiner::kPendingTTLSeconds + 5));
        const QList<QJsonObject> lines = world.lines();
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0].value(u"messages"_s)[1].toObject().value(u"content"_s).toString(), u"Second answer."_s);
    }

    void aFailedAppendIsShownUntilTheNextOne()
    {
        MinerWorld world;
        FullFileSystem disk;
        TrainingDataMiner miner(world.store, disk.path() + u"/TrainingData"_s, world.privacy);
        QString error;
        QVERIFY2(disk.fill(&error), qPrintable(error));
        const QDateTime later = QDateTime::currentDateTime().addSecs(TrainingDataMiner::kPendingTTLSeconds + 1);
        miner.recordTurn(turn(u"Sum a.csv"_s, u"The total is 42."_s), QString(), std::nullopt);
        miner.flushStale(later);
        QTRY_VERIFY(miner.lastError().has_value());
        QVERIFY(miner.lastError()->startsWith(u"Failed to append: "_s));
        QCOMPARE(miner.collectedExampleCount(), qint64(0));
        disk.release();
        miner.recordTurn(turn(u"Sum b.csv"_s, u"The total is 7."_s), QString(), std::nullopt);
        miner.flushStale(later);
        QTRY_COMPARE(miner.collectedExampleCount(), qint64(1));
        QCOMPARE(miner.lastError(), std::nullopt);
    }

    void exportThenDeleteLeavesNothingBehind()
    {
        MinerWorld world;
        const QDir dir(world.miner.baseDirectory());
        QFile older(dir.filePath(u"2026-01-01.jsonl"_s));
        QVERIFY(older.open(QIODevice::WriteOnly));
        older.write("{\"messages\":[1]}");  // no final line feed
        older.close();
        QFile(dir.filePath(u"notes.txt"_s)).open(QIODevice::WriteOnly);
        world.miner.recordTurn(turn(u"Sum a.csv"_s, u"The total is 42."_s), QString(), std::nullopt);
        world.miner.flushStale(QDateTime::currentDateTime().addSecs(TrainingDataMiner::kPendingTTLSeconds + 1));
        QCOMPARE(awaitTask(world.miner.refreshCount()), qint64(2));

        const QString tempFolder = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
        const QStringList before = QDir(tempFolder).entryList({u"tovimble-training-*"_s}, QDir::Files);
        QTemporaryDir out;
        const QString destination = out.filePath(u"tovimble-training.jsonl"_s);
        QFile stale(destination);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("old content that is longer than anything\n");
        stale.close();
        awaitTask(world.miner.exportTo(destination, SaveDestination::Existing::replace));
        QFile exported(destination);
        QVERIFY(exported.open(QIODevice::ReadOnly));
        const QList<QByteArray> exportedLines = exported.readAll().split('\n');
        QCOMPARE(exportedLines.size(), 3);  // two lines and the final line feed
        QCOMPARE(exportedLines[0], QByteArray("{\"messages\":[1]}"));
        QVERIFY(exportedLines[1].startsWith("{\"messages\":"));
        QCOMPARE(QDir(tempFolder).entryList({u"tovimble-training-*"_s}, QDir::Files), before);

        world.miner.recordTurn(turn(u"Again"_s, u"Pending."_s), QString(), std::nullopt);
        awaitTask(world.miner.deleteAll());
        QCOMPARE(world.miner.collectedExampleCount(), qint64(0));
        QCOMPARE(world.miner.pendingCount(), qsizetype(0));
        QCOMPARE(dir.entryList({u"*.jsonl"_s}, QDir::Files), QStringList());
        QCOMPARE(dir.entryList(QDir::Files), QStringList{u"notes.txt"_s});
        QCOMPARE(awaitTask(world.miner.diskUsageBytes()), qint64(0));
    }

    // A file operation still under way when the miner goes ends without
    // touching it: the settings window may start a count just before the
    // app quits. The freed miner is overwritten, as freed memory may be,
    // with a byte that leads a step into it to a signal of the freed miner.
    // An export that cannot be written whole (a full disk) leaves the file
    // it was to replace as it was, and nothing of its own beside it.
    void aFailedExportLeavesTheOldFileAsItWas()
    {
        MinerWorld world;
        QFile example(QDir(world.miner.baseDirectory()).filePath(u"2026-01-01.jsonl"_s));
        QVERIFY(example.open(QIODevice::WriteOnly));
        example.write(QByteArray(8192, 'x') + "\n");
        example.close();
        FullFileSystem disk;
        const QString destination = disk.path() + u"/tovimble-training.jsonl"_s;
        QFile old(destination);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("the person's own export");
        old.close();
        QString error;
        QVERIFY2(disk.fill(&error), qPrintable(error));
        bool threw = false;
        try {
            awaitTask(world.miner.exportTo(destination, SaveDestination::Existing::replace));
        } catch (const std::exception&) {
            threw = true;
        }
        disk.release();
        QVERIFY(threw);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("the person's own export"));
        QCOMPARE(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"tovimble-training.jsonl"_s});
    }

    void anOperationLeftRunningWhenTheMinerGoesTouchesNothing_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("fill");
        QTest::newRow("count") << 0 << 0x00;
        QTest::newRow("delete") << 1 << 0xA5;
        QTest::newRow("export") << 2 << 0xA5;
    }
    void anOperationLeftRunningWhenTheMinerGoesTouchesNothing()
    {
        QFETCH(int, operation);
        QFETCH(int, fill);
        const QString tempFolder = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
        const QStringList before = QDir(tempFolder).entryList({u"tovimble-training-*"_s}, QDir::Files);
        QTemporaryDir out;
        alignas(MinerWorld) std::byte storage[sizeof(MinerWorld)];
        auto* world = new (storage) MinerWorld;
        QFile example(QDir(world->miner.baseDirectory()).filePath(u"2026-01-01.jsonl"_s));
        QVERIFY(example.open(QIODevice::WriteOnly));
        example.write("{\"messages\":[]}\n");
        example.close();
        QCoro::Task<> running = minerFileOperation(&world->miner, operation, out.filePath(u"export.jsonl"_s));
        world->~MinerWorld();
        std::memset(storage, fill, sizeof storage);
        bool threw = false;
        try {
            awaitTask(std::move(running));
        } catch (const std::exception&) {
            threw = true;
        }
        QCOMPARE(threw, operation == 2);  // an export with no miner left says so
        QCOMPARE(QDir(tempFolder).entryList({u"tovimble-training-*"_s}, QDir::Files), before);
        QVERIFY(!QFile::exists(out.filePath(u"export.jsonl"_s)));
    }
};

TOVIMBLE_TEST(TrainingDataMinerTest)
#include "TrainingDataMinerTest.moc"
