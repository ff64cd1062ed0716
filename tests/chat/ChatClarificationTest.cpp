/*
 * Runs whole chat turns against queued server replies and checks what the view model does with a
 * question at the end of a reply. Most tests go through ClarifyingChat, which plugs a fake
 * calibrator and a fake lessons store into the chat; a test picks the verdict, plays one turn,
 * then reads the view model's pending question and what the fakes recorded. Replies have to be
 * queued before the message or skip that uses them. One test swaps the fakes for the model-backed
 * calibrator and a store writing to a temporary folder.
 */
#include "agent/CalibratorLessonsStore.h"
#include "agent/LessonsStore.h"
#include "agent/ModelUncertaintyCalibrator.h"
#include "agent/UncertaintyCalibrator.h"

#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

using namespace Qt::StringLiterals;

namespace {

// Finds a question in a reply that ends with "?", and judges every
// question as it is told to.
class FakeCalibrator : public UncertaintyCalibrator {
public:
    // The question is whatever follows the last ". " of the trimmed reply: "Happy to help. Which
    // city do you mean?" gives "Which city do you mean?". A reply without ". " comes back whole.
    std::optional<QString> detectQuestion(const QString& reply) const override
    {
        // Counted before the check for "?", so zero means that no reply was looked at, not merely
        // that none held a question. The method is const, hence the mutable counter.
        ++detections;
        if (!reply.trimmed().endsWith(u'?'))
            return std::nullopt;
        return reply.trimmed().section(u". "_s, -1);
    }
    // Notes the three texts and finishes without suspending. The same judgement answers each call
    // until a test changes it.
    QCoro::Task<CalibratorAssessment> assess(QString question, QString userGoal, QString recentContext,
                                             QUuid) override
    {
        assessed.append({question, userGoal, recentContext});
        CalibratorAssessment answer = judgement;
        co_return answer;
    }
    void recordVerdict(CalibratorVerdict verdict) override { verdicts.append(verdict); }
    void recordAnswered() override { ++counters.turnsUserAnswered; }
    // Hands out the counters by reference. Nothing in this fake raises turnsDismissed, so the
    // dismissals the tests count are made through this reference.
    CalibratorMetrics& metrics() override { return counters; }

    CalibratorAssessment judgement;
    mutable int detections = 0;
    QList<QStringList> assessed;  // question, goal, context
    QList<CalibratorVerdict> verdicts;
    CalibratorMetrics counters;
};

// Keeps what would go to "plan.md" and "lessons.md".
class FakeLessons : public LessonsStore {
public:
    QString formatAssumptionEntry(const QString& goal, const QString& question, const QString& assumption,
                                  const std::optional<QUuid>&) const override
    {
        return goal + u" | "_s + question + u" | "_s + assumption;
    }
    // Anything not meant for File::plan lands in lessons.
    QCoro::Task<void> appendEntry(File file, QString text) override
    {
        (file == File::plan ? plan : lessons).append(text);
        co_return;
    }
    // Keeps the question alone and drops the other two texts. It shares the list with appendEntry,
    // so an entry there does not tell which of the two calls made it.
    QCoro::Task<void> recordDismissal(QString question, QString, QString) override
    {
        lessons.append(question);
        co_return;
    }

    QStringList plan;
    QStringList lessons;
};

struct ClarifyingChat {
    explicit ClarifyingChat(CalibratorVerdict verdict, const QString& privacy = u"normal"_s)
    {
        // The assumption "Lisbon" comes with every verdict, even necessary, so differences between
        // the tests come from the verdict and the privacy, not from a missing default.
        calibrator->judgement = {verdict, u"The city decides the answer."_s, u"Lisbon"_s};
        chat.vm->setUncertaintyCalibrator(calibrator);
        chat.vm->setLessonsStore(lessons);
        // Opened last, so the conversation has its privacy and both fakes in place before the
        // first message.
        chat.vm->newConversation(privacy);
    }

    // One turn whose reply ends with a question.
    // `next` answers a turn that follows in the same run.
    void askAndGetAQuestion(const QString& next = {})
    {
        chat.server.enqueue(chat.answer({u"Happy to help. Which city do you mean?"_s}));
        // Queued only when a second request is expected, as after an unnecessary verdict. Tests
        // that leave `next` empty expect the run to stop at the question.
        if (!next.isEmpty())
            chat.server.enqueue(chat.answer({next}));
        chat.type(u"Plan my weekend"_s);
        chat.waitForIdle();
    }

    ChatFixture chat;
    // Both fakes are built by these initializers before the constructor body hands them over. The
    // handles kept here let a test read what was recorded.
    std::shared_ptr<FakeCalibrator> calibrator = std::make_shared<FakeCalibrator>();
    std::shared_ptr<FakeLessons> lessons = std::make_shared<FakeLessons>();
};

} // namespace

// A reply that ends with a question: judged by the calibrator, shown until
// the person answers, skips or closes it, or answered by the agent's own
// assumption when it was needless. Private conversations never reach the
// lesson files.
class ChatClarificationTest : public QObject {
    Q_OBJECT

private slots:
    void aNeededQuestionWaitsForTheNextMessageAsItsAnswer_data()
    {
        QTest::addColumn<int>("verdictCase");
        QTest::addColumn<QString>("shownVerdict");
        QTest::newRow("necessary") << int(CalibratorVerdict::necessary) << u"necessary"_s;
        QTest::newRow("preferable") << int(CalibratorVerdict::preferable) << u"preferable"_s;
    }

    void aNeededQuestionWaitsForTheNextMessageAsItsAnswer()
    {
        QFETCH(int, verdictCase);
        QFETCH(QString, shownVerdict);
        const auto verdict = CalibratorVerdict(verdictCase);
        ClarifyingChat c(verdict);
        c.askAndGetAQuestion();

        QCOMPARE(c.calibrator->assessed.size(), 1);
        // The calibrator gets the bare question, the person's message as the goal, and a context
        // that already includes the reply being judged.
        QCOMPARE(c.calibrator->assessed.first(),
                 (QStringList{u"Which city do you mean?"_s, u"Plan my weekend"_s,
                              u"[user] Plan my weekend\n[assistant] Happy to help. Which city do you mean?"_s}));
        QCOMPARE(c.calibrator->verdicts, QList<CalibratorVerdict>{verdict});
        const std::optional<PendingClarification> pending = c.chat.vm->pendingClarification();
        QVERIFY(pending);
        QCOMPARE(pending->verdict, verdict);
        QCOMPARE(pending->userGoal, u"Plan my weekend"_s);
        // The pending question is tied to the assistant message that asked it, here the last of
        // the two.
        QCOMPARE(pending->messageID, c.chat.vm->activeConversation()->messages.last().id);
        QCOMPARE(c.chat.vm->pendingClarificationMap().value(u"verdict"_s).toString(), shownVerdict);
        QVERIFY(c.chat.vm->awaitingClarificationAnswer());
        QCOMPARE(c.chat.vm->activeConversation()->messages.size(), 2);
        QVERIFY(c.lessons->plan.isEmpty() && c.lessons->lessons.isEmpty());

        c.chat.server.enqueue(c.chat.answer({u"Lisbon it is."_s}));
        c.chat.type(u"Porto"_s);
        // Checked before waiting for the reply: sending the message is what settles the question
        // and counts as the answer.
        QVERIFY(!c.chat.vm->pendingClarification());
        QVERIFY(!c.chat.vm->awaitingClarificationAnswer());
        QCOMPARE(c.calibrator->counters.turnsUserAnswered, 1);
        c.chat.waitForIdle();
    }

    // A needless question is never put to the person: the agent goes on
    // with its assumption in the same turn. Only a normal conversation
    // leaves it in the lesson files.
    void aNeedlessQuestionIsAnsweredWithTheAssumption_data()
    {
        QTest::addColumn<QString>("privacy");
        QTest::addColumn<bool>("written");
        QTest::newRow("normal") << u"normal"_s << true;
        QTest::newRow("ephemeral") << u"ephemeral"_s << false;
    }

    void aNeedlessQuestionIsAnsweredWithTheAssumption()
    {
        QFETCH(QString, privacy);
        QFETCH(bool, written);
        ClarifyingChat c(CalibratorVerdict::unnecessary, privacy);
        c.askAndGetAQuestion(u"Here is a plan for Lisbon."_s);

        // One request for the question and one for the continuation; the fake calibrator makes
        // none of its own.
        QCOMPARE(c.chat.server.requestCount(), 2);
        // The question stays in the transcript. The system line after it carries the assumption
        // into the rest of the run.
        QCOMPARE(ChatFixture::lines(*c.chat.vm->activeConversation()),
                 (QStringList{u"user: Plan my weekend"_s, u"assistant: Happy to help. Which city do you mean?"_s,
                              u"system: [Calibrator] Suppressed clarifying question. Assumption: Lisbon"_s,
                              u"assistant: Here is a plan for Lisbon."_s}));
        QVERIFY(!c.chat.vm->pendingClarification());
        QVERIFY(!c.chat.vm->awaitingClarificationAnswer());
        if (written) {
            // The plan gets the whole formatted entry, the lessons only the question.
            QCOMPARE(c.lessons->plan, QStringList{u"Plan my weekend | Which city do you mean? | Lisbon"_s});
            QCOMPARE(c.lessons->lessons, QStringList{u"Which city do you mean?"_s});
            QCOMPARE(c.chat.onDisk(c.chat.vm->activeConversation()->id)->messages.size(), 4);
        } else {
            QVERIFY(c.lessons->plan.isEmpty());
            QVERIFY(c.lessons->lessons.isEmpty());
            QVERIFY(!c.chat.onDisk(c.chat.vm->activeConversation()->id));
        }
    }

    // "Skip & assume" counts a dismissal, records the pattern for a normal
    // conversation only, and sends the assumption as the person's message.
    void skippingSendsTheAssumption_data()
    {
        QTest::addColumn<QString>("privacy");
        QTest::addColumn<bool>("recorded");
        QTest::newRow("normal") << u"normal"_s << true;
        QTest::newRow("ephemeral") << u"ephemeral"_s << false;
    }

    void skippingSendsTheAssumption()
    {
        QFETCH(QString, privacy);
        QFETCH(bool, recorded);
        ClarifyingChat c(CalibratorVerdict::preferable, privacy);
        c.askAndGetAQuestion();

        // Queued first because skipping sends a message at once, as the isProcessing() check below
        // shows before any waiting.
        c.chat.server.enqueue(c.chat.answer({u"Lisbon then."_s}));
        c.chat.vm->skipClarificationWithAssumption();
        QVERIFY(!c.chat.vm->pendingClarification());
        QCOMPARE(c.calibrator->counters.turnsDismissed, 1);
        // The assumption goes out as a user message, yet it must not count as an answer from the
        // person.
        QCOMPARE(c.calibrator->counters.turnsUserAnswered, 0);
        QVERIFY(c.chat.vm->isProcessing());
        c.chat.waitForIdle();
        // Index 2 follows the goal at 0 and the question at 1.
        QCOMPARE(c.chat.vm->activeConversation()->messages.at(2).text, u"Proceed with the assumption: Lisbon"_s);
        QCOMPARE(c.lessons->lessons, recorded ? QStringList{u"Which city do you mean?"_s} : QStringList());
        // Unlike a needless question, a skipped one leaves no plan entry, even in a normal
        // conversation.
        QVERIFY(c.lessons->plan.isEmpty());
    }

    // The chat pane's card: its title by verdict, "Skip & assume" only for
    // a question that has a default.
    void theCardShowsTheQuestionByVerdict_data()
    {
        QTest::addColumn<int>("verdictCase");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("canSkip");
        // Both rows carry the assumption "Lisbon", so the verdict alone decides whether the skip
        // button shows.
        QTest::newRow("necessary") << int(CalibratorVerdict::necessary) << u"Question — needs your input"_s << false;
        QTest::newRow("preferable") << int(CalibratorVerdict::preferable) << u"Question — or skip with default"_s
                                    << true;
    }

    void theCardShowsTheQuestionByVerdict()
    {
        QFETCH(int, verdictCase);
        QFETCH(QString, title);
        QFETCH(bool, canSkip);
        // Braces are needed: with parentheses this line would declare a function taking a
        // parameter named verdictCase.
        ClarifyingChat c{CalibratorVerdict(verdictCase)};
        // Built before the question arrives, so the banner has to appear through a live update.
        // Declared after the chat, the pane is also destroyed before the view model it points to.
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(c.chat.vm.get())}});
        QVERIFY(pane.root);
        QVERIFY(!pane.visible("clarificationBanner"));
        c.askAndGetAQuestion();

        QTRY_VERIFY(pane.visible("clarificationBanner"));
        QCOMPARE(pane.text("clarificationTitle"), title);
        QCOMPARE(pane.text("clarificationQuestion"), u"Which city do you mean?"_s);
        QCOMPARE(pane.visible("skipWithAssumptionButton"), canSkip);
        pane.click("clarificationDismissButton");
        QTRY_VERIFY(!pane.visible("clarificationBanner"));
        QCOMPARE(c.calibrator->counters.turnsDismissed, 1);
    }

    void closingTheQuestionMakesTheNextMessageAnOrdinaryOne()
    {
        ClarifyingChat c(CalibratorVerdict::necessary);
        c.askAndGetAQuestion();
        c.chat.vm->dismissClarification();
        QVERIFY(!c.chat.vm->pendingClarification());
        QCOMPARE(c.calibrator->counters.turnsDismissed, 1);

        c.chat.server.enqueue(c.chat.answer({u"Fine."_s}));
        c.chat.type(u"Porto"_s);
        c.chat.waitForIdle();
        QCOMPARE(c.calibrator->counters.turnsUserAnswered, 0);
        // Closing counts as a dismissal but, unlike skipping, records no pattern.
        QVERIFY(c.lessons->lessons.isEmpty());
    }

    // With the app's own calibrator and lesson files: a needless question
    // is answered by the model's assumption and remembered, but a question
    // about deleting something that merely shares words with it is put to
    // the person, without asking the model.
    void theAppsCalibratorNeverPassesOverADestructiveQuestion()
    {
        ChatFixture chat;
        QTemporaryDir folder;
        // The calibrator and the view model share one store, so a lesson written after the first
        // question is there when the second is judged.
        auto lessons = std::make_shared<CalibratorLessonsStore>(folder.path());
        chat.vm->setUncertaintyCalibrator(std::make_shared<ModelUncertaintyCalibrator>(
            chat.settings.store, chat.session, ProviderCredentials(chat.settings.keyring, nullptr), lessons));
        chat.vm->setLessonsStore(lessons);
        chat.vm->newConversation(u"normal"_s);

        chat.server.enqueue(chat.answer({u"Should I rename the file?"_s}));
        // This second reply goes to the calibrator's own request, between the question and the
        // continued turn; the order of the three must match.
        chat.server.enqueue(ProviderFixtures::answer(
            chat.provider(), false,
            {u"{\"verdict\": \"unnecessary\", \"reasoning\": \"r\", \"assumption\": \"Call it notes.txt.\"}"_s}));
        chat.server.enqueue(chat.answer({u"Renamed it to notes.txt."_s}));
        chat.type(u"Tidy the folder"_s);
        chat.waitForIdle();
        QVERIFY(!chat.vm->pendingClarification());
        QTRY_VERIFY(QFile(lessons->lessonsURL()).exists());
        // Question, judgement, continuation.
        QCOMPARE(chat.server.requestCount(), 3);

        chat.server.enqueue(chat.answer({u"Should I delete the file?"_s}));
        chat.type(u"Tidy more"_s);
        chat.waitForIdle();
        // Only the chat reply was added; asking the model for a judgement would have made it 5.
        QCOMPARE(chat.server.requestCount(), 4);
        const std::optional<PendingClarification> pending = chat.vm->pendingClarification();
        QVERIFY(pending);
        QCOMPARE(pending->verdict, CalibratorVerdict::necessary);
        // This calibrator's question comes without its "?", unlike the fake's.
        QCOMPARE(pending->question, u"Should I delete the file"_s);
        QVERIFY(chat.vm->awaitingClarificationAnswer());
        // Two messages each led to a question, but only the one about deleting was put to the
        // person.
        QCOMPARE(chat.settings.store.settings().clarificationTurnsTotal, 2);
        QCOMPARE(chat.settings.store.settings().clarificationAsksTotal, 1);
    }

    void anIncognitoConversationIsNeverJudged()
    {
        ClarifyingChat c(CalibratorVerdict::unnecessary, u"incognito"_s);
        c.askAndGetAQuestion();
        // The verdict is unnecessary, so a judged question would have led to a second request. No
        // detection and a single request show that the reply was left alone.
        QCOMPARE(c.calibrator->detections, 0);
        QCOMPARE(c.chat.server.requestCount(), 1);
        QVERIFY(!c.chat.vm->pendingClarification());
    }
};

// The moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
TOVIMBLE_TEST(ChatClarificationTest)
#include "ChatClarificationTest.moc"
