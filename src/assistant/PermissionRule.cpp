#include "assistant/PermissionRule.h"

#include "core/EnumNames.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr std::array<EnumName<PermissionLevel>, 4> kLevelNames{{
    {PermissionLevel::auto_, "auto"},
    {PermissionLevel::confirm, "confirm"},
    {PermissionLevel::restricted, "restricted"},
    {PermissionLevel::blocked, "blocked"},
}};

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(PermissionLevel, kLevelNames, permissionLevelFromString, allPermissionLevels)

bool PermissionRule::matches(const QString& toolName) const
{
    return patternMatches(toolPattern, toolName);
}

bool PermissionRule::patternMatches(const QString& pattern, const QString& toolName)
{
    if (pattern == "*"_L1)
        return true;
    const QStringList pieces = pattern.split(u'*');  // empty pieces kept
    if (pieces.size() == 1)
        return toolName == pattern;
    QStringView rest(toolName);
    const qsizetype last = pieces.size() - 1;
    for (qsizetype i = 0; i <= last; ++i) {
        const QString& piece = pieces.at(i);
        if (piece.isEmpty())
            continue;
        if (i == 0) {
            if (!rest.startsWith(piece))
                return false;
            rest = rest.mid(piece.size());
        } else if (i == last) {
            if (!rest.endsWith(piece))
                return false;
            rest = rest.left(rest.size() - piece.size());
        } else {
            const qsizetype found = rest.indexOf(piece);
            if (found < 0)
                return false;
            rest = rest.mid(found + piece.size());
        }
    }
    return true;
}

QJsonObject PermissionRule::toJson() const
{
    return QJsonObject{
        {"id"_L1, uuidText(id)},
        {"toolPattern"_L1, toolPattern},
        {"level"_L1, toString(level)},
        {"reason"_L1, reason},
    };
}

PermissionRule PermissionRule::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    PermissionRule rule;
    rule.id = reader.uuid("id"_L1);
    rule.toolPattern = reader.string("toolPattern"_L1);
    const std::optional<PermissionLevel> level = permissionLevelFromString(reader.string("level"_L1));
    if (!level)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "level"_L1, u"Unknown permission level"_s);
    rule.level = *level;
    rule.reason = reader.string("reason"_L1);
    return rule;
}
