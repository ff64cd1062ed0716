#include "AwaitTask.h"
#include "BlockReachSupport.h"
#include "DatabaseTestSupport.h"
#include "TestRegistry.h"

#include "core/AppSupportDirectory.h"
#include "core/UuidText.h"
#include "storage/SqliteDatabase.h"
#include "vm/apps/database/VMDatabaseApp.h"
#include "vm/desktop/VMState.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The database app behind the real router.
struct DatabaseBlockRouter : BlockReachSupport::BlockRouter {
    explicit DatabaseBlockRouter(VMState* state, const QString& managedDirectory = {})
        : app(std::make_shared<VMDatabaseApp>(state, nullptr, managedDirectory))
    {
        add(app);
    }

    std::shared_ptr<VMDatabaseApp> app;
};

const CodeActBlockID& kBlock = BlockReachSupport::block();

// The descriptors this process holds.
qsizetype openDescriptorCount()
{
    return QDir(u"/proc/self/fd"_s).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

// The database files and the folders below `folder`, as a walk counts them.
struct ManagedFiles {
    qsizetype databases = 0;
    qsizetype folders = 0;
};

ManagedFiles managedFiles(const QString& folder)
{
    ManagedFiles files;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.isDir())
            ++files.folders;
        else if (info.fileName().endsWith(u".db"_s))
            ++files.databases;
    }
    return files;
}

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
        // Other spellings of the same file.
        QTest::newRow("a doubled slash") << u"db_query"_s << u"DOUBLE"_s << editor;
        QTest::newRow("a dot folder") << u"db_open"_s << u"DOT"_s << editor;
        QTest::newRow("through the root of /proc") << u"db_query"_s << u"PROCROOT"_s << editor;
        QTest::newRow("a folder link in the app's folder") << u"db_query"_s << u"LINKDIR"_s << editor;
        // Refused, or kept inside the app's folder: nothing to ask.
        QTest::newRow("a name stepping out") << u"db_open"_s << u"PARENT"_s << QString();
        QTest::newRow("an SQLite address") << u"db_open"_s << u"URI"_s << QString();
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
        const QString linkedFolder = managed + u"/"_s + DatabaseTestSupport::uniqueName(u"folder-"_s);
        QVERIFY(QFile::link(QFileInfo(editorFile).absolutePath(), linkedFolder));
        const QHash<QString, QString> spelled{
            {u"LINK"_s, link},
            {u"DOUBLE"_s, u"/"_s + editorFile},
            {u"DOT"_s, home.path() + u"/./.config/./Code/User/globalStorage/state.vscdb"_s},
            {u"PROCROOT"_s, u"/proc/self/root"_s + editorFile},
            {u"LINKDIR"_s, QFileInfo(linkedFolder).fileName() + u"/state.vscdb"_s},
            {u"PARENT"_s, u"../../../../../../.config/Code/User/globalStorage/state.vscdb"_s},
            {u"URI"_s, u"file:"_s + editorFile + u"?mode=ro"_s},
        };
        QString value = spelled.contains(target) ? spelled.value(target)
                        : target.contains(u'/')  ? home.filePath(target)
                                                 : target;

        // The block as a model writes it: every value it passes is computed.
        const QString code = u"db = 'sales'\ntable = 'secrets'\ndb_open(path=db)\n"
                             "print(db_query(sql=f'SELECT * FROM {table} LIMIT 5', db=db))\nprint(db_schema(db=db))"_s;
        std::optional<BlockReachSupport::SignedBlock> block(std::in_place, f, code);

        QJsonObject args{{tool == u"db_open"_s ? u"path"_s : u"db"_s, value}};
        if (tool == u"db_query"_s)
            args.insert(u"sql"_s, u"SELECT * FROM secrets LIMIT 5"_s);
        block->send(u"r1"_s, tool, args);
        if (reaches.isEmpty()) {
            const QJsonObject answer = block->awaitAnswer(u"r1"_s);
            QCOMPARE(f.approvals->count(), 0);
            QVERIFY2(!answer.value(u"content"_s).toString().contains(u"Asked by"_s),
                     qPrintable(answer.value(u"content"_s).toString()));
        } else {
            waitUntil([&] { return f.approvals->count() == 1; }, "the block's card");
            const QVariantMap card = f.card();
            QCOMPARE(card.value(u"toolName"_s).toString(), tool);
            const QString reason = card.value(u"reason"_s).toString();
            QVERIFY2(reason.contains(home.filePath(reaches)), qPrintable(reason));
            QVERIFY(block->answer(u"r1"_s).isEmpty());
            QVERIFY(f.app->openDatabases().empty());
            QVERIFY(f.approvals->answer(card.value(u"requestID"_s).toString(), u"deny"_s));
            const QJsonObject answer = block->awaitAnswer(u"r1"_s);
            QVERIFY(answer.value(u"isError"_s).toBool());
            QVERIFY(!answer.value(u"content"_s).toString().contains(u"hunter2"_s));
            QVERIFY(f.app->openDatabases().empty());
        }
        block.reset();
        QFile::remove(link);
        QFile::remove(linkedFolder);
        QDir(managed + u"/file:"_s).removeRecursively();
        // Nothing of the person's was made or changed on the way.
        QVERIFY(!QFileInfo::exists(home.filePath(u".config/autostart"_s)));
        QFile file(editorFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), editorBytes);
        QVERIFY(!QFileInfo::exists(editorFile + u"-wal"_s));
    }

    // Guest root answering for a block that opens a database by a computed
    // name sends the call again and again with names of its own: what the
    // app holds stays at its limits (open databases, the files and folders
    // made in its folder, descriptors), and a call past them is refused
    // with words that say so.
    void aBlockOpensNoMoreThanTheLimits_data()
    {
        QTest::addColumn<QString>("pattern");  // %1: the request's number
        QTest::newRow("distinct names") << u"guest-%1"_s;
        QTest::newRow("deep names") << u"g%1/a/b/c/d.db"_s;
    }
    void aBlockOpensNoMoreThanTheLimits()
    {
        QFETCH(QString, pattern);
        constexpr int kRequests = 60;
        const VMDatabaseApp::Limits limits{.openDatabases = 3, .managedEntries = 16, .managedBytes = qint64(1) << 30};
        QTemporaryDir managed;
        const qsizetype descriptorsBefore = openDescriptorCount();
        {
            DatabaseBlockRouter f(&m_state, managed.path());
            f.app->setLimits(limits);
            BlockReachSupport::SignedBlock block(f, u"db = names[0]\nprint(db_open(path=db))"_s);
            int opened = 0;
            QString refusal;
            for (int i = 0; i < kRequests; ++i) {
                const QString id = u"r%1"_s.arg(i, 3, 10, QChar(u'0'));
                block.send(id, u"db_open"_s, {{u"path"_s, pattern.arg(i)}});
                const QJsonObject answer = block.awaitAnswer(id);
                const QString content = answer.value(u"content"_s).toString();
                if (answer.value(u"isError"_s).toBool()) {
                    QVERIFY2(content.contains(u"holds at most 16 files and folders"_s), qPrintable(content));
                    refusal = content;
                } else {
                    QVERIFY2(refusal.isEmpty(), qPrintable(u"opened after a refusal: "_s + content));
                    ++opened;
                }
                QVERIFY2(f.app->openDatabases().size() <= size_t(limits.openDatabases),
                         qPrintable(QString::number(f.app->openDatabases().size())));
            }
            QVERIFY(opened > 0);
            QVERIFY(!refusal.isEmpty());
            const ManagedFiles files = managedFiles(managed.path());
            QVERIFY2(files.databases + files.folders <= limits.managedEntries,
                     qPrintable(u"%1 databases, %2 folders"_s.arg(files.databases).arg(files.folders)));
            // Three pools of a writer and two readers, each with its log
            // and shared memory, and what the block's run holds besides.
            const qsizetype held = openDescriptorCount() - descriptorsBefore;
            QVERIFY2(held <= 40, qPrintable(QString::number(held)));

            // What stays open still answers, and one closed for room opens again.
            block.send(u"s1"_s, u"db_open"_s, {{u"path"_s, pattern.arg(0)}});
            const QJsonObject again = block.awaitAnswer(u"s1"_s);
            QVERIFY2(!again.value(u"isError"_s).toBool(), qPrintable(again.value(u"content"_s).toString()));
        }
    }

    // A change that would grow a database of the app's folder past the
    // folder's bytes is not written, and the SQL of a call cannot lift
    // that bound (a block's db_exec that the person allowed included).
    void aChangeGrowsNoFilePastTheFolderBytes()
    {
        QTemporaryDir managed;
        DatabaseBlockRouter f(&m_state, managed.path());
        f.app->setLimits({.openDatabases = 3, .managedEntries = 16, .managedBytes = qint64(1) << 20});
        // db_exec asks on the card whoever calls it; the app runs it as allowed.
        const auto exec = [&](const QString& sql) {
            return DatabaseTestSupport::runDb(
                *f.app, DatabaseTestSupport::dbCall(u"db_exec"_s, {{u"sql"_s, sql}, {u"db"_s, u"big"_s}}));
        };
        QVERIFY(!exec(u"CREATE TABLE t(b BLOB)"_s).isError);
        QVERIFY(!exec(u"INSERT INTO t VALUES (randomblob(1000))"_s).isError);
        const ToolResultPayload lifted = exec(u"PRAGMA max_page_count = 100000000"_s);
        QVERIFY2(lifted.isError && lifted.content.contains(u"max_page_count"_s), qPrintable(lifted.content));
        const ToolResultPayload grown = exec(
            u"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
            "INSERT INTO t SELECT randomblob(1000) FROM n"_s);
        QVERIFY2(grown.isError && grown.content.contains(u"holds at most 1 MiB"_s), qPrintable(grown.content));
        const ToolResultPayload rows = awaitTask(f.dispatch(
            DatabaseTestSupport::dbCall(u"db_query"_s, {{u"sql"_s, u"SELECT count(*) AS n FROM t"_s}, {u"db"_s, u"big"_s}})));
        QVERIFY2(rows.content.contains(u"| 1 "_s), qPrintable(rows.content));
        QVERIFY(QFileInfo(managed.filePath(u"big.db"_s)).size() <= qint64(1) << 20);
    }

    // A block makes so many calls at most; past them each is refused and
    // none reaches its tool.
    void aBlockMakesSoManyCallsAtMost()
    {
        QTemporaryDir managed;
        DatabaseBlockRouter f(&m_state, managed.path());
        BlockReachSupport::SignedBlock block(f, u"db = names[0]\nprint(db_open(path=db))"_s, 4);
        for (int i = 0; i < 6; ++i) {
            const QString id = u"r%1"_s.arg(i);
            block.send(id, u"db_open"_s, {{u"path"_s, u"calls-%1"_s.arg(i)}});
            const QJsonObject answer = block.awaitAnswer(id);
            const QString content = answer.value(u"content"_s).toString();
            QCOMPARE(answer.value(u"isError"_s).toBool(), i >= 4);
            if (i >= 4)
                QVERIFY2(content.contains(u"has made 4 tool calls, the most one block may make"_s), qPrintable(content));
        }
        QCOMPARE(managedFiles(managed.path()).databases, 4);
    }

    // "~/…" is the home, as for every path of the app: such a database is
    // the person's file, asked about on the card by its resolved path, and
    // nothing named "~" is made in the app's folder.
    void aHomeShorthandOpensTheHomeFile_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::addColumn<QString>("reaches");  // relative to home; "" when refused at once
        QTest::addColumn<QString>("answer");   // what the answer holds once allowed, or the refusal
        QTest::newRow("an existing file") << u"~/Documents/ledger.db"_s << u"Documents/ledger.db"_s
                                          << u"Tables: secrets"_s;
        QTest::newRow("a new file") << u"~/Documents/fresh.db"_s << u"Documents/fresh.db"_s << u"(none yet)"_s;
        QTest::newRow("spaces around") << u"  ~/Documents/ledger.db "_s << u"Documents/ledger.db"_s
                                       << u"Tables: secrets"_s;
        QTest::newRow("a protected folder") << u"~/.ssh/keys.db"_s << QString() << u"~/.ssh is protected"_s;
        QTest::newRow("another user's home") << u"~bob/ledger.db"_s << QString()
                                             << u"only \"~/\" names the home folder"_s;
    }
    void aHomeShorthandOpensTheHomeFile()
    {
        QFETCH(QString, spelling);
        QFETCH(QString, reaches);
        QFETCH(QString, answer);
        const QDir home = QDir::home();
        const QString ledger = home.filePath(u"Documents/ledger.db"_s);
        if (!QFileInfo::exists(ledger))
            DatabaseTestSupport::makeForeignDatabase(ledger);
        QFile::remove(home.filePath(u"Documents/fresh.db"_s));
        QTemporaryDir managed;
        DatabaseBlockRouter f(&m_state, managed.path());
        BlockReachSupport::SignedBlock block(f, u"db = names[0]\nprint(db_open(path=db))"_s);
        block.send(u"r1"_s, u"db_open"_s, {{u"path"_s, spelling}});
        if (!reaches.isEmpty()) {
            waitUntil([&] { return f.approvals->count() == 1; }, "the block's card");
            const QVariantMap card = f.card();
            const QString reason = card.value(u"reason"_s).toString();
            QVERIFY2(reason.contains(home.filePath(reaches)), qPrintable(reason));
            QVERIFY(f.app->openDatabases().empty());
            QVERIFY(f.approvals->answer(card.value(u"requestID"_s).toString(), u"allowOnce"_s));
        }
        const QJsonObject answered = block.awaitAnswer(u"r1"_s);
        const QString content = answered.value(u"content"_s).toString();
        QCOMPARE(answered.value(u"isError"_s).toBool(), reaches.isEmpty());
        QVERIFY2(content.contains(answer), qPrintable(content));
        if (!reaches.isEmpty()) {
            QVERIFY2(content.contains(u" at "_s + home.filePath(reaches) + u"."_s), qPrintable(content));
            QCOMPARE(f.app->openDatabases().size(), size_t(1));
            QCOMPARE(f.app->openDatabases().front()->path, home.filePath(reaches));
        }
        QCOMPARE(f.approvals->count(), 0);
        QCOMPARE(QDir(managed.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        QVERIFY(!QFileInfo::exists(home.filePath(u".ssh/keys.db"_s)));
        QFile::remove(home.filePath(u"Documents/fresh.db"_s));
    }

    // A CSV file of the home that a block's import reads is named on its
    // card by where it leads, however the block spells it; a guest path
    // names no file of this computer.
    void anImportNamesTheHomeFileItReads_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::addColumn<bool>("host");
        QTest::newRow("home shorthand") << u"~/Documents/contacts.csv"_s << true;
        QTest::newRow("absolute") << u"HOME/Documents/contacts.csv"_s << true;
        QTest::newRow("a doubled slash") << u"/HOME//Documents/contacts.csv"_s << true;
        QTest::newRow("a dot folder") << u"HOME/./Documents/./contacts.csv"_s << true;
        QTest::newRow("through the root of /proc") << u"/proc/self/root/HOME/Documents/contacts.csv"_s << true;
        QTest::newRow("a link in home") << u"HOME/shared.csv"_s << true;
        QTest::newRow("a guest file") << u"/tmp/guest-only.csv"_s << false;
    }
    void anImportNamesTheHomeFileItReads()
    {
        QFETCH(QString, spelling);
        QFETCH(bool, host);
        const QString csv = QDir::home().filePath(u"Documents/contacts.csv"_s);
        QVERIFY(QDir().mkpath(QFileInfo(csv).absolutePath()));
        {
            QFile file(csv);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("name,phone\nAnn,555-0101\n");
        }
        const QString link = QDir::home().filePath(u"shared.csv"_s);
        QFile::remove(link);
        QVERIFY(QFile::link(csv, link));
        const auto removeLink = qScopeGuard([&] { QFile::remove(link); });
        DatabaseBlockRouter f(&m_state);
        QCoro::Task<ToolResultPayload> importing = f.dispatch(DatabaseTestSupport::dbCall(
            u"db_import_csv"_s, {{u"path"_s, QString(spelling).replace(u"HOME"_s, QDir::homePath())},
                                 {u"table"_s, u"contacts"_s},
                                 {u"db"_s, u"sales"_s}}));
        waitUntil([&] { return f.approvals->count() == 1; }, "the block's card");
        const QVariantMap card = f.card();
        const QString reason = card.value(u"reason"_s).toString();
        QVERIFY2(reason.contains(u"reads "_s + csv) == host, qPrintable(reason));
        QVERIFY2(host || !reason.contains(u"reads "_s), qPrintable(reason));
        QVERIFY(f.approvals->answer(card.value(u"requestID"_s).toString(), u"deny"_s));
        QVERIFY(awaitTask(std::move(importing)).isError);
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
