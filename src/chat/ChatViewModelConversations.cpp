// The chat view model's conversation list: saving and loading, opening,
// creating, renaming, pinning, moving, branching and deleting
// conversations, search and export.
#include "chat/ChatViewModel.h"
#include "chat/ChatViewModelTurn.h"

#include "automation/AutonomousTaskRunner.h"
#include "conversation/ConversationStore.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/PrivacyRegistry.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "workspace/ConversationRemnants.h"
#include "workspace/WorkspaceOrganizer.h"

using namespace Qt::StringLiterals;
using namespace chatvm;

namespace {

// Said after the question of a turn the app's end cut off; "⚠️ " shows it
// to the person as a notice.
QString cutOffByAppEndNote()
{
    return u"⚠️ The reply was cut off: the app ended before it was finished."_s;
}

// Compares with toString of each listed mode instead of keeping a second table of names, so both
// directions use the same words. The match is exact, letter case included. A new mode has to be
// added to the list here, or its text gives nullopt, which newConversation(const QString&) turns
// into a normal conversation.
std::optional<ConversationPrivacy> conversationPrivacyFromText(const QString& text)
{
    for (ConversationPrivacy privacy :
         {ConversationPrivacy::normal, ConversationPrivacy::ephemeral, ConversationPrivacy::incognito}) {
        if (toString(privacy) == text)
            return privacy;
    }
    return std::nullopt;
}

} // namespace

// Ownership is shared: an export under way holds its own reference, so replacing the organizer
// does not take it away from that export. Until one is set, exportConversation answers that the
// workspace is not ready.
void ChatViewModel::setWorkspaceOrganizer(std::shared_ptr<WorkspaceOrganizer> organizer)
{
    m_workspaceOrganizer = std::move(organizer);
}

// Refuses a bad request at once and does the rest in a detached coroutine: the store builds the
// file, then the organizer stages it in the workspace. The caller gets nothing back. Refusals,
// failures and successes alike arrive through m_lastExportResult and its signal.
void ChatViewModel::exportConversation(const QString& conversationID, const QString& format)
{
    // Takes the weak handle instead of capturing this, because the coroutine may call it after the
    // view model is gone. The fresh UUID tells two exports with the same message apart.
    const auto publish = [](WeakSelf self, bool success, QString message) {
        if (!self)
            return;
        self->m_lastExportResult = ExportFeedback{QUuid::createUuid(), success, std::move(message)};
        emit self->lastExportResultChanged();
    };
    if (!m_workspaceOrganizer) {
        publish(WeakSelf(this), false, u"Workspace is not ready yet"_s);
        return;
    }
    static const QHash<QString, ConversationExportFormat> formats = {
        {u"markdown"_s, ConversationExportFormat::markdown},
        {u"json"_s, ConversationExportFormat::json},
        {u"pdf"_s, ConversationExportFormat::pdf},
    };
    const std::optional<QUuid> id = parseUuid(conversationID);
    const auto known = formats.constFind(format);
    if (!id || known == formats.cend()) {
        publish(WeakSelf(this), false, u"Export failed: unknown conversation or format"_s);
        return;
    }
    // The lambda captures nothing on purpose: captures live in the lambda object, which ends with
    // this method while the coroutine may still be waiting. Parameters are copied into the
    // coroutine's frame and last as long as it does, so whatever else it needs must also be passed
    // in.
    auto run = [](WeakSelf self, std::shared_ptr<WorkspaceOrganizer> organizer, QUuid id,
                  ConversationExportFormat format, decltype(publish) publish) -> QCoro::Task<> {
        try {
            // A QCoro task runs at once up to its first wait, so self is still alive here. It has
            // to be checked again after the await.
            QCoro::Task<ConversationExport> exporting = self->m_conversationStore.exportAsync(id, format);
            const ConversationExport file = co_await exporting;
            if (!self)
                co_return;
            QString path;
            // A PDF is binary and is staged as raw bytes; Markdown and JSON are staged as text.
            if (format == ConversationExportFormat::pdf) {
                QCoro::Task<QString> staging = organizer->stageData(WorkspaceKind::export_, file.filename, file.data);
                path = co_await staging;
            } else {
                const QString text = decodeUtf8Strictly(file.data).value_or(QString());
                QCoro::Task<QString> staging = organizer->stageText(WorkspaceKind::export_, file.filename, text);
                path = co_await staging;
            }
            // No check of self is needed after the staging await, since publish makes its own.
            publish(self, true, u"Exported to "_s + path);
        } catch (const std::exception& error) {
            publish(self, false, u"Export failed: "_s + QString::fromUtf8(error.what()));
        }
    };
    runDetached(run(WeakSelf(this), m_workspaceOrganizer, *id, *known, publish), lcStorage,
                u"ChatViewModel: exporting a conversation"_s);
}

// MARK: Search

void ChatViewModel::setSearchQuery(const QString& query)
{
    // Only stores the text; performSearch does the searching. A search under way compares its
    // query with this member when it ends, so a change here is also what makes its hits outdated.
    if (m_searchQuery == query)
        return;
    m_searchQuery = query;
    emit searchQueryChanged();
}

void ChatViewModel::setIsSearching(bool searching)
{
    if (m_isSearching == searching)
        return;
    m_isSearching = searching;
    emit isSearchingChanged();
}

void ChatViewModel::performSearch()
{
    const QString query = trimmedText(m_searchQuery);
    if (query.isEmpty()) {
        // A blank query clears the hits and ends the searching state right here. A search still
        // running will find that its query is no longer the current one and touch neither.
        m_searchResults.setHits({});
        setIsSearching(false);
        return;
    }
    setIsSearching(true);
    // The query travels with the search as it was when asked. On return it is compared with the
    // current text trimmed in the same way, so a blank typed after "tea" meanwhile does not throw
    // the hits away.
    auto search = [](WeakSelf self, ConversationSearchIndex* index, QString query) -> QCoro::Task<> {
        QCoro::Task<QList<SearchHit>> searching = index->searchAsync(query, 50);
        const QList<SearchHit> hits = co_await searching;
        // Only the latest query shows its hits; an older search changes nothing.
        if (!self || trimmedText(self->m_searchQuery) != query)
            co_return;
        self->m_searchResults.setHits(hits);
        self->setIsSearching(false);
    };
    runDetached(search(WeakSelf(this), &m_conversationStore.searchIndex(), query), lcStorage,
                u"ChatViewModel: search"_s);
}

// Groups the hits by conversation. Groups stand in the order in which their first hit appears, and
// hits keep their order inside a group: hits in A, B, A give A with two hits, then B with one.
QList<std::pair<ConversationSummary, QList<SearchHit>>> ChatViewModel::searchResultConversations() const
{
    QList<std::pair<ConversationSummary, QList<SearchHit>>> groups;
    for (const SearchHit& hit : m_searchResults.hits()) {
        const auto group = std::find_if(groups.begin(), groups.end(),
                                        [&](const auto& pair) { return pair.first.id == hit.conversationID; });
        if (group != groups.end()) {
            group->second.append(hit);
            continue;
        }
        const auto listed = std::find_if(m_conversations.cbegin(), m_conversations.cend(),
                                         [&](const ConversationSummary& c) { return c.id == hit.conversationID; });
        // A hit whose conversation is not in the list has no summary to head a group and is left
        // out here. openSearchHit can still open it from its file.
        if (listed != m_conversations.cend())
            groups.append({*listed, {hit}});
    }
    return groups;
}

// A listed conversation goes through selectConversation, which can show a running turn's copy and
// scrolls to the message. One outside the list is read from its file and opens without a scroll
// target.
void ChatViewModel::openSearchHit(const SearchHit& hit)
{
    if (isListed(hit.conversationID))
        selectConversation(hit.conversationID, hit.messageID);
    else
        openFromFile(hit.conversationID, std::nullopt);
}

void ChatViewModel::openSearchHit(int row)
{
    // The hits may have been replaced since the view showed this row, so a row outside them, a
    // negative one included, does nothing.
    if (row >= 0 && row < m_searchResults.hits().size())
        openSearchHit(m_searchResults.hits().at(row));
}

// MARK: Saving and loading

void ChatViewModel::startSave(const Conversation& conversation)
{
    runDetached(saveConversation(conversation), lcStorage, u"ChatViewModel: saving a conversation"_s);
}

void ChatViewModel::startReload()
{
    runDetached(reloadConversations(), lcStorage, u"ChatViewModel: reloading the conversation list"_s);
}

// Takes the conversation by value, so the coroutine owns a copy that later changes cannot touch
// while the save waits. A failed save does not throw to the caller: it is logged and becomes the
// error message. Code that must act on a failure has to await saveAsync itself, as mergeFork does.
QCoro::Task<void> ChatViewModel::saveConversation(Conversation conversation)
{
    WeakSelf self(this);
    QString failure;
    try {
        QCoro::Task<void> saving = m_conversationStore.saveAsync(conversation);
        co_await saving;
        co_return;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    qCCritical(lcStorage, "Failed to save conversation %s: %s", qPrintable(uuidText(conversation.id)),
               qPrintable(failure));
    // The log line comes before this check, so a failure is recorded even when the view model has
    // gone and there is nowhere to show it.
    if (self)
        setErrorMessage(QString::fromUtf8(kSaveFailedPrefix) + failure);
}

QCoro::Task<void> ChatViewModel::reloadConversations()
{
    WeakSelf self(this);
    // Numbered when the load is asked for, not when it ends, from the counter that
    // loadConversations also uses. If load 4 ends before load 3, showListLoad shows 4 and then
    // drops 3, because 3 <= 4.
    const quint64 load = ++m_listLoadsAsked;
    QCoro::Task<QList<ConversationSummary>> loading =
        m_conversationStore.loadSummariesAsync(m_settingsStore.activeProfileID());
    QList<ConversationSummary> conversations = co_await loading;
    if (self)
        showListLoad(load, std::move(conversations));
}

void ChatViewModel::showListLoad(quint64 load, QList<ConversationSummary> conversations)
{
    // An await of a load that has already ended goes on at once, ahead of an
    // earlier load's ending still waiting in the event queue: that one,
    // read before, must not replace this list.
    if (load <= m_listLoadShown)
        return;
    m_listLoadShown = load;
    setConversations(std::move(conversations));
}

// Closes the cut-off turns, reads the list, registers the privacy modes and only then shows the
// list. The view model may go during either await, so it is checked after both.
QCoro::Task<void> ChatViewModel::loadConversations()
{
    WeakSelf self(this);
    // A turn the app's last end cut off mid-reply says so in its
    // conversation, before anything lists or opens it.
    QCoro::Task<QList<QUuid>> closing =
        m_conversationStore.closeCutOffTurnsAsync(cutOffByAppEndNote());
    const QList<QUuid> cutOff = co_await closing;
    if (!self)
        co_return;
    if (!cutOff.isEmpty())
        qCInfo(lcStorage, "ChatViewModel: %lld turns were cut off when the app last ended", qlonglong(cutOff.size()));
    const quint64 load = ++m_listLoadsAsked;
    QCoro::Task<QList<ConversationSummary>> loading =
        m_conversationStore.loadSummariesAsync(m_settingsStore.activeProfileID());
    QList<ConversationSummary> conversations = co_await loading;
    if (!self)
        co_return;
    // The registry knows each mode before the list is shown, so code that reacts to the new list
    // finds the modes in place. This is done even if showListLoad then drops the list in favour of
    // a newer one.
    for (const ConversationSummary& conversation : conversations)
        m_privacyRegistry.setMode(conversation.id, conversation.privacy);
    // Set before the list is shown, so whatever setConversations triggers already sees the loading
    // as done.
    m_hasLoadedConversations = true;
    showListLoad(load, std::move(conversations));
}

// MARK: Conversation list

void ChatViewModel::setActiveConversation(const Conversation& conversation)
{
    // Outdates the file loads still under way: openFromFile compares the serial it was given with
    // this one and gives up when they differ.
    ++m_openSerial;
    m_privacyRegistry.setMode(conversation.id, conversation.privacy);
    m_privacyRegistry.setActive(conversation.id);
    // A conversation whose turn is still running opens as the turn has it.
    const Turn* turn = turnOf(conversation.id);
    setActive(turn ? turn->working : conversation);
    // The old error belonged to what was open before. Code that wants to report something about
    // this opening must set its message after the call.
    setErrorMessage(std::nullopt);
}

void ChatViewModel::newConversation(ConversationPrivacy privacy)
{
    openEmptyConversation(privacy);
    // A new chat starts empty, even over text typed while none was open.
    setInputText(QString());
}

// Makes a conversation in memory and shows it; this method itself neither starts a save nor adds a
// row to the list. The serial goes up as in setActiveConversation, so a file still loading cannot
// replace the new conversation.
void ChatViewModel::openEmptyConversation(ConversationPrivacy privacy)
{
    ++m_openSerial;
    Conversation conversation = Conversation::make(privacy);
    // The list is loaded for the active profile, so the conversation is marked with the profile
    // that is active now.
    conversation.profileID = m_settingsStore.activeProfileID();
    m_privacyRegistry.setMode(conversation.id, privacy);
    m_privacyRegistry.setActive(conversation.id);
    setActive(std::move(conversation));
    setErrorMessage(std::nullopt);
}

void ChatViewModel::newConversation(const QString& privacy)
{
    newConversation(conversationPrivacyFromText(privacy).value_or(ConversationPrivacy::normal));
}

// The active conversation only scrolls. One whose turn still runs is shown at once from the turn's
// working copy. Any other is loaded from its file, and the scroll target goes along because its
// rows are not there yet. A null messageID means no scrolling.
void ChatViewModel::selectConversation(const QUuid& conversationID, const QUuid& messageID)
{
    if (!m_activeConversation || m_activeConversation->id != conversationID) {
        // The list holds summaries: a conversation opens from its file,
        // unless its turn still runs.
        const Turn* turn = turnOf(conversationID);
        if (!turn) {
            openFromFile(conversationID, messageID.isNull() ? std::nullopt : std::optional(messageID));
            return;
        }
        setActiveConversation(turn->working);
    }
    if (!messageID.isNull())
        requestScroll(messageID);
}

void ChatViewModel::requestScroll(const QUuid& messageID)
{
    // Through none and back, so the list scrolls even to the same message
    // again, and only once it shows the conversation's rows.
    setPendingScrollToMessageID(std::nullopt);
    // A zero timer fires on a later pass of the event loop. With this as its context it is dropped
    // if the view model is destroyed first.
    QTimer::singleShot(0, this, [this, messageID] { setPendingScrollToMessageID(messageID); });
}

// Loads the conversation and opens it unless something else was opened meanwhile. `then` runs
// last, with the conversation already active. It is not called when the load finds nothing or a
// later open wins, so it must not carry work that has to happen in any case.
void ChatViewModel::openFromFile(const QUuid& conversationID, const std::optional<QUuid>& scrollTo,
                                 std::function<void(ChatViewModel&)> then)
{
    auto open = [](WeakSelf self, ConversationStore* store, QUuid id, quint64 serial, std::optional<QUuid> scrollTo,
                   std::function<void(ChatViewModel&)> then) -> QCoro::Task<> {
        QCoro::Task<std::optional<Conversation>> loading = store->loadAsync(id);
        const std::optional<Conversation> conversation = co_await loading;
        // A later open (or a new conversation) wins over this one.
        if (!self || !conversation || self->m_openSerial != serial)
            co_return;
        // This raises m_openSerial once more, so the comparison with serial has to come before it.
        self->setActiveConversation(*conversation);
        if (scrollTo)
            self->requestScroll(*scrollTo);
        if (then)
            then(*self);
    };
    // The serial is raised before the load starts. If A is clicked with serial 7 and then B with
    // 8, A's load finds a number above 7 and gives up, whichever of the two files is read first.
    runDetached(open(WeakSelf(this), &m_conversationStore, conversationID, ++m_openSerial, scrollTo, std::move(then)),
                lcStorage, u"ChatViewModel: opening a conversation"_s);
}

// Looks at the current turn, then the service turn, then the table of claimed turns. The table
// holds weak pointers, so an entry counts only while its turn exists, still works on this
// conversation and the claim is held. The returned pointer does not keep the turn alive and must
// not be carried across an await.
ChatViewModel::Turn* ChatViewModel::turnOf(const QUuid& conversationID) const
{
    if (m_turn && m_turn->working.id == conversationID)
        return m_turn.get();
    if (m_serviceTurn && m_serviceTurn->working.id == conversationID)
        return m_serviceTurn.get();
    const std::shared_ptr<Turn> claimed = m_claimedTurns.value(conversationID).lock();
    return claimed && claimed->working.id == conversationID && turnClaims().isClaimed(conversationID) ? claimed.get()
                                                                                                      : nullptr;
}

// A claimed conversation counts as taken unless the holder is a turn of the window that was
// stopped and is only winding down. A window turn that has not been stopped therefore counts as
// taken too.
bool ChatViewModel::isClaimedElsewhere(const QUuid& conversationID) const
{
    if (!turnClaims().isClaimed(conversationID))
        return false;
    const Turn* turn = turnOf(conversationID);
    return !(turn && turn->stopped && turn->claim.holder() == TurnClaims::Holder::window);
}

// Tries for a new claim first. When the conversation is already claimed, the window may go on only
// behind its own stopped turn, and then gets a copy of that turn's claim. In the other cases the
// answer is nullopt.
std::optional<TurnClaims::Claim> ChatViewModel::claimForWindow(const QUuid& conversationID)
{
    if (std::optional<TurnClaims::Claim> claim = turnClaims().claim(conversationID, TurnClaims::Holder::window))
        return claim;
    if (isClaimedElsewhere(conversationID))
        return std::nullopt;
    // For a claimed conversation, isClaimedElsewhere says false only after turnOf found a stopped
    // window turn, and this dereference rests on that. Loosening the check there would allow a
    // null pointer here.
    return turnOf(conversationID)->claim;
}

void ChatViewModel::noteClaimed(const std::shared_ptr<Turn>& turn, TurnClaims::Claim claim)
{
    // The claim is stored before the table is touched, because the key below is read back from the
    // turn's claim.
    turn->claim = std::move(claim);
    // Turns that have ended leave the table.
    m_claimedTurns.removeIf([](const QHash<QUuid, std::weak_ptr<Turn>>::iterator& it) { return it->expired(); });
    // There is one entry for each conversation: inserting replaces the earlier one, so a new turn
    // takes the place of a stopped turn whose claim it shares. The table holds the turn weakly and
    // never prolongs its life.
    m_claimedTurns.insert(turn->claim.conversationID(), turn);
}

bool ChatViewModel::isListed(const QUuid& conversationID) const
{
    return std::any_of(m_conversations.cbegin(), m_conversations.cend(),
                       [&](const ConversationSummary& c) { return c.id == conversationID; });
}

void ChatViewModel::selectConversation(const QString& conversationID, const QString& messageID)
{
    const std::optional<QUuid> conversation = parseUuid(conversationID);
    if (!conversation)
        return;
    // A message ID that cannot be read becomes the null one, so the conversation still opens, only
    // without scrolling.
    selectConversation(*conversation, parseUuid(messageID).value_or(QUuid()));
}

// Folders are nothing but names on the listed conversations. When the last conversation leaves a
// folder, its name drops out of this result.
QStringList ChatViewModel::folderNames() const
{
    QStringList names;
    for (const ConversationSummary& conversation : m_conversations) {
        if (conversation.folderName && !names.contains(*conversation.folderName))
            names.append(*conversation.folderName);
    }
    // QString's < compares character codes, not words as a dictionary does: "Zoo" comes before
    // "apple".
    std::sort(names.begin(), names.end());
    return names;
}

// The order of steps matters: block writes, take the newest copy, stop the turns, record what else
// must go, delete the file, and only then clear what the window shows. The ID is taken by value
// because the coroutine can outlive the caller's variable.
QCoro::Task<void> ChatViewModel::deleteConversation(QUuid conversationID)
{
    WeakSelf self(this);
    // From now on nothing of it reaches a disk again, whatever still holds
    // a copy: every writer (the store, memory, the logs) asks the registry.
    m_privacyRegistry.markDeleted(conversationID);
    // Its newest version names the copies the workspace may hold of it.
    std::optional<Conversation> known;
    // Read before stopTurnsOf, since a stopped turn may no longer be found and its working copy
    // would be lost with it. The turn's copy goes before the active one.
    if (const Turn* turn = turnOf(conversationID))
        known = turn->working;
    else if (m_activeConversation && m_activeConversation->id == conversationID)
        known = m_activeConversation;
    stopTurnsOf(conversationID);
    const QPointer<ConversationRemnants> remnants = m_remnants;
    // The file is read only when nothing in memory has the conversation and the remnants will need
    // it. It has to happen before deleteAsync removes the file.
    if (remnants && !known) {
        QCoro::Task<std::optional<Conversation>> loading = m_conversationStore.loadAsync(conversationID);
        known = co_await loading;
        if (!self)
            co_return;
    }
    // Its CodeAct session and its copies in the workspace go too, in their
    // own time: the guest may be slow, or stopped. What waits is recorded
    // before the file goes, so a crash between leaves nothing unnamed.
    if (remnants)
        runDetached(remnants->remove(conversationID, std::move(known)), lcStorage,
                    u"ChatViewModel: removing what a deleted conversation left"_s);
    QCoro::Task<void> deleting = m_conversationStore.deleteAsync(conversationID);
    co_await deleting;
    if (!self)
        co_return;
    m_engine->approvals->forgetConversation(conversationID);
    // Asked after the awaits, because the person may have opened another conversation meanwhile,
    // and that one must stay.
    if (m_activeConversation && m_activeConversation->id == conversationID) {
        // Makes file loads still under way give up, so none of them opens something over the
        // emptied window.
        ++m_openSerial;
        m_privacyRegistry.setActive(QUuid());
        setInputText(QString());
        setActive(std::nullopt);
        setErrorMessage(std::nullopt);
    }
    m_drafts.remove(conversationID);
    startReload();
}

void ChatViewModel::stopTurnsOf(const QUuid& conversationID)
{
    if (m_turn && m_turn->working.id == conversationID)
        stopCurrentTurn();
    // A device's or a platform's turn, or a stopped one winding down; those
    // still waiting for their turn give up when it comes.
    if (m_serviceTurn && m_serviceTurn->working.id == conversationID)
        m_serviceTurn->cancel.cancel();
    // turnOf also looks in the table of claimed turns, so this reaches a turn that is neither the
    // current nor the service turn but still holds its claim.
    if (Turn* claimed = turnOf(conversationID))
        claimed->cancel.cancel();
    // A run's phase holds its conversation from its start to its end,
    // whatever it waits for meanwhile (the service, an answer at a budget).
    if (isTaskRunnerActive() && turnClaims().holderOf(conversationID) == TurnClaims::Holder::run)
        m_taskRunner->cancel();
}

void ChatViewModel::deleteConversation(const QString& conversationID)
{
    if (const std::optional<QUuid> id = parseUuid(conversationID))
        runDetached(deleteConversation(*id), lcStorage, u"ChatViewModel: deleting a conversation"_s);
}

// Applies the edit separately to the active copy, to the working copies of the turns and, after a
// load, to the stored conversation. The edit thus runs several times, the last time after this
// method has returned, so it must hold what it needs by value and depend on nothing but the
// conversation it is given.
void ChatViewModel::editListedConversation(const QUuid& conversationID,
                                           const std::function<void(Conversation&)>& edit)
{
    if (!isListed(conversationID))
        return;
    if (m_activeConversation && m_activeConversation->id == conversationID) {
        Conversation shown = *m_activeConversation;
        edit(shown);
        setActive(std::move(shown));
    }
    // A running turn's closing save then keeps the change, and so does a
    // turn's that waits for the service with its copy read.
    QList<const Turn*> edited;
    // The claim table may point to the same turn as m_turn or m_serviceTurn, and `edited` keeps
    // that turn to a single edit. Without it togglePin would flip the pin twice, from false to
    // true and back to false.
    for (const std::shared_ptr<Turn>& turn :
         {m_turn, m_serviceTurn, m_claimedTurns.value(conversationID).lock()}) {
        if (turn && !edited.contains(turn.get()) && turn->working.id == conversationID) {
            edit(turn->working);
            edited.append(turn.get());
        }
    }
    // The list holds summaries: the stored conversation is read whole,
    // after the saves queued before, changed and saved.
    auto run = [](WeakSelf self, ConversationStore* store, QUuid id,
                  std::function<void(Conversation&)> edit) -> QCoro::Task<> {
        QCoro::Task<std::optional<Conversation>> loading = store->loadAsync(id);
        std::optional<Conversation> stored = co_await loading;
        if (!self)
            co_return;
        // When the load finds nothing, no file is created: the edit then lives only in the copies
        // in memory, and the list is still reloaded.
        if (stored) {
            edit(*stored);
            self->startSave(*stored);
        }
        // Asked for after the save has been started. The other way round, the list could be read
        // with the old title, folder or pin.
        self->startReload();
    };
    runDetached(run(WeakSelf(this), &m_conversationStore, conversationID, edit), lcStorage,
                u"ChatViewModel: changing a conversation"_s);
}

void ChatViewModel::togglePin(const QUuid& conversationID)
{
    editListedConversation(conversationID, [](Conversation& c) { c.isPinned = !c.isPinned; });
}

void ChatViewModel::moveConversation(const QUuid& conversationID, const std::optional<QString>& folderName)
{
    editListedConversation(conversationID, [folderName](Conversation& c) { c.folderName = folderName; });
}

void ChatViewModel::renameConversation(const QUuid& conversationID, const QString& title)
{
    // Of the three edits, only a new title touches updatedAt; pinning and moving leave it alone.
    // The time is read inside the edit, so the stored copy, changed after its load, gets a
    // slightly later one than the copies in memory.
    editListedConversation(conversationID, [title](Conversation& c) {
        c.title = trimmedNonEmpty(title).value_or(u"Untitled"_s);
        c.updatedAt = QDateTime::currentDateTimeUtc();
    });
}

void ChatViewModel::togglePin(const QString& conversationID)
{
    if (const std::optional<QUuid> id = parseUuid(conversationID))
        togglePin(*id);
}

void ChatViewModel::moveConversation(const QString& conversationID, const QVariant& folderName)
{
    if (const std::optional<QUuid> id = parseUuid(conversationID)) {
        // A null or invalid variant, which is how QML's null and undefined arrive, takes the
        // conversation out of its folder.
        moveConversation(*id, folderName.isNull() || !folderName.isValid() ? std::nullopt
                                                                            : std::optional(folderName.toString()));
    }
}

void ChatViewModel::forkConversation(const QString& messageID)
{
    if (const std::optional<QUuid> id = parseUuid(messageID))
        forkConversation(*id);
}

// Copies the active conversation up to and including the given message and opens the copy. The
// source keeps all its messages. Only a normal fork is saved and listed; a private one exists in
// memory alone.
void ChatViewModel::forkConversation(const QUuid& messageID)
{
    if (!m_activeConversation)
        return;
    const auto at = std::find_if(m_activeConversation->messages.cbegin(), m_activeConversation->messages.cend(),
                                 [&](const AssistantMessage& message) { return message.id == messageID; });
    if (at == m_activeConversation->messages.cend()) {
        setErrorMessage(u"Could not find branch anchor in this conversation."_s);
        return;
    }
    // Kept as a number because stopping the turn below may replace the active conversation, after
    // which the iterator would no longer be valid.
    const qsizetype anchor = std::distance(m_activeConversation->messages.cbegin(), at);
    // The copy is taken of the conversation as the stopped turn left it.
    if (hasTurnInFlight())
        stopCurrentTurn();
    // Refers into m_activeConversation, so it must not be used after setActiveConversation at the
    // end has replaced that.
    const Conversation& source = *m_activeConversation;
    // An ephemeral or incognito conversation's fork stays as private as
    // its source: never written, never remembered.
    Conversation fork = Conversation::make(source.privacy);
    const QString title = trimmedBlanks(source.title).toString();
    // "Trip" becomes "Trip (fork)", and a fork of that "Trip (fork) (fork)". A blank title gives
    // just "Fork".
    fork.title = title.isEmpty() ? u"Fork"_s : title + u" (fork)"_s;
    // The anchor belongs to the fork: branching at index 2 copies the three messages 0 to 2. They
    // keep their IDs, which is how mergeFork later finds the anchor on both sides.
    fork.messages = source.messages.mid(0, anchor + 1);
    fork.profileID = source.profileID;
    fork.collaborationSession = source.collaborationSession;
    fork.folderName = source.folderName;
    fork.sourcePlatform = source.sourcePlatform;
    fork.compactedHistory = source.compactedHistory;
    fork.isPinned = false;
    fork.parentID = source.id;
    fork.forkedFromMessageID = messageID;
    if (fork.privacy == ConversationPrivacy::normal) {
        startSave(fork);
        // The row is added by hand, so the fork is listed at once without waiting for its save and
        // a reload.
        if (!isListed(fork.id)) {
            QList<ConversationSummary> conversations = m_conversations;
            conversations.prepend(ConversationSummary::of(fork));
            setConversations(std::move(conversations));
        }
    }
    setActiveConversation(fork);
}

// Finds direct forks only; a fork of a fork is found by asking with that fork's own ID. Forks
// created at the same moment keep their order in the list.
QList<ConversationSummary> ChatViewModel::forks(const QUuid& conversationID) const
{
    QList<ConversationSummary> found;
    for (const ConversationSummary& conversation : m_conversations) {
        if (conversation.parentID == conversationID)
            found.append(conversation);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const ConversationSummary& a, const ConversationSummary& b) { return a.createdAt < b.createdAt; });
    return found;
}

void ChatViewModel::renameConversation(const QString& conversationID, const QString& title)
{
    if (const std::optional<QUuid> id = parseUuid(conversationID))
        renameConversation(*id, title);
}
