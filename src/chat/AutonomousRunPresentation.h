#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

// What the resume banner, the plan inspector and the continue prompt show,
// worked out from what they are given, so the views only lay it out.
class AutonomousRunPresentation {
public:
    // A saved run (the JSON form of its snapshot) for the resume banner and
    // the plan inspector, its age measured against `now`:
    //   {id, title, subtitle, originalRequest, overallGoal, showsOverallGoal,
    //    redirections, planHeading, tasks: [{id, line, isCurrent,
    //    errorLine, result, icon, tint}]}
    // Tints are "green", "red", "secondary" or "accent".
    static QVariantMap resumeOffer(const QJsonObject& snapshot, const QDateTime& now);

    // The continue prompt's score: "%.1f" with a full stop in every locale,
    // and its colour, "green" from 7, "orange" from 4, else (a score that
    // is not a number too) "red".
    static QString scoreText(double score);
    static QString scoreTint(double score);
};
