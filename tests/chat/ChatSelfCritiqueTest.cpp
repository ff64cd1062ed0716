/*
 * Runs chat turns whose replies are rated, and checks what the rating leads to: nothing, an
 * automatic follow-up, or a question to the person. The tests queue the model's replies on a fake
 * server, type a message, and then wait either for the chat to be idle or for the question to
 * appear, because a turn that is asking still counts as processing. Request counts show whether a
 * follow-up ran. Most cases take their scores from a scripted critic; one uses the real rater,
 * whose request goes to the same server.
 */
#include "agent/ModelSelfCritique.h"
#include "agent/SelfCritiqueService.h"
#include "providers/ProviderCredentials.h"

#include "ChatTestSupport.h"
#include "FakeCritic.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

using namespace Qt::StringLiterals;

namespace {

// A chat whose replies are rated by a scripted critic. The settings are edited and the critic is
// handed over in the constructor, so both are in place before a test sends its first message.
struct CritiquedChat {
    CritiquedChat(SelfCritiqueMode mode, QList<double> scores, qint64 maxIterations = 2)
    {
        chat.settings.store.editSettings([&](TovimbleSettings& s) {
            s.selfCritiqueMode = mode;
            s.maxCritiqueIterations = maxIterations;
        });
        critic->scores = std::move(scores);
        chat.vm->setCritiqueService(critic);
    }

    ChatFixture chat;
    // Shared with the view model, so a test can still read what was rated and add scores later.
    // The initializer runs before the constructor body, which already uses the pointer.
    std::shared_ptr<FakeCritic> critic = std::make_shared<FakeCritic>();
};

// The first line of each user message. A follow-up prompt is stored as a user message of several
// lines, so its heading is enough to tell it from what the person typed.
QStringList userTexts(const Conversation& conversation)
{
    QStringList texts;
    for (const AssistantMessage& message : conversation.messages) {
        if (message.role == MessageRole::user)
            texts.append(message.text.section(u'\n', 0, 0));
    }
    return texts;
}

} // namespace

// After a reply, the self-critique rates it; a reply that falls short is
// worked on again (at once, or when the person agrees) up to the settings'
// number of times, inside the same turn.
class ChatSelfCritiqueTest : public QObject {
    Q_OBJECT

private slots:
    // When no rating is asked for, or the rating passes, the turn ends as it was.
    void noFollowUp_data()
    {
        // QFETCH finds a column by its name and needs its exact type, hence the int and qint64
        // casts in the rows below.
        QTest::addColumn<int>("modeCase");
        QTest::addColumn<qint64>("maxIterations");
        QTest::addColumn<double>("score");
        QTest::addColumn<QString>("privacy");
        QTest::addColumn<int>("ratings");
        // The three rows with no rating carry a score of 1.0, which is far below the pass mark: if
        // the critic were asked after all, a follow-up would show up in the request count.
        QTest::newRow("off") << int(SelfCritiqueMode::off) << qint64(2) << 1.0 << u"normal"_s << 0;
        QTest::newRow("no iterations") << int(SelfCritiqueMode::autoContinue) << qint64(0) << 1.0 << u"normal"_s << 0;
        QTest::newRow("incognito") << int(SelfCritiqueMode::autoContinue) << qint64(2) << 1.0 << u"incognito"_s << 0;
        // The mark itself passes: 7.0 is rated and reported, and no further request is made.
        QTest::newRow("score at the threshold") << int(SelfCritiqueMode::autoContinue) << qint64(2) << 7.0 << u"normal"_s
                                                << 1;
        QTest::newRow("rating failed") << int(SelfCritiqueMode::autoContinue) << qint64(2) << -1.0 << u"normal"_s << 1;
    }

    void noFollowUp()
    {
        QFETCH(int, modeCase);
        const auto mode = SelfCritiqueMode(modeCase);
        QFETCH(qint64, maxIterations);
        QFETCH(double, score);
        QFETCH(QString, privacy);
        QFETCH(int, ratings);
        CritiquedChat c(mode, {score}, maxIterations);
        c.chat.vm->newConversation(privacy);
        c.chat.server.enqueue(c.chat.answer({u"An answer"_s}));
        c.chat.type(u"Question"_s);
        c.chat.waitForIdle();

        QCOMPARE(c.critic->rated.size(), ratings);
        QCOMPARE(c.chat.server.requestCount(), 1);
        // A score is expected if a rating took place and gave one. For the failed rating, ratings
        // is 1 but the score is -1.0, so the result must be empty and not -1.0.
        QCOMPARE(c.chat.vm->lastTurnCritiqueScore(), ratings && score >= 0 ? std::optional(score) : std::nullopt);
        QVERIFY(!c.chat.vm->isCritiquing());
        QVERIFY(!c.chat.vm->errorMessage());
        QCOMPARE(ChatFixture::lines(*c.chat.vm->activeConversation()),
                 (QStringList{u"user: Question"_s, u"assistant: An answer"_s}));
    }

    void autoContinueRefinesUpToItsLimit()
    {
        // With a limit of 1, the 3.0 leads to one follow-up and the better answer is not rated any
        // more, so 4.0 and 5.0 stay unused.
        CritiquedChat c(SelfCritiqueMode::autoContinue, {3.0, 4.0, 5.0}, 1);
        c.chat.server.enqueue(c.chat.answer({u"Short answer"_s}));
        c.chat.server.enqueue(c.chat.answer({u"Better answer"_s}));
        c.chat.type(u"Question"_s);
        c.chat.waitForIdle();

        QCOMPARE(c.critic->rated, QStringList{u"Short answer"_s});
        const Conversation open = *c.chat.vm->activeConversation();
        QCOMPARE(userTexts(open), (QStringList{u"Question"_s, u"[Self-Critique] Your previous response didn't fully "
                                                              u"complete the goal."_s}));
        QCOMPARE(open.messages.last().text, u"Better answer"_s);
        // Index 2 is the follow-up prompt, after the question and the short answer. It repeats the
        // original goal, so the model has it next to the criticism.
        QVERIFY(open.messages.at(2).text.contains(u"Score: 3.0/10\nIssue: Misses Question\nSuggested improvement: "
                                                  u"Address the issue above.\n\nOriginal goal: Question"_s));
        QCOMPARE(ChatFixture::lines(*c.chat.onDisk(open.id)), ChatFixture::lines(open));
    }

    // In ask mode the turn waits for the person; "refine" runs a further
    // turn and rates it again, "stop" ends the turn as it is.
    void askToContinueWaitsForTheDecision_data()
    {
        QTest::addColumn<QString>("decision");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("ratings");
        // Refining takes a second request, whose answer is rated 9.0 and passes, so the loop ends
        // below its limit of 2. Stopping leaves it at one of each.
        QTest::newRow("refine") << u"refine"_s << 2 << 2;
        QTest::newRow("stop") << u"stop"_s << 1 << 1;
    }

    void askToContinueWaitsForTheDecision()
    {
        QFETCH(QString, decision);
        QFETCH(int, requests);
        QFETCH(int, ratings);
        CritiquedChat c(SelfCritiqueMode::askToContinue, {3.0, 9.0});
        c.chat.server.enqueue(c.chat.answer({u"Short answer"_s}));
        c.chat.server.enqueue(c.chat.answer({u"Better answer"_s}));
        c.chat.type(u"Question"_s);
        // Waiting for idleness would not work here, since the turn goes on processing until the
        // question is answered.
        QTRY_VERIFY(c.chat.vm->pendingSingleTurnCritique());
        QCOMPARE(c.chat.vm->pendingSingleTurnCritique()->originalUserText, u"Question"_s);
        QCOMPARE(c.chat.vm->pendingSingleTurnCritiqueMap().value(u"score"_s).toDouble(), 3.0);
        QVERIFY(c.chat.vm->isProcessing());

        c.chat.vm->resolveSingleTurnCritique(decision);
        // The question must be gone as soon as it is answered, before the follow-up has run.
        QVERIFY(!c.chat.vm->pendingSingleTurnCritique());
        c.chat.vm->setInputText(QString());
        c.chat.waitForIdle();
        QCOMPARE(c.chat.server.requestCount(), requests);
        QCOMPARE(c.critic->rated.size(), ratings);
        // Each request belongs to one user message, the question or the follow-up prompt, so the
        // two counts agree.
        QCOMPARE(userTexts(*c.chat.vm->activeConversation()).size(), requests);
    }

    // The chat pane's card puts the question and takes the answer.
    void theCardAnswersTheQuestion()
    {
        CritiquedChat c(SelfCritiqueMode::askToContinue, {3.0, 9.0});
        // The pane gets a plain pointer to the view model. It is declared after the chat and so
        // destroyed before it.
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(c.chat.vm.get())}});
        QVERIFY(pane.root);
        c.chat.server.enqueue(c.chat.answer({u"Short answer"_s}));
        c.chat.server.enqueue(c.chat.answer({u"Better answer"_s}));
        c.chat.type(u"Question"_s);
        QTRY_VERIFY(pane.visible("critiqueContinueBanner"));
        QVERIFY2(pane.text("critiqueTitle").endsWith(u"Self-rated 3.0/10"_s), qPrintable(pane.text("critiqueTitle")));
        pane.click("critiqueRefineButton");
        QTRY_VERIFY(!pane.visible("critiqueContinueBanner"));
        c.chat.waitForIdle();
        QCOMPARE(c.chat.server.requestCount(), 2);
    }

    // While the question waits the finished reply is already on disk, and
    // a message typed meanwhile answers it "Stop — it's fine" and goes.
    void aMessageSentOverTheQuestionLetsTheReplyStand()
    {
        CritiquedChat c(SelfCritiqueMode::askToContinue, {3.0});
        c.chat.server.enqueue(c.chat.answer({u"Short answer"_s}));
        c.chat.type(u"Question"_s);
        QTRY_VERIFY(c.chat.vm->pendingSingleTurnCritique());
        const QUuid id = c.chat.vm->activeConversation()->id;
        // The save may not have happened at the first poll. The empty conversation stands in for a
        // missing file, so the comparison fails and is tried again instead of reading an empty
        // optional.
        QTRY_COMPARE(ChatFixture::lines(c.chat.onDisk(id).value_or(Conversation())),
                     (QStringList{u"user: Question"_s, u"assistant: Short answer"_s}));

        QVERIFY(!c.chat.vm->canSend());  // nothing typed
        // Unlike a reply that is still streaming, a waiting question does not block the composer
        // once there is text in it.
        c.chat.vm->setInputText(u"Another question"_s);
        QVERIFY(c.chat.vm->canSend());
        QCOMPARE(c.chat.vm->sendBlockedReason(), QString());
        c.chat.server.enqueue(c.chat.answer({u"Second answer"_s}));
        c.chat.vm->send();
        QTRY_VERIFY(!c.chat.vm->pendingSingleTurnCritique());
        // The second request is awaited before idleness, so that a quiet moment between the two
        // turns cannot pass for the end of the second.
        QTRY_COMPARE(c.chat.server.requestCount(), 2);
        c.chat.waitForIdle();
        QCOMPARE(ChatFixture::lines(*c.chat.onDisk(id)),
                 (QStringList{u"user: Question"_s, u"assistant: Short answer"_s, u"user: Another question"_s,
                              u"assistant: Second answer"_s}));
        QCOMPARE(c.chat.vm->inputText(), QString());
    }

    // A rater whose answer cannot be read gives no verdict: no question, no
    // score, and the composer is free at once.
    void anUnreadableRatingAsksNothing()
    {
        ChatFixture chat;
        chat.settings.store.editSettings([](TovimbleSettings& s) { s.selfCritiqueMode = SelfCritiqueMode::askToContinue; });
        // The rater shares the chat's session and settings, so its request takes the second queued
        // response. The order of the two enqueue calls below therefore matters.
        chat.vm->setCritiqueService(std::make_shared<ModelSelfCritique>(
            chat.settings.store, chat.session, ProviderCredentials(chat.settings.keyring, nullptr), nullptr));
        chat.server.enqueue(chat.answer({u"An answer"_s}));
        chat.server.enqueue(ProviderFixtures::answer(chat.provider(), false, {u"Looks fine to me, 4 out of 10."_s}));
        chat.type(u"Question"_s);
        chat.waitForIdle();
        // One request for the answer and one for the rating. The prose mentions "4 out of 10", yet
        // no score may be picked out of it.
        QCOMPARE(chat.server.requestCount(), 2);
        QVERIFY(!chat.vm->pendingSingleTurnCritique());
        QCOMPARE(chat.vm->lastTurnCritiqueScore(), std::optional<double>());
        chat.vm->setInputText(u"Next"_s);
        QVERIFY(chat.vm->canSend());
    }

    // Stop while the question is shown: it goes, the loop ends as if told
    // to stop, and the turn is saved without a follow-up.
    void stoppingWhileAskingEndsTheLoop()
    {
        CritiquedChat c(SelfCritiqueMode::askToContinue, {3.0});
        c.chat.server.enqueue(c.chat.answer({u"Short answer"_s}));
        c.chat.type(u"Question"_s);
        QTRY_VERIFY(c.chat.vm->pendingSingleTurnCritique());

        c.chat.vm->stopCurrentTurn();
        // These three are checked without a wait: stopping must clear the question and the
        // processing state before it returns.
        QVERIFY(!c.chat.vm->pendingSingleTurnCritique());
        QVERIFY(!c.chat.vm->isCritiquing());
        QVERIFY(!c.chat.vm->isProcessing());
        c.chat.waitForIdle();
        QCOMPARE(c.chat.server.requestCount(), 1);
        const QUuid id = c.chat.vm->activeConversation()->id;
        QCOMPARE(ChatFixture::lines(*c.chat.onDisk(id)), (QStringList{u"user: Question"_s, u"assistant: Short answer"_s}));

        // The next turn is critiqued afresh.
        c.critic->scores.append(8.0);
        c.chat.server.enqueue(c.chat.answer({u"Next"_s}));
        c.chat.type(u"Next question"_s);
        c.chat.waitForIdle();
        // 8.0 is above the pass mark, so the turn ends without a question, and the reported score
        // shows that the earlier stop did not switch rating off.
        QCOMPARE(c.chat.vm->lastTurnCritiqueScore(), std::optional(8.0));
    }

    // Releasing the view model while the question is shown ends the turn
    // without touching it (checked under AddressSanitizer).
    void releasingTheViewModelWhileAskingIsSafe()
    {
        CritiquedChat c(SelfCritiqueMode::askToContinue, {3.0});
        c.chat.server.enqueue(c.chat.answer({u"Short answer"_s}));
        c.chat.type(u"Question"_s);
        QTRY_VERIFY(c.chat.vm->pendingSingleTurnCritique());
        // The testers are released before the view model, and the view model while its turn still
        // waits for an answer.
        c.chat.messagesTester.reset();
        c.chat.conversationsTester.reset();
        c.chat.vm.reset();
        // Nothing of it goes on: no request open, no save under way.
        c.chat.settle();
        // The session outlives the view model, and finished replies may still be its children, so
        // the check is that none is running, not that none is there.
        for (const QNetworkReply* reply : c.chat.session.findChildren<QNetworkReply*>())
            QVERIFY(reply->isFinished());
        QCOMPARE(c.chat.server.requestCount(), 1);
    }
};

TOVIMBLE_TEST(ChatSelfCritiqueTest)
#include "ChatSelfCritiqueTest.moc"
