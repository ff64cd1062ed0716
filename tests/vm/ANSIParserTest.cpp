/*
 * Checks the path of terminal output from raw text to coloured HTML. Parsing cuts the text at SGR
 * sequences into segments that each carry a style, applying a parameter list to a style is tested
 * on its own, and rendering turns segments into spans. The two table-driven tests take their rows
 * from the function of the same name ending in _data, which QTest runs first. The tests share no
 * state, so their order doesn't matter.
 */
#include "TestRegistry.h"

#include "vm/terminal/ANSIParser.h"

#include <QTest>
#include <QTextCursor>
#include <QTextDocument>

Q_DECLARE_METATYPE(ANSIStyle)

namespace {

const QString ESC = QStringLiteral("\x1b");

// Starts from a default style, so a row names only the fields that differ from it. The parameter
// is a plain function pointer: lambdas passed here can't capture.
ANSIStyle styled(void (*change)(ANSIStyle&))
{
    ANSIStyle style;
    change(style);
    return style;
}

}  // namespace

// Terminal colours: SGR sequences become styled runs; everything else
// stays text.
class ANSIParserTest : public QObject {
    Q_OBJECT

private slots:
    void sequencesSplitTheText()
    {
        QVERIFY(ANSIParser::parse(QString()).isEmpty());
        QCOMPARE(ANSIParser::parse(QStringLiteral("plain")), (QList<ANSISegment>{{{}, QStringLiteral("plain"), {}}}));
        const QList<ANSISegment> segments = ANSIParser::parse(ESC + "[31mred" + ESC + "[0m plain");
        QCOMPARE(segments.size(), 2);
        QCOMPARE(segments[0].text, QStringLiteral("red"));
        QCOMPARE(segments[0].style.foreground, ANSIColor::standard(1));
        // The fresh random id can't match the parsed segment's, so this holds only while segment
        // equality ignores ids.
        QCOMPARE(segments[1], (ANSISegment{QUuid::createUuid(), QStringLiteral(" plain"), {}}));
        // Nothing but a sequence shows nothing, not the escape character.
        QVERIFY(ANSIParser::parse(ESC + "[1;31m").isEmpty());
    }

    void otherSequencesStayText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("erase") << ESC + "[2J" + ESC + "[K";
        QTest::newRow("private mode") << ESC + "[?25l";
        // Ends in "m" like a colour sequence, yet the colons keep it text.
        QTest::newRow("colon parameters") << ESC + "[38:5:196m";
        QTest::newRow("unfinished") << ESC + "[31";
    }
    void otherSequencesStayText()
    {
        QFETCH(QString, text);
        const QList<ANSISegment> segments = ANSIParser::parse(text);
        QCOMPARE(segments.size(), 1);
        QCOMPARE(segments[0].text, text);
    }

    void parametersChangeTheStyle_data()
    {
        QTest::addColumn<QString>("parameters");
        QTest::addColumn<ANSIStyle>("expected");
        // Equals the style each row starts from, so expecting it means the parameters changed
        // nothing.
        const ANSIStyle boldDim = styled([](ANSIStyle& s) { s.bold = s.dim = true; });
        QTest::newRow("reset") << "" << ANSIStyle{};
        QTest::newRow("lone semicolon") << ";" << boldDim;
        QTest::newRow("out of range") << "300" << boldDim;
        QTest::newRow("22 clears both") << "22" << ANSIStyle{};
        QTest::newRow("21 clears bold") << "21" << styled([](ANSIStyle& s) { s.dim = true; });
        QTest::newRow("palette") << "38;5;196" << styled([](ANSIStyle& s) { s.bold = s.dim = true; s.foreground = ANSIColor::index256(196); });
        QTest::newRow("rgb") << "0;38;2;10;20;30" << styled([](ANSIStyle& s) { s.foreground = ANSIColor::rgb(10, 20, 30); });
        // 0 resets, 38 finds no complete colour and is passed over alone, then 2 is read as dim;
        // 10 and 20 change nothing.
        QTest::newRow("short rgb") << "0;38;2;10;20" << styled([](ANSIStyle& s) { s.dim = true; });
        // Bright codes map to the upper eight colours: 97 - 90 + 8 = 15 and 103 - 100 + 8 = 11.
        QTest::newRow("bright") << "0;97;103" << styled([](ANSIStyle& s) {
            s.foreground = ANSIColor::standard(15);
            s.background = ANSIColor::standard(11);
        });
    }
    void parametersChangeTheStyle()
    {
        QFETCH(QString, parameters);
        QFETCH(ANSIStyle, expected);
        ANSIStyle start;
        // With both set, a row can show an attribute being cleared as well as one being kept.
        start.bold = start.dim = true;
        QCOMPARE(ANSIParser::applySGR(parameters, start), expected);
    }

    void coloursOfThePalette()
    {
        // In the colour cube 196 is 16 + 36 * 5, full red without green or blue. Greys start at
        // 232 with 8 and rise by 10, so 255 gives 8 + 23 * 10 = 238.
        QCOMPARE(ANSIParser::paletteColor(196), QColor(255, 0, 0));
        QCOMPARE(ANSIParser::paletteColor(232), QColor(8, 8, 8));
        QCOMPARE(ANSIParser::paletteColor(255), QColor(238, 238, 238));
        QCOMPARE(ANSIParser::paletteColor(9), ANSIParser::standardColor(9));
        QVERIFY(!ANSIParser::displayColor(ANSIColor{}));
    }

    void renderedRunsKeepTheirColours()
    {
        QVERIFY(ANSIParser::render({}, Qt::white).isEmpty());
        // The dim run has no colour of its own and takes the passed one at 60% opacity. The
        // leading 0 keeps dim out of the second run.
        const QString html = ANSIParser::render(ANSIParser::parse(ESC + "[2m<dim>" + ESC + "[0;1;31m & red"), QColor(10, 20, 30));
        QCOMPARE(html, QStringLiteral("<span style=\"color:rgba(10,20,30,60%)\">&lt;dim&gt;</span>"
                                      "<span style=\"color:rgba(204,33,33,100%);font-weight:bold\"> &amp; red</span>"));
        // What a view shows: the text without markup, in its colours.
        QTextDocument document;
        document.setHtml(html);
        QCOMPARE(document.toPlainText(), QStringLiteral("<dim> & red"));
        QTextCursor cursor(&document);
        // A cursor reports the format of the character before it: here index 7, the space before
        // "red", inside the second run.
        cursor.setPosition(8);
        QCOMPARE(cursor.charFormat().foreground().color().rgb(), QColor(204, 33, 33).rgb());
    }
};

TOVIMBLE_TEST(ANSIParserTest)
#include "ANSIParserTest.moc"
