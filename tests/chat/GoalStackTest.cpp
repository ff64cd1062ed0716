#include "agent/runner/GoalStack.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

#include "TestRegistry.h"

#include <QJsonDocument>
#include <QTimeZone>

using namespace Qt::StringLiterals;

namespace {

using Status = GoalStack::Goal::Status;

// Root "Ship" with tasks A, B, C; A has a sub-goal A1 with a sub-goal A2,
// where the cursor ends.
struct DeepTree {
    GoalStack stack;
    QUuid root, a, b, c, a1, a2;

    DeepTree()
    {
        root = stack.bootstrap(u"Ship"_s, {u"A"_s, u"B"_s, u"C"_s}).id;
        const QList<QUuid> tasks = stack.goal(root)->childIDs;
        a = tasks[0];
        b = tasks[1];
        c = tasks[2];
        a1 = stack.push(std::nullopt, u"A1"_s, {u"keep the API"_s})->id;
        a2 = stack.push(std::nullopt, u"A2"_s, {})->id;
    }
};

// A saved chain of `levels` goals, each nested in the one before.
PersistedGoal savedChain(int levels)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    PersistedGoal goal{QUuid::createUuid(), u"leaf"_s, u"pending"_s, {}, {}, {}, {}, {}, 0, now, now};
    for (int level = 1; level < levels; ++level) {
        PersistedGoal parent{QUuid::createUuid(), u"level"_s, u"in_progress"_s, {}, {goal}, {}, {}, {}, 0, now, now};
        parent.children[0].parentID = parent.id;
        goal = parent;
    }
    return goal;
}

} // namespace

// The goal tree the loop and the goal tools share, its text for the model
// and its saved form.
class GoalStackTest : public QObject {
    Q_OBJECT

private slots:
    void bootstrapAndPushBuildTheTreeInOrder()
    {
        DeepTree tree;
        GoalStack& stack = tree.stack;
        QCOMPARE(stack.rootID(), tree.root);
        QCOMPARE(stack.cursorID(), tree.a2);
        QCOMPARE(stack.goal(tree.root)->status, Status::inProgress);
        QCOMPARE(stack.goal(tree.a)->status, Status::inProgress);  // pending parent of a push
        QCOMPARE(stack.goal(tree.a1)->constraints, QStringList{u"keep the API"_s});
        QCOMPARE(stack.goal(tree.a1)->childIDs, QList<QUuid>{tree.a2});
        QCOMPARE(stack.ancestors(tree.a2).size(), 4);
        QCOMPARE(stack.subtree(tree.root).size(), 6);
        QVERIFY(!stack.push(QUuid::createUuid(), u"nowhere"_s, {}));

        // A second bootstrap replaces everything.
        const QUuid again = stack.bootstrap(u"Other"_s, {}).id;
        QCOMPARE(stack.goals().size(), 1);
        QCOMPARE(stack.cursorID(), again);
        QVERIFY(again != tree.root);
    }

    // Popping the last open child closes the parent, failed when any child
    // failed; the grandparent is never closed by it.
    void popClosesTheParentOnceEveryChildIsClosed_data()
    {
        QTest::addColumn<int>("siblingStatus");
        QTest::addColumn<int>("poppedStatus");
        QTest::addColumn<int>("parentStatus");
        QTest::newRow("sibling open") << int(Status::pending) << int(Status::completed) << int(Status::inProgress);
        QTest::newRow("all completed") << int(Status::completed) << int(Status::completed) << int(Status::completed);
        QTest::newRow("sibling abandoned") << int(Status::abandoned) << int(Status::completed)
                                           << int(Status::completed);
        QTest::newRow("one failed") << int(Status::completed) << int(Status::failed) << int(Status::failed);
    }

    void popClosesTheParentOnceEveryChildIsClosed()
    {
        QFETCH(int, siblingStatus);
        QFETCH(int, poppedStatus);
        QFETCH(int, parentStatus);
        DeepTree tree;
        GoalStack& stack = tree.stack;
        stack.pop(Status::completed, u"done"_s);  // A2: A1 closes
        QCOMPARE(stack.goal(tree.a1)->status, Status::completed);
        const QUuid sibling = stack.push(tree.a1, u"A1b"_s, {})->id;
        stack.setStatus(sibling, Status(siblingStatus));
        stack.moveCursor(tree.a2);
        stack.setStatus(tree.a1, Status::inProgress);
        const std::optional<GoalStack::Goal> parent = stack.pop(Status(poppedStatus), std::nullopt);
        QCOMPARE(parent->id, tree.a1);
        QCOMPARE(stack.cursorID(), tree.a1);
        QCOMPARE(stack.goal(tree.a2)->result, u"done"_s);  // no new result keeps the old one
        QCOMPARE(stack.goal(tree.a1)->status, Status(parentStatus));
        QCOMPARE(stack.goal(tree.a)->status, Status::inProgress);
    }

    void backtrackAbandonsThePathUpToTheTarget()
    {
        DeepTree tree;
        GoalStack& stack = tree.stack;
        const GoalStack::Goal a2 = *stack.goal(tree.a2);
        QCOMPARE(stack.backtrack(tree.a, u"dead end"_s)->id, tree.a);
        QCOMPARE(stack.cursorID(), tree.a);
        QCOMPARE(stack.goal(tree.a)->status, Status::inProgress);
        for (const QUuid& id : {tree.a2, tree.a1}) {
            const GoalStack::Goal goal = *stack.goal(id);
            QCOMPARE(goal.status, Status::abandoned);
            QCOMPARE(goal.attempts.size(), 1);
            QCOMPARE(goal.attempts[0].strategy, u"default"_s);
            QCOMPARE(goal.attempts[0].outcome, GoalStack::Attempt::Outcome::abandoned);
            QCOMPARE(goal.attempts[0].error, u"dead end"_s);
        }
        QCOMPARE(stack.goal(tree.a2)->attempts[0].startedAt, a2.createdAt);
        QCOMPARE(stack.goal(tree.b)->status, Status::pending);

        // Again from A2: a second attempt repeating the first one's start.
        stack.moveCursor(tree.a2);
        stack.backtrack(tree.a1, u"still stuck"_s);
        QCOMPARE(stack.goal(tree.a2)->attempts.size(), 2);
        QCOMPARE(stack.goal(tree.a2)->attempts[1].startedAt, a2.createdAt);
        QCOMPARE(stack.goal(tree.a1)->attempts.size(), 1);
        QVERIFY(!stack.backtrack(QUuid::createUuid(), u"x"_s));
    }

    void nextPendingGoalLooksBesideTheFailingBranch()
    {
        DeepTree tree;
        GoalStack& stack = tree.stack;
        QCOMPARE(stack.nextPendingGoal(tree.a2)->id, tree.root);  // B and C pending
        stack.setStatus(tree.b, Status::completed);
        stack.setStatus(tree.c, Status::failed);
        QVERIFY(!stack.nextPendingGoal(tree.a2));
        QVERIFY(!stack.nextPendingGoal(tree.root));
    }

    void renderDrawsOneLinePerGoal()
    {
        GoalStack stack;
        QCOMPARE(stack.render(), u"(no active plan)"_s);
        QVERIFY(!stack.persistedRoot());
        const GoalStack::Goal root = stack.bootstrap(u"Ship"_s, {u"Build"_s, u"Test"_s});
        const QUuid build = root.childIDs[0];
        const QUuid test = root.childIDs[1];
        stack.incrementErrorCount(test);
        stack.incrementErrorCount(test);
        for (int i = 0; i < 3; ++i) {
            stack.moveCursor(test);
            stack.backtrack(root.id, u"retry"_s);
        }
        stack.moveCursor(build);
        const QString expected = u"  \u25D0 Ship "_s + GoalStack::shortID(root.id) + u"\n"_s + u"  > \u25CB Build "_s
            + GoalStack::shortID(build) + u"\n"_s + u"    \u2298 Test "_s + GoalStack::shortID(test)
            + u" (2 err) (\u00D73)"_s;
        QCOMPARE(stack.render(), expected);
        QCOMPARE(GoalStack::shortID(build), u"["_s + uuidText(build).left(8) + u"]"_s);
    }

    // Saved, written as JSON, read back and restored: the same tree and
    // cursor.
    void aSavedTreeRestoresWhole()
    {
        DeepTree tree;
        tree.stack.backtrack(tree.a1, u"dead end"_s);
        tree.stack.setResult(tree.a1, u"half"_s);
        const std::optional<PersistedGoal> saved = tree.stack.persistedRoot();
        QVERIFY(saved);
        const QJsonObject json = QJsonDocument::fromJson(QJsonDocument(saved->toJson()).toJson()).object();
        const PersistedGoal read = PersistedGoal::fromJson(json);

        GoalStack restored;
        QVERIFY(restored.restore(read, tree.stack.cursorID()));
        QCOMPARE(restored.rootID(), tree.root);
        QCOMPARE(restored.cursorID(), tree.a1);
        QCOMPARE(restored.goals().size(), tree.stack.goals().size());
        for (const GoalStack::Goal& goal : tree.stack.goals()) {
            GoalStack::Goal expected = goal;
            // Files keep whole seconds.
            const auto whole = [](QDateTime date) { return date.addMSecs(-date.time().msec()); };
            expected.createdAt = whole(goal.createdAt);
            expected.updatedAt = whole(goal.updatedAt);
            for (GoalStack::Attempt& attempt : expected.attempts) {
                attempt.startedAt = whole(attempt.startedAt);
                attempt.endedAt = whole(*attempt.endedAt);
            }
            QCOMPARE(*restored.goal(goal.id), expected);
        }

        // Unknown texts fall back; an unknown cursor falls to the root.
        PersistedGoal odd = read;
        odd.status = u"In_Progress"_s;
        odd.children[0].children[0].children[0].attempts[0].outcome = u"gave up"_s;
        QVERIFY(restored.restore(odd, QUuid::createUuid()));
        QCOMPARE(restored.cursorID(), tree.root);
        QCOMPARE(restored.goal(tree.root)->status, Status::pending);
        QCOMPARE(restored.goal(tree.a2)->attempts[0].outcome, GoalStack::Attempt::Outcome::failed);
    }

    // A saved tree that repeats an id, whose parent links loop or that is
    // nested too deep is refused whole; the live tree stays as it was and
    // every walk over it ends.
    void restoreRefusesTreesThatCannotBeWalked_data()
    {
        QTest::addColumn<int>("damage");
        QTest::newRow("child repeats its parent's id") << 0;
        QTest::newRow("two siblings share an id") << 1;
        QTest::newRow("parent links loop") << 2;
        QTest::newRow("nested too deep") << 3;
    }

    void restoreRefusesTreesThatCannotBeWalked()
    {
        QFETCH(int, damage);
        DeepTree tree;
        PersistedGoal saved = *tree.stack.persistedRoot();
        switch (damage) {
        case 0: saved.children[0].children[0].id = saved.children[0].id; break;
        case 1: saved.children[2].id = saved.children[1].id; break;
        case 2: saved.parentID = saved.children[0].children[0].children[0].id; break;
        case 3: saved = savedChain(GoalStack::maxDepth + 1); break;
        }
        const QString before = tree.stack.render();
        QVERIFY(!tree.stack.restore(saved, std::nullopt));
        QCOMPARE(tree.stack.render(), before);
        QCOMPARE(tree.stack.cursorID(), tree.a2);
    }

    // The model pushes under the cursor as often as it likes; the tree
    // stops growing at the depth limit, so rendering and saving stay
    // shallow, and the saved form reads back.
    void pushStopsAtTheDepthLimit()
    {
        GoalStack stack;
        stack.bootstrap(u"root"_s, {});
        int pushed = 0;
        while (stack.push(std::nullopt, u"deeper"_s, {}) && pushed < 1000)
            ++pushed;
        QCOMPARE(pushed, GoalStack::maxDepth - 1);
        QCOMPARE(stack.render().count(u'\n'), GoalStack::maxDepth - 1);
        const PersistedGoal saved = *stack.persistedRoot();
        GoalStack restored;
        QVERIFY(restored.restore(PersistedGoal::fromJson(saved.toJson()), stack.cursorID()));
        QCOMPARE(restored.render(), stack.render());
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, PersistedGoal::fromJson(savedChain(GoalStack::maxDepth + 1).toJson()));
    }
};

TOVIMBLE_TEST(GoalStackTest)
#include "GoalStackTest.moc"
