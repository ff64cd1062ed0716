/*
 * Pins the rules behind the tool-call cards: which events belong to a card, how arguments are
 * shown, and how names, paths, costs, ages and slots turn into text or symbols. Some tests pair a
 * table of rows with a slot that runs once per row and checks the rule's answer; the others call
 * several small rules in turn. The rules are called directly with values built in the test,
 * without a store or a view, so nothing has to be waited for.
 */
#include "chat/ToolCallCards.h"

#include "TestRegistry.h"

#include <QJsonArray>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The conversation and turn that childEvents asks about. toolEvent uses them by default, so an
// event belongs to both unless a row overrides one.
const QString kConversation = u"11111111-1111-1111-1111-111111111111"_s;
const QString kTurn = u"22222222-2222-2222-2222-222222222222"_s;

// Builds an event whose type, conversation and turn already fit a child call, so that a row states
// only its metadata and what it wants to differ.
AgentEvent toolEvent(const QString& metadata, AgentEventType type = AgentEventType::toolCall,
                     const std::optional<QString>& conversation = kConversation,
                     const std::optional<QString>& turn = kTurn)
{
    AgentEvent event = AgentEvent::make(type, EventLogLevel::userFacing);
    // A null string means no metadata at all, while an empty string that is not null would be set
    // as metadata.
    event.metadata = metadata.isNull() ? std::nullopt : std::optional(metadata);
    event.conversationID = conversation;
    event.messageID = turn;
    return event;
}

} // namespace

// The rules the message views and tool-call cards apply to their records.
class ToolCallCardRulesTest : public QObject {
    Q_OBJECT

private slots:
    void childEvents_data()
    {
        QTest::addColumn<AgentEvent>("event");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("child");
        const QString parent = uR"({"parentToolCallID":"call_0"})"_s;
        const QString codeact = uR"({"parentToolCallID":"call_0","origin":"codeact"})"_s;
        QTest::newRow("parent matches") << toolEvent(parent) << QString() << true;
        // Call IDs are compared exactly, letter case included.
        QTest::newRow("letter case differs") << toolEvent(uR"({"parentToolCallID":"CALL_0"})"_s) << QString() << false;
        QTest::newRow("a tool result") << toolEvent(parent, AgentEventType::toolResult) << QString() << false;
        QTest::newRow("an error") << toolEvent(parent, AgentEventType::error) << QString() << false;
        // Metadata has to hold text values only: one number spoils the whole object, even with the
        // right parent ID beside it. The next row has the same depth as text and is accepted.
        QTest::newRow("a number value") << toolEvent(uR"({"parentToolCallID":"call_0","depth":1})"_s) << QString()
                                        << false;
        QTest::newRow("the same as text") << toolEvent(uR"({"parentToolCallID":"call_0","depth":"1"})"_s)
                                          << QString() << true;
        QTest::newRow("not json") << toolEvent(u"{parentToolCallID"_s) << QString() << false;
        QTest::newRow("no metadata") << toolEvent(QString()) << QString() << false;
        // An origin that is asked for must be present and equal. The null origin in the rows above
        // sets no such condition.
        QTest::newRow("codeact without origin") << toolEvent(parent) << u"codeact"_s << false;
        QTest::newRow("codeact other origin")
            << toolEvent(uR"({"parentToolCallID":"call_0","origin":"agent"})"_s) << u"codeact"_s << false;
        QTest::newRow("codeact origin") << toolEvent(codeact) << u"codeact"_s << true;
        // Providers reuse "call_0" in every turn: another turn's or another
        // conversation's call of that id is not ours.
        QTest::newRow("same id, other turn")
            << toolEvent(parent, AgentEventType::toolCall, kConversation, u"33333333-3333-3333-3333-333333333333"_s)
            << QString() << false;
        QTest::newRow("same id, other conversation")
            << toolEvent(parent, AgentEventType::toolCall, u"44444444-4444-4444-4444-444444444444"_s, kTurn)
            << QString() << false;
        // Missing IDs are not treated alike: an event without a conversation is turned away, while
        // the next row, without a turn, is accepted.
        QTest::newRow("no conversation named") << toolEvent(parent, AgentEventType::toolCall, std::nullopt, kTurn)
                                               << QString() << false;
        QTest::newRow("turn not named") << toolEvent(codeact, AgentEventType::toolCall, kConversation, std::nullopt)
                                        << u"codeact"_s << true;
    }

    void childEvents()
    {
        QFETCH(AgentEvent, event);
        QFETCH(QString, origin);
        QFETCH(bool, child);
        // The braces hold the parent call ID, origin, conversation and turn, in that order. All
        // four are strings, so the compiler would not notice a swap.
        QCOMPARE(ToolCallCardRules::isChildEvent(event, {u"call_0"_s, origin, kConversation, kTurn}), child);
    }

    // What an approval card shows of an argument: every character, with
    // what would not show marked, and the value's size where it is more
    // than one short line.
    void shownArguments_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("summary");
        QTest::newRow("plain") << u"ls -la"_s << u"ls -la"_s << QString();
        QTest::newRow("empty") << QString() << QString() << QString();
        QTest::newRow("a tab inside") << u"a\tb"_s << u"a\tb"_s << QString();
        // A tab between letters shows as a gap, but at the end it would not be seen, so it is
        // drawn as an arrow and counted as marked.
        QTest::newRow("a trailing tab") << u"a\t"_s << u"a⇥"_s << u"1 line · 2 characters · 1 marked"_s;
        // The final line break opens no second line, so this is still one short line and gets no
        // summary.
        QTest::newRow("a final line break") << u"a\n"_s << u"a\n"_s << QString();
        // Three breaks make four lines: a, two blank ones and b. The 5 characters include the
        // breaks.
        QTest::newRow("two blank lines stay") << u"a\n\n\nb"_s << u"a\n\n\nb"_s << u"4 lines · 5 characters"_s;
        // Three blank lines in a row are enough to be folded into one mark. Each of them is just
        // its line break here, so 3 characters count as marked.
        QTest::newRow("three blank lines are one mark")
            << u"a\n\n\n\nb"_s << u"a\n⟨3 blank lines⟩\nb"_s << u"5 lines · 6 characters · 3 marked"_s;
        // Lines of spaces or tabs count as blank too. The mark stands for 2 + 2 + 3 = 7
        // characters: each line's blanks plus its break.
        QTest::newRow("blank lines of spaces") << u"a\n \n\t\n  \nb"_s << u"a\n⟨3 blank lines⟩\nb"_s
                                               << u"5 lines · 10 characters · 7 marked"_s;
        // The last break ends the third blank line and starts no further one, which gives 4 lines
        // and not 5.
        QTest::newRow("blank lines at the end") << u"a\n\n\n\n"_s << u"a\n⟨3 blank lines⟩\n"_s
                                                << u"4 lines · 5 characters · 3 marked"_s;
        // Only the line feed breaks the line; the carriage return before it is marked like other
        // characters that would not show.
        QTest::newRow("CRLF") << u"a\r\nb"_s << u"a⟨U+000D⟩\nb"_s << u"2 lines · 4 characters · 1 marked"_s;
        QTest::newRow("a no-break space") << u"rm a\u00A0b"_s << u"rm a⟨U+00A0⟩b"_s
                                          << u"1 line · 6 characters · 1 marked"_s;
        // Marked and counted as a character, but not as a line break, so the value still has 1
        // line.
        QTest::newRow("a line separator") << u"a\u2028b"_s << u"a⟨U+2028⟩b"_s << u"1 line · 3 characters · 1 marked"_s;
        QTest::newRow("bidi isolates") << u"\u2067x\u2069"_s << u"⟨U+2067⟩x⟨U+2069⟩"_s
                                       << u"1 line · 3 characters · 2 marked"_s;
        QTest::newRow("a byte-order mark") << u"\uFEFFa"_s << u"⟨U+FEFF⟩a"_s << u"1 line · 2 characters · 1 marked"_s;
        QTest::newRow("an escape") << u"a\u001B[2Jb"_s << u"a⟨U+001B⟩[2Jb"_s << u"1 line · 6 characters · 1 marked"_s;
        // Characters are counted by code point: U+E0041 takes two UTF-16 units but counts once, so
        // the total is 2 and not 3.
        QTest::newRow("a tag character") << QString::fromUcs4(U"a\U000E0041") << u"a⟨U+E0041⟩"_s
                                         << u"1 line · 2 characters · 1 marked"_s;
        // Lying beyond 16 bits is no reason for a mark: this character is visible, unlike the tag
        // character above.
        QTest::newRow("an emoji stays") << QString::fromUcs4(U"tea \U0001F375") << QString::fromUcs4(U"tea \U0001F375")
                                        << QString();
        // Half of a surrogate pair is not valid text, so it is put together from a QChar and not
        // written as a character in the literal.
        QTest::newRow("a lone surrogate") << (u"a"_s + QChar(0xD800)) << u"a⟨U+D800⟩"_s
                                          << u"1 line · 2 characters · 1 marked"_s;
        // The limit for a short line is 200 characters: 201 get a summary and 200 do not. The text
        // itself is not shortened in either case.
        QTest::newRow("many characters") << QString(201, u'x') << QString(201, u'x') << u"1 line · 201 characters"_s;
        QTest::newRow("just enough") << QString(200, u'x') << QString(200, u'x') << QString();
    }
    void shownArguments()
    {
        QFETCH(QString, value);
        QFETCH(QString, shown);
        QFETCH(QString, summary);
        const ToolCallCardRules::ShownArgument argument = ToolCallCardRules::shownArgument(value);
        QCOMPARE(argument.text, shown);
        QCOMPARE(argument.summary, summary);
    }

    // Covers arguments that are missing, of the wrong type or at a limit, since each reader has to
    // return something a card can show.
    void argumentReaders()
    {
        namespace R = ToolCallCardRules;
        QCOMPARE(R::taskDescription({}), u"Sub-agent task"_s);
        // A value that is not text falls back to the default like a missing one, but an empty
        // text, as in the next line, is kept as given.
        QCOMPARE(R::taskDescription({{u"description"_s, 3}}), u"Sub-agent task"_s);
        QCOMPARE(R::taskDescription({{u"description"_s, u""_s}}), QString(u""_s));
        QCOMPARE(R::promptPreview({{u"prompt"_s, u" \n\t \n"_s}}), QString());
        // 140 characters fit whole. One more is cut off and replaced by an ellipsis, which comes
        // on top of the 140.
        const QString exact(140, u'p');
        QCOMPARE(R::promptPreview({{u"prompt"_s, exact}}), exact);
        QCOMPARE(R::promptPreview({{u"prompt"_s, exact + u"q"_s}}), exact + u"…"_s);
        // Characters as a person counts them: an accent joined to its letter is one.
        const QString accented = QString(u"e\u0301"_s).repeated(141);
        // The 141 letters are 282 UTF-16 units. The cut falls after 140 letters, at unit 280, so
        // no letter is parted from its accent.
        QCOMPARE(R::promptPreview({{u"prompt"_s, accented}}), QString(u"e\u0301"_s).repeated(140) + u"…"_s);
        // Entries that are not strings are dropped and the others keep their order.
        QCOMPARE(R::stringListArgument({{u"tool_allowlist"_s, QJsonArray{u"a"_s, 1, u"b"_s}}}, u"tool_allowlist"_s),
                 (QStringList{u"a"_s, u"b"_s}));
        // A bare string where a list is expected gives an empty list, not a list of one.
        QCOMPARE(R::stringListArgument({{u"tool_allowlist"_s, u"a"_s}}, u"tool_allowlist"_s), QStringList());

        // Empty code still counts as one line. A final break adds none, so "a\nb\n" has 2, but a
        // blank line in the middle counts.
        QCOMPARE(R::codeLineCountLabel(QString()), u"1 line"_s);
        QCOMPARE(R::codeLineCountLabel(u"a\nb\n"_s), u"2 lines"_s);
        QCOMPARE(R::codeLineCountLabel(u"a\n\nb"_s), u"3 lines"_s);
    }

    // The fanout column is the number the arguments call for; slotCount is the number of labels
    // made from it, which is held between 1 and 32 in these rows.
    void wideResearchSlots_data()
    {
        QTest::addColumn<QJsonObject>("arguments");
        QTest::addColumn<qint64>("fanout");
        QTest::addColumn<int>("slotCount");
        QTest::addColumn<QString>("lastLabel");
        QJsonArray forty;
        for (int i = 0; i < 40; ++i)
            forty.append(u"angle %1"_s.arg(i));
        // Without a fanout argument, the number of focus entries is the fanout, and the entries
        // themselves become the labels.
        QTest::newRow("three angles") << QJsonObject{{u"focus"_s, QJsonArray{u"a"_s, u"b"_s, u"c"_s}}} << qint64(3) << 3
                                      << u"c"_s;
        // The fanout is reported as asked, but the labels stop at 32, and the total inside the
        // label is the held number, not 40.
        QTest::newRow("fanout 40") << QJsonObject{{u"fanout"_s, 40}} << qint64(40) << 32 << u"Slot 32/32"_s;
        QTest::newRow("fanout 0") << QJsonObject{{u"fanout"_s, 0}} << qint64(0) << 1 << u"Slot 1/1"_s;
        // With neither argument given, the fanout is 8.
        QTest::newRow("neither") << QJsonObject{} << qint64(8) << 8 << u"Slot 8/8"_s;
        // The first 32 entries are kept. They are numbered from 0, so the last label is angle 31.
        QTest::newRow("forty angles") << QJsonObject{{u"focus"_s, forty}} << qint64(40) << 32 << u"angle 31"_s;
    }

    void wideResearchSlots()
    {
        QFETCH(QJsonObject, arguments);
        QFETCH(qint64, fanout);
        QFETCH(int, slotCount);
        QFETCH(QString, lastLabel);
        QCOMPARE(ToolCallCardRules::wideResearchFanout(arguments), fanout);
        const QStringList labels = ToolCallCardRules::slotLabels(arguments);
        // Compared before last() is called, which must not be used on an empty list; QCOMPARE
        // leaves the test on a mismatch.
        QCOMPARE(labels.size(), slotCount);
        QCOMPARE(labels.last(), lastLabel);
    }

    void durationsAndAges()
    {
        QCOMPARE(ToolCallCardRules::formatEventDuration(250), u"250ms"_s);
        // Cut and not rounded, so a value just under a second never reads as 1000ms.
        QCOMPARE(ToolCallCardRules::formatEventDuration(999.9), u"999ms"_s);
        QCOMPARE(ToolCallCardRules::formatEventDuration(1000), u"1.0s"_s);
        // Longer times stay in seconds with one decimal: 61234 / 1000 = 61.234 gives 61.2s,
        // without minutes.
        QCOMPARE(ToolCallCardRules::formatEventDuration(61234), u"61.2s"_s);
        // The number is read from behind the last dash: run-slot-10 gives 10. With nothing behind
        // the dash the answer is 0.
        QCOMPARE(ToolCallCardRules::slotNumber(u"run-slot-10"_s), 10);
        QCOMPARE(ToolCallCardRules::slotNumber(u"pending-3"_s), 3);
        QCOMPARE(ToolCallCardRules::slotNumber(u"x-"_s), 0);

        const QDateTime now = QDateTime::currentDateTimeUtc();
        QCOMPARE(ToolCallCards::relativeAge(now.addSecs(5), now), u"now"_s);
        QCOMPARE(ToolCallCards::relativeAge(now.addMSecs(-999), now), u"now"_s);
        // Seconds are spelled out here, while ToolAuditModel::relativeTime says "just now" for the
        // same age. A larger unit is cut down to whole ones: 125 / 60 gives 2m.
        QCOMPARE(ToolCallCards::relativeAge(now.addSecs(-59), now), u"59s ago"_s);
        QCOMPARE(ToolCallCards::relativeAge(now.addSecs(-125), now), u"2m ago"_s);
        QCOMPARE(ToolCallCards::relativeAge(now.addSecs(-7300), now), u"2h ago"_s);
        QCOMPARE(ToolCallCards::relativeAge(now.addDays(-3), now), u"3d ago"_s);
    }

    void toolKindsAndIcons_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("exec beats write") << u"terminal_write"_s << u"EXEC"_s << u"terminal"_s;
        // The kind comes from parts of the name without regard to word limits: "prune" contains
        // "run", which makes it EXEC. The symbol is chosen separately and is still the folder.
        QTest::newRow("run inside a word") << u"files_prune"_s << u"EXEC"_s << u"folder"_s;
        QTest::newRow("write") << u"notes_create"_s << u"WRITE"_s << u"note.text"_s;
        QTest::newRow("read") << u"browser_navigate"_s << u"READ"_s << u"globe"_s;
        QTest::newRow("web search") << u"web_search"_s << u"READ"_s << u"globe"_s;
        // The more telling part wins: an MCP tool about email gets the envelope, and the puzzle
        // piece is left for the one in the next row.
        QTest::newRow("mcp email") << u"mcp__email_list"_s << u"READ"_s << u"envelope"_s;
        QTest::newRow("mcp") << u"mcp__github_list"_s << u"READ"_s << u"puzzlepiece.extension"_s;
        QTest::newRow("memory") << u"recall_MEMORY"_s << u"READ"_s << u"brain"_s;
        QTest::newRow("image") << u"make_image"_s << u"READ"_s << u"eye"_s;
        // An empty name has an answer as well: READ and the wrench.
        QTest::newRow("none") << QString() << u"READ"_s << u"wrench"_s;
    }

    void toolKindsAndIcons()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, symbol);
        QCOMPARE(ToolCallCards::toolKind(name), kind);
        QCOMPARE(ToolCallCards::toolIcon(name).value(u"symbol"_s).toString(), symbol);
    }

    void metadataFacts()
    {
        // Small amounts keep more decimals so that they do not read as zero: five for 0.00031,
        // three for 0.25 and two for 3.
        QCOMPARE(ToolCallCards::formatUSD(0.00031), u"$0.00031"_s);
        QCOMPARE(ToolCallCards::formatUSD(0.25), u"$0.250"_s);
        QCOMPARE(ToolCallCards::formatUSD(3), u"$3.00"_s);
        QCOMPARE(ToolCallCards::groundingBadge(u"unknown"_s, {}).value(u"word"_s).toString(), u"unverified"_s);
        // Without a detail text the badge explains itself with a fixed sentence; a given detail
        // replaces it, as the next check shows.
        QCOMPARE(ToolCallCards::groundingBadge(u"corrected"_s, {}).value(u"help"_s).toString(),
                 u"One or more factual claims failed verification."_s);
        QCOMPARE(ToolCallCards::groundingBadge(u"corrected"_s, u"Paris, not Lyon"_s).value(u"help"_s).toString(),
                 u"Paris, not Lyon"_s);
        // A status that earns no badge gives an empty map, and so does an empty status.
        QVERIFY(ToolCallCards::groundingBadge(u"Verified"_s, {}).isEmpty());
        QVERIFY(ToolCallCards::groundingBadge(QString(), {}).isEmpty());
    }

    void richToolResults_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("isError");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("first line, any case") << u"/root/Workspace/report.PDF\nQuarterly numbers"_s << false
                                              << u"/root/Workspace/report.PDF"_s << u"Quarterly numbers"_s;
        // The line has to begin with the path. Only blanks around it are ignored, as the next row
        // shows.
        QTest::newRow("not at the start") << u"Saved to /root/Workspace/report.pdf"_s << false << QString()
                                          << QString();
        // A subtitle is taken only when the path stands on the first line, so "more" is not used
        // here.
        QTest::newRow("a later line") << u"done\n  /root/Workspace/Images/a.png \nmore"_s << false
                                      << u"/root/Workspace/Images/a.png"_s << QString();
        QTest::newRow("an error") << u"/root/Workspace/a.png"_s << true << QString() << QString();
        QTest::newRow("no extension") << u"/root/Workspace/README"_s << false << QString() << QString();
        // A crafted path that only begins with the workspace folder.
        QTest::newRow("climbs out") << u"/root/Workspace/../../etc/shadow.txt"_s << false << QString() << QString();
        // The first line folds to /root/.ssh/id.txt, outside the folder, and is passed over. The
        // search goes on to the second line, whose path then has no subtitle.
        QTest::newRow("climbs out to a later line")
            << u"/root/Workspace/../.ssh/id.txt\n/root/Workspace/ok.md"_s << false << u"/root/Workspace/ok.md"_s
            << QString();
        // The folded form is what comes back: a/.. cancels out and the double slash becomes one.
        QTest::newRow("folded inside") << u"/root/Workspace/a/../b//c.txt"_s << false << u"/root/Workspace/b/c.txt"_s
                                       << QString();
    }

    void richToolResults()
    {
        QFETCH(QString, content);
        QFETCH(bool, isError);
        QFETCH(QString, path);
        QFETCH(QString, subtitle);
        const auto found = ToolCallCardRules::richToolResult(content, isError);
        // No result and a result without a subtitle are both compared as an empty string, so one
        // table covers all the cases.
        QCOMPARE(found ? found->path : QString(), path);
        QCOMPARE(found && found->subtitle ? *found->subtitle : QString(), subtitle);
    }

    void deliverablesAndKinds()
    {
        // Only two of the four calls yield a file: files_read does not write, and the third call's
        // path is a number. The arguments are JSON text, as a call carries them.
        const QVariantList calls{
            QVariantMap{{u"name"_s, u"files_write"_s}, {u"arguments"_s, uR"({"path":"/root/Workspace/a/notes.md"})"_s}},
            QVariantMap{{u"name"_s, u"files_read"_s}, {u"arguments"_s, uR"({"path":"/root/x"})"_s}},
            QVariantMap{{u"name"_s, u"code_create_file"_s}, {u"arguments"_s, uR"({"path":3})"_s}},
            QVariantMap{{u"name"_s, u"notes_create"_s}, {u"arguments"_s, uR"({"path":"/root/Workspace/dir/"})"_s}},
        };
        const QVariantList deliverables = ToolCallCards::fileDeliverables(calls);
        QCOMPARE(deliverables.size(), 2);
        QCOMPARE(deliverables[0].toMap().value(u"name"_s).toString(), u"notes.md"_s);
        // The slash at the end is ignored, so the name is the last part that is not empty.
        QCOMPARE(deliverables[1].toMap().value(u"name"_s).toString(), u"dir"_s);
        // The extension decides, in any letter case. A name without one, or with an unknown one,
        // gets the plain document symbol.
        QCOMPARE(ToolCallCards::workspaceKindSymbol(u"/root/Workspace/a.PY"_s),
                 u"chevron.left.forwardslash.chevron.right"_s);
        QCOMPARE(ToolCallCards::workspaceKindSymbol(u"/root/Workspace/a.png"_s), u"photo"_s);
        QCOMPARE(ToolCallCards::workspaceKindSymbol(u"/root/Workspace/Makefile"_s), u"doc.text"_s);
        QCOMPARE(ToolCallCards::workspaceKindSymbol(u"/root/Workspace/a.xyz"_s), u"doc.text"_s);
    }
};

TOVIMBLE_TEST(ToolCallCardRulesTest)
#include "ToolCallCardRulesTest.moc"
