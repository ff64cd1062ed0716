// The chat view model's slash commands (/auto, /replay, /compare; the
// scheduling ones are in ChatViewModelSchedules.cpp) and the
// replays they start.
#include "chat/ChatViewModel.h"
#include "chat/ChatViewModelTurn.h"
#include "chat/ReplayViewModel.h"

#include "automation/AutonomousTaskRunner.h"
#include "conversation/ConversationStore.h"
#include "storage/PrivacyRegistry.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "settings/TovimbleSettingsStore.h"
#include "replay/ReplayMockToolProvider.h"
#include "assistant/ReplayStore.h"
#include "vm/desktop/VMState.h"

using namespace Qt::StringLiterals;
using namespace chatvm;

// MARK: Slash commands

bool ChatViewModel::handleSlashCommand(const QString& text)
{
    // Only a space separates the command word from its argument.
    const qsizetype space = text.indexOf(u' ');
    // The command word ignores case and the argument keeps its own: "/Replay AbC" gives "/replay"
    // and "AbC". Without a space, indexOf returns -1, the whole text is the command and the
    // argument is empty.
    const QString command = (space < 0 ? text : text.left(space)).toLower();
    const QString argument = space < 0 ? QString() : trimmedText(text.mid(space + 1));
    // Text that is empty or starts with a space has no command word.
    if (command.isEmpty())
        return false;

    if (command == u"/compare"_s) {
        if (argument.isEmpty()) {
            setErrorMessage(u"Usage: /compare <fork_id>"_s);
        } else if (const std::optional<QUuid> fork = resolveFork(argument)) {
            compareWithFork(*fork);
        } else {
            setErrorMessage(u"No fork matching '"_s + argument + u"' — paste the full id or a unique prefix."_s);
        }
    } else if (command == u"/replay"_s) {
        replayCommand(argument);
    } else if (command == u"/schedule"_s) {
        scheduleCommand(argument);
    } else if (command == u"/schedules"_s) {
        schedulesCommand();
    } else if (command == u"/unschedule"_s) {
        unscheduleCommand(argument);
    } else if (command == u"/auto"_s) {
        autoCommand(argument);
    } else {
        return false;
    }
    // True means the text was a known command, not that it worked: a wrong argument sets the error
    // message and still counts as handled.
    return true;
}

std::optional<QUuid> ChatViewModel::resolveFork(const QString& text) const
{
    // Both sides are lower-cased, so a pasted id matches in either case. An empty query has to
    // stop here, since every id starts with an empty prefix.
    const QString query = trimmedText(text).toLower();
    if (query.isEmpty())
        return std::nullopt;
    // A full id is returned without a look at the list; compareWithFork checks whether it is
    // listed.
    if (const std::optional<QUuid> id = parseUuid(query))
        return id;
    std::optional<QUuid> found;
    // The prefix is tried on all listed conversations, forks or not. With ids starting 3f2a and
    // 3f9c, "3f" fits both and gives nothing, while "3f2" gives the first.
    for (const ConversationSummary& conversation : m_conversations) {
        if (!uuidText(conversation.id).toLower().startsWith(query))
            continue;
        if (found)
            return std::nullopt;  // more than one: not unique
        found = conversation.id;
    }
    return found;
}

void ChatViewModel::compareWithFork(const QUuid& forkID)
{
    if (!m_activeConversation) {
        setErrorMessage(u"No active conversation to compare against."_s);
        return;
    }
    const auto listed = std::find_if(m_conversations.cbegin(), m_conversations.cend(),
                                     [&](const ConversationSummary& c) { return c.id == forkID; });
    if (listed == m_conversations.cend()) {
        setErrorMessage(u"Fork "_s + uuidText(forkID).left(8) + u" not found."_s);
        return;
    }
    const Conversation& open = *m_activeConversation;
    // The command works from either side: the other conversation may be a fork of the open one, or
    // its parent. Siblings and unrelated chats are refused below.
    const bool otherIsFork = listed->parentID == open.id;
    if (!otherIsFork && open.parentID != listed->id) {
        setErrorMessage(u"Selected conversations are not parent/fork of each other."_s);
        return;
    }
    // The list holds summaries: the other side is read whole first.
    auto compare = [](WeakSelf self, ConversationStore* store, Conversation open, QUuid otherID,
                      bool otherIsFork) -> QCoro::Task<> {
        QCoro::Task<std::optional<Conversation>> loading = store->loadAsync(otherID);
        const std::optional<Conversation> other = co_await loading;
        if (!self)
            co_return;
        // A summary can be listed while its record no longer loads, so this needs its own message.
        if (!other) {
            self->setErrorMessage(u"Fork "_s + uuidText(otherID).left(8) + u" not found."_s);
            co_return;
        }
        // The parent goes first and the fork second, whichever of them is open, and the branching
        // message is taken from the fork.
        self->m_pendingComparison =
            otherIsFork ? ConversationComparison{QUuid::createUuid(), open, *other, other->forkedFromMessageID}
                        : ConversationComparison{QUuid::createUuid(), *other, open, open.forkedFromMessageID};
        emit self->pendingComparisonChanged();
    };
    // The open conversation goes in as a copy, so the comparison shows it as it stood when asked
    // for, whatever is opened or added during the load.
    runDetached(compare(WeakSelf(this), &m_conversationStore, open, listed->id, otherIsFork), lcStorage,
                u"ChatViewModel: comparing with a fork"_s);
}

void ChatViewModel::compareForkWithParent(const QString& forkIDText)
{
    // Text that is no id leaves forkID empty. The search then matches nothing and ends in the same
    // message as a conversation without a parent.
    const std::optional<QUuid> forkID = parseUuid(forkIDText);
    const auto listed = std::find_if(m_conversations.cbegin(), m_conversations.cend(), [&](const ConversationSummary& c) {
        return forkID && c.id == *forkID;
    });
    if (listed == m_conversations.cend() || !listed->parentID) {
        setErrorMessage(u"The conversation is not a fork."_s);
        return;
    }
    auto compare = [](WeakSelf self, ConversationStore* store, QUuid forkID, QUuid parentID,
                      std::optional<Conversation> open) -> QCoro::Task<> {
        std::optional<Conversation> fork;
        std::optional<Conversation> parent;
        // Whichever side is open is taken from memory, which can be newer than its file. The other
        // side is loaded; if neither is open, both are.
        if (open && open->id == forkID) {
            fork = open;
        } else {
            QCoro::Task<std::optional<Conversation>> loading = store->loadAsync(forkID);
            fork = co_await loading;
        }
        if (open && open->id == parentID) {
            parent = open;
        } else {
            QCoro::Task<std::optional<Conversation>> loading = store->loadAsync(parentID);
            parent = co_await loading;
        }
        if (!self)
            co_return;
        if (!fork) {
            self->setErrorMessage(u"Fork "_s + uuidText(forkID).left(8) + u" not found."_s);
            co_return;
        }
        if (!parent) {
            self->setErrorMessage(u"Parent conversation no longer exists."_s);
            co_return;
        }
        self->m_pendingComparison = ConversationComparison{QUuid::createUuid(), *parent, *fork, fork->forkedFromMessageID};
        emit self->pendingComparisonChanged();
    };
    runDetached(compare(WeakSelf(this), &m_conversationStore, listed->id, *listed->parentID, m_activeConversation),
                lcStorage, u"ChatViewModel: comparing a fork with its parent"_s);
}

void ChatViewModel::closeComparison()
{
    // Closing twice is harmless: the signal goes out only when there was a comparison to drop.
    if (!m_pendingComparison)
        return;
    m_pendingComparison.reset();
    emit pendingComparisonChanged();
}

void ChatViewModel::setTaskRunner(std::shared_ptr<AutonomousTaskRunner> runner)
{
    // Without this the former runner, which others may still share, would go on moving this window
    // to its phases.
    if (m_taskRunner)
        disconnect(m_taskRunner.get(), nullptr, this, nullptr);
    m_taskRunner = std::move(runner);
    // The followed conversations belong to a run of the former runner, so they are forgotten with
    // it.
    m_autoRun = {};
    if (m_taskRunner) {
        connect(m_taskRunner.get(), &AutonomousTaskRunner::activeChanged, this,
                &ChatViewModel::isTaskRunnerActiveChanged);
        connect(m_taskRunner.get(), &AutonomousTaskRunner::phaseConversationStarted, this,
                &ChatViewModel::followAutoRunPhase);
        // This connects the model to itself, so it is not removed with the old runner's
        // connections. UniqueConnection keeps a second runner from adding it again.
        connect(this, &ChatViewModel::activeConversationChanged, this, &ChatViewModel::showsTaskRunnerChanged,
                Qt::UniqueConnection);
    }
    emit isTaskRunnerActiveChanged();
    emit showsTaskRunnerChanged();
}

bool ChatViewModel::showsTaskRunner() const
{
    // Holds for the chat the run was asked from and for the phase conversations reported since;
    // autoCommand and followAutoRunPhase fill the set.
    return m_activeConversation && m_autoRun.conversations.contains(m_activeConversation->id);
}

// The exchange empties the note as it is read, so just the first conversation made after an /auto
// in an empty chat carries it.
Conversation ChatViewModel::makeAutoRunConversation()
{
    Conversation conversation = Conversation::make();
    conversation.title = u"Autonomous Task — "_s + QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat);
    conversation.profileID = m_settingsStore.activeProfileID();
    // A system message: shown and kept, never sent to the model.
    if (m_autoRun.note)
        conversation.appendMessage(*std::exchange(m_autoRun.note, std::nullopt));
    return conversation;
}

void ChatViewModel::followAutoRunPhase(const Conversation& conversation)
{
    m_autoRun.conversations.insert(conversation.id);
    // Listed once the phase's prompt is in, like a chat whose first turn
    // has begun.
    m_autoRun.unlisted = conversation.id;
    // The window moves along while it shows the conversation followed last, or none. Say a run is
    // asked for in A and phase B starts: the window goes to B. If the person then opens X, phase C
    // starts without moving the window and B stays the followed one. Going back to B lets the next
    // phase take the window along again.
    const bool following = !m_activeConversation
        || (m_autoRun.followed && m_activeConversation->id == *m_autoRun.followed);
    if (following) {
        m_autoRun.followed = conversation.id;
        // The registry learns the privacy mode before the conversation becomes the active one and
        // is shown.
        m_privacyRegistry.setMode(conversation.id, conversation.privacy);
        m_privacyRegistry.setActive(conversation.id);
        setActive(conversation);
    }
    emit showsTaskRunnerChanged();
}

void ChatViewModel::storeConversation(const Conversation& conversation)
{
    // Until the first suspension the coroutine runs inside this call, so self is valid for the
    // save. After it the window may be gone. The list is reloaded after the save so that it can
    // read the stored record.
    auto store = [](WeakSelf self, Conversation conversation) -> QCoro::Task<> {
        QCoro::Task<void> saving = self->saveConversation(conversation);
        co_await saving;
        if (self)
            self->startReload();
    };
    runDetached(store(WeakSelf(this), conversation), lcStorage, u"ChatViewModel: storing a conversation"_s);
}

void ChatViewModel::keepAutoRunPhase(const Conversation& conversation)
{
    // The runner's copy is the whole phase: what the open one shows of it
    // came from the same turns.
    if (m_activeConversation && m_activeConversation->id == conversation.id)
        applyConversationUpdate(conversation);
    storeConversation(conversation);
}

QCoro::Task<void> ChatViewModel::keepAutoRunQuestion(TurnClaims::Claim claim, Conversation conversation)
{
    WeakSelf self(this);
    // Listed from this save on.
    if (m_autoRun.unlisted == conversation.id)
        m_autoRun.unlisted.reset();
    // This has to come before the call below, which moves the conversation away.
    if (m_activeConversation && m_activeConversation->id == conversation.id)
        applyConversationUpdate(conversation);
    // The claim is handed over together with the conversation; neither may be used here
    // afterwards.
    QCoro::Task<bool> keeping = keepQuestion(self, std::move(claim), std::move(conversation));
    co_await keeping;
}

bool ChatViewModel::isTaskRunnerActive() const
{
    return m_taskRunner && m_taskRunner->isActive();
}

AssistantMessage ChatViewModel::autoRunStartNote(const QString& request)
{
    // The request is cut by RedactedPreview before it goes into the note, because the note is kept
    // in the conversation.
    return AssistantMessage::make(MessageRole::system,
                                  u"Started autonomous task: "_s + RedactedPreview::prefix(request, 100)
                                      + u"\nThe agent will plan, execute, self-review, and self-debug automatically."_s);
}

void ChatViewModel::autoCommand(const QString& argument)
{
    if (!m_taskRunner) {
        setErrorMessage(u"Autonomous task runner is not available."_s);
        return;
    }
    if (argument.isEmpty()) {
        setErrorMessage(u"Usage: /auto <task description>"_s);
        return;
    }
    // The run needs a chat to start from. The second check stops the command if opening one did
    // not succeed.
    if (!m_activeConversation)
        newConversation(ConversationPrivacy::normal);
    if (!m_activeConversation)
        return;
    // Set up before the start: the run may open its first phase at once.
    Conversation origin = *m_activeConversation;
    // Read before the note is appended below, since from then on the chat is no longer empty.
    const bool empty = origin.messages.isEmpty();
    // The state of the former run is set aside rather than dropped, because the new start can
    // still be refused.
    AutoRun previous = std::exchange(m_autoRun, AutoRun{});
    m_autoRun.followed = origin.id;
    m_autoRun.conversations.insert(origin.id);
    // An empty chat is not kept for a note alone: the run's first
    // conversation keeps it.
    if (empty)
        m_autoRun.note = autoRunStartNote(argument);
    // The run is as private as the chat it was asked from.
    const ConversationPrivacy privacy =
        origin.privacy != ConversationPrivacy::normal ? origin.privacy : m_privacyRegistry.mode(origin.id);
    // The note says a run started only when one did.
    if (const std::optional<QString> refusal = m_taskRunner->start(argument, privacy)) {
        // A refused start puts the former run's state back, so the conversations it had remain
        // marked and followed as before.
        m_autoRun = std::move(previous);
        setErrorMessage(*refusal);
        return;
    }
    // The note goes into the copy taken before the start, and for an empty chat this one is shown
    // but not saved.
    origin.appendMessage(autoRunStartNote(argument));
    // The start may already have moved the window to the first phase. In that case the window is
    // not pulled back to the chat the run was asked from.
    if (m_activeConversation && m_activeConversation->id == origin.id)
        setActive(origin);
    if (!empty)
        startSave(origin);
    emit showsTaskRunnerChanged();
}

void ChatViewModel::replayCommand(const QString& argument)
{
    // With an argument the recording is looked up by its id, so no conversation has to be open.
    if (argument.isEmpty() && !m_activeConversation) {
        setErrorMessage(u"No active conversation to replay."_s);
        return;
    }
    // Answers when the store has looked; without a store nothing is found.
    auto find = [](WeakSelf self, std::shared_ptr<ReplayStore> store, QString argument,
                   std::optional<QUuid> conversationID) -> QCoro::Task<> {
        std::optional<ReplaySnapshotHeader> header;
        // An argument wins over the open conversation. Without one, the first header the store
        // returns for the open conversation is taken, and an empty list leaves header unset.
        if (store && !argument.isEmpty()) {
            QCoro::Task<std::optional<ReplaySnapshotHeader>> finding = store->findHeader(argument);
            header = co_await finding;
        } else if (store && conversationID) {
            QCoro::Task<QList<ReplaySnapshotHeader>> loading = store->headers(*conversationID);
            const QList<ReplaySnapshotHeader> headers = co_await loading;
            if (!headers.isEmpty())
                header = headers.first();
        }
        if (!self)
            co_return;
        if (!header) {
            self->setErrorMessage(argument.isEmpty()
                                      ? u"No replay snapshots recorded for this conversation yet."_s
                                      : u"No replay matching '"_s + argument
                                            + u"' — paste the full id or a unique prefix."_s);
            co_return;
        }
        // The header is enough to find the recording; the whole snapshot is loaded in openReplay
        // by its turn id.
        QCoro::Task<void> opening = self->openReplay(header->turnID);
        co_await opening;
    };
    runDetached(find(WeakSelf(this), m_replayStore, argument,
                     m_activeConversation ? std::optional(m_activeConversation->id) : std::nullopt),
                lcAssistant, u"ChatViewModel: finding a recorded turn"_s);
}

QCoro::Task<void> ChatViewModel::openReplay(QUuid turnID)
{
    WeakSelf self(this);
    // A local share keeps the store alive through the load, even if the model goes or
    // setReplayStore puts another one in its place.
    const std::shared_ptr<ReplayStore> store = m_replayStore;
    QString failure;
    try {
        QCoro::Task<ReplaySnapshot> loading = store->load(turnID);
        ReplaySnapshot snapshot = co_await loading;
        if (self)
            setPendingReplay(std::move(snapshot));
        co_return;
    } catch (const std::exception& error) {
        // The text is copied out of the exception because the error object does not outlive the
        // handler.
        failure = QString::fromUtf8(error.what());
    }
    if (self)
        setErrorMessage(u"Failed to load replay: "_s + failure);
}

void ChatViewModel::setReplayStore(std::shared_ptr<ReplayStore> store)
{
    m_replayStore = std::move(store);
}

void ChatViewModel::setPendingReplay(std::optional<ReplaySnapshot> snapshot)
{
    // Closing when nothing is pending sends no signal. Replacing one recording by another does.
    if (!m_pendingReplay && !snapshot)
        return;
    m_pendingReplay = std::move(snapshot);
    // A closing sheet still reads the view it showed: it stays until the
    // next recording replaces it, and goes once QML has let go of it.
    if (m_pendingReplay) {
        if (m_replayView)
            m_replayView.release()->deleteLater();
        m_replayView = std::make_unique<ReplayViewModel>(*m_pendingReplay, m_replayStore);
    }
    emit pendingReplayChanged();
}

void ChatViewModel::closeReplay()
{
    setPendingReplay(std::nullopt);
}

void ChatViewModel::startReplay(const QString& prompt, bool live)
{
    // Without a pending recording this does nothing.
    if (m_pendingReplay)
        startReplay(*m_pendingReplay, prompt, live);
}

void ChatViewModel::startReplay(const ReplaySnapshot& snapshot, const QString& prompt, bool live)
{
    // A prompt of nothing but white space starts no replay and leaves the pending recording in
    // place.
    const QString text = trimmedText(prompt);
    if (text.isEmpty())
        return;
    // A branch of the recorded conversation, as it stood before the turn,
    // private when that was.
    const Conversation& before = snapshot.conversationBefore;
    // The replay is a conversation with its own id, so the recorded one is not changed by it. It
    // takes over the privacy at creation.
    Conversation replay = Conversation::make(before.privacy);
    replay.title = u"Replay: "_s + RedactedPreview::prefix(snapshot.userMessage, 40);
    replay.messages = before.messages;
    // A turn of the chat window was recorded with its user message already
    // in the history; the re-run sends its own, so the recorded one goes.
    if (!replay.messages.isEmpty() && replay.messages.constLast().role == MessageRole::user
        && replay.messages.constLast().text == snapshot.userMessage)
        replay.messages.removeLast();
    replay.profileID = before.profileID;
    replay.collaborationSession = before.collaborationSession;
    replay.folderName = before.folderName;
    replay.sourcePlatform = before.sourcePlatform;
    replay.compactedHistory = before.compactedHistory;
    // Naming the recorded conversation as parent is what lets compareWithFork accept the two as a
    // pair.
    replay.parentID = snapshot.conversationID;
    ++m_openSerial;
    // Mode first, then active, then shown: the same order as for a phase of an autonomous run.
    m_privacyRegistry.setMode(replay.id, replay.privacy);
    m_privacyRegistry.setActive(replay.id);
    setActive(replay);
    setPendingReplay(std::nullopt);

    // The model holds one current turn, so a running one is stopped before m_turn is given the new
    // one.
    if (m_turn)
        stopCurrentTurn();
    auto turn = std::make_shared<Turn>();
    turn->serial = ++m_turnSerial;
    turn->userText = text;
    // The conversation is moved into the turn, so whatever needs replay has to stand above this
    // line. From here on the turn's working copy is the one that grows.
    turn->working = std::move(replay);
    // A new conversation: nothing else can hold it.
    noteClaimed(turn, *turnClaims().claim(turn->working.id, TurnClaims::Holder::window));
    m_turn = turn;
    setIsProcessing(true);
    runDetached(runReplay(turn, snapshot, live), lcAssistant, u"ChatViewModel: replay"_s);
}

namespace {

// Approves every call of a mocked replay: nothing runs, each call is
// answered from the recording.
class RecordedCallApprover final : public ToolApprover {
public:
    QCoro::Task<ToolApprovalDecision> requestApproval(ToolApprovalRequest, CancelToken) override
    {
        // Neither the request nor the token is looked at, so a mocked replay does not stop to ask
        // the person.
        co_return ToolApprovalDecision::allowOnce;
    }
};

} // namespace

QCoro::Task<void> ChatViewModel::runReplay(std::shared_ptr<Turn> turn, ReplaySnapshot snapshot, bool live)
{
    WeakSelf self(this);
    // Holding the engine here keeps its service alive across the waits below, even if the model is
    // destroyed or changes engines meanwhile.
    const std::shared_ptr<Engine> engine = m_engine;
    // A copy from before the run, since send writes into turn->working. A failed replay is set
    // back to it.
    const Conversation start = turn->working;
    // A false answer ends the replay here, before any message, save or turnFinished.
    QCoro::Task<bool> waiting = holdServiceWhenFree(self, turn);
    if (!co_await waiting)
        co_return;

    QString failure;
    // The wait can succeed without the turn having the service. That is treated as a cancelled
    // replay, and nothing is sent.
    if (!turn->serviceHold) {
        failure = AssistantServiceError::cancelled().errorDescription();
    } else if (live) {
        // The open conversation's turn: it streams into the window.
        try {
            // The service fills turn->working in place. The shared turn held by this coroutine
            // keeps that address valid until send returns.
            QCoro::Task<void> sending = engine->service->send(turn->userText, &turn->working, false, turn->cancel);
            co_await sending;
        } catch (const AssistantServiceError& error) {
            failure = error.errorDescription();
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        // Checked before releaseService, which is a member and needs the model.
        if (!self)
            co_return;
        releaseService(turn);
    } else {
        // A turn engine of its own, whose tools answer from the recording;
        // nothing of it streams into the window, and it leaves the window's
        // service to others.
        releaseService(turn);
        auto router = std::make_unique<AssistantToolRouter>(&m_settingsStore);
        auto mock = std::make_shared<ReplayMockToolProvider>(snapshot);
        router->register_(mock);
        router->setAlwaysEnabledApps({mock->appID()});
        // With caching on, a repeated call could be answered from an earlier result instead of
        // reaching the mock.
        router->setResultCachingEnabled(false);
        router->setApprover(std::make_shared<RecordedCallApprover>());
        // The service is built on a reference to the router, so the router must outlive it.
        auto service = std::make_unique<AssistantService>(m_settingsStore, *router, m_session, nullptr, m_keychain);
        service->setPrivacyRegistry(m_privacyRegistry);
        try {
            QCoro::Task<void> sending = service->send(turn->userText, &turn->working, false, turn->cancel);
            co_await sending;
        } catch (const AssistantServiceError& error) {
            failure = error.errorDescription();
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        // The service is ended explicitly here, while the router it refers to still exists.
        service.reset();
        if (!self)
            co_return;
    }
    // A cancelled send may also return without throwing. Counting that as a failure keeps a
    // half-finished replay from being saved.
    if (failure.isEmpty() && turn->cancel.isCancelled())
        failure = AssistantServiceError::cancelled().errorDescription();

    // Another turn may have taken the place of this one during the run. Then m_turn belongs to
    // that turn and must not be cleared.
    const bool current = m_turn == turn;
    if (current)
        m_turn.reset();
    // The person may have opened another conversation meanwhile. The window is updated only if it
    // still shows the replay.
    const bool open = m_activeConversation && m_activeConversation->id == turn->working.id;
    if (!failure.isEmpty()) {
        // Not saved: the conversation stays as the replay began.
        setErrorMessage(u"Replay failed: "_s + failure);
        if (open)
            setActive(start);
    } else {
        if (open)
            setActive(turn->working);
        // A finished replay is saved even when it is no longer the open conversation.
        startSave(turn->working);
    }
    // Ending the processing state is left to the current turn. A replaced one would switch it off
    // under its successor, so it just reloads the list.
    if (current)
        endProcessing();
    else
        startReload();
    // Sent after a failure as well as after a success.
    emit turnFinished(turn->working.id);
}

void ChatViewModel::setVMState(std::weak_ptr<VMState> state)
{
    // The model holds the state weakly, so the former one may already be gone, and its connections
    // with it.
    if (const std::shared_ptr<VMState> previous = m_vmState.lock())
        disconnect(previous.get(), nullptr, this, nullptr);
    m_vmState = std::move(state);
    if (const std::shared_ptr<VMState> current = m_vmState.lock()) {
        // hasShadowRunToReplay depends on the last run and on the mode, so a change of either one
        // has to refresh it.
        connect(current.get(), &VMState::lastShadowRunChanged, this, &ChatViewModel::shadowRunToReplayChanged);
        connect(current.get(), &VMState::shadowModeChanged, this, &ChatViewModel::shadowRunToReplayChanged);
    }
    emit shadowRunToReplayChanged();
}

bool ChatViewModel::hasShadowRunToReplay() const
{
    const std::shared_ptr<VMState> state = m_vmState.lock();
    // The offer is made once shadow mode is off; while it is on, a recorded run is not offered.
    return state && !state->shadowMode() && state->lastShadowRun().has_value();
}

QString ChatViewModel::shadowRunSummary() const
{
    const std::shared_ptr<VMState> state = m_vmState.lock();
    if (!state || !state->lastShadowRun())
        return QString();
    const ShadowRunRecord& run = *state->lastShadowRun();
    // The "s" is left out for exactly one: 1 prompt and 3 calls give "1 prompt · 3 simulated
    // calls", and none gives "0 prompts".
    auto counted = [](qsizetype count, const QString& word) {
        return QString::number(count) + u' ' + word + (count == 1 ? QString() : u"s"_s);
    };
    return counted(run.userPrompts.size(), u"prompt"_s) + u" \u00B7 "_s
        + counted(run.recordedCalls.size(), u"simulated call"_s);
}

QString ChatViewModel::shadowRunID() const
{
    const std::shared_ptr<VMState> state = m_vmState.lock();
    return state && state->lastShadowRun() ? uuidText(state->lastShadowRun()->id) : QString();
}

void ChatViewModel::dismissShadowRun()
{
    if (const std::shared_ptr<VMState> state = m_vmState.lock())
        state->clearLastShadowRun();
}

void ChatViewModel::replayShadowRun()
{
    const std::shared_ptr<VMState> state = m_vmState.lock();
    if (!state || !state->lastShadowRun())
        return;
    // Copied out now, because the record is cleared before the prompts are sent.
    const QStringList prompts = state->lastShadowRun()->userPrompts;
    // A run without prompts has nothing to send, so it is dropped without opening a chat.
    if (prompts.isEmpty()) {
        state->clearLastShadowRun();
        return;
    }
    // Turning it off files what this run captured; the offer then closes.
    state->setShadowMode(false);
    state->clearLastShadowRun();
    newConversation(ConversationPrivacy::normal);
    // Each prompt goes as typed text once the turn before it has ended.
    auto run = [](WeakSelf self, QStringList prompts) -> QCoro::Task<> {
        for (const QString& prompt : prompts) {
            // Checks every 100 ms whether a turn is still going. The pause has a token nobody else
            // holds, so closing the window ends the wait through self rather than through a
            // cancel.
            while (self && self->m_isProcessing) {
                QCoro::Task<> pause = cancellableSleep(std::chrono::milliseconds(100), CancelToken());
                co_await pause;
            }
            if (!self)
                co_return;
            // The prompt takes the same way as typed text and replaces whatever stands in the
            // input field.
            self->setInputText(prompt);
            self->send();
        }
    };
    runDetached(run(WeakSelf(this), prompts), lcAssistant, u"ChatViewModel: replaying a shadow run"_s);
}
