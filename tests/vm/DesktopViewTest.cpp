/*
 * Checks the workspace desktop at two levels: its view models and static helpers called directly,
 * and the QML views loaded in a window and driven with mouse events. VMState holds the windows,
 * and the tests change it through its own methods, the model or clicks, then compare it with the
 * model's rows and the items on screen. QuickViewFixture loads a view with its initial properties
 * and finds items by object name. Changes that reach the view through the event loop are awaited
 * with the QTRY macros, after which related values are compared at once.
 */
#include "AwaitTask.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include "vm/apps/VMPackageManagerApp.h"
#include "vm/apps/image/VMImageApp.h"
#include "vm/desktop/VMFileOpener.h"
#include "vm/clitools/VMToolRegistry.h"
#include "vm/desktop/VMState.h"
#include "vm/views/PackageManagerViewModel.h"
#include "vm/views/DesktopViewModel.h"
#include "workspace/VMFileSystem.h"

#include "core/Color.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A plain file directly under /root. Its children are nullopt, whereas a folder carries a list,
// even an empty one.
VMFileNode fileNode(const QString& name)
{
    return VMFileNode{u"/root/"_s + name, name, false, std::nullopt, {}, {}, {}, {}};
}

// The visible window items of the desktop, by app id.
QList<QQuickItem*> windowItems(QQuickItem* root, const QString& appID)
{
    // A minimised window keeps its item and only hides it, so items found by name are filtered by
    // visibility to count what a person sees.
    QList<QQuickItem*> shown;
    for (QQuickItem* item : QuickViewFixture::visualChildren(root, u"window_"_s + appID)) {
        if (item->isVisible())
            shown.append(item);
    }
    return shown;
}

// Scene coordinates are the window's own, which is what QTest's mouse functions expect; an item's
// local centre would land elsewhere.
QPoint centreOf(QQuickItem* item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// A press, a few moves and a release, as a person drags.
void drag(QQuickWindow* window, QPoint from, QPoint by)
{
    QTest::mousePress(window, Qt::LeftButton, {}, from);
    // Multiplying before dividing keeps rounding from adding up. A drag by (40, 25) passes (10,
    // 6), (20, 13), (30, 19) and ends exactly on (40, 25), where the button is released.
    for (int step = 1; step <= 4; ++step)
        QTest::mouseMove(window, from + by * step / 4);
    QTest::mouseRelease(window, Qt::LeftButton, {}, from + by);
}

} // namespace

// The workspace desktop: its model (windows, dock, icons) and the loaded
// view driven as a person would: the dock opens windows, the title bar
// moves one, the handle resizes it, minimise and the dock bring it back.
class DesktopViewTest : public QObject {
    Q_OBJECT

private slots:
    void windowRowsStayWhileTheirWindowsLive()
    {
        VMState state;
        DesktopViewModel model;
        model.setVMState(&state);
        // Watches the model's signals and indexes for the rest of the test and reports a broken
        // row insertion or removal as a test failure.
        QAbstractItemModelTester tester(model.windows(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        const QUuid first = *state.openWindow(u"notes"_s);
        const QUuid second = *state.openWindow(u"terminal"_s);
        QCOMPARE(model.windows()->rowCount(), 2);
        QPersistentModelIndex secondRow = model.windows()->index(1);
        // Focusing before closing gives the model two kinds of change: a window's state alters,
        // then its row goes.
        state.focusWindow(first);
        state.closeWindow(first);
        // The other row stays where its delegate is, changed in place.
        QVERIFY(secondRow.isValid());
        // The index must still name the second window, now in row 0, and not whatever took its old
        // place.
        QCOMPARE(secondRow.data(DesktopWindowsModel::WindowIDRole).toString(), second.toString(QUuid::WithoutBraces));
        QCOMPARE(model.windows()->rowCount(), 1);
        QVERIFY(model.hasOpenWindows());
        QCOMPARE(secondRow.data(DesktopWindowsModel::SymbolRole).toString(), u"terminal.fill"_s);
        // The terminal is not among the apps that take dropped files.
        QCOMPARE(secondRow.data(DesktopWindowsModel::AcceptsFileDropRole).toBool(), false);
    }

    void theDockListsInstalledAppsByNameWithRunningDots()
    {
        VMState state;
        DesktopViewModel model;
        model.setVMState(&state);
        QStringList names;
        for (const QVariant& app : model.dockApps())
            names.append(app.toMap().value(u"name"_s).toString());
        // The dock is in alphabetical order of the shown names, with no window open yet.
        QCOMPARE(names, (QStringList{u"Browser"_s, u"Code Editor"_s, u"Database"_s, u"Email"_s, u"Files"_s, u"History"_s,
                                     u"Linux"_s, u"Notes"_s, u"Packages"_s, u"Preview"_s, u"Terminal"_s, u"Workspace"_s}));
        // Reads the dock afresh on each call, so it sees the state after the latest change. An id
        // that isn't in the dock counts as not running.
        const auto running = [&model](const QString& id) {
            for (const QVariant& app : model.dockApps()) {
                if (app.toMap().value(u"id"_s) == id)
                    return app.toMap().value(u"isRunning"_s).toBool();
            }
            return false;
        };
        const QUuid notes = *state.openWindow(u"notes"_s);
        state.minimizeWindow(notes);
        QVERIFY(running(u"notes"_s));  // minimised windows count
        QVERIFY(!running(u"terminal"_s));

        // The dock brings a minimised window back rather than a new one...
        model.openApp(u"notes"_s);
        // Still one window: the minimised one was restored and made active.
        QCOMPARE(state.session().openWindows.size(), 1);
        QVERIFY(state.window(notes)->state == VMWindowState::normal);
        QVERIFY(state.window(notes)->isActive);
        // ...and opens one more while one is shown.
        model.openApp(u"notes"_s);
        QCOMPARE(state.session().openWindows.size(), 2);

        model.toggleShadowMode();
        QVERIFY(state.shadowMode());
        model.toggleShadowMode();
        QVERIFY(!state.shadowMode());
        // Only the terminal can go full screen; the call for another app leaves the flag alone.
        model.toggleTerminalFullscreen(u"notes"_s);
        QVERIFY(!state.isTerminalFullscreen());
        model.toggleTerminalFullscreen(u"terminal"_s);
        QVERIFY(state.isTerminalFullscreen());
        model.toggleTerminalFullscreen(u"terminal"_s);
        QVERIFY(!state.isTerminalFullscreen());
    }

    void iconSymbolsFollowTheLastExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("upper-case pdf") << "Report.PDF" << "doc.richtext";
        QTest::newRow("upper-case html") << "index.HTML" << "globe";
        // Just "gz" decides here, not "tar.gz".
        QTest::newRow("last extension only") << "backup.tar.gz" << "doc.zipper";
        QTest::newRow("no dot") << "Makefile" << "doc";
        QTest::newRow("hidden name") << ".bashrc" << "doc";
        QTest::newRow("python") << "main.py" << "chevron.left.forwardslash.chevron.right";
        QTest::newRow("yaml") << "ci.yml" << "curlybraces.square";
        QTest::newRow("shell") << "run.sh" << "terminal";
        QTest::newRow("unknown") << "data.parquet" << "doc";
    }
    void iconSymbolsFollowTheLastExtension()
    {
        QFETCH(QString, name);
        QFETCH(QString, symbol);
        QCOMPARE(DesktopViewModel::iconSymbolName(name), symbol);
        // For a folder the name is ignored: even "Report.PDF" gets the folder symbol.
        QCOMPARE(DesktopViewModel::iconSymbolName(name, true), u"folder"_s);
    }

    void atMostTwentyFourVisibleIconsInTheTreesOrder()
    {
        // Without a tree there are no icons, and asking for them is allowed.
        QCOMPARE(DesktopViewModel::desktopNodes(std::nullopt).size(), 0);
        VMFileNode root{u"/root"_s, u"root"_s, true, QList<VMFileNode>{}, {}, {}, {}, {}};
        // Put first so that it would take one of the 24 places if hidden files were dropped only
        // after the cut.
        root.children->append(fileNode(u".provider-key"_s));
        // The names run down from f29 to f0, so a sorted result would differ from the tree's
        // order. Twenty-four of them end at 29 - 23 = 6.
        for (int at = 0; at < 30; ++at)
            root.children->append(fileNode(u"f%1.txt"_s.arg(29 - at)));
        const QList<VMFileNode> shown = DesktopViewModel::desktopNodes(root);
        QCOMPARE(shown.size(), 24);
        QCOMPARE(shown.first().name, u"f29.txt"_s);
        QCOMPARE(shown.last().name, u"f6.txt"_s);
    }

    // The person's road through the loaded desktop.
    void theDockOpensWindowsThatMoveResizeAndMinimise()
    {
        // Declared before the fixture, so the view that refers to it is destroyed first.
        VMState state;
        QuickViewFixture desktop(u"DesktopView.qml"_s, {{u"vmState"_s, QVariant::fromValue(&state)}});
        QVERIFY(desktop.root);
        // Makes the root item follow the window's size; the positions and the maximised size below
        // count on a desktop of 900 × 600.
        desktop.view.setResizeMode(QQuickView::SizeRootObjectToView);
        desktop.view.resize(900, 600);
        QVERIFY(QTest::qWaitForWindowExposed(&desktop.view));
        QQuickWindow* window = &desktop.view;
        QVERIFY(shownItem(desktop.root, u"emptyDesktopHint"_s));

        // Two apps from the dock; the second comes to the front.
        QVERIFY(clickItem(desktop.item("dockNotes")));
        QVERIFY(clickItem(desktop.item("dockTerminal")));
        // Once the terminal's window has appeared, the notes window opened before it must be there
        // too, so that one is compared without waiting.
        QTRY_COMPARE(windowItems(desktop.root, u"terminal"_s).size(), 1);
        QCOMPARE(windowItems(desktop.root, u"notes"_s).size(), 1);
        QVERIFY(!shownItem(desktop.root, u"emptyDesktopHint"_s));
        QQuickItem* notes = windowItems(desktop.root, u"notes"_s).first();
        QQuickItem* terminal = windowItems(desktop.root, u"terminal"_s).first();
        QVERIFY(terminal->z() > notes->z());
        // Without its app object a window shows the placeholder.
        QVERIFY(shownItem(terminal, u"pendingAppPlaceholder"_s));

        // A press on the lower window raises it.
        const VMWindow before = state.session().openWindows.first();
        // 60 down from the top is below the title bar, so the press lands in the window's content
        // and has to raise it from there.
        QTest::mouseClick(window, Qt::LeftButton, {}, notes->mapToScene(QPointF(20, 60)).toPoint());
        QTRY_VERIFY(notes->z() > terminal->z());

        // A title-bar drag moves it by the translation.
        QQuickItem* notesTitle = QuickViewFixture::visualChild(notes, "titleBar"_L1);
        // Gripped in the middle of the title bar, 16 down, away from its buttons at the ends.
        drag(window, notesTitle->mapToScene(QPointF(notesTitle->width() / 2, 16)).toPoint(), QPoint(40, 25));
        // The wait is for x alone; y comes from the same move and can be compared directly.
        QTRY_COMPARE(state.session().openWindows.first().frame.x, before.frame.x + 40);
        QCOMPARE(state.session().openWindows.first().frame.y, before.frame.y + 25);
        QCOMPARE(notes->position(), QPointF(before.frame.x + 40, before.frame.y + 25));
        // Dragged far off, the title bar stays on the desktop.
        drag(window, notesTitle->mapToScene(QPointF(notesTitle->width() / 2, 16)).toPoint(), QPoint(-2000, -2000));
        QTRY_COMPARE(state.session().openWindows.first().frame.x, 0.0);
        QCOMPARE(state.session().openWindows.first().frame.y, 0.0);

        // The handle shrinks it, but never below 300 × 200.
        QQuickItem* handle = QuickViewFixture::visualChild(notes, "resizeHandle"_L1);
        // Moves further than the window is wide or high, so both sides must stop at their minimum.
        drag(window, centreOf(handle), QPoint(-700, -700));
        QTRY_COMPARE(state.session().openWindows.first().frame.width, 300.0);
        QCOMPARE(state.session().openWindows.first().frame.height, 200.0);
        QCOMPARE(notes->size(), QSizeF(300, 200));

        // Maximised: the desktop's width, its height less the dock's room.
        QVERIFY(clickItem(QuickViewFixture::visualChild(notes, "maximizeButton"_L1)));
        // 600 high less 70 for the dock leaves 530. There is no resize handle while the window is
        // maximised.
        QTRY_COMPARE(notes->size(), QSizeF(900, 530));
        QVERIFY(!QuickViewFixture::visualChild(notes, "resizeHandle"_L1)->isVisible());
        QVERIFY(clickItem(QuickViewFixture::visualChild(notes, "maximizeButton"_L1)));
        // The second click on the same button returns to the size from before, not to the one the
        // window opened with.
        QTRY_COMPARE(notes->size(), QSizeF(300, 200));

        // Minimised, it leaves the desktop and comes back from the dock.
        QVERIFY(clickItem(QuickViewFixture::visualChild(notes, "minimizeButton"_L1)));
        // The item is hidden and not destroyed, so the same pointer can be checked again after the
        // dock brings the window back.
        QTRY_VERIFY(!notes->isVisible());
        QVERIFY(clickItem(desktop.item("dockNotes")));
        QTRY_VERIFY(notes->isVisible());
        // Both windows are still the original two; the dock added none.
        QCOMPARE(state.session().openWindows.size(), 2);

        // The item may be deleted once its window closes, so from here only the state is asked.
        QVERIFY(clickItem(QuickViewFixture::visualChild(notes, "closeButton"_L1)));
        QTRY_COMPARE(state.session().openWindows.size(), 1);
    }

    // The names under the desktop's icons read whatever the wallpaper shows
    // behind them: drawn without their text, the box each name's glyphs
    // take stays at least 4.5:1 from the name's colour at every pixel.
    void iconNamesReadOnTheWallpaper()
    {
        QTemporaryDir home;
        const QStringList entries{u"Documents"_s, u"Downloads"_s, u"Projects"_s, u"notes.txt"_s,
                                  u"a-folder-name-long-enough-to-wrap"_s};
        for (const QString& entry : entries) {
            // A name with a dot becomes an empty file, made by opening it for writing; the others
            // become folders. The long one forces a name of more than one line.
            if (entry.contains(u'.'))
                QVERIFY(QFile(home.filePath(entry)).open(QIODevice::WriteOnly));
            else
                QVERIFY(QDir(home.path()).mkdir(entry));
        }
        VMState state;
        state.setFileSystem(std::make_shared<VMFileSystem>(home.path()));
        QuickViewFixture desktop(u"DesktopView.qml"_s, {{u"vmState"_s, QVariant::fromValue(&state)}});
        QVERIFY(desktop.root);
        desktop.view.setResizeMode(QQuickView::SizeRootObjectToView);
        desktop.view.resize(900, 600);
        QVERIFY(QTest::qWaitForWindowExposed(&desktop.view));
        // The desktop shows the home's standard folders beside these; every
        // name shown is measured.
        QList<QQuickItem*> names;
        // The lambda runs again on each try and collects the items anew, because icons may appear
        // one after another. When it succeeds, names holds the items of that last try.
        QTRY_VERIFY([&] {
            names = QuickViewFixture::visualChildren(desktop.root, u"desktopIconName"_s);
            QStringList shown;
            for (QQuickItem* name : std::as_const(names))
                shown.append(name->property("text").toString());
            return std::all_of(entries.cbegin(), entries.cend(),
                               [&](const QString& entry) { return shown.contains(entry); });
        }());

        QList<QColor> colours;
        for (QQuickItem* name : std::as_const(names)) {
            // Each colour is saved before the text is made invisible. The styleColor goes as well,
            // since an outline drawn in it would otherwise count as background.
            colours.append(name->property("color").value<QColor>());
            name->setProperty("color", QColor(Qt::transparent));
            name->setProperty("styleColor", QColor(Qt::transparent));
        }
        // Grabbed only after the change, so the image holds what lies behind the names and not the
        // letters themselves.
        const QImage backdrop = desktop.view.grabWindow();
        QVERIFY(!backdrop.isNull());
        // The image is in device pixels and item geometry in logical ones; at a ratio of 2, a name
        // at x = 100 starts at pixel 200.
        const double scale = backdrop.devicePixelRatio();
        for (qsizetype i = 0; i < names.size(); ++i) {
            QQuickItem* name = names.at(i);
            const double left = name->property("leftPadding").toDouble();
            const double available = name->width() - left - name->property("rightPadding").toDouble();
            const double contentWidth = name->property("contentWidth").toDouble();
            // The text is centred between its paddings and starts below the top one. With a width
            // of 80, paddings of 4 and 50 of text, the box begins at 4 + (72 - 50) / 2 = 15.
            const QRectF glyphs(left + (available - contentWidth) / 2, name->property("topPadding").toDouble(),
                                contentWidth, name->property("contentHeight").toDouble());
            // toAlignedRect grows to whole pixels, so partly covered edges are measured too. The
            // intersection keeps pixelColor from reading outside the image.
            const QRect pixels = QRectF(name->mapRectToScene(glyphs).topLeft() * scale,
                                        glyphs.size() * scale).toAlignedRect() & backdrop.rect();
            // An empty box would skip the loops and pass without measuring anything.
            QVERIFY(!pixels.isEmpty());
            // 21:1, black against white, is the highest contrast there is, so a lower ratio takes
            // its place at once.
            double worst = 21;
            QColor worstBehind;
            for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
                for (int x = pixels.left(); x <= pixels.right(); ++x) {
                    const QColor behind = backdrop.pixelColor(x, y);
                    const double ratio = Color::contrastRatio(colours.at(i), behind);
                    if (ratio < worst) {
                        worst = ratio;
                        worstBehind = behind;
                    }
                }
            }
            // The message names the text, its colour and the worst background, enough to find the
            // icon at fault.
            QVERIFY2(worst >= 4.5, qPrintable(u"\"%1\": %2 on %3 reads at %4:1"_s
                                                  .arg(name->property("text").toString(), colours.at(i).name(),
                                                       worstBehind.name())
                                                  .arg(worst, 0, 'f', 1)));
        }
    }

    void thePackagesViewGroupsTheCatalogueAndReadsSearchHits()
    {
        QTemporaryDir folder;
        VMPackageManagerApp app(nullptr, nullptr, folder.path());
        QuickViewFixture window(u"VMPackageManagerView.qml"_s, {{u"packageApp"_s, QVariant::fromValue(&app)}});
        QVERIFY(window.root);
        // The view makes its own model; the test takes it from the property to call it directly.
        auto* model = window.root->property("viewModel").value<PackageManagerViewModel*>();
        // Without a registry: the empty state, and no sections.
        QVERIFY(shownItem(window.root, u"noToolsInstalled"_s));
        QCOMPARE(model->catalogSections().size(), 0);

        VMToolRegistry registry(nullptr, folder.path());
        app.setToolRegistry(&registry);
        // The registry arrived after the view had bound the app. Taking the app off and setting it
        // again makes the model bind anew before its sections are read.
        model->setPackageApp(nullptr);
        model->setPackageApp(&app);
        QStringList titles;
        for (const QVariant& section : model->catalogSections())
            titles.append(section.toMap().value(u"title"_s).toString());
        // The sections have a fixed order, which is not the alphabetical one.
        QCOMPARE(titles, (QStringList{u"AI Tools"_s, u"Dev Tools"_s, u"Languages"_s, u"Utilities"_s, u"Data"_s}));
        QVERIFY(clickItem(window.item("browseTab")));
        QTRY_VERIFY(shownItem(window.root, u"catalogRow_jq"_s));

        // A hit is a name, " - " and a description. The heading and "not a hit" lack that
        // separator and are dropped, which leaves two.
        const QVariantList hits = PackageManagerViewModel::parseSearchHits(
            u"Search results for 'jq':\njq - lightweight JSON processor\nlibjq1 - library\nnot a hit\n"_s);
        QCOMPARE(hits.size(), 2);
        QCOMPARE(hits.last().toMap().value(u"name"_s).toString(), u"libjq1"_s);
        QCOMPARE(PackageManagerViewModel::parseSearchHits(u"No packages found matching 'x'."_s).size(), 0);
        // An empty query is not searched.
        model->runSearch();
        QVERIFY(!model->isSearching());
    }

    // A picture opened from the desktop showed the gallery: the window's
    // file was stored and never read.
    void aPictureOpenedFromTheDesktopShowsInPreview()
    {
        VMState state;
        VMImageApp imageApp(&state);
        // The view gets the image app this time, so the window shows real content in place of the
        // placeholder. The null chat model is typed as QObject* so that QML receives a null object
        // and not an undefined value.
        QuickViewFixture desktop(u"DesktopView.qml"_s,
                                 {{u"vmState"_s, QVariant::fromValue(&state)},
                                  {u"apps"_s, QVariantMap{{u"imageApp"_s, QVariant::fromValue(&imageApp)},
                                                          {u"vmState"_s, QVariant::fromValue(&state)},
                                                          {u"chatViewModel"_s, QVariant::fromValue<QObject*>(nullptr)}}}});
        QVERIFY(desktop.root);
        desktop.view.setResizeMode(QQuickView::SizeRootObjectToView);
        desktop.view.resize(1000, 700);
        VMFileOpener opener(&state, nullptr, nullptr);
        awaitTask(opener.open(u"/root/Workspace/Images/harbour.png"_s));
        QTRY_COMPARE(windowItems(desktop.root, u"preview"_s).size(), 1);
        QQuickItem* window = windowItems(desktop.root, u"preview"_s).first();
        QQuickItem* preview = nullptr;
        // The assignment sits inside the awaited condition: it is repeated until the item shows,
        // and the last result stays in preview for the checks below.
        QTRY_VERIFY((preview = shownItem(window, u"filePreviewView"_s)));
        QCOMPARE(preview->property("vmPath").toString(), u"/root/Workspace/Images/harbour.png"_s);
        QVERIFY(!shownItem(window, u"galleryPlaceholder"_s));
    }

    void unknownAppsShowTheirIDAndOnlyThreeAppsTakeDrops()
    {
        // App ids are case-sensitive: "Files" is unknown although "files" is an app. The router is
        // loaded by itself, without a desktop around it.
        QuickViewFixture router(u"WindowAppContentRouter.qml"_s,
                                {{u"appID"_s, u"Files"_s}, {u"acceptsFileDrop"_s, false}});
        QVERIFY(router.root);
        QCOMPARE(router.text("unknownAppText"), u"Unknown app: Files"_s);
        router.root->setProperty("appID", QString());
        QTRY_COMPARE(router.text("unknownAppText"), u"Unknown app: "_s);
        // A known id whose app object is absent leads to the placeholder and not to the
        // unknown-app text.
        router.root->setProperty("appID", u"email"_s);
        QTRY_VERIFY(router.item("pendingAppPlaceholder"));

        VMState state;
        DesktopViewModel model;
        model.setVMState(&state);
        for (const QString& app : {u"files"_s, u"notes"_s, u"code"_s, u"email"_s, u"terminal"_s})
            state.openWindow(app);
        QStringList takers;
        for (int row = 0; row < model.windows()->rowCount(); ++row) {
            const QModelIndex index = model.windows()->index(row);
            if (index.data(DesktopWindowsModel::AcceptsFileDropRole).toBool())
                takers.append(index.data(DesktopWindowsModel::AppIDRole).toString());
        }
        // The rows come in the order the windows were opened, so the takers do as well; email and
        // terminal are missing.
        QCOMPARE(takers, (QStringList{u"files"_s, u"notes"_s, u"code"_s}));
    }
};

TOVIMBLE_TEST(DesktopViewTest)
#include "DesktopViewTest.moc"
