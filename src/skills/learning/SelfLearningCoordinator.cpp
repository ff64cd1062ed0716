/*
 * Takes a finished chat turn from its messages to a stored skill, or to a mended one when the turn
 * failed. The turn is first reduced to tool call records, an outcome and the skills it used, then
 * a detached coroutine runs trigger, reflection, validation and capture in that order, stopping at
 * the first step that yields nothing. Mending also starts from the health monitor's callback and
 * from outside callers of fixSkill. Coroutines can outlive this object, so they copy the shared
 * parts before suspending and use a QPointer to see whether it still exists.
 */
#include "skills/learning/SelfLearningCoordinator.h"

#include "assistant/LearnedPromptTexts.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "memory/BacktrackLessonsStore.h"
#include "memory/MemoryVectorStore.h"
#include "skills/SkillEngine.h"
#include "skills/SkillRetriever.h"
#include "skills/SkillStore.h"
#include "skills/SkillValidator.h"
#include "skills/learning/SelfLearningTrigger.h"
#include "skills/learning/SkillEvolver.h"
#include "skills/learning/SkillHealthMonitor.h"
#include "skills/learning/SkillReflector.h"

using namespace Qt::StringLiterals;

namespace {

// The index of the last user message; -1 when there is none.
qsizetype lastUserIndex(const QList<AssistantMessage>& messages)
{
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        if (messages[i].role == MessageRole::user)
            return i;
    }
    return -1;
}

} // namespace

// Needs a health monitor, as the pointer is used unchecked. The callback is set before the
// start-up task is launched, because that task runs a health check whose findings should already
// have somewhere to go.
SelfLearningCoordinator::SelfLearningCoordinator(Parts parts, QObject* parent) : QObject(parent), m_parts(std::move(parts))
{
    const QPointer<SelfLearningCoordinator> self(this);
    m_parts.healthMonitor->onDegradationDetected = [self](SkillHealthMetrics record, QString reason) -> QCoro::Task<void> {
        if (!self)
            co_return;
        auto fixing = self->fixSkill(record.skillID, reason, {});
        co_await fixing;
    };
    runDetached(startupCatalogTask(), lcLearning, u"SelfLearningCoordinator: start-up"_s);
}

// The monitor is shared and may live on, so the callback is taken back here.
SelfLearningCoordinator::~SelfLearningCoordinator()
{
    if (m_parts.healthMonitor)
        m_parts.healthMonitor->onDegradationDetected = nullptr;
}

void SelfLearningCoordinator::setLastActivity(const QString& text)
{
    m_lastActivity = text;
    emit lastActivityChanged();
}

void SelfLearningCoordinator::countCapture()
{
    ++m_totalSkillsCaptured;
    emit totalSkillsCapturedChanged();
}

// The limit applies to the message text alone, so the label comes on top of it. Roles other than
// user and assistant, system among them, are labelled Tool.
QString SelfLearningCoordinator::transcriptLine(const AssistantMessage& message, qsizetype limit)
{
    const QString label = message.role == MessageRole::user        ? u"User"_s
                        : message.role == MessageRole::assistant ? u"Assistant"_s
                                                                 : u"Tool"_s;
    return u'[' + label + u"] "_s + message.text.left(limit);
}

// Takes the last ten messages, oldest first, at 300 characters each: of 14 messages, those at
// index 4 to 13. The max keeps the start at 0 for shorter conversations.
QString SelfLearningCoordinator::conversationExcerpt(const QList<AssistantMessage>& messages)
{
    QStringList lines;
    for (qsizetype i = std::max<qsizetype>(0, messages.size() - 10); i < messages.size(); ++i)
        lines.append(transcriptLine(messages[i], 300));
    return lines.join(u'\n');
}

// Covers only the current turn, meaning what follows the last user message; without a user message
// the list is empty. Records keep the order in which the calls were made.
QList<ToolCallRecord> SelfLearningCoordinator::toolCallRecords(const Conversation& conversation)
{
    const QList<AssistantMessage>& messages = conversation.messages;
    const qsizetype user = lastUserIndex(messages);
    QList<ToolCallRecord> records;
    if (user < 0)
        return records;
    for (qsizetype i = user + 1; i < messages.size(); ++i) {
        const AssistantMessage& message = messages[i];
        if (message.toolCalls) {
            for (const ToolCall& call : *message.toolCalls) {
                ToolCallRecord record;
                record.toolName = call.name;
                // Argument names are all kept, but a value that is not a string is stored as an
                // empty one, so a number 5 under "count" leaves "count" with no text.
                for (auto it = call.arguments.cbegin(); it != call.arguments.cend(); ++it)
                    record.arguments.insert(it.key(), it.value().kind() == ToolValue::Kind::string
                                                          ? it.value().stringPayload()
                                                          : QString());
                record.timestamp = message.timestamp;
                records.append(record);
            }
        }
        // An error marks the latest call so far, not the one its id names.
        if (message.role == MessageRole::tool && message.toolResult && message.toolResult->isError && !records.isEmpty()) {
            records.last().output = message.text.left(200);
            records.last().isError = true;
        }
    }
    return records;
}

// Judges by the last three messages only. A tool error followed by a plain assistant answer is
// partial; the same error followed by an assistant message that calls more tools is a failure.
// With neither an error nor an answer the result is success. An error that lies further back than
// three messages does not count.
TaskOutcome SelfLearningCoordinator::classifyOutcome(const Conversation& conversation)
{
    const QList<AssistantMessage>& messages = conversation.messages;
    bool errorSeen = false;
    bool finalAnswer = false;
    for (qsizetype i = std::max<qsizetype>(0, messages.size() - 3); i < messages.size(); ++i) {
        const AssistantMessage& message = messages[i];
        if ((message.role == MessageRole::tool && message.toolResult && message.toolResult->isError)
            || (message.role == MessageRole::system && message.text.contains(u"error"_s)))
            errorSeen = true;
        if (message.role == MessageRole::assistant && !message.text.isEmpty() && !message.toolCalls)
            finalAnswer = true;
    }
    if (finalAnswer)
        return errorSeen ? TaskOutcome::partial : TaskOutcome::success;
    return errorSeen ? TaskOutcome::failure : TaskOutcome::success;
}

// Lists skills in the order of their first use in the turn, each once. The order matters, because
// processCompletedTask mends the first one after a failure.
QList<QUuid> SelfLearningCoordinator::appliedSkills(const Conversation& conversation) const
{
    QList<QUuid> ids;
    if (!m_parts.skillEngine)
        return ids;
    const QList<AssistantMessage>& messages = conversation.messages;
    // Without a user message the index starts at 0 and the i > 0 test ends the loop at once, so no
    // skills are reported.
    for (qsizetype i = lastUserIndex(messages) + 1; i < messages.size() && i > 0; ++i) {
        if (!messages[i].toolCalls)
            continue;
        for (const ToolCall& call : *messages[i].toolCalls) {
            if (!call.name.startsWith(u"skill_"_s))
                continue;
            // The prefix "skill_" is six characters, so "skill_report" looks up "report". A skill
            // that is not loaded, or whose id does not parse, gives a null id and is left out.
            const std::optional<SkillManifest> skill = m_parts.skillEngine->loadedSkillNamed(call.name.mid(6));
            const QUuid id = skill ? QUuid::fromString(skill->id) : QUuid();
            if (!id.isNull() && !ids.contains(id))
                ids.append(id);
        }
    }
    return ids;
}

void SelfLearningCoordinator::assistantServiceDidCompleteResponse(AssistantService* /*service*/,
                                                                  const Conversation& conversation,
                                                                  const QString& /*userText*/)
{
    // Records, outcome and skills are worked out before anything suspends, so they describe the
    // conversation as it stood when the response completed.
    QList<ToolCallRecord> records = toolCallRecords(conversation);
    const TaskOutcome outcome = classifyOutcome(conversation);
    QList<QUuid> applied = appliedSkills(conversation);
    const QPointer<SelfLearningCoordinator> self(this);
    // The lambda captures nothing and takes its data as parameters: a coroutine keeps copies of
    // its parameters in its frame, while captures would die with the lambda object.
    auto run = [](QPointer<SelfLearningCoordinator> coordinator, QList<AssistantMessage> messages,
                  QList<ToolCallRecord> calls, TaskOutcome result, QList<QUuid> skills, QUuid id) -> QCoro::Task<void> {
        if (!coordinator)
            co_return;
        // Runs can overlap, so they are counted. Two at once take the count 1, 2, 1, 0, and the
        // signal is sent only on reaching 1 from below and on returning to 0.
        ++coordinator->m_runs;
        if (coordinator->m_runs == 1)
            emit coordinator->isLearningChanged();
        auto pipeline = coordinator->processCompletedTask(std::move(messages), std::move(calls), result,
                                                          std::move(skills), id);
        co_await pipeline;
        if (coordinator && --coordinator->m_runs == 0)
            emit coordinator->isLearningChanged();
    };
    runDetached(run(self, conversation.messages, std::move(records), outcome, std::move(applied), conversation.id),
                lcLearning, u"SelfLearningCoordinator: pipeline"_s);
}

// Each co_await may let the coordinator be destroyed, hence the test of self after it and before
// any member is touched. The local copy of the parts keeps the collaborators alive meanwhile.
QCoro::Task<void> SelfLearningCoordinator::processCompletedTask(QList<AssistantMessage> messages,
                                                                QList<ToolCallRecord> records, TaskOutcome outcome,
                                                                QList<QUuid> appliedSkillIDs, QUuid conversationID)
{
    const QPointer<SelfLearningCoordinator> self(this);
    const Parts parts = m_parts;
    const std::optional<ExecutionTrace> trace = parts.trigger->evaluate(messages, records, outcome);
    // Comes before the trace test, so that uses of a skill count towards its health even when no
    // trigger fires.
    for (const QUuid& id : appliedSkillIDs)
        parts.healthMonitor->recordApplication(id, outcome);
    if (!trace)
        co_return;
    QStringList signalNames;
    for (TriggerSignal signal : trace->signals_)
        signalNames.append(toString(signal));
    qCInfo(lcLearning, "SLL triggers fired: %s", qPrintable(signalNames.join(u", "_s)));
    setLastActivity(u"Triggers: "_s + signalNames.join(u", "_s));

    // A failed task that used a skill gets that skill mended.
    if (outcome == TaskOutcome::failure && !appliedSkillIDs.isEmpty()) {
        setLastActivity(u"Fixing degraded skill..."_s);
        QStringList context;
        for (qsizetype i = std::max<qsizetype>(0, messages.size() - 6); i < messages.size(); ++i)
            context.append(transcriptLine(messages[i], 200));
        // Only the first skill used is mended, with the last six messages, cut to 200 characters
        // each, as context. A failed turn that used skills ends here and is not reflected on.
        auto fixing = fixSkill(appliedSkillIDs.first(), context.join(u'\n'), records, conversationID);
        const std::optional<SkillManifest> fixed = co_await fixing;
        if (!self)
            co_return;
        if (fixed)
            setLastActivity(u"Fixed: "_s + fixed->name + u" v"_s + fixed->version);
        refreshRecentLessons();
        co_return;
    }
    // Partial outcomes stop here, as do failures that used no skill; only a success can become a
    // new skill.
    if (outcome != TaskOutcome::success) {
        refreshRecentLessons();
        co_return;
    }

    setLastActivity(u"Reflecting on task..."_s);
    auto reflecting = parts.reflector->reflect(*trace, conversationExcerpt(messages), conversationID);
    const std::optional<CandidateSkill> candidate = co_await reflecting;
    if (!self)
        co_return;
    if (!candidate) {
        refreshRecentLessons();
        co_return;
    }

    setLastActivity(u"Validating candidate: "_s + candidate->manifest.name);
    auto validating = parts.validator->validate(*candidate, conversationID);
    const ValidationResult result = co_await validating;
    if (!self)
        co_return;
    // The candidate and its verdict are replaced together by a revision, because capture takes the
    // manifest and body from the verdict but the test cases from the candidate.
    std::optional<CandidateSkill> kept = candidate;
    ValidationResult verdict = result;
    QString capturedLabel = u"Captured: "_s;
    if (verdict.kind == ValidationResult::Kind::rejected) {
        qCInfo(lcLearning, "Skill rejected: %s", qPrintable(verdict.reason));
        setLastActivity(u"Rejected: "_s + RedactedPreview::left(verdict.reason, 50));
        refreshRecentLessons();
        co_return;
    }
    // A candidate gets one revision and one second validation. A second request for changes ends
    // the run just as a rejection does, since only an approval passes.
    if (verdict.kind == ValidationResult::Kind::needsRevision) {
        setLastActivity(u"Revising: "_s + candidate->manifest.name);
        auto revising = parts.reflector->revise(*candidate, verdict.reason, conversationID);
        kept = co_await revising;
        if (!self)
            co_return;
        if (!kept) {
            refreshRecentLessons();
            co_return;
        }
        auto again = parts.validator->validate(*kept, conversationID);
        verdict = co_await again;
        if (!self)
            co_return;
        if (!verdict.isApproved()) {
            refreshRecentLessons();
            co_return;
        }
        capturedLabel = u"Captured (revised): "_s;
    }

    // The result is an error text, so an empty optional means the skill was kept, and only then
    // does the capture count go up.
    auto capturing = captureSkill(verdict.manifest, verdict.body, kept->testCases, conversationID);
    const std::optional<QString> failure = co_await capturing;
    if (!self)
        co_return;
    if (failure) {
        setLastActivity(u"Not captured: "_s + verdict.manifest.name + u" ("_s + *failure + u')');
    } else {
        setLastActivity(capturedLabel + verdict.manifest.name);
        countCapture();
    }
    refreshRecentLessons();
}

// Answers with the error text when storing the skill throws, and with nothing on success. After a
// failure neither the test nor the catalogue rebuild takes place.
QCoro::Task<std::optional<QString>> SelfLearningCoordinator::captureSkill(SkillManifest manifest, QString body,
                                                                          QList<SkillTestCase> testCases,
                                                                          QUuid conversationID)
{
    const QPointer<SelfLearningCoordinator> self(this);
    const Parts parts = m_parts;
    SkillManifest kept = manifest;
    try {
        // The engine saves, offers and indexes it; a same-named skill's
        // next version keeps that skill's id, which the cases follow.
        auto keeping = keepApprovedSkill(parts.skillStore, parts.skillEngine, parts.vectorStore, manifest, body, testCases);
        kept = co_await keeping;
    } catch (const std::exception& error) {
        qCCritical(lcLearning, "Failed to persist skill: %s", error.what());
        co_return QString::fromUtf8(error.what());
    }
    // Tests under the id that came back from storing, which differs from the manifest's when an
    // existing skill got a new version.
    if (parts.skillEngine) {
        auto testing = parts.skillEngine->autoTest(kept.id, conversationID);
        co_await testing;
    }
    auto rebuilding = rebuildCatalogue();
    co_await rebuilding;
    qCInfo(lcLearning, "Skill captured and deployed: %s v%s", qPrintable(kept.name), qPrintable(kept.version));
    co_return std::nullopt;
}

QCoro::Task<void> SelfLearningCoordinator::rebuildCatalogue()
{
    if (const std::shared_ptr<SkillRetriever> retriever = m_parts.retriever) {
        auto publishing = publishSkillCatalog(retriever, true);
        co_await publishing;
    }
}

// Shared by failed turns, the health monitor and the healer's callback. The mended manifest is
// returned even if the coordinator has gone meanwhile; the record reset and the catalogue rebuild
// are then skipped, as they are when nothing was mended.
QCoro::Task<std::optional<SkillManifest>> SelfLearningCoordinator::fixSkill(QUuid skillID, QString failureContext,
                                                                            QList<ToolCallRecord> records,
                                                                            QUuid conversationID)
{
    const QPointer<SelfLearningCoordinator> self(this);
    const Parts parts = m_parts;
    auto fixing = parts.evolver->fix(skillID, std::move(failureContext), std::move(records), conversationID);
    const std::optional<SkillManifest> fixed = co_await fixing;
    if (!fixed || !self)
        co_return fixed;
    // The mended skill starts a fresh record: its old failures are the old body's.
    parts.healthMonitor->resetRecord(skillID);
    auto rebuilding = rebuildCatalogue();
    co_await rebuilding;
    co_return fixed;
}

// The catalogue is published before the health check starts, and a skill mended through the
// monitor's callback publishes it again.
QCoro::Task<void> SelfLearningCoordinator::startupCatalogTask()
{
    const Parts parts = m_parts;
    if (parts.retriever) {
        auto publishing = publishSkillCatalog(parts.retriever, false);
        co_await publishing;
    }
    auto checking = parts.healthMonitor->runHealthCheck();
    co_await checking;
}

// Puts the last five lessons into the shared prompt texts, one per line: of eight, those at index
// 3 to 7. The new text replaces the old one, but with no store or no lessons the earlier text
// stays.
void SelfLearningCoordinator::refreshRecentLessons()
{
    if (!m_parts.lessonsStore || m_parts.lessonsStore->lessons().isEmpty())
        return;
    const auto& lessons = m_parts.lessonsStore->lessons();
    QStringList lines;
    for (qsizetype i = std::max<qsizetype>(0, lessons.size() - 5); i < lessons.size(); ++i)
        lines.append(u"- "_s + lessons[i].body);
    LearnedPromptTexts::shared().setRecentLessons(lines.join(u'\n'));
}
