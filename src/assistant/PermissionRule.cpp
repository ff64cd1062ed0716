/*
 * Decides whether a glob names a tool and converts rules to and from JSON. One table pairs each
 * permission level with its text, and both directions of the conversion read it, so a level
 * written by toJson is readable by fromJson. Matching works on views of the two strings and keeps
 * no state between calls.
 */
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
    // Returning here means the loop sees at least one star, so no piece is both first and last and
    // the prefix test alone never decides a match.
    if (!pattern.contains(u'*'))
        return toolName == pattern;
    // The pieces between the stars, in order, without copies: every tool
    // call is checked against every rule.
    const QStringView whole(pattern);
    // What is still unmatched; each piece is cut off so that no character counts twice. For
    // "ab*ba" and "aba", the first piece leaves "a", which does not end with "ba", so the match
    // fails.
    QStringView rest(toolName);
    qsizetype start = 0;
    for (bool first = true;; first = false) {
        const qsizetype star = whole.indexOf(u'*', start);
        const bool last = star < 0;
        const QStringView piece = whole.mid(start, (last ? whole.size() : star) - start);
        if (!piece.isEmpty()) {
            if (first) {
                if (!rest.startsWith(piece))
                    return false;
                rest = rest.mid(piece.size());
            } else if (last) {
                if (!rest.endsWith(piece))
                    return false;
                rest = rest.left(rest.size() - piece.size());
            } else {
                // Taking the leftmost place leaves the most text for later pieces, so no
                // backtracking is needed.
                const qsizetype found = rest.indexOf(piece);
                if (found < 0)
                    return false;
                rest = rest.mid(found + piece.size());
            }
        }
        if (last)
            return true;
        // After a trailing star the next piece is empty and last, which accepts whatever is left.
        start = star + 1;
    }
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
    // An unknown level is refused, since keeping the default would turn it into auto, the least
    // strict one.
    if (!level)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "level"_L1, u"Unknown permission level"_s);
    rule.level = *level;
    rule.reason = reader.string("reason"_L1);
    return rule;
}
