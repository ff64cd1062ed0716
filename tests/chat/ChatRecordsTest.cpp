/*
 * Checks when the chat's small records count as equal and how an approval answer passes from one
 * side to the other. The comparison tests start from one record and change a few fields, so a
 * failure points at the field that equality treats wrongly. The last test lets a coroutine wait on
 * the continuation while the test body resumes it, then does the same in reverse order.
 */
#include "chat/ChatRecords.h"

#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

// The small records the chat view model publishes: what makes two of them
// the same, and the one-shot hand-over of an approval answer.
class ChatRecordsTest : public QObject {
    Q_OBJECT

private slots:
    // Here a and b share an id but differ in name and summary and are equal; c has the name and
    // pattern of a under a new id and is not.
    void workflowSuggestionsAreTheSameOfferByID()
    {
        const QUuid id = QUuid::createUuid();
        WorkflowSuggestion a{id, u"Plan a trip"_s, {}};
        WorkflowSuggestion b{id, u"Something else"_s, {}};
        b.pattern.intentSummary = u"Different"_s;
        QCOMPARE(a, b);
        WorkflowSuggestion c{QUuid::createUuid(), a.patternName, a.pattern};
        QVERIFY(!(a == c));
    }

    // Changes the kind inside the nested result, then the id, each on a fresh copy, so either
    // difference alone has to break equality.
    void pendingCritiquesCompareEveryField()
    {
        PendingSingleTurnCritique a{QUuid::createUuid(),
                                    {6.5, false, u"Missed a step"_s, u"Add it"_s, CritiqueKind::singleTurn},
                                    u"Do it"_s};
        PendingSingleTurnCritique kind = a;
        kind.result.kind = CritiqueKind::autonomousTask;
        QVERIFY(!(a == kind));
        PendingSingleTurnCritique id = a;
        id.id = QUuid::createUuid();
        QVERIFY(!(a == id));
        QCOMPARE(PendingSingleTurnCritique(a), a);
    }

    // The ids and texts are copied, so the verdict is the one thing that can tell the two apart.
    void clarificationsDifferByVerdict()
    {
        PendingClarification a{QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid(), u"Which city?"_s,
                               u"Lisbon"_s, u"ambiguous"_s, CalibratorVerdict::necessary, u"Plan a trip"_s};
        PendingClarification b = a;
        b.verdict = CalibratorVerdict::preferable;
        QVERIFY(!(a == b));
    }

    void liveOutputChangesWhenStandardErrorGrows()
    {
        CodeActLiveOutput before{u"out"_s, u""_s};
        CodeActLiveOutput after = before;
        after.stderr_ += u"warning"_s;
        QVERIFY(!(before == after));
    }

    void anApprovalAnswerIsHandedOverOnce()
    {
        auto continuation = std::make_shared<MCPApprovalContinuation>();
        MCPApprovalRequest request{QUuid::createUuid(), MCPServiceEntry{}, u"Needs your calendar"_s, continuation};
        const MCPApprovalRequest copy = request;  // copies share the one continuation

        // The lambda captures nothing and takes the continuation by value: the coroutine's frame
        // then holds its own reference while it is suspended.
        auto waiting = [](std::shared_ptr<MCPApprovalContinuation> handover) -> QCoro::Task<MCPApprovalResult> {
            co_return co_await handover->answer();
        };
        // A QCoro task starts running at once, so this caller is already waiting in answer() when
        // resume() comes.
        QCoro::Task<MCPApprovalResult> caller = waiting(request.continuation);
        const QHash<QString, QString> credentials{{u"TOKEN"_s, u"abc"_s}, {u"USER"_s, u"me"_s}};
        // Resuming through the copy reaches the one who waits on the original. The second resume()
        // returns false, and its denial must not replace the approval.
        QVERIFY(copy.continuation->resume(MCPApprovalResult::approved(credentials)));
        QVERIFY(!request.continuation->resume(MCPApprovalResult::denied()));
        const MCPApprovalResult answer = awaitTask(std::move(caller));
        QCOMPARE(answer, MCPApprovalResult::approved(credentials));

        // An answer given before anyone waits is there when they do.
        auto early = std::make_shared<MCPApprovalContinuation>();
        early->resume(MCPApprovalResult::cancelled());
        QCOMPARE(awaitTask(waiting(early)), MCPApprovalResult::cancelled());
    }
};

TOVIMBLE_TEST(ChatRecordsTest)
#include "ChatRecordsTest.moc"
