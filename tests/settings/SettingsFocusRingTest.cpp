#include "core/Color.h"

#include "SettingsWindowDriver.h"
#include "TestRegistry.h"

#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <QScopeGuard>
#include <QTest>

#include <functional>

using namespace Qt::StringLiterals;

namespace {

// The settings window, and where its keyboard focus is.
struct FocusRingWindow : StandaloneSettingsWindow {
    QQuickItem* focused() const { return window.view.activeFocusItem(); }
};

// The visible ring drawn for the item, if any, wherever it lies: round
// the item, or round the frame that would clip a ring round the item.
QQuickItem* ringRound(QQuickItem* item)
{
    const std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* under) -> QQuickItem* {
        for (QQuickItem* child : under->childItems()) {
            if (child->objectName() == u"focusRing"_s && child->isVisible()
                && child->property("control").value<QQuickItem*>() == item)
                return child;
            if (QQuickItem* found = find(child))
                return found;
        }
        return nullptr;
    };
    return find(item->window()->contentItem());
}

// The first frame above the ring that holds just the control it rings (a
// text area's scroll view, no wider or taller than it where it cuts) and
// cuts the ring short, if any.
QQuickItem* clipperOf(QQuickItem* ring, QQuickItem* control)
{
    // Its own size: a text item's bounding rectangle is its text's.
    const auto onScreen = [](QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
    const QRectF area = onScreen(ring);
    const QRectF shown = onScreen(control);
    for (QQuickItem* up = ring->parentItem(); up; up = up->parentItem()) {
        if (!up->clip())
            continue;
        const QRectF bounds = onScreen(up).adjusted(-0.5, -0.5, 0.5, 0.5);
        const bool cutAcross = area.left() < bounds.left() || area.right() > bounds.right();
        const bool cutDown = area.top() < bounds.top() || area.bottom() > bounds.bottom();
        if ((cutAcross && bounds.width() <= shown.width() + 9) || (cutDown && bounds.height() <= shown.height() + 9))
            return up;
    }
    return nullptr;
}

QString describe(const QQuickItem* item)
{
    const QString text = item->property("text").toString();
    return QString::fromLatin1(item->metaObject()->className()).section(u'_', 0, 0)
           + (item->objectName().isEmpty() ? QString() : u" "_s + item->objectName())
           + (text.isEmpty() ? QString() : u" \""_s + text.left(30) + u'"');
}

// A dark desktop theme, as the application's palette.
QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(u"#1E1E1E"_s));
    palette.setColor(QPalette::WindowText, QColor(u"#EDEDED"_s));
    palette.setColor(QPalette::Base, QColor(u"#2A2A2A"_s));
    palette.setColor(QPalette::AlternateBase, QColor(u"#252525"_s));
    palette.setColor(QPalette::Text, QColor(u"#EDEDED"_s));
    palette.setColor(QPalette::Button, QColor(u"#333333"_s));
    palette.setColor(QPalette::ButtonText, QColor(u"#EDEDED"_s));
    palette.setColor(QPalette::Highlight, QColor(u"#3A6EA5"_s));
    return palette;
}

}  // namespace

// Keyboard focus in the settings window: every control Tab reaches shows
// a ring round it, clear against the theme's backgrounds (3:1, as marks
// that are not text need), light or dark.
class SettingsFocusRingTest : public QObject {
    Q_OBJECT

    // A ring is drawn within frames of the focus moving.
    static constexpr int kRingWaitMs = 10000;

private slots:
    // Tab from the search field round the window to it again; each stop
    // must show the ring. A field that takes Tab as text is left with the
    // focus chain's next item, as Ctrl+Tab would.
    void everyStopShowsTheRing_data()
    {
        QTest::addColumn<QString>("tab");
        for (const char* tab : {"General", "Model", "Tools", "Diagnostics"})
            QTest::newRow(tab) << QString::fromLatin1(tab);
    }
    void everyStopShowsTheRing()
    {
        QFETCH(QString, tab);
        FocusRingWindow fixture;
        QVERIFY(fixture.window.ready());
        fixture.viewModel.setSelectedTab(tab);
        QQuickItem* search = fixture.window.shown(u"searchField"_s);
        QVERIFY(search);
        QTRY_COMPARE(fixture.focused(), search);

        QStringList stops, missing;
        for (int step = 0; step < 300; ++step) {
            QQuickItem* before = fixture.focused();
            QTest::keyClick(&fixture.window.view, Qt::Key_Tab);
            if (fixture.focused() == before && before) {
                QQuickItem* next = before->nextItemInFocusChain(true);
                QVERIFY(next);
                next->forceActiveFocus(Qt::TabFocusReason);
            }
            QQuickItem* item = fixture.focused();
            QVERIFY(item);
            if (item == search)
                break;
            stops.append(describe(item));
            // Once one stop lacks its ring, the rest are only looked at.
            const auto whole = [item] {
                QQuickItem* ring = ringRound(item);
                return ring && !clipperOf(ring, item);
            };
            if (missing.isEmpty() ? !QTest::qWaitFor(whole, kRingWaitMs) : !whole()) {
                QQuickItem* ring = ringRound(item);
                missing.append(describe(item)
                               + (ring ? u" (cut short by "_s + describe(clipperOf(ring, item)) + u')' : QString()));
            }
        }
        QCOMPARE(fixture.focused(), search);
        QVERIFY2(stops.size() > 4, qPrintable(stops.join(u", "_s)));
        QVERIFY2(missing.isEmpty(), qPrintable(u"no ring on: "_s + missing.join(u", "_s)));
    }

    // The ring against the window's background, its fields', the tab
    // row's and the selected tab's, in the theme the desktop gives.
    void theRingStandsOutFromTheTheme_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light theme") << false;
        QTest::newRow("dark theme") << true;
    }
    void theRingStandsOutFromTheTheme()
    {
        QFETCH(bool, dark);
        const QPalette original = QGuiApplication::palette();
        if (dark)
            QGuiApplication::setPalette(darkPalette());
        const auto restore = qScopeGuard([&original] { QGuiApplication::setPalette(original); });
        FocusRingWindow fixture;
        QVERIFY(fixture.window.ready());
        QQuickItem* search = fixture.window.shown(u"searchField"_s);
        QTRY_COMPARE(fixture.focused(), search);
        QTest::keyClick(&fixture.window.view, Qt::Key_Tab);
        QQuickItem* item = fixture.focused();
        QVERIFY(item && item != search);
        QQuickItem* ring = nullptr;
        QTRY_VERIFY((ring = ringRound(item)) != nullptr);
        const QObject* border = ring->property("border").value<QObject*>();
        QVERIFY(border);
        QVERIFY(border->property("width").toReal() >= 2);
        const QColor colour = border->property("color").value<QColor>();
        QCOMPARE(colour.alphaF(), 1.0);

        const QObject* theme = fixture.window.view.rootObject()->property("palette").value<QObject*>();
        QVERIFY(theme);
        QCOMPARE(theme->property("window").value<QColor>() == QColor(u"#1E1E1E"_s), dark);
        QList<std::pair<QString, QColor>> backgrounds;
        for (const char* role : {"window", "base", "alternateBase"})
            backgrounds.append({QString::fromLatin1(role), theme->property(role).value<QColor>()});
        // The first stop is the selected tab, its tint laid over the tab row
        // (the theme's alternate base): the ring's inner side.
        QCOMPARE(item->objectName(), u"tabGeneral"_s);
        const QColor tint = item->property("background").value<QQuickItem*>()->property("color").value<QColor>();
        const QColor row = backgrounds.constLast().second;
        const auto over = [&tint](double top, double below) { return top * tint.alphaF() + below * (1 - tint.alphaF()); };
        backgrounds.append({u"the selected tab"_s, QColor::fromRgbF(over(tint.redF(), row.redF()),
                                                                    over(tint.greenF(), row.greenF()),
                                                                    over(tint.blueF(), row.blueF()))});
        for (const auto& [name, background] : backgrounds) {
            const double ratio = Color::contrastRatio(colour, background);
            QVERIFY2(ratio >= 3.0, qPrintable(u"%1 on %2 (%3): %4:1"_s.arg(colour.name(), name, background.name())
                                                  .arg(ratio, 0, 'f', 2)));
        }
    }
};

TOVIMBLE_TEST(SettingsFocusRingTest)
#include "SettingsFocusRingTest.moc"
