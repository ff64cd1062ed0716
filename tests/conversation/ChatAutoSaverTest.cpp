#include "workspace/ChatAutoSaver.h"
#include "conversation/ConversationFile.h"
#include "storage/PrivacyRegistry.h"
#include "core/UuidText.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "workspace/WorkspaceOrganizer.h"

#include "AwaitTask.h"
#include "LogCapture.h"
#include "StoppableMount.h"
#include "TestRegistry.h"

#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

namespace {

// Stands in for the workspace: records what would be written.
class RecordingOrganizer : public WorkspaceOrganizer {
public:
    // The base gets null for both of its collaborators; the overrides below work on this object's
    // own members and do not reach for them.
    RecordingOrganizer() : WorkspaceOrganizer(nullptr, nullptr) {}

    // One accepted write, with the bare file name as the saver passed it, before the guest folder
    // is put in front.
    struct Write {
        QString name;
        QString text;
    };
    // Writes in the order they were accepted, so transcripts[1] is the second save of a test. A
    // refused write throws before it is appended and leaves no entry.
    QList<Write> transcripts;
    QList<Write> jsonCopies;
    // Two separate switches, so that a test can let the transcript through and refuse the JSON
    // copy that follows it.
    bool failTranscripts = false;
    bool failJson = false;
    // The files the guest holds, by path, and whether it answers a check.
    QSet<QString> onGuest;
    // When false, presentFiles returns an empty hash. That differs from a path mapped to false: no
    // entry means nothing is known about the file, false means the guest says it is not there.
    bool guestAnswers = true;
    int checks = 0;

    // The parameters are taken by value because this is a coroutine, and references could outlive
    // what they point to. What it throws is kept in the task and reaches the saver when it awaits
    // the result, as a failure of the real guest would.
    QCoro::Task<QString> stageText(WorkspaceKind kind, QString fileName, QString text, StageMode mode) override
    {
        if (kind != WorkspaceKind::chat)
            throw std::runtime_error("not a chat");
        // A transcript replaces its conversation's earlier one.
        if (mode != StageMode::replace)
            throw std::runtime_error("a transcript kept beside its earlier version");
        if (failTranscripts)
            throw std::runtime_error("guest unreachable");
        transcripts.append({fileName, text});
        onGuest.insert(QStringLiteral("/root/Workspace/Chats/") + fileName);
        co_return QStringLiteral("/root/Workspace/Chats/") + fileName;
    }
    // JSON copies go into a hidden folder below the transcripts. The saver names them by
    // conversation id, so a new title overwrites the same copy, while a transcript may get a
    // second file.
    QCoro::Task<QString> stageChatJSON(QString fileName, QString text) override
    {
        if (failJson)
            throw std::runtime_error("guest unreachable");
        jsonCopies.append({fileName, text});
        onGuest.insert(QStringLiteral("/root/Workspace/Chats/.json/") + fileName);
        co_return QStringLiteral("/root/Workspace/Chats/.json/") + fileName;
    }
    QCoro::Task<QHash<QString, bool>> presentFiles(QStringList paths) override
    {
        // Counted before the answer is decided, so a check the guest leaves unanswered counts too.
        ++checks;
        QHash<QString, bool> present;
        if (guestAnswers) {
            for (const QString& path : paths)
                present.insert(path, onGuest.contains(path));
        }
        co_return present;
    }
};

// The chat view model as the saver sees it.
class FakeChat : public QObject {
    Q_OBJECT
public:
    // The saver reads this through the getter given to start(). Tests also set it directly,
    // without the signal, to change what a later read finds while the saver is not told.
    std::optional<Conversation> open;
    void show(const std::optional<Conversation>& conversation)
    {
        // Must be set before the signal goes out: the saver's slot runs inside the emit and asks
        // for the open conversation there.
        open = conversation;
        emit activeConversationChanged();
    }
signals:
    void activeConversationChanged();
};

AssistantMessage message(MessageRole role, const QString& text, int minute = 6)
{
    AssistantMessage m = AssistantMessage::make(role, text);
    // The fixed date makes the rendered headings predictable; make() alone would not give a time
    // the tests can spell out.
    m.timestamp = QDateTime(QDate(2025, 3, 1), QTime(14, minute), Qt::UTC);
    return m;
}

Conversation chat(const QString& title = QStringLiteral("Trip plan: Rome?"))
{
    Conversation c = Conversation::make();
    c.title = title;
    // The creation time and the title make the transcript's name: 14:05 on 1 March 2025 with "Trip
    // plan: Rome?" gives 2025-03-01_14-05_Trip_plan_Rome.md, which several tests spell out.
    c.createdAt = QDateTime(QDate(2025, 3, 1), QTime(14, 5), Qt::UTC);
    c.updatedAt = c.createdAt;
    return c;
}

void addMessage(Conversation& c, const QString& text)
{
    c.messages.append(message(MessageRole::user, text));
    // The saver ignores a conversation whose id, date and message count it has already seen. This
    // moves both date and count, so the next show() is a real change. It is independent of the
    // throttle's clock, nowMs.
    c.updatedAt = c.updatedAt.addSecs(1);
}

// The order of the members matters. saver comes last because its initializer calls make(), which
// uses the members above it, and because it is then destroyed first, before the objects and the
// lambdas' captured this go away.
struct Fixture {
    QTemporaryDir settingsDir;
    KeychainHelper keychain{QStringLiteral("com.tovimble.app.test.autosaver")};
    TovimbleSettingsStore settings{settingsDir.path(), keychain};
    PrivacyRegistry privacy;
    std::shared_ptr<RecordingOrganizer> organizer = std::make_shared<RecordingOrganizer>();
    FakeChat chatVM;
    // The saver's clock in milliseconds. It stands still until a test moves it: 500 more is still
    // inside the two-second throttle, 2000 more is outside it.
    qint64 nowMs = 100000;
    QTemporaryDir records;
    QString recordFile = records.filePath(QStringLiteral("ChatTranscripts.json"));
    std::unique_ptr<ChatAutoSaver> saver = make();

    // A saver as at app start, over the same record of written copies.
    std::unique_ptr<ChatAutoSaver> make()
    {
        auto made = std::make_unique<ChatAutoSaver>(organizer, &settings, privacy, recordFile);
        // The clock has to be in place before start(), since starting with a conversation open
        // already leads to a save.
        made->setClock([this] { return nowMs; });
        made->start(&chatVM, [this] { return chatVM.open; });
        return made;
    }
    // The app starts again: the saver before it has gone first.
    void restart()
    {
        // Letting the old saver go first makes it finish writing the record. Assigning make()
        // straight to saver would build the new one, which reads that file, while the old one was
        // still alive.
        saver.reset();
        saver = make();
    }
    // Counts transcripts alone; JSON copies are checked through their own list.
    int saves() const { return int(organizer->transcripts.size()); }
};

} // namespace

// The tests rely on the event loop standing still between statements. A plain check right after
// show() sees what the saver decided inside the signal, while the QTRY_ checks run the loop and
// let saves and timers finish.
class ChatAutoSaverTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Locale and time zone are pinned because dates appear in headings and file names. tzset()
        // makes the C library take up the changed TZ, so 14:05 UTC is also 14:05 local time.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        qputenv("TZ", "UTC");
        tzset();
    }

    void safeTitles_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("safe");
        QTest::newRow("punctuation") << "Trip plan: Rome?" << "Trip_plan_Rome";
        QTest::newRow("only punctuation") << "?!…" << "conversation";
        QTest::newRow("empty") << "" << "conversation";
        QTest::newRow("blank hyphen blank") << "a - b" << "a_b";
        QTest::newRow("underscores at the ends") << "__a__" << "a";
        // Traced: the blank opens a run, the hyphen joins it, the dot vanishes without closing it,
        // the next hyphen and blank join too. One underscore comes out, not two.
        QTest::newRow("dropped marks keep the run open") << "a -.- b" << "a_b";
        QTest::newRow("scripts and digits") << "Привет 日本 ٣4" << "Привет_日本_٣4";
        // A tab or line break is not treated as a blank: it goes without leaving an underscore, so
        // the letters close up.
        QTest::newRow("tabs and line breaks dropped") << "a\tb\nc" << "abc";
        QTest::newRow("100 letters") << QString(100, QLatin1Char('x')) << QString(60, QLatin1Char('x'));
    }
    void safeTitles()
    {
        QFETCH(QString, title);
        QFETCH(QString, safe);
        QCOMPARE(ChatAutoSaver::safeTitle(title), safe);
    }

    void transcriptLayout()
    {
        Conversation c = chat(QStringLiteral("Plan"));
        c.updatedAt = QDateTime(QDate(2025, 3, 1), QTime(15, 0), Qt::UTC);
        c.sourcePlatform = QStringLiteral("telegram");
        // Outer blanks and line breaks are trimmed, the inner line break stays: the expected text
        // is "list it" and "please" on two lines.
        AssistantMessage user = message(MessageRole::user, QStringLiteral("  list it\nplease \n"));
        AssistantMessage calls = message(MessageRole::assistant, QString());
        // The arguments are given as b, a and expected as a: 1, b: 2. The message's text is empty,
        // so its heading is followed directly by the tool calls.
        calls.toolCalls = QList<ToolCall>{
            ToolCall{QStringLiteral("c1"), QStringLiteral("files_list"),
                     {{QStringLiteral("b"), ToolValue::number(2)}, {QStringLiteral("a"), ToolValue::number(1)}}}};
        // Text made of blanks counts as none: the heading is followed by the result block, with no
        // empty paragraph between.
        AssistantMessage result = message(MessageRole::tool, QStringLiteral("   "));
        result.toolResult = ToolResultPayload{QStringLiteral("c1"), QStringLiteral("x.txt\ny.txt"), false, false};
        AssistantMessage failed = message(MessageRole::tool, QString());
        // The first flag is set here, which turns the block's title from "Tool result" into "Tool
        // error"; the rest of the layout is the same.
        failed.toolResult = ToolResultPayload{QStringLiteral("c2"), QStringLiteral("denied"), true, false};
        AssistantMessage images = message(MessageRole::user, QStringLiteral("see"));
        images.metadata = MessageMetadata{};
        images.metadata->imageAttachments =
            QList<ImageAttachment>{{QStringLiteral("/a.png"), QStringLiteral("A")}, {QStringLiteral("/b.png"), QString()}};
        c.messages = {user, calls, result, failed, images};
        // Medium date, short time (newer locale data puts a narrow blank before PM).
        const QString at = ChatAutoSaver::displayDateTime(user.timestamp);
        QCOMPARE(QString(at).replace(QChar(0x202F), QLatin1Char(' ')), QStringLiteral("Mar 1, 2025, 2:06 PM"));
        const QString expected = QStringList{
            QStringLiteral("# Plan"), QString(),
            QStringLiteral("_Started: ") + ChatAutoSaver::displayDateTime(c.createdAt) + QStringLiteral("_"),
            QStringLiteral("_Updated: ") + ChatAutoSaver::displayDateTime(c.updatedAt) + QStringLiteral("_"),
            QStringLiteral("_Source: telegram_"), QString(), QStringLiteral("---"), QString(),
            QStringLiteral("## User \u00B7 ") + at, QString(), QStringLiteral("list it\nplease"), QString(),
            QStringLiteral("## Assistant \u00B7 ") + at, QString(), QStringLiteral("**Tool calls:**"),
            QStringLiteral("- `files_list(a: 1, b: 2)`"), QString(),
            QStringLiteral("## Tool \u00B7 ") + at, QString(), QStringLiteral("**Tool result:**"), QStringLiteral("```"),
            QStringLiteral("x.txt\ny.txt"), QStringLiteral("```"), QString(),
            QStringLiteral("## Tool \u00B7 ") + at, QString(), QStringLiteral("**Tool error:**"), QStringLiteral("```"),
            QStringLiteral("denied"), QStringLiteral("```"), QString(),
            QStringLiteral("## User \u00B7 ") + at, QString(), QStringLiteral("see"), QString(),
            QStringLiteral("**Attachments:**"), QStringLiteral("- ![A](/a.png)"), QStringLiteral("- ![](/b.png)"), QString(),
        }.join(QLatin1Char('\n'));
        QCOMPARE(ChatAutoSaver::renderMarkdown(c), expected);
    }

    // A deleted conversation names every copy written of it, also one its
    // earlier title named before a restart, and is no longer recorded; a
    // save still waiting for its turn is dropped, and none comes later.
    void aForgottenConversationNamesEveryCopyItHad()
    {
        Fixture f;
        Conversation c = chat();
        addMessage(c, QStringLiteral("hello"));
        f.chatVM.show(c);
        QTRY_COMPARE(f.saves(), 1);
        QTRY_VERIFY(!f.saver->isSaving(c.id));
        // Retitled, then the app starts again: the next copy takes the new
        // title's name.
        c.title = QStringLiteral("Trip plan: Paris");
        // Set without the signal, so the running saver is not told of the new title. The one built
        // by restart() finds it and writes the second transcript.
        f.chatVM.open = c;
        f.restart();
        QTRY_COMPARE(f.saves(), 2);
        QTRY_VERIFY(!f.saver->isSaving(c.id));
        addMessage(c, QStringLiteral("again"));
        f.chatVM.show(c);  // within the throttle: waits
        QVERIFY(f.saver->hasPendingSave(c.id));

        const QString folder = QStringLiteral("/root/Workspace/Chats/");
        const QStringList copies{folder + QStringLiteral("2025-03-01_14-05_Trip_plan_Rome.md"),
                                 folder + QStringLiteral(".json/") + uuidText(c.id) + QStringLiteral(".json"),
                                 folder + QStringLiteral("2025-03-01_14-05_Trip_plan_Paris.md")};
        // Two saves wrote two transcripts but the same JSON file twice, and that path is listed
        // once, at its first place.
        QCOMPARE(f.saver->writtenPaths(c.id, std::nullopt), copies);
        QCOMPARE(awaitTask(f.saver->forget(c.id)), copies);
        QVERIFY(!f.saver->hasPendingSave(c.id));
        // Ten seconds on, the throttle no longer holds anything back, so a missing save can only
        // come from forget(). The direct save() below is refused as well.
        f.nowMs += 10000;
        addMessage(c, QStringLiteral("once more"));
        f.chatVM.show(c);
        awaitTask(f.saver->save(c));
        QCOMPARE(f.saves(), 2);
        // With nothing open the new saver has nothing to save, and the empty answer shows that the
        // record on disk has lost the conversation.
        f.chatVM.open.reset();
        f.restart();
        QVERIFY(f.saver->writtenPaths(c.id, std::nullopt).isEmpty());
    }

    // Killed right after a copy was made, before the guest had it on its
    // disk: the record read at the next start names a copy the guest does
    // not hold. Once the guest answers, the record names only what it
    // holds, and says so after another start too; a guest that does not
    // answer changes nothing.
    void theRecordAgreesWithTheGuestAfterAKill_data()
    {
        QTest::addColumn<bool>("guestAnswers");
        QTest::newRow("the guest answers") << true;
        QTest::newRow("the guest does not answer") << false;
    }

    void theRecordAgreesWithTheGuestAfterAKill()
    {
        QFETCH(bool, guestAnswers);
        Fixture f;
        Conversation c = chat();
        addMessage(c, QStringLiteral("hello"));
        f.chatVM.show(c);
        // Waiting for the transcript alone would be too early, as the JSON copy follows it; the
        // record holds both once isSaving() is false.
        waitUntil([&] { return f.saves() == 1 && !f.saver->isSaving(c.id); }, "the save to end");
        const QString transcript = QStringLiteral("/root/Workspace/Chats/2025-03-01_14-05_Trip_plan_Rome.md");
        const QString json = QStringLiteral("/root/Workspace/Chats/.json/") + uuidText(c.id) + QStringLiteral(".json");
        QCOMPARE(f.saver->writtenPaths(c.id, std::nullopt), (QStringList{transcript, json}));

        // The kill: the record is on the host's disk, the JSON copy never
        // reached the guest's. Nothing is open at the next start.
        f.organizer->onGuest.remove(json);
        f.organizer->guestAnswers = guestAnswers;
        // An open conversation would be saved again at the start and put the missing JSON copy
        // back on the guest.
        f.chatVM.open.reset();
        f.restart();
        QCOMPARE(f.saver->writtenPaths(c.id, std::nullopt), (QStringList{transcript, json}));
        awaitTask(f.saver->reconcileWithGuest());
        // One question covers both paths, and the restart itself asked none.
        QCOMPARE(f.organizer->checks, 1);
        const QStringList agreed = guestAnswers ? QStringList{transcript} : QStringList{transcript, json};
        QCOMPARE(f.saver->writtenPaths(c.id, std::nullopt), agreed);
        // A further start reads the record again, so the agreed list must have reached the disk
        // and not just the saver's memory.
        f.restart();
        QCOMPARE(f.saver->writtenPaths(c.id, std::nullopt), agreed);
    }

    // The record of written copies is written off the GUI thread: while its
    // disk does not answer the window goes on, and the record is whole once
    // the saver has gone.
    void theRecordIsWrittenOffTheGuiThread()
    {
        // Declared before the fixture so that it outlives it: the saver's last writes still find
        // the disk when the fixture is torn down.
        StoppableMount disk;
        STOPPABLE_MOUNT_OR_SKIP(disk);
        Fixture f;
        f.recordFile = disk.path() + QStringLiteral("/ChatTranscripts.json");
        // The record's path is handed over when a saver is built, so the new path takes effect
        // only with a restart.
        f.restart();
        Conversation c = chat();
        addMessage(c, QStringLiteral("hello"));

        disk.stop();
        f.chatVM.show(c);
        waitUntil([&] { return f.saves() == 1 && !f.saver->isSaving(c.id); }, "the save to end");
        QVERIFY2(!disk.wentOnByItself(), "the GUI thread waited for the disk");

        // The disk has to answer again before the restart, because the old saver's record must be
        // finished before the new one reads it.
        disk.goOn();
        f.restart();
        QCOMPARE(f.saver->writtenPaths(c.id, std::nullopt),
                 (QStringList{QStringLiteral("/root/Workspace/Chats/2025-03-01_14-05_Trip_plan_Rome.md"),
                              QStringLiteral("/root/Workspace/Chats/.json/") + uuidText(c.id) + QStringLiteral(".json")}));
    }

    void firstMessageSavesAtOnceWithItsJsonCopy()
    {
        Fixture f;
        Conversation c = chat();
        f.chatVM.show(c);
        QCOMPARE(f.saves(), 0);  // no messages yet
        QVERIFY(!f.saver->isSaving(c.id));
        addMessage(c, QStringLiteral("hello"));
        f.chatVM.show(c);
        // The save begins inside the signal, before the event loop runs again; the write is seen
        // later.
        QVERIFY(f.saver->isSaving(c.id));
        QTRY_COMPARE(f.saves(), 1);
        QCOMPARE(f.organizer->transcripts[0].name, QStringLiteral("2025-03-01_14-05_Trip_plan_Rome.md"));
        QCOMPARE(f.organizer->transcripts[0].text, ChatAutoSaver::renderMarkdown(c));
        QCOMPARE(f.organizer->jsonCopies.size(), 1);
        QCOMPARE(f.organizer->jsonCopies[0].name, uuidText(c.id) + QStringLiteral(".json"));
        QCOMPARE(f.organizer->jsonCopies[0].text.toUtf8(), encodeConversationFile(c));
        // A repeat of the same value (same id, date and count) is ignored.
        QTRY_VERIFY(!f.saver->isSaving(c.id));
        // Moved well past the throttle, so the repeat is shown to be ignored for being the same
        // value and not for coming too soon.
        f.nowMs += 10000;
        f.chatVM.show(c);
        QVERIFY(!f.saver->isSaving(c.id));
        QCOMPARE(f.saves(), 1);
    }

    void switchedOffWritesNothing()
    {
        Fixture f;
        f.settings.editSettings([](TovimbleSettings& s) { s.autoSaveChatsEnabled = false; });
        Conversation c = chat();
        addMessage(c, QStringLiteral("hello"));
        f.chatVM.show(c);
        addMessage(c, QStringLiteral("again"));
        f.nowMs += 500;
        f.chatVM.show(c);
        QVERIFY(!f.saver->isSaving(c.id));
        QCOMPARE(f.saves(), 0);
        QVERIFY(!f.saver->hasPendingSave(c.id));
    }

    void burstEndsInOneSaveOfItsLastValue()
    {
        Fixture f;
        Conversation c = chat();
        addMessage(c, QStringLiteral("one"));
        f.chatVM.show(c);
        QTRY_COMPARE(f.saves(), 1);
        for (const char* text : {"two", "three", "four"}) {
            // The three changes come 500, 1000 and 1500 ms after the first save, all inside the
            // two seconds, so they share one delayed save, which takes the newest text.
            f.nowMs += 500;
            addMessage(c, QLatin1String(text));
            f.chatVM.show(c);
        }
        QCOMPARE(f.saves(), 1);
        QVERIFY(f.saver->hasPendingSave(c.id));
        QTRY_COMPARE_WITH_TIMEOUT(f.saves(), 2, 10000);
        QVERIFY(f.organizer->transcripts[1].text.contains(QStringLiteral("four")));
        QVERIFY(!f.saver->hasPendingSave(c.id));
        // Two seconds after the last save, a change saves at once again.
        f.nowMs += 2000;
        addMessage(c, QStringLiteral("five"));
        f.chatVM.show(c);
        QVERIFY(!f.saver->hasPendingSave(c.id));
        QTRY_COMPARE(f.saves(), 3);
    }

    // Ephemeral and incognito conversations stay off every disk, the
    // workspace's included, whether the record or the registry says so.
    void privateConversationsAreNeverWritten_data()
    {
        QTest::addColumn<int>("privacy");
        QTest::addColumn<bool>("byRegistry");
        QTest::newRow("ephemeral") << int(ConversationPrivacy::ephemeral) << false;
        QTest::newRow("incognito") << int(ConversationPrivacy::incognito) << false;
        QTest::newRow("incognito by the registry") << int(ConversationPrivacy::incognito) << true;
    }
    void privateConversationsAreNeverWritten()
    {
        QFETCH(int, privacy);
        QFETCH(bool, byRegistry);
        Fixture f;
        Conversation c = chat();
        // The mode is set in one place at a time. In the registry case the conversation's own
        // field keeps its default, so the registry alone must stop the save.
        if (byRegistry)
            f.privacy.setMode(c.id, ConversationPrivacy(privacy));
        else
            c.privacy = ConversationPrivacy(privacy);
        addMessage(c, QStringLiteral("secret plans"));
        f.chatVM.show(c);
        addMessage(c, QStringLiteral("more"));
        f.chatVM.show(c);
        QVERIFY(!f.saver->isSaving(c.id));
        QCOMPARE(f.saves(), 0);
        QCOMPARE(f.organizer->jsonCopies.size(), 0);
        QVERIFY(!f.saver->hasPendingSave(c.id));
        // A direct call skips the signal and the throttle but not the privacy check.
        awaitTask(f.saver->save(c));
        QCOMPARE(f.saves(), 0);
    }

    void aChatTurnedIncognitoLosesItsPendingSave()
    {
        Fixture f;
        Conversation c = chat();
        addMessage(c, QStringLiteral("one"));
        f.chatVM.show(c);
        QTRY_COMPARE(f.saves(), 1);
        f.nowMs += 500;
        addMessage(c, QStringLiteral("two"));
        f.chatVM.show(c);
        QVERIFY(f.saver->hasPendingSave(c.id));
        // The change is put into the open conversation without a signal, so the delayed save has
        // to look at the privacy again when it runs, not rely on what held when it was scheduled.
        c.privacy = ConversationPrivacy::incognito;
        f.chatVM.open = c;  // the window's version when the delayed save runs
        QTRY_VERIFY_WITH_TIMEOUT(!f.saver->hasPendingSave(c.id), 10000);
        QVERIFY(!f.saver->isSaving(c.id));
        QCOMPARE(f.saves(), 1);
    }

    // The copy is made on the saver's worker; a chat made private meanwhile
    // is seen before anything is written, by every save under way.
    void aChatMadePrivateWhileItsCopyIsMadeIsNotWritten()
    {
        Fixture f;
        Conversation c = chat();
        addMessage(c, QStringLiteral("one"));
        f.chatVM.show(c);
        QVERIFY(f.saver->isSaving(c.id));
        addMessage(c, QStringLiteral("two"));
        f.chatVM.show(c);  // no save has ended yet: at once too
        QVERIFY(!f.saver->hasPendingSave(c.id));
        // Set before the event loop has run again, so both saves are still under way and both must
        // drop their copy.
        f.privacy.setMode(c.id, ConversationPrivacy::incognito);
        QTRY_VERIFY(!f.saver->isSaving(c.id));
        QCOMPARE(f.saves(), 0);
        QCOMPARE(f.organizer->jsonCopies.size(), 0);
    }

    void aTranscriptKeepsItsFirstNameForTheRun()
    {
        Fixture f;
        Conversation c = chat(QStringLiteral("First"));
        addMessage(c, QStringLiteral("one"));
        f.chatVM.show(c);
        QTRY_COMPARE(f.saves(), 1);
        c.title = QStringLiteral("Second");
        addMessage(c, QStringLiteral("two"));
        // Three seconds on, the second save goes out at once under the name the first one fixed,
        // though the title has changed.
        f.nowMs += 3000;
        f.chatVM.show(c);
        QTRY_COMPARE(f.saves(), 2);
        QCOMPARE(f.organizer->transcripts[1].name, QStringLiteral("2025-03-01_14-05_First.md"));
        // After a restart (whose open conversation counts as a change) the
        // new title names a new file.
        f.restart();
        QTRY_COMPARE(f.saves(), 3);
        QCOMPARE(f.organizer->transcripts.last().name, QStringLiteral("2025-03-01_14-05_Second.md"));
        // Letting the save end and counting again shows that the start led to one save, not two.
        QTRY_VERIFY(!f.saver->isSaving(c.id));
        QCOMPARE(f.saves(), 3);
    }

    void aFailedWriteIsLoggedAndRetriedByTheNextChange()
    {
        Fixture f;
        f.organizer->failTranscripts = true;
        LogCapture log;
        Conversation c = chat();
        addMessage(c, QStringLiteral("one"));
        f.chatVM.show(c);
        QTRY_COMPARE(log.count(QStringLiteral("com.tovimble.app.storage"),
                               QStringLiteral("ChatAutoSaver save failed: guest unreachable")),
                     1);
        QVERIFY(!f.saver->isSaving(c.id));
        // The transcript goes first, and when it fails the JSON copy is not tried.
        QCOMPARE(f.organizer->jsonCopies.size(), 0);
        f.organizer->failTranscripts = false;
        // Only 100 ms later: had the failed save started the throttle, this change would be left
        // pending.
        f.nowMs += 100;
        addMessage(c, QStringLiteral("two"));
        f.chatVM.show(c);
        QVERIFY(!f.saver->hasPendingSave(c.id));  // at once: the failed save did not count
        QTRY_COMPARE(f.saves(), 1);
    }

    void aFailedJsonCopyStillCountsAsASave()
    {
        Fixture f;
        f.organizer->failJson = true;
        LogCapture log;
        Conversation c = chat();
        addMessage(c, QStringLiteral("one"));
        f.chatVM.show(c);
        QTRY_COMPARE(f.saves(), 1);
        f.nowMs += 100;
        addMessage(c, QStringLiteral("two"));
        f.chatVM.show(c);
        QCOMPARE(f.saves(), 1);
        // Unlike a failed transcript, the failed JSON copy leaves the throttle running, so a
        // change 100 ms later waits.
        QVERIFY(f.saver->hasPendingSave(c.id));
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.storage"), QStringLiteral("ChatAutoSaver")), 0);
    }
};

// Registers the class with the shared test runner. The moc include after it is needed because
// classes with Q_OBJECT are defined in this .cpp and not in a header.
TOVIMBLE_TEST(ChatAutoSaverTest)
#include "ChatAutoSaverTest.moc"
