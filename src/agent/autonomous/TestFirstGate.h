#pragma once

#include "core/CancelToken.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

struct Conversation;
class TestHarness;

// The autonomous loop's use of the workspace test harness: a baseline and a
// test-first notice at the start of a coding run, and a regression check
// after each task turn. Without a harness (none was built, or it is gone)
// both do nothing. Main thread.
//
// Stop means stop: both throw OperationCancelledError once `cancel` is
// cancelled, and a suite that did not run is never reported as passing.
class TestFirstGate {
public:
    // The request mentions code (a plain substring test of fixed words).
    static bool isCodeRequest(const QString& text);
    // The request asks for something new ("add a", "implement", …).
    static bool isNewFeatureRequest(const QString& text);

    // At the start of a new run, after the run's fields are set: for a
    // coding request takes the baseline once per harness; for a new feature
    // with a baseline appends the test-first notice (a system message) to
    // `conversation`. True when it appended the notice. A baseline that
    // cannot be taken (workspace down, shadow mode) is left for a later run.
    static QCoro::Task<bool> applyTestFirstGate(std::weak_ptr<TestHarness> harness, QString request, QString goal,
                                                Conversation* conversation, CancelToken cancel);

    struct RegressionCheck {
        enum class Outcome {
            // No harness or no baseline (nothing to compare), or no new failures.
            noRegression,
            // New failures: `report` is the text that sends the task back.
            regression,
            // The suite could not run after the task (workspace down, shadow
            // mode): not a pass and not a regression; `report` says so.
            unverified,
        };
        Outcome outcome = Outcome::noRegression;
        QString report;

        bool operator==(const RegressionCheck&) const = default;
    };

    // After a task turn that ended with a reply and no failed tool result:
    // runs the suite against the baseline. Appends nothing; the loop decides
    // whether a regression report goes into the conversation and the task
    // runs again.
    static QCoro::Task<RegressionCheck> checkForRegression(std::weak_ptr<TestHarness> harness, QString taskDescription,
                                                           CancelToken cancel);

    // The texts, for tests and the loop's own notices.
    static QString testFirstNotice(qint64 baselinePassed, qint64 baselineFailed);
    // Appends a system notice (new id, now) and moves updatedAt to now.
    static void appendNotice(Conversation& conversation, const QString& text);
};
