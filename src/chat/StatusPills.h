#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

// What the chat pane's pills show, worked out from their inputs: the
// status pill's lines and token count, and the test harness pill's figures.
class StatusPills : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    struct TestRun {
        qint64 passed = 0;
        qint64 failed = 0;
        qint64 skipped = 0;
    };
    struct HarnessDisplay {
        qint64 passed = 0;
        qint64 total = 0;
        QString tint;  // "red", "green" or "orange"
        QString icon;
        std::optional<QString> warning;

        bool operator==(const HarnessDisplay&) const = default;
    };

    using QObject::QObject;

    // The task when there is one, else the status's own text ("Thinking...").
    Q_INVOKABLE static QString statusLabel(const QString& status, const QString& task);
    // The second line: the activity, unless it is empty or repeats the first.
    Q_INVOKABLE static QString secondaryLine(const QString& status, const QString& task, const QString& activity);
    // "12,345 tok" in the person's locale; empty below one token.
    Q_INVOKABLE static QString tokenText(qint64 sessionTokens);

    // The latest comparison: its new failures, and whether the run is
    // worse in any way (fewer passing, a clean exit lost, a suite that no
    // longer runs to a result).
    struct Comparison {
        qint64 netNewFailures = 0;
        bool worse = false;
    };

    // The result pill's figures: the current run is the last one, else the
    // baseline; a regression is the comparison's new failures, else the
    // growth of failures over the baseline; a run that is worse without new
    // failures reads worse, never green.
    static HarnessDisplay harnessDisplay(const TestRun& baseline, const std::optional<TestRun>& lastResult,
                                         const std::optional<Comparison>& comparison);
    // The same for the views: runs as {passed, failed, skipped}, the
    // comparison as {netNewFailures, worse}, each an empty map when absent.
    // Answers {passed, total, tint, icon, warning} ("" without a warning).
    Q_INVOKABLE static QVariantMap harnessDisplay(const QVariantMap& baseline, const QVariantMap& lastResult,
                                                  const QVariantMap& lastDiff);
};
