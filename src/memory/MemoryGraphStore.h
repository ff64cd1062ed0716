#pragma once

#include "storage/MemoryRecords.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class AgentDatabase;
class SqlitePool;

// One entity reached by a traversal.
struct TraversalResult {
    GraphEntity entity;
    int depth = 0;            // edges on the path, 1 or more
    double pathStrength = 0;  // product of the path's edge strengths
};

// The one access path to the memories, the knowledge graph's entities and
// its weighted, typed edges in the agent database. Every operation is one
// read or one write of the database's pool on the calling thread, and
// throws the database's error. A row that does not decode is skipped and
// logged. No state of its own; safe on any thread.
class MemoryGraphStore {
public:
    explicit MemoryGraphStore(std::shared_ptr<AgentDatabase> database);

    // Upsert by id.
    void saveMemory(const MemoryRecord& record);
    std::optional<MemoryRecord> fetchMemory(const QString& id) const;
    // Most recently accessed first; of one type when given.
    QList<MemoryRecord> recentMemories(std::optional<MemoryType> type, int limit) const;
    // lastAccessed now, accessCount + 1; an unknown id changes nothing.
    void touchMemory(const QString& id);

    void saveEntity(const GraphEntity& entity);
    // Names containing `name` (LIKE, ASCII letters in any case), of one
    // type when given; at most 20.
    QList<GraphEntity> findEntities(const QString& name, std::optional<EntityType> type = std::nullopt) const;
    // Names equal to `name` after normalising both (letter case, accents,
    // runs of white space and punctuation at the ends); of one type when
    // given; at most 20.
    QList<GraphEntity> findEntitiesNamed(const QString& name, std::optional<EntityType> type = std::nullopt) const;
    // Marks the entity used; merges `attributes` (new values win) into its
    // stored object when given.
    void touchEntity(const QString& id, const std::optional<QHash<QString, QString>>& attributes = std::nullopt);
    // Creates the directed edge with `strength`, or raises the existing one
    // by 0.1 (at most 1.0).
    void reinforceEdge(const QString& from, const QString& to, EdgeType type, double strength);
    // Entities reachable from `from` in both directions, strongest path
    // first, at most 50; never `from` itself.
    QList<TraversalResult> traverse(const QString& from, int maxDepth, double minStrength) const;
    // Memories whose content contains `name`, most recently accessed first.
    QList<MemoryRecord> memoriesMentioning(const QString& name, int limit) const;

    // The key entity names are compared by: case-folded, accents and
    // surrounding punctuation dropped, inner white space as single spaces.
    static QString normalizedEntityName(const QString& name);

private:
    SqlitePool& pool() const;

    std::shared_ptr<AgentDatabase> m_database;
};
