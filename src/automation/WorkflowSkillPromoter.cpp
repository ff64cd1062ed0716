/*
 * Turns a workflow used often enough into a skill: it claims the pattern, has a skill written from
 * a description of the workflow, has it validated, keeps it, tests it and records its id in the
 * pattern. Two guards cover the run, a busy flag that admits one promotion at a time and the
 * store's claim on the pattern. A failure to write, approve or keep the skill gives the claim back
 * through abandonPromotion, so a later use can try again. Once the skill is kept, the claim is no
 * longer given back that way.
 */
#include "automation/WorkflowSkillPromoter.h"

#include "automation/WorkflowPatternStore.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "skills/SkillAuthor.h"
#include "skills/SkillEngine.h"
#include "skills/SkillStore.h"
#include "skills/SkillValidator.h"

#include <QLocale>

using namespace Qt::StringLiterals;

namespace {

// Keeps repeats and list order, so steps search, read, read give "search, read, read".
QString promotionToolList(const WorkflowPattern& pattern)
{
    QStringList names;
    for (const WorkflowToolStep& step : pattern.toolSequence)
        names.append(step.toolName);
    return names.join(u", "_s);
}

void logPromotionFailure(const QString& what)
{
    qCCritical(lcAssistant, "Failed to promote workflow to skill: %s", qPrintable(what));
}

// Logs why no skill came of the pattern and frees it for its next use.
QCoro::Task<void> abandonPromotion(std::shared_ptr<WorkflowPatternStore> patterns, QString id, QString what)
{
    // Logged before the wait, so the reason is recorded even if giving up the claim fails.
    logPromotionFailure(what);
    auto ending = patterns->endPromotion(id);
    co_await ending;
}

} // namespace

WorkflowSkillPromoter::WorkflowSkillPromoter(std::shared_ptr<SkillAuthor> author, std::shared_ptr<SkillStore> skillStore,
                                             std::shared_ptr<SkillValidator> validator,
                                             std::weak_ptr<SkillEngine> skillEngine,
                                             std::shared_ptr<WorkflowPatternStore> patternStore)
    : m_author(std::move(author)), m_skillStore(std::move(skillStore)), m_validator(std::move(validator)),
      m_skillEngine(std::move(skillEngine)), m_patternStore(std::move(patternStore))
{
}

// Describes the workflow to the skill's author as a missing skill. With 5 uses of search and read,
// the evidence begins "Used 5 times" and "Tools: search, read". The gap gets a fresh id of its
// own, unrelated to the pattern's.
SkillGap WorkflowSkillPromoter::gapFor(const WorkflowPattern& pattern)
{
    const QString tools = promotionToolList(pattern);
    const QString uses = QString::number(pattern.usageCount);
    SkillGap gap;
    gap.id = uuidText(QUuid::createUuid());
    gap.type = SkillGapType::missing;
    gap.description = u"Workflow: "_s + pattern.intentSummary + u"\nThis workflow has been used "_s + uses
        + u" times. It involves these tools in order: "_s + tools + u".\nOriginal prompt: "_s + pattern.promptExemplar;
    gap.evidence = {
        u"Used "_s + uses + u" times"_s,
        u"Tools: "_s + tools,
        u"First used: "_s + QLocale().toString(pattern.createdAt.toLocalTime(), QLocale::ShortFormat),
        // The validator keeps only skills with these sections.
        u"The body needs a Procedure section and a Verification section"_s,
    };
    gap.severity = 0.8;
    gap.detectedAt = QDateTime::currentDateTimeUtc();
    return gap;
}

QList<SkillTestCase> WorkflowSkillPromoter::testCasesFor(const WorkflowPattern& pattern)
{
    // The request the workflow came from, answered without an error; and
    // the skill names the workflow's first tool when asked how it works.
    SkillTestCase request;
    request.id = 1;
    request.prompt = pattern.promptExemplar;
    request.assertions = {{u"Answers without an error"_s, AssertionType::noError}};
    SkillTestCase steps;
    steps.id = 2;
    steps.prompt = u"Which tools do you use for this, in what order?"_s;
    // first() must not be called on an empty list, hence the check.
    const QString first = pattern.toolSequence.isEmpty() ? QString() : pattern.toolSequence.first().toolName;
    // The expected output names the full list, but the assertion asks only for the first tool: for
    // search and read, the text must contain "search".
    steps.expectedOutput = promotionToolList(pattern);
    steps.assertions = {{first, AssertionType::containsText}};
    return {request, steps};
}

QCoro::Task<bool> WorkflowSkillPromoter::promoteIfReady(WorkflowPattern pattern)
{
    // Copied before the first suspension, so the shared objects and the busy flag last as long as
    // this run, whatever becomes of the promoter meanwhile. The engine is held weakly and locked
    // where it is needed, so a long wait for the author does not keep it alive.
    const std::shared_ptr<SkillAuthor> author = m_author;
    const std::shared_ptr<SkillStore> skillStore = m_skillStore;
    const std::shared_ptr<SkillValidator> validator = m_validator;
    const std::weak_ptr<SkillEngine> weakEngine = m_skillEngine;
    const std::shared_ptr<WorkflowPatternStore> patterns = m_patternStore;
    const std::shared_ptr<bool> busy = m_busy;
    // A missing validator does not stop a promotion, as the validation step below is then skipped;
    // the author and both stores are required.
    if (pattern.usageCount < kMinimumUses || pattern.promotedToSkillID || !author || !skillStore || !patterns)
        co_return false;
    // One at a time: the next use of a pattern left waiting tries again.
    if (*busy)
        co_return false;
    *busy = true;
    // Clears the flag on each way out, exceptions included. It is created only after the flag was
    // found free and set, so a call turned away above cannot clear the flag of the run in
    // progress.
    struct Release {
        std::shared_ptr<bool> flag;
        ~Release() { *flag = false; }
    } release{busy};

    // The usage and promotion checks above saw the caller's copy, which may be out of date; the
    // store reads the file again before it grants the claim.
    auto claiming = patterns->beginPromotion(pattern.id);
    const bool claimed = co_await claiming;
    if (!claimed)
        co_return false;

    std::pair<SkillManifest, QString> authored;
    // C++ does not allow co_await inside a catch block, so the handler only notes the message and
    // the claim is given up after it.
    std::optional<QString> failure;
    try {
        auto authoring = author->authorSkill(gapFor(pattern));
        authored = co_await authoring;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure) {
        auto abandoning = abandonPromotion(patterns, pattern.id, *failure);
        co_await abandoning;
        co_return false;
    }

    // The same cases go to the validator and are then kept with the skill.
    const QList<SkillTestCase> cases = testCasesFor(pattern);
    SkillManifest manifest = authored.first;
    QString body = authored.second;
    if (validator) {
        CandidateSkill candidate;
        candidate.manifest = manifest;
        candidate.body = body;
        candidate.triggerDescription = manifest.triggerDescription;
        candidate.testCases = cases;
        candidate.sourceSignals = {TriggerSignal::repeatedPattern};
        candidate.lineageType = manifest.lineageType;
        auto validating = validator->validate(candidate);
        const ValidationResult verdict = co_await validating;
        if (!verdict.isApproved()) {
            auto abandoning = abandonPromotion(patterns, pattern.id, u"the validator did not approve it: "_s + verdict.reason);
            co_await abandoning;
            co_return false;
        }
        // From here on the skill is the one the verdict carries, not the one the author returned.
        manifest = verdict.manifest;
        body = verdict.body;
    }

    // The manifest that comes back from keeping is the one whose id is tested and recorded below.
    SkillManifest kept;
    try {
        auto keeping = keepApprovedSkill(skillStore, weakEngine.lock(), nullptr, manifest, body, cases);
        kept = co_await keeping;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure) {
        auto abandoning = abandonPromotion(patterns, pattern.id, *failure);
        co_await abandoning;
        co_return false;
    }
    // Locked again because the engine may have gone during the waits; without it the kept skill is
    // not tested here.
    if (const std::shared_ptr<SkillEngine> engine = weakEngine.lock()) {
        auto testing = engine->autoTest(kept.id);
        co_await testing;
    }

    // Comes last because the pattern needs the id of a skill that has been kept. Marking also ends
    // the claim, so the successful path does not call endPromotion.
    try {
        auto marking = patterns->markPromoted(pattern.id, kept.id);
        co_await marking;
    } catch (const std::exception& error) {
        // The skill stays; the claim too, so no second skill comes of it.
        logPromotionFailure(QString::fromUtf8(error.what()));
        co_return false;
    }
    qCInfo(lcAssistant, "WorkflowSkillPromoter: promoted workflow pattern %s to skill '%s' after %lld uses",
           qPrintable(pattern.id), qPrintable(kept.name), qlonglong(pattern.usageCount));
    co_return true;
}
