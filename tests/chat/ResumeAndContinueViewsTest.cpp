/*
 * Checks how a saved autonomous run and a self-critique are put into words and shown. The helpers
 * build a run as JSON, AutonomousRunPresentation::resumeOffer turns it into a map of ready-made
 * texts and flags, and the tests read that map directly or hand it to the banner and inspector QML
 * as their "offer" property. The continue prompt gets its texts as plain properties instead. View
 * tests then click the real controls and count the signals that come out, while ages stay fixed
 * because the current time is passed in.
 */
#include "chat/AutonomousRunPresentation.h"

#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// Without a result the key is left out altogether, while an empty string is stored as an empty
// result; the inspector test needs both forms.
QJsonObject task(const QString& description, const QString& status, qint64 errors = 0, qint64 attempts = 0,
                 const std::optional<QString>& result = std::nullopt)
{
    QJsonObject object{{u"id"_s, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
                       {u"description"_s, description},
                       {u"status"_s, status},
                       {u"errorCount"_s, errors},
                       {u"attempts"_s, attempts}};
    if (result)
        object.insert(u"result"_s, *result);
    return object;
}

// A saved run as its file holds it.
QJsonObject savedRun(const QString& title, const QString& request, const QString& goal, QJsonArray tasks,
                     qint64 currentIndex, const QDateTime& updatedAt, QStringList redirections = {})
{
    // One id serves as both the run's and the conversation's.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // totalErrorsUsed is fixed at 3 whatever errorCount the tasks carry, which is why plan
    // headings below say "3 errors used" even for a run with no tasks. Only updatedAt varies
    // between callers.
    return {{u"id"_s, id},
            {u"conversationID"_s, id},
            {u"conversationTitle"_s, title},
            {u"originalRequest"_s, request},
            {u"overallGoal"_s, goal},
            {u"redirections"_s, QJsonArray::fromStringList(redirections)},
            {u"tasks"_s, tasks},
            {u"currentIndex"_s, currentIndex},
            {u"totalErrorsUsed"_s, 3},
            {u"createdAt"_s, u"2026-03-01T09:00:00Z"_s},
            {u"updatedAt"_s, updatedAt.toString(Qt::ISODate)}};
}

// Passed to resumeOffer as the present, so texts such as "2 hr ago" do not depend on the clock of
// the machine.
const QDateTime kNow = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// A null item reads as empty text, so a lookup that finds nothing fails a comparison instead of
// crashing the test.
QString textOf(QQuickItem* item)
{
    return item ? item->property("text").toString() : QString();
}

} // namespace

// The resume banner, the plan inspector and the continue prompt: what they
// say about a saved run or a critique, and the choices they report.
class ResumeAndContinueViewsTest : public QObject {
    Q_OBJECT

private slots:
    // The original request is "Write the report" in every row, and showsGoal depends on whether
    // the goal repeats it.
    void theOfferSumsUpTheSavedRun_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("goal");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("header");
        QTest::addColumn<bool>("showsGoal");
        QTest::newRow("titled") << u"Report"_s << u"Write the report"_s
                                << u"Report — 1/3 steps done · 2 hr ago"_s << u"Report"_s << false;
        // With no title the two places fall back differently: the subtitle takes the goal, the
        // header a fixed text.
        QTest::newRow("untitled") << QString() << u"Write it"_s << u"Write it — 1/3 steps done · 2 hr ago"_s
                                  << u"Untitled conversation"_s << true;
        // Only the exact same text hides the goal.
        QTest::newRow("goal differs in case") << u"R"_s << u"write the report"_s
                                              << u"R — 1/3 steps done · 2 hr ago"_s << u"R"_s << true;
    }
    void theOfferSumsUpTheSavedRun()
    {
        QFETCH(QString, title);
        QFETCH(QString, goal);
        QFETCH(QString, subtitle);
        QFETCH(QString, header);
        QFETCH(bool, showsGoal);
        // Only the completed task counts as done, not the one in progress, hence 1/3.
        const QJsonArray tasks{task(u"a"_s, u"completed"_s), task(u"b"_s, u"inProgress"_s), task(u"c"_s, u"pending"_s)};
        // Updated 7205 seconds before noon, at 09:59:55; the five seconds over two hours must not
        // change "2 hr ago".
        const QVariantMap offer = AutonomousRunPresentation::resumeOffer(
            savedRun(title, u"Write the report"_s, goal, tasks, 1, kNow.addSecs(-2 * 3600 - 5)), kNow);
        QCOMPARE(offer.value(u"subtitle"_s).toString(), subtitle);
        QCOMPARE(offer.value(u"title"_s).toString(), header);
        QCOMPARE(offer.value(u"showsOverallGoal"_s).toBool(), showsGoal);
        // The tasks carry no errors of their own, so the 3 can only come from the run's total.
        QCOMPARE(offer.value(u"planHeading"_s).toString(), u"Plan (3 steps · 3 errors used)"_s);
    }

    void aRunWithoutTasks()
    {
        const QVariantMap offer =
            AutonomousRunPresentation::resumeOffer(savedRun(u"T"_s, u"r"_s, u"r"_s, {}, 0, kNow), kNow);
        // The wording for an age of zero is left open; only the part before it is fixed.
        QVERIFY(offer.value(u"subtitle"_s).toString().startsWith(u"T — 0/0 steps done · "_s));
        QCOMPARE(offer.value(u"planHeading"_s).toString(), u"Plan (0 steps · 3 errors used)"_s);
        QVERIFY(offer.value(u"tasks"_s).toList().isEmpty());
    }

    // Icon and tint follow the status, and for a pending or unknown one also whether the row is
    // current. The error line depends on errors alone.
    void eachTaskRowShowsItsState_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("current");
        QTest::addColumn<int>("errors");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("tint");
        QTest::addColumn<QString>("errorLine");
        // One attempt without an error gives no error line.
        QTest::newRow("completed") << u"completed"_s << false << 0 << 1 << u"checkmark.circle.fill"_s << u"green"_s << QString();
        QTest::newRow("failed") << u"failed"_s << false << 2 << 3 << u"xmark.circle.fill"_s << u"red"_s
                                << u"2 errors · 3 attempts"_s;
        QTest::newRow("skipped") << u"skipped"_s << false << 0 << 0 << u"minus.circle"_s << u"secondary"_s << QString();
        // Counts of one take the singular: "1 error · 1 attempt".
        QTest::newRow("in progress") << u"inProgress"_s << true << 1 << 1 << u"circle.dotted"_s << u"accent"_s
                                     << u"1 error · 1 attempt"_s;
        QTest::newRow("pending, current") << u"pending"_s << true << 0 << 0 << u"circle.fill"_s << u"accent"_s << QString();
        // Even four attempts give no line while the error count is zero.
        QTest::newRow("pending") << u"pending"_s << false << 0 << 4 << u"circle"_s << u"secondary"_s << QString();
        // A status that is not recognised is shown like a pending one, current or not.
        QTest::newRow("unknown status, current") << u"waiting"_s << true << 0 << 0 << u"circle.fill"_s << u"accent"_s << QString();
        // The underscore spelling is not the "inProgress" of saved runs, so it counts as unknown.
        QTest::newRow("unknown status") << u"in_progress"_s << false << 0 << 0 << u"circle"_s << u"secondary"_s << QString();
    }
    void eachTaskRowShowsItsState()
    {
        QFETCH(QString, status);
        QFETCH(bool, current);
        QFETCH(int, errors);
        QFETCH(int, attempts);
        QFETCH(QString, icon);
        QFETCH(QString, tint);
        QFETCH(QString, errorLine);
        // The task under test comes second, so an index of 1 makes it current and 0 gives that
        // place to the first task.
        const QJsonArray tasks{task(u"first"_s, u"completed"_s), task(u"Do it"_s, status, errors, attempts)};
        const QVariantMap row = AutonomousRunPresentation::resumeOffer(
                                    savedRun(u"T"_s, u"r"_s, u"g"_s, tasks, current ? 1 : 0, kNow), kNow)
                                    .value(u"tasks"_s)
                                    .toList()
                                    .at(1)
                                    .toMap();
        // Row numbers start at 1, while currentIndex starts at 0.
        QCOMPARE(row.value(u"line"_s).toString(), u"2. Do it"_s);
        QCOMPARE(row.value(u"isCurrent"_s).toBool(), current);
        QCOMPARE(row.value(u"icon"_s).toString(), icon);
        QCOMPARE(row.value(u"tint"_s).toString(), tint);
        QCOMPARE(row.value(u"errorLine"_s).toString(), errorLine);
    }

    // A current index past the list marks no row.
    void anIndexPastTheTasksMarksNoRow()
    {
        const QJsonArray tasks{task(u"a"_s, u"pending"_s), task(u"b"_s, u"pending"_s)};
        // With two tasks the valid indexes are 0 and 1, so 2 is the first one past the end.
        const QVariantMap offer = AutonomousRunPresentation::resumeOffer(savedRun(u"T"_s, u"r"_s, u"g"_s, tasks, 2, kNow), kNow);
        for (const QVariant& row : offer.value(u"tasks"_s).toList()) {
            QVERIFY(!row.toMap().value(u"isCurrent"_s).toBool());
            // A current pending row would show "circle.fill" instead.
            QCOMPARE(row.toMap().value(u"icon"_s).toString(), u"circle"_s);
        }
    }

    // The text is rounded to one decimal, but the tint goes by the exact score: green from 7,
    // orange from 4, red below.
    void theScoreReadsTheSameEverywhere_data()
    {
        QTest::addColumn<double>("score");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tint");
        QTest::newRow("7") << 7.0 << u"7.0"_s << u"green"_s;
        QTest::newRow("10") << 10.0 << u"10.0"_s << u"green"_s;
        // Reads "7.0" like the first row yet stays orange, since 6.99 is under 7 before rounding.
        QTest::newRow("6.99") << 6.99 << u"7.0"_s << u"orange"_s;
        QTest::newRow("6.46") << 6.46 << u"6.5"_s << u"orange"_s;
        QTest::newRow("4") << 4.0 << u"4.0"_s << u"orange"_s;
        // The same at the lower limit: shown as "4.0", tinted red.
        QTest::newRow("3.99") << 3.99 << u"4.0"_s << u"red"_s;
        QTest::newRow("negative") << -1.0 << u"-1.0"_s << u"red"_s;
        // NaN compares false with any limit, and the expected tint is that of the lowest scores.
        QTest::newRow("not a number") << std::nan("") << u"nan"_s << u"red"_s;
    }
    void theScoreReadsTheSameEverywhere()
    {
        QFETCH(double, score);
        QFETCH(QString, text);
        QFETCH(QString, tint);
        // A default-constructed QLocale copies the current default, kept here to be put back.
        const QLocale before;
        // German writes a decimal comma, so text that followed the default locale would read
        // "7,0".
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QString shown = AutonomousRunPresentation::scoreText(score);
        // Restored before the comparisons, because a failing QCOMPARE returns at once and would
        // leave later tests with the German default.
        QLocale::setDefault(before);
        QCOMPARE(shown, text);
        QCOMPARE(AutonomousRunPresentation::scoreTint(score), tint);
    }

    void theBannerReportsEachChoice()
    {
        const QJsonArray tasks{task(u"a"_s, u"completed"_s), task(u"b"_s, u"pending"_s)};
        // 600 seconds before kNow gives "10 min ago", and one completed task of two gives "1/2".
        const QVariantMap offer = AutonomousRunPresentation::resumeOffer(
            savedRun(u"Quarterly report"_s, u"r"_s, u"g"_s, tasks, 1, kNow.addSecs(-600)), kNow);
        QuickViewFixture banner(u"AutonomousResumeBannerView.qml"_s, {{u"offer"_s, offer}});
        QVERIFY(banner.root);
        QCOMPARE(banner.text("resumeBannerTitle"), u"You had a task running"_s);
        QCOMPARE(banner.text("resumeBannerSubtitle"), u"Quarterly report — 1/2 steps done · 10 min ago"_s);
        // These signals are declared in QML and have no C++ member to point at, so the spies use
        // the string form.
        QSignalSpy resumed(banner.root, SIGNAL(resumeRequested()));
        QSignalSpy viewed(banner.root, SIGNAL(viewPlanRequested()));
        QSignalSpy discarded(banner.root, SIGNAL(discardRequested()));
        QVERIFY(clickItem(banner.item("viewPlanButton")));
        QVERIFY(clickItem(banner.item("discardResumeButton")));
        QVERIFY(clickItem(banner.item("resumeRunButton")));
        // Counted after all three clicks, so a button that also set off another's signal would
        // raise that count to 2.
        QCOMPARE(viewed.count(), 1);
        QCOMPARE(discarded.count(), 1);
        QCOMPARE(resumed.count(), 1);
    }

    void theInspectorShowsTheWholeRun()
    {
        // The three tasks cover a filled result, an empty one and none at all; the run's index of
        // 2 makes the last one current.
        const QJsonArray tasks{task(u"Gather figures"_s, u"completed"_s, 0, 1, u"Found 12 tables"_s),
                               task(u"Draft"_s, u"failed"_s, 2, 3, u""_s), task(u"Review"_s, u"pending"_s)};
        // 46 characters twelve times over, 552 in all, long enough to show any shortening of the
        // request.
        const QString longRequest = QString(u"Write the quarterly report with every figure. "_s).repeated(12);
        const QVariantMap offer = AutonomousRunPresentation::resumeOffer(
            savedRun(QString(), longRequest, u"A report"_s, tasks, 2, kNow, {u"Use the 2025 figures"_s, u"Shorter"_s}), kNow);
        QuickViewFixture sheet(u"ResumePlanView.qml"_s, {{u"offer"_s, offer}});
        QVERIFY(sheet.root);
        sheet.view.resize(520, 480);
        QCOMPARE(sheet.text("inspectorConversationTitle"), u"Untitled conversation"_s);
        QCOMPARE(sheet.text("inspectorOriginalRequest"), longRequest);  // whole
        // The goal "A report" differs from the request, so its section appears.
        QVERIFY(sheet.visible("inspectorGoalSection"));
        QCOMPARE(sheet.text("inspectorOverallGoal"), u"A report"_s);
        QVERIFY(sheet.visible("inspectorRedirectionsSection"));
        QStringList redirections;
        for (QQuickItem* line : QuickViewFixture::visualChildren(sheet.root, u"inspectorRedirection"_s))
            redirections.append(textOf(line));
        // Compared as a list, so the order of the redirections counts too.
        QCOMPARE(redirections, (QStringList{u"Use the 2025 figures"_s, u"Shorter"_s}));

        QQuickItem* first = sheet.item("inspectorTask0");
        QQuickItem* second = sheet.item("inspectorTask1");
        QQuickItem* third = sheet.item("inspectorTask2");
        QVERIFY(first && second && third);
        // The parts of a row have the same object names in each row, so they are looked up inside
        // their own row, not in the whole sheet.
        auto inRow = [](QQuickItem* row, const char* name) {
            return QuickViewFixture::visualChild(row, QLatin1String(name));
        };
        QCOMPARE(textOf(inRow(first, "taskLine")), u"1. Gather figures"_s);
        QVERIFY(inRow(first, "taskResult")->isVisible());
        // One attempt but no errors, so the line stays hidden.
        QVERIFY(!inRow(first, "taskErrors")->isVisible());
        QCOMPARE(textOf(inRow(second, "taskErrors")), u"2 errors · 3 attempts"_s);
        QVERIFY(!inRow(second, "taskResult")->isVisible());  // present but empty
        // The current task's line is set in bolder type than the others.
        QCOMPARE(inRow(third, "taskLine")->property("font").value<QFont>().weight(), QFont::DemiBold);
        QCOMPARE(inRow(first, "taskLine")->property("font").value<QFont>().weight(), QFont::Normal);

        QSignalSpy resumed(sheet.root, SIGNAL(resumeRequested()));
        QSignalSpy closed(sheet.root, SIGNAL(closeRequested()));
        QSignalSpy discarded(sheet.root, SIGNAL(discardRequested()));
        // The key press goes to the window, not to an item, so the window has to be on screen
        // first.
        QVERIFY(QTest::qWaitForWindowExposed(&sheet.view));
        QTest::keyClick(&sheet.view, Qt::Key_Return);
        // Checked before any button is clicked, so this one signal can only come from the Return
        // key.
        QCOMPARE(resumed.count(), 1);
        QVERIFY(clickItem(sheet.item("inspectorCloseButton")));
        QVERIFY(clickItem(sheet.item("inspectorCloseIcon")));
        QVERIFY(clickItem(sheet.item("inspectorDiscardButton")));
        QVERIFY(clickItem(sheet.item("inspectorResumeButton")));
        // The button and the icon both report the same closeRequested.
        QCOMPARE(closed.count(), 2);
        QCOMPARE(discarded.count(), 1);
        // One from the Return key and one from the button.
        QCOMPARE(resumed.count(), 2);
    }

    void theInspectorLeavesOutEmptySections()
    {
        // Goal equal to the request, no redirections and no tasks: nothing to fill the optional
        // sections.
        const QVariantMap offer =
            AutonomousRunPresentation::resumeOffer(savedRun(u"T"_s, u"Same"_s, u"Same"_s, {}, 0, kNow), kNow);
        QuickViewFixture sheet(u"ResumePlanView.qml"_s, {{u"offer"_s, offer}});
        QVERIFY(sheet.root);
        QVERIFY(!sheet.visible("inspectorGoalSection"));
        QVERIFY(!sheet.visible("inspectorRedirectionsSection"));
        // The plan section stays even with no tasks; only its rows are absent.
        QVERIFY(sheet.visible("inspectorPlanSection"));
        QVERIFY(!sheet.item("inspectorTask0"));
    }

    void theContinuePromptAsksOnce_data()
    {
        QTest::addColumn<QString>("next");
        QTest::newRow("with a next step") << u"Cite the sources"_s;
        QTest::newRow("without") << QString();
    }
    void theContinuePromptAsksOnce()
    {
        QFETCH(QString, next);
        // 368 characters, enough to need several lines on a card 480 wide.
        const QString reason = QString(u"The reply skips the second question entirely. "_s).repeated(8);
        // The score text and tint arrive ready-made, so the view does no rounding or choosing of
        // its own.
        QuickViewFixture card(u"ContinuePromptView.qml"_s, {{u"scoreText"_s, u"6.5"_s},
                                                             {u"tint"_s, u"orange"_s},
                                                             {u"reason"_s, reason},
                                                             {u"suggestedImprovement"_s, next}});
        QVERIFY(card.root);
        // Makes the card take the window's size, so the resize below sets the width its text has
        // to fit.
        card.view.setResizeMode(QQuickView::SizeRootObjectToView);
        card.view.resize(480, 240);
        QCOMPARE(card.text("critiqueTitle"), u"Self-rated 6.5/10"_s);
        QCOMPARE(card.text("critiqueReason"), reason);
        // The text property holds the full reason even when the drawing is cut short, so
        // truncation is checked separately.
        QVERIFY(card.item("critiqueReason")->property("truncated").toBool() == false);
        // An empty suggestion hides the whole line, its "Next step:" prefix included.
        QCOMPARE(card.visible("critiqueNextStep"), !next.isEmpty());
        if (!next.isEmpty())
            QCOMPARE(card.text("critiqueNextStep"), u"Next step: Cite the sources"_s);
        QQuickItem* stop = card.item("critiqueStopButton");
        QQuickItem* refine = card.item("critiqueRefineButton");
        QCOMPARE(textOf(stop), u"Stop — it's fine"_s);
        // Scene coordinates let the two buttons be compared whatever items they sit in; stopping
        // comes first, on the left.
        QVERIFY(stop->mapToScene({0, 0}).x() < refine->mapToScene({0, 0}).x());
        QSignalSpy stopped(card.root, SIGNAL(stopRequested()));
        QSignalSpy continued(card.root, SIGNAL(continueRequested()));
        QVERIFY(clickItem(stop));
        QCOMPARE(stopped.count(), 1);
        // Checked between the clicks, to show that stopping does not also ask to continue.
        QCOMPARE(continued.count(), 0);
        QVERIFY(clickItem(refine));
        QCOMPARE(continued.count(), 1);
    }
};

TOVIMBLE_TEST(ResumeAndContinueViewsTest)
#include "ResumeAndContinueViewsTest.moc"
