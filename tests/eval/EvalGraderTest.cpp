/*
 * Checks the two ends of grading by a model: the texts sent to it and the reading of its reply.
 * The prompt tests compare the wording and the cut of long responses. The verdict test takes its
 * rows from parseVerdict_data and covers replies in JSON, replies in plain text and replies with
 * no usable score.
 */
#include "evals/EvalGrader.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

class EvalGraderTest : public QObject {
    Q_OBJECT

private slots:
    void systemText()
    {
        // The exact length stands in for the whole text: an edit that adds or removes characters
        // has to update this number as well.
        QCOMPARE(EvalGrader::systemText().size(), 595);
        QVERIFY(EvalGrader::systemText().startsWith(u"You are an impartial evaluator"_s));
        QVERIFY(!EvalGrader::systemText().endsWith(u'\n'));
    }

    void gradingPrompt()
    {
        // The rubric keeps its outer spaces, and an empty tool list is spelled out instead of
        // leaving its section blank.
        QCOMPARE(EvalGrader::gradingPrompt(u" rubric "_s, u"ask"_s, {}, u"reply"_s),
                 u"## Rubric\n rubric \n\n## Original user prompt\nask\n\n## Tools the agent called (in order)\n"
                 "(no tools called)\n\n## Final assistant response\nreply"_s);
        QVERIFY(EvalGrader::gradingPrompt(u"r"_s, u"p"_s, {u"a"_s, u"b"_s}, u"x"_s).contains(u"\na → b\n"_s));

        // Characters as a reader counts them: an accented letter is one.
        const QString whole = QString(3999, u'x') + u"e\u0301"_s;
        // 3999 letters plus e with its combining accent are 4000 characters to a reader but 4001
        // UTF-16 units. A limit of 4000 units would already cut this text and strip the accent.
        QVERIFY(EvalGrader::gradingPrompt(u"r"_s, u"p"_s, {}, whole).endsWith(u"\n"_s + whole));
        const QString longer = whole + u'y';
        QVERIFY(EvalGrader::gradingPrompt(u"r"_s, u"p"_s, {}, longer)
                    .endsWith(u"\n"_s + whole + u"\n\n[... response truncated]"_s));
    }

    void parseVerdict_data()
    {
        // A reply read as JSON gives its own verdict text, or an empty one if that is missing or
        // not a text. A reply read as plain text is itself the verdict.
        QTest::addColumn<QString>("reply");
        QTest::addColumn<double>("score");  // -1: no verdict
        QTest::addColumn<QString>("verdict");
        const QString json = uR"({"score": 8, "verdict": "Good answer."})"_s;
        QTest::newRow("json") << json << 8.0 << u"Good answer."_s;
        QTest::newRow("fenced json") << u"```json\n"_s + json + u"\n```"_s << 8.0 << u"Good answer."_s;
        // Scores are held within 0 to 10, which also leaves -1 free to mean no verdict in this
        // table.
        QTest::newRow("above ten") << uR"({"score": 12})"_s << 10.0 << QString();
        QTest::newRow("below zero") << uR"({"score": -2, "verdict": 3})"_s << 0.0 << QString();
        const QString textScore = u"{\"score\": \"8\", \"verdict\": \"ok\"}"_s;
        QTest::newRow("score as text: the score line") << textScore << 8.0 << textScore;
        const QString twoLines = u"The reply covers 3 points.\nScore: 6.5/10"_s;
        QTest::newRow("score line wins over an earlier number") << twoLines << 6.5 << twoLines;
        QTest::newRow("lone number") << u"I would give it 9."_s << 9.0 << u"I would give it 9."_s;
        // The 10 belongs to the 9 as its scale, so this is still one number.
        QTest::newRow("lone number with its scale") << u"9/10, well done"_s << 9.0 << u"9/10, well done"_s;
        // "2 of 3 criteria" is a count, not a score.
        QTest::newRow("several numbers, no score") << u"The reply meets 2 of 3 criteria."_s << -1.0 << QString();
        QTest::newRow("no digits") << u"Looks fine to me."_s << -1.0 << QString();
        QTest::newRow("empty") << QString() << -1.0 << QString();
    }

    void parseVerdict()
    {
        QFETCH(QString, reply);
        QFETCH(double, score);
        QFETCH(QString, verdict);
        const std::optional<EvalGrader::Verdict> parsed = EvalGrader::parseVerdict(reply);
        if (score < 0) {
            QVERIFY2(!parsed, parsed ? qPrintable(QString::number(parsed->score)) : "");
            return;
        }
        // Ends the test on an empty result, before the lines below read through it.
        QVERIFY(parsed);
        QCOMPARE(parsed->score, score);
        QCOMPARE(parsed->verdict, verdict);
    }
};

TOVIMBLE_TEST(EvalGraderTest)
#include "EvalGraderTest.moc"
