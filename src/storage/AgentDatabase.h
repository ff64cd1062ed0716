#pragma once

#include "core/ComponentError.h"
#include "storage/SqlitePool.h"

#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

enum class AgentDatabaseErrorCode {
    folderUnavailable,  // the folder of the file cannot be created
    openFailed,         // the file cannot be opened as a database
    migrationFailed,    // a schema migration failed and was rolled back
    damaged,            // the file is not a database, or a damaged one
};

class AgentDatabaseError : public ComponentError<AgentDatabaseErrorCode> {
public:
    using ComponentError::ComponentError;
};

// The one SQLite file in which the agent keeps its structured records: the
// event log, memories and knowledge graph, vectors, skill metrics, healing
// patterns, triggers, workflows, edit snapshots and platform sessions.
// Opening it brings the schema up to date; the stores that own the tables
// read and write them through `dbPool()`. Shared freely across threads.
class AgentDatabase final {
public:
    // Opens the file at `path`, or at "v2/AgentBrain/agent.db" in the data
    // folder when none is given, creating its folder, and applies the
    // migrations not yet recorded in it. Throws AgentDatabaseError.
    explicit AgentDatabase(const std::optional<QString>& path = std::nullopt);
    AgentDatabase(const AgentDatabase&) = delete;
    AgentDatabase& operator=(const AgentDatabase&) = delete;

    static QString defaultPath();

    // Opens the file as the constructor does; a damaged one is moved aside
    // (beside it, "<name>.damaged-<UTC stamp>", kept for whoever wants to
    // look into it) and a fresh one started. `movedTo` tells where the
    // damaged file went, nothing when none was moved. Throws
    // AgentDatabaseError when even the fresh file cannot be opened.
    static std::shared_ptr<AgentDatabase> openReplacingDamaged(const std::optional<QString>& path,
                                                               std::optional<QString>* movedTo);

    SqlitePool& dbPool() const { return *m_dbPool; }

    // The schema's migrations, by identifier and schema text, in the order
    // they are applied.
    static const std::vector<std::pair<QString, QString>>& migrations();

    // A database for the edit history when the main one could not be
    // opened: a file in the user's private temporary folder, else an
    // in-memory database, else a file with a random name in that folder.
    // Nothing when all three fail. Each attempt is logged as it fails.
    static std::shared_ptr<AgentDatabase> openSnapshotFallback();

private:
    void migrate();

    std::unique_ptr<SqlitePool> m_dbPool;
};
