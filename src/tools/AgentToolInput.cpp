/*
 * Converts a MemoryEntry to JSON and back, and supplies a shared default tool context. toJson()
 * and fromJson() must agree on the five keys and on the text forms of the id, type and date.
 */
#include "tools/AgentToolInput.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

using namespace Qt::Literals::StringLiterals;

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
    // An unknown type rejects the whole entry instead of being replaced by a default.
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
    // Built once, on the first call, even when threads race to it; callers share this one constant
    // object.
    static const AgentToolContext context{u"default"_s, {}, std::nullopt, std::nullopt, {}};
    return context;
}
