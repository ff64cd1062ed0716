#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>

class SqliteDatabase;
class SqliteStatement;

// The memory subsystem's vocabulary: five enumerations stored by their case
// names, and the rows of the tables memories, entities, edges and vectors
// of the agent database.

enum class MemoryType { episodic, semantic, procedural, relational };
enum class MemorySource {
    explicitStatement,
    strongImplication,
    behaviorInference,
    documentExtraction,
    thirdParty,
    consolidation
};
enum class SensitivityTier { standard, sensitive, restricted };
enum class EntityType { person, project, company, tool, place, topic, event, document, skill };
enum class EdgeType {
    reportsTo,
    worksOn,
    worksAt,
    memberOf,
    manages,
    prefers,
    uses,
    mentions,
    knows,
    owns,
    relatedTo,
    partOf,
    dependsOn,
    happenedBefore,
    createdBy,
    locatedIn,
    scheduledFor
};

// Exact, case-sensitive: "Semantic" builds nothing.
QString toString(MemoryType value);
QString toString(MemorySource value);
QString toString(SensitivityTier value);
QString toString(EntityType value);
QString toString(EdgeType value);
std::optional<MemoryType> memoryTypeFromString(QStringView text);
std::optional<MemorySource> memorySourceFromString(QStringView text);
std::optional<SensitivityTier> sensitivityTierFromString(QStringView text);
std::optional<EntityType> entityTypeFromString(QStringView text);
std::optional<EdgeType> edgeTypeFromString(QStringView text);
const std::array<MemoryType, 4>& allMemoryTypes();
const std::array<EntityType, 9>& allEntityTypes();
const std::array<EdgeType, 17>& allEdgeTypes();

struct MemoryRecord {
    QString id;
    MemoryType type = MemoryType::semantic;
    QString content;
    double confidence = 0;
    MemorySource source = MemorySource::explicitStatement;
    SensitivityTier sensitivity = SensitivityTier::standard;
    double decayRate = 1.0;  // 0 or less never fades
    bool isPinned = false;
    QDateTime createdAt;
    QDateTime lastAccessed;
    QDateTime lastUpdated;
    qint64 accessCount = 0;
    std::optional<QString> conversationID;
    std::optional<QString> metadata;  // a JSON object's text

    bool operator==(const MemoryRecord&) const = default;
};

struct GraphEntity {
    QString id;
    EntityType type = EntityType::topic;
    QString name;
    std::optional<QString> attributes;  // a JSON object of texts
    double confidence = 0;
    MemorySource source = MemorySource::documentExtraction;
    QDateTime createdAt;
    QDateTime lastAccessed;
    QDateTime lastUpdated;
    std::optional<QString> clusterID;

    bool operator==(const GraphEntity&) const = default;
};

struct GraphEdge {
    QString id;
    QString fromEntityID;
    QString toEntityID;
    EdgeType type = EdgeType::relatedTo;
    double strength = 0;
    double decayRate = 1.0;
    QDateTime createdAt;
    QDateTime lastReinforced;

    bool operator==(const GraphEdge&) const = default;
};

struct VectorRecord {
    QString id;
    QString sourceID;
    QString sourceType;
    QByteArray embedding;  // little-endian 32-bit floats, no header
    QString embeddingModel;
    qint64 dimensions = 0;
    QDateTime createdAt;

    // The floats of `embedding`: its length / 4, trailing bytes ignored.
    QList<float> embeddingVector() const;
};

// The blob of a vector, and back.
QByteArray embeddingBlob(const QList<float>& vector);
QList<float> embeddingFloats(const QByteArray& blob);

// A new id: a random UUID's upper-case text.
QString newMemoryID();

// Row mapping. Decoding reads the columns by name; a row that does not
// decode (an unknown enumeration text, a date that does not parse, a
// missing column) gives nothing, and callers skip it with a log line, so
// one bad row never costs a whole fetch. The writers put every field.
std::optional<MemoryRecord> memoryRecordFromRow(const SqliteStatement& row, QString* problem = nullptr);
std::optional<GraphEntity> graphEntityFromRow(const SqliteStatement& row, QString* problem = nullptr);
std::optional<GraphEdge> graphEdgeFromRow(const SqliteStatement& row, QString* problem = nullptr);
std::optional<VectorRecord> vectorRecordFromRow(const SqliteStatement& row, QString* problem = nullptr);

// Inserts (abort on a clashing id).
void insertMemory(SqliteDatabase& db, const MemoryRecord& record);
void insertEntity(SqliteDatabase& db, const GraphEntity& entity);
void insertEdge(SqliteDatabase& db, const GraphEdge& edge);
void insertVector(SqliteDatabase& db, const VectorRecord& record);
// Overwrites every column of the row with the record's id; false when
// there is none.
bool updateMemory(SqliteDatabase& db, const MemoryRecord& record);
bool updateEntity(SqliteDatabase& db, const GraphEntity& entity);
bool updateEdge(SqliteDatabase& db, const GraphEdge& edge);
