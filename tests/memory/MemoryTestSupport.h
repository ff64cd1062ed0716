#pragma once

#include "memory/LocalTextEmbedder.h"
#include "memory/MemoryGraphStore.h"
#include "memory/MemoryKVStore.h"
#include "storage/MemoryRecords.h"
#include "memory/MemoryVectorStore.h"
#include "storage/AgentDatabase.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <memory>

// A real agent database in a temporary folder with the memory stores over
// it, the vector store on the local embedder.
struct MemoryDatabaseFixture {
    QTemporaryDir folder;
    std::shared_ptr<AgentDatabase> database =
        std::make_shared<AgentDatabase>(folder.path() + QStringLiteral("/agent.db"));
    std::shared_ptr<MemoryGraphStore> graph = std::make_shared<MemoryGraphStore>(database);
    std::shared_ptr<MemoryKVStore> kv = std::make_shared<MemoryKVStore>(database);
    std::shared_ptr<MemoryVectorStore> vectors =
        std::make_shared<MemoryVectorStore>(database, std::make_shared<LocalTextEmbedder>());

    SqlitePool& pool() { return database->dbPool(); }

    void exec(const QString& sql)
    {
        pool().write([&](SqliteDatabase& db) { db.execute(sql); });
    }

    qint64 count(const QString& sql)
    {
        return pool().read([&](SqliteDatabase& db) {
            SqliteStatement statement = db.prepare(sql);
            return statement.step() ? statement.int64(0) : qint64(-1);
        });
    }
};

inline MemoryRecord makeMemory(const QString& content, MemoryType type = MemoryType::semantic,
                               QDateTime lastAccessed = QDateTime::currentDateTimeUtc())
{
    MemoryRecord record;
    record.id = newMemoryID();
    record.type = type;
    record.content = content;
    record.confidence = 1.0;
    record.source = MemorySource::explicitStatement;
    record.createdAt = lastAccessed;
    record.lastAccessed = lastAccessed;
    record.lastUpdated = lastAccessed;
    return record;
}

inline GraphEntity makeEntity(const QString& name, EntityType type = EntityType::person)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return GraphEntity{newMemoryID(), type, name, std::nullopt, 0.8, MemorySource::documentExtraction,
                       now, now, now, std::nullopt};
}
