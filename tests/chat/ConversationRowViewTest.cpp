#include "chat/ConversationSidebarModel.h"

#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

// One sidebar row at the sidebar's width: a title that fits is never
// elided, a long one gives way before the time does, and a title's stamp
// (a run's date and time) stays whole while the rest of it gives way.
class ConversationRowViewTest : public QObject {
    Q_OBJECT

private slots:
    void titlesAreElidedOnlyWhenShortOfRoom_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("hasParent");
        QTest::addColumn<int>("divergenceCount");
        QTest::addColumn<bool>("elided");
        QTest::addColumn<QString>("stamp");  // shown whole after the title's head; empty: none
        QTest::newRow("short") << u"Plans"_s << false << 0 << false << QString();
        QTest::newRow("short fork with a badge") << u"Plans"_s << true << 3 << false << QString();
        QTest::newRow("long") << u"A conversation about the quarterly plans of the whole team and more"_s << false
                              << 0 << true << QString();
        QTest::newRow("a run's title keeps its time")
            << u"Autonomous Task — 15 Dec 2025 14:32:05"_s << false << 0 << true << u"15 Dec 2025 14:32:05"_s;
        QTest::newRow("a short run's title") << u"Autonomous Task — 15/12/2025 14:32"_s << false << 0 << true
                                             << u"15/12/2025 14:32"_s;
        QTest::newRow("words after a dash are no stamp")
            << u"Notes — a long discussion about the quarterly plans of the team"_s << false << 0 << true
            << QString();
    }
    void titlesAreElidedOnlyWhenShortOfRoom()
    {
        QFETCH(QString, title);
        QFETCH(bool, hasParent);
        QFETCH(int, divergenceCount);
        QFETCH(bool, elided);
        QFETCH(QString, stamp);
        const ConversationSidebarModel::TitleParts parts = ConversationSidebarModel::splitTitle(title);
        QCOMPARE(parts.stamp, stamp);
        QuickViewFixture view(u"ConversationRow.qml"_s,
                              {{u"conversationID"_s, u"C1"_s}, {u"title"_s, title}, {u"titleHead"_s, parts.head},
                               {u"titleStamp"_s, parts.stamp}, {u"isPinned"_s, false},
                               {u"folderName"_s, QString()}, {u"indentLevel"_s, 0}, {u"isActive"_s, false},
                               {u"privacy"_s, u"normal"_s}, {u"hasParent"_s, hasParent},
                               {u"previewText"_s, u"Last words"_s}, {u"divergenceCount"_s, divergenceCount},
                               {u"timeText"_s, u"5m"_s}, {u"runGoal"_s, QString()}});
        QVERIFY(view.root);
        view.root->setWidth(260);
        QQuickItem* titleLabel = view.item("rowTitle");
        QQuickItem* stampLabel = view.item("rowTitleStamp");
        QQuickItem* time = view.item("rowTime");
        QTRY_COMPARE(titleLabel->property("truncated").toBool(), elided);
        QVERIFY(time->width() >= time->implicitWidth());
        QQuickItem* last = titleLabel;
        QCOMPARE(stampLabel->isVisible(), !stamp.isEmpty());
        if (!stamp.isEmpty()) {
            QCOMPARE(stampLabel->property("text").toString(), u"— "_s + stamp);
            QVERIFY(stampLabel->width() >= stampLabel->implicitWidth());
            QVERIFY(titleLabel->mapToItem(view.root, QPointF(titleLabel->width(), 0)).x()
                    <= stampLabel->mapToItem(view.root, QPointF(0, 0)).x());
            last = stampLabel;
        }
        QVERIFY(last->mapToItem(view.root, QPointF(last->width(), 0)).x()
                <= time->mapToItem(view.root, QPointF(0, 0)).x());
    }

    // A run's row at the sidebar's width at start: under its title, what the
    // run was asked to do, whole when short, two lines of it when long; the
    // stamp and the time stay whole and nothing runs into anything else.
    void aRunsRowSaysWhatTheRunIsAbout_data()
    {
        QTest::addColumn<QString>("goal");
        QTest::addColumn<bool>("cut");
        QTest::newRow("short") << u"Count the words in the quarterly report"_s << false;
        QTest::newRow("long") << u"Read every file in the shared folder, find the spreadsheets that hold last "
                                 u"year's sales, add up the totals per region and write a short report with a chart "
                                 u"of the regions side by side"_s
                              << true;
    }
    void aRunsRowSaysWhatTheRunIsAbout()
    {
        QFETCH(QString, goal);
        QFETCH(bool, cut);
        const QString title = u"Autonomous Task — 17 Dec 2026 03:10:05"_s;
        const ConversationSidebarModel::TitleParts parts = ConversationSidebarModel::splitTitle(title);
        QuickViewFixture view(u"ConversationRow.qml"_s,
                              {{u"conversationID"_s, u"C1"_s}, {u"title"_s, title}, {u"titleHead"_s, parts.head},
                               {u"titleStamp"_s, parts.stamp}, {u"isPinned"_s, false},
                               {u"folderName"_s, QString()}, {u"indentLevel"_s, 0}, {u"isActive"_s, false},
                               {u"privacy"_s, u"normal"_s}, {u"hasParent"_s, false},
                               {u"previewText"_s, u"The report is in /root/Workspace/report.md"_s},
                               {u"divergenceCount"_s, 0}, {u"timeText"_s, u"5 min ago"_s}, {u"runGoal"_s, goal}});
        QVERIFY(view.root);
        view.root->setWidth(280);
        QQuickItem* goalLabel = view.item("rowRunGoal");
        QVERIFY(goalLabel);
        QTRY_VERIFY(goalLabel->isVisible());
        QCOMPARE(goalLabel->property("text").toString(), goal);
        QTRY_COMPARE(goalLabel->property("truncated").toBool(), cut);
        // Two lines of it at most; a long one fills both.
        QTRY_VERIFY(cut ? goalLabel->property("lineCount").toInt() == 2 : goalLabel->property("lineCount").toInt() <= 2);
        QQuickItem* stamp = view.item("rowTitleStamp");
        QVERIFY(stamp->width() >= stamp->implicitWidth());
        QVERIFY(!view.item("rowTime")->property("truncated").toBool());
        QStringList faults = textsNotShownWhole(view.root);
        faults.removeIf([&](const QString& fault) {
            // Elided by design: the title's head, the preview, a long goal.
            return fault == u"\"Autonomous Task\" is cut short"_s || fault.startsWith(u"\"The report is in"_s)
                || (cut && fault == u"\""_s + goal + u"\" is cut short"_s);
        });
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
        // A row without a goal has no such line.
        view.root->setProperty("runGoal", QString());
        QTRY_VERIFY(!goalLabel->isVisible());
    }
};

TOVIMBLE_TEST(ConversationRowViewTest)
#include "ConversationRowViewTest.moc"
