#include "storage/AgentDatabase.h"

#include "LogCapture.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <future>

namespace {

// The order counts, because the tests compare this list as a whole with what appliedMigrations
// returns. The first nine names, up to createEditSnapshots, are the state the upgrade test starts
// from, and the failure test relies on createEvents coming directly before createKVStore.
const QStringList kMigrationNames{
    "createEvents",         "createKVStore",       "createMemories",           "createEntities",
    "createEdges",          "createClusters",      "createVectors",            "createPhase5_6Tables",
    "createEditSnapshots",  "addEventConversationLink", "addBranchToSnapshots", "createPlatformSessions",
    "keepLargeSnapshotContents", "boundEditSnapshots", "sizeEditSnapshotsInTheFile",
};

// Returns the first result column of every row as text, in the order the query gives, or an empty
// list when there are no rows. A default-constructed argument is invalid and means that nothing is
// bound, so SQL with a placeholder needs a valid one.
QStringList column(SqliteDatabase& db, const QString& sql, const QVariant& argument = {})
{
    SqliteStatement statement = db.prepare(sql);
    // SQLite counts parameters from 1 but result columns from 0, hence bind(1) here and text(0)
    // below.
    if (argument.isValid())
        statement.bind(1, argument);
    QStringList values;
    while (statement.step())
        values << statement.text(0);
    return values;
}

// "name TYPE NOT NULL DEFAULT x PK" for every column, in stored order.
QStringList tableColumns(SqliteDatabase& db, const QString& table)
{
    SqliteStatement info = db.prepare(QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)"));
    info.bind(1, table);
    QStringList columns;
    while (info.step()) {
        QString text = info.text(0) + QLatin1Char(' ') + info.text(1);
        if (info.int64(2))
            text += QStringLiteral(" NOT NULL");
        // A column without a default has NULL here, not empty text. The default comes back as SQL
        // source, so a string keeps its quotes: sensitivity gives DEFAULT 'standard' and decayRate
        // gives DEFAULT 1.0.
        if (!info.isNull(3))
            text += QStringLiteral(" DEFAULT ") + info.text(3);
        // pk is 0 outside the primary key and otherwise the column's position in it, counted from
        // 1, so any nonzero value marks a key column.
        if (info.int64(4))
            text += QStringLiteral(" PK");
        columns << text;
    }
    return columns;
}

// "name ON table (a, b)" with "UNIQUE " in front where it applies.
QStringList indexes(SqliteDatabase& db)
{
    QStringList result;
    // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have no SQL text, so the NULL
    // test leaves them out and only those made by CREATE INDEX remain.
    const QStringList names = column(db, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"));
    for (const QString& name : names) {
        // value(0) yields an empty string when the query finds nothing, where at(0) would go out
        // of range.
        const QString table = column(db, QStringLiteral("SELECT tbl_name FROM sqlite_master WHERE name = ?"), name).value(0);
        const QString sql = column(db, QStringLiteral("SELECT sql FROM sqlite_master WHERE name = ?"), name).value(0);
        // Sorting by seqno keeps the key order, which decides what lookups an index can serve:
        // (branch, sequenceNum, storedBytes) is not the same index as those columns in another
        // order.
        const QStringList columns = column(db, QStringLiteral("SELECT name FROM pragma_index_info(?) ORDER BY seqno"), name);
        // "UNIQUE " is put in front after the sorting, so a unique index keeps the place of its
        // bare name in the result.
        result << (sql.startsWith(QStringLiteral("CREATE UNIQUE")) ? QStringLiteral("UNIQUE ") : QString()) + name
                      + QStringLiteral(" ON ") + table + QStringLiteral(" (") + columns.join(QStringLiteral(", "))
                      + QLatin1Char(')');
    }
    return result;
}

// Gives one string for the whole schema plus the recorded migrations, so two states can be
// compared at once. COALESCE is needed because automatic indexes have NULL as their sql, and
// joining NULL with || would make the whole row NULL and lose the name. It takes just the
// database, so it can be handed to the pool's read as it is.
QString schemaDump(SqliteDatabase& db)
{
    return column(db, QStringLiteral("SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name"))
               .join(QLatin1Char('\n'))
           + QLatin1Char('\n') + SqliteMigrator::appliedMigrations(db).join(QLatin1Char(','));
}

void run(SqliteDatabase& db, const QString& sql)
{
    db.prepare(sql).run();
}

} // namespace

// QtTest runs each private slot as a test of its own. QVERIFY, QCOMPARE and QFAIL normally leave
// by a plain return, so inside a lambda they end the lambda and not the test, and a lambda that
// uses them must return void.
class AgentDatabaseTest : public QObject {
    Q_OBJECT

private slots:
    void freshFileGetsTheWholeSchema()
    {
        QTemporaryDir dir;
        // Neither "new" nor "new/folder" exists yet, so opening has to create both levels before
        // SQLite can create the file.
        const QString path = dir.filePath(QStringLiteral("new/folder/agent.db"));
        AgentDatabase database(path);
        QVERIFY(QFile::exists(path));
        QCOMPARE(database.dbPool().path(), path);

        database.dbPool().read([](SqliteDatabase& db) {
            QCOMPARE(SqliteMigrator::appliedMigrations(db), kMigrationNames);
            // The pattern hides SQLite's own tables, such as sqlite_sequence, which comes into
            // being with the AUTOINCREMENT column of skill_metrics. schema_migrations is left out
            // by name, as the applied list has just been compared.
            const QStringList tables = column(db, QStringLiteral(
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                "AND name != 'schema_migrations' ORDER BY name"));
            QCOMPARE(tables, (QStringList{"clusters", "edges", "edit_snapshot_totals", "edit_snapshots", "entities", "events", "healing_patterns",
                                          "kv_store", "memories", "platform_sessions", "skill_metrics", "triggers",
                                          "vectors", "workflows"}));

            // Columns are compared in stored order, so moving one within its table fails just as a
            // changed type does. Text keys carry an explicit NOT NULL because SQLite otherwise
            // accepts NULL in a primary key that is not INTEGER; skill_metrics.id is INTEGER and
            // has none. platform_sessions has no primary key, and the unique index checked below
            // keeps its rows apart.
            const QList<std::pair<QString, QStringList>> expected{
                {"events", {"id TEXT NOT NULL PK", "type TEXT NOT NULL", "level TEXT NOT NULL", "timestamp DATETIME NOT NULL",
                            "toolName TEXT", "inputHash TEXT", "outputStatus BOOLEAN", "durationMs DOUBLE",
                            "tokensUsed INTEGER", "cost DOUBLE", "errorCode TEXT", "metadata TEXT",
                            "conversationID TEXT", "messageID TEXT"}},
                {"kv_store", {"key TEXT NOT NULL PK", "namespace TEXT NOT NULL", "value TEXT NOT NULL",
                              "updatedAt DATETIME NOT NULL"}},
                {"memories", {"id TEXT NOT NULL PK", "type TEXT NOT NULL", "content TEXT NOT NULL",
                              "confidence DOUBLE NOT NULL", "source TEXT NOT NULL",
                              "sensitivity TEXT NOT NULL DEFAULT 'standard'", "decayRate DOUBLE NOT NULL DEFAULT 1.0",
                              "isPinned BOOLEAN NOT NULL DEFAULT 0", "createdAt DATETIME NOT NULL",
                              "lastAccessed DATETIME NOT NULL", "lastUpdated DATETIME NOT NULL",
                              "accessCount INTEGER NOT NULL DEFAULT 0", "conversationID TEXT", "metadata TEXT"}},
                {"entities", {"id TEXT NOT NULL PK", "type TEXT NOT NULL", "name TEXT NOT NULL", "attributes TEXT",
                              "confidence DOUBLE NOT NULL", "source TEXT NOT NULL", "createdAt DATETIME NOT NULL",
                              "lastAccessed DATETIME NOT NULL", "lastUpdated DATETIME NOT NULL", "clusterID TEXT"}},
                {"edges", {"id TEXT NOT NULL PK", "fromEntityID TEXT NOT NULL", "toEntityID TEXT NOT NULL",
                           "type TEXT NOT NULL", "strength DOUBLE NOT NULL", "decayRate DOUBLE NOT NULL DEFAULT 1.0",
                           "createdAt DATETIME NOT NULL", "lastReinforced DATETIME NOT NULL"}},
                {"clusters", {"id TEXT NOT NULL PK", "name TEXT NOT NULL", "description TEXT",
                              "createdAt DATETIME NOT NULL", "lastUpdated DATETIME NOT NULL"}},
                {"vectors", {"id TEXT NOT NULL PK", "sourceID TEXT NOT NULL", "sourceType TEXT NOT NULL",
                             "embedding BLOB NOT NULL", "embeddingModel TEXT NOT NULL", "dimensions INTEGER NOT NULL",
                             "createdAt DATETIME NOT NULL"}},
                {"skill_metrics", {"id INTEGER PK", "skillID TEXT NOT NULL", "query TEXT", "success BOOLEAN NOT NULL",
                                   "durationMs DOUBLE", "timestamp DATETIME NOT NULL"}},
                {"healing_patterns", {"id TEXT NOT NULL PK", "errorCode TEXT NOT NULL", "toolName TEXT NOT NULL",
                                      "strategy TEXT NOT NULL", "fix TEXT", "successCount INTEGER DEFAULT 0",
                                      "failCount INTEGER DEFAULT 0", "lastUsed DATETIME"}},
                {"triggers", {"id TEXT NOT NULL PK", "name TEXT NOT NULL", "enabled BOOLEAN DEFAULT 1",
                              "sourceType TEXT NOT NULL", "conditionJSON TEXT NOT NULL", "actionJSON TEXT NOT NULL",
                              "cooldownSeconds INTEGER DEFAULT 300", "lastFired DATETIME", "createdAt DATETIME NOT NULL"}},
                {"workflows", {"id TEXT NOT NULL PK", "name TEXT NOT NULL", "description TEXT", "stepsJSON TEXT NOT NULL",
                               "enabled BOOLEAN DEFAULT 1", "createdAt DATETIME NOT NULL", "updatedAt DATETIME NOT NULL"}},
                {"edit_snapshots", {"id TEXT NOT NULL PK", "filePath TEXT NOT NULL", "operation TEXT NOT NULL",
                                    "toolName TEXT NOT NULL", "appID TEXT NOT NULL", "contentBefore TEXT",
                                    "contentAfter TEXT", "metadata TEXT", "timestamp DATETIME NOT NULL",
                                    "conversationID TEXT", "sequenceNum INTEGER NOT NULL", "branch TEXT",
                                    "contentBeforeCompressed BLOB", "contentAfterCompressed BLOB",
                                    "contentTooLarge INTEGER NOT NULL DEFAULT 0",
                                    "storedBytes INTEGER NOT NULL DEFAULT 0"}},
                {"platform_sessions", {"platform TEXT NOT NULL", "platform_user_id TEXT NOT NULL",
                                       "conversation_id TEXT NOT NULL", "user_display_name TEXT",
                                       "created_at DATETIME NOT NULL", "last_active DATETIME NOT NULL"}},
            };
            for (const auto& [table, columns] : expected)
                QCOMPARE(tableColumns(db, table), columns);

            // The entries stand in the order of the index names, so a new index belongs at its
            // sorted place and not at the end.
            QCOMPARE(indexes(db), (QStringList{
                "idx_edges_from ON edges (fromEntityID)",
                "idx_edges_to ON edges (toEntityID)",
                "idx_entities_clusterID ON entities (clusterID)",
                "idx_entities_name ON entities (name)",
                "idx_entities_type ON entities (type)",
                "idx_events_conversationID ON events (conversationID)",
                "idx_events_timestamp ON events (timestamp)",
                "idx_events_toolName ON events (toolName)",
                "idx_events_type ON events (type)",
                "idx_kv_namespace ON kv_store (namespace)",
                "idx_memories_conversationID ON memories (conversationID)",
                "idx_memories_lastAccessed ON memories (lastAccessed)",
                "idx_memories_type ON memories (type)",
                "idx_platform_sessions_conv ON platform_sessions (conversation_id)",
                "UNIQUE idx_platform_sessions_unique ON platform_sessions (platform, platform_user_id)",
                "idx_snapshots_branch ON edit_snapshots (branch)",
                "idx_snapshots_filePath ON edit_snapshots (filePath)",
                "idx_snapshots_line ON edit_snapshots (branch, sequenceNum, storedBytes)",
                "idx_snapshots_sequenceNum ON edit_snapshots (sequenceNum)",
                "idx_snapshots_timestamp ON edit_snapshots (timestamp)",
                "idx_vectors_source ON vectors (sourceID, sourceType)",
            }));
            QCOMPARE(column(db, QStringLiteral("SELECT \"table\" || ' ' || \"from\" || ' ' || \"to\" || ' ' || on_delete "
                                               "FROM pragma_foreign_key_list('edges') ORDER BY \"from\"")),
                     (QStringList{"entities fromEntityID id CASCADE", "entities toEntityID id CASCADE"}));
            QVERIFY(column(db, QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'skill_metrics'"))
                        .value(0)
                        .contains(QStringLiteral("AUTOINCREMENT")));
        });
    }

    void reopeningAppliesNothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent.db"));
        // Declared outside the block so that it outlives the first database, which closes at the
        // end of the block before the file is opened again.
        QString before;
        {
            AgentDatabase database(path);
            before = database.dbPool().read(schemaDump);
        }
        AgentDatabase again(path);
        // The dump holds the schema and the migration list, so this catches a changed table as
        // well as a migration recorded a second time.
        QCOMPARE(again.dbPool().read(schemaDump), before);
    }

    void fileWithTheFirstNineMigrationsIsUpgradedInPlace()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent.db"));
        {
            SqliteDatabase db(path);
            // This migrator knows just the first nine steps and takes them from
            // AgentDatabase::migrations(), so the old file gets the same identifiers and SQL that
            // a later opening will look for. A renamed step would look unapplied to that opening.
            SqliteMigrator nine;
            for (int i = 0; i < 9; ++i) {
                const auto& [identifier, schema] = AgentDatabase::migrations().at(std::size_t(i));
                // schema is captured by copy because the function is called later, in migrate(),
                // when this loop variable is gone.
                nine.registerMigration(identifier, [schema](SqliteDatabase& d) { d.execute(schema); });
            }
            nine.migrate(db);
            // The rows go in while the file is still in its old state and name none of the columns
            // checked for NULL below. They show that the upgrade keeps existing data.
            run(db, QStringLiteral("INSERT INTO events (id, type, level, timestamp, toolName) "
                                   "VALUES ('E1', 'toolCall', 'userFacing', '2025-01-01 00:00:00.000', 'shell')"));
            run(db, QStringLiteral("INSERT INTO edit_snapshots (id, filePath, operation, toolName, appID, timestamp, sequenceNum) "
                                   "VALUES ('S1', '/a', 'write', 'fs', 'files', '2025-01-01 00:00:00.000', 7)"));
        }
        // Opening applies the six remaining migrations, 15 less the 9 already recorded. Running
        // the recorded ones again would try to create tables that exist.
        AgentDatabase database(path);
        database.dbPool().read([](SqliteDatabase& db) {
            QCOMPARE(SqliteMigrator::appliedMigrations(db), kMigrationNames);
            // typeof turns a missing value into the text 'null'. Joining the column itself would
            // make the whole expression NULL and hide toolName, so the row reads
            // "shell|null|null".
            QCOMPARE(column(db, QStringLiteral("SELECT toolName || '|' || typeof(conversationID) || '|' || typeof(messageID) FROM events")),
                     QStringList{"shell|null|null"});
            QCOMPARE(column(db, QStringLiteral("SELECT sequenceNum || '|' || typeof(branch) FROM edit_snapshots")),
                     QStringList{"7|null"});
            QVERIFY(db.tableExists(QStringLiteral("platform_sessions")));
        });
    }

    void constraintsAndDefaultsHold()
    {
        QTemporaryDir dir;
        AgentDatabase database(dir.filePath(QStringLiteral("agent.db")));
        SqlitePool& pool = database.dbPool();
        const QString now = QStringLiteral("2025-01-01 00:00:00.000");

        // Platform sessions: one row per (platform, user); upserts name the pair.
        const QString session = QStringLiteral(
            "INSERT INTO platform_sessions (platform, platform_user_id, conversation_id, created_at, last_active) "
            "VALUES (?, ?, ?, ?, ?)");
        // The first session, with C1, is stored. The plain insert after it uses the same pair with
        // C2 and must fail, which leaves C1 in place for the upsert to change.
        pool.write([&](SqliteDatabase& db) { db.prepare(session).bindAll("telegram", "42", "C1", now, now).run(); });
        try {
            pool.write([&](SqliteDatabase& db) { db.prepare(session).bindAll("telegram", "42", "C2", now, now).run(); });
            QFAIL("a second session for the same user must fail");
        } catch (const SqliteError& error) {
            // This is the extended result code, which tells a unique index apart from other
            // constraints; the primary code alone would be SQLITE_CONSTRAINT for all of them.
            QCOMPARE(error.code(), SQLITE_CONSTRAINT_UNIQUE);
        }
        pool.write([&](SqliteDatabase& db) {
            // SQLite accepts this conflict target only if a unique index covers exactly these two
            // columns, so the statement depends on idx_platform_sessions_unique. "excluded" is the
            // row that could not be inserted, so its C2 replaces C1.
            db.prepare(session + QStringLiteral(" ON CONFLICT (platform, platform_user_id) DO UPDATE SET conversation_id = excluded.conversation_id"))
                .bindAll("telegram", "42", "C2", now, now)
                .run();
        });
        // A single C2 shows that the row was updated in place: a second row would make the list
        // longer.
        QCOMPARE(pool.read([](SqliteDatabase& db) { return column(db, QStringLiteral("SELECT conversation_id FROM platform_sessions")); }),
                 QStringList{"C2"});

        // Edges need both ends and go with either of them.
        const QString entity = QStringLiteral(
            "INSERT INTO entities (id, type, name, confidence, source, createdAt, lastAccessed, lastUpdated) "
            "VALUES (?, 'person', ?, 1.0, 'chat', ?, ?, ?)");
        const QString edge = QStringLiteral(
            "INSERT INTO edges (id, fromEntityID, toEntityID, type, strength, createdAt, lastReinforced) "
            "VALUES (?, ?, ?, 'knows', 0.5, ?, ?)");
        pool.write([&](SqliteDatabase& db) {
            // The entities go in first because each edge refers to two of them. A is the start of
            // AB and the end of CA, while BC does not touch it, so deleting A later tests both
            // foreign keys and leaves one edge that must survive.
            for (const char* id : {"A", "B", "C"})
                db.prepare(entity).bindAll(id, id, now, now, now).run();
            db.prepare(edge).bindAll("AB", "A", "B", now, now).run();
            db.prepare(edge).bindAll("CA", "C", "A", now, now).run();
            db.prepare(edge).bindAll("BC", "B", "C", now, now).run();
        });
        try {
            pool.write([&](SqliteDatabase& db) { db.prepare(edge).bindAll("AX", "A", "missing", now, now).run(); });
            QFAIL("an edge to a missing entity must fail");
        } catch (const SqliteError& error) {
            // The low byte of an extended code is the primary code. A foreign key failure is 787,
            // and 787 & 0xff is 19, which is SQLITE_CONSTRAINT.
            QCOMPARE(error.code() & 0xff, SQLITE_CONSTRAINT);
        }
        // The cascade removes AB through fromEntityID and CA through toEntityID. SQLite enforces
        // foreign keys per connection and only when they are switched on, so this also shows that
        // the pool's writing connection has them on.
        pool.write([](SqliteDatabase& db) { run(db, QStringLiteral("DELETE FROM entities WHERE id = 'A'")); });
        QCOMPARE(pool.read([](SqliteDatabase& db) { return column(db, QStringLiteral("SELECT id FROM edges")); }),
                 QStringList{"BC"});

        // Defaults.
        pool.write([&](SqliteDatabase& db) {
            // The inserts leave the defaulted columns out altogether. Naming one and giving it
            // NULL would store NULL, or fail on NOT NULL, instead of using the default.
            db.prepare(QStringLiteral("INSERT INTO memories (id, type, content, confidence, source, createdAt, lastAccessed, lastUpdated) "
                                      "VALUES ('M', 'fact', 'x', 0.9, 'chat', ?, ?, ?)"))
                .bindAll(now, now, now)
                .run();
            db.prepare(QStringLiteral("INSERT INTO triggers (id, name, sourceType, conditionJSON, actionJSON, createdAt) "
                                      "VALUES ('T', 'n', 'file', '{}', '{}', ?)"))
                .bindAll(now)
                .run();
            db.prepare(QStringLiteral("INSERT INTO workflows (id, name, stepsJSON, createdAt, updatedAt) VALUES ('W', 'n', '[]', ?, ?)"))
                .bindAll(now, now)
                .run();
            run(db, QStringLiteral("INSERT INTO healing_patterns (id, errorCode, toolName, strategy) VALUES ('H', 'E', 't', 'retry')"));
        });
        pool.read([](SqliteDatabase& db) {
            // decayRate is a DOUBLE column, so its default is joined as "1.0", while the flag and
            // the counter appear as plain integers.
            QCOMPARE(column(db, QStringLiteral("SELECT sensitivity || '|' || decayRate || '|' || isPinned || '|' || accessCount FROM memories")),
                     QStringList{"standard|1.0|0|0"});
            QCOMPARE(column(db, QStringLiteral("SELECT enabled || '|' || cooldownSeconds FROM triggers")), QStringList{"1|300"});
            QCOMPARE(column(db, QStringLiteral("SELECT enabled FROM workflows")), QStringList{"1"});
            QCOMPARE(column(db, QStringLiteral("SELECT successCount || '|' || failCount FROM healing_patterns")), QStringList{"0|0"});
        });

        // Skill metric ids are never reused.
        const QString metric = QStringLiteral("INSERT INTO skill_metrics (skillID, success, timestamp) VALUES ('s', 1, ?)");
        // The two rows get ids 1 and 2 and are deleted, and the next insert gets 3. Without
        // AUTOINCREMENT an emptied table would start at 1 again. The id is read inside the same
        // write because SQLite keeps the last row id per connection.
        const qint64 first = pool.write([&](SqliteDatabase& db) {
            db.prepare(metric).bindAll(now).run();
            db.prepare(metric).bindAll(now).run();
            run(db, QStringLiteral("DELETE FROM skill_metrics"));
            db.prepare(metric).bindAll(now).run();
            return db.lastInsertRowId();
        });
        QCOMPARE(first, qint64(3));
    }

    void openingFailuresAreThrown()
    {
        QTemporaryDir dir;
        // A plain file named "file" stands where a folder would be needed, so the folder for
        // "file/agent.db" cannot be created.
        QFile blocker(dir.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Here the parent folder is fine but the database path is itself a folder, so the failure
        // comes one step later, when SQLite opens it.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("folder.db")));

        // Returns the code of the failed opening, or nullopt when it succeeds. An empty optional
        // equals no code, so an unexpected success fails the checks below. Exceptions of other
        // types pass through to the test.
        auto codeOf = [](const QString& path) -> std::optional<AgentDatabaseError::Code> {
            try {
                AgentDatabase database(path);
            } catch (const AgentDatabaseError& error) {
                return error.code();
            }
            return std::nullopt;
        };
        QVERIFY(codeOf(dir.filePath(QStringLiteral("file/agent.db"))) == AgentDatabaseError::Code::folderUnavailable);
        QVERIFY(codeOf(dir.filePath(QStringLiteral("folder.db"))) == AgentDatabaseError::Code::openFailed);

        // A table that an unrecorded migration would create makes it fail.
        const QString clash = dir.filePath(QStringLiteral("clash.db"));
        {
            SqliteDatabase db(clash);
            // Creates the table without recording any migration, so createKVStore still counts as
            // outstanding and meets a name that is taken.
            db.execute(QStringLiteral("CREATE TABLE kv_store (key TEXT)"));
        }
        try {
            AgentDatabase database(clash);
            QFAIL("the clash must fail the opening");
        } catch (const AgentDatabaseError& error) {
            QVERIFY(error.code() == AgentDatabaseError::Code::migrationFailed);
            QVERIFY2(error.message().contains(QStringLiteral("createKVStore")), qPrintable(error.message()));
        }
        // A raw SqliteDatabase is used to look at the result, since an AgentDatabase would try to
        // migrate again and throw.
        SqliteDatabase db(clash);
        // createEvents ran before the clash and stays recorded, so a failing step does not undo
        // the ones finished before it.
        QCOMPARE(SqliteMigrator::appliedMigrations(db), QStringList{"createEvents"});
    }

    // A file that is no database (or a damaged one, with its log) is set
    // aside whole and a fresh database takes its place; a sound file, or a
    // failure that is no damage, is left where it is.
    void aDamagedFileIsMovedAsideAndStartedAfresh()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent.db"));
        // Bytes that do not begin with the header SQLite expects, so the file is refused as no
        // database.
        const QByteArray garbage(8192, 'x');
        for (const QString& suffix : {QString(), QStringLiteral("-wal")}) {
            // Each QFile closes at the end of its turn, which puts the bytes on disk before the
            // database is opened.
            QFile file(path + suffix);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(garbage);
        }
        std::optional<QString> movedTo;
        std::shared_ptr<AgentDatabase> database = AgentDatabase::openReplacingDamaged(path, &movedTo);
        QVERIFY(database);
        QVERIFY(movedTo && movedTo->startsWith(path + QStringLiteral(".damaged-")));
        for (const QString& suffix : {QString(), QStringLiteral("-wal")}) {
            // The suffix follows the complete new name, because SQLite finds a log by adding
            // "-wal" to the database's file name. Moving both this way keeps them a pair and
            // leaves no old log beside the fresh file.
            QFile aside(*movedTo + suffix);
            QVERIFY(aside.open(QIODevice::ReadOnly));
            QCOMPARE(aside.readAll(), garbage);
        }
        // The values fill key, namespace, value and updatedAt by position, so this insert depends
        // on the column order of kv_store.
        database->dbPool().write([](SqliteDatabase& db) { run(db, QStringLiteral("INSERT INTO kv_store VALUES ('k', 'n', 'v', 0)")); });
        // Lets go of the first instance so that the next call opens the file anew.
        database.reset();

        // Opened again: sound, nothing moved, the row still there.
        database = AgentDatabase::openReplacingDamaged(path, &movedTo);
        // movedTo still held the path from the first call, so finding it empty shows that the call
        // clears it when nothing is moved.
        QVERIFY(!movedTo);
        const qint64 rows = database->dbPool().read([](SqliteDatabase& db) {
            SqliteStatement count = db.prepare(QStringLiteral("SELECT COUNT(*) FROM kv_store"));
            // COUNT(*) gives exactly one row, even for an empty table, but it must be stepped to
            // before its column can be read.
            count.step();
            return count.int64(0);
        });
        QCOMPARE(rows, qint64(1));

        // A folder in the file's place is no damage: it stays, and it throws.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("folder.db")));
        QVERIFY_THROWS_EXCEPTION(AgentDatabaseError,
                                 AgentDatabase::openReplacingDamaged(dir.filePath(QStringLiteral("folder.db")), &movedTo));
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("folder.db"))).isDir());
    }

    void appAndDaemonOpenANewFileAtOnce()
    {
        // The app and the daemon start together on a new data folder.
        QTemporaryDir dir;
        // Whether the two openings really collide depends on timing, so it is tried ten times,
        // each on a file that does not exist yet.
        for (int round = 0; round < 10; ++round) {
            const QString path = dir.filePath(QStringLiteral("agent-%1.db").arg(round));
            // Both threads run this one function and each builds its own AgentDatabase, so they
            // meet only at the file. The list is read before that instance closes.
            auto open = [path] {
                AgentDatabase database(path);
                return database.dbPool().read(SqliteMigrator::appliedMigrations);
            };
            // Without std::launch::async the library may put the call off until get(), and the two
            // openings would simply follow one another.
            auto first = std::async(std::launch::async, open);
            auto second = std::async(std::launch::async, open);
            // get() rethrows whatever the opening threw, so a locking error fails the test too.
            // Both lists must be complete and free of repeats, whichever thread did the migrating.
            QCOMPARE(first.get(), kMigrationNames);
            QCOMPARE(second.get(), kMigrationNames);
        }
    }

    void snapshotFallbackLivesInAPrivateFolder()
    {
        QTemporaryDir runtime;
        // The XDG specification requires the runtime folder to be open to its owner alone.
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The environment belongs to the whole process, so the earlier value is kept and put back
        // at the end for the tests that follow.
        const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        const QString folder = runtime.filePath(QStringLiteral("Tovimble"));

        // A folder left with loose permissions is tightened.
        QVERIFY(QDir(runtime.path()).mkpath(QStringLiteral("Tovimble")));
        // These permissions are 0755: the group and others may list and enter the folder.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                          | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        std::shared_ptr<AgentDatabase> fallback = AgentDatabase::openSnapshotFallback();
        QVERIFY(fallback);
        QCOMPARE(fallback->dbPool().path(), folder + QStringLiteral("/tovimble_history_fallback.db"));
        // On Unix, Qt reports the current user's rights as separate User flags besides the Owner
        // flags. They are masked out, so what remains must be exactly 0700.
        QCOMPARE(QFile::permissions(folder) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The database has to be closed before its file is removed and replaced below.
        fallback.reset();

        // When that file cannot be opened, an in-memory database serves.
        QFile::remove(folder + QStringLiteral("/tovimble_history_fallback.db"));
        // A folder under the database's own name makes the opening fail, as with folder.db in the
        // earlier tests.
        QVERIFY(QDir(folder).mkpath(QStringLiteral("tovimble_history_fallback.db")));
        // Created before the call so that the message logged during it is captured.
        LogCapture log;
        fallback = AgentDatabase::openSnapshotFallback();
        QVERIFY(fallback);
        QVERIFY(fallback->dbPool().isInMemory());
        // The in-memory database goes through the same migrations, so callers find the same schema
        // there as in a file.
        QCOMPARE(fallback->dbPool().read(SqliteMigrator::appliedMigrations), kMigrationNames);
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.storage"), QStringLiteral("Failed to create fallback snapshot DB: ")), 1);

        qputenv("XDG_RUNTIME_DIR", previous);
    }
};

TOVIMBLE_TEST(AgentDatabaseTest)
#include "AgentDatabaseTest.moc"
