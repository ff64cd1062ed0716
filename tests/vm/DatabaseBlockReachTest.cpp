#include "AwaitTask.h"
#include "BlockRequestFiles.h"
#include "DatabaseTestSupport.h"
#include "TestRegistry.h"

#include "assistant/AssistantToolRouter.h"
#include "chat/ToolApprovalListModel.h"
#include "core/AppSupportDirectory.h"
#include "core/Crypto.h"
#include "core/UuidText.h"
#include "storage/SqliteDatabase.h"
#include "vm/apps/database/VMDatabaseApp.h"
#include "vm/codeact/CodeActRPCWatcher.h"
#include "vm/codeact/CodeActRuntime.h"
#include "vm/desktop/VMState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The block whose calls these are; its reply is not known here.
const CodeActBlockID kBlock{QUuid(), u"p1"_s};

// The database app behind the real router, with the chat's approval list
// answering for one conversation.
struct DatabaseBlockRouter {
    explicit DatabaseBlockRouter(VMState* state) : app(std::make_shared<VMDatabaseApp>(state, nullptr))
    {
        router.register_(app);
        router.setAlwaysEnabledApps({app->appID()});
        router.setApprover(approvals);
    }
    // The one card waiting for the block "p1".
    QVariantMap card() const { return approvals->requestsOfBlock(uuidText(conversation), QString(), u"p1"_s).value(0).toMap(); }

    std::shared_ptr<VMDatabaseApp> app;
    AssistantToolRouter router{nullptr};
    QUuid conversation = QUuid::createUuid();
    std::shared_ptr<ToolApprovalListModel> approvals =
        std::make_shared<ToolApprovalListModel>([id = conversation] { return std::optional(id); });
};

}  // namespace

// A Python block's database calls through the real router and the real
// database app, with values guest root chooses where the code computes
// them: what opens a file of the person's home, outside the app's own
// databases folder, waits on the block's card naming the file it reaches.
class DatabaseBlockReachTest : public QObject {
    Q_OBJECT

    VMState m_state;

private slots:
    // The rows name what the block's computed `db` leads to; "" for the
    // app's own folder, which runs at once.
    void aBlockReachesHomeFilesOnlyThroughItsCard_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("target");     // the computed value, relative to home unless a bare name
        QTest::addColumn<QString>("reaches");    // the resolved file the card names, relative to home; "" runs
        const QString editor = u".config/Code/User/globalStorage/state.vscdb"_s;
        QTest::newRow("open by name") << u"db_open"_s << u"sales"_s << QString();
        QTest::newRow("query by name") << u"db_query"_s << u"sales"_s << QString();
        QTest::newRow("open an editor's store") << u"db_open"_s << editor << editor;
        QTest::newRow("query an editor's store") << u"db_query"_s << editor << editor;
        QTest::newRow("schema of an editor's store") << u"db_schema"_s << editor << editor;
        QTest::newRow("a link in the app's folder to a home file")
            << u"db_query"_s << u"LINK"_s << editor;
        QTest::newRow("a new file in autostart") << u"db_open"_s << u".config/autostart/probe.db"_s
                                                 << u".config/autostart/probe.db"_s;
    }
    void aBlockReachesHomeFilesOnlyThroughItsCard()
    {
        QFETCH(QString, tool);
        QFETCH(QString, target);
        QFETCH(QString, reaches);
        const QDir home = QDir::home();
        const QString editorFile = home.filePath(u".config/Code/User/globalStorage/state.vscdb"_s);
        if (!QFileInfo::exists(editorFile))
            DatabaseTestSupport::makeForeignDatabase(editorFile);
        const QByteArray editorBytes = [&] {
            QFile file(editorFile);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        QFile::remove(home.filePath(u".config/autostart/probe.db"_s));
        QDir(home.filePath(u".config/autostart"_s)).removeRecursively();

        DatabaseBlockRouter f(&m_state);
        const QString managed = f.app->pathGuard().managedDirectory();
        const QString link = managed + u"/"_s + DatabaseTestSupport::uniqueName(u"link-"_s) + u".db"_s;
        QVERIFY(QFile::link(editorFile, link));
        QString value = target == u"LINK"_s ? link
                        : target.contains(u'/') ? home.filePath(target)
                                                 : target;

        QTemporaryDir folder;
        const QString runDirectory = folder.filePath(u"run"_s);
        QVERIFY(QDir().mkpath(runDirectory + u"/inbox"_s));
        QVERIFY(QDir().mkpath(runDirectory + u"/outbox"_s));

        // The block as a model writes it: every value it passes is computed.
        const QString code = u"db = 'sales'\ntable = 'secrets'\ndb_open(path=db)\n"
                             "print(db_query(sql=f'SELECT * FROM {table} LIMIT 5', db=db))\nprint(db_schema(db=db))"_s;
        CodeActRPCWatcher::Run run{f.conversation, u"p1"_s, std::nullopt, runDirectory, "key"};
        run.callSites = CodeActRuntime::toolCallSites(code, f.router.toolDefinitions(ToolDefinitionFormat::anthropic));
        CodeActRPCWatcher watcher(run, &f.router, nullptr);
        watcher.start();

        QJsonObject args{{tool == u"db_open"_s ? u"path"_s : u"db"_s, value}};
        if (tool == u"db_query"_s)
            args.insert(u"sql"_s, u"SELECT * FROM secrets LIMIT 5"_s);
        dropBlockRequest(runDirectory, "key", u"r1"_s, tool, args);
        if (reaches.isEmpty()) {
            waitUntil([&] { return !blockAnswer(runDirectory, u"r1"_s).isEmpty(); }, "the block's answer");
            QCOMPARE(f.approvals->count(), 0);
            const QJsonObject answer = blockAnswer(runDirectory, u"r1"_s);
            QVERIFY2(!answer.value(u"content"_s).toString().contains(u"Asked by"_s),
                     qPrintable(answer.value(u"content"_s).toString()));
        } else {
            waitUntil([&] { return f.approvals->count() == 1; }, "the block's card");
            const QVariantMap card = f.card();
            QCOMPARE(card.value(u"toolName"_s).toString(), tool);
            const QString reason = card.value(u"reason"_s).toString();
            QVERIFY2(reason.contains(home.filePath(reaches)), qPrintable(reason));
            QVERIFY(blockAnswer(runDirectory, u"r1"_s).isEmpty());
            QVERIFY(f.app->openDatabases().empty());
            QVERIFY(f.approvals->answer(card.value(u"requestID"_s).toString(), u"deny"_s));
            waitUntil([&] { return !blockAnswer(runDirectory, u"r1"_s).isEmpty(); }, "the block's answer");
            const QJsonObject answer = blockAnswer(runDirectory, u"r1"_s);
            QVERIFY(answer.value(u"isError"_s).toBool());
            QVERIFY(!answer.value(u"content"_s).toString().contains(u"hunter2"_s));
            QVERIFY(f.app->openDatabases().empty());
        }
        awaitTask(watcher.stop());
        QFile::remove(link);
        // Nothing of the person's was made or changed on the way.
        QVERIFY(!QFileInfo::exists(home.filePath(u".config/autostart"_s)));
        QFile file(editorFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), editorBytes);
        QVERIFY(!QFileInfo::exists(editorFile + u"-wal"_s));
    }

    // Once a home file is open (the model's own call may open one), a
    // block's call that names no database still reaches it, and so does
    // the list of what is open: both ask. Allowed once, the call runs.
    void theActiveHomeDatabaseAsksToo()
    {
        const QString path = QDir::home().filePath(DatabaseTestSupport::uniqueName(u"notes-"_s) + u".db"_s);
        DatabaseTestSupport::makeForeignDatabase(path);
        DatabaseBlockRouter f(&m_state);
        // The model's own call runs as the rules give it.
        QVERIFY(!awaitTask(f.router.execute(DatabaseTestSupport::dbCall(u"db_open"_s, {{u"path"_s, path}}))).isError);
        QCOMPARE(f.approvals->count(), 0);

        QCoro::Task<ToolResultPayload> asking = f.router.dispatch(
            DatabaseTestSupport::dbCall(u"db_query"_s, {{u"sql"_s, u"SELECT value FROM secrets"_s}}), {},
            f.conversation, kBlock);
        waitUntil([&] { return f.approvals->count() == 1; }, "the block's card");
        QVariantMap card = f.card();
        QVERIFY2(card.value(u"reason"_s).toString().contains(path), qPrintable(card.value(u"reason"_s).toString()));
        QVERIFY(f.approvals->answer(card.value(u"requestID"_s).toString(), u"allowOnce"_s));
        const ToolResultPayload answered = awaitTask(std::move(asking));
        QVERIFY2(answered.content.contains(u"hunter2-xyz"_s), qPrintable(answered.content));

        QCoro::Task<ToolResultPayload> listing =
            f.router.dispatch(DatabaseTestSupport::dbCall(u"db_list"_s), {}, f.conversation, kBlock);
        waitUntil([&] { return f.approvals->count() == 1; }, "the block's card");
        card = f.card();
        QVERIFY2(card.value(u"reason"_s).toString().contains(path), qPrintable(card.value(u"reason"_s).toString()));
        QVERIFY(f.approvals->answer(card.value(u"requestID"_s).toString(), u"deny"_s));
        QVERIFY(awaitTask(std::move(listing)).isError);

        // The app's own database, made active, runs at once again.
        QVERIFY(!awaitTask(f.router.dispatch(DatabaseTestSupport::dbCall(u"db_open"_s, {{u"path"_s, u"sales"_s}}), {},
                                           f.conversation, kBlock))
                     .isError);
        QVERIFY(!awaitTask(f.router.dispatch(DatabaseTestSupport::dbCall(u"db_query"_s, {{u"sql"_s, u"SELECT 1 AS one"_s}}),
                                           {}, f.conversation, kBlock))
                     .isError);
        QCOMPARE(f.approvals->count(), 0);
    }

    // "Always" for a block's call that reaches a home file covers that
    // tool on that file: the same call runs at once later, a call of the
    // tool on another file asks again.
    void alwaysCoversThatFileAlone()
    {
        const QString first = QDir::home().filePath(DatabaseTestSupport::uniqueName(u"first-"_s) + u".db"_s);
        const QString second = QDir::home().filePath(DatabaseTestSupport::uniqueName(u"second-"_s) + u".db"_s);
        DatabaseTestSupport::makeForeignDatabase(first);
        DatabaseTestSupport::makeForeignDatabase(second);
        DatabaseBlockRouter f(&m_state);
        const auto query = [&](const QString& path, const QString& sql) {
            return f.router.dispatch(DatabaseTestSupport::dbCall(u"db_query"_s, {{u"sql"_s, sql}, {u"db"_s, path}}), {},
                                   f.conversation, kBlock);
        };

        QCoro::Task<ToolResultPayload> asking = query(first, u"SELECT name FROM secrets"_s);
        waitUntil([&] { return f.approvals->count() == 1; }, "the block's card");
        QVariantMap card = f.card();
        QVERIFY(f.approvals->answer(card.value(u"requestID"_s).toString(), u"allowForConversation"_s));
        QVERIFY(!awaitTask(std::move(asking)).isError);
        const ToolResultPayload again = awaitTask(query(first, u"SELECT value FROM secrets"_s));
        QVERIFY2(again.content.contains(u"hunter2-xyz"_s), qPrintable(again.content));
        QCOMPARE(f.approvals->count(), 0);

        QCoro::Task<ToolResultPayload> other = query(second, u"SELECT value FROM secrets"_s);
        waitUntil([&] { return f.approvals->count() == 1; }, "the block's card for the other file");
        card = f.card();
        QVERIFY2(card.value(u"reason"_s).toString().contains(second), qPrintable(card.value(u"reason"_s).toString()));
        QVERIFY(f.approvals->answer(card.value(u"requestID"_s).toString(), u"deny"_s));
        QVERIFY(awaitTask(std::move(other)).isError);
    }
};

TOVIMBLE_TEST(DatabaseBlockReachTest)
#include "DatabaseBlockReachTest.moc"
