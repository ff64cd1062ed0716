#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "conversation/StreamedReply.h"
#include "conversation/TurnSoFarStore.h"
#include "storage/PrivacyRegistry.h"

#include "TestRegistry.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QString kCutOffNoteText = u"The app ended before the reply was finished."_s;

QStringList linesOf(const Conversation& conversation)
{
    QStringList lines;
    for (const AssistantMessage& message : conversation.messages)
        lines.append(toString(message.role) + u": "_s + message.text
                     + (message.toolCalls && !message.toolCalls->isEmpty() ? u" [calls]"_s : QString()));
    return lines;
}

} // namespace

// What a turn under way has so far is kept beside its conversation, and
// the next start puts it back into a conversation its turn never finished:
// once, whatever a quit saved before the end, and with the cut-off note
// when it still ends unanswered.
class TurnSoFarTest : public QObject {
    Q_OBJECT

private slots:
    void theNextStartPutsBackWhatTheTurnHad_data()
    {
        QTest::addColumn<QString>("kept");       // what the turn had so far: "reply", "call" or nothing
        QTest::addColumn<bool>("savedAtQuit");    // a quit saved the cut-off reply too
        QTest::addColumn<bool>("ended");          // the turn's end was noted
        QTest::addColumn<QStringList>("expected");
        const QString question = u"user: Why do otters hold hands?"_s;
        const QString reply = u"assistant: "_s + StreamedReply::withCutOffNote(u"So they stay"_s);
        const QString note = u"system: "_s + kCutOffNoteText;
        QTest::newRow("killed mid-reply") << u"reply"_s << false << false << QStringList{question, reply};
        QTest::newRow("quit mid-reply") << u"reply"_s << true << false << QStringList{question, reply};
        QTest::newRow("killed while a call ran")
            << u"call"_s << false << false << QStringList{question, u"assistant: Looking it up [calls]"_s, note};
        QTest::newRow("killed before anything streamed") << QString() << false << false << QStringList{question, note};
        // Its file cut short as a disk that lost its last writes leaves it:
        // the conversation opens as it was kept, with the note.
        QTest::newRow("its file torn") << u"torn"_s << false << false << QStringList{question, note};
        QTest::newRow("ended") << u"reply"_s << false << true << QStringList{question};
    }

    void theNextStartPutsBackWhatTheTurnHad()
    {
        QFETCH(QString, kept);
        QFETCH(bool, savedAtQuit);
        QFETCH(bool, ended);
        QFETCH(QStringList, expected);
        QTemporaryDir folder;
        PrivacyRegistry privacy;
        Conversation asked = Conversation::make();
        asked.appendMessage(AssistantMessage::make(MessageRole::user, u"Why do otters hold hands?"_s));
        {
            ConversationSearchIndex index(folder.path());
            ConversationStore store(folder.path(), index, privacy);
            store.saveTurnStart(asked);
            QList<AssistantMessage> soFar{asked.messages.constFirst()};
            if (kept == u"reply"_s) {
                Conversation partial = asked;
                partial.appendMessage(AssistantMessage::make(MessageRole::assistant, StreamedReply::withCutOffNote(u"So they"_s)));
                soFar.append(partial.messages.constLast());
                // A quit saves the newer text of the same reply.
                if (savedAtQuit) {
                    partial.messages.last().text = StreamedReply::withCutOffNote(u"So they stay"_s);
                    store.save(partial);
                } else {
                    soFar.last().text = StreamedReply::withCutOffNote(u"So they stay"_s);
                }
            } else if (kept == u"call"_s) {
                AssistantMessage answer = AssistantMessage::make(MessageRole::assistant, u"Looking it up"_s);
                answer.toolCalls = QList<ToolCall>{ToolCall{u"call-1"_s, u"files_read"_s, {}}};
                soFar.append(answer);
            }
            if (kept == u"torn"_s)
                soFar.append(AssistantMessage::make(MessageRole::assistant, StreamedReply::withCutOffNote(u"So they"_s)));
            if (!kept.isEmpty()) {
                store.saveTurnSoFar(asked.id, soFar);
                QVERIFY(QFile::exists(store.turnSoFarStore()->filePath(asked.id)));
            }
            if (kept == u"torn"_s) {
                QFile file(store.turnSoFarStore()->filePath(asked.id));
                QVERIFY(file.open(QIODevice::ReadWrite));
                QVERIFY(file.resize(file.size() / 2));
            }
            if (ended)
                store.noteTurnEnded(asked.id);
        }

        // The next start.
        ConversationSearchIndex index(folder.path());
        ConversationStore store(folder.path(), index, privacy);
        const QList<QUuid> noted = store.closeCutOffTurns(kCutOffNoteText);
        QCOMPARE(noted.contains(asked.id), expected.constLast().startsWith(u"system: "_s));
        QCOMPARE(linesOf(store.load(asked.id).value_or(Conversation())), expected);
        QCOMPARE(QDir(store.turnSoFarStore()->dir()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // A private conversation's turn keeps nothing on disk, and nothing is
    // kept once the turn's end is noted.
    void nothingIsKeptOutsideANormalTurnUnderWay_data()
    {
        QTest::addColumn<bool>("incognito");
        QTest::addColumn<bool>("ended");
        QTest::newRow("incognito") << true << false;
        QTest::newRow("after the end") << false << true;
    }

    void nothingIsKeptOutsideANormalTurnUnderWay()
    {
        QFETCH(bool, incognito);
        QFETCH(bool, ended);
        QTemporaryDir folder;
        PrivacyRegistry privacy;
        ConversationSearchIndex index(folder.path());
        ConversationStore store(folder.path(), index, privacy);
        Conversation asked = Conversation::make(incognito ? ConversationPrivacy::incognito : ConversationPrivacy::normal);
        if (incognito)
            privacy.setMode(asked.id, ConversationPrivacy::incognito);
        asked.appendMessage(AssistantMessage::make(MessageRole::user, u"Keep this between us"_s));
        store.saveTurnStart(asked);
        if (ended)
            store.noteTurnEnded(asked.id);
        store.saveTurnSoFar(asked.id, {asked.messages.constFirst(), AssistantMessage::make(MessageRole::assistant, u"Noted"_s)});
        QVERIFY(!QFile::exists(store.turnSoFarStore()->filePath(asked.id)));
        QCOMPARE(QFile::exists(store.filePath(asked.id)), !incognito);
    }
};

TOVIMBLE_TEST(TurnSoFarTest)
#include "TurnSoFarTest.moc"
