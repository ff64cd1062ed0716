/*
 * Turns raw status, token and test figures into the texts, colours and icon names the pills show.
 * The functions are static and keep no state, so each result depends on the arguments, plus the
 * default locale for token counts. The harness figures are worked out once on typed values, and
 * the map version only converts to and from them.
 */
#include "chat/StatusPills.h"

#include <QLocale>

using namespace Qt::StringLiterals;

QString StatusPills::statusLabel(const QString& status, const QString& task)
{
    if (!task.isEmpty())
        return task;
    static const QHash<QString, QString> texts{
        {u"idle"_s, u"Ready"_s},          {u"thinking"_s, u"Thinking..."_s}, {u"writing"_s, u"Writing..."_s},
        {u"searching"_s, u"Searching..."_s}, {u"reading"_s, u"Reading..."_s},  {u"working"_s, u"Working..."_s},
        {u"done"_s, u"Done"_s},           {u"error"_s, u"Error"_s},         {u"waitingApproval"_s, u"Waiting for approval"_s},
    };
    // An unknown status reads as "Ready", the same as idle.
    return texts.value(status, u"Ready"_s);
}

QString StatusPills::secondaryLine(const QString& status, const QString& task, const QString& activity)
{
    // Compared with the first line as actually shown: "Thinking..." is dropped under a thinking
    // status without a task, but kept when a task has taken that line.
    if (activity.isEmpty() || activity == statusLabel(status, task))
        return QString();
    return activity;
}

QString StatusPills::tokenText(qint64 sessionTokens)
{
    // Zero and negative counts show nothing.
    if (sessionTokens < 1)
        return QString();
    return QLocale().toString(sessionTokens) + u" tok"_s;
}

StatusPills::HarnessDisplay StatusPills::harnessDisplay(const TestRun& baseline, const std::optional<TestRun>& lastResult,
                                                        const std::optional<Comparison>& comparison)
{
    // Without a last result the baseline is compared with itself, so failures cannot have grown.
    const TestRun current = lastResult.value_or(baseline);
    HarnessDisplay display;
    display.passed = current.passed;
    // Skipped tests count in the total: 40 passed, 2 failed and 3 skipped show 40 of 45.
    display.total = current.passed + current.failed + current.skipped;
    std::optional<qint64> regression;
    // The comparison's count wins when it is at least 1. Otherwise the totals still decide: 2
    // baseline failures and 5 now give "+3 regression", even beside a comparison reporting none.
    if (comparison && comparison->netNewFailures >= 1)
        regression = comparison->netNewFailures;
    else if (current.failed > baseline.failed)
        regression = current.failed - baseline.failed;
    if (regression) {
        display.tint = u"red"_s;
        display.icon = u"xmark.octagon.fill"_s;
        display.warning = u"+"_s + QString::number(*regression) + u" regression"_s;
    } else if (comparison && comparison->worse) {
        // A suite that stopped building counts fewer failures, not fewer
        // faults.
        display.tint = u"red"_s;
        display.icon = u"xmark.octagon.fill"_s;
        display.warning = u"worse than baseline"_s;
    } else if (current.failed < 1) {
        display.tint = u"green"_s;
        display.icon = u"checkmark.circle.fill"_s;
    } else {
        // Failures remain but no more than the baseline had, such as 2 against 3: orange, without
        // a warning.
        display.tint = u"orange"_s;
        display.icon = u"exclamationmark.triangle.fill"_s;
    }
    return display;
}

QVariantMap StatusPills::harnessDisplay(const QVariantMap& baseline, const QVariantMap& lastResult, const QVariantMap& lastDiff)
{
    // A missing key converts to 0, so an empty baseline is a run of zeros rather than an absent
    // one.
    auto runOf = [](const QVariantMap& map) {
        return TestRun{map.value(u"passed"_s).toLongLong(), map.value(u"failed"_s).toLongLong(),
                       map.value(u"skipped"_s).toLongLong()};
    };
    // An empty map has to become no value here; a Comparison of zeros would claim that a
    // comparison took place.
    const std::optional<Comparison> comparison =
        lastDiff.isEmpty() ? std::nullopt
                           : std::optional(Comparison{lastDiff.value(u"netNewFailures"_s).toLongLong(),
                                                      lastDiff.value(u"worse"_s).toBool()});
    const HarnessDisplay display = harnessDisplay(
        runOf(baseline), lastResult.isEmpty() ? std::nullopt : std::optional<TestRun>(runOf(lastResult)), comparison);
    // A missing warning becomes an empty string, so the views get the same five keys each time.
    return {{u"passed"_s, display.passed},
            {u"total"_s, display.total},
            {u"tint"_s, display.tint},
            {u"icon"_s, display.icon},
            {u"warning"_s, display.warning.value_or(QString())}};
}
