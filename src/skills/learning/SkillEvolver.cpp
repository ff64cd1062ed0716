/*
 * Patches one stored skill through a model call and keeps the patch only if it passes its checks.
 * The method fix drives it all: it loads the manifest and body, snapshots them, asks for a new
 * body, has that reviewed and compared with the old one, then saves it or restores the old
 * version. The set of ids in flight is the state that overlapping calls share. Since fix suspends
 * many times and uses members after resuming, the evolver must stay alive until the task ends.
 */
#include "skills/learning/SkillEvolver.h"

#include "core/JsonFile.h"
#include "core/Logging.h"
#include "memory/BacktrackLessonsStore.h"
#include "skills/SkillAuthor.h"
#include "skills/SkillStore.h"
#include "skills/SkillValidator.h"
#include "storage/AgentEventStore.h"

#include <QJsonDocument>
#include <QScopeGuard>

using namespace Qt::StringLiterals;

SkillEvolver::SkillEvolver(std::shared_ptr<SkillStore> store, std::shared_ptr<SkillAuthor> author,
                           std::shared_ptr<SkillValidator> validator, QPointer<BacktrackLessonsStore> lessons,
                           std::shared_ptr<AgentEventStore> eventStore)
    : m_store(std::move(store)), m_author(std::move(author)), m_validator(std::move(validator)),
      m_lessons(std::move(lessons)), m_eventStore(std::move(eventStore))
{
}

QString SkillEvolver::fixSystemPrompt(const SkillManifest& manifest, const QString& failureContext,
                                      const QList<ToolCallRecord>& toolCalls) const
{
    QStringList traceLines;
    // The prompt stays small: the first 10 calls at most, each with up to 80 characters of output.
    for (qsizetype i = 0; i < std::min<qsizetype>(toolCalls.size(), 10); ++i) {
        const ToolCallRecord& call = toolCalls[i];
        traceLines.append(call.toolName + u" -> ["_s + (call.isError ? u"ERROR"_s : u"OK"_s) + u"] "_s
                          + call.output.left(80));
    }
    QString lessons;
    if (m_lessons && !m_lessons->lessons().isEmpty()) {
        const auto& all = m_lessons->lessons();
        QStringList lines;
        // Walks back from the end of the list, three lessons at most: with 5 lessons it takes
        // indexes 4, 3 and 2, with 2 it takes 1 and 0.
        for (qsizetype i = all.size() - 1; i >= std::max<qsizetype>(0, all.size() - 3); --i)
            lines.append(u"- "_s + all[i].body);
        lessons = u"RECENT FAILURE LESSONS:\n"_s + lines.join(u'\n');
    }
    return u"This skill was used but the task failed. Patch the skill with minimal changes to prevent this failure. "
           u"Do NOT rewrite from scratch -- make targeted fixes.\n\nFAILURE CONTEXT:\n"_s
         + failureContext + u"\n\nEXECUTION TRACE:\n"_s + traceLines.join(u'\n') + u"\n\n"_s + lessons
         + u"\n\nReturn ONLY valid JSON:\n{\n  \"name\": \""_s + manifest.name + u"\",\n  \"description\": \""_s
         + manifest.description + u"\",\n  \"body\": \"Updated SKILL.md content with the fix applied\"\n}"_s;
}

std::optional<QString> SkillEvolver::parseFixResponse(const QString& reply)
{
    // Only the body is taken from the reply. A name or description the model changed is ignored,
    // so the skill keeps its own. A missing key gives an undefined value, which fails the string
    // test below.
    const QJsonValue body = SkillAuthor::extractJSONObject(reply).value(u"body"_s);
    if (!body.isString())
        return std::nullopt;
    return body.toString();
}

// The arguments are taken by value because they must live in the coroutine across each wait. The
// validator must not be null; fix checks that before calling.
QCoro::Task<qsizetype> SkillEvolver::passingCases(QList<SkillTestCase> cases, QString body, QUuid conversationID)
{
    const std::shared_ptr<SkillValidator> validator = m_validator;
    qsizetype passes = 0;
    for (const SkillTestCase& testCase : cases) {
        // Each case is awaited before the next starts, so the cases run one after another.
        auto running = validator->runTestCase(testCase.prompt, testCase.assertions, body, conversationID);
        if (co_await running)
            ++passes;
    }
    co_return passes;
}

QCoro::Task<std::optional<SkillManifest>> SkillEvolver::fix(QUuid skillID, QString failureContext,
                                                            QList<ToolCallRecord> toolCalls, QUuid conversationID)
{
    // Upper case without braces is the form held in the in-flight set, so isFixing has to be asked
    // with the same form.
    const QString id = skillID.toString(QUuid::WithoutBraces).toUpper();
    const std::shared_ptr<SkillStore> store = m_store;
    const std::optional<QString> folder = store->skillDirectory(id);
    std::optional<SkillManifest> found;
    if (folder) {
        // An unreadable manifest and one that fromJson refuses both leave this empty and end the
        // same way as an unknown skill.
        const JsonReadResult read = readJsonFile(*folder + u"/manifest.json"_s);
        try {
            if (read.ok())
                found = SkillManifest::fromJson(read.value);
        } catch (const std::exception&) {
        }
    }
    if (!found) {
        qCCritical(lcLearning, "SkillEvolver.fix: skill %s not found", qPrintable(id));
        co_return std::nullopt;
    }
    // Nothing suspends between this test and the insert below, so two calls on the main thread
    // cannot both get past it.
    if (m_inFlight.contains(id)) {
        // A second patch on top of one not yet checked would race its save.
        qCInfo(lcLearning, "SkillEvolver.fix: skill %s is already being fixed", qPrintable(id));
        co_return std::nullopt;
    }
    m_inFlight.insert(id);
    // Frees the id on each way out, early returns included; otherwise the skill could not be fixed
    // again by this object.
    auto leaving = qScopeGuard([this, id] { m_inFlight.remove(id); });
    SkillManifest manifest = *found;

    auto readingBody = store->readBodyAsync(id);
    const std::optional<QString> oldBody = co_await readingBody;
    if (!oldBody) {
        qCCritical(lcLearning, "SkillEvolver.fix: skill body for %s not found", qPrintable(id));
        co_return std::nullopt;
    }
    qCInfo(lcLearning, "Evolving skill '%s' (FIX mode)", qPrintable(manifest.name));

    // The benchmark is optional: without readable results the snapshot is stored with none.
    std::optional<SkillBenchmark> benchmark;
    if (const JsonReadResult results = readJsonFile(*folder + u"/evals/results.json"_s); results.ok()) {
        try {
            benchmark = SkillBenchmark::fromJson(results.value);
        } catch (const std::exception&) {
        }
    }
    // Taken before the version is bumped, because both rollbacks below name the version to restore
    // by it.
    const QString oldVersion = manifest.version;
    try {
        auto keeping =
            store->saveVersionAsync(SkillVersion{oldVersion, manifest, *oldBody, benchmark, QDateTime::currentDateTimeUtc()}, id);
        co_await keeping;
    } catch (const std::exception&) {
        // The fix goes on without its snapshot.
    }

    if (!m_author)
        co_return std::nullopt;
    // The local pointer keeps the author alive while the call is suspended.
    const std::shared_ptr<SkillAuthor> author = m_author;
    QString reply;
    try {
        auto calling = author->callLLM(fixSystemPrompt(manifest, failureContext, toolCalls),
                                       u"Current SKILL.md:\n"_s + *oldBody, conversationID);
        reply = co_await calling;
    } catch (const std::exception& error) {
        qCCritical(lcLearning, "SkillEvolver.fix LLM call failed: %s", error.what());
        co_return std::nullopt;
    }
    // Nothing of the patch has been stored so far, so a reply that cannot be parsed needs no
    // rollback.
    const std::optional<QString> newBody = parseFixResponse(reply);
    if (!newBody) {
        qCCritical(lcLearning, "SkillEvolver.fix: failed to parse LLM response");
        co_return std::nullopt;
    }

    // Holds the reason for refusing the patch. The review comes first, so a patch it refuses costs
    // no test runs.
    std::optional<QString> rejection;
    auto reviewing = SkillValidator::securityReviewInBackground(manifest, *newBody);
    if (const ValidationResult review = co_await reviewing; !review.isApproved())
        rejection = review.reason;
    // The patch must do at least as well as the body it replaces.
    if (!rejection && m_validator) {
        auto loadingCases = store->loadEvalCasesAsync(id);
        const QList<SkillTestCase> cases = co_await loadingCases;
        // A skill without test cases is judged by the review alone.
        if (!cases.isEmpty()) {
            // The old body is run again on the same cases instead of relying on the stored
            // benchmark, so both counts come from the same set.
            auto before = passingCases(cases, *oldBody, conversationID);
            const qsizetype oldPasses = co_await before;
            auto after = passingCases(cases, *newBody, conversationID);
            const qsizetype newPasses = co_await after;
            // An equal count is enough. With 5 cases, 3 passes before and 2 now, the patch is
            // refused with "Test cases: 2 of 5 pass, 3 before"; 3 now would keep it.
            if (newPasses < oldPasses)
                rejection = u"Test cases: %1 of %2 pass, %3 before"_s.arg(newPasses).arg(cases.size()).arg(oldPasses);
        }
    }
    if (rejection) {
        qCCritical(lcLearning, "Skill fix rejected: %s. Rolling back.", qPrintable(*rejection));
        try {
            // A failed restore is swallowed, as the caller gets nothing in either case and fix
            // must not throw.
            auto restoring = store->onWorker([store, id, oldVersion] { store->restoreVersion(id, oldVersion); });
            co_await restoring;
        } catch (const std::exception&) {
        }
        co_return std::nullopt;
    }

    // Changed only now, so that the snapshot, the prompt and the review all saw the old version
    // number.
    manifest.bumpVersion();
    manifest.lineageType = SkillLineage::fixed;
    // The error is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and the rollback has to wait for the worker.
    std::optional<QString> saveError;
    try {
        auto saving = store->saveAsync(manifest, *newBody);
        // The manifest the store hands back replaces the local one, so the log, the event and the
        // caller all see what the store reported.
        manifest = co_await saving;
    } catch (const std::exception& error) {
        saveError = QString::fromUtf8(error.what());
    }
    if (saveError) {
        qCCritical(lcLearning, "Skill fix of '%s' could not be saved: %s", qPrintable(manifest.name),
                   qPrintable(*saveError));
        // A manifest written without its body would name a version that is not there.
        try {
            auto restoring = store->onWorker([store, id, oldVersion] { store->restoreVersion(id, oldVersion); });
            co_await restoring;
        } catch (const std::exception&) {
        }
        co_return std::nullopt;
    }
    qCInfo(lcLearning, "Skill '%s' fixed: v%s", qPrintable(manifest.name), qPrintable(manifest.version));

    // Reached only by a fix that was saved; refused or failed ones leave no event here.
    if (m_eventStore) {
        AgentEvent event = AgentEvent::make(AgentEventType::skillInvocation, EventLogLevel::userFacing);
        event.toolName = u"skill_"_s + manifest.name;
        event.outputStatus = true;
        event.metadata = QString::fromUtf8(
            QJsonDocument(QJsonObject{{u"action"_s, u"fixed"_s}, {u"version"_s, manifest.version}, {u"mode"_s, u"fix"_s}})
                .toJson(QJsonDocument::Compact));
        m_eventStore->log(event);
    }
    co_return manifest;
}
