/*
 * Tests how a message history is shortened before it goes to a model and how its size is
 * estimated. The trimming cases are written as short scripts: messages() turns one into a list,
 * trimMessageHistory() works on it, and script() turns the outcome back into words for comparison.
 * The remaining tests call the functions for tool results, tokens and argument bytes directly and
 * compare exact values.
 */
#include "branching/MessageHistory.h"

#include "conversation/Conversation.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// "u1 a1 s t u2" → messages of those roles, with those texts.
QList<AssistantMessage> messages(const QString& script)
{
    QList<AssistantMessage> list;
    for (const QString& word : script.split(u' ', Qt::SkipEmptyParts)) {
        const QChar kind = word.at(0);
        // A summary is an ordinary user message and is known only by the marker in front of its
        // text, so it has to be built with it.
        if (kind == u'c') {  // a compaction's summary
            list.append(AssistantMessage::make(MessageRole::user, kCompactedSummaryMarker.toString() + u"\n"_s + word));
            continue;
        }
        // Any letter other than u, a, s and c gives a tool message.
        const MessageRole role = kind == u'u'   ? MessageRole::user
                                 : kind == u'a' ? MessageRole::assistant
                                 : kind == u's' ? MessageRole::system
                                                : MessageRole::tool;
        list.append(AssistantMessage::make(role, word));
    }
    return list;
}

QString script(const QList<AssistantMessage>& list)
{
    // The reverse of messages(): a trimming note becomes "note", a summary loses its marker line,
    // so "c0" comes back as "c0", and the rest is shown by its text.
    QStringList words;
    for (const AssistantMessage& message : list)
        words.append(message.text.startsWith(u"<history_summary>"_s) ? u"note"_s
                     : isCompactionSummary(message)                  ? message.text.section(u'\n', 1)
                                                                     : message.text);
    return words.join(u' ');
}

// The note of a tool result shortened by `cut` characters.
QString shortenedNote(int cut)
{
    // Spelt out in full, because the model reads this text and has to learn from it that the
    // result is incomplete.
    return u"\n\n[…truncated "_s + QString::number(cut)
        + u" chars: this result is incomplete. Fetch the rest in smaller parts (a file: a range of lines);"
          u" never write a file back from this copy…]\n\n"_s;
}

} // namespace

class MessageHistoryTest : public QObject {
    Q_OBJECT

private slots:
    void trimmingKeepsTheLastUserTurns_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("keep");
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("omitted");
        // u7 has no answer yet but counts as a turn, so the six kept are u2 to u7, and u1 with a1
        // makes the 2 omitted.
        QTest::newRow("six of seven") << u"u1 a1 u2 a2 u3 a3 u4 a4 u5 a5 u6 a6 u7"_s << 6
                                      << u"note u2 a2 u3 a3 u4 a4 u5 a5 u6 a6 u7"_s << 2;
        // Zero and negative numbers switch trimming off; they do not empty the list.
        QTest::newRow("nothing to keep") << u"u1 a1"_s << 0 << u"u1 a1"_s << 0;
        QTest::newRow("negative") << u"u1 a1 u2 a2"_s << -1 << u"u1 a1 u2 a2"_s << 0;
        QTest::newRow("empty") << QString() << 3 << QString() << 0;
        QTest::newRow("fewer turns") << u"u1 a1 u2"_s << 3 << u"u1 a1 u2"_s << 0;
        // The one turn to keep is u2, but no cut is made in front of an unanswered question, and
        // so everything stays.
        QTest::newRow("unanswered last counts but is no cut") << u"u1 a1 u2"_s << 1 << u"u1 a1 u2"_s << 0;
        QTest::newRow("one answered turn") << u"u1 a1 u2 a2"_s << 1 << u"note u2 a2"_s << 2;
        // All five messages before u2 go, the system message and the tool result among them; t2
        // stays because a turn is kept whole.
        QTest::newRow("tool results stay with their call") << u"s0 u1 a1 t1 a1b u2 a2 t2 a2b"_s << 1
                                                          << u"note u2 a2 t2 a2b"_s << 5;
        // The summary already stands for older messages, so it is kept and not counted: u1, a1, u2
        // and a2 make the 4.
        QTest::newRow("a compaction summary stays before the note") << u"c0 u1 a1 u2 a2 u3 a3"_s << 1
                                                                    << u"c0 note u3 a3"_s << 4;
        QTest::newRow("only the summary before the cut") << u"c0 u1 a1 u2"_s << 1 << u"c0 u1 a1 u2"_s << 0;
        // c1 is not the first message, so it is dropped and counted like the others: u0, a0 and c1
        // make 3.
        QTest::newRow("a summary is kept only at the head") << u"u0 a0 c1 u1 a1"_s << 1 << u"note u1 a1"_s << 3;
        // The kept part starts at u1 and not at u2, because u2 was never answered.
        QTest::newRow("replies without answer stay behind the cut") << u"u0 a0 u1 a1 u2 u3 a3"_s << 2
                                                                   << u"note u1 a1 u2 u3 a3"_s << 2;
    }
    void trimmingKeepsTheLastUserTurns()
    {
        QFETCH(QString, input);
        QFETCH(int, keep);
        QFETCH(QString, output);
        QFETCH(int, omitted);
        const QList<AssistantMessage> trimmed = trimMessageHistory(messages(input), keep);
        QCOMPARE(script(trimmed), output);
        if (omitted > 0) {
            // The note comes first, or second when a compaction's summary leads the list.
            const AssistantMessage& note = trimmed.at(isCompactionSummary(trimmed.first()) ? 1 : 0);
            QVERIFY(note.role == MessageRole::user);
            QCOMPARE(note.text, u"<history_summary>The previous "_s + QString::number(omitted)
                                               + u" messages have been omitted to save tokens. Continue from the latest turn.</history_summary>"_s);
            QVERIFY(!note.metadata && !note.toolCalls);
        }
    }

    void longToolResultsKeepHeadAndTail()
    {
        // A text exactly at the limit is returned as it is.
        QCOMPARE(truncateToolResultText(QString(2000, u'a'), 2000), QString(2000, u'a'));
        const QString text = QString(1333, u'h') + u'x' + QString(666, u't') + u"!"_s;  // 2001 characters
        // The head gets two thirds of the limit and the tail one third, both rounded down: 1,333
        // and 666. The number in the note is the excess over the limit, 2,001 - 2,000 = 1.
        QCOMPARE(truncateToolResultText(text, 2000),
                 QString(1333, u'h') + shortenedNote(1)
                     + QString(665, u't') + u'!');
        // Characters as a reader counts them: an emoji with its modifier is one.
        const QString emoji = u"👍🏽"_s;
        // Each of these emoji is four UTF-16 units, so counting units would cut inside one.
        // Counted as characters there are 10 against a limit of 6: 4 stay in front, 2 at the end,
        // and the note says 4.
        const QString cut = truncateToolResultText(emoji.repeated(10), 6);
        QCOMPARE(cut, emoji.repeated(4) + shortenedNote(4)
                          + emoji.repeated(2));
    }

    void conversationTokensAreEstimated()
    {
        Conversation conversation = Conversation::make();
        QCOMPARE(estimateConversationTokens(conversation), 0);
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"!!!"_s));
        // Text without a single word still costs one token; only empty text is free.
        QCOMPARE(estimateConversationTokens(conversation), 1);
        conversation.messages = {AssistantMessage::make(MessageRole::user, u"two words"_s)};
        QCOMPARE(estimateConversationTokens(conversation), 2);
        // Both new messages have empty texts, so what they add comes from the call's name and
        // arguments and from the result's content. The ids add nothing.
        AssistantMessage call = AssistantMessage::make(MessageRole::assistant, QString());
        call.toolCalls = QList<ToolCall>{ToolCall{u"id"_s, u"read"_s, {{u"path"_s, ToolValue::string(u"a b"_s)}}}};
        AssistantMessage result = AssistantMessage::make(MessageRole::tool, QString());
        result.toolResult = ToolResultPayload{u"id"_s, u"one two three"_s, false, false};
        conversation.messages.append({call, result});
        // 2 + (read 1 + path 1 + "a b" 2) + 3
        QCOMPARE(estimateConversationTokens(conversation), 2 + 4 + 3);
    }

    void argumentBytesAreTheirCompactJson()
    {
        QCOMPARE(toolInputByteCount({}), 2);
        // Bytes and not characters: "é" takes two in UTF-8, which makes 13 in all.
        QCOMPARE(toolInputByteCount({{u"path"_s, ToolValue::string(u"é"_s)}}), qint64(QByteArray("{\"path\":\"é\"}").size()));
        // JSON has no infinity: the fallback sums names and text forms.
        const ToolValueObject odd{{u"n"_s, ToolValue::number(std::numeric_limits<double>::infinity())}};
        // The text form is asked from stringValue() itself, so the test does not fix how infinity
        // is written. The leading 1 is the length of the name "n".
        QCOMPARE(toolInputByteCount(odd), qint64(1 + ToolValue::number(std::numeric_limits<double>::infinity()).stringValue().toUtf8().size() + 4));
    }
};

TOVIMBLE_TEST(MessageHistoryTest)
#include "MessageHistoryTest.moc"
