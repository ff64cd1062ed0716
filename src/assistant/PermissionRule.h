#pragma once

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>

// How freely a tool may run; ordered from least to most strict, and
// compared by that order only.
enum class PermissionLevel { auto_, confirm, restricted, blocked };

QString toString(PermissionLevel level);  // "auto", "confirm", "restricted", "blocked"
std::optional<PermissionLevel> permissionLevelFromString(QStringView text);
const std::array<PermissionLevel, 4>& allPermissionLevels();

// A glob over tool names ("*" is the only wildcard) and the level it grants.
struct PermissionRule {
    QUuid id;
    QString toolPattern;
    PermissionLevel level = PermissionLevel::auto_;
    QString reason;

    bool operator==(const PermissionRule&) const = default;

    // Whether the pattern matches the whole name. Pieces between stars are
    // taken in order, each from what the one before left over: the first
    // must begin the name, the last must end it, the others are found at
    // their leftmost place. Exact and case-sensitive.
    bool matches(const QString& toolName) const;
    static bool patternMatches(const QString& pattern, const QString& toolName);

    // {"id", "toolPattern", "level", "reason"}; all four required.
    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static PermissionRule fromJson(const QJsonValue& json);
};
