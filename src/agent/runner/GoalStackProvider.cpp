/*
 * Turns the model's four goal tool calls into changes on the shared goal tree and answers each
 * with a short text. A call enters through execute, which moves to the main thread, picks the
 * handler by tool name and wraps its outcome as a success or a permanent error. The handlers check
 * their arguments before they ask the tree to change, so a rejected argument leaves the tree as it
 * was. The tree's cursor is the unspoken subject of each change: a push opens a goal under it, a
 * pop closes it, and a backtrack climbs from it to an ancestor.
 */
#include "agent/runner/GoalStackProvider.h"

#include "agent/runner/GoalStack.h"
#include "core/UuidText.h"
#include "memory/BacktrackLessonsStore.h"

#include <QCoreApplication>
#include <QCoroThread>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// The definitions, the labels and the dispatch in execute all compare or publish these same
// constants, so a renamed tool stays in step across them.
const QString kGoalPush = u"goal_push"_s;
const QString kGoalPop = u"goal_pop"_s;
const QString kGoalBacktrack = u"goal_backtrack"_s;
const QString kGoalStatus = u"goal_status"_s;

// Takes more words than the three the schema offers, in any letter case: "Done" gives completed
// and "SKIP" gives abandoned. Pending and inProgress cannot come out of here, so a pop cannot ask
// for a goal to stay open. Any other word gives nothing, which pop reports as an error.
std::optional<GoalStack::Goal::Status> popStatus(const QString& outcome)
{
    static const QStringList completed{u"completed"_s, u"done"_s, u"complete"_s, u"success"_s, u"succeeded"_s};
    static const QStringList failed{u"failed"_s, u"fail"_s, u"error"_s};
    static const QStringList abandoned{u"abandoned"_s, u"abandon"_s, u"skipped"_s, u"skip"_s};
    const QString lower = outcome.toLower();
    if (completed.contains(lower))
        return GoalStack::Goal::Status::completed;
    if (failed.contains(lower))
        return GoalStack::Goal::Status::failed;
    if (abandoned.contains(lower))
        return GoalStack::Goal::Status::abandoned;
    return std::nullopt;
}

QString onGoal(const QString& prefix, const GoalStack::Goal& goal)
{
    // The eight characters are the start of the same id text that backtrack matches against, so
    // the model can hand them back as to_id. They must not become fewer than kMinimumIDPrefix.
    return prefix + goal.description + u" ["_s + uuidText(goal.id).left(8) + u"]"_s;
}

} // namespace

// The tree is shared with its other users and is used without a null check, so it must be given.
// The lessons store is merely watched: it may be null, or be destroyed before this provider.
GoalStackProvider::GoalStackProvider(std::shared_ptr<GoalStack> stack, QPointer<BacktrackLessonsStore> lessonsStore)
    : m_stack(std::move(stack)), m_lessonsStore(std::move(lessonsStore))
{
}

QStringList GoalStackProvider::providedToolNames() const
{
    return {kGoalPush, kGoalPop, kGoalBacktrack, kGoalStatus};
}

QList<QJsonObject> GoalStackProvider::toolDefinitions(ToolDefinitionFormat format) const
{
    // The names listed after each set of properties are those whose absence the handlers reject. A
    // change to one side needs the same change on the other.
    const auto text = [](const QString& description) { return schemaProperty(u"string"_s, description); };
    QJsonObject constraints = schemaProperty(
        u"array"_s,
        u"Optional invariants this sub-goal must respect (e.g. 'do not modify shared state'). Surface in the tree "
        "view alongside the goal."_s);
    // Push keeps string elements and drops the rest, so the schema tells the model the element
    // type.
    constraints.insert("items"_L1, QJsonObject{{"type"_L1, u"string"_s}});
    return {
        toolDefinition(format, kGoalPush,
                       u"Open a new sub-goal under the current cursor. Use when a leaf goal is too coarse and you want "
                       "to decompose it before attempting any work. The cursor automatically moves onto the new "
                       "sub-goal."_s,
                       objectSchema(QJsonObject{{u"description"_s,
                                                 text(u"Short description of the new sub-goal. The model should write "
                                                      "this as an imperative — 'Inspect the parser before splitting "
                                                      "it', not 'inspecting the parser'."_s)},
                                                {u"constraints"_s, constraints}},
                                    {u"description"_s})),
        toolDefinition(format, kGoalPop,
                       u"Close the current sub-goal with an outcome (completed/failed/abandoned). The cursor returns "
                       "to the parent. The parent auto-promotes to completed only when every sibling is terminal."_s,
                       objectSchema(QJsonObject{{u"outcome"_s, text(u"How this sub-goal ended. Must be one of: "
                                                                    "completed, failed, abandoned."_s)},
                                                {u"result"_s, text(u"Optional 1-2 sentence summary of what the "
                                                                   "sub-goal produced. Stored on the goal node and "
                                                                   "visible in the tree view."_s)}},
                                    {u"outcome"_s})),
        toolDefinition(format, kGoalBacktrack,
                       u"Abandon the current subtree and pivot to an ancestor goal. Records a lesson so future runs "
                       "can avoid the same dead end. Use when the approach you've been pursuing has hit a wall and "
                       "you want to try a different branch."_s,
                       objectSchema(QJsonObject{{u"to_id"_s, text(u"8-character or full UUID prefix of an ancestor "
                                                                  "goal (read from `goal_status`). The current subtree "
                                                                  "up to this ancestor is marked abandoned."_s)},
                                                {u"reason"_s, text(u"Why this approach didn't work. Recorded as a "
                                                                   "lesson in lessons.md so future runs can avoid the "
                                                                   "same dead end."_s)}},
                                    {u"to_id"_s, u"reason"_s})),
        toolDefinition(format, kGoalStatus,
                       u"Read-only: return the current goal tree as indented markdown, with status icons, error "
                       "counts, and a `>` cursor marker. Use this whenever you've lost your bearings or before "
                       "deciding to push/pop/backtrack."_s,
                       objectSchema(QJsonObject())),
    };
}

// Reads the arguments without validating them: a missing description or outcome shows as "?", and
// an outcome appears in the model's own word, such as "Pop sub-goal (done)", not as the status it
// maps to.
QString GoalStackProvider::displayLabel(const ToolCall& call) const
{
    if (call.name == kGoalPush)
        return u"Push sub-goal: "_s + textMember(call.arguments, u"description"_s).value_or(u"?"_s);
    if (call.name == kGoalPop)
        return u"Pop sub-goal ("_s + textMember(call.arguments, u"outcome"_s).value_or(u"?"_s) + u")"_s;
    if (call.name == kGoalBacktrack)
        return u"Backtrack to ancestor goal"_s;
    if (call.name == kGoalStatus)
        return u"Read goal tree"_s;
    return call.name;
}

QCoro::Task<AgentToolOutput> GoalStackProvider::execute(AgentToolInput input, CancelToken cancel)
{
    Q_UNUSED(cancel)
    // The tree belongs to the main thread.
    QThread* mainThread = QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr;
    // Awaiting the move resumes this coroutine on the main thread. From there to the end nothing
    // suspends, so no other main-thread work can slip in between a handler's checks and its change
    // to the tree. Without an application object there is no thread to move to and the call runs
    // where it is.
    if (mainThread && QThread::currentThread() != mainThread)
        co_await QCoro::moveToThread(mainThread);
    // Started after the move, so the time spent waiting for the main thread is not part of the
    // measured duration.
    QElapsedTimer started;
    started.start();

    Outcome outcome;
    if (input.toolName == kGoalPush)
        outcome = push(input.parameters);
    else if (input.toolName == kGoalPop)
        outcome = pop(input.parameters);
    else if (input.toolName == kGoalBacktrack)
        outcome = backtrack(input.parameters);
    else if (input.toolName == kGoalStatus)
        outcome = Outcome{true, m_stack->render()};
    else
        outcome = Outcome{false, u"Unknown tool: "_s + input.toolName};

    // An unknown tool name leaves by this path too, with the same kind of error as a handler's
    // refusal.
    if (!outcome.success)
        co_return AgentToolOutput::failed(AgentToolError::permanent(outcome.text), started, toolVersion());
    co_return AgentToolOutput::succeeded(ToolOutputData::text(outcome.text), started, toolVersion());
}

GoalStackProvider::Outcome GoalStackProvider::push(const ToolValueObject& parameters)
{
    const QString description = textMember(parameters, u"description"_s).value_or(QString());
    if (description.isEmpty())
        return {false, u"goal_push requires non-empty 'description'"_s};
    QStringList constraints;
    const auto given = parameters.constFind(u"constraints"_s);
    // Constraints are optional, so a value that is not an array counts as none instead of failing
    // the call, and in an array like ["a", 3, "b"] just "a" and "b" are kept.
    if (given != parameters.cend() && given->kind() == ToolValue::Kind::array) {
        for (const ToolValue& element : given->arrayPayload()) {
            if (element.kind() == ToolValue::Kind::string)
                constraints.append(element.stringPayload());
        }
    }
    // Asked separately because push itself answers each refusal with the same empty result; this
    // way the model learns whether the tree is full or its text too long.
    if (const std::optional<QString> refusal = m_stack->pushRefusal(description, constraints))
        return {false, u"goal_push refused: "_s + *refusal};
    // No parent is named, so the new goal goes under the cursor, which then moves onto it.
    const std::optional<GoalStack::Goal> goal = m_stack->push(std::nullopt, description, constraints);
    if (!goal)
        return {false, u"No active plan — bootstrap the goal stack before calling goal_push"_s};
    // The ancestors start with the new goal itself and end at the root. Reversed, a goal C under B
    // under A reads "A > B > C".
    QList<GoalStack::Goal> path = m_stack->ancestors(goal->id);
    std::reverse(path.begin(), path.end());
    QStringList descriptions;
    for (const GoalStack::Goal& step : path)
        descriptions.append(step.description);
    return {true, u"goal_id="_s + uuidText(goal->id) + u"\npath="_s + descriptions.join(u" > "_s)};
}

GoalStackProvider::Outcome GoalStackProvider::pop(const ToolValueObject& parameters)
{
    // A missing outcome becomes an empty text, which matches no known word and so gets the same
    // error as a wrong one.
    const std::optional<GoalStack::Goal::Status> status =
        popStatus(textMember(parameters, u"outcome"_s).value_or(QString()));
    if (!status)
        return {false, u"goal_pop 'outcome' must be one of: completed, failed, abandoned"_s};
    // What comes back is the goal the cursor has moved to, not the one just closed, and the answer
    // names it so the model knows where it stands.
    const std::optional<GoalStack::Goal> cursor = m_stack->pop(*status, textMember(parameters, u"result"_s));
    if (!cursor)
        return {false, u"No active goal — nothing to pop"_s};
    return {true, onGoal(u"popped, cursor now on: "_s, *cursor)};
}

GoalStackProvider::Outcome GoalStackProvider::backtrack(const ToolValueObject& parameters)
{
    const QString toID = textMember(parameters, u"to_id"_s).value_or(QString());
    if (toID.isEmpty())
        return {false, u"goal_backtrack requires 'to_id'"_s};
    const QString reason = textMember(parameters, u"reason"_s).value_or(QString());
    if (reason.isEmpty())
        return {false, u"goal_backtrack requires non-empty 'reason'"_s};
    if (!m_stack->cursorID())
        return {false, u"No active cursor — backtrack requires a live goal"_s};
    // A short prefix could name the wrong goal: at least the 8 characters
    // goal_status shows, and only one goal on the path may begin with it.
    if (toID.size() < kMinimumIDPrefix) {
        return {false, u"to_id '"_s + toID + u"' is too short — give at least the 8 characters goal_status shows"_s};
    }
    // Both sides are lowered because goal_status shows ids in upper case: "1A2B3C4D" must find an
    // id text beginning "1a2b3c4d".
    const QString prefix = toID.toLower();
    QList<GoalStack::Goal> matches;
    // Searching the cursor's own path, not the whole tree, keeps a sibling or a goal in another
    // branch from being chosen, even when its id is given in full.
    for (const GoalStack::Goal& goal : m_stack->ancestors(m_stack->cursorID())) {
        if (uuidText(goal.id).toLower().startsWith(prefix))
            matches.append(goal);
    }
    if (matches.isEmpty()) {
        return {false, u"to_id '"_s + toID
                           + u"' is not an ancestor of the current cursor — call goal_status to see valid ancestor ids"_s};
    }
    if (matches.size() > 1) {
        return {false, u"to_id '"_s + toID
                           + u"' matches more than one goal on the cursor's path — give more of the goal's id"_s};
    }
    // The path begins with the cursor, so its own id can be the single match and has to be turned
    // away here. Reading the first match and the cursor is valid because both were checked above.
    if (matches.constFirst().id == *m_stack->cursorID())
        return {false, u"to_id is the current cursor — backtrack requires an ancestor, not self"_s};

    // Cleaned once and used twice, so the abandoned attempts in the tree and the recorded lesson
    // carry the same bounded text.
    const QString cleaned = GoalStack::boundedReason(reason);
    const std::optional<GoalStack::Goal> target = m_stack->backtrack(matches.constFirst().id, cleaned);
    if (!target)
        return {false, u"Backtrack failed"_s};
    // Comes after the tree has accepted the backtrack, so a failed one leaves no lesson. If the
    // store is gone the backtrack still succeeds, without a lesson.
    if (m_lessonsStore)
        m_lessonsStore->recordLesson(u"backtrack"_s, cleaned);
    return {true, onGoal(u"backtracked, cursor now on: "_s, *target)};
}
