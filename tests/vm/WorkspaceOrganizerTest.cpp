/*
 * Drives the code that lays out the workspace in the guest and the saver that writes each
 * conversation there as a Markdown transcript and a JSON copy. Most tests build one chain: a
 * settings store in a temporary folder sets the workspace root, a WorkspaceOrganizer joins those
 * settings to a bridge, and a ChatAutoSaver writes through the organizer. What arrived is then
 * read back over the bridge itself, not asked of the saver. A restart is played by a second saver
 * opened on the first one's record file. The cases without a guest use OfflineBridge and look at
 * the log, the error and the time taken.
 */
#include "AwaitTask.h"
#include "LogCapture.h"
#include "OfflineBridge.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "workspace/ChatAutoSaver.h"
#include "conversation/ConversationFile.h"
#include "storage/PrivacyRegistry.h"
#include "core/JsonFile.h"
#include "core/PrivateTemporaryDirectory.h"
#include "core/UuidText.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bootstrap/WorkspaceBootstrap.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The quotes, `$5`, backticks, colon and question mark are there to break any step that puts a
// title or text into a shell command or a file name unquoted. Two calls give equal text but
// conversations with their own ids, which aLostCopyOfAKeptConversationIsWrittenAgain needs to tell
// them apart.
Conversation transcriptConversation()
{
    Conversation c = Conversation::make();
    c.title = QStringLiteral("It's a plan: Rome?");
    AssistantMessage m = AssistantMessage::make(MessageRole::user, QStringLiteral("Book \"two\" seats, it's $5 `now`"));
    c.messages.append(m);
    return c;
}

} // namespace

// The workspace organizer and the transcript auto-saver against the guest.
class WorkspaceOrganizerTest : public QObject {
    Q_OBJECT

private slots:
    void sanitizedFileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("sanitized");
        QTest::newRow("slashes") << "a/b\\c.txt" << "a_b_c.txt";
        // Only blanks are trimmed to nothing, so this row must end like the empty one: with a name
        // that can be used.
        QTest::newRow("blanks") << "   " << "untitled";
        QTest::newRow("empty") << "" << "untitled";
        QTest::newRow("spaces at the ends") << " report.md\t" << "report.md";
        // A leading dot gets an underscore before it, so the file does not vanish from a plain
        // listing. The two rows below are exceptions by exact name; the saver's copies live in a
        // folder called `.json`.
        QTest::newRow("hidden") << ".env" << "_.env";
        QTest::newRow(".json stays") << ".json" << ".json";
        QTest::newRow(".jsonl stays") << ".jsonl" << ".jsonl";
        QTest::newRow("dotted") << "x.y" << "x.y";
    }
    void sanitizedFileNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, sanitized);
        QCOMPARE(WorkspaceOrganizer::sanitizedFileName(name), sanitized);
    }

    void transcriptAndCopyReachTheGuest()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        QTemporaryDir settingsDir;
        KeychainHelper keychain(QStringLiteral("com.tovimble.app.test.organizer"));
        TovimbleSettingsStore settings(settingsDir.path(), keychain);
        // A root with blanks and shell characters, trimmed of its outer blanks.
        settings.editSettings([](TovimbleSettings& s) { s.workspaceRoot = QStringLiteral("  /root/ws $(x) & y\t"); });
        PrivacyRegistry privacy;
        auto organizer = std::make_shared<WorkspaceOrganizer>(&guest->bridge(), &settings);
        // Only the outer blanks go: the two spaces in front and the tab behind are dropped, while
        // those around `$(x)` and `&` belong to the folder's name.
        QCOMPARE(organizer->folderPath(WorkspaceKind::chat), QStringLiteral("/root/ws $(x) & y/Chats"));
        ChatAutoSaver saver(organizer, &settings, privacy);
        const Conversation c = transcriptConversation();
        // save() is awaited directly, so the files are written before the reads below; handle()
        // would only start the work.
        awaitTask(saver.save(c));
        const QString transcript = QStringLiteral("/root/ws $(x) & y/Chats/") + saver.filename(c);
        // The path is compared literally. Had a shell expanded `$(x)` or split at the blanks on
        // the way, the file would lie elsewhere and this read would not find the transcript.
        QCOMPARE(awaitTask(guest->bridge().readFile(transcript)), ChatAutoSaver::renderMarkdown(c));
        // The JSON copy is named by the conversation's id and the transcript by saver.filename(),
        // so the two paths are built separately here.
        const QString copy = QStringLiteral("/root/ws $(x) & y/Chats/.json/") + uuidText(c.id) + QStringLiteral(".json");
        QCOMPARE(awaitTask(guest->bridge().readFile(copy)).toUtf8(), encodeConversationFile(c));
    }

    // The record of copies read at a start keeps what the guest holds: a
    // copy lost with the app's kill leaves it, a copy in a folder the guest
    // does not have (not mounted yet) stays until the guest can tell.
    void theRecordKeepsOnlyTheCopiesTheGuestHolds()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        QTemporaryDir settingsDir;
        KeychainHelper keychain(QStringLiteral("com.tovimble.app.test.organizer"));
        TovimbleSettingsStore settings(settingsDir.path(), keychain);
        settings.editSettings([](TovimbleSettings& s) { s.workspaceRoot = QStringLiteral("/root/kept $(x) y"); });
        PrivacyRegistry privacy;
        auto organizer = std::make_shared<WorkspaceOrganizer>(&guest->bridge(), &settings);
        QTemporaryDir records;
        const QString recordFile = records.filePath(QStringLiteral("ChatTranscripts.json"));
        const Conversation c = transcriptConversation();
        const QString transcript = QStringLiteral("/root/kept $(x) y/Chats/");
        const QString copy = QStringLiteral("/root/kept $(x) y/Chats/.json/") + uuidText(c.id) + QStringLiteral(".json");
        const QString unmounted = QStringLiteral("/root/not-mounted-yet/Chats/earlier.md");
        QString transcriptPath;
        {
            // The block ends this saver before the record file is edited by hand below. The next
            // saver then knows only what the file says, as after a restart.
            ChatAutoSaver saver(organizer, &settings, privacy, recordFile);
            awaitTask(saver.save(c));
            transcriptPath = transcript + saver.filename(c);
            QCOMPARE(saver.writtenPaths(c.id, std::nullopt), (QStringList{transcriptPath, copy}));
        }
        // `rm -f` also succeeds on a missing file, so this check is what proves there was a copy
        // to lose.
        QVERIFY(awaitTask(guest->bridge().fileExists(copy)));
        // The path travels as an argument and is used as a quoted "$1", so the blanks and `$(x)`
        // in the root reach rm unchanged.
        const QStringList arguments{guest->bridge().resolvePath(copy)};
        QCOMPARE(awaitTask(guest->bridge().exec(QStringLiteral("rm -f -- \"$1\""), arguments, 10)).exitCode, 0);
        // An earlier record's entry in a folder the guest does not have.
        QJsonObject record = readJsonFile(recordFile).value.toObject();
        // QJsonObject hands out values, not references: the changed array must be put back into
        // the conversations, and those back into the record, or the file would be written as it
        // was.
        QJsonObject conversations = record.value(QStringLiteral("conversations")).toObject();
        QJsonArray paths = conversations.value(uuidText(c.id)).toArray();
        paths.append(unmounted);
        conversations.insert(uuidText(c.id), paths);
        record.insert(QStringLiteral("conversations"), conversations);
        QVERIFY(writeJsonFile(recordFile, record));

        ChatAutoSaver restarted(organizer, &settings, privacy, recordFile);
        awaitTask(restarted.reconcileWithGuest(), 60000);
        // The record held three paths at the restart. The transcript is still there and stays, the
        // removed JSON copy is dropped, and the path in the missing folder stays but is also
        // listed as unconfirmed. No stored reader is set here, so nothing offers the lost copy's
        // text again.
        QCOMPARE(restarted.writtenPaths(c.id, std::nullopt), (QStringList{transcriptPath, unmounted}));
        QCOMPARE(restarted.unconfirmedPaths(), QStringList{unmounted});
    }

    // A copy the guest lost with a kill is written again at the start for
    // a conversation the store still keeps: the record and the guest agree
    // by the copy coming back, not by the record forgetting it.
    void aLostCopyOfAKeptConversationIsWrittenAgain()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        QTemporaryDir settingsDir;
        KeychainHelper keychain(QStringLiteral("com.tovimble.app.test.organizer"));
        TovimbleSettingsStore settings(settingsDir.path(), keychain);
        settings.editSettings([](TovimbleSettings& s) { s.workspaceRoot = QStringLiteral("/root/rewritten"); });
        PrivacyRegistry privacy;
        auto organizer = std::make_shared<WorkspaceOrganizer>(&guest->bridge(), &settings);
        QTemporaryDir records;
        const QString recordFile = records.filePath(QStringLiteral("ChatTranscripts.json"));
        const Conversation kept = transcriptConversation();
        const Conversation gone = transcriptConversation();
        QHash<QUuid, QStringList> written;
        {
            ChatAutoSaver saver(organizer, &settings, privacy, recordFile);
            for (const Conversation& c : {kept, gone}) {
                awaitTask(saver.save(c));
                // The paths are noted while the first saver lives, to be compared with the second
                // one's after the reconcile.
                written.insert(c.id, saver.writtenPaths(c.id, std::nullopt));
            }
        }
        QStringList lost;
        // The files of both conversations are removed, so the only difference left between them is
        // whether the store still has them.
        for (const QStringList& paths : std::as_const(written))
            lost += paths;
        for (const QString& path : std::as_const(lost))
            QCOMPARE(awaitTask(guest->bridge().exec(QStringLiteral("rm -f -- \"$1\""), {path}, 10)).exitCode, 0);

        ChatAutoSaver restarted(organizer, &settings, privacy, recordFile);
        // The reader plays the conversation store: it answers for `kept` and has nothing for
        // `gone`, as if that one had been deleted. It must be set before reconcileWithGuest(),
        // which needs it to get the text to write again.
        restarted.setStoredReader([kept](const QUuid& id) { return id == kept.id ? std::optional(kept) : std::nullopt; });
        awaitTask(restarted.reconcileWithGuest(), 60000);
        QCOMPARE(restarted.writtenPaths(kept.id, std::nullopt), written.value(kept.id));
        QCOMPARE(restarted.writtenPaths(gone.id, std::nullopt), QStringList());
        for (const QString& path : written.value(kept.id))
            QVERIFY2(awaitTask(guest->bridge().fileExists(path)), qPrintable(path));
    }

    // Once the guest is up the workspace's kind folders are made, under a
    // root that needs quoting; a guest that never comes up is given up on
    // after its checks.
    void theWorkspaceFoldersAreMadeOnceTheGuestIsUp()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        QTemporaryDir settingsDir;
        KeychainHelper keychain(QStringLiteral("com.tovimble.app.test.organizer"));
        TovimbleSettingsStore settings(settingsDir.path(), keychain);
        settings.editSettings([](TovimbleSettings& s) { s.workspaceRoot = QStringLiteral("/root/prep $(touch x) `y`"); });
        auto organizer = std::make_shared<WorkspaceOrganizer>(&guest->bridge(), &settings);
        awaitTask(WorkspaceBootstrap::prepareWorkspace(&guest->bridge(), organizer), 60000);
        for (WorkspaceKind kind : {WorkspaceKind::chat, WorkspaceKind::chart, WorkspaceKind::code, WorkspaceKind::document,
                                   WorkspaceKind::image, WorkspaceKind::export_}) {
            // Both sides are asked: the organizer's own note that the folder is ensured, and the
            // guest for the folder itself. Either could be right without the other.
            QVERIFY2(organizer->isEnsured(organizer->folderPath(kind)), qPrintable(organizer->folderPath(kind)));
            QVERIFY(awaitTask(guest->bridge().fileExists(organizer->folderPath(kind))));
        }

        OfflineBridge offline;  // never ready
        auto unready = std::make_shared<WorkspaceOrganizer>(offline.bridge.get(), nullptr);
        QElapsedTimer timer;
        timer.start();
        awaitTask(WorkspaceBootstrap::prepareWorkspace(offline.bridge.get(), unready, 5), 30000);
        // With 5 ms passed as the pause, 60 checks take at least 60 * 5 = 300 ms. A call that
        // returned sooner would have given up on a guest that is merely slow to start.
        QVERIFY(timer.elapsed() >= 60 * 5);
        QVERIFY(!unready->isEnsured(unready->folderPath(WorkspaceKind::chat)));
    }

    // Without settings the organizer falls back to `/root/Workspace`. The name goes through the
    // same rule as in sanitizedFileNames, so `.env` arrives as `_.env`.
    void bytesAreStagedThroughAPrivateFile()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        WorkspaceOrganizer organizer(&guest->bridge(), nullptr);
        const QByteArray pdf = QByteArrayLiteral("%PDF-1.4 not really\n");
        const QString path = awaitTask(organizer.stageData(WorkspaceKind::export_, QStringLiteral(".env"), pdf));
        QCOMPARE(path, QStringLiteral("/root/Workspace/Exports/_.env"));
        // readFile() answers text, and the sample is plain ASCII, so turning it back into bytes
        // gives an exact comparison.
        QCOMPARE(awaitTask(guest->bridge().readFile(path)).toUtf8(), pdf);
        const std::optional<QString> temporary = privateTemporaryDirectory();
        QVERIFY(temporary);
        // The staging file in the app's private folder must be gone once the guest has the data.
        QCOMPARE(QDir(*temporary).entryList({QStringLiteral("ws_*")}, QDir::Files | QDir::Hidden), QStringList());
    }

    // No guest to write to: the save is logged and not counted, so the next
    // change tries again at once.
    void withoutAGuestTheSaveIsLogged()
    {
        OfflineBridge offline;
        QTemporaryDir settingsDir;
        KeychainHelper keychain(QStringLiteral("com.tovimble.app.test.organizer"));
        TovimbleSettingsStore settings(settingsDir.path(), keychain);
        PrivacyRegistry privacy;
        ChatAutoSaver saver(std::make_shared<WorkspaceOrganizer>(offline.bridge.get(), &settings), &settings, privacy);
        LogCapture log;
        Conversation c = transcriptConversation();
        saver.handle(c);
        QTRY_COMPARE_WITH_TIMEOUT(
            log.count(QStringLiteral("com.tovimble.app.storage"), QStringLiteral("ChatAutoSaver save failed: ")), 1, 30000);
        // The added message makes this a real change, so the second handle() has something to
        // save.
        c.messages.append(AssistantMessage::make(MessageRole::assistant, QStringLiteral("ok")));
        saver.handle(c);
        // Nothing is left waiting right after handle(): a failed save does not hold back the next
        // one. The log count then goes from 1 to 2, which shows that the second attempt really
        // ran.
        QVERIFY(!saver.hasPendingSave(c.id));
        QTRY_COMPARE_WITH_TIMEOUT(
            log.count(QStringLiteral("com.tovimble.app.storage"), QStringLiteral("ChatAutoSaver save failed: ")), 2, 30000);

        // Staging says the guest is missing, not that every name is taken.
        WorkspaceOrganizer organizer(offline.bridge.get(), &settings);
        try {
            awaitTask(organizer.stageText(WorkspaceKind::chart, QStringLiteral("plan.txt"), QStringLiteral("x")));
            QFAIL("staged without a guest");
        } catch (const WorkspaceOrganizerError& error) {
            // The error thrown inside the task comes out of awaitTask() as the same type, so its
            // code and its message can both be checked.
            QCOMPARE(error.code(), WorkspaceOrganizerErrorCode::stageFailed);
            QVERIFY2(!error.message().contains(QStringLiteral("no free name")), qPrintable(error.message()));
        }
    }
};

// The .moc include must stay in this file: the class with Q_OBJECT is defined here and in no
// header, and the generated code needs that definition.
TOVIMBLE_TEST(WorkspaceOrganizerTest)
#include "WorkspaceOrganizerTest.moc"
