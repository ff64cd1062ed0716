/*
 * Carries a window's geometry through a JSON file and back with TovimbleApp's save, restore and
 * keep functions. Each test makes its own TestDataFolder before it asks for the state path, so the
 * file belongs to that test alone. One helper builds the windows, and a second window from it
 * plays the next start of the app: the file is all the two share.
 */
#include "app/TovimbleApp.h"
#include "core/JsonFile.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QJsonObject>
#include <QScreen>
#include <QTest>
#include <QWindow>

using namespace Qt::StringLiterals;

// The main window comes back where and as large as it was left.
class WindowGeometryTest : public QObject {
    Q_OBJECT

    static std::unique_ptr<QWindow> window()
    {
        // The expected sizes below lean on this minimum and on the starting size; change them
        // together.
        auto made = std::make_unique<QWindow>();
        made->setMinimumSize(QSize(1100, 700));
        made->resize(1280, 800);
        return made;
    }

private slots:
    void aSavedPlaceAndSizeComeBack()
    {
        TestDataFolder data;
        const QString path = TovimbleApp::windowStatePath();
        QVERIFY(path.startsWith(data.appRoot()));
        auto first = window();
        // 1200 by 760 differs from the helper's 1280 by 800, so the second window can match only
        // through the file.
        first->setGeometry(QRect(40, 50, 1200, 760));
        QVERIFY(TovimbleApp::saveWindowGeometry(*first, path));

        auto second = window();
        TovimbleApp::restoreWindowGeometry(*second, path);
        QCOMPARE(second->geometry(), QRect(40, 50, 1200, 760));
        QVERIFY(!second->windowStates().testFlag(Qt::WindowMaximized));
    }

    void aBadPlaceIsMadeGood_data()
    {
        QTest::addColumn<QJsonObject>("saved");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("centred");
        // 300 by 200 is under the helper's minimum, so 1100 by 700 is expected; the place goes
        // unchecked.
        QTest::newRow("too small") << QJsonObject{{u"x"_s, 0}, {u"y"_s, 0}, {u"width"_s, 300}, {u"height"_s, 200}}
                                   << QSize(1100, 700) << false;
        // 1150 by 720 is above the minimum and stays; only the place gives way to the screen's
        // centre.
        QTest::newRow("off every screen") << QJsonObject{{u"x"_s, 90000}, {u"y"_s, 90000}, {u"width"_s, 1150}, {u"height"_s, 720}}
                                          << QSize(1150, 720) << true;
    }

    void aBadPlaceIsMadeGood()
    {
        QFETCH(QJsonObject, saved);
        QFETCH(QSize, size);
        QFETCH(bool, centred);
        TestDataFolder data;
        QVERIFY(writeJsonFile(TovimbleApp::windowStatePath(), saved));
        auto restored = window();
        TovimbleApp::restoreWindowGeometry(*restored, TovimbleApp::windowStatePath());
        QCOMPARE(restored->geometry().size(), size);
        if (centred)
            QCOMPARE(restored->geometry().center(), restored->screen()->availableGeometry().center());
    }

    void aMovedWindowIsSavedOnceItStops()
    {
        TestDataFolder data;
        const QString path = TovimbleApp::windowStatePath();
        auto kept = window();
        TovimbleApp::keepWindowGeometry(*kept, path);
        kept->setGeometry(QRect(30, 20, 1150, 720));
        kept->setGeometry(QRect(60, 40, 1160, 730));
        // The save is delayed, so nothing is readable yet; writing at each move would fail here.
        QVERIFY(!readJsonFile(path).ok());
        QTRY_VERIFY_WITH_TIMEOUT(readJsonFile(path).ok(), TovimbleApp::kGeometrySaveDelayMs * 3);
        const QJsonObject saved = readJsonFile(path).value.toObject();
        QCOMPARE(QRect(saved.value(u"x"_s).toInt(), saved.value(u"y"_s).toInt(), saved.value(u"width"_s).toInt(),
                       saved.value(u"height"_s).toInt()),
                 QRect(60, 40, 1160, 730));
    }

    void nothingSavedLeavesTheWindowAlone()
    {
        TestDataFolder data;
        auto untouched = window();
        // The helper sets a size but no place, so the window is compared with its own earlier
        // geometry.
        const QRect before = untouched->geometry();
        TovimbleApp::restoreWindowGeometry(*untouched, TovimbleApp::windowStatePath());
        QCOMPARE(untouched->geometry(), before);
    }
};

TOVIMBLE_TEST(WindowGeometryTest)
#include "WindowGeometryTest.moc"
