/*
 * Turns the JSON snapshot of an autonomous run into the texts, icons and tints a view shows when
 * offering to resume it, and formats scores the same way. The offer is built in one pass over the
 * tasks, which yields both the rows and the completed count used in the subtitle. Missing fields
 * become empty texts or defaults, so an incomplete snapshot still gives a full map. The functions
 * keep no state, and the caller supplies the current time.
 */
#include "chat/AutonomousRunPresentation.h"

#include "chat/ChatViewModel.h"  // ConversationSidebarModel.h needs it whole
#include "chat/ConversationSidebarModel.h"
#include "core/IsoDate.h"
#include "core/Saturating.h"

#include <QJsonArray>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

QString countedWords(qint64 count, const QString& word)
{
    return QString::number(count) + u' ' + word + (count == 1 ? QString() : u"s"_s);
}

} // namespace

QVariantMap AutonomousRunPresentation::resumeOffer(const QJsonObject& snapshot, const QDateTime& now)
{
    const QString title = snapshot.value("conversationTitle"_L1).toString();
    const QString request = snapshot.value("originalRequest"_L1).toString();
    const QString goal = snapshot.value("overallGoal"_L1).toString();
    const QJsonArray tasks = snapshot.value("tasks"_L1).toArray();
    // Without a usable index, -1 matches no row, so no step is marked as current.
    const qint64 currentIndex = exactInteger<qint64>(snapshot.value("currentIndex"_L1)).value_or(-1);

    QVariantList rows;
    qint64 completed = 0;
    for (qsizetype i = 0; i < tasks.size(); ++i) {
        const QJsonObject task = tasks.at(i).toObject();
        const QString status = task.value("status"_L1).toString();
        // The comparison adds 1 or 0. Skipped and failed steps do not count as done.
        completed += status == u"completed"_s;
        const bool current = i == currentIndex;
        // The position sets the default look and a recognised status overrides it, so a current
        // step that failed shows the red cross. Any other status keeps the default.
        QString icon = current ? u"circle.fill"_s : u"circle"_s;
        QString tint = current ? u"accent"_s : u"secondary"_s;
        if (status == u"completed"_s) {
            icon = u"checkmark.circle.fill"_s;
            tint = u"green"_s;
        } else if (status == u"failed"_s) {
            icon = u"xmark.circle.fill"_s;
            tint = u"red"_s;
        } else if (status == u"skipped"_s) {
            icon = u"minus.circle"_s;
            tint = u"secondary"_s;
        } else if (status == u"inProgress"_s) {
            icon = u"circle.dotted"_s;
            tint = u"accent"_s;
        }
        const qint64 errors = exactInteger<qint64>(task.value("errorCount"_L1)).value_or(0);
        const qint64 attempts = exactInteger<qint64>(task.value("attempts"_L1)).value_or(0);
        // Lines are numbered from 1 while currentIndex counts from 0: an index of 1 marks the line
        // starting "2. ". The error line appears from the first error on, as in "1 error · 2
        // attempts".
        rows.append(QVariantMap{
            {u"id"_s, task.value("id"_L1).toString()},
            {u"line"_s, QString::number(i + 1) + u". "_s + task.value("description"_L1).toString()},
            {u"isCurrent"_s, current},
            {u"errorLine"_s, errors >= 1 ? countedWords(errors, u"error"_s) + u" · "_s + countedWords(attempts, u"attempt"_s)
                                         : QString()},
            {u"result"_s, task.value("result"_L1).toString()},
            {u"icon"_s, icon},
            {u"tint"_s, tint},
        });
    }

    QString age;
    // The age stays empty when updatedAt is missing or does not parse.
    if (const std::optional<QDateTime> updated = parseIsoDate(snapshot.value("updatedAt"_L1).toString()))
        age = ConversationSidebarModel::timeText(*updated, now);
    QStringList redirections;
    for (const QJsonValue& redirection : snapshot.value("redirections"_L1).toArray())
        redirections.append(redirection.toString());

    // Without a title the heading says "Untitled conversation" while the subtitle uses the goal
    // instead. With 2 of 5 steps completed the subtitle reads "2/5 steps done" before the age. The
    // goal is flagged for display only when it differs from the request, so the same text need not
    // appear twice.
    return {
        {u"id"_s, snapshot.value("id"_L1).toString()},
        {u"title"_s, title.isEmpty() ? u"Untitled conversation"_s : title},
        {u"subtitle"_s, (title.isEmpty() ? goal : title) + u" — "_s + QString::number(completed) + u'/'
                            + QString::number(tasks.size()) + u" steps done · "_s + age},
        {u"originalRequest"_s, request},
        {u"overallGoal"_s, goal},
        {u"showsOverallGoal"_s, goal != request},
        {u"redirections"_s, redirections},
        {u"planHeading"_s, u"Plan ("_s + QString::number(tasks.size()) + u" steps · "_s
                               + QString::number(exactInteger<qint64>(snapshot.value("totalErrorsUsed"_L1)).value_or(0)) + u" errors used)"_s},
        {u"tasks"_s, rows},
    };
}

QString AutonomousRunPresentation::scoreText(double score)
{
    return QString::asprintf("%.1f", score);
}

QString AutonomousRunPresentation::scoreTint(double score)
{
    // NaN fails both comparisons below and would end up red anyway; the check makes that explicit.
    if (std::isnan(score))
        return u"red"_s;
    // The bounds are inclusive and apply to the unrounded score: 7 is green and 4 is orange, while
    // 6.96 is orange although scoreText shows it as 7.0.
    if (score >= 7)
        return u"green"_s;
    if (score >= 4)
        return u"orange"_s;
    return u"red"_s;
}
