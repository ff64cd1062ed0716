/*
 * Turns a skill's metadata into the JSON of its manifest and back, makes new manifests and raises
 * their version. toJson and fromJson mirror each other key by key, so a key added to one has to be
 * added to the other, and the lineage passes through one name table in both directions.
 * bumpVersion and isDottedVersion read a version by different rules: the first drops pieces it
 * cannot read, the second refuses the whole text. Equality compares field by field, with dates
 * taken as moments in time.
 */
#include "skills/SkillManifest.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace {

// These texts are what stored manifests hold in "lineageType", so changing one makes fromJson
// refuse the files already written with it. A new lineage needs a row here and a larger array
// size.
constexpr std::array<EnumName<SkillLineage>, 4> kSkillLineageNames{{
    {SkillLineage::captured, "captured"},
    {SkillLineage::derived, "derived"},
    {SkillLineage::fixed, "fixed"},
    {SkillLineage::manual, "manual"},
}};

// QUuid writes lower-case hex digits inside braces by default; ids are compared and used as folder
// names as plain text, so one spelling is kept.
QString upperUuid(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// An optional sign and ASCII digits only, within 64 bits.
std::optional<qint64> versionNumber(QStringView piece)
{
    // Checked before the conversion because toLongLong also accepts spaces around the number.
    static const QRegularExpression form(u"^[+-]?[0-9]+$"_s);
    if (!form.match(piece).hasMatch())
        return std::nullopt;
    bool ok = false;
    // A number past 64 bits, such as 9223372036854775808, matches the form but fails here, and the
    // piece then counts as no number.
    const qint64 value = (piece.startsWith(u'+') ? piece.mid(1) : piece).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// Two invalid dates are equal and an invalid one never equals a valid one. Valid dates are
// compared as moments, so the same instant given in two time zones is equal.
bool sameDate(const QDateTime& a, const QDateTime& b)
{
    return a.isValid() == b.isValid() && (!a.isValid() || a.toMSecsSinceEpoch() == b.toMSecsSinceEpoch());
}

} // namespace

QString toString(SkillLineage lineage)
{
    return enumText(kSkillLineageNames, lineage);
}

std::optional<SkillLineage> skillLineageFromString(QStringView text)
{
    return enumFromText(kSkillLineageNames, text);
}

SkillManifest SkillManifest::create(QString name, QString description, QString triggerDescription,
                                    QStringList keywords, SkillLineage lineage)
{
    SkillManifest manifest;
    manifest.id = upperUuid(QUuid::createUuid());
    manifest.name = std::move(name);
    manifest.description = std::move(description);
    manifest.triggerDescription = std::move(triggerDescription);
    manifest.keywords = std::move(keywords);
    manifest.createdAt = QDateTime::currentDateTimeUtc();
    // Copied from createdAt instead of reading the clock again, so a new skill has exactly equal
    // dates.
    manifest.updatedAt = manifest.createdAt;
    manifest.lineageType = lineage;
    return manifest;
}

void SkillManifest::bumpVersion()
{
    QList<qint64> numbers;
    // "1.2.3" gives 1, 2, 3 and becomes "1.2.4". "1..2.3" loses its empty piece and gives "1.2.4"
    // as well, while "1.2" yields two numbers and stays as it is.
    for (QStringView piece : QStringView(version).split(u'.', Qt::SkipEmptyParts)) {
        if (const auto number = versionNumber(piece))
            numbers.append(*number);
    }
    // The largest 64-bit patch number is left alone too, since adding one to it would overflow.
    if (numbers.size() != 3 || numbers[2] == std::numeric_limits<qint64>::max())
        return;
    version = QString::number(numbers[0]) + u'.' + QString::number(numbers[1]) + u'.' + QString::number(numbers[2] + 1);
    updatedAt = QDateTime::currentDateTimeUtc();
}

QJsonObject SkillManifest::toJson() const
{
    QJsonObject json{
        {"id"_L1, id},
        {"name"_L1, name},
        {"description"_L1, description},
        {"version"_L1, version},
        {"triggerDescription"_L1, triggerDescription},
        {"keywords"_L1, QJsonArray::fromStringList(keywords)},
        {"createdAt"_L1, isoDateStringWholeSeconds(createdAt)},
        {"updatedAt"_L1, isoDateStringWholeSeconds(updatedAt)},
        {"lineageType"_L1, toString(lineageType)},
    };
    // JSON has no form for NaN or infinity, so such a score is refused before it can reach a file.
    if (benchmarkScore) {
        if (!std::isfinite(*benchmarkScore))
            throw std::invalid_argument("benchmarkScore is not a finite number");
        json.insert("benchmarkScore"_L1, *benchmarkScore);
    }
    if (category)
        json.insert("category"_L1, *category);
    if (parentSkillID)
        json.insert("parentSkillID"_L1, upperUuid(*parentSkillID));
    QJsonArray children;
    for (const QUuid& child : childSkillIDs)
        children.append(upperUuid(child));
    // Written even when empty, because fromJson requires the key, unlike the three optional ones
    // above it.
    json.insert("childSkillIDs"_L1, children);
    return json;
}

SkillManifest SkillManifest::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    SkillManifest manifest;
    manifest.id = reader.string("id"_L1);
    manifest.name = reader.string("name"_L1);
    manifest.description = reader.string("description"_L1);
    manifest.version = reader.string("version"_L1);
    manifest.triggerDescription = reader.string("triggerDescription"_L1);
    manifest.keywords = reader.stringList("keywords"_L1);
    manifest.createdAt = reader.date("createdAt"_L1, parseIsoDateWholeSeconds);
    manifest.updatedAt = reader.date("updatedAt"_L1, parseIsoDateWholeSeconds);
    manifest.benchmarkScore = reader.optionalNumber("benchmarkScore"_L1);
    manifest.category = reader.optionalString("category"_L1);
    manifest.parentSkillID = reader.optionalUuid("parentSkillID"_L1);
    const QString lineage = reader.string("lineageType"_L1);
    const auto parsedLineage = skillLineageFromString(lineage);
    // An unknown lineage is an error and does not fall back to the default "captured", so a
    // manifest is never read with a guessed origin.
    if (!parsedLineage)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "lineageType"_L1, u"unknown lineage "_s + lineage);
    manifest.lineageType = *parsedLineage;
    const QJsonArray children = reader.array("childSkillIDs"_L1);
    for (qsizetype i = 0; i < children.size(); ++i) {
        const QUuid child = QUuid::fromString(children.at(i).toString());
        // toString gives an empty text for a value that is not a string. The error names the
        // position in the list as well as the key, so the bad entry can be found in the file.
        if (!children.at(i).isString() || child.isNull())
            throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, u"childSkillIDs"_s + jsonIndexComponent(i),
                                  u"expected a UUID"_s);
        manifest.childSkillIDs.append(child);
    }
    return manifest;
}

bool SkillManifest::operator==(const SkillManifest& other) const
{
    return id == other.id && name == other.name && description == other.description && version == other.version
        && triggerDescription == other.triggerDescription && keywords == other.keywords
        && sameDate(createdAt, other.createdAt) && sameDate(updatedAt, other.updatedAt)
        && benchmarkScore == other.benchmarkScore && category == other.category
        && parentSkillID == other.parentSkillID && lineageType == other.lineageType
        && childSkillIDs == other.childSkillIDs;
}

// Each part has one to nine digits, so "1.0" and "1.0.1234567890" are both refused, as is the
// "1..2.3" that bumpVersion can read. The limit also keeps each part within 32 bits.
bool isDottedVersion(const QString& version)
{
    static const QRegularExpression form(u"^[0-9]{1,9}\\.[0-9]{1,9}\\.[0-9]{1,9}$"_s);
    return form.match(version).hasMatch();
}
