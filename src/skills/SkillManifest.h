#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// How a skill came to be.
enum class SkillLineage { captured, derived, fixed, manual };

QString toString(SkillLineage lineage);

// The metadata of one skill, kept as "manifest.json" in its folder.
struct SkillManifest {
    QString id;  // an upper-case UUID text; also names the skill's folder
    QString name;
    QString description;
    QString version = QStringLiteral("1.0.0");
    QString triggerDescription;
    QStringList keywords;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<double> benchmarkScore;
    std::optional<QString> category;
    std::optional<QUuid> parentSkillID;
    SkillLineage lineageType = SkillLineage::captured;
    QList<QUuid> childSkillIDs;

    // Dates in whole seconds with "Z", UUIDs in upper case; absent fields
    // are left out. Throws std::invalid_argument for a score that is not
    // finite.
    QJsonObject toJson() const;
};
