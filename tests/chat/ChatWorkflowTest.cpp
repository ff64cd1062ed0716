/*
 * Checks how a chat offers a learned workflow and runs it once accepted. ReportMatcher stores one
 * report pattern and gives chosen texts the same vector as its entry, so a test decides which
 * message counts as similar. A test queues the server's answers, types a message, waits until the
 * chat is idle and then looks at the pending offer. Accepting it adds a system instruction built
 * from the stored steps and sends the pattern's exemplar as a user message.
 */
#include "automation/WorkflowMatcher.h"

#include "../automation/LearnedWorkflowTestSupport.h"
#include "ChatTestSupport.h"
#include "TestRegistry.h"

using namespace Qt::StringLiterals;

namespace {

// The id is new on each call, so a caller that indexes the pattern has to take the id from the
// returned value.
WorkflowPattern reportPattern(QList<WorkflowToolStep> steps)
{
    WorkflowPattern pattern;
    pattern.id = uuidText(QUuid::createUuid());
    pattern.intentSummary = u"Weekly report"_s;
    pattern.promptExemplar = u"Write the weekly report"_s;
    pattern.toolSequence = std::move(steps);
    pattern.createdAt = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    pattern.lastUsedAt = pattern.createdAt;
    return pattern;
}

// The real matcher over a stored report pattern, whose entry every message
// that mentions a report lies next to.
struct ReportMatcher {
    ReportMatcher() : folder(vectors)
    {
        // At right angles to the report entry's {1, 0, 0, 0, 0}: the dot product is 0, so a text
        // with this vector is no match.
        vectors->otherwise = {0, 1, 0, 0, 0};
        const WorkflowPattern pattern = reportPattern({{u"files_read"_s, u"Read last week's notes"_s, 0},
                                                       {u"files_write"_s, u"Write the report"_s, 1}});
        awaitTask(folder.store->save(pattern));
        // The entry's vector has to be in the table before the entry is indexed below, or it would
        // not be indexed under the vector that mentions() hands out.
        vectors->table.insert(u"report entry"_s, {1, 0, 0, 0, 0});
        folder.vectors->index(pattern.id, u"workflow"_s, u"report entry"_s);
        // Setting up the index must not count: the tests compare this number with the look-ups
        // their own messages cause.
        vectors->calls = 0;
    }

    // Texts that mention a report lie next to the entry.
    void mentions(const QString& text) { vectors->table.insert(text, {1, 0, 0, 0, 0}); }

    // Declared first because members are built in this order: the folder takes the vectors, and
    // the matcher takes the folder's store and index.
    std::shared_ptr<ChosenVectors> vectors = std::make_shared<ChosenVectors>();
    WorkflowFolder folder;
    std::shared_ptr<WorkflowMatcher> matcher = std::make_shared<WorkflowMatcher>(folder.store, folder.vectors);
};

} // namespace

// Learned workflows: offered when a message resembles one, followed when
// the person accepts.
class ChatWorkflowTest : public QObject {
    Q_OBJECT

private slots:
    void theInstructionNumbersTheStepsFromTheirOrder_data()
    {
        QTest::addColumn<QList<int>>("orders");
        QTest::addColumn<QString>("lines");
        QTest::newRow("in order") << QList<int>{0, 1} << u"1. step a\n2. step b"_s;
        // Stored orders start at 0 and are printed plus one, while the lines keep the list's
        // order: {2, 0} gives "3." and then "1.", unsorted.
        QTest::newRow("stored out of order") << QList<int>{2, 0} << u"3. step a\n1. step b"_s;
        QTest::newRow("no steps") << QList<int>{} << QString();
    }

    void theInstructionNumbersTheStepsFromTheirOrder()
    {
        QFETCH(QList<int>, orders);
        QFETCH(QString, lines);
        QList<WorkflowToolStep> steps;
        for (int i = 0; i < orders.size(); ++i)
            steps.append({u"tool"_s, u"step "_s + QChar(u'a' + i), orders[i]});
        QCOMPARE(ChatViewModel::workflowInstruction(reportPattern(steps)),
                 u"The user wants to follow a previously learned workflow: \"Weekly report\". Follow these steps:\n"_s
                     + lines);
    }

    void aSimilarMessageGetsAnOfferThatFollowingRunsAsATurn()
    {
        ChatFixture chat(ModelProvider::google);
        ReportMatcher report;
        report.mentions(u"Can you do the report again?"_s);
        chat.vm->setWorkflowMatcher(report.matcher);
        // Answers are used in order: the first for the typed message, the second for the turn that
        // accepting starts.
        chat.server.enqueue(chat.answer({u"Sure."_s}));
        chat.server.enqueue(chat.answer({u"Report written."_s}));

        chat.type(u"Can you do the report again?"_s);
        chat.waitForIdle();
        QVERIFY(chat.vm->hasPendingWorkflowSuggestion());
        QCOMPARE(chat.vm->pendingWorkflowName(), u"Weekly report"_s);
        QCOMPARE(report.vectors->calls, 1);

        chat.vm->acceptWorkflowSuggestion();
        // Checked before waiting: accepting drops the offer and starts the turn at once.
        QVERIFY(!chat.vm->hasPendingWorkflowSuggestion());
        QVERIFY(chat.vm->isProcessing());
        chat.waitForIdle();
        QCOMPARE(ChatFixture::lines(*chat.vm->activeConversation()),
                 (QStringList{u"user: Can you do the report again?"_s, u"assistant: Sure."_s,
                              u"system: The user wants to follow a previously learned workflow: \"Weekly report\". "
                              u"Follow these steps:\n1. Read last week's notes\n2. Write the report"_s,
                              u"user: Write the weekly report"_s, u"assistant: Report written."_s}));
        // Following the workflow looks for none.
        QCOMPARE(report.vectors->calls, 1);
        QVERIFY(!chat.vm->hasPendingWorkflowSuggestion());
    }

    void aNewMessageClearsTheOffer()
    {
        ChatFixture chat;
        ReportMatcher report;
        report.mentions(u"The report please, as before"_s);
        chat.vm->setWorkflowMatcher(report.matcher);
        chat.server.enqueue(chat.answer({u"Sure."_s}));
        chat.server.enqueue(chat.answer({u"Fine."_s}));
        chat.type(u"The report please, as before"_s);
        chat.waitForIdle();
        QVERIFY(chat.vm->hasPendingWorkflowSuggestion());
        // This text is not in the table, so it brings no offer of its own. The first check shows
        // the old offer gone on sending, the second that the finished turn raised none.
        chat.type(u"Something else entirely this time"_s);
        QVERIFY(!chat.vm->hasPendingWorkflowSuggestion());
        chat.waitForIdle();
        QVERIFY(!chat.vm->hasPendingWorkflowSuggestion());
    }

    void acceptingWithoutAnOpenConversationOnlyClearsTheOffer()
    {
        ChatFixture chat;
        ReportMatcher report;
        report.mentions(u"A report like last time"_s);
        chat.vm->setWorkflowMatcher(report.matcher);
        chat.vm->acceptWorkflowSuggestion();  // nothing offered: nothing happens
        QVERIFY(!chat.vm->activeConversation());

        chat.server.enqueue(chat.answer({u"Sure."_s}));
        chat.type(u"A report like last time"_s);
        chat.waitForIdle();
        // The offer outlives its conversation, which leaves accepting with nowhere to run the
        // workflow.
        awaitTask(chat.vm->deleteConversation(chat.vm->activeConversation()->id));
        QVERIFY(chat.vm->hasPendingWorkflowSuggestion());
        chat.vm->acceptWorkflowSuggestion();
        QVERIFY(!chat.vm->hasPendingWorkflowSuggestion());
        QVERIFY(!chat.vm->isProcessing());
        // The one request is the typed message's; accepting sent nothing.
        QCOMPARE(chat.server.requestCount(), 1);
    }
};

TOVIMBLE_TEST(ChatWorkflowTest)
#include "ChatWorkflowTest.moc"
