/*
 * Checks the pure text and figure rules of StatusPills with plain values, without a view or a
 * chat. The table tests feed one row at a time to the functions and compare with the strings
 * written in the row. For the harness pill, the returned map is first flattened into one line, so
 * each row can state its count, tint, icon and warning together.
 */
#include "chat/StatusPills.h"

#include "TestRegistry.h"

#include <QLocale>
#include <QTest>

using namespace Qt::StringLiterals;

// The status pill's lines and the test harness pill's figures.
class StatusPillsTest : public QObject {
    Q_OBJECT

private slots:
    void theStatusPillSaysWhatTheAgentDoes_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("activity");
        QTest::addColumn<QString>("primary");
        QTest::addColumn<QString>("secondary");
        // The activity repeats the label, so the second line stays empty instead of saying it
        // twice.
        QTest::newRow("thinking, same activity") << u"thinking"_s << QString() << u"Thinking..."_s << u"Thinking..."_s << QString();
        QTest::newRow("thinking, other activity") << u"thinking"_s << QString() << u"Reading mail"_s << u"Thinking..."_s
                                                  << u"Reading mail"_s;
        // A task takes the label's place, and an activity equal to the task is dropped in the same
        // way.
        QTest::newRow("task replaces status") << u"working"_s << u"Build the site"_s << u"Build the site"_s
                                              << u"Build the site"_s << QString();
        QTest::newRow("approval") << u"waitingApproval"_s << QString() << QString() << u"Waiting for approval"_s << QString();
        QTest::newRow("idle") << u"idle"_s << QString() << QString() << u"Ready"_s << QString();
        // Any activity that differs from the label is shown as it stands.
        QTest::newRow("done") << u"done"_s << QString() << u"x"_s << u"Done"_s << u"x"_s;
    }

    void theStatusPillSaysWhatTheAgentDoes()
    {
        QFETCH(QString, status);
        QFETCH(QString, task);
        QFETCH(QString, activity);
        QFETCH(QString, primary);
        QFETCH(QString, secondary);
        QCOMPARE(StatusPills::statusLabel(status, task), primary);
        QCOMPARE(StatusPills::secondaryLine(status, task, activity), secondary);
    }

    void tokensShowFromOneUp()
    {
        // Nothing counted, or a negative count, gives no text at all rather than "0 tok".
        QCOMPARE(StatusPills::tokenText(0), QString());
        QCOMPARE(StatusPills::tokenText(-5), QString());
        QCOMPARE(StatusPills::tokenText(1), u"1 tok"_s);
        // The expected text is built with the default locale, since the grouping differs: "12,345
        // tok" in US English, other separators elsewhere.
        QCOMPARE(StatusPills::tokenText(12345), QLocale().toString(12345) + u" tok"_s);
    }

    void theHarnessPillWeighsTheRunAgainstTheBaseline_data()
    {
        QTest::addColumn<QVariantMap>("baseline");
        QTest::addColumn<QVariantMap>("last");
        QTest::addColumn<QVariantMap>("diff");
        QTest::addColumn<QString>("figures");
        // The total is not passed in: the pill has to add the three counts, skipped ones included.
        auto run = [](int passed, int failed, int skipped) {
            return QVariantMap{{u"passed"_s, passed}, {u"failed"_s, failed}, {u"skipped"_s, skipped}};
        };
        auto diff = [](int netNew, bool worse) {
            return QVariantMap{{u"netNewFailures"_s, netNew}, {u"worse"_s, worse}};
        };
        // An empty last run means the baseline itself is shown: 40 + 0 + 4 gives 40/44, green as
        // nothing failed.
        QTest::newRow("baseline only, green") << run(40, 0, 4) << QVariantMap() << QVariantMap()
                                              << u"40/44 green checkmark.circle.fill"_s;
        // Failures in the baseline alone are orange, not red, as there is nothing to have
        // regressed from.
        QTest::newRow("baseline only, orange") << run(40, 2, 0) << QVariantMap() << QVariantMap()
                                               << u"40/42 orange exclamationmark.triangle.fill"_s;
        // Without a diff the failure counts are compared: 5 - 2 gives +3, over a total of 37 + 5 =
        // 42.
        QTest::newRow("more failures") << run(40, 2, 0) << run(37, 5, 0) << QVariantMap()
                                       << u"37/42 red xmark.octagon.fill +3 regression"_s;
        // The failure count fell from 5 to 3, yet the diff names 2 new failures, and that number
        // wins.
        QTest::newRow("diff decides") << run(40, 5, 0) << run(42, 3, 0) << diff(2, true)
                                      << u"42/45 red xmark.octagon.fill +2 regression"_s;
        // A net of zero does not settle it: the counts are compared after all, and 2 - 1 gives +1.
        QTest::newRow("zero diff, count decides") << run(40, 1, 0) << run(39, 2, 0) << diff(0, true)
                                                  << u"39/41 red xmark.octagon.fill +1 regression"_s;
        // Ten tests moved from passed to skipped while failures stayed at 1, so there is no
        // warning; the one failure still keeps it orange.
        QTest::newRow("skipped never regress") << run(40, 1, 0) << run(30, 1, 10) << QVariantMap()
                                               << u"30/41 orange exclamationmark.triangle.fill"_s;
        // The suite stopped building: one collection error and nothing
        // passing reads worse, not as fewer failures.
        QTest::newRow("no longer builds") << run(5, 2, 0) << run(0, 1, 0) << diff(0, true)
                                          << u"0/1 red xmark.octagon.fill worse than baseline"_s;
        QTest::newRow("fewer failures, not worse") << run(5, 2, 0) << run(7, 0, 0) << diff(0, false)
                                                   << u"7/7 green checkmark.circle.fill"_s;
    }

    void theHarnessPillWeighsTheRunAgainstTheBaseline()
    {
        QFETCH(QVariantMap, baseline);
        QFETCH(QVariantMap, last);
        QFETCH(QVariantMap, diff);
        QFETCH(QString, figures);
        const QVariantMap display = StatusPills::harnessDisplay(baseline, last, diff);
        QString text = display.value(u"passed"_s).toString() + u'/' + display.value(u"total"_s).toString() + u' '
                       + display.value(u"tint"_s).toString() + u' ' + display.value(u"icon"_s).toString();
        // Added only when there is one, so rows without a warning carry no trailing space.
        if (!display.value(u"warning"_s).toString().isEmpty())
            text += u' ' + display.value(u"warning"_s).toString();
        QCOMPARE(text, figures);
    }
};

TOVIMBLE_TEST(StatusPillsTest)
#include "StatusPillsTest.moc"
