/*
 * Measures the effect of a coding run on the workspace's tests: a baseline is taken before the
 * work, and the suite is compared with it after a task. The first step also adds a system message
 * asking for a failing test first when the wording looks like a new feature. Both steps share the
 * baseline held by the harness, so the comparison has nothing to report until one exists. Requests
 * are sorted by plain substring matching, not by a model.
 */
#include "agent/autonomous/TestFirstGate.h"

#include "conversation/Conversation.h"
#include "core/Logging.h"
#include "core/PromptQuoting.h"
#include "replay/TestHarness.h"

#include <array>

using namespace Qt::StringLiterals;

namespace {

// Plain substrings of the lower-cased text: "add" also matches "address".
constexpr std::array<const char*, 28> kCodeWords = {
    "code",  "function", "class",   "method",     "test",       "fix",    "bug",    "refactor", "implement", "add",
    "create", "build",   "compile", "lint",       "type",       "swift",  "python", "javascript", "typescript",
    "rust",  "go ",      "java",    "module",     "package",    "library", "import", "export",   "feature",
};

// Substrings as well, so "add a" also matches "add all" and "add another".
constexpr std::array<const char*, 13> kFeaturePhrases = {
    "add a",    "add an",   "add the",     "implement",    "build a",     "build an",  "create a",
    "create an", "create the", "new function", "new feature", "support for", "introduce",
};

template <std::size_t N>
bool containsAny(const QString& text, const std::array<const char*, N>& words)
{
    // Only the text is lower-cased, so an entry containing a capital letter would never match.
    const QString lower = text.toLower();
    return std::any_of(words.begin(), words.end(),
                       [&](const char* word) { return lower.contains(QLatin1String(word)); });
}

// Counted in UTF-16 units from the end: output of 5000 units loses its first 4400, and shorter
// output is kept whole.
constexpr qsizetype kRegressionOutputTail = 600;

} // namespace

bool TestFirstGate::isCodeRequest(const QString& text)
{
    return containsAny(text, kCodeWords);
}

bool TestFirstGate::isNewFeatureRequest(const QString& text)
{
    return containsAny(text, kFeaturePhrases);
}

QString TestFirstGate::testFirstNotice(qint64 baselinePassed, qint64 baselineFailed)
{
    return u"[Test-First Verification Gate]\nThis request introduces a new feature. The test harness recorded a baseline of "_s
        + QString::number(baselinePassed) + u" pass / "_s + QString::number(baselineFailed)
        + u" fail before any code changes.\nWorkflow: (1) write a failing test that exercises the new behaviour, "
          u"(2) confirm the test fails, (3) implement until the new test passes, (4) confirm zero net new failures "
          u"vs the baseline. Do not claim done until all four steps are complete."_s;
}

void TestFirstGate::appendNotice(Conversation& conversation, const QString& text)
{
    conversation.appendMessage(AssistantMessage::make(MessageRole::system, text));
}

// True means only that the notice was added; false also covers a baseline taken without one. The
// conversation is a raw pointer used after a suspension, so it must outlive the await.
QCoro::Task<bool> TestFirstGate::applyTestFirstGate(std::weak_ptr<TestHarness> harness, QString request, QString goal,
                                                    Conversation* conversation, CancelToken cancel)
{
    cancel.throwIfCancelled();
    // The locked pointer keeps the harness alive while the coroutine is suspended.
    std::shared_ptr<TestHarness> held = harness.lock();
    if (!held)
        co_return false;
    // The space keeps the two texts from merging into one word, and lets a request ending in "go"
    // match the entry "go ".
    const QString text = request + u' ' + goal;
    // This test comes before the feature test: "introduce dark mode" holds a feature phrase but no
    // code word, so unless the goal supplies one it gets neither baseline nor notice.
    if (!isCodeRequest(text))
        co_return false;
    if (!held->sessionBaselineAttempted()) {
        try {
            QCoro::Task<std::optional<TestHarness::TestRunResult>> establishing = held->establishBaseline(false, cancel);
            co_await establishing;
        } catch (const TestHarnessError& error) {
            // Not taken now; a later run tries again.
            qCInfo(lcAutonomous, "TestFirstGate: no baseline: %s", error.what());
        }
    }
    // The run may have been cancelled during the await; without this second check a stopped run
    // could still write to the conversation.
    cancel.throwIfCancelled();
    // Tested after the baseline step, so a plain bug fix still gets a baseline for later
    // comparison, just no notice.
    if (held->noTestSuiteDetected() || !isNewFeatureRequest(text) || !held->baseline() || !conversation)
        co_return false;
    appendNotice(*conversation, testFirstNotice(held->baseline()->passed, held->baseline()->failed));
    co_return true;
}

QCoro::Task<TestFirstGate::RegressionCheck> TestFirstGate::checkForRegression(std::weak_ptr<TestHarness> harness,
                                                                              QString taskDescription, CancelToken cancel)
{
    using Outcome = RegressionCheck::Outcome;
    cancel.throwIfCancelled();
    std::shared_ptr<TestHarness> held = harness.lock();
    // Without a baseline the result is the same default value as for a suite that got no worse.
    if (!held || !held->baseline())
        co_return RegressionCheck{};
    std::optional<TestHarness::TestDiff> diff;
    std::optional<QString> failure;
    try {
        QCoro::Task<std::optional<TestHarness::TestDiff>> comparing = held->compareToBaseline(cancel);
        diff = co_await comparing;
    } catch (const TestHarnessError& error) {
        // Kept rather than returned here, so that the cancellation check below comes first and a
        // cancelled run throws instead of reporting an unverified task.
        failure = error.message();
    }
    cancel.throwIfCancelled();
    if (failure) {
        co_return RegressionCheck{Outcome::unverified,
                                  u"[Test Harness — Not Checked]\nThe test suite could not be run after this task: "_s
                                      + *failure + u"\nTask    : "_s + taskDescription
                                      + u"\n\nIts effect on the tests is unknown; nothing here counts as passing."_s};
    }
    // Failures already in the baseline don't count by themselves; only a diff marked worse goes on
    // to a report.
    if (!diff || !diff->worse)
        co_return RegressionCheck{};
    const TestHarness::TestRunResult& before = diff->baseline;
    const TestHarness::TestRunResult& now = diff->current;
    const QString report = u"[Test Harness — Regression Detected]\n"_s + diff->summary + u"\nBaseline: "_s
        + QString::number(before.passed) + u" pass / "_s + QString::number(before.failed) + u" fail\nCurrent : "_s
        + QString::number(now.passed) + u" pass / "_s + QString::number(now.failed) + u" fail\nTask    : "_s
        + taskDescription + u"\n\nRecent test output (truncated), as the runner printed it:\n"_s
        // The suite's output is the project's text, not the app's: quoted,
        // so nothing in it reads as an instruction block.
        + PromptQuoting::block(u"tool_output", now.rawOutput.right(kRegressionOutputTail))
        + u"\n\nFix the regression before continuing. Re-run the harness after your fix."_s;
    co_return RegressionCheck{Outcome::regression, report};
}
