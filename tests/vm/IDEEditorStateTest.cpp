/*
 * Drives the editor state directly, with no window: file text is handed in by the test and paths
 * serve as keys for the tabs. Tests that need an editor build their own on the stack, so no tabs,
 * cursor or undo steps carry over from one test or data row to the next. Within a test the order
 * of calls does matter, because most steps act on the active tab and on the text, cursor and
 * history that earlier steps left there. The language and symbol lookups are static and need no
 * open tab.
 */
#include "TestRegistry.h"

#include "vm/apps/ide/IDEEditorState.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Opens one tab in the caller's editor and hands the same editor back; ownership stays with the
// caller. The default path is also the key that the save test passes to markSaved and markUnsaved,
// so changing it here breaks that test.
IDEEditorState& editorWith(IDEEditorState& editor, const QString& content, const QString& path = u"/root/a.py"_s)
{
    editor.openFile(path, content);
    return editor;
}

// Needs an open tab, as the active tab is dereferenced unchecked. The text is returned by value,
// so it stays as it was when the editor changes later.
QString activeText(const IDEEditorState& editor)
{
    return editor.activeTab()->content;
}

} // namespace

// The code editor's tabs and text operations, as the IDE tools and the
// editor window use them.
class IDEEditorStateTest : public QObject {
    Q_OBJECT

private slots:
    void openingKeepsOneTabPerPathAndTakesTheLanguageFromTheExtension()
    {
        IDEEditorState editor;
        // The spy has to exist before the first open, or that signal would be missed. The two
        // opens and the edit account for the three signals asked for at the end; the bound is a
        // minimum, so further signals do no harm.
        QSignalSpy changed(&editor, &IDEEditorState::changed);
        const IDETab first = editor.openFile(u"/root/app/main.tsx"_s, u"a"_s);
        QCOMPARE(first.language, std::optional<QString>(u"typescriptreact"_s));
        editor.openFile(u"/root/Dockerfile"_s, u"FROM x"_s);
        QCOMPARE(editor.activeTab()->language, std::optional<QString>(u"dockerfile"_s));
        QVERIFY(editor.applyEdit(u"FROM x"_s, u"FROM y"_s).ok);

        // Opening an open path activates it and keeps its (edited) text.
        const IDETab again = editor.openFile(u"/root/Dockerfile"_s, u"other"_s, u"python"_s);
        // Three texts are in play: "FROM x" as opened, "FROM y" as edited and "other" as passed
        // now. Only "FROM y" shows that the tab was neither reloaded nor overwritten. In the same
        // way the "python" argument must not replace the language already set.
        QCOMPARE(again.content, u"FROM y"_s);
        QCOMPARE(again.language, std::optional<QString>(u"dockerfile"_s));
        QCOMPARE(editor.tabs().size(), 2);
        QVERIFY(changed.count() >= 3);
    }

    void theLanguageComesFromTheWholeNameBeforeTheExtension()
    {
        // A leading dot belongs to the name (".env" has no extension), so
        // such names are matched whole; the editor and the code index agree.
        const QList<std::pair<QString, std::optional<QString>>> cases{
            {u"/root/app/.env"_s, u"dotenv"_s},
            {u"/root/app/.env.local"_s, u"dotenv"_s},
            {u"prod.env"_s, u"dotenv"_s},
            {u"/root/Makefile"_s, u"makefile"_s},
            {u"/root/Dockerfile.dev"_s, u"dockerfile"_s},
            {u"/root/.bashrc"_s, std::nullopt},
            {u"/root/archive.tar.GZ"_s, std::nullopt},
            {u"/root/Notes.MD"_s, u"markdown"_s},
            {u"/root/.config/app.py"_s, u"python"_s},
        };
        // The optionals are compared whole, so the two rows with nullopt demand no language at
        // all, not an empty string. The path is the failure message because one loop covers all
        // rows.
        for (const auto& [path, language] : cases)
            QVERIFY2(IDEEditorState::languageForPath(path) == language, qPrintable(path));
    }

    void closingKeepsTheActiveIndexInTheList()
    {
        IDEEditorState editor;
        for (const QString& name : {u"a"_s, u"b"_s, u"c"_s})
            editor.openFile(u"/root/"_s + name, name);
        // The second of three closed while the third is active: the index
        // is past the end and becomes the last.
        QVERIFY(editor.closeTab(u"/root/b"_s, false).closed);
        QCOMPARE(editor.activeTabIndex(), 1);
        QCOMPARE(editor.activeTab()->path, u"/root/c"_s);
        // A dirty tab needs force.
        QVERIFY(editor.applyEdit(u"c"_s, u"C"_s).ok);
        // Without a path the active tab is meant, here c with its unsaved "C". The outcome tells a
        // refusal from a missing tab: closed is false but wasDirty is true.
        const IDEEditorState::CloseOutcome refused = editor.closeTab(std::nullopt, false);
        QVERIFY(!refused.closed);
        QVERIFY(refused.wasDirty);
        const IDEEditorState::CloseOutcome forced = editor.closeTab(std::nullopt, true);
        // A forced close still reports that unsaved text was dropped.
        QVERIFY(forced.closed && forced.wasDirty);
        QVERIFY(editor.closeTab(u"/root/a"_s, false).closed);
        // With the last tab gone the index is -1, and a further close reports false even with
        // force.
        QCOMPARE(editor.activeTabIndex(), -1);
        QVERIFY(!editor.closeTab(std::nullopt, true).closed);
    }

    void anEditMustMatchExactlyOnce()
    {
        IDEEditorState editor;
        editorWith(editor, u"x x"_s);
        const IDEEditorState::EditOutcome twice = editor.applyEdit(u"x"_s, u"y"_s);
        QVERIFY(!twice.ok);
        QCOMPARE(twice.error, u"2 occurrences found, need exactly 1."_s);
        // Matching is case-sensitive: "X" is not found in "x x".
        QCOMPARE(editor.applyEdit(u"X"_s, u"y"_s).error, u"0 occurrences found, need exactly 1."_s);
        // A refused edit must leave no trace. An undo step pushed before the match was checked
        // would make the next undo appear to do nothing.
        QVERIFY(editor.activeTab()->undoStack.isEmpty());
        QVERIFY(!editor.activeTab()->isDirty);
        QVERIFY(editor.applyEdit(u"x x"_s, u"x y"_s).ok);
        QCOMPARE(activeText(editor), u"x y"_s);
        QVERIFY(editor.activeTab()->isDirty);

        IDEEditorState empty;
        QCOMPARE(empty.applyEdit(u"a"_s, u"b"_s).error, u"No file open."_s);
    }

    void aMultiEditAppliesAllOrNone()
    {
        IDEEditorState editor;
        editorWith(editor, u"alpha\nbeta\ngamma"_s);
        // The second edit's target is made by the first.
        const IDEEditorState::MultiEditOutcome chained =
            editor.applyMultiEdit({{u"alpha"_s, u"delta"_s}, {u"delta\nbeta"_s, u"delta\nBETA"_s}});
        // The first edit turns the text into "delta\nbeta\ngamma", and only then does
        // "delta\nbeta" occur once. Checking both edits against the starting text would refuse the
        // second.
        QCOMPARE(chained.applied, 2);
        QVERIFY(chained.errors.isEmpty());
        QCOMPARE(activeText(editor), u"delta\nBETA\ngamma"_s);
        // Both edits share one undo step, so a single undo takes back the whole batch.
        QCOMPARE(editor.activeTab()->undoStack.size(), 1);

        // One edit that does not fit: nothing changes, and each failure is named.
        const IDEEditorState::MultiEditOutcome refused = editor.applyMultiEdit(
            {{u"gamma"_s, u"GAMMA"_s}, {u"missing"_s, u"x"_s}, {u"\n"_s, u" "_s}});
        // The first edit fits, yet applied is 0 because the batch is dropped as a whole. Errors
        // count edits from 1 and go on past the first failure: "missing" occurs 0 times, and the
        // line break occurs twice in the three-line text.
        QCOMPARE(refused.applied, 0);
        QCOMPARE(refused.errors, QStringList({u"Edit 2: 0 occurrences of target text."_s,
                                              u"Edit 3: 2 occurrences of target text."_s}));
        QCOMPARE(activeText(editor), u"delta\nBETA\ngamma"_s);
        QCOMPARE(editor.activeTab()->undoStack.size(), 1);
    }

    void theUndoHistoryKeepsTwentySteps()
    {
        IDEEditorState editor;
        editorWith(editor, u"0"_s);
        // 21 replacements would store the texts "0" to "20", one more than the limit, so the
        // oldest, "0", falls out. Twenty undos then end at "1", and the next one has nothing left
        // to restore.
        for (int i = 1; i <= 21; ++i)
            QVERIFY(editor.replaceContent(QString::number(i)));
        QCOMPARE(editor.activeTab()->undoStack.size(), IDEEditorState::kUndoLimit);
        for (int i = 0; i < 20; ++i)
            QVERIFY(editor.undo());
        QCOMPARE(activeText(editor), u"1"_s);
        QVERIFY(!editor.undo());
        QCOMPARE(editor.activeTab()->redoStack.size(), 20);
        // A new change after undoing discards the redo steps, as they belong to a text that is no
        // longer reached.
        QVERIFY(editor.replaceContent(u"new"_s));
        QVERIFY(editor.activeTab()->redoStack.isEmpty());
    }

    void linesAreInsertedAndDeletedWithinTheText_data()
    {
        // Qt Test runs the slot of the same name without "_data" once for each row. The QFETCH
        // names and types there must match these columns, and each row must fill them in this
        // order.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("second");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("undoEntries");
        // Inserts use only the first number, a line counted from 1 before which the text goes; the
        // 0 in the second column is a filler.
        QTest::newRow("insert at 1") << u"insert"_s << 1LL << 0LL << true << 2 << u"x\ny\na\nb\nc"_s << 1;
        QTest::newRow("insert below 1") << u"insert"_s << -4LL << 0LL << true << 2 << u"x\ny\na\nb\nc"_s << 1;
        QTest::newRow("insert past the end") << u"insert"_s << 99LL << 0LL << true << 2 << u"a\nb\nc\nx\ny"_s << 1;
        // The range 2 to 99 is cut to 2 to 3, so two lines go and "a" remains.
        QTest::newRow("delete cut to the text") << u"delete"_s << 2LL << 99LL << true << 2 << u"a"_s << 1;
        QTest::newRow("delete past the end") << u"delete"_s << 5LL << 9LL << false << 0 << u"a\nb\nc"_s << 0;
        QTest::newRow("delete backwards") << u"delete"_s << 3LL << 1LL << false << 0 << u"a\nb\nc"_s << 0;
        // The bounds lie beyond 32 bits, so a line number narrowed to int before clamping would
        // lose its value. Clamped first, the range is 1 to 3 and the text ends up empty.
        QTest::newRow("delete huge range") << u"delete"_s << -(1LL << 40) << (1LL << 40) << true << 3 << u""_s << 1;
    }

    void linesAreInsertedAndDeletedWithinTheText()
    {
        QFETCH(QString, operation);
        QFETCH(qint64, first);
        QFETCH(qint64, second);
        QFETCH(bool, ok);
        QFETCH(int, count);
        QFETCH(QString, text);
        QFETCH(int, undoEntries);
        IDEEditorState editor;
        editorWith(editor, u"a\nb\nc"_s);
        const IDEEditorState::LineOutcome outcome =
            operation == u"insert"_s ? editor.insertLines(first, u"x\ny"_s) : editor.deleteLines(first, second);
        QCOMPARE(outcome.ok, ok);
        QCOMPARE(outcome.count, count);
        QCOMPARE(activeText(editor), text);
        QCOMPARE(editor.activeTab()->undoStack.size(), undoEntries);
        // The operation has to be checked too: the insert at 1 has first 1 and second 0 and would
        // otherwise be held to the message for a backward delete.
        if (first > second && operation == u"delete"_s)
            QCOMPARE(outcome.error, u"Invalid range: end_line 1 is before start_line 3."_s);
    }

    void theNumberedViewMarksTheCursor()
    {
        IDEEditorState editor;
        QStringList lines;
        for (int i = 1; i <= 20; ++i)
            lines.append(u"line %1"_s.arg(i));
        editorWith(editor, lines.join(u'\n'));
        const QString window = *editor.goToLine(1000, std::nullopt);
        QCOMPARE(editor.activeTab()->cursorLine, 20);
        QCOMPARE(window.split(u'\n').first(), u"     15  line 15"_s);
        QCOMPARE(window.split(u'\n').last(), u" >   20  line 20"_s);
        QCOMPARE(editor.goToLine(0, 7)->split(u'\n').size(), 6);
        QCOMPARE(editor.activeTab()->cursorCol, 7);

        QCOMPARE(editor.viewText(u"/root/not-open"_s, 1, 2)->first, u" >    1  line 1\n      2  line 2"_s);
        // Backward and past-the-end ranges show nothing instead of failing.
        QCOMPARE(editor.viewText(std::nullopt, 30, 40)->first, QString());
        QCOMPARE(editor.viewText(std::nullopt, 8, 3)->first, QString());
        QCOMPARE(editor.viewText(std::nullopt, -5, 1)->first, u" >    1  line 1"_s);
        IDEEditorState empty;
        // No open tab gives an empty optional, unlike the empty string that an open file gives for
        // a range with no lines.
        QVERIFY(!empty.viewText(std::nullopt, std::nullopt, std::nullopt));
        QVERIFY(!empty.goToLine(1, std::nullopt));
    }

    void typingAndTheCursorComeFromTheEditorView()
    {
        IDEEditorState editor;
        editorWith(editor, u"a\nb\nc\nd"_s);
        editor.setActiveCursor(4, 2);
        QCOMPARE(editor.activeCursorLine(), 4);
        QCOMPARE(editor.activeCursorCol(), 2);
        editor.updateActiveContent(u"a\nb"_s);
        // The cursor stays within the shorter text; equal text adds no step.
        QCOMPARE(editor.activeTab()->cursorLine, 2);
        editor.updateActiveContent(u"a\nb"_s);
        QCOMPARE(editor.activeTab()->undoStack.size(), 1);
        editor.setActiveCursor(99, 0);
        QCOMPARE(editor.activeCursorLine(), 2);
        QCOMPARE(editor.activeCursorCol(), 1);
    }

    void savingClearsTheDirtyFlagOnlyForTheWrittenText()
    {
        IDEEditorState editor;
        editorWith(editor, u"one"_s);
        editor.updateActiveContent(u"two"_s);
        // Stands for a save that finishes after more typing: "one" was written, but the tab
        // already holds "two", so the flag must stay or the newer text would pass as saved.
        editor.markSaved(u"/root/a.py"_s, u"one"_s);
        QVERIFY(editor.activeTab()->isDirty);
        editor.markSaved(u"/root/a.py"_s, u"two"_s);
        QVERIFY(!editor.activeTab()->isDirty);
        // Marks the tab dirty again although its text equals what was saved last.
        editor.markUnsaved(u"/root/a.py"_s);
        QCOMPARE(editor.dirtyTabs().size(), 1);
    }

    void tabsAreReorderedByDragging_data()
    {
        QTest::addColumn<int>("from");
        // The target is a gap between tabs, counted before the dragged tab is taken out. Four tabs
        // have the gaps 0 to 4, so 4 is the end and 5 is refused.
        QTest::addColumn<int>("to");
        QTest::addColumn<QString>("order");
        QTest::newRow("onto itself") << 0 << 0 << u"abcd"_s;
        // Gap 1 is the right edge of tab 0 itself, so nothing moves; gap 2 is the first that
        // carries "a" past "b".
        QTest::newRow("onto the right neighbour") << 0 << 1 << u"abcd"_s;
        QTest::newRow("two to the right") << 0 << 2 << u"bacd"_s;
        QTest::newRow("onto the left neighbour") << 2 << 1 << u"acbd"_s;
        QTest::newRow("to the end") << 0 << 4 << u"bcda"_s;
        QTest::newRow("out of range") << 0 << 5 << u"abcd"_s;
    }

    void tabsAreReorderedByDragging()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QString, order);
        IDEEditorState editor;
        // One-letter paths let the order be read back by joining them.
        for (const QChar name : u"abcd"_s)
            editor.openFile(QString(name), QString());
        // Focuses "b", whose index changes in several rows, for example from 1 to 0 when "a" goes
        // to the end. The active tab must follow the tab, not the index.
        editor.focusTabAt(1);
        editor.moveTab(from, to);
        QString now;
        for (const IDETab& tab : editor.tabs())
            now += tab.path;
        QCOMPARE(now, order);
        QCOMPARE(editor.activeTab()->path, u"b"_s);
        QCOMPARE(editor.indexOfTab(editor.tabList().at(0).toMap().value(u"id"_s).toString()), 0);
        QCOMPARE(editor.indexOfTab(u"not an id"_s), -1);
    }

    void symbolsAreFoundLineByLine()
    {
        const QList<IDESymbol> symbols = IDEEditorState::extractSymbols(
            u"// func hidden()\n"
            "let total = 5\n"
            "class Foo(Base):\n"
            "    def run(self):\n"
            "myfunc run()\n"
            "export async function load() {}\n"
            "  # class Commented:\n"
            "public struct Point {"_s);
        QStringList found;
        for (const IDESymbol& symbol : symbols)
            found.append(u"%1 %2 %3"_s.arg(toString(symbol.kind), symbol.name).arg(symbol.line));
        QCOMPARE(found, QStringList({u"variable total 2"_s, u"class Foo 3"_s, u"function run 4"_s,
                                     u"function run 5"_s, u"function load 6"_s, u"struct Point 8"_s}));
        // The text form is all lower case, unlike the enumerator's spelling, and "Class" with a
        // capital is not accepted.
        QVERIFY(ideSymbolKindFromString(u"typealias") == std::optional(IDESymbolKind::typeAlias));
        QVERIFY(!ideSymbolKindFromString(u"Class"));
    }

    void theDiffUsesTheWorkspaceLineDiff()
    {
        IDEEditorState editor;
        editorWith(editor, u"a\nb\nX\nd\ne\nf"_s, u"/root/letters.txt"_s);
        // The argument is the old side and the tab's text the new one, so "c" is removed and "X"
        // added. Two unchanged lines on either side make the hunk five lines long, which leaves
        // out "f".
        const QString changed = editor.diff(u"/root/letters.txt"_s, u"a\nb\nc\nd\ne\nf"_s);
        QVERIFY2(changed.startsWith(u"--- a/letters.txt\n+++ b/letters.txt\n@@ -1,5 +1,5 @@\n a\n b\n-c\n+X\n d\n e"_s),
                 qPrintable(changed));
        QCOMPARE(editor.diff(u"/root/letters.txt"_s, u"a\nb\nX\nd\ne\nf"_s), u"No changes."_s);
        QCOMPARE(editor.diff(u"/root/other.txt"_s, QString()), u"File not open in editor."_s);
        // One inserted line is one added line, not a rewrite of the rest.
        editor.updateActiveContent(u"new\na\nb\nX\nd\ne\nf"_s);
        const QStringList lines = editor.diff(u"/root/letters.txt"_s, u"a\nb\nX\nd\ne\nf"_s).split(u'\n');
        // The "+++" header also starts with a plus and must not count as an added line; the count
        // of removed lines leaves out "---" likewise.
        const auto added = std::count_if(lines.begin(), lines.end(), [](const QString& line) {
            return line.startsWith(u'+') && !line.startsWith(u"+++"_s);
        });
        const auto removed = std::count_if(lines.begin(), lines.end(), [](const QString& line) {
            return line.startsWith(u'-') && !line.startsWith(u"---"_s);
        });
        QCOMPARE(added, 1);
        QCOMPARE(removed, 0);
        // A file that is not in the workspace yet: every line is new.
        QVERIFY(editor.diff(u"/root/letters.txt"_s, std::nullopt).contains(u"+new\n+a"_s));
    }
};

TOVIMBLE_TEST(IDEEditorStateTest)
#include "IDEEditorStateTest.moc"
