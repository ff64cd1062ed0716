#include "conversation/StreamedReply.h"

#include "TestRegistry.h"

#include <QTest>

// A reply kept although it never finished ends with the cut-off note, as
// the chat's own words: cut inside a fenced code block, the fence is
// closed before the note, so the note is not shown as a line of the code.
class CutOffReplyTest : public QObject {
    Q_OBJECT

private slots:
    void theNoteStandsOutsideAnOpenFence_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("closer");
        QTest::newRow("prose") << QStringLiteral("Some words") << QString();
        QTest::newRow("a closed block") << QStringLiteral("```py\nx = 1\n```\nafter") << QString();
        QTest::newRow("cut inside a block") << QStringLiteral("Intro\n\n```python\ndef f():\n    return 1") << QStringLiteral("\n```");
        QTest::newRow("a longer fence") << QStringLiteral("````md\n```\ninner\n```\nstill in") << QStringLiteral("\n````");
        QTest::newRow("tildes") << QStringLiteral("~~~\ncode") << QStringLiteral("\n~~~");
        QTest::newRow("a fence of the other mark inside") << QStringLiteral("```\n~~~\ncode") << QStringLiteral("\n```");
        QTest::newRow("indented three") << QStringLiteral("   ```\ncode") << QStringLiteral("\n```");
        QTest::newRow("indented four is code, no fence") << QStringLiteral("    ```\ncode") << QString();
        QTest::newRow("inline ticks") << QStringLiteral("use ```x``` here") << QString();
        QTest::newRow("cut on the fence line") << QStringLiteral("text\n```") << QStringLiteral("\n```");
        QTest::newRow("a closer with words is no closer") << QStringLiteral("```\n``` not closed") << QStringLiteral("\n```");
        QTest::newRow("two blocks, the second open") << QStringLiteral("```\na\n```\n```sh\nls") << QStringLiteral("\n```");
    }
    void theNoteStandsOutsideAnOpenFence()
    {
        QFETCH(QString, text);
        QFETCH(QString, closer);
        QCOMPARE(StreamedReply::withCutOffNote(text), text + closer + QString::fromUtf8(StreamedReply::cutOffNote));
    }
};

TOVIMBLE_TEST(CutOffReplyTest)
#include "CutOffReplyTest.moc"
