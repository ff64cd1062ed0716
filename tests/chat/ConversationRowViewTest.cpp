#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

// One sidebar row at the sidebar's width: a title that fits is never
// elided, a long one gives way before the time does.
class ConversationRowViewTest : public QObject {
    Q_OBJECT

private slots:
    void titlesAreElidedOnlyWhenShortOfRoom_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("hasParent");
        QTest::addColumn<int>("divergenceCount");
        QTest::addColumn<bool>("elided");
        QTest::newRow("short") << u"Plans"_s << false << 0 << false;
        QTest::newRow("short fork with a badge") << u"Plans"_s << true << 3 << false;
        QTest::newRow("long") << u"A conversation about the quarterly plans of the whole team and more"_s << false
                              << 0 << true;
    }
    void titlesAreElidedOnlyWhenShortOfRoom()
    {
        QFETCH(QString, title);
        QFETCH(bool, hasParent);
        QFETCH(int, divergenceCount);
        QFETCH(bool, elided);
        QuickViewFixture view(u"ConversationRow.qml"_s,
                              {{u"conversationID"_s, u"C1"_s}, {u"title"_s, title}, {u"isPinned"_s, false},
                               {u"folderName"_s, QString()}, {u"indentLevel"_s, 0}, {u"isActive"_s, false},
                               {u"privacy"_s, u"normal"_s}, {u"hasParent"_s, hasParent},
                               {u"previewText"_s, u"Last words"_s}, {u"divergenceCount"_s, divergenceCount},
                               {u"timeText"_s, u"5m"_s}});
        QVERIFY(view.root);
        view.root->setWidth(260);
        QQuickItem* titleLabel = view.item("rowTitle");
        QQuickItem* time = view.item("rowTime");
        QTRY_COMPARE(titleLabel->property("truncated").toBool(), elided);
        QVERIFY(time->width() >= time->implicitWidth());
        QVERIFY(titleLabel->mapToItem(view.root, QPointF(titleLabel->width(), 0)).x()
                <= time->mapToItem(view.root, QPointF(0, 0)).x());
    }
};

TOVIMBLE_TEST(ConversationRowViewTest)
#include "ConversationRowViewTest.moc"
