/*
 * Checks how a user text is sorted into the trivial, standard or complex tier, and how tool names
 * are gathered from the latest messages. The builders at the top make small conversations in which
 * the distance between tool activity and the new user text is what matters. The table in
 * classifies_data() pairs a text with one of those shapes, and classifies() builds the
 * conversation with that same text as its last message before asking for the tier. The remaining
 * tests cover the force flag, the text form of the tiers and the message limit of
 * recentToolNames().
 */
#include "assistant/TurnComplexity.h"
#include "conversation/Conversation.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Sets toolCalls only when there are calls, so a plain message keeps the state that make() gave
// it. A list that is present but empty therefore has to be set by hand, as the emptyToolCalls case
// does.
AssistantMessage message(MessageRole role, const QString& text = {}, QList<ToolCall> calls = {})
{
    AssistantMessage m = AssistantMessage::make(role, text);
    if (!calls.isEmpty())
        m.toolCalls = calls;
    return m;
}

ToolCall call(const QString& name)
{
    // The id is derived from the name, so two calls of the same tool share one: files_read always
    // gets id-files_read.
    return ToolCall{u"id-"_s + name, name, {}};
}

// A conversation holding exactly these messages.
Conversation conversationOf(QList<AssistantMessage> messages)
{
    Conversation conversation = Conversation::make();
    conversation.messages = std::move(messages);
    return conversation;
}

// Gives exactly `count` words with single spaces between them, so words(3) is "word word word" and
// words(0) is an empty string. None of the words is a marker, which leaves length as the only
// signal in the text.
QString words(int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << u"word"_s;
    return list.join(u' ');
}

// Shapes of the messages before the new user text. They travel through the test table as int and
// are cast back in classifies().
enum class History { fresh, afterToolResult, afterToolCall, oldToolActivity, emptyToolCalls };

Conversation history(History kind, const QString& userText)
{
    const AssistantMessage user = message(MessageRole::user, userText);
    switch (kind) {
    case History::fresh:
        return conversationOf({message(MessageRole::user, u"hi"_s), message(MessageRole::assistant, u"hello"_s), user});
    case History::afterToolResult:
        // The call and its result are the first two of four messages, so both still fall within
        // the last four, counting the new user text.
        return conversationOf({message(MessageRole::assistant, {}, {call(u"files_read"_s)}),
                               message(MessageRole::tool, u"contents"_s), message(MessageRole::assistant, u"done"_s),
                               user});
    case History::afterToolCall:
        return conversationOf({message(MessageRole::assistant, {}, {call(u"files_read"_s)}), user});
    case History::oldToolActivity:
        // Five messages after the tool activity: outside the last four.
        return conversationOf({message(MessageRole::assistant, {}, {call(u"files_read"_s)}),
                               message(MessageRole::tool, u"contents"_s), message(MessageRole::assistant, u"a"_s),
                               message(MessageRole::user, u"b"_s), message(MessageRole::assistant, u"c"_s),
                               message(MessageRole::user, u"d"_s), user});
    case History::emptyToolCalls: {
        AssistantMessage assistant = message(MessageRole::assistant, u"no tools"_s);
        // Present but empty, which must count the same as no tool activity at all.
        assistant.toolCalls = QList<ToolCall>{};
        return conversationOf({assistant, user});
    }
    }
    // Reached only when a cast int matches no enumerator; the cases above all return.
    return {};
}

} // namespace

class TurnComplexityTest : public QObject {
    Q_OBJECT

private slots:
    void classifies_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("history");
        QTest::addColumn<QString>("tier");

        const int fresh = int(History::fresh);
        const int afterResult = int(History::afterToolResult);
        QTest::newRow("empty") << QString() << fresh << u"standard"_s;
        // Blank text is standard even right after tool activity, so blankness outranks the
        // history.
        QTest::newRow("blank") << u"  \n\t "_s << afterResult << u"standard"_s;
        QTest::newRow("acknowledgement in a fresh chat") << u"thanks, great"_s << fresh << u"trivial"_s;
        // The same two words are trivial in a fresh chat. After tool activity an acknowledgement
        // can mean "go on with it", and it rates above other short texts, which only reach
        // standard.
        QTest::newRow("acknowledgement after a tool result") << u"thanks, great"_s << afterResult << u"complex"_s;
        QTest::newRow("acknowledgement right after a tool call")
            << u"yes go ahead"_s << int(History::afterToolCall) << u"complex"_s;
        // The upper edge of trivial in a fresh chat: eight words still pass, and the ninth moves
        // the text to standard.
        QTest::newRow("8 words") << words(8) << fresh << u"trivial"_s;
        QTest::newRow("9 words") << words(9) << fresh << u"standard"_s;
        // The upper edge of standard: 24 words stay there, and the 25th makes the text complex,
        // with or without tool activity.
        QTest::newRow("24 words") << words(24) << fresh << u"standard"_s;
        QTest::newRow("25 words") << words(25) << fresh << u"complex"_s;
        QTest::newRow("25 words after tools") << words(25) << afterResult << u"complex"_s;
        // Five words would be trivial in a fresh chat; recent tool activity lifts them to standard
        // but no further.
        QTest::newRow("5 words after tools") << words(5) << afterResult << u"standard"_s;
        QTest::newRow("24 words after tools") << words(24) << afterResult << u"standard"_s;
        // Nine words by any whitespace, hence standard. Splitting at spaces alone would find six
        // pieces and give trivial.
        QTest::newRow("words split by line breaks") << u"one\ntwo\n\nthree four\tfive six seven eight nine"_s
                                                    << fresh << u"standard"_s;
        // Four words would be trivial by length, so the tier here comes from the "then" between
        // two steps.
        QTest::newRow("then marker") << u"read it then fix"_s << fresh << u"complex"_s;
        QTest::newRow("then marker in capitals") << u"Read it THEN fix"_s << fresh << u"complex"_s;
        // With nothing before it, "then" joins no steps, so the three words are judged by length.
        QTest::newRow("then at the very start") << u"then fix it"_s << fresh << u"trivial"_s;
        // The numbers are found in the middle of a line and without a space after the dot.
        QTest::newRow("inline numbered list") << u"do this: 1.read 2.write"_s << fresh << u"complex"_s;
        // Ten words after tools would be standard by length, so the wording has to be what makes
        // this complex.
        QTest::newRow("marker after tools") << u"please look at the logs and after that restart it"_s
                                            << afterResult << u"complex"_s;
        QTest::newRow("tool activity older than four messages")
            << u"ok thanks"_s << int(History::oldToolActivity) << u"trivial"_s;
        QTest::newRow("an empty tool-call list is no activity")
            << u"ok thanks"_s << int(History::emptyToolCalls) << u"trivial"_s;
    }
    void classifies()
    {
        QFETCH(QString, text);
        QFETCH(int, history);
        QFETCH(QString, tier);
        // The leading :: is needed because the fetched local `history` hides the function of the
        // same name.
        const Conversation conversation = ::history(History(history), text);
        // Comparing the text form lets a failing row print the tier's name.
        QCOMPARE(toString(classifyTurnComplexity(text, conversation, false)), tier);
    }

    void forceMakesEveryTextComplexButABlankOne()
    {
        const Conversation conversation = history(History::fresh, u"hi"_s);
        QVERIFY(classifyTurnComplexity(u"hi"_s, conversation, true) == TurnComplexity::complex);
        // Force does not lift a blank text: it stays standard, as it does without the flag.
        QVERIFY(classifyTurnComplexity(u" "_s, conversation, true) == TurnComplexity::standard);
    }

    void rawValues()
    {
        QCOMPARE(toString(TurnComplexity::trivial), u"trivial"_s);
        QVERIFY(turnComplexityFromString(u"complex") == TurnComplexity::complex);
        // Parsing is case-sensitive, and an unknown spelling gives an empty optional instead of a
        // default tier.
        QVERIFY(!turnComplexityFromString(u"Complex").has_value());
        QCOMPARE(allTurnComplexities().size(), size_t(3));
    }

    void recentToolNamesOfTheLastMessages()
    {
        // Five messages, with old_tool in the first. A limit of 4 leaves just that one out, and
        // the repeated files_read collapses into one entry of the set.
        const Conversation conversation = conversationOf({
            message(MessageRole::assistant, {}, {call(u"old_tool"_s)}),
            message(MessageRole::user, u"go"_s),
            message(MessageRole::assistant, {}, {call(u"files_read"_s), call(u"files_read"_s)}),
            message(MessageRole::tool, u"r"_s),
            message(MessageRole::assistant, {}, {call(u"web_search"_s)}),
        });
        QCOMPARE(recentToolNames(conversation, 4), (QSet<QString>{u"files_read"_s, u"web_search"_s}));
        // A limit above the number of messages takes them all and must not run past the start of
        // the list.
        QCOMPARE(recentToolNames(conversation, 10),
                 (QSet<QString>{u"old_tool"_s, u"files_read"_s, u"web_search"_s}));
        QCOMPARE(recentToolNames(conversation, 1), (QSet<QString>{u"web_search"_s}));
        QVERIFY(recentToolNames(history(History::fresh, u"hi"_s), 4).isEmpty());
        // An empty conversation gives an empty set.
        QVERIFY(recentToolNames(Conversation::make(), 4).isEmpty());
    }
};

TOVIMBLE_TEST(TurnComplexityTest)
#include "TurnComplexityTest.moc"
