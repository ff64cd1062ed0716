/*
 * Compares what markdownPreviewLine() returns with the exact line expected for small Markdown
 * samples, then checks only the length for one oversized input.
 */
#include "chat/MarkdownPreview.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

// A sidebar preview reads as words, not as Markdown.
class MarkdownPreviewTest : public QObject {
    Q_OBJECT

private slots:
    void marksAreDropped_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("preview");
        QTest::newRow("heading and emphasis") << u"# Title\n\nSome **bold**, *slanted* and `code`."_s
                                               << u"Title Some bold, slanted and code."_s;
        // A two-digit number and a ticked box go along with the bullets, and each line break
        // becomes one space.
        QTest::newRow("lists and tasks") << u"- one\n* two\n12. three\n- [x] done"_s << u"one two three done"_s;
        QTest::newRow("quote, link, image") << u"> see [the docs](http://x.test/a_b) ![a chart](c.png)"_s
                                             << u"see the docs a chart"_s;
        // The language name goes with its fence, while the code between the fences stays.
        QTest::newRow("fence lines") << u"```python\nprint(1)\n```\nafter"_s << u"print(1) after"_s;
        QTest::newRow("table") << u"| a | b |\n|---|:-:|\n| 1 | 2 |"_s << u"a b 1 2"_s;
        // The underscore inside snake_case joins a word and must survive; the pair around "this"
        // is emphasis and goes.
        QTest::newRow("words with underscores") << u"snake_case stays, _this_ and ~~that~~ do not"_s
                                                 << u"snake_case stays, this and that do not"_s;
        QTest::newRow("rule") << u"above\n\n---\n\nbelow"_s << u"above below"_s;
        QTest::newRow("plain text") << u"Just   words\nover lines"_s << u"Just words over lines"_s;
    }
    void marksAreDropped()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, preview);
        QCOMPARE(markdownPreviewLine(markdown), preview);
    }

    void aLongReplyIsCut()
    {
        const QString preview = markdownPreviewLine(QString(100000, u'a'), 300);
        // Exactly 300, so anything added at the cut has to fit within the limit too.
        QCOMPARE(preview.size(), 300);
    }
};

TOVIMBLE_TEST(MarkdownPreviewTest)
#include "MarkdownPreviewTest.moc"
