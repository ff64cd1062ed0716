/*
 * Holds the planner's checks that need no model: one judges from the wording whether a request is
 * simple, the other lists what is wrong with a decoded plan. Neither keeps state beyond constant
 * word lists.
 */
#include "agent/TaskPlanner.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

bool TaskPlanner::isSimpleRequest(const QString& request)
{
    // Only spaces separate words here, so two words joined by a line break count as one.
    if (request.split(u' ', Qt::SkipEmptyParts).size() < 9)
        return true;
    const QString lower = request.toLower();
    static const QStringList markers{u"then"_s,  u"after that"_s, u"and also"_s, u"first"_s, u"next"_s, u"finally"_s,
                                     u"step 1"_s, u"step 2"_s,     u"1."_s,       u"2."_s,    u"3."_s};
    for (const QString& marker : markers) {
        if (lower.contains(marker))
            return false;
    }
    static const QStringList keywords{u"email"_s,  u"send"_s,    u"schedule"_s, u"book"_s,      u"order"_s,     u"search"_s,
                                      u"write"_s,  u"create"_s,  u"analyze"_s,  u"translate"_s, u"summarize"_s, u"generate"_s};
    qsizetype found = 0;
    for (const QString& keyword : keywords) {
        if (lower.contains(keyword))
            ++found;
    }
    // Each keyword counts once however often it occurs: "send an email" scores 2, "send it, then
    // resend it" would score 1.
    return found < 2;
}

QStringList TaskPlanner::validatePlanJSON(const QJsonObject& object)
{
    QStringList problems;
    if (!object.value(u"goal"_s).isString())
        problems.append(u"Missing or invalid 'goal' (expected string)."_s);
    const QJsonValue steps = object.value(u"steps"_s);
    // Without an array there are no steps to walk; a goal problem found above is still returned.
    if (!steps.isArray()) {
        problems.append(u"Missing or invalid 'steps' (expected array)."_s);
        return problems;
    }
    const QJsonArray array = steps.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QString index = QString::number(i);
        if (!array.at(i).isObject())
            problems.append(u"Step "_s + index + u" is not an object."_s);
        else if (!array.at(i).toObject().value(u"action"_s).isString())
            problems.append(u"Step "_s + index + u" missing 'action' string."_s);
    }
    return problems;
}
