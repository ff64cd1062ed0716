/*
 * Checks that folding the older messages of a conversation into one model-written summary loses
 * nothing and can be undone. CompactorFixture joins a store in a temporary folder, a privacy
 * registry and a fake provider to the real compactor. A test queues replies in the order the
 * requests will come, runs compact(), compactIfNeeded() or restore() to its end, then looks at the
 * conversation, the saved file, the signals and the recorded requests. A summary reply has to be
 * queued before the call that asks for it. The split point and the threshold are static functions
 * and are checked without the fixture.
 */
#include "branching/ContextCompactorService.h"
#include "branching/MessageHistory.h"
#include "conversation/ConversationFile.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "storage/PrivacyRegistry.h"

#include "../assistant/TurnTestSupport.h"
#include "LongConversation.h"
#include "TestRegistry.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// Holds neither the marker nor outer white space, so it can be compared unchanged after the
// compactor has stripped a reply of both.
const QString kSummary = u"Goal: migrate billing to the new schema. Files: /root/code/billing/part*.py."_s;

// "u a t c" → user, assistant, tool and assistant-with-a-call messages.
QList<AssistantMessage> shaped(const QString& script)
{
    QList<AssistantMessage> list;
    for (const QString& word : script.split(u' ', Qt::SkipEmptyParts)) {
        // Only the first letter of a word counts, and every letter but u and t gives an assistant
        // message. The whole word becomes the text.
        const QChar kind = word.at(0);
        AssistantMessage message = AssistantMessage::make(kind == u'u'   ? MessageRole::user
                                                          : kind == u't' ? MessageRole::tool
                                                                         : MessageRole::assistant,
                                                          word);
        // The call list is the one difference between "c" and "a". The "t" messages carry no
        // toolResult, so a split tested with these lists has to know a result by its role.
        if (kind == u'c')
            message.toolCalls = QList<ToolCall>{ToolCall{word, u"files_read"_s, {}}};
        list.append(message);
    }
    return list;
}

// A compactor over a real conversation store, with the assistant service
// of a fake provider for its summaries and a recorder of what it hands to
// memory extraction.
struct CompactorFixture {
    // `stream` sets how the turns are answered; a summary is answered whole either way, see
    // answerSummary().
    explicit CompactorFixture(ModelProvider provider = ModelProvider::deepseek, bool stream = true)
        : turn(provider, stream)
    {
        compactor.setAssistantService(&turn.service);
        compactor.setSettingsStore(&turn.settings.store);
        // Stands in for memory extraction: it finishes at once and only notes the transcript and
        // the conversation's id, so a test can tell whether the compactor called it and with what.
        compactor.setMemoryExtraction([this](QString transcript, QUuid id) -> QCoro::Task<void> {
            extracted.append({transcript, id});
            co_return;
        });
        // The service gets the same registry as the store and the compactor. With a registry of
        // its own, a mode set through `privacy` would be unknown to it.
        turn.service.setPrivacyRegistry(privacy);
    }

    // The summary reply, as the configured provider sends a whole answer.
    void answerSummary(const QString& text = kSummary)
    {
        // The false asks for an unstreamed body even when the fixture streams its turns, because
        // the summary is requested as one whole answer.
        turn.server.enqueue(ProviderFixtures::answer(turn.provider(), false, {text}));
    }

    bool compact(Conversation& conversation, CancelToken cancel = {})
    {
        // Waits for the coroutine, so the conversation, which is passed by pointer, outlives the
        // work done on it.
        return awaitTask(compactor.compact(&conversation, cancel));
    }
    bool restore(Conversation& conversation, const QUuid& segmentID)
    {
        return awaitTask(compactor.restore(segmentID, &conversation));
    }
    void setMode(CompactionMode mode, double threshold = 0.6)
    {
        // Takes effect for the next call on the compactor, since the tests change the mode between
        // two calls on one fixture.
        turn.settings.store.editSettings([&](TovimbleSettings& s) {
            s.compactionMode = mode;
            s.compactionThreshold = threshold;
        });
    }
    int summaryRequests() const
    {
        // Tells summary requests from ordinary turns by the system prompt, which has to appear as
        // a complete JSON string. Requests that were answered with an error are counted too.
        return int(std::count_if(turn.server.requests().cbegin(), turn.server.requests().cend(),
                                 [](const FakeHttpServer::Request& request) {
                                     return LongConversation::holdsString(
                                         request.json(), ContextCompactorService::summarySystemPrompt());
                                 }));
    }

    // Members are built in this order and later ones use earlier ones: the index and the store
    // need the folder's path, the store needs the index and the registry, and the compactor needs
    // the store and the registry. Moving one up would hand out a reference to an object not yet
    // built.
    TurnFixture turn;
    QTemporaryDir folder;
    ConversationSearchIndex searchIndex{folder.path()};
    PrivacyRegistry privacy;
    ConversationStore store{folder.path(), searchIndex, privacy};
    ContextCompactorService compactor{store, privacy};
    // One entry for each call of the extraction hook: the transcript, then the conversation's id.
    QList<std::pair<QString, QUuid>> extracted;
};

} // namespace

// Lets QTest keep the enum in a data column and fetch it again. The macro has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(ConversationPrivacy)

class ContextCompactorTest : public QObject {
    Q_OBJECT

private slots:
    void theSplitKeepsToolExchangesTogether_data()
    {
        // `target` is the wished number of messages to fold and `split` the number that may be
        // folded, which is also the index of the first message kept.
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("target");
        QTest::addColumn<int>("split");
        QTest::newRow("plain") << u"u a u a u a"_s << 4 << 4;
        // Targets outside the list are brought back into it: -3 becomes 0, and 9 for two messages
        // becomes 2.
        QTest::newRow("negative target") << u"u a"_s << -3 << 0;
        QTest::newRow("past the end") << u"u a"_s << 9 << 2;
        // Index 3 is the second result of the call at index 1. Cutting there would leave a result
        // without its call, so the split goes back to 1 and the call stays with both results.
        QTest::newRow("before the results of a call") << u"u c t t a u a"_s << 3 << 1;
        // Index 2 lies between the call and its result. The split moves to 1, before the call, so
        // that fewer messages are folded rather than more.
        QTest::newRow("right after a call") << u"u c t a u a"_s << 2 << 1;
        // The call is the first message, so going back ends at 0 and nothing can be folded.
        QTest::newRow("every point cuts an exchange") << u"c t t"_s << 2 << 0;
    }
    void theSplitKeepsToolExchangesTogether()
    {
        QFETCH(QString, script);
        QFETCH(int, target);
        QFETCH(int, split);
        QCOMPARE(ContextCompactorService::splitIndex(shaped(script), target), split);
    }

    void thresholdsAndKeptMessagesFollowTheMode()
    {
        // The setting is held between 0.3 and 0.95, whatever number is stored.
        QCOMPARE(ContextCompactorService::threshold(0.1, CompactionMode::conservative), 0.3);
        QCOMPARE(ContextCompactorService::threshold(2.0, CompactionMode::conservative), 0.95);
        // Aggressive takes seven tenths of the setting, 0.6 * 0.7 = 0.42. The product is not exact
        // in binary, hence the tolerance.
        QVERIFY(std::abs(ContextCompactorService::threshold(0.6, CompactionMode::aggressive) - 0.42) < 1e-12);
        // NaN compares false with both bounds, so a plain clamp would let it pass; it has to end
        // at the lower bound.
        QCOMPARE(ContextCompactorService::threshold(std::nan(""), CompactionMode::conservative), 0.3);
        // With this many kept, the number of messages to fold is negative for a conversation of
        // ordinary length, which splitIndex() turns into 0.
        QCOMPARE(ContextCompactorService::messagesKept(CompactionMode::off), qsizetype(999999));
        QCOMPARE(ContextCompactorService::messagesKept(CompactionMode::conservative), qsizetype(10));
        QCOMPARE(ContextCompactorService::messagesKept(CompactionMode::aggressive), qsizetype(6));
        // No mode at all counts as conservative.
        QCOMPARE(ContextCompactorService::messagesKept(std::nullopt), qsizetype(10));
    }

    void theDecisionWaitsForTheThreshold()
    {
        CompactorFixture f;
        Conversation conversation = Conversation::make();
        conversation.messages = shaped(u"u a u a u a u a u a u a"_s);
        const Conversation before = conversation;
        // Conservative, 0.6 of 1,000: 599 tokens do not compact, 600 do.
        QVERIFY(!awaitTask(f.compactor.compactIfNeeded(&conversation, 599, 1000, {})));
        // A window of 0 gives no share to compare with, so nothing is compacted although 600
        // tokens were enough for a window of 1,000.
        QVERIFY(!awaitTask(f.compactor.compactIfNeeded(&conversation, 600, 0, {})));
        // Off wins over the token count, even at a thousand times the window, and over a direct
        // compact() as well.
        f.setMode(CompactionMode::off);
        QVERIFY(!awaitTask(f.compactor.compactIfNeeded(&conversation, 1'000'000, 1000, {})));
        QCOMPARE(f.compact(conversation), false);  // off keeps everything
        QCOMPARE(conversation, before);
        // The refusals are decided locally, before the model is asked.
        QCOMPARE(f.turn.server.requestCount(), 0);

        f.setMode(CompactionMode::conservative);
        f.answerSummary();
        // Exactly at the threshold, 600 = 0.6 * 1,000, so the comparison includes the limit
        // itself.
        QVERIFY(awaitTask(f.compactor.compactIfNeeded(&conversation, 600, 1000, {})));
        QCOMPARE(conversation.messages.size(), 11);  // the summary and the 10 kept
        // 12 messages less the 10 kept leaves the two oldest for the segment.
        QCOMPARE(conversation.compactedHistory->first().originalMessages.size(), 2);
    }

    void elevenMessagesStayAndTwelveFoldTwo()
    {
        CompactorFixture f;
        Conversation eleven = Conversation::make();
        eleven.messages = shaped(u"u a u a u a u a u a u"_s);
        // Folding would leave one message over the 10 kept, and putting a summary in place of a
        // single message shortens nothing. It is refused without a request.
        QVERIFY(!f.compact(eleven));
        QCOMPARE(f.turn.server.requestCount(), 0);

        Conversation twelve = Conversation::make();
        twelve.messages = shaped(u"u a u a u a u a u a u a"_s);
        // A reply that repeats the marker is stored without it.
        f.answerSummary(kCompactedSummaryMarker.toString() + u"\n  "_s + kSummary);
        QList<CompactionEvent> events;
        // The handler copies each event, so it can be compared after compact() has returned.
        QObject::connect(&f.compactor, &ContextCompactorService::compactionEvents,
                         [&](const CompactionEvent& event) { events.append(event); });
        QVERIFY(f.compact(twelve));
        const CompactedSegment segment = twelve.compactedHistory->first();
        QCOMPARE(segment.summary, kSummary);
        // The live list carries the marker and the segment does not. The marker is put on once by
        // the compactor, so a reply that brings its own must not double it.
        QCOMPARE(twelve.messages.first().text, kCompactedSummaryMarker.toString() + u'\n' + kSummary);
        QVERIFY(twelve.messages.first().role == MessageRole::user);
        QCOMPARE(events.size(), 1);
        // The 2 is the number of messages folded. The event repeats the segment's id and time, so
        // a listener can find the segment in the history.
        QVERIFY(events.first() == (CompactionEvent{twelve.id, segment.id, 2, segment.compactedAt}));
        // Saved before it was announced.
        const std::optional<Conversation> saved = readConversationFile(f.store.filePath(twelve.id));
        QVERIFY(saved && saved->compactedHistory && saved->compactedHistory->first().id == segment.id);
    }

    // A long recorded working conversation goes over the threshold of the
    // model's window in a real turn: it is compacted once, every tool call
    // keeps its result, and the turn's request and the next carry the
    // summary followed by the recent turns.
    void aLongConversationIsCompactedOnceInATurn_data() { addProviderFamilies(); }
    void aLongConversationIsCompactedOnceInATurn()
    {
        QFETCH(ModelProvider, provider);
        CompactorFixture f(provider, true);
        // The collaborator is a shared pointer, but the fixture owns the compactor as a plain
        // member. The empty deleter keeps the last shared pointer from destroying it a second
        // time.
        f.turn.service.collaborators().contextCompactor =
            std::shared_ptr<ContextCompactor>(&f.compactor, [](ContextCompactor*) {});
        f.turn.conversation = LongConversation::make();
        const Conversation recorded = f.turn.conversation;
        QVERIFY(estimateConversationTokens(recorded) >= 19'200);  // 60 % of the unknown model's 32,000

        // The order of the queue is the order of the requests: the first turn asks for the
        // summary, then for its own answer.
        f.answerSummary();
        f.turn.server.enqueue(f.turn.answer({u"Next step done."_s}));
        QCOMPARE(f.turn.send(u"What is left to migrate?"_s), std::optional<QString>());
        // Only the turn's answer is queued here. Another compaction would take it as its summary
        // and raise the count checked below.
        f.turn.server.enqueue(f.turn.answer({u"All of it is migrated."_s}));
        QCOMPARE(f.turn.send(u"Anything else?"_s), std::optional<QString>());

        // The second turn finds the conversation short enough after the first one's compaction.
        QCOMPARE(f.summaryRequests(), 1);
        const Conversation& now = f.turn.conversation;
        QCOMPARE(now.compactedHistory->size(), 1);
        const CompactedSegment& segment = now.compactedHistory->first();
        // Nothing lost: the segment and the live messages make the original.
        QList<AssistantMessage> whole = segment.originalMessages + now.messages.mid(1, recorded.messages.size()
                                                                                        - segment.originalMessages.size());
        QCOMPARE(whole, recorded.messages);
        // Both halves are checked, because a cut inside an exchange would leave a call open in one
        // and a lone result in the other.
        QVERIFY(LongConversation::toolPairsIntact(segment.originalMessages));
        QVERIFY(LongConversation::toolPairsIntact(now.messages));
        QVERIFY(!f.extracted.isEmpty());
        // The transcript for memory names the tools called, so a call without much text still
        // shows in it.
        QVERIFY(f.extracted.first().first.contains(u"ASSISTANT (tool calls): files_read"_s));

        // The summary request holds the transcript of the older part.
        const QList<FakeHttpServer::Request>& requests = f.turn.server.requests();
        QVERIFY(LongConversation::holdsString(requests.at(0).json(), ContextCompactorService::summarySystemPrompt()));
        const QStringList asked = LongConversation::messageTexts(providerFamily(provider), requests.at(0));
        // The older messages travel as one transcript text, not as messages of their own, so the
        // model is given something to summarise and not a conversation to go on with.
        QCOMPARE(asked.size(), 1);
        QVERIFY(asked.first().startsWith(u"Compact the following conversation transcript into a dense summary:\n\nUSER: Question 0:"_s));
        QVERIFY(asked.first().contains(u"TOOL: Result:"_s));
        // Both turns' requests: the summary first, then the recent turns.
        const QStringList questions{u"What is left to migrate?"_s, u"Anything else?"_s};
        // Request 0 was the summary, so the turns are requests 1 and 2 and their questions stand
        // at i - 1.
        for (int i : {1, 2}) {
            const QStringList texts = LongConversation::messageTexts(providerFamily(provider), requests.at(i));
            QCOMPARE(texts.first(), kCompactedSummaryMarker.toString() + u'\n' + kSummary);
            // The head has to be the compaction's summary, not the note that trimMessageHistory()
            // puts in place of omitted messages.
            QVERIFY(!texts.first().contains(u"<history_summary>"_s));
            // The same live message follows the summary in both requests, as nothing was folded
            // between them. A tool result is passed over because its text need not stand where
            // messageTexts() looks.
            if (now.messages.at(1).role != MessageRole::tool)
                QCOMPARE(texts.at(1), now.messages.at(1).text);
            QCOMPARE(texts.last(), questions.at(i - 1));
        }
    }

    void aSummaryThatDoesNotComeChangesNothing_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("reason");
        // The reason stops at the bracket, since what follows it depends on the error.
        QTest::newRow("server error") << 500 << QString() << u"The older messages could not be summarised ("_s;
        QTest::newRow("blank reply") << 200 << u"  \n "_s << u"the model's summary was empty"_s;
        // Once the marker is stripped nothing is left, so this counts as empty just like a blank
        // reply.
        QTest::newRow("only the marker") << 200 << kCompactedSummaryMarker.toString() << u"the model's summary was empty"_s;
    }
    void aSummaryThatDoesNotComeChangesNothing()
    {
        QFETCH(int, status);
        QFETCH(QString, reply);
        QFETCH(QString, reason);
        CompactorFixture f;
        Conversation conversation = LongConversation::make(6);
        // Saved first, so that there is a file which a failed compaction could have damaged.
        f.store.save(conversation);
        const Conversation before = conversation;
        if (status == 200)
            f.answerSummary(reply);
        else
            f.turn.server.enqueue(FakeHttpServer::Response::json(status, {{u"error"_s, QJsonObject{{u"message"_s, u"down"_s}}}}));
        // The signal carries the conversation's id, the message for the user and whether the
        // summary was stopped on purpose.
        QSignalSpy failures(&f.compactor, &ContextCompactorService::compactionFailed);
        int events = 0;
        QObject::connect(&f.compactor, &ContextCompactorService::compactionEvents, [&] { ++events; });
        // 900 of 1,000 is well over 0.6, so it is the missing summary and not the threshold that
        // makes this false.
        QVERIFY(!awaitTask(f.compactor.compactIfNeeded(&conversation, 900, 1000, {})));
        QCOMPARE(conversation, before);
        const std::optional<Conversation> saved = readConversationFile(f.store.filePath(conversation.id));
        QCOMPARE(saved->messages.size(), before.messages.size());
        QVERIFY(!saved->compactedHistory);
        QCOMPARE(events, 0);
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures.first().at(0).toUuid(), conversation.id);
        QVERIFY2(failures.first().at(1).toString().contains(reason), qPrintable(failures.first().at(1).toString()));
        QVERIFY(failures.first().at(1).toString().endsWith(u"the conversation is unchanged."_s));
        QCOMPARE(failures.first().at(2).toBool(), false);

        // The automatic check leaves it alone until it has grown by six
        // messages; then it asks again.
        QVERIFY(!awaitTask(f.compactor.compactIfNeeded(&conversation, 900, 1000, {})));
        // Still one request: the second check gave up before asking. Without this pause each turn
        // over the threshold would repeat a failing request.
        QCOMPARE(f.summaryRequests(), 1);
        // Three rounds of two messages make exactly the six that end the pause.
        for (int i = 0; i < 3; ++i) {
            conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"more"_s));
            conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, u"sure"_s));
        }
        f.answerSummary();
        QVERIFY(awaitTask(f.compactor.compactIfNeeded(&conversation, 900, 1000, {})));
        QCOMPARE(f.summaryRequests(), 2);
    }

    void aStoppedSummaryChangesNothing()
    {
        CompactorFixture f;
        Conversation conversation = LongConversation::make(6);
        const Conversation before = conversation;
        FakeHttpServer::Response silent;
        // No summary may arrive by itself here, so the wait can end only through the token.
        silent.silent = true;
        f.turn.server.enqueue(silent);
        QSignalSpy failures(&f.compactor, &ContextCompactorService::compactionFailed);
        // Stopped while the summary is asked for.
        const CancelToken cancel = CancelToken::create();
        // The handler owns a copy of the token. Cancelling it reaches compact() because copies
        // share one state, and waiting for the request makes sure the stop comes after asking.
        QObject::connect(&f.turn.server, &FakeHttpServer::requestReceived, [cancel] { cancel.cancel(); });
        QVERIFY(!f.compact(conversation, cancel));
        QCOMPARE(conversation, before);
        QCOMPARE(failures.size(), 1);
        // A stop is reported by the same signal as a failure; this flag tells the two apart.
        QCOMPARE(failures.first().at(2).toBool(), true);
        QVERIFY(failures.first().at(1).toString().contains(u"stopped"_s));
    }

    // Memory learns only from normal conversations, and compaction never
    // writes a private one.
    void privateConversationsTeachNothingAndStayOffDisk_data()
    {
        QTest::addColumn<ConversationPrivacy>("privacy");
        QTest::addColumn<bool>("registryOnly");
        QTest::newRow("normal") << ConversationPrivacy::normal << false;
        QTest::newRow("incognito") << ConversationPrivacy::incognito << false;
        QTest::newRow("ephemeral") << ConversationPrivacy::ephemeral << false;
        // The conversation itself says normal and only the registry knows better, so both have to
        // be asked before anything is saved or learned.
        QTest::newRow("private by the registry") << ConversationPrivacy::incognito << true;
    }
    void privateConversationsTeachNothingAndStayOffDisk()
    {
        QFETCH(ConversationPrivacy, privacy);
        QFETCH(bool, registryOnly);
        CompactorFixture f;
        Conversation conversation = LongConversation::make(6, registryOnly ? ConversationPrivacy::normal : privacy);
        if (registryOnly)
            f.privacy.setMode(conversation.id, privacy);
        f.answerSummary();
        QVERIFY(f.compact(conversation));
        // The registry row has incognito in its column, so it counts as private here too.
        const bool normal = privacy == ConversationPrivacy::normal;
        QCOMPARE(f.extracted.size(), normal ? 1 : 0);
        // The test never saves the conversation itself, so a file can come only from compact().
        QCOMPARE(QFile::exists(f.store.filePath(conversation.id)), normal);
        if (normal) {
            QCOMPARE(f.extracted.first().second, conversation.id);
            // Memory gets the folded messages, the ones leaving the live list, and not those that
            // stay.
            QCOMPARE(f.extracted.first().first,
                     ContextCompactorService::renderTranscript(conversation.compactedHistory->first().originalMessages));
        }
        // Restoring a private one writes nothing either.
        QVERIFY(f.restore(conversation, conversation.compactedHistory->first().id));
        QCOMPARE(QFile::exists(f.store.filePath(conversation.id)), normal);
    }

    void toolOnlyMemoryLearnsNothing()
    {
        CompactorFixture f;
        // Extraction would run in the default mode, as the normal row above shows; in this mode
        // the compaction still succeeds but the hook is not called.
        f.turn.settings.store.editSettings([](TovimbleSettings& s) { s.memoryUpdateMode = MemoryUpdateMode::toolOnly; });
        Conversation conversation = LongConversation::make(6);
        f.answerSummary();
        QVERIFY(f.compact(conversation));
        QVERIFY(f.extracted.isEmpty());
    }

    // Two compactions, then both restores: the original messages in their
    // order, the history gone, and the file the same.
    void restoresPutTheMessagesBackInOrder()
    {
        CompactorFixture f;
        Conversation conversation = LongConversation::make(8);
        const Conversation original = conversation;
        f.answerSummary(u"first summary"_s);
        QVERIFY(f.compact(conversation));
        for (int i = 0; i < 6; ++i)
            conversation.appendMessage(AssistantMessage::make(i % 2 ? MessageRole::assistant : MessageRole::user,
                                                              u"later %1"_s.arg(i)));
        // Built from the untouched copy and the six new messages, so the expected list does not
        // depend on what the first compaction did.
        const QList<AssistantMessage> grown = original.messages + conversation.messages.mid(conversation.messages.size() - 6);
        f.answerSummary(u"second summary"_s);
        QVERIFY(f.compact(conversation));
        QCOMPARE(conversation.compactedHistory->size(), 2);
        // The second request folds the first summary into the new one.
        const QStringList second = LongConversation::messageTexts(ProviderFamily::openAICompatible,
                                                                  f.turn.server.requests().last());
        // The old summary appears twice: once as the previous summary, and again as the first of
        // the additional turns, because it is a user message at the head of the folded part.
        QVERIFY(second.first().startsWith(u"Below is a previous compaction summary followed by additional turns. "
                                          u"Produce a single new summary that subsumes both. Stay under 400 tokens.\n\n"_s
                                          + kCompactedSummaryMarker.toString() + u"\nfirst summary\n\nADDITIONAL TURNS:\nUSER: "_s
                                          + kCompactedSummaryMarker.toString()));
        // Segments stand in the order they were made, the oldest first.
        const QUuid older = conversation.compactedHistory->first().id;
        const QUuid newer = conversation.compactedHistory->last().id;

        // A segment that is not there changes nothing.
        const Conversation compacted = conversation;
        QVERIFY(!f.restore(conversation, QUuid::createUuid()));
        QCOMPARE(conversation, compacted);

        // The newer segment begins with the first summary, so restoring it brings that summary
        // back to the head of the live list.
        QVERIFY(f.restore(conversation, newer));
        QCOMPARE(conversation.compactedHistory->size(), 1);
        QCOMPARE(conversation.messages.first().text, kCompactedSummaryMarker.toString() + u"\nfirst summary"_s);
        QVERIFY(f.restore(conversation, older));
        // The history is unset after the last segment and not left as an empty list.
        QVERIFY(!conversation.compactedHistory);
        QCOMPARE(conversation.messages, grown);
        QCOMPARE(readConversationFile(f.store.filePath(conversation.id))->messages.size(), grown.size());
    }

    // The older segment first: its messages go in place of its summary,
    // which sits in the newer segment; restoring that one then gives the
    // whole conversation back.
    void anOlderSegmentRestoresIntoTheNewerOne()
    {
        CompactorFixture f;
        Conversation conversation = LongConversation::make(8);
        f.answerSummary(u"first summary"_s);
        QVERIFY(f.compact(conversation));
        for (int i = 0; i < 6; ++i)
            conversation.appendMessage(AssistantMessage::make(i % 2 ? MessageRole::assistant : MessageRole::user,
                                                              u"later %1"_s.arg(i)));
        f.answerSummary(u"second summary"_s);
        QVERIFY(f.compact(conversation));
        const QUuid older = conversation.compactedHistory->first().id;
        // Its head is the second summary; the first one is now found only inside the newer
        // segment.
        const QList<AssistantMessage> live = conversation.messages;
        QVERIFY(f.restore(conversation, older));
        QCOMPARE(conversation.messages, live);  // the live list keeps the newer summary
        QCOMPARE(conversation.compactedHistory->size(), 1);
        // The first summary was replaced by the messages it stood for, so the remaining segment
        // holds originals only and no longer depends on the removed one.
        QVERIFY(std::none_of(conversation.compactedHistory->first().originalMessages.cbegin(),
                             conversation.compactedHistory->first().originalMessages.cend(), isCompactionSummary));
        QVERIFY(f.restore(conversation, conversation.compactedHistory->first().id));
        QVERIFY(std::none_of(conversation.messages.cbegin(), conversation.messages.cend(), isCompactionSummary));
        // Messages put back at a wrong place would part calls from results, which this would show.
        QVERIFY(LongConversation::toolPairsIntact(conversation.messages));
    }
};

// QTest finds the tests as private slots and pairs each with its "_data" slot by name. As the
// Q_OBJECT class lives in a .cpp, its moc output has to be included after it.
TOVIMBLE_TEST(ContextCompactorTest)
#include "ContextCompactorTest.moc"
