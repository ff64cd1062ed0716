#include "chat/MarkdownBlockModel.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

#include "TestRegistry.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

// A reply cut into its Markdown blocks, and updated block by block.
class MarkdownBlockModelTest : public QObject {
    Q_OBJECT

private slots:
    void split_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("blocks");
        QTest::newRow("paragraphs") << u"One\nline two\n\n\nThree\n"_s << QStringList{u"One\nline two"_s, u"Three"_s};
        QTest::newRow("a fence keeps its blank lines")
            << u"Code:\n\n```py\na = 1\n\nb = 2\n```\n\nAfter"_s
            << QStringList{u"Code:"_s, u"```py\na = 1\n\nb = 2\n```"_s, u"After"_s};
        QTest::newRow("a fence still open while streaming")
            << u"Intro\n\n~~~\nx\n\n"_s << QStringList{u"Intro"_s, u"~~~\nx\n\n"_s};
        QTest::newRow("a loose list stays one block")
            << u"- one\n\n- two\n\n  more of two\n\n1. first\n\nEnd"_s
            << QStringList{u"- one\n\n- two\n\n  more of two\n\n1. first"_s, u"End"_s};
        QTest::newRow("blank only") << u"\n \n\t\n"_s << QStringList{};
        // Fenced code ends at its closing fence: what follows is never code,
        // and a fence at the start of a line opens a block of its own.
        QTest::newRow("a list after a closed fence")
            << u"```py\nx = 1\n```\n\n1. first\n2. second"_s
            << QStringList{u"```py\nx = 1\n```"_s, u"1. first\n2. second"_s};
        QTest::newRow("an indented line after a closed fence")
            << u"```\nx\n```\n\n    indented"_s << QStringList{u"```\nx\n```"_s, u"    indented"_s};
        QTest::newRow("a fence right under a line")
            << u"Here:\n```sh\nls\n```\nDone"_s << QStringList{u"Here:"_s, u"```sh\nls\n```"_s, u"Done"_s};
        QTest::newRow("a code span at the start of a line")
            << u"Use\n```x``` here\n\nok"_s << QStringList{u"Use\n```x``` here"_s, u"ok"_s};
        QTest::newRow("a fence inside a list item stays in it")
            << u"1. Run:\n   ```sh\n   ls\n   ```\n\n2. Next"_s
            << QStringList{u"1. Run:\n   ```sh\n   ls\n   ```\n\n2. Next"_s};
    }
    void split()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, blocks);
        QCOMPARE(MarkdownBlockModel::split(text), blocks);
    }

    // A block too long to lay out at once goes in pieces, cut where a line
    // or a word ends when it can; streamed, the pieces come out as the
    // whole text cut at once gives them. Fenced code stays whole.
    void longBlocksGoInPieces_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("cut");
        QString token(3 * MarkdownBlockModel::kPieceChars + 5, u'x');
        token[MarkdownBlockModel::kPieceChars - 1] = QChar(0xD83D);  // a surrogate pair across the limit
        token[MarkdownBlockModel::kPieceChars] = QChar(0xDE00);
        QString words;
        while (words.size() < 2 * MarkdownBlockModel::kPieceChars)
            words += u"a word or two, "_s;
        QString lines;
        while (lines.size() < 2 * MarkdownBlockModel::kPieceChars)
            lines += u"- an item of a long list\n"_s;
        QTest::newRow("one long token") << u"Intro\n\n"_s + token + u"\n\nEnd"_s << true;
        QTest::newRow("a long paragraph of words") << words << true;
        QTest::newRow("a long list") << lines << true;
        QTest::newRow("long fenced code") << u"```\n"_s + token + u"\n```"_s << false;
        QTest::newRow("ordinary text") << u"One\n\nTwo"_s << false;
    }
    void longBlocksGoInPieces()
    {
        QFETCH(QString, text);
        QFETCH(bool, cut);
        const QStringList blocks = MarkdownBlockModel::split(text);
        qsizetype longest = 0;
        for (const QString& block : blocks)
            longest = std::max(longest, block.size());
        QCOMPARE(longest <= MarkdownBlockModel::kPieceChars, cut || text.size() < 100);
        for (const QString& block : blocks) {
            QVERIFY(!block.isEmpty());
            QVERIFY(!block.front().isLowSurrogate());
            QVERIFY(!block.back().isHighSurrogate());
        }
        // Streamed in steps of any size, the rows are those of the whole text.
        for (const qsizetype step : {qsizetype(997), qsizetype(4096)}) {
            MarkdownBlockModel model;
            for (qsizetype end = step; end < text.size() + step; end += step)
                model.setText(text.left(end));
            QCOMPARE(model.rowCount(), blocks.size());
            for (int row = 0; row < model.rowCount(); ++row) {
                const QString& block = blocks.at(row);
                const QString shown = MarkdownBlockModel::fencedCode(block)
                    ? block : MarkdownBlockModel::breakable(MarkdownBlockModel::withTagsAsText(block));
                QCOMPARE(model.data(model.index(row), MarkdownBlockModel::BlockRole).toString(), shown);
            }
        }
    }

    // A long table goes in pieces of whole rows, each a table under the
    // header row of the whole, so every row is shown as a row of it; a
    // stream gives the same pieces.
    void aLongTableGoesInPiecesUnderItsHeader_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("rows");
        // Inside a block quote, every line begins with its markers.
        const auto table = [](int rows, const QString& cell, const QString& quote = {}) {
            QString text = quote + u"| id | name | value |\n"_s + quote + u"|:---|---|--:|\n"_s;
            for (int row = 0; row < rows; ++row)
                text += quote + u"| %1 | %2 | %3 |\n"_s.arg(row).arg(cell).arg(row * 7);
            text.chop(1);
            return text;
        };
        QTest::newRow("3,000 short rows") << table(3000, u"quick **brown** fox"_s) << 3000;
        QTest::newRow("long rows") << table(250, QString(300, u'w')) << 250;
        QTest::newRow("just over the rows of a piece")
            << table(int(MarkdownBlockModel::kTableRows) + 1, u"x"_s) << int(MarkdownBlockModel::kTableRows) + 1;
        QTest::newRow("after a paragraph, before another")
            << u"The results:\n\n"_s + table(450, u"y"_s) + u"\n\nThat is all."_s << 450;
        QTest::newRow("in a block quote") << table(3000, u"quoted"_s, u"> "_s) << 3000;
        QTest::newRow("in a block quote, long rows") << table(250, QString(300, u'q'), u">"_s) << 250;
        QTest::newRow("in a nested block quote")
            << u"The results:\n\n"_s + table(450, u"z"_s, u"> > "_s) + u"\n\nThat is all."_s << 450;
    }
    void aLongTableGoesInPiecesUnderItsHeader()
    {
        QFETCH(QString, text);
        QFETCH(int, rows);
        const QStringList blocks = MarkdownBlockModel::split(text);
        QStringList shownRows;
        int tables = 0;
        for (const QString& block : blocks) {
            QTextDocument shown;
            shown.setMarkdown(block);
            QTextFrame* root = shown.rootFrame();
            for (QTextFrame* frame : root->childFrames()) {
                auto* piece = qobject_cast<QTextTable*>(frame);
                QVERIFY(piece);
                ++tables;
                QCOMPARE(piece->cellAt(0, 0).firstCursorPosition().block().text(), u"id"_s);
                QVERIFY(piece->rows() <= MarkdownBlockModel::kTableRows + 1);
                for (int row = 1; row < piece->rows(); ++row)
                    shownRows.append(piece->cellAt(row, 0).firstCursorPosition().block().text());
            }
        }
        QVERIFY(tables > 1);
        QCOMPARE(shownRows.size(), rows);
        for (int row = 0; row < rows; ++row)
            QCOMPARE(shownRows.at(row), QString::number(row));
        QVERIFY(blocks.first().startsWith(u"The results:"_s) || blocks.first().contains(u"| id |"_s));
        // Streamed in steps of any size, the rows are those of the whole text.
        for (const qsizetype step : {qsizetype(37), qsizetype(997)}) {
            MarkdownBlockModel model;
            for (qsizetype end = step; end < text.size() + step; end += step)
                model.setText(text.left(end));
            QStringList streamed;
            for (int row = 0; row < model.rowCount(); ++row)
                streamed.append(model.data(model.index(row), MarkdownBlockModel::BlockRole).toString());
            QStringList whole;
            for (const QString& block : blocks)
                whole.append(MarkdownBlockModel::breakable(MarkdownBlockModel::withTagsAsText(block)));
            QCOMPARE(streamed, whole);
        }
    }

    // A run with nowhere to break is given invisible places to break in
    // what is shown; any other text is shown as it is.
    void unbrokenRunsGetPlacesToBreak_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("changed");
        QTest::newRow("ordinary words") << u"a few words\nand lines"_s << false;
        QTest::newRow("a long URL") << u"see https://example.com/"_s + QString(900, u'p') << false;
        QTest::newRow("a base64 blob") << QString(5000, u'Q') << true;
        QTest::newRow("emoji across the limit") << QString(MarkdownBlockModel::kUnbrokenRun - 1, u'e') + u"\U0001F600\U0001F600"_s
                                                   + QString(2000, u'e') << true;
    }
    void unbrokenRunsGetPlacesToBreak()
    {
        QFETCH(QString, text);
        QFETCH(bool, changed);
        QString shown = MarkdownBlockModel::breakable(text);
        QCOMPARE(shown != text, changed);
        qsizetype run = 0;
        for (qsizetype at = 0; at < shown.size(); ++at) {
            const QChar c = shown.at(at);
            if (c == QChar(0x200B))
                QVERIFY(at == 0 || !shown.at(at - 1).isHighSurrogate());
            run = c.isSpace() || c == QChar(0x200B) ? 0 : run + 1;
            // A pair's second half may stand one past the run.
            QVERIFY(run <= MarkdownBlockModel::kUnbrokenRun + 1);
        }
        QCOMPARE(shown.remove(QChar(0x200B)), text);
    }

    // Growing text touches the last block and adds new ones; the finished
    // blocks before it are left alone.
    // A fenced block gives its code without the fences, also while the
    // closing fence has not streamed yet; other blocks are no code.
    void fencedCodeComesWithoutItsFences_data()
    {
        QTest::addColumn<QString>("block");
        QTest::addColumn<bool>("isCode");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("code");
        QTest::newRow("closed") << u"```python\nprint(1)\nprint(2)\n```"_s << true << u"python"_s << u"print(1)\nprint(2)"_s;
        QTest::newRow("still open") << u"```\nls -la"_s << true << QString() << u"ls -la"_s;
        QTest::newRow("tildes") << u"~~~ sh\necho ~\n~~~"_s << true << u"sh"_s << u"echo ~"_s;
        QTest::newRow("empty") << u"```js\n```"_s << true << u"js"_s << QString();
        QTest::newRow("paragraph") << u"Some `code` inline"_s << false << QString() << QString();
    }
    void fencedCodeComesWithoutItsFences()
    {
        QFETCH(QString, block);
        QFETCH(bool, isCode);
        const std::optional<MarkdownBlockModel::FencedCode> code = MarkdownBlockModel::fencedCode(block);
        QCOMPARE(code.has_value(), isCode);
        if (code) {
            QTEST(code->language, "language");
            QTEST(code->code, "code");
        }
    }

    // What the reply's text view shows of a block: tags written in a reply
    // read as written, code spans and autolinks stay what they are.
    void tagsInAReplyReadAsWritten_data()
    {
        QTest::addColumn<QString>("block");
        QTest::addColumn<QString>("shown");
        QTest::newRow("template") << u"Use std::vector<int> here."_s << u"Use std::vector<int> here."_s;
        QTest::newRow("element") << u"Wrap it in <div class=\"box\">text</div>."_s
                                 << u"Wrap it in <div class=\"box\">text</div>."_s;
        QTest::newRow("bold tag") << u"<b>not bold</b>"_s << u"<b>not bold</b>"_s;
        QTest::newRow("code span") << u"The `<b>` tag and ``a `<i>` b``."_s << u"The <b> tag and a `<i>` b."_s;
        QTest::newRow("autolink") << u"See <https://example.com/a>."_s << u"See https://example.com/a."_s;
        QTest::newRow("line break") << u"one<br>two"_s << u"one<br>two"_s;
        QTest::newRow("escaped") << u"\\<tag> and 1 < 2"_s << u"<tag> and 1 < 2"_s;
        QTest::newRow("list") << u"- keep <this>\n- and `<that>`"_s << u"keep <this>\nand <that>"_s;
        QTest::newRow("runs that close nothing") << u"`` a ` <x> ``` b"_s << u"`` a ` <x> ``` b"_s;
        QTest::newRow("a span closed past other runs") << u"` <a> `` <b> ` <c>"_s << u"<a> `` <b> <c>"_s;
    }
    void tagsInAReplyReadAsWritten()
    {
        QFETCH(QString, block);
        QFETCH(QString, shown);
        MarkdownBlockModel model;
        model.setText(block);
        QCOMPARE(model.rowCount(), 1);
        QTextDocument document;
        document.setMarkdown(model.data(model.index(0), MarkdownBlockModel::BlockRole).toString());
        QCOMPARE(document.toPlainText(), shown);
    }

    void aGrowingTextChangesOnlyItsTail()
    {
        MarkdownBlockModel model;
        model.setText(u"First paragraph.\n\nSecond"_s);
        QCOMPARE(model.rowCount(), 2);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

        model.setText(u"First paragraph.\n\nSecond one"_s);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().first().toModelIndex().row(), 1);
        model.setText(u"First paragraph.\n\nSecond one\n\nThird"_s);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(model.data(model.index(2), MarkdownBlockModel::BlockRole).toString(), u"Third"_s);

        model.setText(u"Other"_s);
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.data(model.index(0), MarkdownBlockModel::BlockRole).toString(), u"Other"_s);
        QVERIFY(reset.isEmpty());
    }

    // Fed a character at a time, as a stream may cut it, the rows are at
    // every step the blocks of the whole text so far: cutting only the tail
    // again never keeps a block that the text has since joined or split.
    void aTextGrowingByCharactersHasTheBlocksOfTheWhole()
    {
        const QString text = u"Intro\n\n1\n\n1. a list\n\n- b\n\n-- not a list\n\n```py\nx\n\n```\n\n"
                             u"  indented\n\n~~~\n```\n~~~\nEnd\n\n\n#  Heading\n- item\n\n  more\n```\ny\n```\n"
                             u"1. after\n\n2. Run:\n   ```\n   z\n   ```\nLast"_s;
        MarkdownBlockModel model;
        for (qsizetype length = 1; length <= text.size(); ++length) {
            const QString prefix = text.left(length);
            model.setText(prefix);
            QStringList rows;
            for (int row = 0; row < model.rowCount(); ++row)
                rows.append(model.data(model.index(row), MarkdownBlockModel::BlockRole).toString());
            QVERIFY2(rows == MarkdownBlockModel::split(prefix), qPrintable(prefix));
        }
    }
};

TOVIMBLE_TEST(MarkdownBlockModelTest)
#include "MarkdownBlockModelTest.moc"
