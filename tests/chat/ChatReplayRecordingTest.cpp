/*
 * Follows recorded chat turns from the store on disk to the viewer and on to the exported bundle.
 * The chat tests run whole turns through RecordingChat, where the assistant service and the view
 * model share one ReplayFileStore and the fake server's queued replies stand for the model. The
 * viewer and export tests skip the chat: handMade() builds a snapshot with known texts and counts,
 * which goes straight into a ReplayViewModel, in some tests shown by ReplayView.qml. For an export
 * the snapshot must be saved in the store first; prepareExport() then reads it, and writeExport()
 * follows once exportReady has been emitted or the save dialog has given a path.
 */
#include "chat/ReplayViewModel.h"
#include "replay/ReplayFileStore.h"
#include "core/UuidText.h"

#include "AwaitTask.h"
#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QDir>
#include <QJsonArray>
#include <QQuickItem>
#include <QScopeGuard>
#include <QSignalSpy>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// The chat fixture with recorded turns kept on disk, as the coordinator
// wires them: the chat's own service records, "/replay" reads.
struct RecordingChat {
    explicit RecordingChat(ModelProvider provider = ModelProvider::openAI) : chat(provider)
    {
        // The members are built before this body runs, so `replays` already points at the store.
        // Both sides get the same one, which is how "/replay" finds what a typed turn left behind.
        chat.vm->assistantService().collaborators().replayStore = replays;
        chat.vm->setReplayStore(replays);
    }

    QStringList replayFiles() const
    {
        // Writes can still be under way when the chat is idle. Without this wait a listing could
        // miss a file, and a check for an empty folder would pass too early.
        replays->waitForWrites();
        // Hidden files are listed too, so a leftover with a leading dot counts as a trace.
        return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    ChatFixture chat;
    // Has to stay above `replays`: members are initialised in the order they are declared, and the
    // store takes its path from this folder.
    QTemporaryDir folder;
    std::shared_ptr<ReplayFileStore> replays = std::make_shared<ReplayFileStore>(folder.path());
};

// The names of the tools a request offered, in the family's own shape.
QStringList offeredTools(ModelProvider provider, const QJsonObject& request)
{
    QStringList names;
    const QJsonArray tools = request.value(u"tools"_s).toArray();
    for (const QJsonValue& tool : tools) {
        const QJsonObject object = tool.toObject();
        if (provider == ModelProvider::anthropic) {
            // Anthropic's shape is flat, with the name beside "input_schema"; an entry without a
            // schema is left out.
            if (object.contains(u"input_schema"_s))
                names.append(object.value(u"name"_s).toString());
        } else if (provider == ModelProvider::google) {
            // Google's shape puts the declarations in an array inside a tools entry, so one entry
            // can give several names.
            for (const QJsonValue& declaration : object.value(u"functionDeclarations"_s).toArray())
                names.append(declaration.toObject().value(u"name"_s).toString());
        } else if (object.value(u"type"_s) == u"function"_s) {
            // The remaining shape wraps the name:
            // {"type":"function","function":{"name":"files_read"}}. Entries of another type are
            // passed over.
            names.append(object.value(u"function"_s).toObject().value(u"name"_s).toString());
        }
    }
    // The names keep the order of the request, so a caller that compares them with a list has to
    // sort first.
    return names;
}

// Builds a finished turn of five messages: the person's text, a request for two tools, a tool
// result, a tool message without a result, and the answer. Texts, counts and the turn id are the
// same at each call, so tests can compare whole strings; the conversation id is new each time.
ReplaySnapshot handMade()
{
    ReplaySnapshot snapshot;
    // The first eight digits, 1A2B3C4D, come back in the viewer's title and in the proposed file
    // name.
    snapshot.turnID = *parseUuid(u"1A2B3C4D-0000-4000-8000-000000000001"_s);
    snapshot.conversationID = QUuid::createUuid();
    snapshot.createdAt = QDateTime::currentDateTimeUtc();
    // Seventy characters, ten more than a step label shows, so the cut to sixty can be checked.
    snapshot.userMessage = QString(70, u'u');
    // A reference into the snapshot: the assignment and the appends below fill the snapshot
    // itself.
    Conversation& after = snapshot.conversationAfter;
    after = Conversation::make();
    after.appendMessage(AssistantMessage::make(MessageRole::user, QString(70, u'u')));
    AssistantMessage asking = AssistantMessage::make(MessageRole::assistant, QString());
    // The first call id is longer than the eight characters a label shows: "call-1234567890"
    // becomes "call-123". The second call gets no result in this turn.
    asking.toolCalls = QList<ToolCall>{{u"call-1234567890"_s, u"linux_exec"_s, {}}, {u"c2"_s, u"web_search"_s, {}}};
    after.appendMessage(asking);
    AssistantMessage tool = AssistantMessage::make(MessageRole::tool, u"output"_s);
    tool.toolResult = ToolResultPayload{u"call-1234567890"_s, u"output"_s, false, false};
    after.appendMessage(tool);
    // Without a tool result there is no call id to show, and the step label becomes "Tool result :
    // bare".
    after.appendMessage(AssistantMessage::make(MessageRole::tool, u"bare"_s));
    after.appendMessage(AssistantMessage::make(MessageRole::assistant, u"All done"_s));
    snapshot.context.toolNames = {u"linux_exec"_s, u"web_search"_s};
    // Computed from the names set just above, so it has to follow them; the viewer shows its first
    // eight characters.
    snapshot.context.toolCatalogHash = ReplayContext::computeToolCatalogHash(snapshot.context.toolNames);
    // No model name is set here, so the "gpt-4o" that the subtitle test expects comes from a
    // default.
    snapshot.context.sanitizedSettings.modelProvider = ModelProvider::openAI;
    snapshot.context.activePersonaName = u"Reviewer"_s;
    snapshot.context.soulContent = u"calm."_s;
    // An empty memories text adds no context row: the viewer's three rows are persona, tools and
    // tokens.
    snapshot.context.memoriesContent = QString();
    // Shown as "1.2s" in the subtitle.
    snapshot.durationMs = 1234;
    snapshot.inputTokens = 1200;
    snapshot.outputTokens = 350;
    RecordedToolCall call;
    // Order counts from zero while the viewer's titles count from one, so this call is "1.
    // linux_exec".
    call.order = 0;
    call.call = ToolCall{u"call-1234567890"_s, u"linux_exec"_s, {}};
    // An error, unlike the payload in the tool message above, although both carry the same call
    // id. The viewer takes the error mark of its tool call row from this one.
    call.result = ToolResultPayload{call.call.id, u"no such file"_s, true, false};
    // Rounded to whole milliseconds in the viewer: "12 ms".
    call.durationMs = 12.4;
    call.timestamp = QDateTime::currentDateTimeUtc();
    snapshot.recordedToolCalls.append(call);
    return snapshot;
}

// The shown button of that text under `root` (a dialog's "Save").
QQuickItem* replayButtonTexted(QQuickItem* root, const QString& text)
{
    // The search goes depth first, and an item that is not visible ends its whole branch, so a
    // button in a closed dialog is not found. A null root gives null.
    if (!root || !root->isVisible())
        return nullptr;
    // The class is matched by name, which covers all kinds of buttons without their private
    // headers; the text has to match exactly.
    if (root->inherits("QQuickAbstractButton") && root->property("text").toString() == text)
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = replayButtonTexted(child, text))
            return found;
    }
    return nullptr;
}

} // namespace

// A chat turn recorded to disk, opened with "/replay" and run again against
// its recorded results in each wire family; private chats leave nothing;
// the viewer's steps, context and export.
class ChatReplayRecordingTest : public QObject {
    Q_OBJECT

private slots:
    // One row for each of the three tool shapes that offeredTools() can read.
    void aRecordedTurnReplaysInEachFamily_data()
    {
        QTest::addColumn<ModelProvider>("provider");
        QTest::newRow("openAI") << ModelProvider::openAI;
        QTest::newRow("anthropic") << ModelProvider::anthropic;
        QTest::newRow("google") << ModelProvider::google;
    }
    // Records a turn with one tool call, opens it with "/replay" and starts a mocked run, then
    // compares that run's requests and messages with the recording.
    void aRecordedTurnReplaysInEachFamily()
    {
        QFETCH(ModelProvider, provider);
        RecordingChat recording(provider);
        ChatFixture& chat = recording.chat;
        chat.addTools();
        // One turn takes two replies: this one asks for the tool, the next answers once the tool's
        // result has been sent back.
        chat.server.enqueue(chat.answer({}, {{u"c1"_s, u"files_read"_s, R"({"path":"notes.md"})", 1}}));
        chat.server.enqueue(chat.answer({u"Read it."_s}));
        chat.type(u"Read the notes then sum them up"_s);
        chat.waitForIdle();
        // Noted now, because the replay gets a conversation of its own, which then becomes the
        // active one.
        const QUuid recorded = chat.vm->activeConversation()->id;

        const QList<ReplaySnapshotHeader> headers = awaitTask(recording.replays->headers(recorded));
        QCOMPARE(headers.size(), 1);
        QCOMPARE(headers.first().toolCallCount, 1);
        QCOMPARE(headers.first().userMessagePreview, u"Read the notes then sum them up"_s);

        chat.type(u"/replay"_s);
        // The view is fetched after this flag is set: the snapshot need not be there as soon as
        // the command is typed.
        QTRY_VERIFY(chat.vm->hasPendingReplay());
        ReplayViewModel* view = chat.vm->replayView();
        QVERIFY(view);
        // Four steps: the person's message, the tool request, its result and the answer. The
        // viewer opens at the last one.
        QCOMPARE(view->stepCount(), 4);
        QCOMPARE(view->stepCounter(), u"Step 4 of 4"_s);
        QCOMPARE(view->toolCalls().first().toMap().value(u"title"_s).toString(), u"1. files_read"_s);

        // Mocked: the model is asked for real with the recorded catalogue
        // (the prompt asks for steps, so the whole catalogue goes), the tool
        // answers from the recording; the prompt goes once.
        const qsizetype asked = chat.server.requests().size();
        // The model now asks for other.md where the recording has notes.md. The recorded result is
        // still what the call must get.
        chat.server.enqueue(chat.answer({}, {{u"c9"_s, u"files_read"_s, R"({"path":"other.md"})", 1}}));
        chat.server.enqueue(chat.answer({u"Read again."_s}));
        chat.vm->startReplay(u"Read the notes then sum them up"_s, false);
        QVERIFY(!chat.vm->hasPendingReplay());
        chat.waitForIdle();
        QVERIFY2(!chat.vm->errorMessage(), qPrintable(chat.vm->errorMessage().value_or(QString())));
        // The run makes two requests, one that draws the tool call and one that carries its result
        // back.
        QCOMPARE(chat.server.requests().size(), asked + 2);
        const FakeHttpServer::Request first = chat.server.requests().at(asked);
        // The recorded catalogue, in this family's shape.
        QStringList offered = offeredTools(provider, first.json());
        // The recorded names are compared as a sorted list, so the order used in the request must
        // not matter.
        offered.sort();
        QCOMPARE(offered, view->snapshot().context.toolNames);
        QVERIFY(offered.contains(u"files_read"_s));
        QCOMPARE(QString::fromUtf8(first.body).count(u"Read the notes then sum them up"_s), 1);
        const Conversation replay = *chat.vm->activeConversation();
        QVERIFY(replay.id != recorded);
        // Index 2 is the tool's message, after the person's text and the request. Another real run
        // of the tool would not give this "#1" text.
        QCOMPARE(replay.messages.at(2).toolResult->content, u"ran files_read #1"_s);  // the recorded result
        QCOMPARE(replay.messages.last().text, u"Read again."_s);
        // A mocked run is not recorded again.
        QCOMPARE(awaitTask(recording.replays->loadIndex()).size(), 1);
    }

    // The modes are given as text, which the test turns into the enum with
    // conversationPrivacyFromString().
    void aPrivateChatLeavesNothingInReplays_data()
    {
        QTest::addColumn<QString>("privacy");
        QTest::newRow("incognito") << u"incognito"_s;
        QTest::newRow("ephemeral") << u"ephemeral"_s;
    }
    // Runs a complete turn with a tool call in a private chat, checks the store's folder, then
    // asks for a replay and expects the message that there is none.
    void aPrivateChatLeavesNothingInReplays()
    {
        QFETCH(QString, privacy);
        RecordingChat recording;
        ChatFixture& chat = recording.chat;
        chat.addTools();
        // The privacy mode belongs to the conversation, so the new one is opened before anything
        // is typed.
        chat.vm->newConversation(*conversationPrivacyFromString(privacy));
        chat.server.enqueue(chat.answer({}, {{u"c1"_s, u"files_read"_s, "{}", 1}}));
        chat.server.enqueue(chat.answer({u"Secret read."_s}));
        chat.type(u"Read my diary"_s);
        chat.waitForIdle();
        // Four messages show that the turn ran to its end with its tool, so the empty folder below
        // is not owed to a turn that never happened.
        QCOMPARE(chat.vm->activeConversation()->messages.size(), 4);
        QVERIFY(recording.replayFiles().isEmpty());
        chat.type(u"/replay"_s);
        QTRY_COMPARE(chat.vm->errorMessage(), std::optional(u"No replay snapshots recorded for this conversation yet."_s));
    }

    // Compares the viewer's texts with the known values of handMade(), then repeats a few checks
    // on a snapshot with its messages, calls, duration and output count taken out. Nothing is
    // exported, so no store is passed.
    void theViewerStepsThroughTheTurn()
    {
        ReplayViewModel view(handMade(), nullptr);
        QCOMPARE(view.title(), u"Replay turn 1A2B3C4D"_s);
        QCOMPARE(view.proposedFileName(), u"replay-1A2B3C4D.json"_s);
        QCOMPARE(view.stepCount(), 5);
        QCOMPARE(view.stepCounter(), u"Step 5 of 5"_s);
        QCOMPARE(view.messages()->rowCount(), 5);
        // The steps come from a static method, so the labels can be checked apart from a view. A
        // second handMade() will do, since no label shows an id that changes between calls.
        const QList<ReplayViewModel::Step> steps = ReplayViewModel::stepsOf(handMade().conversationAfter);
        QCOMPARE(steps.at(0).label, u"User: "_s + QString(60, u'u'));
        QCOMPARE(steps.at(1).label, u"Assistant requested: linux_exec, web_search"_s);
        QCOMPARE(steps.at(2).label, u"Tool result call-123: output"_s);
        QCOMPARE(steps.at(3).label, u"Tool result : bare"_s);
        QCOMPARE(steps.at(4).label, u"Assistant: All done"_s);

        QSignalSpy moved(&view, &ReplayViewModel::currentStepChanged);
        // Steps count from zero and are clamped: -3 becomes 0 and, further down, 99 becomes 4, the
        // last of five. The message list grows up to the current step, so step 0 leaves one row.
        view.setCurrentStep(-3);
        QCOMPARE(view.stepCounter(), u"Step 1 of 5"_s);
        QCOMPARE(view.stepLabel(), steps.at(0).label);
        QCOMPARE(view.messages()->rowCount(), 1);
        view.setCurrentStep(99);
        QCOMPARE(view.currentStep(), 4);
        // Two signals for two real moves, from 4 to 0 and from 0 to 4.
        QCOMPARE(moved.count(), 2);

        // Just the two ends of the subtitle are compared. At its end, 1234 ms reads "1.2s" and the
        // single recorded call "1 tool call", without a plural.
        QVERIFY(view.subtitle().startsWith(u"openAI \u00B7 gpt-4o \u00B7 "_s));
        QVERIFY(view.subtitle().endsWith(u" \u00B7 1.2s \u00B7 1 tool call"_s));
        const QVariantList rows = view.contextRows();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows.at(0).toMap().value(u"label"_s).toString(), u"Persona"_s);
        // The hash depends on the tool names alone, so a fresh handMade() gives the same eight
        // characters.
        QCOMPARE(rows.at(1).toMap().value(u"value"_s).toString(),
                 u"2 available \u00B7 #"_s + handMade().context.toolCatalogHash.left(8));
        QCOMPARE(rows.at(2).toMap().value(u"value"_s).toString(), u"1200 in \u00B7 350 out"_s);
        const QVariantMap call = view.toolCalls().first().toMap();
        QCOMPARE(call.value(u"title"_s).toString(), u"1. linux_exec"_s);
        QCOMPARE(call.value(u"detail"_s).toString(), u"12 ms \u00B7 error"_s);
        QVERIFY(call.value(u"isError"_s).toBool());

        // The input count stays set in this copy, so the missing output count alone has to drop
        // the token row and take three rows down to two.
        ReplaySnapshot bare = handMade();
        bare.conversationAfter.messages.clear();
        bare.recordedToolCalls.clear();
        bare.durationMs.reset();
        bare.outputTokens.reset();
        ReplayViewModel empty(bare, nullptr);
        // With no messages the counter stays at zero instead of claiming a first step.
        QCOMPARE(empty.stepCounter(), u"Step 0 of 0"_s);
        // A duration such as "1.2s" or a plural "tool calls" would leave an "s" at the end, so
        // both parts must be gone.
        QVERIFY(!empty.subtitle().contains(u"tool call"_s) && !empty.subtitle().endsWith(u"s"_s));
        QCOMPARE(empty.contextRows().size(), 2);  // no tokens without both counts
    }

    // The bundle written where the person chose reads back as the snapshot;
    // a turn the store no longer has fails with the store's reason.
    void theViewerExportsABundle()
    {
        QTemporaryDir folder;
        auto store = std::make_shared<ReplayFileStore>(folder.filePath(u"Replays"_s));
        ReplaySnapshot snapshot = handMade();
        // handMade() fills in just the conversation after the turn; a snapshot that goes to the
        // store here gets one from before it as well.
        snapshot.conversationBefore = Conversation::make();
        // Saved before the view asks for it: prepareExport() looks the turn up in the store by its
        // id and does not simply use the snapshot the view holds, as the last case here shows.
        store->save(snapshot);
        ReplayViewModel view(snapshot, store);
        QSignalSpy ready(&view, &ReplayViewModel::exportReady);
        view.prepareExport();
        // The bundle is prepared in the background. If the signal does not come in time, the
        // failure prints the view's own error.
        QTRY_VERIFY2(ready.count() == 1, qPrintable(view.exportError()));
        const QString target = folder.filePath(u"out/"_s + view.proposedFileName());
        QDir().mkpath(folder.filePath(u"out"_s));
        view.writeExport(QUrl::fromLocalFile(target));
        // The path is set when the write has succeeded, so it also marks its end.
        QTRY_COMPARE(view.exportSavedPath(), target);
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject bundle = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(ReplaySnapshot::fromJson(bundle.value(u"snapshot"_s)).turnID, snapshot.turnID);
        // Empties the saved path, so that the result of this first write cannot satisfy a check on
        // a later one.
        view.clearExportMessages();
        QCOMPARE(view.exportSavedPath(), QString());

        // A file there that the person was not asked about stays as it was;
        // once they said so, it is replaced.
        file.close();
        // Puts other words in place of the bundle, so that a write that should not happen would be
        // seen.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("the person's own");
        file.close();
        // Called without the second argument, which means that the person has not agreed to
        // replace a file there.
        view.writeExport(QUrl::fromLocalFile(target));
        // The error and the path are read once the attempt is over; before that they could still
        // be those of an earlier state.
        QTRY_VERIFY(!view.exporting());
        QVERIFY2(view.exportError().contains(view.proposedFileName()), qPrintable(view.exportError()));
        QCOMPARE(view.exportSavedPath(), QString());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("the person's own"));
        file.close();
        // The same call with consent given: it must succeed and also remove the error left by the
        // refused attempt.
        view.writeExport(QUrl::fromLocalFile(target), true);
        QTRY_COMPARE(view.exportSavedPath(), target);
        QCOMPARE(view.exportError(), QString());
        // The person's text has 16 bytes, so a file of more than 100 holds the bundle.
        QVERIFY(QFileInfo(target).size() > 100);
        view.clearExportMessages();

        // Its new turn id was never saved, so the store has nothing to hand out and preparing
        // fails.
        ReplaySnapshot gone = handMade();
        gone.turnID = QUuid::createUuid();
        ReplayViewModel missing(gone, store);
        missing.prepareExport();
        QTRY_VERIFY(!missing.exportError().isEmpty());
        QVERIFY(missing.exportError().startsWith(u"No recording of turn"_s));
    }

    // The person types where the bundle goes into the save dialog: a folder
    // (however the dialog joins it to the one shown) gets the bundle inside
    // it under the proposed name, a name gets ".json" in the folder shown,
    // a new folder typed with its slash is made. Where the file written is
    // there already, the person is asked by its own name first: "Cancel"
    // leaves it as it was and shows the save dialog again. What is typed is
    // read against the folder shown ("~" is the home, "../" its parent);
    // trailing dots and spaces go; a name of a file there is that file, in
    // whatever Unicode form it was typed; a link is replaced itself, never
    // what it points to. The notice shows the plain path.
    void theExportDialogSavesIntoAChosenFolder_data()
    {
        // The columns hold placeholders for folders that exist only once the test runs. A
        // non-empty answer makes the test put a file at the saved path first and names the reply
        // to the question about replacing it; with an empty answer no file is there and no
        // question is expected.
        QTest::addColumn<bool>("atTheTop");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QString>("answer");
        QTest::newRow("a folder's path") << false << u"{out}"_s << u"{out}/replay-1A2B3C4D.json"_s << QString();
        QTest::newRow("a folder's path with its slash, the dialog at /") << true << u"{out}/"_s
                                                                        << u"{out}/replay-1A2B3C4D.json"_s << QString();
        QTest::newRow("a file's path") << false << u"{out}/mine.json"_s << u"{out}/mine.json"_s << QString();
        QTest::newRow("a name") << false << u"mine"_s << u"{shown}/mine.json"_s << QString();
        QTest::newRow("a new folder with its slash") << false << u"{out}/new/deeper/"_s
                                                     << u"{out}/new/deeper/replay-1A2B3C4D.json"_s << QString();
        // Nothing is called just "notes", so the suffix is added first and the question is about
        // notes.json.
        QTest::newRow("an existing name without its suffix, replaced") << false << u"notes"_s << u"{shown}/notes.json"_s
                                                                        << u"Replace"_s;
        QTest::newRow("an existing name without its suffix, kept") << false << u"notes"_s << u"{shown}/notes.json"_s
                                                                    << u"Cancel"_s;
        QTest::newRow("an existing file's path, replaced") << false << u"{out}/old.json"_s << u"{out}/old.json"_s
                                                           << u"Replace"_s;
        QTest::newRow("an existing file's path, kept") << false << u"{out}/old.json"_s << u"{out}/old.json"_s
                                                       << u"Cancel"_s;
        QTest::newRow("a name in the home") << false << u"~/mine"_s << u"{home}/mine.json"_s << QString();
        // The folder shown is home/Documents, so "../mine" ends up as home/mine.json.
        QTest::newRow("a name in the folder above") << false << u"../mine"_s << u"{home}/mine.json"_s << QString();
        QTest::newRow("a name in the folder shown") << false << u"./mine"_s << u"{shown}/mine.json"_s << QString();
        // A slash at the end makes the text a folder, however many there are: "mine//" becomes the
        // folder "mine" with the proposed name inside it.
        QTest::newRow("a new folder with two slashes") << false << u"mine//"_s << u"{shown}/mine/replay-1A2B3C4D.json"_s
                                                       << QString();
        QTest::newRow("a new folder's path with two slashes") << false << u"{out}/new//"_s
                                                              << u"{out}/new/replay-1A2B3C4D.json"_s << QString();
        // The dot and the space are cut before the suffix is added: "notes. " becomes "notes" and
        // then notes.json, which exists.
        QTest::newRow("an existing name with a trailing dot and space") << false << u"notes. "_s
                                                                       << u"{shown}/notes.json"_s << u"Replace"_s;
        // A file with exactly this name exists, so no suffix is added, unlike "mine", which names
        // nothing yet.
        QTest::newRow("an existing file without a suffix, replaced") << false << u"plain"_s << u"{shown}/plain"_s
                                                                     << u"Replace"_s;
        QTest::newRow("an existing file without a suffix, kept") << false << u"plain"_s << u"{shown}/plain"_s
                                                                 << u"Cancel"_s;
        // Typed as the one character U+00E9, while the file's name has an "e" followed by U+0301.
        // The expected path keeps the file's own spelling, so no second file may appear beside it.
        QTest::newRow("a composed name of a decomposed file") << false << u"caf\u00E9"_s << u"{shown}/cafe\u0301.json"_s
                                                              << u"Replace"_s;
        // The answer's text also tells the test to make a link at the saved path, with the old
        // words in the file it points to.
        QTest::newRow("a link, replaced") << false << u"{out}/link.json"_s << u"{out}/link.json"_s
                                          << u"Replace the link"_s;
    }
    // Each row goes the same way: make the folders and any file already there, open the dialog,
    // type the text, press Save, answer the question if there is one, then look at what is on
    // disk. A row that answers "Cancel" ends early with checks of its own.
    void theExportDialogSavesIntoAChosenFolder()
    {
        QFETCH(bool, atTheTop);
        QFETCH(QString, typed);
        QFETCH(QString, saved);
        QFETCH(QString, answer);
        QTemporaryDir folder;
        const QString out = folder.filePath(u"out"_s);
        QVERIFY(QDir().mkpath(out));
        // The dialog opens in the person's Documents folder: a fresh one.
        const QString shown = folder.filePath(u"home/Documents"_s);
        QVERIFY(QDir().mkpath(shown));
        const QString expected = QString(saved)
                                     .replace(u"{out}"_s, out)
                                     .replace(u"{shown}"_s, shown)
                                     .replace(u"{home}"_s, folder.filePath(u"home"_s));
        const QByteArray before = "the person's own notes";
        const bool link = answer == u"Replace the link"_s;
        const QString linked = folder.filePath(u"out/target.json"_s);
        if (!answer.isEmpty()) {
            // In the link row the old words go into the link's target; in the others they go into
            // the very file that is to be replaced.
            QFile existing(link ? linked : expected);
            QVERIFY(existing.open(QIODevice::WriteOnly));
            existing.write(before);
        }
        if (link)
            QVERIFY(QFile::link(linked, expected));
        const QByteArray home = qgetenv("HOME");
        // The dialog's Documents folder and "~" follow HOME, so it is changed before the view is
        // loaded. The guard below puts the old value back on every way out, a failed check
        // included.
        qputenv("HOME", folder.filePath(u"home"_s).toLocal8Bit());
        const auto restoreHome = qScopeGuard([&home] { qputenv("HOME", home); });
        auto store = std::make_shared<ReplayFileStore>(folder.filePath(u"Replays"_s));
        ReplaySnapshot snapshot = handMade();
        snapshot.conversationBefore = Conversation::make();
        store->save(snapshot);
        ReplayViewModel replay(snapshot, store);
        // `replay` is declared before the view, so it outlives the QML that refers to it.
        QuickViewFixture view(u"ReplayView.qml"_s, {{u"replay"_s, QVariant::fromValue(&replay)}});
        QVERIFY(view.root);
        view.view.resize(1100, 800);
        QObject* dialog = view.root->findChild<QObject*>(u"replayExportDialog"_s);
        QVERIFY(dialog);
        // A view loaded by QQuickView is complete before it has a window, so
        // the dialog found none to show in; the app's windows make theirs
        // with their window known.
        dialog->setProperty("parentWindow", QVariant::fromValue<QWindow*>(&view.view));

        view.click("exportReplayButton");
        QQuickItem* name = nullptr;
        // The field can be found once the dialog shows it. The lambda keeps the item in `name` for
        // the typing further down.
        waitUntil([&] { return (name = shownItem(view.view.contentItem(), u"fileNameTextField"_s)) != nullptr; },
                  "the dialog's name field");
        QCOMPARE(dialog->property("currentFolder").toUrl(), QUrl::fromLocalFile(shown));
        QCOMPARE(name->property("text").toString(), u"replay-1A2B3C4D.json"_s);
        // Looked up while the dialog is open, since replayButtonTexted() passes over hidden items.
        QQuickItem* save = replayButtonTexted(view.view.contentItem(), u"Save"_s);
        QVERIFY(save);
        if (atTheTop) {
            // The Documents folder shown is empty; "/" is not. Once its
            // files are listed the dialog selects the folder it came from,
            // and that empties the name field: a person types after it.
            const QUrl selected = dialog->property("selectedFile").toUrl();
            dialog->setProperty("currentFolder", QUrl(u"file:///"_s));
            waitUntil(
                [&] {
                    return shownItem(view.view.contentItem(), u"fileDialogListView"_s)->property("count").toInt() > 0
                        && dialog->property("selectedFile").toUrl() != selected;
                },
                "the files of /, one selected");
        }

        // Typed over the proposed name, as a person does.
        QVERIFY(clickItem(name));
        // Selects the whole proposed name, so that the first character typed replaces it.
        QTest::keyClick(&view.view, Qt::Key_A, Qt::ControlModifier);
        // {out} is the one placeholder filled in here; "~" and "../" are typed as they are, for
        // the dialog to work out.
        const QString text = QString(typed).replace(u"{out}"_s, out);
        // Each character is sent as text without a key code, so "~" or an accented letter needs no
        // key of its own.
        for (const QChar key : text)
            QTest::sendKeyEvent(QTest::Click, &view.view, Qt::Key_unknown, QString(key), Qt::NoModifier);
        QTest::keyClick(&view.view, Qt::Key_Return);
        QVERIFY(clickItem(save));
        if (!answer.isEmpty()) {
            QObject* confirm = view.root->findChild<QObject*>(u"saveReplaceConfirm"_s);
            QVERIFY(confirm);
            waitUntil([&] { return confirm->property("opened").toBool(); }, "the question before replacing");
            // The title must show the final name, not the typed one: "notes" asks about
            // notes.json.
            QCOMPARE(confirm->property("title").toString(), u"Replace \u201C"_s + QFileInfo(expected).fileName() + u"\u201D?"_s);
            const QString question = view.root->findChild<QObject*>(u"saveReplaceText"_s)->property("text").toString();
            QVERIFY(question.contains(QFileInfo(expected).absolutePath()));
            // For a link the question also says where it points, so the person can tell the link
            // from its target.
            if (link)
                QVERIFY2(question.contains(u"is a link to \u201C"_s + linked + u"\u201D"_s), qPrintable(question));
            // Every answer other than "Cancel" presses the replace button, the link row's longer
            // text included.
            QQuickItem* button = view.root->findChild<QQuickItem*>(
                answer == u"Cancel"_s ? u"saveReplaceCancelButton"_s : u"saveReplaceButton"_s);
            QVERIFY(button);
            QVERIFY(clickItem(button));
            if (answer == u"Cancel"_s) {
                // Back in the save dialog, nothing written.
                QQuickItem* again = nullptr;
                waitUntil([&] { return (again = shownItem(view.view.contentItem(), u"fileNameTextField"_s)) != nullptr; },
                          "the save dialog again");
                // At the file it asked about.
                QCOMPARE(dialog->property("currentFolder").toUrl(), QUrl::fromLocalFile(QFileInfo(expected).absolutePath()));
                // Retried, because the name can arrive after the field itself is shown.
                QTRY_COMPARE(again->property("text").toString(), QFileInfo(expected).fileName());
                QVERIFY(!replay.exporting());
                QCOMPARE(replay.exportSavedPath(), QString());
                QFile kept(expected);
                QVERIFY(kept.open(QIODevice::ReadOnly));
                QCOMPARE(kept.readAll(), before);
                // The checks below are for a bundle that was written, so a cancelled row stops
                // here.
                return;
            }
        }
        // A problem the dialog shows instead says what it is.
        QObject* problem = view.root->findChild<QObject*>(u"saveProblem"_s);
        QVERIFY(problem);
        // Either the problem box opens or the export ends with a path or an error. Asking just for
        // exporting() to be false would also succeed before the export has begun.
        waitUntil(
            [&] {
                return problem->property("opened").toBool()
                    || (!replay.exporting() && !(replay.exportSavedPath() + replay.exportError()).isEmpty());
            },
            "the export's end");
        QCOMPARE(problem->property("opened").toBool()
                     ? view.root->findChild<QObject*>(u"saveProblemText"_s)->property("text").toString()
                     : QString(),
                 QString());
        QCOMPARE(replay.exportError(), QString());
        QCOMPARE(replay.exportSavedPath(), expected);
        QVERIFY(QFileInfo(expected).isFile());
        // The old words have 22 bytes; a larger file cannot be the old one still in place.
        QVERIFY(QFileInfo(expected).size() > before.size());
        // Nothing else in the folder was written: no second file under
        // another spelling, and what a link pointed to is as it was.
        QCOMPARE(QDir(QFileInfo(expected).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), link ? 2 : 1);
        // The link's path now holds a regular file, and the target beside it keeps its words.
        // Those are the two files the count above allows in this row.
        if (link) {
            QVERIFY(!QFileInfo(expected).isSymLink());
            QFile target(linked);
            QVERIFY(target.open(QIODevice::ReadOnly));
            QCOMPARE(target.readAll(), before);
        }
    }

    // "Cannot save here" and OK bring the person back to the folder they
    // were in, not to the app's working folder; the bundle goes nowhere.
    void afterAProblemTheDialogReopensWhereThePersonWas()
    {
        QTemporaryDir folder;
        const QString out = folder.filePath(u"out"_s);
        QVERIFY(QDir().mkpath(out));
        // One file gives the list something to show and the dialog something to select; the wait
        // after the change of folder depends on both.
        QFile other(out + u"/other.json"_s);
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        QVERIFY(QDir().mkpath(folder.filePath(u"home/Documents"_s)));
        const QByteArray home = qgetenv("HOME");
        qputenv("HOME", folder.filePath(u"home"_s).toLocal8Bit());
        const auto restoreHome = qScopeGuard([&home] { qputenv("HOME", home); });
        auto store = std::make_shared<ReplayFileStore>(folder.filePath(u"Replays"_s));
        ReplaySnapshot snapshot = handMade();
        snapshot.conversationBefore = Conversation::make();
        store->save(snapshot);
        ReplayViewModel replay(snapshot, store);
        QuickViewFixture view(u"ReplayView.qml"_s, {{u"replay"_s, QVariant::fromValue(&replay)}});
        QVERIFY(view.root);
        view.view.resize(1100, 800);
        QObject* dialog = view.root->findChild<QObject*>(u"replayExportDialog"_s);
        QVERIFY(dialog);
        dialog->setProperty("parentWindow", QVariant::fromValue<QWindow*>(&view.view));

        view.click("exportReplayButton");
        QQuickItem* name = nullptr;
        waitUntil([&] { return (name = shownItem(view.view.contentItem(), u"fileNameTextField"_s)) != nullptr; },
                  "the dialog's name field");
        // The person goes to their folder, then types a folder that is not there.
        const QUrl selected = dialog->property("selectedFile").toUrl();
        dialog->setProperty("currentFolder", QUrl::fromLocalFile(out));
        // The dialog's late selection empties the name field, so typing before it has happened
        // could lose characters.
        waitUntil(
            [&] {
                return shownItem(view.view.contentItem(), u"fileDialogListView"_s)->property("count").toInt() > 0
                    && dialog->property("selectedFile").toUrl() != selected;
            },
            "the files of the folder, one selected");
        QQuickItem* save = replayButtonTexted(view.view.contentItem(), u"Save"_s);
        QVERIFY(save);
        QVERIFY(clickItem(name));
        QTest::keyClick(&view.view, Qt::Key_A, Qt::ControlModifier);
        // There is no folder "missing" under the one shown. Without a slash at its end the text
        // names a file in that folder, so the folder is not made and the dialog reports the
        // problem.
        for (const QChar key : u"missing/mine.json"_s)
            QTest::sendKeyEvent(QTest::Click, &view.view, Qt::Key_unknown, QString(key), Qt::NoModifier);
        QTest::keyClick(&view.view, Qt::Key_Return);
        QVERIFY(clickItem(save));
        QObject* problem = view.root->findChild<QObject*>(u"saveProblem"_s);
        QVERIFY(problem);
        waitUntil([&] { return problem->property("opened").toBool(); }, "Cannot save here");
        QVERIFY2(view.root->findChild<QObject*>(u"saveProblemText"_s)->property("text").toString().contains(u"does not exist"_s),
                 qPrintable(view.root->findChild<QObject*>(u"saveProblemText"_s)->property("text").toString()));
        // Its words fill the box's width, no blank column beside them.
        auto* words = view.root->findChild<QQuickItem*>(u"saveProblemText"_s);
        QVERIFY(words);
        // The text's width is compared with the room the box has inside its padding.
        QCOMPARE(words->width(), problem->property("availableWidth").toReal());
        QQuickItem* ok = nullptr;
        waitUntil([&] { return (ok = replayButtonTexted(view.view.contentItem(), u"OK"_s)) != nullptr; }, "its OK");
        QVERIFY(clickItem(ok));
        QQuickItem* again = nullptr;
        // The box has to be gone and the name field visible again; with one of the two alone the
        // dialogs could still be changing places.
        waitUntil([&] { return !problem->property("visible").toBool()
                               && (again = shownItem(view.view.contentItem(), u"fileNameTextField"_s)) != nullptr; },
                  "the save dialog again");
        QCOMPARE(dialog->property("currentFolder").toUrl(), QUrl::fromLocalFile(out));
        // What it lists is that folder's own.
        waitUntil([&] { return shownItem(view.view.contentItem(), u"fileDialogListView"_s)->property("count").toInt() == 1; },
                  "the folder's one file listed");
        QVERIFY(!replay.exporting());
        QCOMPARE(replay.exportSavedPath(), QString());
        // The folder holds the file made at the start and no other; the working folder is looked
        // at next, under the proposed name.
        QCOMPARE(QDir(out).entryList(QDir::Files), QStringList{u"other.json"_s});
        QVERIFY(!QFileInfo::exists(QDir::currentPath() + u"/replay-1A2B3C4D.json"_s));
    }

    // A file replaced after "Replace" keeps the mode it had; a new file
    // gets the mode a save to a place the person chose always gave (0600).
    void aReplacedFileKeepsItsMode_data()
    {
        QTest::addColumn<int>("before");  // -1: no file there
        QTest::addColumn<int>("after");
        QTest::newRow("a new file") << -1 << 0600;
        // These modes are wider than the 0600 of a new file, so a replacement that fell back to
        // that mode would be caught. The 0600 row could not tell the two apart.
        QTest::newRow("0644 replaced") << 0644 << 0644;
        QTest::newRow("0640 replaced") << 0640 << 0640;
        QTest::newRow("0600 replaced") << 0600 << 0600;
    }
    // Exports straight through the view model, without the dialog, onto a path that is empty or
    // holds a file of the given mode, then reads the mode back from the file system.
    void aReplacedFileKeepsItsMode()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        QTemporaryDir folder;
        auto store = std::make_shared<ReplayFileStore>(folder.filePath(u"Replays"_s));
        ReplaySnapshot snapshot = handMade();
        snapshot.conversationBefore = Conversation::make();
        store->save(snapshot);
        ReplayViewModel view(snapshot, store);
        QSignalSpy ready(&view, &ReplayViewModel::exportReady);
        view.prepareExport();
        QTRY_VERIFY2(ready.count() == 1, qPrintable(view.exportError()));
        const QString target = folder.filePath(u"bundle.json"_s);
        if (before >= 0) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("the person's own");
            file.close();
            // chmod() sets the exact bits, whereas the mode of a newly created file also depends
            // on the umask. The path is passed in the encoding the file system uses.
            QVERIFY(::chmod(QFile::encodeName(target).constData(), mode_t(before)) == 0);
        }
        // Consent to replace is given just when a file was put there; the new file has to be
        // written without it.
        view.writeExport(QUrl::fromLocalFile(target), before >= 0);
        QTRY_VERIFY(!view.exporting());
        QCOMPARE(view.exportError(), QString());
        QCOMPARE(view.exportSavedPath(), target);
        // More than the 16 bytes of the old text, so the mode read next belongs to the bundle and
        // not to a file left untouched.
        QVERIFY(QFileInfo(target).size() > 100);
        struct stat written {};
        QVERIFY(::stat(QFile::encodeName(target).constData(), &written) == 0);
        // st_mode also carries the file type; the mask drops it, so 0100644 compares as 0644. The
        // setuid, setgid and sticky bits stay in and would show as a difference.
        QCOMPARE(int(written.st_mode & 07777), after);
    }
};

TOVIMBLE_TEST(ChatReplayRecordingTest)
#include "ChatReplayRecordingTest.moc"
