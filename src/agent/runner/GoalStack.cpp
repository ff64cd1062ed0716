/*
 * Holds the plan of an autonomous run as a tree of goals, kept flat in one table by id, with a
 * root and a cursor. Goals name their parent and their children by id, so bootstrap and push write
 * both sides of the link. push goes down a level, pop closes the cursor's goal and goes up, and
 * backtrack abandons goals on the way to an earlier one. A single goal is changed on a copy and
 * written back through store, which emits goalsChanged. persistedRoot and restore convert to and
 * from the nested saved form.
 */
#include "agent/runner/GoalStack.h"

#include "core/EnumNames.h"
#include "core/UuidText.h"
#include "memory/MemoryTextSanitizer.h"

#include <QSet>

#include <array>

using namespace Qt::StringLiterals;

namespace {

using Status = GoalStack::Goal::Status;
using Outcome = GoalStack::Attempt::Outcome;

// These names go into the saved file through persistedGoal. After a rename, goals saved under the
// old name would come back as pending.
constexpr std::array<EnumName<Status>, 5> kStatusNames{{
    {Status::pending, "pending"},
    {Status::inProgress, "in_progress"},
    {Status::completed, "completed"},
    {Status::failed, "failed"},
    {Status::abandoned, "abandoned"},
}};

// Saved with each attempt as well; a name not found here is restored as failed.
constexpr std::array<EnumName<Outcome>, 3> kOutcomeNames{{
    {Outcome::succeeded, "succeeded"},
    {Outcome::failed, "failed"},
    {Outcome::abandoned, "abandoned"},
}};

QChar statusMark(Status status)
{
    switch (status) {
    case Status::pending: return QChar(0x25CB);
    case Status::inProgress: return QChar(0x25D0);
    case Status::completed: return QChar(0x25CF);
    case Status::failed: return QChar(0x2717);
    case Status::abandoned: return QChar(0x2298);
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new status lacks its mark.
    return QChar(0x25CB);
}

// Sets the link to the parent only; the caller adds the new id to the parent's childIDs. The time
// is passed in so that goals made in one call carry the same one.
GoalStack::Goal newGoal(const QString& description, Status status, std::optional<QUuid> parentID,
                        const QStringList& constraints, const QDateTime& now)
{
    GoalStack::Goal goal;
    goal.id = QUuid::createUuid();
    goal.description = description;
    goal.status = status;
    goal.parentID = parentID;
    goal.constraints = constraints;
    goal.createdAt = now;
    goal.updatedAt = now;
    return goal;
}

// Checks a saved tree before it replaces the live one: every id once, no
// deeper than the limit.
bool collectSavedIDs(const PersistedGoal& goal, int depth, QSet<QUuid>& seen)
{
    // The root is at depth 0, so a tree may have maxDepth levels. A repeated id is refused because
    // the table is keyed by id and the later goal would replace the earlier one. The depth test
    // also bounds the recursion, here and in insertSaved.
    if (depth >= GoalStack::maxDepth || seen.contains(goal.id))
        return false;
    seen.insert(goal.id);
    for (const PersistedGoal& child : goal.children) {
        if (!collectSavedIDs(child, depth + 1, seen))
            return false;
    }
    return true;
}

// Flattens the nested goals into the table, turning the nesting into childIDs. It has no guard
// against repeats or depth, so collectSavedIDs has to accept the tree first.
void insertSaved(const PersistedGoal& saved, QHash<QUuid, GoalStack::Goal>& goals)
{
    GoalStack::Goal goal;
    goal.id = saved.id;
    goal.description = saved.description;
    goal.status = GoalStack::statusFromText(saved.status).value_or(Status::pending);
    goal.parentID = saved.parentID;
    for (const PersistedGoal& child : saved.children)
        goal.childIDs.append(child.id);
    for (const PersistedAttempt& savedAttempt : saved.attempts) {
        GoalStack::Attempt attempt;
        attempt.id = savedAttempt.id;
        attempt.strategy = savedAttempt.strategy;
        attempt.startedAt = savedAttempt.startedAt;
        attempt.endedAt = savedAttempt.endedAt;
        attempt.outcome = GoalStack::outcomeFromText(savedAttempt.outcome).value_or(Outcome::failed);
        attempt.error = savedAttempt.error;
        attempt.lessonLearned = savedAttempt.lessonLearned;
        goal.attempts.append(attempt);
    }
    goal.constraints = saved.constraints;
    goal.result = saved.result;
    goal.errorCount = saved.errorCount;
    goal.createdAt = saved.createdAt;
    goal.updatedAt = saved.updatedAt;
    goals.insert(goal.id, goal);
    for (const PersistedGoal& child : saved.children)
        insertSaved(child, goals);
}

} // namespace

GoalStack::GoalStack(QObject* parent) : QObject(parent) {}

QString GoalStack::statusText(Goal::Status status)
{
    return enumText(kStatusNames, status);
}

std::optional<GoalStack::Goal::Status> GoalStack::statusFromText(QStringView text)
{
    return enumFromText(kStatusNames, text);
}

QString GoalStack::outcomeText(Attempt::Outcome outcome)
{
    return enumText(kOutcomeNames, outcome);
}

std::optional<GoalStack::Attempt::Outcome> GoalStack::outcomeFromText(QStringView text)
{
    return enumFromText(kOutcomeNames, text);
}

QString GoalStack::boundedReason(const QString& reason)
{
    // Control and format characters (escapes, zero-width and direction
    // marks) go first; then one bounded line without credentials.
    QString visible;
    visible.reserve(reason.size());
    for (const QChar c : reason) {
        const QChar::Category category = c.category();
        // Line breaks and tabs are control characters too, so they are tested before the category.
        // They become spaces to keep words apart: "a", a newline and "b" give "a b", while an
        // escape character just disappears.
        if (c == u'\n' || c == u'\t' || c == u'\r')
            visible += u' ';
        else if (category != QChar::Other_Control && category != QChar::Other_Format)
            visible += c;
    }
    return MemoryTextSanitizer::sanitizedEntry(visible);
}

QString GoalStack::shortID(const QUuid& id)
{
    return u"["_s + uuidText(id).left(8) + u"]"_s;
}

// Gives a copy; a change to it reaches the plan only through storeGoal.
std::optional<GoalStack::Goal> GoalStack::goal(const QUuid& id) const
{
    const auto found = m_goals.constFind(id);
    if (found == m_goals.cend())
        return std::nullopt;
    return *found;
}

void GoalStack::setGoals(QHash<QUuid, Goal> goals)
{
    m_goals = std::move(goals);
    emit goalsChanged();
}

// Emits even when the id stays the same, as the setters for the table and the cursor do.
void GoalStack::setRootID(std::optional<QUuid> id)
{
    m_rootID = id;
    emit rootIDChanged();
}

void GoalStack::setCursorID(std::optional<QUuid> id)
{
    m_cursorID = id;
    emit cursorIDChanged();
}

// Adds the goal or replaces the one with the same id. It touches no other goal, so links from a
// parent or children are the caller's work.
void GoalStack::store(const Goal& goal)
{
    m_goals.insert(goal.id, goal);
    emit goalsChanged();
}

void GoalStack::storeGoal(const Goal& goal)
{
    store(goal);
}

// Drops the old plan, then makes one goal for each task, in order, under a root that is already in
// progress. The tasks start as pending, the first one under the cursor too.
GoalStack::Goal GoalStack::bootstrap(const QString& overallGoal, const QStringList& tasks)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    setGoals({});
    setRootID(std::nullopt);
    setCursorID(std::nullopt);
    Goal root = newGoal(overallGoal, Status::inProgress, std::nullopt, {}, now);
    store(root);
    setRootID(root.id);
    QList<QUuid> childIDs;
    for (const QString& task : tasks) {
        const Goal child = newGoal(task, Status::pending, root.id, {}, now);
        store(child);
        childIDs.append(child.id);
    }
    // The children were stored one by one after the root, so the root is taken from the table
    // again and written back with their ids.
    root = m_goals.value(root.id);
    root.childIDs = childIDs;
    store(root);
    // Without tasks the root itself is the goal to work on, so the cursor is never left unset
    // here.
    setCursorID(childIDs.isEmpty() ? root.id : childIDs.first());
    return root;
}

// The path includes the goal itself, so the root gives 0 and its child 1; an id that is not in the
// table gives -1.
int GoalStack::depthOf(const QUuid& id) const
{
    return int(ancestors(id).size()) - 1;
}

// Adds a pending goal under the given parent, or under the cursor when none is given, and moves
// the cursor to it. All refusals come before the first store, so a refused push changes nothing.
std::optional<GoalStack::Goal> GoalStack::push(const std::optional<QUuid>& parentID, const QString& description,
                                               const QStringList& constraints)
{
    const std::optional<QUuid> target = parentID ? parentID : m_cursorID;
    if (!target || !m_goals.contains(*target))
        return std::nullopt;
    // The new goal would be one deeper than its parent, and maxDepth - 1 is the deepest level
    // allowed. This matches collectSavedIDs, which would turn down a deeper tree when it is
    // restored.
    if (depthOf(*target) + 1 >= maxDepth || pushRefusal(description, constraints))
        return std::nullopt;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const Goal child = newGoal(description, Status::pending, *target, constraints, now);
    store(child);
    Goal parent = m_goals.value(*target);
    parent.childIDs.append(child.id);
    // Only a pending parent is moved on; any other status stays as it is.
    if (parent.status == Status::pending)
        parent.status = Status::inProgress;
    parent.updatedAt = now;
    store(parent);
    setCursorID(child.id);
    return child;
}

// Gives the reason as text for the two size limits only. A missing parent or too great a depth is
// refused by push without a text.
std::optional<QString> GoalStack::pushRefusal(const QString& description, const QStringList& constraints) const
{
    if (m_goals.size() >= maxGoals)
        return QStringLiteral("the plan holds at most %1 goals, closed ones included. Go on with the goals it has.")
            .arg(maxGoals);
    qsizetype characters = description.size();
    for (const QString& constraint : constraints)
        characters += constraint.size();
    if (characters > maxGoalCharacters)
        return QStringLiteral("a goal's description and constraints hold at most %1 characters; these have %2.")
            .arg(maxGoalCharacters)
            .arg(characters);
    return std::nullopt;
}

// An unknown id counts as closed, so a child id without a goal cannot keep its parent open in pop.
bool GoalStack::isClosed(const QUuid& id) const
{
    const auto found = m_goals.constFind(id);
    if (found == m_goals.cend())
        return true;
    return found->status == Status::completed || found->status == Status::failed
        || found->status == Status::abandoned;
}

// Gives the cursor's goal the status and moves the cursor to its parent, which is returned as it
// then stands. At the root, or when the parent is not in the table, the cursor stays and the goal
// itself is returned. A call without a result keeps the earlier one.
std::optional<GoalStack::Goal> GoalStack::pop(Goal::Status status, const std::optional<QString>& result)
{
    if (!m_cursorID || !m_goals.contains(*m_cursorID))
        return std::nullopt;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Goal current = m_goals.value(*m_cursorID);
    current.status = status;
    if (result)
        current.result = result;
    current.updatedAt = now;
    store(current);
    if (!current.parentID || !m_goals.contains(*current.parentID))
        return current;
    Goal parent = m_goals.value(*current.parentID);
    bool allClosed = true;
    bool anyFailed = false;
    // The popped goal is already stored, so its new status counts here. Children that are
    // completed and failed make the parent failed; completed and abandoned make it completed; one
    // still pending leaves the parent's status alone.
    for (const QUuid& childID : parent.childIDs) {
        allClosed = allClosed && isClosed(childID);
        const auto child = m_goals.constFind(childID);
        anyFailed = anyFailed || (child != m_goals.cend() && child->status == Status::failed);
    }
    // Closes one level only. The grandparent is looked at when the parent is popped in its turn.
    if (allClosed) {
        parent.status = anyFailed ? Status::failed : Status::completed;
        parent.updatedAt = now;
        store(parent);
    }
    setCursorID(parent.id);
    return m_goals.value(parent.id);
}

// Takes the work back to an earlier goal. With the cursor on C in the path A, B, C and A as the
// target, C and B become abandoned and A is in progress again, with the cursor on it. When the
// target is the cursor's own goal, nothing is abandoned.
std::optional<GoalStack::Goal> GoalStack::backtrack(const QUuid& targetID, const QString& reason)
{
    if (!m_cursorID || !m_goals.contains(targetID))
        return std::nullopt;
    // The path holds copies, so the stores in the loop do not disturb the walk.
    const QList<Goal> path = ancestors(m_cursorID);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const Goal& onPath : path) {
        if (onPath.id == targetID)
            break;
        Goal abandoned = onPath;
        abandoned.status = Status::abandoned;
        Attempt attempt;
        attempt.id = QUuid::createUuid();
        // The abandoned work is recorded as an attempt of its own after the earlier ones, taking
        // over strategy and start from the last. A goal never attempted gets "default" and its
        // creation time.
        attempt.strategy = abandoned.attempts.isEmpty() ? u"default"_s : abandoned.attempts.last().strategy;
        attempt.startedAt = abandoned.attempts.isEmpty() ? abandoned.createdAt : abandoned.attempts.last().startedAt;
        attempt.endedAt = now;
        attempt.outcome = Attempt::Outcome::abandoned;
        attempt.error = boundedReason(reason);
        abandoned.attempts.append(attempt);
        abandoned.updatedAt = now;
        store(abandoned);
    }
    Goal target = m_goals.value(targetID);
    target.status = Status::inProgress;
    target.updatedAt = now;
    store(target);
    setCursorID(target.id);
    return target;
}

// The path from the goal itself up to the root, nearest first. It ends at an id that is not in the
// table, and the visited set ends it if parent links form a loop.
QList<GoalStack::Goal> GoalStack::ancestors(const std::optional<QUuid>& id) const
{
    QList<Goal> path;
    QSet<QUuid> visited;
    std::optional<QUuid> next = id;
    while (next && !visited.contains(*next)) {
        const auto found = m_goals.constFind(*next);
        if (found == m_goals.cend())
            break;
        visited.insert(*next);
        path.append(*found);
        next = found->parentID;
    }
    return path;
}

// Lists the goal before its descendants, each goal once. Ids without a goal are skipped, and an
// unknown starting id gives an empty list.
QList<GoalStack::Goal> GoalStack::subtree(const QUuid& id) const
{
    QList<Goal> list;
    QSet<QUuid> visited;
    // Depth first with an explicit stack: children pushed in reverse.
    QList<std::pair<QUuid, int>> pending{{id, 0}};
    while (!pending.isEmpty()) {
        const auto [nextID, depth] = pending.takeLast();
        const auto found = m_goals.constFind(nextID);
        if (found == m_goals.cend() || visited.contains(nextID) || depth > maxDepth)
            continue;
        visited.insert(nextID);
        list.append(*found);
        // The last entry is taken first: children A and B are pushed as B, A, so A and everything
        // below it are listed before B.
        for (qsizetype i = found->childIDs.size() - 1; i >= 0; --i)
            pending.append({found->childIDs[i], depth + 1});
    }
    return list;
}

// Climbs from the goal and returns the nearest ancestor that has another pending child, not that
// child. For a goal X under P with a pending sibling Y, the result is P.
std::optional<GoalStack::Goal> GoalStack::nextPendingGoal(const QUuid& id) const
{
    std::optional<QUuid> current = id;
    std::optional<QUuid> previous;
    QSet<QUuid> visited;
    while (current && !visited.contains(*current)) {
        const auto found = m_goals.constFind(*current);
        if (found == m_goals.cend())
            return std::nullopt;
        visited.insert(*current);
        // Empty on the first round, so the starting goal's own children are not considered. Later
        // it names the branch just climbed out of, which is passed over.
        if (previous) {
            for (const QUuid& childID : found->childIDs) {
                if (childID == *previous)
                    continue;
                const auto child = m_goals.constFind(childID);
                if (child != m_goals.cend() && child->status == Status::pending)
                    return *found;
            }
        }
        previous = current;
        current = found->parentID;
    }
    return std::nullopt;
}

// Like setStatus and setResult, it edits a copy and stores it, so the update time moves and
// goalsChanged is emitted. An unknown id does nothing and emits nothing.
void GoalStack::incrementErrorCount(const QUuid& id)
{
    auto found = m_goals.constFind(id);
    if (found == m_goals.cend())
        return;
    Goal goal = *found;
    ++goal.errorCount;
    goal.updatedAt = QDateTime::currentDateTimeUtc();
    store(goal);
}

// Changes this goal alone: unlike pop, it neither closes a parent nor moves the cursor.
void GoalStack::setStatus(const QUuid& id, Goal::Status status)
{
    auto found = m_goals.constFind(id);
    if (found == m_goals.cend())
        return;
    Goal goal = *found;
    goal.status = status;
    goal.updatedAt = QDateTime::currentDateTimeUtc();
    store(goal);
}

void GoalStack::setResult(const QUuid& id, const QString& result)
{
    auto found = m_goals.constFind(id);
    if (found == m_goals.cend())
        return;
    Goal goal = *found;
    goal.result = result;
    goal.updatedAt = QDateTime::currentDateTimeUtc();
    store(goal);
}

// An unknown id is ignored, which keeps the cursor on the goal it had.
void GoalStack::moveCursor(const QUuid& id)
{
    if (m_goals.contains(id))
        setCursorID(id);
}

QString GoalStack::render() const
{
    if (!m_rootID || !m_goals.contains(*m_rootID))
        return u"(no active plan)"_s;
    QStringList lines;
    // Each goal once: a table built by hand could list a goal under two
    // parents.
    QSet<QUuid> shown;
    QList<std::pair<QUuid, int>> pending{{*m_rootID, 0}};
    while (!pending.isEmpty()) {
        const auto [id, depth] = pending.takeLast();
        const auto found = m_goals.constFind(id);
        if (found == m_goals.cend() || shown.contains(id) || depth > maxDepth)
            continue;
        shown.insert(id);
        renderLines(*found, depth, lines);
        for (qsizetype i = found->childIDs.size() - 1; i >= 0; --i)
            pending.append({found->childIDs[i], depth + 1});
    }
    return lines.join(u'\n');
}

// Two spaces for each level, the cursor mark, the status mark, the text and the short id. A goal
// at depth 1 with the cursor, 2 errors and 3 attempts ends in "(2 err) (×3)" and begins with two
// spaces and "> ".
void GoalStack::renderLines(const Goal& goal, int depth, QStringList& lines) const
{
    QString line = u"  "_s.repeated(depth);
    line += (m_cursorID && *m_cursorID == goal.id) ? u"> "_s : u"  "_s;
    line += statusMark(goal.status);
    line += u' ' + goal.description + u' ' + shortID(goal.id);
    if (goal.errorCount > 0)
        line += u" (%1 err)"_s.arg(goal.errorCount);
    // A single attempt is not shown; the count appears from the second one on.
    if (goal.attempts.size() > 1)
        line += u" ("_s + QChar(0x00D7) + QString::number(goal.attempts.size()) + u")"_s;
    lines.append(line);
}

// An unset root and a root id without a goal both give nothing.
std::optional<PersistedGoal> GoalStack::persistedRoot() const
{
    const auto root = m_rootID ? m_goals.constFind(*m_rootID) : m_goals.cend();
    if (root == m_goals.cend())
        return std::nullopt;
    return persistedGoal(*root, 0);
}

PersistedGoal GoalStack::persistedGoal(const Goal& goal, int depth) const
{
    PersistedGoal saved;
    saved.id = goal.id;
    saved.description = goal.description;
    saved.status = statusText(goal.status);
    saved.parentID = goal.parentID;
    // Past the depth limit (only a hand-built table gets there) children are
    // left out rather than recursed into.
    if (depth + 1 < maxDepth) {
        for (const QUuid& childID : goal.childIDs) {
            const auto child = m_goals.constFind(childID);
            // A child id without a goal is dropped from the saved form, and a goal that lists
            // itself is not entered again.
            if (child != m_goals.cend() && child->id != goal.id)
                saved.children.append(persistedGoal(*child, depth + 1));
        }
    }
    for (const Attempt& attempt : goal.attempts) {
        saved.attempts.append(PersistedAttempt{attempt.id, attempt.strategy, attempt.startedAt, attempt.endedAt,
                                               outcomeText(attempt.outcome), attempt.error, attempt.lessonLearned});
    }
    saved.constraints = goal.constraints;
    saved.result = goal.result;
    saved.errorCount = goal.errorCount;
    saved.createdAt = goal.createdAt;
    saved.updatedAt = goal.updatedAt;
    return saved;
}

// Builds and checks the new table aside; when it refuses a tree, the live plan is untouched and no
// signal is emitted.
bool GoalStack::restore(const PersistedGoal& root, const std::optional<QUuid>& cursorID)
{
    QSet<QUuid> seen;
    if (!collectSavedIDs(root, 0, seen))
        return false;
    QHash<QUuid, Goal> goals;
    insertSaved(root, goals);
    // Saved parent ids are kept as written; a loop among them is refused.
    for (const Goal& goal : std::as_const(goals)) {
        // Parent ids are saved apart from the nesting, so they can disagree with it: A naming B as
        // parent and B naming A would be a loop. Each goal's chain is followed until it leaves the
        // table or meets an id twice.
        QSet<QUuid> visited;
        std::optional<QUuid> next = goal.id;
        while (next && goals.contains(*next)) {
            if (visited.contains(*next))
                return false;
            visited.insert(*next);
            next = goals.value(*next).parentID;
        }
    }
    // Emptied first, because each setter emits at once. A listener that calls render before the
    // new root is set gets "(no active plan)", not the old root or cursor over the new table.
    setGoals({});
    setRootID(std::nullopt);
    setCursorID(std::nullopt);
    setGoals(std::move(goals));
    setRootID(root.id);
    // The cursor is set last, when the table it is looked up in is in place. A missing or unknown
    // saved cursor becomes the root.
    setCursorID(cursorID && m_goals.contains(*cursorID) ? *cursorID : root.id);
    return true;
}
