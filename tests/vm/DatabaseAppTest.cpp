#include "AwaitTask.h"
#include "DatabaseTestSupport.h"
#include "TestRegistry.h"

#include "core/AppSupportDirectory.h"
#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/PrivacyRegistry.h"
#include "storage/SqliteDatabase.h"
#include "vm/apps/VMHistoryApp.h"
#include "vm/apps/database/DatabaseCsv.h"
#include "vm/apps/database/VMDatabaseApp.h"
#include "vm/desktop/VMState.h"
#include "workspace/AgentEditSnapshotStore.h"
#include "workspace/EditSnapshotCapture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;
using namespace DatabaseTestSupport;

namespace {

QByteArray fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// A database file with table t(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB) and three rows.
void makeSampleDatabase(const QString& path)
{
    SqliteDatabase db(path);
    db.execute(u"CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB);"
               "INSERT INTO t VALUES (1, 'ann', 2.5, x'010203'), (2, 'bob', NULL, NULL), (3, 'cy;d', 3.0, x'');"_s);
    db.execute(u"PRAGMA wal_checkpoint(TRUNCATE)"_s);
}

QStringList tableRows(const QString& path, const QString& sql = u"SELECT * FROM t ORDER BY id"_s)
{
    SqliteDatabase db(path, {.readOnly = true});
    SqliteStatement statement = db.prepare(sql);
    QStringList rows;
    while (statement.step()) {
        QStringList cells;
        for (int i = 0; i < statement.columnCount(); ++i) {
            const QVariant value = statement.value(i);
            cells.append(value.isNull() ? u"NULL"_s : QString::fromLatin1(value.typeName()) + u':' + value.toString());
        }
        rows.append(cells.join(u'|'));
    }
    return rows;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Whether the window's thread answers its next event while `task` (held
// up by another program's lock) has not ended: it runs off that thread.
template <class T>
bool windowAnswersWhileWaiting(const QCoro::Task<T>& task)
{
    if (task.isReady())
        return false;
    bool answered = false;
    QTimer::singleShot(0, [&answered] { answered = true; });
    return waitUntil([&answered] { return answered; }, "the window's next event") && !task.isReady();
}

} // namespace

// The database app on real SQLite files in the throwaway home: the path
// guard, the read and write split, the statements SQLite's parser finds,
// the edit history and restoring from it, CSV files from the host.
class DatabaseAppTest : public QObject {
    Q_OBJECT

    VMState m_state;

    std::shared_ptr<VMDatabaseApp> makeApp() { return std::make_shared<VMDatabaseApp>(&m_state, nullptr); }

private slots:
    // Names land in the managed folder; paths in home are taken as they
    // really lead; everything else is refused with a clear error and
    // nothing is opened or created.
    void thePathGuardComparesResolvedPathsWhole_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("opens");    // relative to home, or "" when refused
        QTest::addColumn<QString>("refusal");  // part of the message

        const QString managed = QDir(QDir::homePath()).relativeFilePath(appSupportDirectory(u"v2/Databases"_s));
        const QString home = QDir::homePath();
        QTest::newRow("bare name") << u"sales"_s << managed + u"/sales.db"_s << QString();
        QTest::newRow("empty name") << u"  "_s << managed + u"/scratch.db"_s << QString();
        QTest::newRow("name in a subfolder") << u"team/q1.sqlite"_s << managed + u"/team/q1.sqlite"_s << QString();
        QTest::newRow("path in home") << home + u"/work/a.db"_s << u"work/a.db"_s << QString();
        QTest::newRow("dot folders are fine") << home + u"/.sshx/a.db"_s << u".sshx/a.db"_s << QString();
        QTest::newRow("traversal by name") << u"~/.ssh/../.ssh/x.db"_s << QString() << u"\"..\""_s;
        QTest::newRow("traversal by path") << home + u"/.ssh/../.ssh/x.db"_s << QString() << u"\"..\""_s;
        QTest::newRow("ssh") << home + u"/.ssh/x.db"_s << QString() << u"~/.ssh is protected"_s;
        QTest::newRow("keyrings") << home + u"/.local/share/keyrings/k.db"_s << QString()
                                  << u"~/.local/share/keyrings is protected"_s;
        QTest::newRow("browser profile") << home + u"/.config/chromium/Default/History"_s << QString()
                                         << u"~/.config/chromium is protected"_s;
        // Browsers, mail clients and key stores wherever Linux puts them:
        // their usual folders, Flatpak's and Snap's app homes.
        const QList<std::pair<const char*, QString>> protectedFiles = {
            {"firefox in Flatpak", u".var/app/org.mozilla.firefox/.mozilla/firefox/x.default/cookies.sqlite"_s},
            {"chrome in Flatpak", u".var/app/com.google.Chrome/config/google-chrome/Default/Cookies"_s},
            {"chromium in Snap", u"snap/chromium/common/chromium/Default/History"_s},
            {"firefox in Snap", u"snap/firefox/common/.mozilla/firefox/x.default/places.sqlite"_s},
            {"brave", u".config/BraveSoftware/Brave-Browser/Default/Cookies"_s},
            {"vivaldi", u".config/vivaldi/Default/History"_s},
            {"opera", u".config/opera/Cookies"_s},
            {"edge", u".config/microsoft-edge/Default/Login Data"_s},
            {"librewolf", u".librewolf/x.default/cookies.sqlite"_s},
            {"gnome web", u".local/share/epiphany/cookies.sqlite"_s},
            {"thunderbird", u".thunderbird/x.default/global-messages-db.sqlite"_s},
            {"evolution's folder index", u".cache/evolution/mail/1/folders.db"_s},
            {"evolution's data", u".local/share/evolution/addressbook/system/contacts.db"_s},
            {"geary", u".local/share/geary/account_01/geary.db"_s},
            {"gnupg", u".gnupg/pubring.kbx"_s},
            {"kwallet", u".local/share/kwalletd/kdewallet.kwl"_s},
            {"bitwarden", u".config/Bitwarden/data.json"_s},
            {"aws", u".aws/credentials"_s},
        };
        for (const auto& [label, file] : protectedFiles)
            QTest::newRow(label) << home + u'/' + file << QString() << u" is protected"_s;
        QTest::newRow("a longer sibling of home") << home + u"by/x.db"_s << QString() << u"outside the home folder"_s;
        QTest::newRow("outside home") << u"/tmp/"_s + uniqueName(u"x"_s) + u".db"_s << QString()
                                      << u"outside the home folder"_s;
        QTest::newRow("the agent database") << AgentDatabase::defaultPath() << QString() << u"own data folder"_s;
        QTest::newRow("link into the data folder") << home + u"/datalink/x.db"_s << QString() << u"own data folder"_s;
        QTest::newRow("link to an own database") << home + u"/own-link.db"_s << QString() << u"own databases"_s;
        QTest::newRow("own database elsewhere") << home + u"/own/brain.db"_s << QString() << u"own databases"_s;
        QTest::newRow("its log file") << home + u"/own/brain.db-wal"_s << QString() << u"own databases"_s;
        QTest::newRow("dangling link") << home + u"/dangling.db"_s << QString() << u"leads nowhere"_s;
    }

    void thePathGuardComparesResolvedPathsWhole()
    {
        QFETCH(QString, input);
        QFETCH(QString, opens);
        QFETCH(QString, refusal);
        const QDir home(QDir::homePath());
        home.mkpath(u"own"_s);
        { SqliteDatabase own(home.filePath(u"own/brain.db"_s)); }
        QFile::link(appSupportRoot(), home.filePath(u"datalink"_s));
        QFile::link(home.filePath(u"own/brain.db"_s), home.filePath(u"own-link.db"_s));
        QFile::link(home.filePath(u".ssh/nothing-here.db"_s), home.filePath(u"dangling.db"_s));

        std::shared_ptr<VMDatabaseApp> app = makeApp();
        app->setOwnDatabases({home.filePath(u"own/brain.db"_s)});
        const ToolResultPayload result = runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, input}}));
        if (opens.isEmpty()) {
            QVERIFY2(result.isError, qPrintable(result.content));
            QVERIFY2(result.content.startsWith(u"Error: Refused to open"_s), qPrintable(result.content));
            QVERIFY2(result.content.contains(refusal), qPrintable(result.content));
            QVERIFY(app->openDatabases().empty());
            QCOMPARE(app->lastErrorText(), result.content.mid(7));
            QVERIFY(!QFileInfo::exists(home.filePath(u".ssh/x.db"_s)));
            QVERIFY(!QFileInfo::exists(appSupportDirectory(u"v2/Databases"_s) + u"/_blocked_.db"_s));
        } else {
            QVERIFY2(!result.isError, qPrintable(result.content));
            QCOMPARE(app->openDatabases().size(), size_t(1));
            QCOMPARE(app->openDatabases().front()->path, QFileInfo(home.filePath(opens)).absoluteFilePath());
            QVERIFY(QFileInfo::exists(home.filePath(opens)));
            QCOMPARE(app->activeDBPathText(), app->openDatabases().front()->path);
        }
    }

    // What db_query refuses, and what it lets through; the file is the
    // same byte for byte after every refusal and nothing else is written.
    void queriesRunReadOnlyAndAlone_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("refusal");  // empty: it runs

        QTest::newRow("attach after a select") << u"SELECT 1; ATTACH 'x.db' AS y"_s << u"exactly one statement"_s;
        QTest::newRow("delete led by WITH") << u"WITH d AS (SELECT 1) DELETE FROM t"_s << u"Got: WITH"_s;
        QTest::newRow("writable schema") << u"PRAGMA writable_schema=1"_s << u"writable_schema is not allowed"_s;
        QTest::newRow("a setting") << u"PRAGMA journal_mode=DELETE"_s << u"with a value is not allowed"_s;
        QTest::newRow("delete behind a comment") << u"-- look\nDELETE FROM t"_s << u"Got: DELETE"_s;
        QTest::newRow("insert") << u"INSERT INTO t(name) VALUES ('x')"_s << u"Got: INSERT"_s;
        QTest::newRow("attach alone") << u"ATTACH 'x.db' AS y"_s << u"Got: ATTACH"_s;
        QTest::newRow("begin") << u"BEGIN"_s << u"Got: BEGIN"_s;
        QTest::newRow("empty") << u"  "_s << u"Got: (empty)"_s;
        QTest::newRow("attach inside a string") << u"SELECT 'x; ATTACH y' AS word"_s << QString();
        QTest::newRow("select against a parenthesis") << u"SELECT(1) AS one"_s << QString();
        QTest::newRow("comment and semicolons after") << u"SELECT 1 AS one; -- done\n;"_s << QString();
        QTest::newRow("table info") << u"PRAGMA table_info('t')"_s << QString();
        QTest::newRow("a read led by WITH") << u"WITH d AS (SELECT 2 AS n) SELECT n FROM d"_s << QString();
    }

    void queriesRunReadOnlyAndAlone()
    {
        QFETCH(QString, sql);
        QFETCH(QString, refusal);
        const QString path = QDir::home().filePath(uniqueName(u"query-"_s) + u".db"_s);
        makeSampleDatabase(path);
        std::shared_ptr<VMDatabaseApp> app = makeApp();
        QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, path}})).isError);
        const QStringList rowsBefore = tableRows(path);
        const ToolResultPayload result = runDb(*app, dbCall(u"db_query"_s, {{u"sql"_s, sql}}));
        if (refusal.isEmpty()) {
            QVERIFY2(!result.isError, qPrintable(result.content));
            QVERIFY(result.content.startsWith(u"| "_s));
        } else {
            QVERIFY2(result.isError, qPrintable(result.content));
            QVERIFY2(result.content.contains(refusal), qPrintable(result.content));
        }
        QCOMPARE(tableRows(path), rowsBefore);
        QCOMPARE(tableRows(path, u"PRAGMA journal_mode"_s), QStringList{u"QString:wal"_s});
        QVERIFY(!QFileInfo::exists(QDir::home().filePath(u"x.db"_s)));
    }

    // What db_exec refuses: nothing of the run stays, no file is written
    // anywhere.
    void execRefusesWhatReachesOutside_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("refusal");
        const QString copy = u"/tmp/"_s + uniqueName(u"vacuum-"_s) + u".db"_s;
        QTest::newRow("vacuum into") << u"VACUUM INTO '"_s + copy + u"'"_s << u"VACUUM is not allowed"_s;
        QTest::newRow("vacuum after a change") << u"DELETE FROM t; VACUUM"_s << u"VACUUM is not allowed"_s;
        QTest::newRow("attach in lower case") << u"attach '"_s + copy + u"' as y"_s
                                              << u"ATTACH is not allowed. ATTACH/DETACH could access files"_s;
        QTest::newRow("attach after a change") << u"DELETE FROM t; ATTACH '"_s + copy + u"' AS y"_s
                                               << u"ATTACH is not allowed"_s;
        QTest::newRow("attach behind a comment") << u"/* c */ ATTACH '"_s + copy + u"' AS y"_s
                                                 << u"ATTACH is not allowed"_s;
        QTest::newRow("detach") << u"DETACH main"_s << u"DETACH is not allowed"_s;
        QTest::newRow("extensions") << u"SELECT load_extension('/tmp/x.so')"_s << u"load_extension is not allowed"_s;
        QTest::newRow("writable schema") << u"PRAGMA writable_schema = ON"_s << u"writable_schema is not allowed"_s;
        QTest::newRow("rollback inside") << u"DELETE FROM t; ROLLBACK"_s << u"ROLLBACK is not allowed"_s;
        QTest::newRow("a failing statement later") << u"DELETE FROM t; INSERT INTO nowhere VALUES (1)"_s
                                                   << u"no such table: nowhere"_s;
    }

    void execRefusesWhatReachesOutside()
    {
        QFETCH(QString, sql);
        QFETCH(QString, refusal);
        const QString path = QDir::home().filePath(uniqueName(u"exec-"_s) + u".db"_s);
        makeSampleDatabase(path);
        std::shared_ptr<VMDatabaseApp> app = makeApp();
        HistoryFixture fixture(app);
        QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, path}})).isError);
        const QStringList rowsBefore = tableRows(path);
        const ToolResultPayload result = runDb(*app, dbCall(u"db_exec"_s, {{u"sql"_s, sql}}));
        QVERIFY2(result.isError, qPrintable(result.content));
        QVERIFY2(result.content.contains(refusal), qPrintable(result.content));
        QCOMPARE(tableRows(path), rowsBefore);
        QCOMPARE(fixture.count(), 0);
        const QStringList leftovers = QDir(u"/tmp"_s).entryList({u"vacuum-*"_s});
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(u' ')));
    }

    // SQLite's parser decides what a run changes: statements led by WITH,
    // BEGIN or a comment, semicolons inside strings; the count is every
    // row the run changed.
    void execFindsChangesWhateverLeadsThem_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("filePathTail");
        QTest::addColumn<int>("changes");
        QTest::addColumn<QString>("tables");

        QTest::newRow("delete led by WITH") << u"WITH d AS (SELECT 2 AS id) DELETE FROM t WHERE id IN (SELECT id FROM d)"_s
                                            << u"exec"_s << u"::t"_s << 1 << u"t"_s;
        QTest::newRow("begin and commit") << u"BEGIN; UPDATE t SET name = 'x'; COMMIT;"_s << u"exec"_s << u"::t"_s
                                          << 3 << u"t"_s;
        QTest::newRow("comment first, semicolon in a string")
            << u"-- add one\nINSERT INTO t(name) VALUES ('a;b'); /* and */ UPDATE t SET score = 1 WHERE id = 1"_s
            << u"exec"_s << u"::t"_s << 2 << u"t"_s;
        QTest::newRow("two tables") << u"CREATE TEMP TABLE IF NOT EXISTS x(a); INSERT INTO t(name) VALUES ('n'); "
                                       "INSERT INTO x VALUES (1), (2)"_s
                                    << u"schema"_s << u"::schema"_s << 3 << u"t,x"_s;
        QTest::newRow("ddl between changes") << u"DELETE FROM t WHERE id = 3; CREATE TABLE u(a); INSERT INTO u VALUES (1), (2)"_s
                                             << u"schema"_s << u"::schema"_s << 3 << u"t,u"_s;
        QTest::newRow("a read only") << u"SELECT count(*) FROM t"_s << QString() << QString() << 0 << QString();
    }

    void execFindsChangesWhateverLeadsThem()
    {
        QFETCH(QString, sql);
        QFETCH(QString, operation);
        QFETCH(QString, filePathTail);
        QFETCH(int, changes);
        QFETCH(QString, tables);
        const QString path = QDir::home().filePath(uniqueName(u"changes-"_s) + u".db"_s);
        makeSampleDatabase(path);
        std::shared_ptr<VMDatabaseApp> app = makeApp();
        HistoryFixture fixture(app);
        QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, path}})).isError);
        const ToolResultPayload result = runDb(*app, dbCall(u"db_exec"_s, {{u"sql"_s, sql}}));
        QVERIFY2(!result.isError, qPrintable(result.content));
        QCOMPARE(result.content, u"Executed. %1 row(s) affected."_s.arg(changes));
        if (operation.isEmpty()) {
            QCOMPARE(fixture.count(), 0);
            return;
        }
        QCOMPARE(fixture.count(), 1);
        const EditSnapshot snapshot = fixture.snapshots().first();
        QCOMPARE(snapshot.operation, operation);
        QCOMPARE(snapshot.filePath, path + filePathTail);
        QCOMPARE(snapshot.appID, u"database"_s);
        const QJsonObject metadata = QJsonDocument::fromJson(snapshot.metadata.toUtf8()).object();
        QCOMPARE(metadata.value(u"tables"_s).toString(), tables);
        QCOMPARE(metadata.value(u"changes"_s).toString(), QString::number(changes));
        if (operation == u"schema"_s) {
            QVERIFY(app->openDatabases().front()->tables.contains(u"u"_s) || tables.contains(u"x"_s));
            fixture.history->setSelectedSnapshotID(snapshot.id);
            QCOMPARE(fixture.history->selected().value(u"canRevertBefore"_s).toBool(), false);
            QVERIFY(fixture.history->selected().value(u"restoreNote"_s).toString().contains(u"Schema changes"_s));
        }
    }

    // An UPDATE and an import recorded in the history come back whole,
    // values with their types (NULL, reals, blobs); a revert is itself
    // recorded and can be undone.
    void theHistoryRestoresATableItRecordedWhole()
    {
        const QString path = QDir::home().filePath(uniqueName(u"restore-"_s) + u".db"_s);
        makeSampleDatabase(path);
        std::shared_ptr<VMDatabaseApp> app = makeApp();
        HistoryFixture fixture(app);
        QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, path}})).isError);
        const QStringList original = tableRows(path);
        QVERIFY(!runDb(*app, dbCall(u"db_exec"_s, {{u"sql"_s, u"UPDATE t SET name = upper(name), score = NULL, data = x'ff'; "
                                                                "DELETE FROM t WHERE id = 2"_s}}))
                     .isError);
        const QStringList changed = tableRows(path);
        QVERIFY(changed != original);
        QCOMPARE(fixture.count(), 1);
        const QString updateID = fixture.snapshots().first().id;
        fixture.history->setSelectedSnapshotID(updateID);
        QVERIFY(fixture.history->selected().value(u"canRevertBefore"_s).toBool());
        QVERIFY(fixture.history->selected().value(u"restoreNote"_s).toString().isEmpty());

        fixture.revert(updateID);
        QCOMPARE(tableRows(path), original);
        QCOMPARE(fixture.count(), 2);
        const EditSnapshot revert = fixture.snapshots().first();
        QCOMPARE(revert.operation, u"revert"_s);
        QCOMPARE(revert.appID, u"database"_s);
        fixture.revert(revert.id, false);  // the revert's own after side: the same rows again
        QCOMPARE(tableRows(path), original);
        fixture.revert(revert.id, true);   // and its before side: the change again
        QCOMPARE(tableRows(path), changed);
    }

    // A restore writes on the app's worker, never on the window's thread:
    // while another program holds the file's write lock the restore waits
    // and the window goes on answering; once the lock goes, every row
    // comes back as it was.
    void aRestoreWaitsOffTheWindowsThread()
    {
        const QString path = QDir::home().filePath(uniqueName(u"held-"_s) + u".db"_s);
        makeSampleDatabase(path);
        {
            SqliteDatabase db(path);
            db.execute(u"WITH RECURSIVE c(n) AS (SELECT 4 UNION ALL SELECT n + 1 FROM c WHERE n < 900) "
                       "INSERT INTO t SELECT n, printf('row %d', n), n / 7.0, randomblob(16) FROM c;"_s);
        }
        std::shared_ptr<VMDatabaseApp> app = makeApp();
        HistoryFixture fixture(app);
        QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, path}})).isError);
        const QStringList original = tableRows(path);
        QCOMPARE(original.size(), 900);
        QVERIFY(!runDb(*app, dbCall(u"db_exec"_s, {{u"sql"_s, u"UPDATE t SET name = 'x', data = NULL; DELETE FROM t WHERE id % 3 = 0"_s}}))
                     .isError);
        QVERIFY(tableRows(path) != original);
        const EditSnapshot update = fixture.snapshots().first();

        SqliteDatabase holder(path);
        holder.execute(u"BEGIN IMMEDIATE"_s);
        QCoro::Task<void> reverting = fixture.history->revertToSnapshot(update, true);
        QVERIFY2(windowAnswersWhileWaiting(reverting), "the restore ran on the window's thread");
        holder.execute(u"ROLLBACK"_s);
        awaitTask(std::move(reverting));
        QCOMPARE(tableRows(path), original);
    }

    // An import reads the rows it records for the history on the worker
    // too: while another program holds its file's lock (rollback journal,
    // where readers wait as well) the window goes on answering.
    void anImportWaitsOffTheWindowsThread()
    {
        const QDir folder(QDir::home().filePath(uniqueName(u"held-"_s)));
        const QString path = folder.filePath(u"notes.sqlite"_s);
        makeForeignDatabase(path);
        const QString csvPath = folder.filePath(u"more.csv"_s);
        QVERIFY(writeFile(csvPath, "name,value\nsecond,two\n"));
        std::shared_ptr<VMDatabaseApp> app = makeApp();
        HistoryFixture fixture(app);
        QVERIFY(!runDb(*app, dbCall(u"db_exec"_s, {{u"sql"_s, u"INSERT INTO secrets VALUES ('first', 'one')"_s}, {u"db"_s, path}}))
                     .isError);

        SqliteDatabase holder(path, {.writeAheadLog = false, .restrictToOwner = false});
        holder.execute(u"BEGIN EXCLUSIVE"_s);
        QCoro::Task<ToolResultPayload> importing =
            app->execute(dbCall(u"db_import_csv"_s, {{u"path"_s, csvPath}, {u"table"_s, u"secrets"_s}}), CancelToken());
        QVERIFY2(windowAnswersWhileWaiting(importing), "the import read on the window's thread");
        holder.execute(u"ROLLBACK"_s);
        const ToolResultPayload imported = awaitTask(std::move(importing));
        QVERIFY2(!imported.isError, qPrintable(imported.content));
        QCOMPARE(tableRows(path, u"SELECT name, value FROM secrets ORDER BY rowid"_s),
                 (QStringList{u"QString:token|QString:hunter2-xyz"_s, u"QString:first|QString:one"_s,
                              u"QString:second|QString:two"_s}));
        QCOMPARE(fixture.snapshots().first().operation, u"import_csv"_s);
    }

    // A snapshot cut at the dump's limits says so and is never restored
    // (the rows past the cut would be lost).
    void aCutSnapshotIsNotRestorable()
    {
        const QString path = QDir::home().filePath(uniqueName(u"cut-"_s) + u".db"_s);
        {
            SqliteDatabase db(path);
            db.execute(u"CREATE TABLE big(n INTEGER); WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                       "WHERE n < 1001) INSERT INTO big SELECT n FROM c;"_s);
        }
        std::shared_ptr<VMDatabaseApp> app = makeApp();
        HistoryFixture fixture(app);
        QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, path}})).isError);
        QVERIFY(!runDb(*app, dbCall(u"db_exec"_s, {{u"sql"_s, u"UPDATE big SET n = -n"_s}})).isError);
        QCOMPARE(fixture.count(), 1);
        const EditSnapshot snapshot = fixture.snapshots().first();
        fixture.history->setSelectedSnapshotID(snapshot.id);
        QCOMPARE(fixture.history->selected().value(u"canRevertBefore"_s).toBool(), false);
        QVERIFY(fixture.history->selected().value(u"restoreNote"_s).toString().contains(u"cut at 1000 rows"_s));
        QVERIFY_THROWS_EXCEPTION(std::exception, fixture.revert(snapshot.id));
        QCOMPARE(tableRows(path, u"SELECT min(n), max(n) FROM big"_s), QStringList{u"qlonglong:-1001|qlonglong:-1"_s});
    }

    // A file some other program keeps is read as it is: reading calls
    // leave it byte for byte, in its own journal mode, with no log files
    // beside it and nothing new in its folder, also while it stays open; a
    // read names no file into being. The app's own databases keep the
    // write-ahead log.
    void aForeignFileIsReadAsItIs_data()
    {
        QTest::addColumn<QStringList>("tools");  // run in order, each naming the file where it takes one
        QTest::newRow("open, then query the active one") << QStringList{u"db_open"_s, u"db_query"_s};
        QTest::newRow("query naming it") << QStringList{u"db_query"_s};
        QTest::newRow("schema naming it") << QStringList{u"db_schema"_s};
        QTest::newRow("open, then list") << QStringList{u"db_open"_s, u"db_list"_s, u"db_schema"_s};
    }
    void aForeignFileIsReadAsItIs()
    {
        QFETCH(QStringList, tools);
        const QDir folder(QDir::home().filePath(uniqueName(u"mailclient-"_s)));
        const QString path = folder.filePath(u"index.sqlite"_s);
        makeForeignDatabase(path);
        const QStringList entriesBefore = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const QByteArray digest = fileDigest(path);
        {
            std::shared_ptr<VMDatabaseApp> app = makeApp();
            for (const QString& tool : tools) {
                QHash<QString, QString> arguments;
                if (tool == u"db_open"_s)
                    arguments.insert(u"path"_s, path);
                else if (tool != u"db_list"_s && tools.size() == 1)
                    arguments.insert(u"db"_s, path);
                if (tool == u"db_query"_s)
                    arguments.insert(u"sql"_s, u"SELECT value FROM secrets"_s);
                const ToolResultPayload result = runDb(*app, dbCall(tool, arguments));
                QVERIFY2(!result.isError, qPrintable(result.content));
            }
            QCOMPARE(folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), entriesBefore);
            QCOMPARE(fileDigest(path), digest);

            // A read naming a file that is not there makes neither it nor its folder.
            const QString missing = QDir::home().filePath(uniqueName(u"nowhere-"_s) + u"/x.db"_s);
            QVERIFY(runDb(*app, dbCall(u"db_query"_s, {{u"sql"_s, u"SELECT 1"_s}, {u"db"_s, missing}})).isError);
            QVERIFY(runDb(*app, dbCall(u"db_schema"_s, {{u"db"_s, missing}})).isError);
            QVERIFY(!QFileInfo::exists(QFileInfo(missing).absolutePath()));

            QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, u"sales"_s}})).isError);
            QCOMPARE(tableRows(app->activeDBPathText(), u"PRAGMA journal_mode"_s), QStringList{u"QString:wal"_s});
        }
        QCOMPARE(folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), entriesBefore);
        QCOMPARE(fileDigest(path), digest);
        QCOMPARE(tableRows(path, u"PRAGMA journal_mode"_s), QStringList{u"QString:delete"_s});
    }

    // Changing such a file changes its rows, not its journal mode: after
    // db_exec and an import it is still in rollback mode, with no log file
    // left beside it, and the change is in the file itself.
    void aForeignFileIsChangedInItsOwnMode()
    {
        const QDir folder(QDir::home().filePath(uniqueName(u"notes-"_s)));
        const QString path = folder.filePath(u"notes.sqlite"_s);
        makeForeignDatabase(path);
        const QString csvPath = folder.filePath(u"more.csv"_s);
        QVERIFY(writeFile(csvPath, "name,value\nsecond,two\n"));
        const QStringList entriesBefore = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        std::shared_ptr<VMDatabaseApp> app = makeApp();
        HistoryFixture fixture(app);
        QVERIFY(!runDb(*app, dbCall(u"db_query"_s, {{u"sql"_s, u"SELECT 1 AS one"_s}, {u"db"_s, path}})).isError);
        const ToolResultPayload exec = runDb(
            *app, dbCall(u"db_exec"_s, {{u"sql"_s, u"INSERT INTO secrets VALUES ('first', 'one')"_s}, {u"db"_s, path}}));
        QVERIFY2(!exec.isError, qPrintable(exec.content));
        const ToolResultPayload import =
            runDb(*app, dbCall(u"db_import_csv"_s, {{u"path"_s, csvPath}, {u"table"_s, u"secrets"_s}}));
        QVERIFY2(!import.isError, qPrintable(import.content));
        QCOMPARE(folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), entriesBefore);
        QCOMPARE(tableRows(path, u"PRAGMA journal_mode"_s), QStringList{u"QString:delete"_s});
        QCOMPARE(tableRows(path, u"SELECT name FROM secrets ORDER BY rowid"_s),
                 (QStringList{u"QString:token"_s, u"QString:first"_s, u"QString:second"_s}));
        QCOMPARE(fixture.count(), 2);
        const ToolResultPayload query = runDb(*app, dbCall(u"db_query"_s, {{u"sql"_s, u"SELECT count(*) AS n FROM secrets"_s}}));
        QVERIFY2(query.content.contains(u"| 3 "_s), qPrintable(query.content));
    }

    // A host CSV file becomes a typed table; the import is recorded and its
    // revert drops the new table again. Secrets are never read.
    void csvFromTheHostIsImportedAndGuarded()
    {
        const QDir home = QDir::home();
        const QString csvPath = home.filePath(uniqueName(u"people-"_s) + u".csv"_s);
        {
            QFile csv(csvPath);
            QVERIFY(csv.open(QIODevice::WriteOnly));
            csv.write("name,\"age\",height,note,\n\"Lee, Ann\",41,1.70,\"said \"\"hi\"\"\nthen left\",\n"
                      "Bob, 7 ,1.8,,x\n\n\r\nCy,,2,plain,\n");
        }
        home.mkpath(u".ssh"_s);
        {
            QFile secret(home.filePath(u".ssh/id_rsa"_s));
            QVERIFY(secret.open(QIODevice::WriteOnly));
            secret.write("-----BEGIN PRIVATE KEY-----\nsecret\n");
        }
        std::shared_ptr<VMDatabaseApp> app = makeApp();
        HistoryFixture fixture(app);
        QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, uniqueName(u"imports-"_s)}})).isError);
        const ToolResultPayload result =
            runDb(*app, dbCall(u"db_import_csv"_s, {{u"path"_s, csvPath}, {u"table"_s, u"people"_s}}));
        QVERIFY2(!result.isError, qPrintable(result.content));
        QCOMPARE(result.content, u"Imported 3 rows into 'people'. Columns: name, age, height, note, col"_s);
        QVERIFY(app->openDatabases().front()->tables.contains(u"people"_s));
        const QString schema = runDb(*app, dbCall(u"db_schema"_s)).content;
        QVERIFY2(schema.contains(u"  - age INTEGER"_s) && schema.contains(u"  - height REAL"_s)
                     && schema.contains(u"  - note TEXT"_s),
                 qPrintable(schema));
        const ToolResultPayload query =
            runDb(*app, dbCall(u"db_query"_s, {{u"sql"_s, u"SELECT name, age, typeof(age) AS kind FROM people"_s}}));
        QCOMPARE(query.content, u"| name     | age  | kind    |\n"
                                "| -------- | ---- | ------- |\n"
                                "| Lee, Ann | 41   | integer |\n"
                                "| Bob      | 7    | integer |\n"
                                "| Cy       | NULL | null    |\n"
                                "(3 rows)"_s);
        QCOMPARE(fixture.count(), 1);
        const EditSnapshot import = fixture.snapshots().first();
        QCOMPARE(import.operation, u"import_csv"_s);
        QVERIFY(import.contentBefore->contains(u"[DUMP_FAILED]"_s));
        fixture.revert(import.id);
        QVERIFY(!runDb(*app, dbCall(u"db_list"_s)).content.contains(u"people"_s));

        const QString dbFile = app->openDatabases().front()->path;
        const QByteArray digest = fileDigest(dbFile);
        for (const QString& secret : {u"~/.ssh/id_rsa"_s, home.filePath(u".ssh/id_rsa"_s),
                                      home.filePath(u".ssh/../.ssh/id_rsa"_s)}) {
            const ToolResultPayload refused =
                runDb(*app, dbCall(u"db_import_csv"_s, {{u"path"_s, secret}, {u"table"_s, u"keys"_s}}));
            QVERIFY2(refused.isError, qPrintable(refused.content));
            QVERIFY2(refused.content.contains(u"Refused to read"_s) || refused.content.contains(u"\"..\""_s)
                         || refused.content.contains(u"Linux workspace"_s),
                     qPrintable(refused.content));
            QVERIFY(!refused.content.contains(u"secret"_s));
        }
        QVERIFY(!runDb(*app, dbCall(u"db_list"_s)).content.contains(u"keys"_s));
        QCOMPARE(fileDigest(dbFile), digest);
    }

    void csvParsingAndTypes()
    {
        const DatabaseCsv::Table table = DatabaseCsv::parse(u"a,b\r\n\"x,\ny\",\"q\"\"\"\n\n1,2"_s);
        QCOMPARE(table.header, (QStringList{u"a"_s, u"b"_s}));
        QCOMPARE(table.rows, (QList<QStringList>{{u"x,\ny"_s, u"q\""_s}, {u"1"_s, u"2"_s}}));
        QVERIFY(DatabaseCsv::parse(u"\n\n\r\n"_s).header.isEmpty());
        QCOMPARE(DatabaseCsv::inferColumnType({u" 1"_s, u"2 "_s, u""_s}), u"INTEGER"_s);
        QCOMPARE(DatabaseCsv::inferColumnType({u"1"_s, u"1.5"_s}), u"REAL"_s);
        QCOMPARE(DatabaseCsv::inferColumnType({u"1"_s, u"x"_s}), u"TEXT"_s);
        QCOMPARE(DatabaseCsv::inferColumnType({u"99999999999999999999"_s}), u"REAL"_s);
        QCOMPARE(DatabaseCsv::inferColumnType({u" "_s}), u"TEXT"_s);
        QCOMPARE(DatabaseCsv::columnNames({u" \"a\" "_s, u""_s}), (QStringList{u"a"_s, u"col"_s}));
    }

    // Query results: the row cap, cells cut in the table, values shown by
    // kind; the app publishes the outcome and the desktop hears of it.
    void queryResultsAndPublishedState()
    {
        const QString path = QDir::home().filePath(uniqueName(u"results-"_s) + u".db"_s);
        makeSampleDatabase(path);
        std::shared_ptr<VMDatabaseApp> app = makeApp();
        QCOMPARE(runDb(*app, dbCall(u"db_list"_s)).content, u"No databases open. Call db_open first."_s);
        QCOMPARE(runDb(*app, dbCall(u"db_query"_s, {{u"sql"_s, u"SELECT 1"_s}})).content,
                 u"Error: No database open. Call db_open first."_s);
        ToolCall numeric = dbCall(u"db_query"_s);
        numeric.arguments.insert(u"sql"_s, ToolValue::number(1));
        QCOMPARE(runDb(*app, numeric).content, u"Error: Missing sql"_s);
        const ToolResultPayload opened = runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, path}}));
        QCOMPARE(opened.content, u"Opened database '%1' at %2. Tables: t"_s.arg(QFileInfo(path).completeBaseName(), path));
        QCOMPARE(m_state.agentTask(), u"Opened database "_s + QFileInfo(path).completeBaseName());

        const ToolResultPayload many = runDb(
            *app, dbCall(u"db_query"_s, {{u"sql"_s, u"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                                                    "WHERE n < 250) SELECT n FROM c"_s}}));
        QVERIFY(many.content.endsWith(u"| 200 |\n(truncated to 200 rows)"_s));
        QVERIFY(app->lastQueryResult()->truncated);
        QCOMPARE(app->lastQueryResult()->rows.size(), 200);

        const ToolResultPayload kinds = runDb(
            *app, dbCall(u"db_query"_s, {{u"sql"_s, u"SELECT 2.0 AS a, 2.5 AS b, 1e15 AS c, x'010203' AS d, NULL AS e, "
                                                    "replace(hex(zeroblob(35)), '0', 'z') AS f"_s}}));
        QCOMPARE(app->lastQueryResult()->rows.first(),
                 (QStringList{u"2"_s, u"2.5"_s, u"1e+15"_s, u"<blob 3 bytes>"_s, u"NULL"_s, QString(70, u'z')}));
        QVERIFY(kinds.content.contains(QString(57, u'z') + u"... |"_s));
        QVERIFY(kinds.content.endsWith(u"\n(1 row)"_s));
        QCOMPARE(runDb(*app, dbCall(u"db_query"_s, {{u"sql"_s, u"SELECT * FROM t WHERE 0"_s}})).content, u"(no rows)"_s);
        QCOMPARE(app->queryEditorText(), u"SELECT * FROM t WHERE 0"_s);

        // A db argument opens and activates; db_list marks the active one.
        const ToolResultPayload other =
            runDb(*app, dbCall(u"db_exec"_s, {{u"sql"_s, u"CREATE TABLE z(a)"_s}, {u"db"_s, u"other-"_s + uniqueName({})}}));
        QVERIFY2(!other.isError, qPrintable(other.content));
        const QString list = runDb(*app, dbCall(u"db_list"_s)).content;
        QCOMPARE(list.count(u" *"_s), 1);
        QVERIFY(list.contains(u"other-"_s) && list.section(u'\n', 2).contains(u" *"_s));
        QCOMPARE(app->lastStatusText(), u"Executed (0 row(s) affected)"_s);
        QCOMPARE(app->openDatabaseList().size(), 2);

        const QList<QJsonObject> definitions = app->toolDefinitions(ToolDefinitionFormat::anthropic);
        QCOMPARE(definitions.size(), 6);
        QVERIFY(!definitions.last().value(u"input_schema"_s).toObject().contains(u"required"_s));
        QCOMPARE(app->displayLabel(dbCall(u"db_import_csv"_s)), u"Import CSV into table"_s);
    }

    // The window's actions: the editor's first word picks the tool, a
    // table's rows fill the editor and run.
    void theWindowRunsTheEditorThroughTheTools()
    {
        QCOMPARE(VMDatabaseApp::editorToolName(u"  select 1"_s), u"db_query"_s);
        QCOMPARE(VMDatabaseApp::editorToolName(u"\nWITH x AS (SELECT 1) DELETE FROM t"_s), u"db_query"_s);
        QCOMPARE(VMDatabaseApp::editorToolName(u"SELECT*FROM t"_s), u"db_exec"_s);
        QCOMPARE(VMDatabaseApp::editorToolName(u"-- c\nSELECT 1"_s), u"db_exec"_s);

        std::shared_ptr<VMDatabaseApp> app = makeApp();
        app->runEditorSQL();
        QCOMPARE(app->lastErrorText(), u"No database open"_s);
        const QString path = QDir::home().filePath(uniqueName(u"window-"_s) + u".db"_s);
        {
            SqliteDatabase db(path);
            db.execute(u"CREATE TABLE \"odd\"\"name\"(a); INSERT INTO \"odd\"\"name\" VALUES (7)"_s);
        }
        // The failure's text, or empty when it opened.
        QSignalSpy opens(app.get(), &VMDatabaseApp::openedFromWindow);
        const auto openFromWindow = [&](const QString& name) {
            const qsizetype before = opens.count();
            app->openFromWindow(name);
            return waitUntil([&] { return opens.count() > before; }, "the window's open to end")
                ? opens.last().first().toString()
                : u"(no answer)"_s;
        };
        QVERIFY(openFromWindow(u"  \t"_s).isEmpty());
        QVERIFY(app->openDatabases().empty());
        QVERIFY(openFromWindow(u"/tmp/nope.db"_s).contains(u"outside the home folder"_s));
        QVERIFY(openFromWindow(u" "_s + path + u"\t"_s).isEmpty());
        QSignalSpy results(app.get(), &VMDatabaseApp::lastQueryResultChanged);
        app->selectTable(path, u"odd\"name"_s);
        QCOMPARE(app->queryEditorText(), u"SELECT * FROM \"odd\"\"name\" LIMIT 100;"_s);
        QVERIFY(results.count() == 1 || results.wait(5000));
        QCOMPARE(app->lastQueryResultMap().value(u"rows"_s).toList().first().toStringList(), QStringList{u"7"_s});
        app->readActiveSchema();
        QVERIFY(waitUntil([&] { return app->activeSchemaText().contains(u"Table: odd\"name"_s); },
                          "the active schema to be read"));
    }
};

TOVIMBLE_TEST(DatabaseAppTest)
#include "DatabaseAppTest.moc"
