#pragma once

#include "agent/runner/PersistedGoal.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// The goal tree of an autonomous run: a root goal for the request, one
// child per task, sub-goals the model pushes, a cursor on the goal being
// worked on, and a record of every attempt given up. The loop and the goal
// tools share one tree; the progress panel draws it. Main thread only.
class GoalStack : public QObject {
    Q_OBJECT

public:
    struct Attempt {
        enum class Outcome { succeeded, failed, abandoned };

        QUuid id;
        QString strategy;
        QDateTime startedAt;
        std::optional<QDateTime> endedAt;
        Outcome outcome = Outcome::failed;
        std::optional<QString> error;
        std::optional<QString> lessonLearned;

        bool operator==(const Attempt&) const = default;
    };

    struct Goal {
        enum class Status { pending, inProgress, completed, failed, abandoned };

        QUuid id;
        QString description;
        Status status = Status::pending;
        std::optional<QUuid> parentID;
        QList<QUuid> childIDs;
        QList<Attempt> attempts;
        QStringList constraints;
        std::optional<QString> result;
        qint64 errorCount = 0;
        QDateTime createdAt;
        QDateTime updatedAt;

        bool operator==(const Goal&) const = default;
    };

    // A push that would nest deeper than this is refused, so every walk
    // over the tree stays shallow.
    static constexpr int maxDepth = PersistedGoal::maxDepth;
    // Closed goals stay in the tree, and guest root can push and pop for a
    // block without end: past so many goals, or a description and
    // constraints longer than so many characters, a push is refused.
    static constexpr int maxGoals = 500;
    static constexpr qsizetype maxGoalCharacters = 4000;

    explicit GoalStack(QObject* parent = nullptr);

    const QHash<QUuid, Goal>& goals() const { return m_goals; }
    const std::optional<QUuid>& rootID() const { return m_rootID; }
    const std::optional<QUuid>& cursorID() const { return m_cursorID; }
    std::optional<Goal> goal(const QUuid& id) const;

    // Replaces the whole tree with a root for the overall goal and one
    // pending child per task, in order; the cursor goes to the first task.
    Goal bootstrap(const QString& overallGoal, const QStringList& tasks);
    // A pending sub-goal under the parent (the cursor when none is given);
    // the cursor moves to it. Nothing when there is no such parent, the
    // tree would grow deeper than maxDepth, or pushRefusal refuses it.
    std::optional<Goal> push(const std::optional<QUuid>& parentID, const QString& description,
                             const QStringList& constraints);
    // Why a push of this text is refused (the tree is full, the text too
    // long); nothing when it may go in.
    std::optional<QString> pushRefusal(const QString& description, const QStringList& constraints) const;
    // Closes the cursor goal with the status; once all its siblings are
    // closed its parent closes too. The cursor moves to the parent.
    std::optional<Goal> pop(Goal::Status status, const std::optional<QString>& result);
    // Abandons every goal from the cursor up to the target (each gets an
    // abandoned attempt carrying the reason); the target is in progress
    // again and holds the cursor.
    std::optional<Goal> backtrack(const QUuid& targetID, const QString& reason);

    // The goal and its ancestors, nearest first; ends on a loop of parent
    // links.
    QList<Goal> ancestors(const std::optional<QUuid>& id) const;
    // The goal and its descendants, depth first, parents before children.
    QList<Goal> subtree(const QUuid& id) const;
    // The nearest ancestor that still has another pending child.
    std::optional<Goal> nextPendingGoal(const QUuid& id) const;
    bool isClosed(const QUuid& id) const;

    void incrementErrorCount(const QUuid& id);
    void setStatus(const QUuid& id, Goal::Status status);
    void setResult(const QUuid& id, const QString& result);
    void moveCursor(const QUuid& id);
    // Stores a goal as given (the loop's stop abandons open goals this way).
    void storeGoal(const Goal& goal);

    // One line per goal for the model, "(no active plan)" without a tree.
    QString render() const;
    std::optional<PersistedGoal> persistedRoot() const;
    // Replaces the tree with a saved one. A saved tree that repeats an id,
    // whose parent links loop or that nests deeper than maxDepth is refused:
    // false, and the tree is left as it was.
    bool restore(const PersistedGoal& root, const std::optional<QUuid>& cursorID);

    // A backtrack reason as it may enter the tree, the lessons file and later
    // prompts: one bounded line without control characters or credentials.
    // Reasons can be the model's own words.
    static QString boundedReason(const QString& reason);
    // "[1A2B3C4D]": the first group of the id in upper case.
    static QString shortID(const QUuid& id);
    static QString statusText(Goal::Status status);
    static std::optional<Goal::Status> statusFromText(QStringView text);
    static QString outcomeText(Attempt::Outcome outcome);
    static std::optional<Attempt::Outcome> outcomeFromText(QStringView text);

signals:
    void goalsChanged();
    void rootIDChanged();
    void cursorIDChanged();

private:
    void setGoals(QHash<QUuid, Goal> goals);
    void setRootID(std::optional<QUuid> id);
    void setCursorID(std::optional<QUuid> id);
    void store(const Goal& goal);
    int depthOf(const QUuid& id) const;
    void renderLines(const Goal& goal, int depth, QStringList& lines) const;
    PersistedGoal persistedGoal(const Goal& goal, int depth) const;

    QHash<QUuid, Goal> m_goals;
    std::optional<QUuid> m_rootID;
    std::optional<QUuid> m_cursorID;
};
