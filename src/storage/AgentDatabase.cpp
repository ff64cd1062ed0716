/*
 * Opens the agent's SQLite file, brings its schema up to date and sorts SQLite's errors into
 * AgentDatabaseError codes. The constructor creates the folder, opens the pool and then migrates,
 * so an object that exists has been through the whole migration list. openReplacingDamaged() wraps
 * that constructor and reacts to the `damaged` code alone, so the sorting of errors decides
 * whether a user's file gets moved. openSnapshotFallback() runs the same constructor on up to
 * three other locations. The order of the migration list matters, because later entries alter
 * tables that earlier ones create.
 */
#include "storage/AgentDatabase.h"

#include "core/AppSupportDirectory.h"
#include "core/Logging.h"
#include "core/PrivateTemporaryDirectory.h"
#include "core/UuidText.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

namespace {

// Tables and indexes are created without "IF NOT EXISTS": the migration
// bookkeeping alone decides what runs, and a clash is an error.
const std::vector<std::pair<QString, QString>> kMigrations = {
    {QStringLiteral("createEvents"), QStringLiteral(R"(
CREATE TABLE events (
    id TEXT NOT NULL PRIMARY KEY,
    type TEXT NOT NULL,
    level TEXT NOT NULL,
    timestamp DATETIME NOT NULL,
    toolName TEXT,
    inputHash TEXT,
    outputStatus BOOLEAN,
    durationMs DOUBLE,
    tokensUsed INTEGER,
    cost DOUBLE,
    errorCode TEXT,
    metadata TEXT
);
CREATE INDEX idx_events_type ON events (type);
CREATE INDEX idx_events_timestamp ON events (timestamp);
CREATE INDEX idx_events_toolName ON events (toolName);
)")},
    {QStringLiteral("createKVStore"), QStringLiteral(R"(
CREATE TABLE kv_store (
    key TEXT NOT NULL PRIMARY KEY,
    namespace TEXT NOT NULL,
    value TEXT NOT NULL,
    updatedAt DATETIME NOT NULL
);
CREATE INDEX idx_kv_namespace ON kv_store (namespace);
)")},
    {QStringLiteral("createMemories"), QStringLiteral(R"(
CREATE TABLE memories (
    id TEXT NOT NULL PRIMARY KEY,
    type TEXT NOT NULL,
    content TEXT NOT NULL,
    confidence DOUBLE NOT NULL,
    source TEXT NOT NULL,
    sensitivity TEXT NOT NULL DEFAULT 'standard',
    decayRate DOUBLE NOT NULL DEFAULT 1.0,
    isPinned BOOLEAN NOT NULL DEFAULT 0,
    createdAt DATETIME NOT NULL,
    lastAccessed DATETIME NOT NULL,
    lastUpdated DATETIME NOT NULL,
    accessCount INTEGER NOT NULL DEFAULT 0,
    conversationID TEXT,
    metadata TEXT
);
CREATE INDEX idx_memories_type ON memories (type);
CREATE INDEX idx_memories_lastAccessed ON memories (lastAccessed);
CREATE INDEX idx_memories_conversationID ON memories (conversationID);
)")},
    {QStringLiteral("createEntities"), QStringLiteral(R"(
CREATE TABLE entities (
    id TEXT NOT NULL PRIMARY KEY,
    type TEXT NOT NULL,
    name TEXT NOT NULL,
    attributes TEXT,
    confidence DOUBLE NOT NULL,
    source TEXT NOT NULL,
    createdAt DATETIME NOT NULL,
    lastAccessed DATETIME NOT NULL,
    lastUpdated DATETIME NOT NULL,
    clusterID TEXT
);
CREATE INDEX idx_entities_type ON entities (type);
CREATE INDEX idx_entities_name ON entities (name);
CREATE INDEX idx_entities_clusterID ON entities (clusterID);
)")},
    {QStringLiteral("createEdges"), QStringLiteral(R"(
CREATE TABLE edges (
    id TEXT NOT NULL PRIMARY KEY,
    fromEntityID TEXT NOT NULL REFERENCES entities (id) ON DELETE CASCADE,
    toEntityID TEXT NOT NULL REFERENCES entities (id) ON DELETE CASCADE,
    type TEXT NOT NULL,
    strength DOUBLE NOT NULL,
    decayRate DOUBLE NOT NULL DEFAULT 1.0,
    createdAt DATETIME NOT NULL,
    lastReinforced DATETIME NOT NULL
);
CREATE INDEX idx_edges_from ON edges (fromEntityID);
CREATE INDEX idx_edges_to ON edges (toEntityID);
)")},
    {QStringLiteral("createClusters"), QStringLiteral(R"(
CREATE TABLE clusters (
    id TEXT NOT NULL PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    createdAt DATETIME NOT NULL,
    lastUpdated DATETIME NOT NULL
);
)")},
    {QStringLiteral("createVectors"), QStringLiteral(R"(
CREATE TABLE vectors (
    id TEXT NOT NULL PRIMARY KEY,
    sourceID TEXT NOT NULL,
    sourceType TEXT NOT NULL,
    embedding BLOB NOT NULL,
    embeddingModel TEXT NOT NULL,
    dimensions INTEGER NOT NULL,
    createdAt DATETIME NOT NULL
);
CREATE INDEX idx_vectors_source ON vectors (sourceID, sourceType);
)")},
    {QStringLiteral("createPhase5_6Tables"), QStringLiteral(R"(
CREATE TABLE skill_metrics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    skillID TEXT NOT NULL,
    query TEXT,
    success BOOLEAN NOT NULL,
    durationMs DOUBLE,
    timestamp DATETIME NOT NULL
);
CREATE TABLE healing_patterns (
    id TEXT NOT NULL PRIMARY KEY,
    errorCode TEXT NOT NULL,
    toolName TEXT NOT NULL,
    strategy TEXT NOT NULL,
    fix TEXT,
    successCount INTEGER DEFAULT 0,
    failCount INTEGER DEFAULT 0,
    lastUsed DATETIME
);
CREATE TABLE triggers (
    id TEXT NOT NULL PRIMARY KEY,
    name TEXT NOT NULL,
    enabled BOOLEAN DEFAULT 1,
    sourceType TEXT NOT NULL,
    conditionJSON TEXT NOT NULL,
    actionJSON TEXT NOT NULL,
    cooldownSeconds INTEGER DEFAULT 300,
    lastFired DATETIME,
    createdAt DATETIME NOT NULL
);
CREATE TABLE workflows (
    id TEXT NOT NULL PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    stepsJSON TEXT NOT NULL,
    enabled BOOLEAN DEFAULT 1,
    createdAt DATETIME NOT NULL,
    updatedAt DATETIME NOT NULL
);
)")},
    {QStringLiteral("createEditSnapshots"), QStringLiteral(R"(
CREATE TABLE edit_snapshots (
    id TEXT NOT NULL PRIMARY KEY,
    filePath TEXT NOT NULL,
    operation TEXT NOT NULL,
    toolName TEXT NOT NULL,
    appID TEXT NOT NULL,
    contentBefore TEXT,
    contentAfter TEXT,
    metadata TEXT,
    timestamp DATETIME NOT NULL,
    conversationID TEXT,
    sequenceNum INTEGER NOT NULL
);
CREATE INDEX idx_snapshots_filePath ON edit_snapshots (filePath);
CREATE INDEX idx_snapshots_timestamp ON edit_snapshots (timestamp);
CREATE INDEX idx_snapshots_sequenceNum ON edit_snapshots (sequenceNum);
)")},
    {QStringLiteral("addEventConversationLink"), QStringLiteral(R"(
ALTER TABLE events ADD COLUMN conversationID TEXT;
ALTER TABLE events ADD COLUMN messageID TEXT;
CREATE INDEX idx_events_conversationID ON events (conversationID);
)")},
    {QStringLiteral("addBranchToSnapshots"), QStringLiteral(R"(
ALTER TABLE edit_snapshots ADD COLUMN branch TEXT;
CREATE INDEX idx_snapshots_branch ON edit_snapshots (branch);
)")},
    {QStringLiteral("createPlatformSessions"), QStringLiteral(R"(
CREATE TABLE platform_sessions (
    platform TEXT NOT NULL,
    platform_user_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    user_display_name TEXT,
    created_at DATETIME NOT NULL,
    last_active DATETIME NOT NULL
);
CREATE UNIQUE INDEX idx_platform_sessions_unique ON platform_sessions (platform, platform_user_id);
CREATE INDEX idx_platform_sessions_conv ON platform_sessions (conversation_id);
)")},
    // Texts too long for the row's text columns are kept compressed; past
    // the store's limit a snapshot is only marked, so nothing restores from
    // its missing side.
    {QStringLiteral("keepLargeSnapshotContents"), QStringLiteral(R"(
ALTER TABLE edit_snapshots ADD COLUMN contentBeforeCompressed BLOB;
ALTER TABLE edit_snapshots ADD COLUMN contentAfterCompressed BLOB;
ALTER TABLE edit_snapshots ADD COLUMN contentTooLarge INTEGER NOT NULL DEFAULT 0;
)")},
    // The history's bound: each row's stored bytes and running totals per
    // line (main line 1, forks 0), kept by triggers on every insert and
    // delete, so a record prunes without summing the table.
    {QStringLiteral("boundEditSnapshots"), QStringLiteral(R"(
ALTER TABLE edit_snapshots ADD COLUMN storedBytes INTEGER NOT NULL DEFAULT 0;
UPDATE edit_snapshots SET storedBytes = COALESCE(length(CAST(contentBefore AS BLOB)), 0)
    + COALESCE(length(CAST(contentAfter AS BLOB)), 0) + COALESCE(length(contentBeforeCompressed), 0)
    + COALESCE(length(contentAfterCompressed), 0);
CREATE INDEX idx_snapshots_line ON edit_snapshots (branch, sequenceNum, storedBytes);
CREATE TABLE edit_snapshot_totals (
    mainLine INTEGER NOT NULL PRIMARY KEY,
    snapshots INTEGER NOT NULL,
    storedBytes INTEGER NOT NULL
);
INSERT INTO edit_snapshot_totals SELECT 1, COUNT(*), COALESCE(SUM(storedBytes), 0) FROM edit_snapshots WHERE branch IS NULL;
INSERT INTO edit_snapshot_totals SELECT 0, COUNT(*), COALESCE(SUM(storedBytes), 0) FROM edit_snapshots WHERE branch IS NOT NULL;
CREATE TRIGGER edit_snapshots_counted AFTER INSERT ON edit_snapshots BEGIN
    UPDATE edit_snapshot_totals SET snapshots = snapshots + 1, storedBytes = storedBytes + NEW.storedBytes
        WHERE mainLine = (NEW.branch IS NULL);
END;
CREATE TRIGGER edit_snapshots_uncounted AFTER DELETE ON edit_snapshots BEGIN
    UPDATE edit_snapshot_totals SET snapshots = snapshots - 1, storedBytes = storedBytes - OLD.storedBytes
        WHERE mainLine = (OLD.branch IS NULL);
END;
CREATE TRIGGER edit_snapshots_recounted AFTER UPDATE OF branch, storedBytes ON edit_snapshots BEGIN
    UPDATE edit_snapshot_totals SET snapshots = snapshots - 1, storedBytes = storedBytes - OLD.storedBytes
        WHERE mainLine = (OLD.branch IS NULL);
    UPDATE edit_snapshot_totals SET snapshots = snapshots + 1, storedBytes = storedBytes + NEW.storedBytes
        WHERE mainLine = (NEW.branch IS NULL);
END;
)")},
    // A row's size is what its texts take, whoever wrote it: a writer that
    // leaves it out (an older version on the same file) or changes a text
    // in place gets it set here, and the totals follow through the trigger
    // above. The store's own rows already hold it and are left alone.
    {QStringLiteral("sizeEditSnapshotsInTheFile"), QStringLiteral(R"(
CREATE TRIGGER edit_snapshots_sized AFTER INSERT ON edit_snapshots BEGIN
    UPDATE edit_snapshots SET storedBytes = %1 WHERE rowid = NEW.rowid AND storedBytes IS NOT %1;
END;
CREATE TRIGGER edit_snapshots_resized AFTER UPDATE OF contentBefore, contentAfter, contentBeforeCompressed,
    contentAfterCompressed, storedBytes ON edit_snapshots BEGIN
    UPDATE edit_snapshots SET storedBytes = %1 WHERE rowid = NEW.rowid AND storedBytes IS NOT %1;
END;
UPDATE edit_snapshots SET storedBytes = %1 WHERE storedBytes IS NOT %1;
)").arg(QStringLiteral("(COALESCE(length(CAST(contentBefore AS BLOB)), 0) + COALESCE(length(CAST(contentAfter AS BLOB)), 0)"
                       " + COALESCE(length(contentBeforeCompressed), 0) + COALESCE(length(contentAfterCompressed), 0))"))},
};

// Takes '/' as the only separator and creates what stands before the last one: in "/a/b/agent.db"
// that slash is at index 4, so "/a/b" is created, with missing parents.
void createParentFolder(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // ":memory:" and a bare "agent.db" give -1, and "/agent.db" gives 0, so there is no folder to
    // create. The in-memory attempt of openSnapshotFallback() depends on this early return.
    if (slash <= 0)
        return;
    std::error_code error;
    // With an error_code argument a failure is reported there and not thrown as filesystem_error,
    // which the callers in this file do not catch. For a folder that already exists the call
    // returns false without an error, so `error` is tested and not the result.
    std::filesystem::create_directories(std::filesystem::path(path.left(slash).toStdString()), error);
    if (error) {
        // Both texts go into one arg() call, which fills the places in a single pass: a path that
        // itself contains "%2" stays as it is.
        throw AgentDatabaseError(AgentDatabaseError::Code::folderUnavailable,
                                 QStringLiteral("cannot create the folder of %1: %2")
                                     .arg(path, QString::fromStdString(error.message())));
    }
}

// Tells a broken file from one that merely could not be used now. Codes such as busy or permission
// denied must stay out of this test, because openReplacingDamaged() would then move an intact
// database aside.
bool isDamagedFile(const SqliteError& error)
{
    // SQLite keeps the primary code in the low byte and puts details above it.
    // SQLITE_CORRUPT_VTAB, for example, is 267, and 267 & 0xff is 11, which is SQLITE_CORRUPT.
    const int code = error.code() & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

} // namespace

// Failures leave as AgentDatabaseError: no folder, not opened, damaged, or a failed migration.
// When migrate() throws, the pool is already a finished member and is destroyed while the
// exception unwinds, so no half-migrated object reaches a caller.
AgentDatabase::AgentDatabase(const std::optional<QString>& path)
{
    // The argument of value_or() is evaluated even when a path is given, so defaultPath() runs on
    // every construction.
    const QString file = path.value_or(defaultPath());
    createParentFolder(file);
    try {
        m_dbPool = std::make_unique<SqlitePool>(file);
    } catch (const SqliteError& error) {
        // SQLite may put off reading a file until the first statement, so damage can show up here
        // or only in migrate(). Both places sort their errors the same way for that reason.
        throw AgentDatabaseError(isDamagedFile(error) ? AgentDatabaseError::Code::damaged
                                                 : AgentDatabaseError::Code::openFailed,
                                 error.message());
    }
    // Has to come after the pool is set, since it writes through m_dbPool.
    migrate();
}

namespace {

// True for a missing or empty file (SQLite starts it) and for one that begins
// as every SQLite database does.
bool hasSqliteHeader(const QString& path)
{
    QFile file(path);
    // A path that is not a regular file, a folder for instance, also counts as fine here and is
    // left for SQLite to refuse.
    if (!QFileInfo(path).isFile() || file.size() == 0)
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return true;  // SQLite reports what is wrong with it
    // The explicit length 16 keeps the closing NUL, which belongs to the header: 15 characters and
    // one zero byte. A file shorter than that yields fewer bytes, compares unequal and so counts
    // as not SQLite.
    return file.read(16) == QByteArray("SQLite format 3\0", 16);
}

} // namespace

std::shared_ptr<AgentDatabase> AgentDatabase::openReplacingDamaged(const std::optional<QString>& path,
                                                                   std::optional<QString>* movedTo)
{
    *movedTo = std::nullopt;
    // Resolved once, so that the header test, both opens and the renaming all concern the same
    // file. `movedTo` is written unconditionally and must not be null.
    const QString file = path.value_or(defaultPath());
    // The throw for a wrong header lands in the handler just below, so a foreign file and one that
    // SQLite finds damaged take the same path from there.
    try {
        // A file that is not SQLite at all is set aside before SQLite opens
        // it: closing it would delete its log, which then could not go with it.
        if (!hasSqliteHeader(file))
            throw AgentDatabaseError(AgentDatabaseError::Code::damaged, QStringLiteral("file is not a database"));
        return std::make_shared<AgentDatabase>(file);
    } catch (const AgentDatabaseError& error) {
        // A missing folder, a failed open or a failed migration says nothing against the file's
        // contents, so it stays where it is and the caller gets the error.
        if (error.code() != AgentDatabaseError::Code::damaged)
            throw;
        // By the time this handler runs, the failed AgentDatabase and its pool have been unwound,
        // so the renaming does not happen underneath them.
        const QString aside = file + QStringLiteral(".damaged-")
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
        // The log and shared memory go with the file they belong to.
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
            // The suffix is put after the stamp, so "agent.db-wal" becomes
            // "agent.db.damaged-<stamp>-wal", the name under which SQLite looks for the log of the
            // moved file. A companion that does not exist is skipped. QFile::rename() does not
            // overwrite, so a name already taken from the same second ends in the error below and
            // the earlier copy is kept.
            if (QFile::exists(file + suffix) && !QFile::rename(file + suffix, aside + suffix))
                throw AgentDatabaseError(AgentDatabaseError::Code::damaged,
                                         QStringLiteral("%1; it could not be moved aside").arg(error.message()));
        }
        qCWarning(lcStorage).noquote() << "AgentDatabase: agent.db is damaged (" + error.message()
                + "); moved aside to" << aside << "and started afresh";
        *movedTo = aside;
    }
    // Stands outside the try block: if the fresh file fails too, its error goes to the caller and
    // nothing is moved a second time.
    return std::make_shared<AgentDatabase>(file);
}

QString AgentDatabase::defaultPath()
{
    return appSupportDirectory(QStringLiteral("v2/AgentBrain")) + QStringLiteral("/agent.db");
}

// The reference stays valid until the program ends. The list is built during static
// initialisation, so neither this nor the constructor may be used from the static initialiser of
// another source file, where the list could still be empty.
const std::vector<std::pair<QString, QString>>& AgentDatabase::migrations()
{
    return kMigrations;
}

// Registers the whole list on every open; the migrator works out which entries the file still
// lacks. An identifier is what ties an entry to its record in the file, so a released one must
// keep its name.
void AgentDatabase::migrate()
{
    SqliteMigrator migrator;
    // The list order has to survive here: addEventConversationLink needs `events`, and the size
    // triggers need `storedBytes` and the totals table. As an example of those triggers, a
    // main-line row inserted with storedBytes 0 and 10 bytes of text first counts as one snapshot
    // of 0 bytes; setting its size to 10 then takes away 1 and 0 and adds 1 and 10. Whichever
    // insert trigger fires first, the totals grow by one snapshot and 10 bytes.
    for (const auto& [identifier, schema] : kMigrations)
        migrator.registerMigration(identifier, [schema](SqliteDatabase& db) { db.execute(schema); });
    try {
        m_dbPool->writeWithoutTransaction([&](SqliteDatabase& db) { migrator.migrate(db); });
    } catch (const SqliteError& error) {
        // Damage found while migrating must keep its own code, or openReplacingDamaged() would
        // pass the error on and not start a fresh file.
        throw AgentDatabaseError(isDamagedFile(error) ? AgentDatabaseError::Code::damaged
                                                 : AgentDatabaseError::Code::migrationFailed,
                                 error.message());
    }
}

// The main database is not tried here; the caller has done that before. The attempts run from the
// one most likely to outlast the process to the last resort, and the result can be null, so it has
// to be tested before use.
std::shared_ptr<AgentDatabase> AgentDatabase::openSnapshotFallback()
{
    QString folderError;
    const std::optional<QString> folder = privateTemporaryDirectory(&folderError);

    try {
        // Thrown only to reach the handler below, so a missing folder is logged like a failed open
        // and the in-memory attempt still follows.
        if (!folder)
            throw AgentDatabaseError(AgentDatabaseError::Code::folderUnavailable, folderError);
        // The fixed name means that a file already in that folder is opened again with its
        // history. A damaged one is not moved aside here; the next attempt takes over.
        return std::make_shared<AgentDatabase>(*folder + QStringLiteral("/tovimble_history_fallback.db"));
    } catch (const AgentDatabaseError& error) {
        qCWarning(lcStorage, "Failed to create fallback snapshot DB: %s — trying in-memory", error.what());
    }

    try {
        return std::make_shared<AgentDatabase>(QStringLiteral(":memory:"));
    } catch (const AgentDatabaseError&) {
    }

    // Without a private folder there is no place for a random file either, so this attempt is
    // skipped and the final message is logged.
    if (folder) {
        const QString emergency =
            *folder + QStringLiteral("/tovimble_history_") + uuidText(QUuid::createUuid()) + QStringLiteral(".db");
        try {
            // The new UUID gives a name of its own, so whatever is wrong with the fixed-name file
            // cannot get in the way again.
            auto database = std::make_shared<AgentDatabase>(emergency);
            qCWarning(lcStorage, "Using emergency snapshot DB at %s", qUtf8Printable(emergency));
            return database;
        } catch (const AgentDatabaseError&) {
        }
    }
    qCCritical(lcStorage,
               "All snapshot DB attempts failed (main, fallback, in-memory, random temp). "
               "This indicates a serious storage/SQLite problem.");
    return nullptr;
}
