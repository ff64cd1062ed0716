#include "ChatTestSupport.h"
#include "TestRegistry.h"

#include "core/UuidText.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QSignalSpy>

#include <stdexcept>

using namespace Qt::StringLiterals;

// Stands in for the workspace: keeps what would be written.
class StagingOrganizer : public WorkspaceOrganizer {
public:
    StagingOrganizer() : WorkspaceOrganizer(nullptr, nullptr) {}
    QStringList names;
    QStringList texts;
    QList<QByteArray> data;

    QCoro::Task<QString> stageText(WorkspaceKind kind, QString fileName, QString text, StageMode) override
    {
        if (kind != WorkspaceKind::export_)
            throw std::runtime_error("not an export");
        names.append(fileName);
        texts.append(text);
        co_return QStringLiteral("/root/Workspace/Exports/") + fileName;
    }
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
    void aCompactionEventTakesTheSavedCompactionAndKeepsNewerMessages()
    {
        ChatFixture chat;
        Conversation conversation = Conversation::make();
        for (int i = 0; i < 4; ++i)
            conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"turn %1"_s.arg(i)));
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
        CompactedSegment segment{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), u"Summary of earlier turns"_s,
                                 conversation.messages.mid(0, 3)};
        compacted.compactedHistory = QList<CompactedSegment>{segment};
        AssistantMessage summary = AssistantMessage::make(MessageRole::user, u"[Compacted summary of earlier conversation]\nSummary of earlier turns"_s);
        summary.timestamp = conversation.messages.at(2).timestamp;
        compacted.messages = {summary, conversation.messages.last()};
        chat.store.save(compacted);
        const CompactionEvent event{conversation.id, segment.id, 3, segment.compactedAt};
        chat.vm->handleCompactionEvent(event);
        QCOMPARE(chat.vm->lastCompactionEvent(), event);
        QTRY_COMPARE(chat.vm->activeConversation()->messages.size(), 3);
        QCOMPARE(chat.shownMessages(),
                 (QStringList{u"user: [Compacted summary of earlier conversation]\nSummary of earlier turns"_s,
                              u"user: turn 3"_s, u"assistant: not saved yet"_s}));
        QCOMPARE(chat.vm->activeConversation()->compactedHistory->first().id, segment.id);
        QCOMPARE(chat.vm->conversations().first().messageIDs.size(), 3);
    }

    void aCompactionEventForAnUnknownConversationIsOnlyNoted()
    {
        ChatFixture chat;
        const CompactionEvent event{QUuid::createUuid(), QUuid::createUuid(), 1, QDateTime::currentDateTimeUtc()};
        chat.vm->handleCompactionEvent(event);
        QCOMPARE(chat.vm->lastCompactionEvent(), event);
        QTest::qWait(30);
        QVERIFY(!chat.vm->activeConversation());
        QVERIFY(chat.vm->conversations().isEmpty());
    }

    void codeActOutputIsCollectedPerToolCallInArrivalOrder()
    {
        ChatFixture chat;
        QSignalSpy changes(chat.vm.get(), &ChatViewModel::codeActLiveOutputsChanged);
        const auto chunk = [](const QString& call, const QString& text, bool isStderr) {
            return CodeActOutputChunk{QUuid(), call, text, isStderr, QDateTime::currentDateTimeUtc()};
        };
        chat.vm->appendCodeActOutput(chunk(u"c1"_s, u"line 1\n"_s, false));
        chat.vm->appendCodeActOutput(chunk(u"c1"_s, u"warn"_s, true));
        chat.vm->appendCodeActOutput(chunk(u"c2"_s, u"other"_s, false));
        chat.vm->appendCodeActOutput(chunk(u"c1"_s, u"line 2\n"_s, false));
        QCOMPARE(chat.vm->codeActLiveOutputs().value(u"c1"_s), (CodeActLiveOutput{u"line 1\nline 2\n"_s, u"warn"_s}));
        QCOMPARE(chat.vm->codeActLiveOutputs().value(u"c2"_s), (CodeActLiveOutput{u"other"_s, QString()}));
        QCOMPARE(chat.vm->codeActLiveOutput(u"c1"_s).value(u"stderr"_s).toString(), u"warn"_s);
        QCOMPARE(changes.size(), 4);
        QCOMPARE(changes.last().first().toString(), u"c1"_s);
    }

    // A block that prints without end keeps only the newest part of each
    // stream, beginning at a line start, and views get each chunk alone.
    void codeActOutputKeepsABoundedTailAndHandsOutEachChunk()
    {
        ChatFixture chat;
        QSignalSpy appended(chat.vm.get(), &ChatViewModel::codeActOutputAppended);
        const QString line = QString(99, u'x') + u'\n';
        const int lines = int(CodeActLiveOutput::tailLimit / line.size()) * 3;
        for (int i = 0; i < lines; ++i)
            chat.vm->appendCodeActOutput(
                CodeActOutputChunk{QUuid(), u"c1"_s, line, false, QDateTime::currentDateTimeUtc()});
        const QString kept = chat.vm->codeActLiveOutputs().value(u"c1"_s).stdout_;
        QVERIFY(kept.size() <= CodeActLiveOutput::tailLimit);
        QVERIFY(kept.size() > CodeActLiveOutput::tailLimit - 2 * line.size());
        QVERIFY(kept.startsWith(line));
        QCOMPARE(appended.size(), lines);
        QCOMPARE(appended.last().at(1).toString(), line);
        QCOMPARE(appended.last().at(2).toBool(), false);

        // One chunk larger than the limit keeps its own end.
        const QString huge = QString(CodeActLiveOutput::tailLimit, u'a') + u"END"_s;
        chat.vm->appendCodeActOutput(CodeActOutputChunk{QUuid(), u"c2"_s, huge, true, QDateTime::currentDateTimeUtc()});
        const QString err = chat.vm->codeActLiveOutputs().value(u"c2"_s).stderr_;
        QCOMPARE(err.size(), CodeActLiveOutput::tailLimit);
        QVERIFY(err.endsWith(u"END"_s));
    }

    void anExportWithoutAWorkspaceSaysSo()
    {
        ChatFixture chat;
        chat.vm->exportConversation(QUuid::createUuid().toString(), u"markdown"_s);
        QVERIFY(chat.vm->lastExportResult());
        QVERIFY(!chat.vm->lastExportResult()->success);
        QCOMPARE(chat.vm->lastExportMessage(), u"Workspace is not ready yet"_s);
        const QUuid first = chat.vm->lastExportResult()->id;
        chat.vm->exportConversation(QUuid::createUuid().toString(), u"pdf"_s);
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
        chat.store.save(conversation);
        QSignalSpy results(chat.vm.get(), &ChatViewModel::lastExportResultChanged);

        // A result can be published before exportConversation returns (a
        // read that fails at once), so the spy's count is what is awaited.
        chat.vm->exportConversation(uuidText(conversation.id), u"markdown"_s);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
        QVERIFY2(chat.vm->lastExportSucceeded(), qPrintable(chat.vm->lastExportMessage()));
        QCOMPARE(organizer->texts.size(), 1);
        QVERIFY(organizer->texts.first().contains(u"Plan a trip"_s));
        QCOMPARE(chat.vm->lastExportMessage(), u"Exported to /root/Workspace/Exports/"_s + organizer->names.last());

        chat.vm->exportConversation(uuidText(conversation.id), u"pdf"_s);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 20000);
        QVERIFY2(chat.vm->lastExportSucceeded(), qPrintable(chat.vm->lastExportMessage()));
        QCOMPARE(organizer->data.size(), 1);
        QVERIFY(organizer->data.first().startsWith("%PDF"));

        chat.vm->exportConversation(uuidText(QUuid::createUuid()), u"json"_s);
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 3, 10000);
        QVERIFY(!chat.vm->lastExportSucceeded());
        QVERIFY2(chat.vm->lastExportMessage().startsWith(u"Export failed: "_s), qPrintable(chat.vm->lastExportMessage()));
    }
};

TOVIMBLE_TEST(ChatCompactionAndOutputTest)
#include "ChatCompactionAndOutputTest.moc"
