/*
 * Turns rows of the memory tables into records and back, and vectors of floats into blobs and
 * back. Reading builds one MemoryRowReader per row: a FromRow function pulls its columns through
 * it, then asks once whether anything went wrong. Writing goes through runMemoryStatement, which
 * binds values by position, so each argument list must follow the order of the placeholders in its
 * SQL. Both directions share the name tables and the same date text helpers. Nothing here opens a
 * transaction or catches an exception; both are left to the caller.
 */
#include "storage/MemoryRecords.h"

#include "core/EnumNames.h"
#include "core/UuidText.h"
#include "storage/SqliteDatabase.h"

#include <QHash>
#include <QUuid>
#include <QtEndian>

#include <cstring>

using namespace Qt::Literals::StringLiterals;

namespace {

// These texts are what the rows hold. Changing one makes rows already stored with the old text
// undecodable: the lookup finds nothing and memoryRecordFromRow refuses the row.
constexpr std::array<EnumName<MemoryType>, 4> kMemoryTypeNames{{
    {MemoryType::episodic, "episodic"},
    {MemoryType::semantic, "semantic"},
    {MemoryType::procedural, "procedural"},
    {MemoryType::relational, "relational"},
}};

// Shared by two tables: both memories and entities store their `source` with these texts.
constexpr std::array<EnumName<MemorySource>, 6> kMemorySourceNames{{
    {MemorySource::explicitStatement, "explicitStatement"},
    {MemorySource::strongImplication, "strongImplication"},
    {MemorySource::behaviorInference, "behaviorInference"},
    {MemorySource::documentExtraction, "documentExtraction"},
    {MemorySource::thirdParty, "thirdParty"},
    {MemorySource::consolidation, "consolidation"},
}};

constexpr std::array<EnumName<SensitivityTier>, 3> kSensitivityTierNames{{
    {SensitivityTier::standard, "standard"},
    {SensitivityTier::sensitive, "sensitive"},
    {SensitivityTier::restricted, "restricted"},
}};

constexpr std::array<EnumName<EntityType>, 9> kEntityTypeNames{{
    {EntityType::person, "person"},
    {EntityType::project, "project"},
    {EntityType::company, "company"},
    {EntityType::tool, "tool"},
    {EntityType::place, "place"},
    {EntityType::topic, "topic"},
    {EntityType::event, "event"},
    {EntityType::document, "document"},
    {EntityType::skill, "skill"},
}};

// The size is repeated in the header's allEdgeTypes, so a new edge type needs its enumerator, its
// entry here and both counts changed together.
constexpr std::array<EnumName<EdgeType>, 17> kEdgeTypeNames{{
    {EdgeType::reportsTo, "reportsTo"},
    {EdgeType::worksOn, "worksOn"},
    {EdgeType::worksAt, "worksAt"},
    {EdgeType::memberOf, "memberOf"},
    {EdgeType::manages, "manages"},
    {EdgeType::prefers, "prefers"},
    {EdgeType::uses, "uses"},
    {EdgeType::mentions, "mentions"},
    {EdgeType::knows, "knows"},
    {EdgeType::owns, "owns"},
    {EdgeType::relatedTo, "relatedTo"},
    {EdgeType::partOf, "partOf"},
    {EdgeType::dependsOn, "dependsOn"},
    {EdgeType::happenedBefore, "happenedBefore"},
    {EdgeType::createdBy, "createdBy"},
    {EdgeType::locatedIn, "locatedIn"},
    {EdgeType::scheduledFor, "scheduledFor"},
}};

// A fetched row read by column name. The first problem met is kept and
// the row is then refused as a whole.
class MemoryRowReader {
public:
    // Keeps a reference to the row, not a copy, so the statement must outlive the reader and stay
    // on the same row while it is read.
    explicit MemoryRowReader(const SqliteStatement& row) : m_row(row)
    {
        // Maps names to positions once, so the order of columns in the SELECT does not matter. If
        // two columns share a name, as `id` may in a join, the later one replaces the earlier.
        for (int column = 0; column < row.columnCount(); ++column)
            m_columns.insert(row.columnName(column), column);
    }

    // For columns that must have a value: a missing column and a NULL both count as problems. The
    // empty string returned then is only a filler, since the recorded problem gets the whole row
    // refused.
    QString text(const char* name)
    {
        const int column = index(name);
        if (column < 0)
            return QString();
        if (m_row.isNull(column)) {
            fail(name, u"is null"_s);
            return QString();
        }
        return m_row.text(column);
    }
    // A NULL is no problem here, but a column absent from the result still is, so a SELECT that
    // forgets an optional column is noticed instead of reading as empty.
    std::optional<QString> optionalText(const char* name)
    {
        const int column = index(name);
        return column < 0 ? std::nullopt : m_row.optionalText(column);
    }
    // Only a missing column is recorded as a problem; unlike `text`, this does not check for NULL.
    // The same holds for `integer` and `blob`.
    double real(const char* name)
    {
        const int column = index(name);
        return column < 0 ? 0.0 : m_row.real(column);
    }
    qint64 integer(const char* name)
    {
        const int column = index(name);
        return column < 0 ? 0 : m_row.int64(column);
    }
    QByteArray blob(const char* name)
    {
        const int column = index(name);
        return column < 0 ? QByteArray() : m_row.blob(column);
    }
    QDateTime date(const char* name)
    {
        const QString stored = text(name);
        // Looks at problems from earlier columns too, not just this one. Once the row is lost
        // there is no use in parsing, and an empty text left by a failed `text` never reaches the
        // parser.
        if (!m_problem.isEmpty())
            return QDateTime();
        const std::optional<QDateTime> parsed = parseSqlDateText(stored);
        if (!parsed) {
            fail(name, u"holds the date text \""_s + stored + u'"');
            return QDateTime();
        }
        return *parsed;
    }
    // The enumeration type is deduced from the converter passed in. The fallback merely gives the
    // function something to return: whenever it is used a problem is on record, so it never ends
    // up in a record handed to a caller.
    template <class E>
    E enumeration(const char* name, std::optional<E> (*fromString)(QStringView), E fallback)
    {
        const QString stored = text(name);
        if (!m_problem.isEmpty())
            return fallback;
        const std::optional<E> value = fromString(stored);
        if (!value) {
            fail(name, u"holds the unknown value \""_s + stored + u'"');
            return fallback;
        }
        return *value;
    }

    // To be asked after the last column has been read. It overwrites `problem` even on success,
    // leaving it empty, so a caller can reuse one string across rows.
    bool ok(QString* problem) const
    {
        if (problem)
            *problem = m_problem;
        return m_problem.isEmpty();
    }

private:
    int index(const char* name)
    {
        // Positions start at 0, so -1 can stand for a name the result does not have.
        const int column = m_columns.value(QLatin1String(name), -1);
        if (column < 0)
            fail(name, u"is missing"_s);
        return column;
    }
    void fail(const char* name, const QString& what)
    {
        // The first problem wins. With an unknown type "dream" and a missing createdAt,
        // memoryRecordFromRow reports: column type holds the unknown value "dream".
        if (m_problem.isEmpty())
            m_problem = u"column "_s + QLatin1String(name) + u' ' + what;
    }

    const SqliteStatement& m_row;
    QHash<QString, int> m_columns;
    // Empty as long as every read so far has succeeded; this doubles as the reader's failure flag.
    QString m_problem;
};

// Runs one write and tells whether it changed a row. The SQL texts passed in are constant and
// values are only bound, so a cached statement fits every call with the same text. The inserts
// ignore the result; the updates return it as "the id was found".
template <class... Args>
bool runMemoryStatement(SqliteDatabase& db, const QString& sql, const Args&... args)
{
    SqliteStatement statement = db.prepareCached(sql);
    statement.bindAll(args...);
    statement.run();
    // Must be read straight after the run, on the same connection, because the next write replaces
    // the count. SQLite counts a row matched by an UPDATE even if its values stay the same, so
    // rewriting an identical record still gives true.
    return db.changes() > 0;
}

} // namespace

// The macro is given the names of the lookup and list functions the header declares. MemorySource
// and SensitivityTier have no list function there, so their conversions are written out below.
TOVIMBLE_ENUM_NAME_FUNCTIONS(MemoryType, kMemoryTypeNames, memoryTypeFromString, allMemoryTypes)
TOVIMBLE_ENUM_NAME_FUNCTIONS(EntityType, kEntityTypeNames, entityTypeFromString, allEntityTypes)
TOVIMBLE_ENUM_NAME_FUNCTIONS(EdgeType, kEdgeTypeNames, edgeTypeFromString, allEdgeTypes)

QString toString(MemorySource value)
{
    return enumText(kMemorySourceNames, value);
}

std::optional<MemorySource> memorySourceFromString(QStringView text)
{
    return enumFromText(kMemorySourceNames, text);
}

QString toString(SensitivityTier value)
{
    return enumText(kSensitivityTierNames, value);
}

std::optional<SensitivityTier> sensitivityTierFromString(QStringView text)
{
    return enumFromText(kSensitivityTierNames, text);
}

// Writes four bytes per float in a fixed byte order, so the blob reads the same on any machine:
// 1.0 has the bits 0x3F800000 and becomes 00 00 80 3F. An empty vector gives an empty blob.
QByteArray embeddingBlob(const QList<float>& vector)
{
    // Left uninitialized because the loop below fills every byte: three floats make 12 bytes,
    // written in three steps of four.
    QByteArray blob(vector.size() * qsizetype(sizeof(float)), Qt::Uninitialized);
    char* out = blob.data();
    for (const float value : vector) {
        quint32 bits = 0;
        // Copying the bytes is the defined way to get at a float's bits; reading it through a
        // quint32 pointer would break the aliasing rules.
        std::memcpy(&bits, &value, sizeof bits);
        qToLittleEndian(bits, out);
        out += sizeof bits;
    }
    return blob;
}

QList<float> embeddingFloats(const QByteArray& blob)
{
    // Integer division drops an incomplete last float: a blob of 10 bytes gives 2 floats and its
    // last 2 bytes are not read.
    const qsizetype count = blob.size() / qsizetype(sizeof(float));
    QList<float> vector;
    vector.reserve(count);
    const char* in = blob.constData();
    for (qsizetype i = 0; i < count; ++i) {
        // Reads from a byte pointer that need not be aligned for a quint32, which
        // qFromLittleEndian allows. The 4 is the size of one stored float and must match what
        // embeddingBlob writes.
        const quint32 bits = qFromLittleEndian<quint32>(in + i * 4);
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        vector.append(value);
    }
    return vector;
}

// Decodes the blob anew at each call, so keep the result when it is needed repeatedly. Its length
// follows from the blob alone; `dimensions` is not consulted.
QList<float> VectorRecord::embeddingVector() const
{
    return embeddingFloats(embedding);
}

// Does not look into any table; should an id clash after all, the insert is what fails.
QString newMemoryID()
{
    return uuidText(QUuid::createUuid());
}

// Columns are read in the order below, which also decides which problem is reported when a row has
// several. Extra columns in the row are ignored.
std::optional<MemoryRecord> memoryRecordFromRow(const SqliteStatement& row, QString* problem)
{
    MemoryRowReader reader(row);
    MemoryRecord record;
    record.id = reader.text("id");
    record.type = reader.enumeration("type", &memoryTypeFromString, MemoryType::semantic);
    record.content = reader.text("content");
    record.confidence = reader.real("confidence");
    record.source = reader.enumeration("source", &memorySourceFromString, MemorySource::explicitStatement);
    record.sensitivity = reader.enumeration("sensitivity", &sensitivityTierFromString, SensitivityTier::standard);
    record.decayRate = reader.real("decayRate");
    // Stored as an integer; anything but 0 counts as pinned.
    record.isPinned = reader.integer("isPinned") != 0;
    record.createdAt = reader.date("createdAt");
    record.lastAccessed = reader.date("lastAccessed");
    record.lastUpdated = reader.date("lastUpdated");
    record.accessCount = reader.integer("accessCount");
    record.conversationID = reader.optionalText("conversationID");
    record.metadata = reader.optionalText("metadata");
    // One check covers all the reads above. Any column added to the record must be read before it,
    // or its failure would go unnoticed.
    if (!reader.ok(problem))
        return std::nullopt;
    return record;
}

std::optional<GraphEntity> graphEntityFromRow(const SqliteStatement& row, QString* problem)
{
    MemoryRowReader reader(row);
    GraphEntity entity;
    entity.id = reader.text("id");
    entity.type = reader.enumeration("type", &entityTypeFromString, EntityType::topic);
    entity.name = reader.text("name");
    // `attributes` and `clusterID` are the two columns here that may be NULL without costing the
    // row.
    entity.attributes = reader.optionalText("attributes");
    entity.confidence = reader.real("confidence");
    entity.source = reader.enumeration("source", &memorySourceFromString, MemorySource::documentExtraction);
    entity.createdAt = reader.date("createdAt");
    entity.lastAccessed = reader.date("lastAccessed");
    entity.lastUpdated = reader.date("lastUpdated");
    entity.clusterID = reader.optionalText("clusterID");
    if (!reader.ok(problem))
        return std::nullopt;
    return entity;
}

// The two entity ids are taken as plain text; whether those entities exist is not looked up here.
std::optional<GraphEdge> graphEdgeFromRow(const SqliteStatement& row, QString* problem)
{
    MemoryRowReader reader(row);
    GraphEdge edge;
    edge.id = reader.text("id");
    edge.fromEntityID = reader.text("fromEntityID");
    edge.toEntityID = reader.text("toEntityID");
    edge.type = reader.enumeration("type", &edgeTypeFromString, EdgeType::relatedTo);
    edge.strength = reader.real("strength");
    edge.decayRate = reader.real("decayRate");
    edge.createdAt = reader.date("createdAt");
    edge.lastReinforced = reader.date("lastReinforced");
    if (!reader.ok(problem))
        return std::nullopt;
    return edge;
}

std::optional<VectorRecord> vectorRecordFromRow(const SqliteStatement& row, QString* problem)
{
    MemoryRowReader reader(row);
    VectorRecord record;
    record.id = reader.text("id");
    record.sourceID = reader.text("sourceID");
    record.sourceType = reader.text("sourceType");
    // The bytes are kept as stored and turned into floats only when embeddingVector is called.
    record.embedding = reader.blob("embedding");
    record.embeddingModel = reader.text("embeddingModel");
    record.dimensions = reader.integer("dimensions");
    record.createdAt = reader.date("createdAt");
    if (!reader.ok(problem))
        return std::nullopt;
    return record;
}

// The 14 columns, placeholders and arguments must stay in step. Swapping two arguments of the same
// type, such as two dates, would compile and store them in the wrong columns.
void insertMemory(SqliteDatabase& db, const MemoryRecord& r)
{
    runMemoryStatement(db,
                u"INSERT INTO memories (id, type, content, confidence, source, sensitivity, decayRate, isPinned, "
                u"createdAt, lastAccessed, lastUpdated, accessCount, conversationID, metadata) "
                u"VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"_s,
                r.id, toString(r.type), r.content, r.confidence, toString(r.source), toString(r.sensitivity),
                r.decayRate, r.isPinned, sqlDateText(r.createdAt), sqlDateText(r.lastAccessed),
                sqlDateText(r.lastUpdated), r.accessCount, r.conversationID, r.metadata);
}

// Writes the whole record, creation date included, so pass one that was fully loaded: a field left
// at its default replaces the stored value. The id is bound last because its placeholder stands in
// the WHERE, after the 13 assignments.
bool updateMemory(SqliteDatabase& db, const MemoryRecord& r)
{
    return runMemoryStatement(db,
                       u"UPDATE memories SET type = ?, content = ?, confidence = ?, source = ?, sensitivity = ?, "
                       u"decayRate = ?, isPinned = ?, createdAt = ?, lastAccessed = ?, lastUpdated = ?, "
                       u"accessCount = ?, conversationID = ?, metadata = ? WHERE id = ?"_s,
                       toString(r.type), r.content, r.confidence, toString(r.source), toString(r.sensitivity),
                       r.decayRate, r.isPinned, sqlDateText(r.createdAt), sqlDateText(r.lastAccessed),
                       sqlDateText(r.lastUpdated), r.accessCount, r.conversationID, r.metadata, r.id);
}

void insertEntity(SqliteDatabase& db, const GraphEntity& e)
{
    runMemoryStatement(db,
                u"INSERT INTO entities (id, type, name, attributes, confidence, source, createdAt, lastAccessed, "
                u"lastUpdated, clusterID) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"_s,
                e.id, toString(e.type), e.name, e.attributes, e.confidence, toString(e.source),
                sqlDateText(e.createdAt), sqlDateText(e.lastAccessed), sqlDateText(e.lastUpdated), e.clusterID);
}

// The id selects the row and is not itself changed, so an entity keeps its id through a rename or
// a change of type.
bool updateEntity(SqliteDatabase& db, const GraphEntity& e)
{
    return runMemoryStatement(db,
                       u"UPDATE entities SET type = ?, name = ?, attributes = ?, confidence = ?, source = ?, "
                       u"createdAt = ?, lastAccessed = ?, lastUpdated = ?, clusterID = ? WHERE id = ?"_s,
                       toString(e.type), e.name, e.attributes, e.confidence, toString(e.source),
                       sqlDateText(e.createdAt), sqlDateText(e.lastAccessed), sqlDateText(e.lastUpdated),
                       e.clusterID, e.id);
}

void insertEdge(SqliteDatabase& db, const GraphEdge& e)
{
    runMemoryStatement(db,
                u"INSERT INTO edges (id, fromEntityID, toEntityID, type, strength, decayRate, createdAt, "
                u"lastReinforced) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"_s,
                e.id, e.fromEntityID, e.toEntityID, toString(e.type), e.strength, e.decayRate,
                sqlDateText(e.createdAt), sqlDateText(e.lastReinforced));
}

// The endpoints are overwritten too, so this can move an edge to other entities while it keeps its
// id.
bool updateEdge(SqliteDatabase& db, const GraphEdge& e)
{
    return runMemoryStatement(db,
                       u"UPDATE edges SET fromEntityID = ?, toEntityID = ?, type = ?, strength = ?, decayRate = ?, "
                       u"createdAt = ?, lastReinforced = ? WHERE id = ?"_s,
                       e.fromEntityID, e.toEntityID, toString(e.type), e.strength, e.decayRate,
                       sqlDateText(e.createdAt), sqlDateText(e.lastReinforced), e.id);
}

// The embedding is bound as the raw bytes it holds, so it must already be in the layout
// embeddingBlob makes. `dimensions` is stored as the caller set it, not derived from the blob.
void insertVector(SqliteDatabase& db, const VectorRecord& r)
{
    runMemoryStatement(db,
                u"INSERT INTO vectors (id, sourceID, sourceType, embedding, embeddingModel, dimensions, createdAt) "
                u"VALUES (?, ?, ?, ?, ?, ?, ?)"_s,
                r.id, r.sourceID, r.sourceType, r.embedding, r.embeddingModel, r.dimensions, sqlDateText(r.createdAt));
}
