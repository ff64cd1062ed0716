/*
 * Runs Color::initHex over a table of texts and compares the colour channel by channel. Qt Test
 * calls initHex_data first, then initHex once per row. The rows fix a lenient reading: hashes are
 * stripped from the ends, hex digits are read up to the first other character, and the low 24 bits
 * become red, green and blue.
 */
#include "core/Color.h"

#include "TestRegistry.h"

#include <QTest>

class ColorTest : public QObject {
    Q_OBJECT

private slots:
    void initHex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("red");
        QTest::addColumn<int>("green");
        QTest::addColumn<int>("blue");
        QTest::newRow("with hash") << "#C89B3C" << 200 << 155 << 60;
        QTest::newRow("without hash") << "C89B3C" << 200 << 155 << 60;
        QTest::newRow("hashes at both ends") << "##C89B3C#" << 200 << 155 << 60;
        QTest::newRow("lower case and 0x") << "0xc89b3c" << 200 << 155 << 60;
        QTest::newRow("leading blanks after hash") << "# \nC89B3C" << 200 << 155 << 60;
        QTest::newRow("empty") << "" << 0 << 0 << 0;
        QTest::newRow("lone hash") << "#" << 0 << 0 << 0;
        QTest::newRow("not hex") << "#XYZ" << 0 << 0 << 0;
        // The hash is not at either end here, so it stays and stops the reading before any digit.
        QTest::newRow("blank before hash") << " #C89B3C" << 0 << 0 << 0;
        // 0xFFF is 0x000FFF in six digits: red 0, green 15, blue 255.
        QTest::newRow("three digits are a number") << "#FFF" << 0 << 15 << 255;
        QTest::newRow("eight digits drop the top byte") << "#C89B3CFF" << 0x9B << 0x3C << 0xFF;
        QTest::newRow("stops at the first non-digit") << "#12G456" << 0 << 0 << 18;
        QTest::newRow("hash inside stays") << "#12#34" << 0 << 0 << 18;
        QTest::newRow("past 64 bits is white") << "#1FFFFFFFFFFFFFFFF" << 255 << 255 << 255;
        QTest::newRow("dark gold") << Color::darkGoldHex << 0x8B << 0x69 << 0x14;
    }

    void initHex()
    {
        QFETCH(QString, text);
        QFETCH(int, red);
        QFETCH(int, green);
        QFETCH(int, blue);
        const QColor colour = Color::initHex(text);
        QCOMPARE(colour.red(), red);
        QCOMPARE(colour.green(), green);
        QCOMPARE(colour.blue(), blue);
        // Eight digits bring no alpha value either: the FF that ends "#C89B3CFF" is blue.
        QCOMPARE(colour.alpha(), 255);
        QCOMPARE(colour.spec(), QColor::Rgb);
    }
};

TOVIMBLE_TEST(ColorTest)
#include "ColorTest.moc"
