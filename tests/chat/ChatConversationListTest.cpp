#include "automation/AutonomousTaskRunner.h"
#include "core/UuidText.h"
#include "replay/ReplayFileStore.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "vm/codeact/CodeActExecutor.h"
#include "vm/desktop/VMSessionStore.h"
#include "vm/desktop/VMState.h"
#include "workspace/ChatAutoSaver.h"
#include "workspace/ConversationRemnants.h"
#include "workspace/WorkspaceOrganizer.h"

#include "../vm/OfflineBridge.h"
#include "ChatTestSupport.h"
#include "TestRegistry.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace {

// Gives the conversation one user message, so callers may take messages.first() without a check;
// stored("Trip") holds "Trip question". A positive ageSeconds puts updatedAt in the past: 100
// means 100 seconds before now.
Conversation stored(const QString& title, std::optional<QString> folder = std::nullopt, int ageSeconds = 0)
{
    Conversation conversation = Conversation::make();
    conversation.title = title;
    conversation.folderName = std::move(folder);
    conversation.appendMessage(AssistantMessage::make(MessageRole::user, title + u" question"_s));
    // Set after the append, so the age asked for holds whatever the append does to the date.
    conversation.updatedAt = QDateTime::currentDateTimeUtc().addSecs(-ageSeconds);
    return conversation;
}

// An "/auto" run whose turn is under way in one conversation, which it
// holds, as a run's phase does, until it is stopped.
class RunnerWorkingIn : public AutonomousTaskRunner {
public:
    // The claim is taken during construction, so the conversation counts as held by a run before
    // the runner is even handed to the view model. The claims object has to be the one of the view
    // model under test.
    RunnerWorkingIn(QUuid conversationID, TurnClaims& claims)
        : m_conversationID(conversationID), m_claim(claims.claim(conversationID, TurnClaims::Holder::run))
    {
    }
    std::optional<QString> start(QString, ConversationPrivacy) override { return std::nullopt; }
    // Counts the calls and gives the conversation back. isActive goes on answering true
    // afterwards, so the counter is the only sign of a cancel that a test can read.
    void cancel() override
    {
        ++cancels;
        m_claim.reset();
    }
    bool isActive() const override { return true; }
    bool isTurnInFlight() const override { return true; }
    std::optional<QUuid> turnConversationID() const override { return m_conversationID; }
    int cancels = 0;

private:
    QUuid m_conversationID;
    std::optional<TurnClaims::Claim> m_claim;
};

// An "/auto" run that starts at once and opens its phases only when the
// test says so.
class RunnerStartingAtOnce : public AutonomousTaskRunner {
public:
    // An empty result stands for a start without complaint; the run counts as active from here
    // until cancel.
    std::optional<QString> start(QString, ConversationPrivacy) override
    {
        active = true;
        return std::nullopt;
    }
    void cancel() override { active = false; }
    bool isActive() const override { return active; }
    // Reports no turn and no conversation even while active, because the test plays the phases
    // itself by emitting phaseConversationStarted.
    bool isTurnInFlight() const override { return false; }
    std::optional<QUuid> turnConversationID() const override { return std::nullopt; }
    bool active = false;
};

// The workspace's staging, without a guest: what would reach the guest's
// "Chats" folder, by path.
class StagingRecorder : public WorkspaceOrganizer {
public:
    using WorkspaceOrganizer::WorkspaceOrganizer;
    // Keyed by path, so staging the same path again replaces the text and the keys stay a list of
    // distinct copies. A test can hold them against the paths that wait for removal.
    QHash<QString, QString> staged;

    // Finishes without suspending and ignores the stage mode. The path it returns is the one
    // recorded, so what the caller remembers as written can be looked up in `staged`.
    QCoro::Task<QString> stageText(WorkspaceKind kind, QString fileName, QString text, StageMode) override
    {
        const QString path = folderPath(kind) + u'/' + sanitizedFileName(fileName);
        staged.insert(path, text);
        co_return path;
    }
    // Uses the file name as it comes in, while stageText runs it through sanitizedFileName. The
    // copies go to a ".json" folder below the chat folder, so the two kinds do not overwrite each
    // other there.
    QCoro::Task<QString> stageChatJSON(QString fileName, QString text) override
    {
        const QString path = folderPath(WorkspaceKind::chat) + u"/.json/"_s + fileName;
        staged.insert(path, text);
        co_return path;
    }
};

// The files under `folder` whose bytes hold `text`.
QStringList filesHolding(const QString& folder, const QByteArray& text)
{
    // Compares raw bytes, so it finds text wherever a store writes it unencoded, whatever the file
    // format. The order of the result is the directory's own; callers should rely on its size or
    // on its being empty.
    QStringList found;
    // Hidden entries are asked for by name, since QDir's filters leave them out otherwise and a
    // leftover in a dot file would go unnoticed.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
            found.append(it.filePath());
    }
    return found;
}

// Needs a conversation with at least one message, as the first one becomes the user message. The
// code given appears only in the reply added to conversationAfter; conversationBefore stays as
// passed in.
ReplaySnapshot recordedTurn(const Conversation& conversation, const QString& code)
{
    ReplaySnapshot snapshot;
    snapshot.turnID = QUuid::createUuid();
    snapshot.conversationID = conversation.id;
    snapshot.createdAt = QDateTime::currentDateTimeUtc();
    snapshot.userMessage = conversation.messages.constFirst().text;
    snapshot.conversationBefore = conversation;
    snapshot.conversationAfter = conversation;
    snapshot.conversationAfter.appendMessage(AssistantMessage::make(MessageRole::assistant, u"```python\n"_s + code + u"\n```"_s));
    return snapshot;
}

// A CodeAct session folder as a block leaves it: the block's code, its
// output, its result and the globals it kept.
void writeSessionFolder(const QString& folder, const QByteArray& secret)
{
    // A pickle's opening bytes; sized from the literal, which holds no NUL.
    static constexpr char pickleHead[] = "\x80\x04\x95pin\x94";
    // QVERIFY and QCOMPARE return from this helper only. A failure here is recorded, but the
    // calling test carries on with its next line.
    const QDir session(folder);
    // Creates the missing parents too, so this one call also makes the session folder and
    // calls/run1, which the files below are written into.
    QVERIFY(session.mkpath(u"calls/run1/inbox"_s));
    // Four of the five files hold the secret; the runner script does not. In the raw literal of
    // result.json the \n stays two characters, a JSON escape, while in the other entries it is a
    // real line end.
    const QList<std::pair<QString, QByteArray>> files{
        {u"run_session.py"_s, "# runner\n"},
        {u"calls/run1/user_code.py"_s, "pin = '" + secret + "'\nprint(pin)\n"},
        {u"calls/run1/stream.log"_s, "O " + secret + "\n"},
        {u"calls/run1/result.json"_s, R"({"stdout": ")" + secret + R"(\n", "stderr": "", "exit": 0})"},
        {u"state.pkl"_s, QByteArray(pickleHead, sizeof pickleHead - 1) + secret},
    };
    for (const auto& [name, bytes] : files) {
        QFile file(session.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A short write fails here rather than leaving a file that lacks the secret, which would
        // let a later search pass for the wrong reason.
        QCOMPARE(file.write(bytes), bytes.size());
    }
}

} // namespace

// Opening, creating, retitling, pinning, filing and deleting conversations
// through the view model: the list follows the store, the open copy and the
// privacy registry follow the operation.
class ChatConversationListTest : public QObject {
    Q_OBJECT

private slots:
    // The older conversation is saved first, so the order of saving alone would give the wrong
    // list. The 100 seconds between them decide that "Newer" comes first.
    void theStartUpLoadListsNewestFirstAndOpensNothing()
    {
        ChatFixture chat;
        const Conversation older = stored(u"Older"_s, std::nullopt, 100);
        const Conversation newer = stored(u"Newer"_s);
        chat.store.save(older);
        chat.store.save(newer);
        chat.makeViewModel();
        QCOMPARE(chat.vm->conversations().size(), 2);
        QCOMPARE(chat.vm->conversations().first().id, newer.id);
        // The list model is what the window reads, so its first row is checked beside the plain
        // list.
        QCOMPARE(chat.vm->conversationList()->data(chat.vm->conversationList()->index(0),
                                                   ConversationListModel::TitleRole),
                 QVariant(u"Newer"_s));
        QVERIFY(!chat.vm->activeConversation());
        QVERIFY(!chat.vm->hasActiveConversation());
    }

    void renamingTrimsOrFallsBackToUntitled_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("expected");
        QTest::newRow("spaces around a word") << u"  Trip plans \n"_s << u"Trip plans"_s;
        QTest::newRow("spaces only") << u"   \t"_s << u"Untitled"_s;
    }

    // The conversation starts an hour old, so the rename's new date is later than the old one by
    // far more than the clock's resolution.
    void renamingTrimsOrFallsBackToUntitled()
    {
        QFETCH(QString, title);
        QFETCH(QString, expected);
        ChatFixture chat;
        Conversation conversation = stored(u"Before"_s, std::nullopt, 3600);
        chat.store.save(conversation);
        chat.makeViewModel();
        // Read from the list and not from the local copy, so both dates compared below have come
        // the same way through the store.
        const QDateTime before = chat.vm->conversations().first().updatedAt;

        chat.vm->renameConversation(conversation.id, title);
        chat.settle();
        QTRY_COMPARE(chat.vm->conversations().first().title, expected);
        QVERIFY(chat.vm->conversations().first().updatedAt > before);
        QCOMPARE(chat.onDisk(conversation.id)->title, expected);
    }

    // Pinning must leave updatedAt alone, unlike renaming, which moves it forward. The first
    // checks run before settle, so they see the open copy change without waiting for the file.
    void pinningTheOpenConversationShowsAtOnce()
    {
        ChatFixture chat;
        const Conversation conversation = stored(u"Pin me"_s);
        chat.store.save(conversation);
        chat.makeViewModel();
        chat.open(conversation.id);
        const QDateTime updatedAt = chat.vm->activeConversation()->updatedAt;

        chat.vm->togglePin(conversation.id);
        QVERIFY(chat.vm->activeConversation()->isPinned);
        QCOMPARE(chat.vm->activeConversation()->updatedAt, updatedAt);
        chat.settle();
        QVERIFY(chat.vm->conversations().first().isPinned);
        QVERIFY(chat.onDisk(conversation.id)->isPinned);

        // The two moves follow each other without a settle between them, so the writes have to
        // land in the order of the calls: were the first to land last, the file would still say
        // "Work".
        chat.vm->moveConversation(conversation.id, u"Work"_s);
        QCOMPARE(chat.vm->activeConversation()->folderName, u"Work"_s);
        chat.vm->moveConversation(conversation.id, std::nullopt);
        chat.settle();
        QCOMPARE(chat.onDisk(conversation.id)->folderName, std::nullopt);
    }

    void branchingForksTheOpenConversationAtAMessage()
    {
        ChatFixture chat;
        Conversation conversation = stored(u"Trip"_s, u"Travel"_s);
        conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, u"Go by train"_s));
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"And back?"_s));
        chat.store.save(conversation);
        chat.makeViewModel();
        chat.open(conversation.id);
        // The second of three messages. The fork keeps everything up to and including this anchor,
        // so it has 2 messages, ends with "Go by train" and drops "And back?".
        const QUuid at = conversation.messages[1].id;

        // A draft belongs to the conversation it was typed in; the fork opens with an empty input.
        chat.vm->setInputText(u"half typed"_s);
        chat.vm->forkConversation(uuidText(at));
        // A copy, because later forks replace the open conversation while the checks still need
        // this fork's id and messages.
        const Conversation fork = *chat.vm->activeConversation();
        QCOMPARE(fork.title, u"Trip (fork)"_s);
        QCOMPARE(chat.vm->inputText(), QString());
        // Listed at the top at once, before its file exists.
        QCOMPARE(chat.vm->conversations().first().id, fork.id);
        QVERIFY(fork.id != conversation.id);
        QCOMPARE(fork.parentID, conversation.id);
        QCOMPARE(fork.forkedFromMessageID, at);
        QCOMPARE(fork.messages.size(), 2);
        QCOMPARE(fork.messages.last().text, u"Go by train"_s);
        QCOMPARE(fork.folderName, u"Travel"_s);
        chat.settle();
        QCOMPARE(chat.vm->conversations().size(), 2);
        QCOMPARE(chat.onDisk(fork.id)->messages.size(), 2);
        QCOMPARE(chat.onDisk(conversation.id)->messages.size(), 3);  // the original is untouched

        // A random id matches no message. The request leaves the open conversation in place and
        // says so in errorMessage.
        chat.vm->forkConversation(uuidText(QUuid::createUuid()));  // not in the open conversation
        QCOMPARE(chat.vm->activeConversation()->id, fork.id);
        QCOMPARE(chat.vm->errorMessage(), u"Could not find branch anchor in this conversation."_s);

        // A fork of the fork; the direct forks of each, oldest first.
        chat.vm->forkConversation(fork.messages.first().id);
        // Cut at the first message, so it has just one. The titles stack with each fork, and
        // forks() counts direct children only: the original still has 1, although two
        // conversations descend from it.
        const Conversation grandchild = *chat.vm->activeConversation();
        QCOMPARE(grandchild.title, u"Trip (fork) (fork)"_s);
        QCOMPARE(grandchild.messages.size(), 1);
        QCOMPARE(chat.vm->forks(conversation.id).size(), 1);
        QCOMPARE(chat.vm->forks(fork.id).first().id, grandchild.id);
        QVERIFY(chat.vm->forks(grandchild.id).isEmpty());
    }

    // A fork keeps its source's privacy: an incognito conversation's fork is
    // never written nor listed; a title of blanks forks as "Fork".
    void aPrivateConversationsForkStaysPrivate()
    {
        // Nothing is saved beforehand, so any file or list entry found at the end could only come
        // from the fork or its source.
        ChatFixture chat;
        chat.vm->newConversation(ConversationPrivacy::incognito);
        // Edited as a copy and handed back through setActiveConversation, which is how the blank
        // title and the message get into an incognito conversation without running a turn.
        Conversation open = *chat.vm->activeConversation();
        open.title = u" \t "_s;
        open.appendMessage(AssistantMessage::make(MessageRole::user, u"secret"_s));
        chat.vm->setActiveConversation(open);
        chat.vm->forkConversation(open.messages.first().id);
        const Conversation fork = *chat.vm->activeConversation();
        QVERIFY(fork.privacy == ConversationPrivacy::incognito);
        QCOMPARE(fork.title, u"Fork"_s);
        // Gives a mistaken write time to finish; without it the check for a missing file could
        // pass too early.
        chat.settle();
        QVERIFY(!chat.onDisk(fork.id));
        QVERIFY(chat.vm->conversations().isEmpty());
    }

    // An id that no conversation has is dropped in silence by all three operations: nothing is
    // created under it, and the spy sees no change of the error message.
    void unknownConversationsAreLeftAlone()
    {
        ChatFixture chat;
        QSignalSpy errors(chat.vm.get(), &ChatViewModel::errorMessageChanged);
        const QUuid unknown = QUuid::createUuid();
        chat.vm->togglePin(unknown);
        chat.vm->renameConversation(unknown, u"x"_s);
        chat.vm->moveConversation(unknown, u"y"_s);
        chat.settle();
        QVERIFY(chat.store.loadAll().isEmpty());
        QVERIFY(errors.isEmpty());
    }

    // "Work" is used twice and comes before "Home" in the order of saving, and one conversation
    // has no folder. The expected two names therefore need removal of duplicates, sorting, and no
    // entry for the missing folder.
    void folderNamesAreDistinctAndSorted()
    {
        ChatFixture chat;
        QVERIFY(chat.vm->folderNames().isEmpty());
        chat.store.save(stored(u"a"_s, u"Work"_s));
        chat.store.save(stored(u"b"_s, u"Home"_s));
        chat.store.save(stored(u"c"_s, u"Work"_s));
        chat.store.save(stored(u"d"_s));
        chat.makeViewModel();
        QCOMPARE(chat.vm->folderNames(), (QStringList{u"Home"_s, u"Work"_s}));
    }

    void deletingTheOpenConversationClosesIt()
    {
        ChatFixture chat;
        const Conversation open = stored(u"Open"_s);
        const Conversation other = stored(u"Other"_s);
        chat.store.save(open);
        chat.store.save(other);
        chat.makeViewModel();
        chat.open(open.id);
        chat.vm->setInputText(u"draft"_s);

        // The other conversation goes first, to show that deleting one that is not open leaves
        // both the open one and its draft alone.
        awaitTask(chat.vm->deleteConversation(other.id));
        QCOMPARE(chat.vm->activeConversation()->id, open.id);
        QCOMPARE(chat.vm->inputText(), u"draft"_s);

        awaitTask(chat.vm->deleteConversation(open.id));
        QVERIFY(!chat.vm->activeConversation());
        QVERIFY(!chat.vm->hasActiveConversation());
        QVERIFY(chat.vm->inputText().isEmpty());
        QVERIFY(!chat.vm->errorMessage());
        // With nothing open, the privacy registry must not go on reporting an active incognito
        // conversation.
        QVERIFY(!chat.privacy.isActiveIncognito());
        chat.settle();
        QVERIFY(chat.vm->conversations().isEmpty());
        QVERIFY(!QFile::exists(chat.store.filePath(open.id)));
    }

    // A conversation deleted while its reply streams stays deleted: its
    // turn stops at once, and neither the turn's save nor anything later
    // writes it back.
    void deletingAConversationStopsItsTurn_data()
    {
        // Each row names who runs the turn and what is open when the deletion comes. The last
        // row's turn is started through runPlatformTurn instead of the input field.
        QTest::addColumn<QString>("turn");
        QTest::newRow("the window's, open") << u"window"_s;
        QTest::newRow("the window's, another open") << u"window, another open"_s;
        QTest::newRow("a platform's") << u"platform"_s;
    }

    // The server keeps back part of the reply, so the turn is certain to be unfinished when the
    // deletion comes. Only after the deletion is the rest let go, which gives a turn that had not
    // stopped its chance to save.
    void deletingAConversationStopsItsTurn()
    {
        QFETCH(QString, turn);
        ChatFixture chat;
        const Conversation secret = stored(u"Secret"_s);
        const Conversation other = stored(u"Other"_s);
        chat.store.save(secret);
        chat.store.save(other);
        chat.makeViewModel();
        chat.open(secret.id);
        FakeHttpServer::Response held = chat.answer({u"Private "_s, u"words "_s, u"follow"_s});
        held.holdFromPart = 2;
        chat.server.enqueue(held);
        // After a failed check too, the turns end before the fixture goes.
        const auto release = qScopeGuard([&chat] {
            // Reached on the way out of every path. After a passing run the reply has been
            // released and the turn has ended already, so the wait returns at once; otherwise it
            // is bounded at 20 seconds.
            chat.server.releaseHeld();
            (void)QTest::qWaitFor([&chat] { return !chat.vm->hasTurnInFlight(); }, 20000);
        });

        // Empty while the turn runs, "saved" after a normal end, otherwise the error's text.
        // Requiring a value other than "saved" therefore demands that the turn ended with an
        // exception.
        std::optional<QString> platformOutcome;
        // The captures live in the lambda object and not in the coroutine's frame, so the lambda
        // needs a name: called as a temporary, it would be gone by the first suspension.
        auto platformTurn = [&]() -> QCoro::Task<> {
            try {
                QCoro::Task<Conversation> running = chat.vm->runPlatformTurn(u"Tell me"_s, secret.id, u"telegram"_s);
                co_await running;
                platformOutcome = u"saved"_s;
            } catch (const std::exception& error) {
                platformOutcome = QString::fromUtf8(error.what());
            }
        };
        std::optional<QCoro::Task<>> platform;
        if (turn == u"platform"_s)
            platform.emplace(platformTurn());
        else
            chat.type(u"Tell me"_s);
        // Waits until the server is holding the reply. Deleting earlier might come before the
        // request was sent and would test a turn that had not begun.
        QTRY_COMPARE(chat.server.heldCount(), 1);
        // The switch comes after the turn is known to run, which leaves that turn working for a
        // conversation no longer shown.
        if (turn == u"window, another open"_s)
            chat.open(other.id);

        awaitTask(chat.vm->deleteConversation(secret.id));
        // Checked while the reply is still held, so the turn cannot have ended by running out of
        // text: the deletion itself stopped it.
        QVERIFY(!chat.vm->isProcessing());
        chat.server.releaseHeld();
        QTRY_VERIFY(!chat.vm->hasTurnInFlight());
        if (platform)
            QTRY_VERIFY(platformOutcome && *platformOutcome != u"saved"_s);
        // Its turn gives the conversation back.
        QTRY_VERIFY(!chat.vm->turnClaims().isClaimed(secret.id));
        chat.settle();

        QVERIFY(!QFile::exists(chat.store.filePath(secret.id)));
        // Nor does a note of its turn under way stay behind to name it.
        QFile underWay(QFileInfo(chat.store.filePath(secret.id)).dir().filePath(u".turns-under-way.json"_s));
        // The note file may be missing altogether. If it is there, it must be readable and free of
        // the id; both sides are put in lower case so that the spelling of the hex digits does not
        // matter.
        QVERIFY(!underWay.exists() || (underWay.open(QIODevice::ReadOnly)
                                       && !underWay.readAll().toLower().contains(secret.id.toString(QUuid::WithoutBraces).toLower().toUtf8())));
        QVERIFY(!chat.store.load(secret.id));
        QCOMPARE(chat.vm->conversations().size(), 1);
        QCOMPARE(chat.vm->conversations().first().id, other.id);
        // Depending on the row, nothing is open or the other conversation is; the deleted one must
        // not be.
        QVERIFY(!chat.vm->activeConversation() || chat.vm->activeConversation()->id == other.id);
        // A copy some task still holds is not written either.
        chat.store.save(secret);
        QVERIFY(!QFile::exists(chat.store.filePath(secret.id)));
    }

    // Deleting a conversation, as the sidebar's dialog does, takes its
    // Python session along: code, output, result and kept globals, whether
    // a block ran since the app started or an earlier run left them. The
    // guest is stopped here: the folder goes from the host at once, and is
    // removed once more when the guest starts, should its shared folder
    // not have been mounted. Another conversation's session stays.
    void deletingAConversationRemovesItsPythonSession_data()
    {
        QTest::addColumn<QString>("conversation");
        QTest::newRow("a block ran since the app started") << u"ran"_s;
        QTest::newRow("left by an earlier run of the app") << u"earlier"_s;
        QTest::newRow("incognito, open") << u"incognito"_s;
    }

    // The test writes the session folders itself, since no guest runs that could. Their names must
    // come from uuidText, the form under which the removal looks for them.
    void deletingAConversationRemovesItsPythonSession()
    {
        QFETCH(QString, conversation);
        ChatFixture chat;
        OfflineBridge offline;
        AssistantToolRouter router(nullptr);
        CodeActExecutor executor(offline.bridge.get(), &router, nullptr);
        QTemporaryDir state;
        ConversationRemnants remnants(offline.bridge.get(), state.filePath(u"remnants.json"_s));
        remnants.setCodeActExecutor(&executor);

        const Conversation kept = stored(u"Kept"_s);
        const Conversation gone = stored(u"Gone"_s);
        chat.store.save(kept);
        chat.store.save(gone);
        chat.makeViewModel();
        // Attached after makeViewModel, because the connection is made on the view model that
        // exists at that moment.
        chat.vm->setConversationRemnants(&remnants);
        QUuid id = gone.id;
        // An incognito conversation has no file in the store, but its session folder lies on the
        // host like any other, so the deletion has to work from the id alone.
        if (conversation == u"incognito"_s) {
            chat.vm->newConversation(ConversationPrivacy::incognito);
            id = chat.vm->activeConversation()->id;
        }
        // The outcome of the block is not looked at; the call makes the conversation known to the
        // executor in this launch. In the "earlier" row it is skipped, and the folder is the only
        // trace of the session.
        if (conversation != u"earlier"_s)
            awaitTask(executor.execute(u"print(1)"_s, id, u"run1"_s));
        const QString codeact = offline.shared.filePath(u"codeact/"_s);
        writeSessionFolder(codeact + uuidText(id), "PRIVATE-7731 my bank PIN");
        writeSessionFolder(codeact + uuidText(kept.id), "kept");

        // Passes the id as text, without braces, and does not wait for the returned task. The
        // removal is followed from outside by polling for the folder.
        chat.vm->deleteConversation(id.toString(QUuid::WithoutBraces));
        waitUntil([&] { return !QFileInfo::exists(codeact + uuidText(id)); }, "the session folder to go");
        QVERIFY(!executor.sessions().contains(id));
        QVERIFY(QFileInfo::exists(codeact + uuidText(kept.id) + u"/state.pkl"_s));
        // The session stays pending although its host folder is gone, as the guest has yet to
        // confirm its side. No transcript was copied in this test, so no guest path waits with it.
        QCOMPARE(remnants.pendingSessions(), QList<QUuid>{id});
        QVERIFY(remnants.pendingGuestPaths().isEmpty());
    }

    // Deleting a conversation takes its share of every store that keeps
    // one on the host: its recorded turns and their lines in the replays'
    // index, and its activity lines in the workspace's saved sessions (the
    // open one and an older one, which keeps its place among the newest).
    // Another conversation's share stays.
    void deletingAConversationTakesItsShareOfEveryStore()
    {
        ChatFixture chat;
        QTemporaryDir data;
        // The replays and the sessions live under the same folder, so one byte search covers both.
        // The event database gets a folder of its own and stays out of the counts made below.
        auto replays = std::make_shared<ReplayFileStore>(data.filePath(u"Replays"_s));
        auto sessions = std::make_shared<VMSessionStore>(data.filePath(u"VMSessions"_s));
        auto desktop = std::make_shared<VMState>();
        QTemporaryDir state;
        ConversationRemnants remnants(nullptr, state.filePath(u"remnants.json"_s));
        // The event log, read through its queries.
        QTemporaryDir database;
        auto events = std::make_shared<AgentEventStore>(
            std::make_shared<AgentDatabase>(database.filePath(u"agent.db"_s)), chat.privacy);
        // The session store is not added itself. It is handed to the desktop state further down,
        // and the saved sessions are reached through that.
        remnants.addStore(replays);
        remnants.addStore(desktop);
        remnants.addStore(events);

        Conversation gone = stored(u"Bank"_s);
        // One marker stands at the start of the text and another at its end, so a piece left
        // behind by a cut preview or a partial removal shows up whichever end it came from.
        gone.messages.first().text = u"PRIVATE-7731 my bank PIN is quokka4471"_s;
        const Conversation kept = stored(u"Kept"_s);
        chat.store.save(gone);
        chat.store.save(kept);
        replays->save(recordedTurn(gone, u"pin = 'PRIVATE-7731 my bank PIN is quokka4471'"_s));
        replays->save(recordedTurn(kept, u"print('kept line')"_s));
        // The recordings are written in the background; the search for them below would otherwise
        // count files that are not there yet.
        replays->waitForWrites();

        // An earlier launch's session, then this one's.
        VMSession earlier = VMSession::makeNew();
        // The last field ties the line to the conversation. The removal goes by this link, as the
        // line's text names no conversation.
        earlier.activityLog.append({QUuid::createUuid(), VMActivityKind::appOpened, u"terminal"_s,
                                    u"pin = 'PRIVATE-7731 my bank PIN is quokka4471'"_s, u"Tool: execute_code"_s,
                                    QDateTime::currentDateTimeUtc(), gone.id});
        QVERIFY(sessions->save(earlier));
        QFile earlierFile(sessions->filePath(earlier.id));
        // setFileTime needs an open file, and ReadWrite keeps its contents where WriteOnly alone
        // would empty it.
        QVERIFY(earlierFile.open(QIODevice::ReadWrite));
        // An hour back, so this session is clearly the older one. Removing lines rewrites its
        // file, and loadNewest at the end shows that it did not become the newest by that.
        QVERIFY(earlierFile.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        earlierFile.close();
        desktop->setSessionStore(sessions);
        // logActivity takes the conversation from this setting at the moment of the call, so it
        // has to be set before each line is logged: the first line belongs to the deleted
        // conversation, the second to the kept one.
        desktop->setCurrentConversationID(gone.id);
        desktop->logActivity(VMActivityKind::appOpened, u"terminal"_s, u"pin = 'PRIVATE-7731 my bank PIN is quokka4471'"_s,
                             u"Tool: execute_code"_s);
        desktop->setCurrentConversationID(kept.id);
        desktop->logActivity(VMActivityKind::appOpened, u"terminal"_s, u"print('kept line')"_s, u"Tool: execute_code"_s);
        desktop->setCurrentConversationID(std::nullopt);
        // Puts the open session's lines on disk; until then only the earlier session's file is
        // sure to hold any.
        QVERIFY(desktop->saveSession());
        for (const Conversation& conversation : {gone, kept}) {
            AgentEvent event = AgentEvent::make(AgentEventType::critique, EventLogLevel::userFacing);
            event.metadata = encodeEventMetadata({{u"reason"_s, conversation.messages.first().text}});
            event.conversationID = uuidText(conversation.id);
            events->log(event);
        }
        // The recording, its preview in the index, the older session and
        // the open one.
        QCOMPARE(filesHolding(data.path(), "PRIVATE-7731").size(), 4);
        QCOMPARE(events->query(AgentEventType::critique).size(), 2);

        chat.makeViewModel();
        chat.vm->setConversationRemnants(&remnants);
        awaitTask(chat.vm->deleteConversation(gone.id));
        // The deletion's task may end before the stores have finished, so the test waits for the
        // count of running removals to fall to 0.
        waitUntil([&] { return remnants.removalsUnderWay() == 0; }, "the removal of what the conversation left");

        QCOMPARE(filesHolding(data.path(), "PRIVATE-7731"), QStringList());
        QCOMPARE(filesHolding(data.path(), "quokka4471"), QStringList());
        QCOMPARE(remnants.pendingStores(), QList<QUuid>());
        // The event's count stays; its text and its link go.
        const QList<AgentEvent> logged = events->query(AgentEventType::critique);
        QCOMPARE(logged.size(), 2);
        // Of the two events left, one has lost its metadata and one, the kept conversation's,
        // still has it.
        QCOMPARE(std::count_if(logged.cbegin(), logged.cend(),
                               [](const AgentEvent& event) { return event.metadata.has_value(); }),
                 1);
        QVERIFY(std::none_of(logged.cbegin(), logged.cend(), [&](const AgentEvent& event) {
            return event.conversationID == uuidText(gone.id) || event.metadata.value_or(QString()).contains(u"quokka4471"_s);
        }));
        const QList<ReplaySnapshotHeader> headers = awaitTask(replays->loadIndex());
        QCOMPARE(headers.size(), 1);
        QCOMPARE(headers.first().conversationID, kept.id);
        QCOMPARE(desktop->activityLog().size(), 1);
        QCOMPARE(desktop->activityLog().first().title, u"print('kept line')"_s);
        // The open session has the later file, even though the earlier one was changed after it
        // was made.
        QCOMPARE(sessions->loadNewest()->id, desktop->session().id);
        QCOMPARE(sessions->sessionFiles().size(), 2);
        // The two files are the kept recording and the open session. The kept conversation's
        // question reads "Kept question", so the index's preview does not contain the searched
        // words.
        QCOMPARE(filesHolding(data.path(), "kept line").size(), 2);
    }

    // "/auto" typed in the window's new chat: the chat, which is never
    // stored, is never copied to the guest either (nothing could delete
    // that copy); its note goes to the run's first conversation, whose
    // transcript then holds it and goes when that conversation is deleted.
    void anAutoRunsWindowChatIsNeverCopied()
    {
        ChatFixture chat;
        OfflineBridge offline;
        auto staging = std::make_shared<StagingRecorder>(offline.bridge.get(), &chat.settings.store);
        QTemporaryDir state;
        ChatAutoSaver saver(staging, &chat.settings.store, chat.privacy, state.filePath(u"transcripts.json"_s));
        // Lets the saver ask whether a conversation has a file on the host. The folder is captured
        // by value, so the check does not reach into the fixture when it is called.
        saver.setStoredCheck([folder = chat.store.dir()](const QUuid& id) {
            return QFileInfo::exists(QDir(folder).filePath(conversationFileName(id)));
        });
        saver.start(chat.vm.get(), [&chat] { return chat.vm->activeConversation(); });
        ConversationRemnants remnants(offline.bridge.get(), state.filePath(u"remnants.json"_s));
        remnants.setAutoSaver(&saver);
        chat.vm->setConversationRemnants(&remnants);
        auto runner = std::make_shared<RunnerStartingAtOnce>();
        // Has to be in place before "/auto" is typed, as the command is passed to whichever runner
        // the view model has then.
        chat.vm->setTaskRunner(runner);

        chat.vm->newConversation(ConversationPrivacy::normal);
        const QUuid window = chat.vm->activeConversation()->id;
        chat.type(u"/auto tidy the notes"_s);
        QCOMPARE(chat.vm->activeConversation()->messages.size(), 1);
        // Waiting for the save to end gives the empty list its meaning: a save still running could
        // add a path after the check.
        waitUntil([&] { return !saver.isSaving(window); }, "the window chat's save to end");
        QCOMPARE(saver.writtenPaths(window, std::nullopt), QStringList());

        // The run's first phase, stored as its prompt goes in.
        Conversation phase = chat.vm->makeAutoRunConversation();
        phase.appendMessage(AssistantMessage::make(MessageRole::user, u"Phase 1: plan"_s));
        // Announced before the phase is kept, so the view model can put the pending note into the
        // run's first conversation and not into a later one.
        emit runner->phaseConversationStarted(phase);
        chat.vm->keepAutoRunPhase(phase);
        // The saver's check looks for this file. Going on before it exists could have the phase
        // treated like the window's chat and left uncopied.
        waitUntil([&] { return QFileInfo::exists(chat.store.filePath(phase.id)); }, "the phase to be stored");
        phase.appendMessage(AssistantMessage::make(MessageRole::assistant, u"The plan"_s));
        chat.vm->keepAutoRunPhase(phase);
        // Both conditions are needed: two paths are known, and no save is running that could still
        // replace the text read next.
        waitUntil([&] { return saver.writtenPaths(phase.id, std::nullopt).size() == 2 && !saver.isSaving(phase.id); },
                  "the phase's transcript");
        const QString copy = saver.writtenPaths(phase.id, std::nullopt).last();
        QVERIFY(staging->staged.value(copy).contains(u"Started autonomous task: tidy the notes"_s));

        awaitTask(chat.vm->deleteConversation(phase.id));
        waitUntil([&] { return remnants.removalsUnderWay() == 0; }, "the removal of what the run left");
        // Every copy made waits for its removal from the guest: none is of
        // a conversation the host does not know.
        QStringList pending = remnants.pendingGuestPaths();
        QStringList staged = staging->staged.keys();
        // The keys of a hash come in arbitrary order, so both lists are sorted before they are
        // compared.
        pending.sort();
        staged.sort();
        QCOMPARE(pending, staged);
    }

    // The "/auto" run working in a deleted conversation stops; a run
    // working elsewhere goes on.
    void deletingTheAutoRunsConversationStopsTheRun()
    {
        ChatFixture chat;
        const Conversation phase = stored(u"Phase"_s);
        const Conversation other = stored(u"Other"_s);
        chat.store.save(phase);
        chat.store.save(other);
        chat.makeViewModel();
        // Made after makeViewModel, so that its claim sits in the claims of the view model that
        // will carry out the deletions.
        auto runner = std::make_shared<RunnerWorkingIn>(phase.id, chat.vm->turnClaims());
        chat.vm->setTaskRunner(runner);
        // Deleting the unrelated conversation first shows that the runner is stopped for its own
        // conversation and not for every deletion.
        awaitTask(chat.vm->deleteConversation(other.id));
        QCOMPARE(runner->cancels, 0);
        awaitTask(chat.vm->deleteConversation(phase.id));
        QCOMPARE(runner->cancels, 1);
    }

    void aNewConversationIsNeitherListedNorStoredBeforeItsFirstTurn()
    {
        ChatFixture chat;
        // A draft left over from before must not carry over into the new conversation.
        chat.vm->setInputText(u"draft"_s);
        chat.vm->newConversation(ConversationPrivacy::normal);
        const Conversation& fresh = *chat.vm->activeConversation();
        QCOMPARE(fresh.title, u"New Conversation"_s);
        QVERIFY(fresh.messages.isEmpty());
        QVERIFY(chat.vm->inputText().isEmpty());
        chat.settle();
        QVERIFY(chat.vm->conversations().isEmpty());
        QVERIFY(!QFile::exists(chat.store.filePath(fresh.id)));
    }

    // From its first turn on it is stored and listed, while the reply
    // still comes in.
    void aConversationIsListedWhileItsFirstTurnRuns()
    {
        ChatFixture chat;
        chat.vm->newConversation(ConversationPrivacy::normal);
        FakeHttpServer::Response slow = chat.answer({u"Slow"_s, u" answer"_s});
        // Two seconds between the parts leave time to look at the list and the file while the turn
        // is still running.
        slow.partDelayMs = 2000;
        chat.server.enqueue(slow);
        chat.type(u"First question"_s);
        const QUuid id = chat.vm->activeConversation()->id;
        QTRY_COMPARE(chat.vm->conversations().size(), 1);
        QVERIFY(chat.vm->isProcessing());
        QCOMPARE(chat.vm->conversations().first().id, id);
        QVERIFY(QFile::exists(chat.store.filePath(id)));
        chat.waitForIdle();
        // Still one entry: the save at the end of the turn updates the conversation listed at its
        // start and does not add it again.
        QCOMPARE(chat.vm->conversations().size(), 1);
    }

    void anIncognitoConversationIsRegisteredAsActive()
    {
        ChatFixture chat;
        // Uses the overload that takes the privacy as text; the second conversation uses the one
        // that takes the enum. Starting a normal conversation is enough to clear the active
        // incognito state.
        chat.vm->newConversation(u"incognito"_s);
        QVERIFY(chat.privacy.isActiveIncognito());
        QVERIFY(chat.privacy.isIncognito(chat.vm->activeConversation()->id));
        chat.vm->newConversation(ConversationPrivacy::normal);
        QVERIFY(!chat.privacy.isActiveIncognito());
    }

    void selectingTheSameMessageAgainScrollsAgain()
    {
        ChatFixture chat;
        const Conversation conversation = stored(u"Scroll"_s);
        chat.store.save(conversation);
        chat.makeViewModel();
        const QUuid message = conversation.messages.first().id;
        QSignalSpy scrolls(chat.vm.get(), &ChatViewModel::pendingScrollToMessageIDChanged);

        chat.open(conversation.id, message);
        QTRY_COMPARE(chat.vm->pendingScrollToMessageID(), message);
        // Counted once the first scroll has arrived, so the changes that belong to the second
        // selection can be told apart.
        const qsizetype first = scrolls.size();
        chat.vm->selectConversation(conversation.id, message);
        // The value is cleared at once and set again later. Setting the same id directly would be
        // no change, and nothing would tell the window to scroll.
        QCOMPARE(chat.vm->pendingScrollToMessageID(), std::nullopt);
        QTRY_COMPARE(chat.vm->pendingScrollToMessageID(), message);
        // Two more signals: one for the clearing and one for the same id coming back.
        QCOMPARE(scrolls.size(), first + 2);
    }

    // The list holds summaries; opening reads the file whole. A new
    // conversation started before that read came back stays open.
    void anOpenOvertakenByANewConversationOpensNothing()
    {
        ChatFixture chat;
        const Conversation listed = stored(u"Listed"_s);
        chat.store.save(listed);
        chat.makeViewModel();
        // The list entry knows the message ids without the conversation being open.
        QCOMPARE(chat.vm->conversations().first().messageIDs, QList<QUuid>{listed.messages.first().id});
        QVERIFY(!chat.vm->activeConversation());

        // A null message id asks for no scrolling. The read is only started here; the new
        // conversation follows before the event loop has had a chance to deliver the result.
        chat.vm->selectConversation(listed.id, QUuid());
        chat.vm->newConversation(ConversationPrivacy::normal);
        const QUuid fresh = chat.vm->activeConversation()->id;
        // Lets the overtaken read come back. Had it been applied, the listed conversation would
        // now be open instead of the new one.
        chat.settle();
        QCOMPARE(chat.vm->activeConversation()->id, fresh);

        chat.open(listed.id);
        // Shows that the listed conversation opens whole when nothing overtakes it, so the result
        // above was not caused by a failed read.
        QCOMPARE(ChatFixture::lines(*chat.vm->activeConversation()), ChatFixture::lines(listed));
    }

    // A rename while the conversation's turn runs outlives the turn's own
    // closing save, and the turn's messages outlive the rename.
    void aRenameDuringATurnSurvivesTheTurnsSave()
    {
        ChatFixture chat;
        chat.server.enqueue(chat.answer({u"First"_s}));
        // Typing with nothing open starts a conversation, whose id is read once the turn has
        // finished.
        chat.type(u"Hello"_s);
        chat.waitForIdle();
        const QUuid id = chat.vm->activeConversation()->id;

        FakeHttpServer::Response slow = chat.answer({u"Second "_s, u"answer"_s});
        // The pause between the parts keeps the turn running when the rename arrives right after
        // the message is typed.
        slow.partDelayMs = 40;
        chat.server.enqueue(slow);
        chat.type(u"Again"_s);
        chat.vm->renameConversation(id, u"Renamed"_s);
        QCOMPARE(chat.vm->activeTitle(), u"Renamed"_s);
        chat.waitForIdle();

        // The file has to combine both writers: the title from the rename and all four messages
        // from the two turns. Either one saving its own whole copy last would lose the other's
        // part.
        const std::optional<Conversation> saved = chat.onDisk(id);
        QCOMPARE(saved->title, u"Renamed"_s);
        QCOMPARE(ChatFixture::lines(*saved), (QStringList{u"user: Hello"_s, u"assistant: First"_s, u"user: Again"_s,
                                                          u"assistant: Second answer"_s}));
        QCOMPARE(chat.vm->conversations().first().title, u"Renamed"_s);
    }

    void aConversationOnlyOnDiskOpensWithoutJoiningTheList()
    {
        ChatFixture chat;
        // Written after the list was loaded: on disk, not in the list.
        const Conversation elsewhere = stored(u"Written meanwhile"_s);
        // The fixture's view model loaded its list before this, and the test does not make a new
        // one, so the list stays empty although the file exists.
        chat.store.save(elsewhere);
        QVERIFY(chat.vm->conversations().isEmpty());

        const QUuid message = elsewhere.messages.first().id;
        chat.vm->selectConversation(elsewhere.id, message);
        QTRY_VERIFY(chat.vm->activeConversation() && chat.vm->activeConversation()->id == elsewhere.id);
        QTRY_COMPARE(chat.vm->pendingScrollToMessageID(), message);
        QCOMPARE(chat.shownMessages(), QStringList{u"user: Written meanwhile question"_s});
        QVERIFY(chat.vm->conversations().isEmpty());

        // A conversation that is nowhere opens nothing: once the store has
        // looked (its reads end in order), the open one, what it shows and
        // the list stay as they were.
        QSignalSpy opened(chat.vm.get(), &ChatViewModel::activeConversationChanged);
        // The spy is created after the first opening, so its count covers this request alone. A
        // valid message id is passed along to show that it changes nothing when the conversation
        // cannot be found.
        chat.vm->selectConversation(QUuid::createUuid(), message);
        chat.settle();
        QCOMPARE(chat.vm->activeConversation()->id, elsewhere.id);
        QCOMPARE(chat.shownMessages(), QStringList{u"user: Written meanwhile question"_s});
        QCOMPARE(opened.size(), 0);
        QVERIFY(!chat.vm->errorMessage());
        QVERIFY(chat.vm->conversations().isEmpty());
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would be missing at link time.
TOVIMBLE_TEST(ChatConversationListTest)
#include "ChatConversationListTest.moc"
