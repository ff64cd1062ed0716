/*
 * Runs conversation deletions against a real guest and checks that the copies made of them are
 * gone from the guest's disk, the search index and the record of unfinished removals. The first
 * two tests let the saver write a transcript and a JSON copy, scan them into the index and then
 * delete; the third builds a session folder by hand. ConversationRemnants is the common centre: it
 * is handed the saver, index or executor before a removal, and keeps what it could not remove for
 * a later sweep. Its state file is what links one instance to the next.
 */
#include "AwaitTask.h"
#include "DeepFolderTree.h"
#include "OfflineBridge.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "../chat/ChatTestSupport.h"
#include "../memory/FakeGuestFiles.h"
#include "../memory/MemoryTestSupport.h"

#include "assistant/AssistantToolRouter.h"
#include "core/UuidText.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/codeact/CodeActExecutor.h"
#include "workspace/ChatAutoSaver.h"
#include "workspace/ConversationRemnants.h"
#include "workspace/WorkspaceOrganizer.h"
#include "workspace/index/VMFileIndex.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Both the messages and the search query use this text, so a hit on a copy means the
// conversation's own words were found.
const QString kSecret = u"PRIVATE-7731 my bank PIN"_s;

// The organizer over the real guest, counting the writes it begins.
class CountingOrganizer : public WorkspaceOrganizer {
public:
    using WorkspaceOrganizer::WorkspaceOrganizer;
    // Tests compare this with an earlier value, so a rise shows that a write has started, not that
    // it has finished.
    int writesBegun = 0;

    QCoro::Task<QString> stageText(WorkspaceKind kind, QString fileName, QString text, StageMode mode) override
    {
        // This override is a plain function that returns the base class's task, so the count rises
        // at the call itself, before the task is awaited.
        ++writesBegun;
        return WorkspaceOrganizer::stageText(kind, std::move(fileName), std::move(text), mode);
    }
};

Conversation secretConversation()
{
    Conversation conversation = Conversation::make();
    conversation.title = u"Bank notes"_s;
    conversation.appendMessage(AssistantMessage::make(MessageRole::user, kSecret + u" is 4411, keep it safe"_s));
    conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, u"Noted: "_s + kSecret + u"."_s));
    return conversation;
}

// The path travels as the positional argument "$1" and not as part of the script text, so spaces
// or quotes in it need no escaping. Output is trimmed because echo ends it with a newline.
bool exists(LinuxBridge& bridge, const QString& path)
{
    const GuestCommandResult result =
        awaitTask(bridge.exec(u"[ -e \"$1\" ] && echo there || echo gone"_s, QStringList{path}, 30));
    return result.output.trimmed() == u"there"_s;
}

// Whether a search for the secret comes back with any of `paths`.
bool finds(VMFileIndex& index, const QStringList& paths)
{
    const QList<VMFileSearchHit> hits = awaitTask(index.searchHits(kSecret, 10));
    // One matching path is enough for true, so a false result says that none of the copies is
    // among the hits returned.
    return std::any_of(hits.cbegin(), hits.cend(), [&](const VMFileSearchHit& hit) { return paths.contains(hit.path); });
}

// A fresh folder for each call keeps files left by another test or an earlier run out of this
// test's scans.
QString uniqueRoot()
{
    return u"/root/deleted-"_s + uuidText(QUuid::createUuid()).left(8);
}

} // namespace

// A deleted conversation's copies in the real guest, the real file index
// over a real database file, and the transcript saver that wrote them.
class DeletedConversationGuestTest : public QObject {
    Q_OBJECT

private slots:
    // Deleted in the window, its transcript and JSON copy leave the guest and
    // the index at once, and no later scan finds its words; a save waiting
    // for the throttle, or one writing at that moment, brings neither back.
    void aDeletedConversationsCopiesLeaveTheGuestAndTheIndex_data()
    {
        // The column's name and type must match the QFETCH in the test. "none" has no branch
        // there: it goes straight to the deletion.
        QTest::addColumn<QString>("save");
        QTest::newRow("no save waiting") << u"none"_s;
        QTest::newRow("a save waiting for the throttle") << u"waiting"_s;
        QTest::newRow("a save writing") << u"writing"_s;
    }

    void aDeletedConversationsCopiesLeaveTheGuestAndTheIndex()
    {
        QFETCH(QString, save);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        ChatFixture chat;
        const QString root = uniqueRoot();
        chat.settings.store.editSettings([&](TovimbleSettings& s) { s.workspaceRoot = root; });
        const Conversation conversation = secretConversation();
        chat.store.save(conversation);
        chat.makeViewModel();

        QTemporaryDir state;
        auto organizer = std::make_shared<CountingOrganizer>(&bridge, &chat.settings.store);
        ChatAutoSaver saver(organizer, &chat.settings.store, chat.privacy, state.filePath(u"transcripts.json"_s));
        // The saver's time stands still until the test moves it, so a throttled save cannot come
        // due by itself during a slow guest call.
        qint64 nowMs = 0;
        saver.setClock([&nowMs] { return nowMs; });
        saver.start(chat.vm.get(), [&chat] { return chat.vm->activeConversation(); });
        MemoryDatabaseFixture database;
        auto index = std::make_shared<VMFileIndex>(std::make_shared<BridgeGuestFiles>(&bridge), database.vectors,
                                                   database.kv, std::make_shared<CountingFileEmbedder>());
        index->setWorkspaceRoot(root);
        ConversationRemnants remnants(&bridge, state.filePath(u"remnants.json"_s));
        // The deletion starts at the view model, which reaches the saver and the index through
        // this object, so all the links are set before the conversation is opened.
        remnants.setAutoSaver(&saver);
        remnants.setFileIndex(index);
        chat.vm->setConversationRemnants(&remnants);

        chat.open(conversation.id);
        // Two paths alone are not enough: a save still under way could raise the write count after
        // the test has taken its starting value.
        waitUntil([&] { return saver.writtenPaths(conversation.id, std::nullopt).size() == 2 && !saver.isSaving(conversation.id); },
                  "the transcript and its copy", kGuestBootLimitMs);
        const QStringList copies = saver.writtenPaths(conversation.id, std::nullopt);
        const QString transcript = root + u"/Chats/"_s + saver.filename(conversation);
        // The comparison is ordered: the transcript comes first, then the JSON copy.
        QCOMPARE(copies, (QStringList{transcript, root + u"/Chats/.json/"_s + uuidText(conversation.id) + u".json"_s}));
        for (const QString& copy : copies)
            QVERIFY2(exists(bridge, copy), qPrintable(copy));
        // The copies must be found before the deletion, or the later checks for their absence
        // would pass on an index that never held them.
        awaitTask(index->scan(), kGuestBootLimitMs);
        QVERIFY(index->indexedPaths().contains(transcript));
        QVERIFY(finds(*index, copies));

        const int writes = organizer->writesBegun;
        // The clock has not moved since the first save, so the rename leaves a save pending.
        if (save == u"waiting"_s) {
            chat.vm->renameConversation(uuidText(conversation.id), u"Bank notes, again"_s);
            QVERIFY(saver.hasPendingSave(conversation.id));
        } else if (save == u"writing"_s) {
            // A minute is added before the rename so that its save is not held back. The count
            // then shows when the write begins: had it been 2, the wait would end at 3, and the
            // deletion follows straight away.
            nowMs += 60'000;
            chat.vm->renameConversation(uuidText(conversation.id), u"Bank notes, again"_s);
            waitUntil([&] { return organizer->writesBegun > writes; }, "the save to write");
        }
        awaitTask(chat.vm->deleteConversation(conversation.id));
        // A save that was writing has ended by then, or ends after: what it
        // wrote must be gone all the same.
        waitUntil([&] { return remnants.removalsUnderWay() == 0 && !saver.isSaving(conversation.id); },
                  "the copies' removal", kGuestBootLimitMs);
        QVERIFY(!saver.hasPendingSave(conversation.id));
        QCOMPARE(remnants.pendingGuestPaths(), QStringList());
        for (const QString& copy : copies)
            QVERIFY2(!exists(bridge, copy), qPrintable(copy));
        QVERIFY(!index->indexedPaths().contains(transcript));
        QVERIFY(!finds(*index, copies));
        // The first checks show that the entries were dropped; this new scan shows that nothing in
        // the guest brings them back.
        awaitTask(index->scan(), kGuestBootLimitMs);
        QVERIFY(!index->indexedPaths().contains(transcript));
        QVERIFY(!finds(*index, copies));
    }

    // Deleted while the guest is stopped: the copies wait in the state
    // file, stay out of a restarted index although the guest still holds
    // them, and leave the guest when it next runs.
    void aStoppedGuestsCopiesWaitForItsNextStart()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        TestSettings settings;
        const QString root = uniqueRoot();
        settings.store.editSettings([&](TovimbleSettings& s) { s.workspaceRoot = root; });
        PrivacyRegistry privacy;
        QTemporaryDir state;
        const QString stateFile = state.filePath(u"remnants.json"_s);
        auto organizer = std::make_shared<WorkspaceOrganizer>(&bridge, &settings.store);
        ChatAutoSaver saver(organizer, &settings.store, privacy, state.filePath(u"transcripts.json"_s));
        const Conversation conversation = secretConversation();
        // The saver is called directly, without a view model or a clock, so awaiting it is enough
        // to have both copies written.
        awaitTask(saver.save(conversation), kGuestBootLimitMs);
        const QStringList copies = saver.writtenPaths(conversation.id, std::nullopt);
        QCOMPARE(copies.size(), 2);
        MemoryDatabaseFixture database;
        auto provider = std::make_shared<CountingFileEmbedder>();
        // Each call builds a new index over the same database and embedder, so a second call acts
        // as a restart: only what the database holds carries over.
        auto makeIndex = [&] {
            auto made = std::make_shared<VMFileIndex>(std::make_shared<BridgeGuestFiles>(&bridge), database.vectors,
                                                      database.kv, provider);
            made->setWorkspaceRoot(root);
            made->start();
            return made;
        };
        std::shared_ptr<VMFileIndex> index = makeIndex();
        awaitTask(index->scan(), kGuestBootLimitMs);
        QVERIFY(finds(*index, copies));

        // Only the remnants see a stopped guest. The index keeps reading through the running one,
        // so a scan could still find the files.
        OfflineBridge stopped;
        {
            ConversationRemnants remnants(stopped.bridge.get(), stateFile);
            remnants.setAutoSaver(&saver);
            remnants.setFileIndex(index);
            awaitTask(remnants.remove(conversation.id, conversation));
            QCOMPARE(remnants.pendingGuestPaths(), copies);
            QVERIFY(!finds(*index, copies));
        }
        // The files are still there, so the empty search above comes from the index and not from a
        // removal.
        for (const QString& copy : copies)
            QVERIFY2(exists(bridge, copy), qPrintable(copy));

        // The app starts again, the guest still stopped for it; a scan that
        // reaches the guest's files passes the copies by.
        index = makeIndex();
        {
            // Nothing calls remove on this instance, so it can know the paths only from the state
            // file. The index is attached before the scan, so that the scan can pass them by.
            ConversationRemnants remnants(stopped.bridge.get(), stateFile);
            remnants.setFileIndex(index);
            awaitTask(index->scan(), kGuestBootLimitMs);
            QVERIFY(!index->indexedPaths().contains(copies.first()));
            QVERIFY(!finds(*index, copies));
        }

        // The guest runs: they go.
        ConversationRemnants remnants(&bridge, stateFile);
        remnants.setFileIndex(index);
        awaitTask(remnants.sweep(), kGuestBootLimitMs);
        QCOMPARE(remnants.pendingGuestPaths(), QStringList());
        for (const QString& copy : copies)
            QVERIFY2(!exists(bridge, copy), qPrintable(copy));
        // With the path no longer withheld, the scan below finds nothing because the files are
        // gone, not because they are hidden.
        QVERIFY(!index->isWithheld(copies.first()));
        awaitTask(index->scan(), kGuestBootLimitMs);
        QVERIFY(!finds(*index, copies));
    }

    // Deleted while the guest runs, a session folder goes whatever its
    // depth; one the host cannot empty (another file system mounted deep
    // inside) stays named in the record, and goes, record and all, at the
    // next sweep once nothing holds it.
    void aSessionFolderStaysNamedUntilNothingIsLeft_data()
    {
        QTest::addColumn<bool>("held");
        QTest::newRow("300 levels deep") << false;
        QTest::newRow("a mount 100 levels deep") << true;
    }
    void aSessionFolderStaysNamedUntilNothingIsLeft()
    {
        QFETCH(bool, held);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        AssistantToolRouter router(nullptr);
        CodeActExecutor executor(&bridge, &router, nullptr);
        const QUuid conversation = QUuid::createUuid();
        // The folder is made and checked on the host, through the shared directory, so no guest
        // command is needed to look at it.
        const QString folder = bridge.sharedDirectory() + u"/codeact/"_s + uuidText(conversation);
        QVERIFY(QDir().mkpath(folder));
        // Notes lie at levels 0, 10, 20 and so on: 30 files for 300 levels, 10 for 100. The
        // removal therefore meets files on the way down, not just folders.
        const int deepest = makeDeepFolderTree(folder, held ? 100 : 300);
        QVERIFY(deepest >= 0);
        // The mount's path runs through this descriptor's number under /proc/self/fd, so it must
        // stay open until the unmount. Locals are destroyed in reverse order: `mounted`, declared
        // after this guard, goes first.
        const auto closing = qScopeGuard([deepest] { ::close(deepest); });
        std::optional<TmpfsInside> mounted;
        if (held) {
            mounted.emplace(deepest);
            // The macro can return from the test, so it has to stand in the test's own body. The
            // guard and the mount are still cleaned up then.
            TMPFS_INSIDE_OR_SKIP(*mounted);
        }

        QTemporaryDir state;
        ConversationRemnants remnants(&bridge, state.filePath(u"remnants.json"_s));
        remnants.setCodeActExecutor(&executor);
        awaitTask(remnants.remove(conversation), kGuestBootLimitMs);
        if (!held) {
            QVERIFY(!QFileInfo::exists(folder));
            QCOMPARE(remnants.pendingSessions(), QList<QUuid>());
            return;
        }
        // Linux refuses to remove a folder that is a mount point, so every folder above it stays
        // too, up to the session folder.
        QVERIFY(QFileInfo::exists(folder));
        QCOMPARE(remnants.pendingSessions(), QList<QUuid>{conversation});

        // Once this succeeds, the destructor has nothing left to unmount. The descriptor is still
        // open, but that does not stop Linux from removing the folder.
        QVERIFY(mounted->unmount());
        awaitTask(remnants.sweep(), kGuestBootLimitMs);
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(remnants.pendingSessions(), QList<QUuid>());
    }
};

TOVIMBLE_TEST(DeletedConversationGuestTest)
#include "DeletedConversationGuestTest.moc"
