/*
 * Checks that a UUID is written as 36 upper-case characters and read back in either case.
 */
#include "core/UuidText.h"

#include "TestRegistry.h"

#include <QTest>

class UuidTextTest : public QObject {
    Q_OBJECT

private slots:
    void canonicalUpperCaseText()
    {
        const QUuid uuid = QUuid::createUuid();
        const QString text = uuidText(uuid);
        QCOMPARE(text.size(), 36);
        QCOMPARE(text, text.toUpper());
        QCOMPARE(parseUuid(text), std::optional(uuid));
        QCOMPARE(parseUuid(text.toLower()), std::optional(uuid));
        // Braces are refused although QUuid writes them by default, and the null UUID's text gives
        // no value instead of a null one.
        QVERIFY(!parseUuid(QStringLiteral("{") + text + QStringLiteral("}")).has_value());
        QVERIFY(!parseUuid(QStringLiteral("00000000-0000-0000-0000-000000000000")).has_value());
        QVERIFY(!parseUuid(QStringLiteral("not-a-uuid")).has_value());
    }
};

TOVIMBLE_TEST(UuidTextTest)
#include "UuidTextTest.moc"
