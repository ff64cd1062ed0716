/*
 * Drives a chat view model from a fixture and checks what it does with compaction events, CodeAct
 * output chunks and export requests. A compaction event carries ids and a count but no messages,
 * so the tests save the compacted conversation first and then tell the view model, which has to
 * fetch it. Output chunks go straight into the view model and are read back from its map, its
 * string lookup and its signals. Exports run asynchronously and end in a staging organizer that
 * keeps names, texts and bytes in memory, so each export is awaited through the result signal
 * before its content is read.
 */
#include "ChatTestSupport.h"
#include "SecretShapes.h"
#include "TestRegistry.h"

#include "core/UuidText.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <stdexcept>

using namespace Qt::StringLiterals;

// Stands in for the workspace: keeps what would be written.
class StagingOrganizer : public WorkspaceOrganizer {
public:
    // No real workspace stands behind this object: both base arguments are null, and neither
    // override calls the base.
    StagingOrganizer() : WorkspaceOrganizer(nullptr, nullptr) {}
    // Text and byte exports both add to names, so names.last() is the newest export of either
    // kind, while texts and data each count their own kind.
    QStringList names;
    QStringList texts;
    QList<QByteArray> data;

    QCoro::Task<QString> stageText(WorkspaceKind kind, QString fileName, QString text, StageMode) override
    {
        // The body is a coroutine, so the exception is kept in the task and comes out where the
        // task is awaited, not at the call.
        if (kind != WorkspaceKind::export_)
            throw std::runtime_error("not an export");
        names.append(fileName);
        texts.append(text);
        // The returned path is what the view model puts after "Exported to ", so the export test
        // builds its expected message from this same folder and the recorded name.
        co_return QStringLiteral("/root/Workspace/Exports/") + fileName;
    }
    // Takes the exports that are not text. Keeping the bytes apart from texts lets a test tell
    // which of the two calls an export went through.
    QCoro::Task<QString> stageData(WorkspaceKind kind, QString fileName, QByteArray bytes, StageMode) override
    {
        if (kind != WorkspaceKind::export_)
            throw std::runtime_error("not an export");
        names.append(fileName);
        data.append(bytes);
        co_return QStringLiteral("/root/Workspace/Exports/") + fileName;
    }
};

// Compaction events bring in a compaction saved elsewhere; CodeAct output is
// collected per tool call; exports go to the workspace.
class ChatCompactionAndOutputTest : public QObject {
    Q_OBJECT

private slots:
    // Four turns are saved, a fifth message exists in the open copy alone, and the file is then
    // rewritten with turns 0 to 2 folded. The result has to join both sides: the summary and turn
    // 3 from the file, the unsaved reply from memory.
    void aCompactionEventTakesTheSavedCompactionAndKeepsNewerMessages()
    {
        ChatFixture chat;
        Conversation conversation = Conversation::make();
        for (int i = 0; i < 4; ++i)
            conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"turn %1"_s.arg(i)));
        // Saved before the view model is made anew, so that it starts with this conversation in
        // its store.
        chat.store.save(conversation);
        chat.makeViewModel();
        chat.open(conversation.id);
        // The open copy has a message the file has not seen yet.
        Conversation newer = *chat.vm->activeConversation();
        newer.appendMessage(AssistantMessage::make(MessageRole::assistant, u"not saved yet"_s));
        chat.vm->applyConversationUpdate(newer);

        // Compacted elsewhere: the compactor saves the compacted
        // conversation, then tells.
        Conversation compacted = conversation;
        // mid(0, 3) folds turns 0, 1 and 2, which leaves turn 3 as the one original message in the
        // compacted list.
        CompactedSegment segment{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), u"Summary of earlier turns"_s,
                                 conversation.messages.mid(0, 3)};
        compacted.compactedHistory = QList<CompactedSegment>{segment};
        AssistantMessage summary = AssistantMessage::make(MessageRole::user, u"[Compacted summary of earlier conversation]\nSummary of earlier turns"_s);
        // The summary stands at the time of turn 2, the last message it folds, and so keeps its
        // place ahead of turn 3.
        summary.timestamp = conversation.messages.at(2).timestamp;
        compacted.messages = {summary, conversation.messages.last()};
        chat.store.save(compacted);
        // The 3 is the number of folded messages. The messages themselves are not in the event,
        // which is why the save has to come before it.
        const CompactionEvent event{conversation.id, segment.id, 3, segment.compactedAt};
        chat.vm->handleCompactionEvent(event);
        // The event is noted before the handler returns, so this needs no wait; taking in the
        // saved file happens later and is polled for below.
        QCOMPARE(chat.vm->lastCompactionEvent(), event);
        // The open copy holds 5 messages until the merge and 3 after it (summary, turn 3, unsaved
        // reply), so the wait cannot end early on the old state.
        QTRY_COMPARE(chat.vm->activeConversation()->messages.size(), 3);
        QCOMPARE(chat.shownMessages(),
                 (QStringList{u"user: [Compacted summary of earlier conversation]\nSummary of earlier turns"_s,
                              u"user: turn 3"_s, u"assistant: not saved yet"_s}));
        // The same segment id shows that the history came from the file and was not built again by
        // the view model.
        QCOMPARE(chat.vm->activeConversation()->compactedHistory->first().id, segment.id);
        // The conversation list has its own entry with message ids, and it has to follow the merge
        // as well as the open conversation does.
        QCOMPARE(chat.vm->conversations().first().messageIDs.size(), 3);
    }

    // The id is random and belongs to nothing stored or open. The event is still remembered, but
    // it must neither open a conversation nor add one to the list.
    void aCompactionEventForAnUnknownConversationIsOnlyNoted()
    {
        ChatFixture chat;
        const CompactionEvent event{QUuid::createUuid(), QUuid::createUuid(), 1, QDateTime::currentDateTimeUtc()};
        chat.vm->handleCompactionEvent(event);
        QCOMPARE(chat.vm->lastCompactionEvent(), event);
        // The stored copy is looked for, and found nowhere.
        chat.settle();
        // Checked after settling, since a wrongly created conversation could turn up only once the
        // lookup has run.
        QVERIFY(!chat.vm->activeConversation());
        QVERIFY(chat.vm->conversations().isEmpty());
    }

    // Output is kept per conversation and tool call: models reuse call ids,
    // in other conversations too.
    void codeActOutputIsCollectedPerToolCallInArrivalOrder()
    {
        ChatFixture chat;
        QSignalSpy changes(chat.vm.get(), &ChatViewModel::codeActLiveOutputsChanged);
        const QUuid conversation = QUuid::createUuid();
        const QUuid other = QUuid::createUuid();
        const QUuid reply = QUuid::createUuid();
        // Null ids stand for the defaults: without `in` the chunk belongs to `conversation`,
        // without `message` to `reply`. This helper therefore cannot make a chunk that has no
        // reply id; the tail test below builds its chunks directly for that.
        const auto chunk = [&](const QString& call, const QString& text, bool isStderr, QUuid in = {},
                               QUuid message = {}) {
            return CodeActOutputChunk{in.isNull() ? conversation : in, call, text, isStderr,
                                      QDateTime::currentDateTimeUtc(), message.isNull() ? reply : message};
        };
        // Follows the same null rule as chunk, so that a chunk and the key it is looked up by name
        // the same reply.
        const auto block = [&](const QString& call, QUuid message = {}) {
            return CodeActBlockID{message.isNull() ? reply : message, call};
        };
        chat.vm->appendCodeActOutput(chunk(u"c1"_s, u"line 1\n"_s, false));
        chat.vm->appendCodeActOutput(chunk(u"c1"_s, u"warn"_s, true));
        chat.vm->appendCodeActOutput(chunk(u"c2"_s, u"other"_s, false));
        chat.vm->appendCodeActOutput(chunk(u"c1"_s, u"elsewhere"_s, false, other));
        const QUuid laterReply = QUuid::createUuid();
        chat.vm->appendCodeActOutput(chunk(u"c1"_s, u"a later block\n"_s, false, {}, laterReply));
        chat.vm->appendCodeActOutput(chunk(u"c1"_s, u"line 2\n"_s, false));
        QCOMPARE(chat.vm->codeActLiveOutputs().value({conversation, block(u"c1"_s)}),
                 (CodeActLiveOutput{u"line 1\nline 2\n"_s, u"warn"_s}));
        QCOMPARE(chat.vm->codeActLiveOutputs().value({conversation, block(u"c2"_s)}),
                 (CodeActLiveOutput{u"other"_s, QString()}));
        QCOMPARE(chat.vm->codeActLiveOutputs().value({other, block(u"c1"_s)}),
                 (CodeActLiveOutput{u"elsewhere"_s, QString()}));
        QCOMPARE(chat.vm->codeActLiveOutputs().value({conversation, block(u"c1"_s, laterReply)}),
                 (CodeActLiveOutput{u"a later block\n"_s, QString()}));
        // The signal carries its ids as upper-case text without braces, and the comparisons
        // further down are exact, so the expected texts are brought into that form here.
        const QString conversationText = conversation.toString(QUuid::WithoutBraces).toUpper();
        const QString replyText = reply.toString(QUuid::WithoutBraces).toUpper();
        QCOMPARE(chat.vm->codeActLiveOutput(conversationText, replyText, u"c1"_s).value(u"stderr"_s).toString(),
                 u"warn"_s);
        QCOMPARE(chat.vm->codeActLiveOutput(conversationText, replyText, u"c1"_s).value(u"stdout"_s).toString(),
                 u"line 1\nline 2\n"_s);
        // QUuid::toString gives lower case, and this id is passed as it comes, so the lookup has
        // to accept either case.
        QCOMPARE(chat.vm->codeActLiveOutput(conversationText, laterReply.toString(QUuid::WithoutBraces), u"c1"_s)
                     .value(u"stdout"_s)
                     .toString(),
                 u"a later block\n"_s);
        QCOMPARE(changes.size(), 6);
        QCOMPARE(changes.last().at(0).toString(), conversationText);
        QCOMPARE(changes.last().at(1).toString(), replyText);
        QCOMPARE(changes.last().at(2).toString(), u"c1"_s);
    }

    // A block that prints without end keeps only the newest part of each
    // stream, beginning at a line start, and views get each chunk alone.
    void codeActOutputKeepsABoundedTailAndHandsOutEachChunk()
    {
        ChatFixture chat;
        QSignalSpy appended(chat.vm.get(), &ChatViewModel::codeActOutputAppended);
        const QUuid conversation = QUuid::createUuid();
        const QString line = QString(99, u'x') + u'\n';
        // Enough lines for about three times the limit, so the front must be dropped. With a limit
        // of 1000 characters, say, 1000 / 100 * 3 gives 30 lines, or 3000 characters.
        const int lines = int(CodeActLiveOutput::tailLimit / line.size()) * 3;
        for (int i = 0; i < lines; ++i)
            chat.vm->appendCodeActOutput(
                CodeActOutputChunk{conversation, u"c1"_s, line, false, QDateTime::currentDateTimeUtc()});
        // These chunks name no reply, so the block is found under a null message id.
        const QString kept = chat.vm->codeActLiveOutputs().value({conversation, CodeActBlockID{{}, u"c1"_s}}).stdout_;
        QVERIFY(kept.size() <= CodeActLiveOutput::tailLimit);
        // Moving the cut to a line start costs part of a line, so the kept text may fall short of
        // the limit, but by less than two lines, here 200 characters.
        QVERIFY(kept.size() > CodeActLiveOutput::tailLimit - 2 * line.size());
        // A cut in the middle of a line would leave fewer than 99 x before the first line break,
        // and this would fail.
        QVERIFY(kept.startsWith(line));
        QCOMPARE(appended.size(), lines);
        QCOMPARE(appended.last().at(1).toString(), QString());  // no reply known
        QCOMPARE(appended.last().at(2).toString(), u"c1"_s);
        // The signal hands out the new line alone and not the text gathered so far, so a view can
        // append it as it is.
        QCOMPARE(appended.last().at(3).toString(), line);
        QCOMPARE(appended.last().at(4).toBool(), false);

        // One chunk larger than the limit keeps its own end.
        const QString huge = QString(CodeActLiveOutput::tailLimit, u'a') + u"END"_s;
        chat.vm->appendCodeActOutput(
            CodeActOutputChunk{conversation, u"c2"_s, huge, true, QDateTime::currentDateTimeUtc()});
        const QString err = chat.vm->codeActLiveOutputs().value({conversation, CodeActBlockID{{}, u"c2"_s}}).stderr_;
        // The text has no line break, so there is no line start to move the cut to, and the length
        // is exactly the limit. It was three characters longer, so three leading a's are gone and
        // "END" is whole.
        QCOMPARE(err.size(), CodeActLiveOutput::tailLimit);
        QVERIFY(err.endsWith(u"END"_s));
    }

    // No organizer is set, and the answer is there as soon as the call returns. The ids are
    // random, so the message also shows that the workspace is asked about before the conversation.
    void anExportWithoutAWorkspaceSaysSo()
    {
        ChatFixture chat;
        chat.vm->exportConversation(QUuid::createUuid().toString(), u"markdown"_s);
        QVERIFY(chat.vm->lastExportResult());
        QVERIFY(!chat.vm->lastExportResult()->success);
        QCOMPARE(chat.vm->lastExportMessage(), u"Workspace is not ready yet"_s);
        const QUuid first = chat.vm->lastExportResult()->id;
        chat.vm->exportConversation(QUuid::createUuid().toString(), u"pdf"_s);
        // Two failures with the same cause still get different ids, so the second can be told from
        // the first.
        QVERIFY(chat.vm->lastExportResult()->id != first);
    }

    // The stored file goes to the workspace's export folder: PDF as bytes,
    // the others as text; a failure says why.
    void anExportIsStagedInTheWorkspace()
    {
        ChatFixture chat;
        auto organizer = std::make_shared<StagingOrganizer>();
        chat.vm->setWorkspaceOrganizer(organizer);
        Conversation conversation = Conversation::make();
        conversation.title = u"Trip plan"_s;
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"Plan a trip"_s));
        // The conversation is saved but never opened, so the export has to read it from the store.
        chat.store.save(conversation);
        QSignalSpy results(chat.vm.get(), &ChatViewModel::lastExportResultChanged);

        // A result can be published before exportConversation returns (a
        // read that fails at once), so the spy's count is what is awaited.
        chat.vm->exportConversation(uuidText(conversation.id), u"markdown"_s);
        // One spy serves the three exports, so the awaited count goes up 1, 2, 3 and an earlier
        // result cannot be taken for a later one.
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
        QVERIFY2(chat.vm->lastExportSucceeded(), qPrintable(chat.vm->lastExportMessage()));
        QCOMPARE(organizer->texts.size(), 1);
        QVERIFY(organizer->texts.first().contains(u"Plan a trip"_s));
        QCOMPARE(chat.vm->lastExportMessage(), u"Exported to /root/Workspace/Exports/"_s + organizer->names.last());

        chat.vm->exportConversation(uuidText(conversation.id), u"pdf"_s);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 20000);
        QVERIFY2(chat.vm->lastExportSucceeded(), qPrintable(chat.vm->lastExportMessage()));
        // The PDF came through stageData. Had it been sent as text, data would still be empty.
        QCOMPARE(organizer->data.size(), 1);
        // A PDF file begins with this marker, so the bytes are at least the start of a PDF and not
        // plain Markdown.
        QVERIFY(organizer->data.first().startsWith("%PDF"));

        // Nothing is stored under this new id. The failure has to publish a result too, or the
        // wait below would time out.
        chat.vm->exportConversation(uuidText(QUuid::createUuid()), u"json"_s);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 3, 10000);
        QVERIFY(!chat.vm->lastExportSucceeded());
        QVERIFY2(chat.vm->lastExportMessage().startsWith(u"Export failed: "_s), qPrintable(chat.vm->lastExportMessage()));
    }

    // A turn whose tool printed keys of every shape, exported as a person
    // exports it: no key in the Markdown, the JSON or the PDF's text.
    void aTurnsToolOutputLeavesEveryExportRedacted()
    {
        ChatFixture chat;
        auto organizer = std::make_shared<StagingOrganizer>();
        chat.vm->setWorkspaceOrganizer(organizer);
        // Outputs short enough that the export's cut of long outputs leaves
        // every key in: one call for each part.
        QStringList parts{QString()};
        QStringList secrets;
        // Each shape stays whole within one part, because a key split over two outputs would no
        // longer be found by the search below. A part of 1400 characters and a shape of 120 would
        // make 1520, so that shape starts a new part.
        for (const SecretShape& shape : secretShapes()) {
            if (parts.last().size() + shape.text.size() > 1500)
                parts.append(QString());
            parts.last() += shape.text + u"\n"_s;
            secrets.append(shape.secrets);
        }
        // The tool picks its output from the path: "/root/part-2" gives "2" after the first dash
        // and so parts.value(2). An index out of range gives an empty string, not a crash.
        auto tools = std::make_shared<FakeToolProvider>(
            u"test_tools"_s, QStringList{u"files_read"_s}, [parts](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
                ToolResultPayload payload;
                payload.toolCallID = call.id;
                payload.content = parts.value(call.arguments.value(u"path"_s).stringPayload().section(u'-', 1).toInt());
                co_return payload;
            });
        // The tool's app is switched on in the settings and its provider registered with the
        // router before the message is typed, so that the turn can use it.
        chat.settings.setEnabledApps({u"test_tools"_s});
        chat.vm->toolRouter().register_(tools);
        QList<ProviderFixtures::ToolCallFixture> calls;
        // The index goes into both the call id and the path, so each call fetches a different
        // part.
        for (int i = 0; i < parts.size(); ++i) {
            calls.append({u"call_%1"_s.arg(i), u"files_read"_s,
                          u"{\"path\":\"/root/part-%1\"}"_s.arg(i).toUtf8(), 2});
        }
        // The answers are queued in the order the turn asks for them: first the one with the tool
        // calls, then the one that follows the tool results.
        chat.server.enqueue(chat.answer({u"Reading it."_s}, calls));
        chat.server.enqueue(chat.answer({u"Here is what the file holds."_s}));
        chat.type(u"Show me /root/.env"_s);
        chat.waitForIdle();
        // If a part had not been fetched, its keys would be missing from the exports for the wrong
        // reason and the checks below would prove nothing.
        QCOMPARE(tools->runs, parts.size());
        const QUuid id = chat.vm->activeConversation()->id;
        // The first key is looked for in the first tool message. As it is still there in the
        // conversation, its absence from an export is the work of the export.
        const auto toolMessage = std::find_if(chat.vm->activeConversation()->messages.cbegin(),
                                              chat.vm->activeConversation()->messages.cend(),
                                              [](const AssistantMessage& m) { return m.role == MessageRole::tool; });
        QVERIFY(toolMessage != chat.vm->activeConversation()->messages.cend());
        QVERIFY(toolMessage->text.contains(secrets.first()));  // the turn keeps what the tool said

        QSignalSpy results(chat.vm.get(), &ChatViewModel::lastExportResultChanged);
        QStringList faults;
        // Faults are gathered instead of failing at the first one, so a single run names each key
        // that got through and the format it got through in.
        const auto check = [&](const QString& exit, QString text) {
            for (const QString& secret : secrets) {
                if (text.contains(secret))
                    faults.append(exit + u": "_s + secret);
            }
        };
        chat.vm->exportConversation(uuidText(id), u"markdown"_s);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
        QVERIFY2(chat.vm->lastExportSucceeded(), qPrintable(chat.vm->lastExportMessage()));
        check(u"Markdown"_s, organizer->texts.last());
        // An empty export would hold no keys either, so some ordinary text of the turn has to be
        // present.
        QVERIFY(organizer->texts.last().contains(u"Here is what the file holds."_s));
        chat.vm->exportConversation(uuidText(id), u"json"_s);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 10000);
        QVERIFY2(chat.vm->lastExportSucceeded(), qPrintable(chat.vm->lastExportMessage()));
        check(u"JSON"_s, organizer->texts.last());
        chat.vm->exportConversation(uuidText(id), u"pdf"_s);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 3, 30000);
        QVERIFY2(chat.vm->lastExportSucceeded(), qPrintable(chat.vm->lastExportMessage()));
        QTemporaryDir dir;
        QFile pdf(dir.filePath(u"export.pdf"_s));
        QVERIFY(pdf.open(QIODevice::WriteOnly));
        pdf.write(organizer->data.last());
        // Closing writes out what is still buffered, which has to happen before another process
        // reads the file.
        pdf.close();
        QProcess pdftotext;
        // The "-" makes pdftotext write to its standard output, so no second file is needed.
        pdftotext.start(u"pdftotext"_s, {pdf.fileName(), u"-"_s});
        // This is also false when the program cannot be started, so a machine without pdftotext
        // fails here and does not pass with empty text.
        QVERIFY(pdftotext.waitForFinished(120000));
        QString pdfText = QString::fromUtf8(pdftotext.readAllStandardOutput());
        // Has to come before the next check, which strips the spaces from pdfText itself.
        QVERIFY(pdfText.contains(u"Show me /root/.env"_s));
        // A long key may be wrapped over lines in the PDF and come out as "abc\ndef". With the
        // whitespace removed it reads "abcdef" again and can be found.
        check(u"PDF"_s, pdfText.remove(QRegularExpression(u"\\s+"_s)));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    }
};

TOVIMBLE_TEST(ChatCompactionAndOutputTest)
#include "ChatCompactionAndOutputTest.moc"
