#include "tools/AgentToolInput.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr std::array<EnumName<MemoryEntry::MemoryType>, 4> kMemoryTypeNames{{
    {MemoryEntry::MemoryType::episodic, "episodic"},
    {MemoryEntry::MemoryType::semantic, "semantic"},
    {MemoryEntry::MemoryType::procedural, "procedural"},
    {MemoryEntry::MemoryType::relational, "relational"},
}};

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(MemoryEntry::MemoryType, kMemoryTypeNames, memoryTypeFromString, allMemoryTypes)

QJsonObject MemoryEntry::toJson() const
{
    return QJsonObject{
        {"id"_L1, uuidText(id)},
        {"type"_L1, toString(type)},
        {"content"_L1, content},
        {"confidence"_L1, confidence},
        {"lastAccessed"_L1, isoDateString(lastAccessed)},
    };
}

MemoryEntry MemoryEntry::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    MemoryEntry entry;
    entry.id = reader.uuid("id"_L1);
    const QString type = reader.string("type"_L1);
    const std::optional<MemoryType> decoded = memoryTypeFromString(type);
    if (!decoded)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "type"_L1, u"Unknown memory type"_s);
    entry.type = *decoded;
    entry.content = reader.string("content"_L1);
    entry.confidence = reader.number("confidence"_L1);
    entry.lastAccessed = reader.date("lastAccessed"_L1, parseIsoDate);
    return entry;
}

const AgentToolContext& AgentToolContext::default_()
{
    static const AgentToolContext context{u"default"_s, {}, std::nullopt, std::nullopt};
    return context;
}
