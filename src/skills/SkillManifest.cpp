#include "skills/SkillManifest.h"

#include "core/IsoDate.h"

#include <QJsonArray>

#include <cmath>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace {

QString upperUuid(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

}  // namespace

QString toString(SkillLineage lineage)
{
    switch (lineage) {
    case SkillLineage::captured:
        return u"captured"_s;
    case SkillLineage::derived:
        return u"derived"_s;
    case SkillLineage::fixed:
        return u"fixed"_s;
    case SkillLineage::manual:
        return u"manual"_s;
    }
    return {};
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
    json.insert("childSkillIDs"_L1, children);
    return json;
}
