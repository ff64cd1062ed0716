#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// How a skill came to be.
enum class SkillLineage { captured, derived, fixed, manual };

QString toString(SkillLineage lineage);
std::optional<SkillLineage> skillLineageFromString(QStringView text);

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

    // A new skill: a fresh upper-case UUID, "1.0.0", both dates now.
    static SkillManifest create(QString name, QString description, QString triggerDescription, QStringList keywords,
                                SkillLineage lineage);

    // Raises the patch number of a "major.minor.patch" version by one and
    // stamps updatedAt; a version that does not read as three integers
    // (pieces between dots, empty ones dropped, non-numbers dropped) is left
    // as it is, and so is updatedAt.
    void bumpVersion();

    // Dates in whole seconds with "Z", UUIDs in upper case; absent fields
    // are left out. Throws std::invalid_argument for a score that is not
    // finite.
    QJsonObject toJson() const;
    // Strict: every key but the optional ones present with its type; throws
    // JsonDecodeError naming the offending key.
    static SkillManifest fromJson(const QJsonValue& json);

    bool operator==(const SkillManifest& other) const;
};

// "1.0.0", "2.10.3": three dot-separated decimal numbers, nothing else. The
// form a version must have to name a file of "versions".
bool isDottedVersion(const QString& version);
