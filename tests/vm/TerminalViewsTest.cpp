/*
 * Loads the two QML terminal views and drives them with key presses, clicks and view model calls,
 * then checks both the items on screen and the VMTerminalApp behind them. Input goes from the view
 * through TerminalViewModel into the app's active session, and the session's lines come back as
 * list rows. Most tests give the app no bridge at all, two use an offline bridge whose commands
 * fail, and the last one needs a real guest. State and app are declared before the window, since
 * the window holds pointers to both. Checks written with QTRY wait for changes that the scene
 * shows only after events have run.
 */
#include "AwaitTask.h"
#include "OfflineBridge.h"
#include "QuickViewFixture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "core/UserDefaults.h"
#include "vm/terminal/ANSIParser.h"
#include "vm/views/TerminalLinesModel.h"
#include "vm/views/TerminalViewModel.h"
#include "vm/terminal/VMTerminalApp.h"

#include <QAbstractItemModelTester>
#include <QImage>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>

using Kind = VMTerminalApp::TerminalLine::Kind;

// The terminal window and the full-screen terminal, loaded offscreen and
// driven: tabs, history keys, search, font size, clearing, colours, and
// commands run in the active tab's shell.
class TerminalViewsTest : public QObject {
    Q_OBJECT

private:
    // One loaded view with helpers to drive it. The app and the state are handed to QML as
    // pointers under the names terminalApp and vmState, so both must outlive the window.
    struct Window : QuickViewFixture {
        Window(VMTerminalApp& app, VMState& state, const char* file = "TerminalAppView.qml")
            : QuickViewFixture(QString::fromLatin1(file), {{QStringLiteral("terminalApp"), QVariant::fromValue(&app)},
                                                          {QStringLiteral("vmState"), QVariant::fromValue(&state)}})
        {
            view.resize(700, 420);
            // Key presses need a window with focus, so activation is requested before a test sends
            // any.
            view.requestActivate();
        }
        // Taken from the QML root's property, so tests talk to the same view model the view is
        // bound to. The result is null if the property holds something else.
        TerminalViewModel* model() const { return root->property("viewModel").value<TerminalViewModel*>(); }
        void press(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(&view, key, modifiers); }
        // Sends one key click per character, so bindings and key handlers run as they would for a
        // user. The text is added to what the field already holds, and it must be Latin-1, since
        // toLatin1 turns other characters into 0.
        void typeInto(const char* name, const QString& text)
        {
            item(name)->forceActiveFocus();
            for (QChar character : text)
                QTest::keyClick(&view, character.toLatin1());
        }
        // Rows of the list on screen, which can be fewer than the session's lines while a search
        // filters them.
        int outputRows() const { return item("output")->property("count").toInt(); }
        // The text of the item's ToolTip, the object attached to it.
        QString toolTip(const char* name) const
        {
            // The attached type is private to Qt Quick Controls, so it is recognised by its class
            // name and its text is read as a property. Without a tool tip the result is an empty
            // string.
            for (QObject* child : item(name)->children()) {
                if (qstrcmp(child->metaObject()->className(), "QQuickToolTipAttached") == 0)
                    return child->property("text").toString();
            }
            return QString();
        }
        // Delegates of a list are visual children only.
        static QList<QQuickItem*> named(QQuickItem* under, const QString& name)
        {
            // Walks the visual tree depth first and collects every item of that name, a parent
            // before its descendants. The starting item itself is not tested.
            QList<QQuickItem*> found;
            for (QQuickItem* child : under->childItems()) {
                if (child->objectName() == name)
                    found.append(child);
                found.append(named(child, name));
            }
            return found;
        }
        bool anyVisible(const char* name) const
        {
            // isVisible is also false when an ancestor is hidden, so this tells what can really be
            // seen. With no such delegate at all the answer is false.
            for (QQuickItem* found : named(root, QLatin1String(name))) {
                if (found->isVisible())
                    return true;
            }
            return false;
        }
    };

    static void fill(VMTerminalApp& app, const QStringList& lines)
    {
        for (const QString& line : lines)
            app.appendLine(line, Kind::output);
    }

private slots:
    void typedCommandsRunAndLandInTheActiveTab()
    {
        TestDataFolder data;
        OfflineBridge offline;  // no boot images: every run fails
        VMTerminalApp app(&offline.state, offline.bridge.get());
        Window window(app, offline.state);
        QVERIFY(window.root);
        // With no lines in the session the welcome header shows, and with an empty field the
        // submit button is off.
        QTRY_VERIFY(window.item("welcome")->isVisible());
        QVERIFY(!window.enabled("submitButton"));

        // Only spaces: nothing runs and the text stays.
        window.typeInto("commandField", QStringLiteral("   "));
        // The button goes by whether the field holds any text, spaces included. The blank check
        // comes only on submitting, which then leaves the field and the session untouched.
        QVERIFY(window.enabled("submitButton"));
        window.press(Qt::Key_Return);
        QCOMPARE(window.text("commandField"), QStringLiteral("   "));
        QCOMPARE(app.activeSession().outputLines.size(), 0);

        // Typing adds to the field, so the three spaces have to go first.
        window.item("commandField")->setProperty("text", QString());
        window.typeInto("commandField", QStringLiteral(" ls "));
        // Set up before Return is pressed, so that a command that finishes during the key press is
        // still counted.
        QSignalSpy finished(window.model(), &TerminalViewModel::commandFinished);
        window.press(Qt::Key_Return);
        QCOMPARE(window.text("commandField"), QString());
        QVERIFY(!app.activeSession().outputLines.isEmpty());
        // " ls " was typed: the echo and the history both hold the trimmed command. The echo is
        // there as soon as the key press returns, before the run has ended.
        QCOMPARE(app.activeSession().outputLines[0].text, QStringLiteral("$ ls"));
        QCOMPARE(app.activeSession().outputLines[0].kind, Kind::input);
        QCOMPARE(app.activeSession().commandHistory, QStringList{QStringLiteral("ls")});
        QVERIFY(!window.item("welcome")->isVisible());
        // The guest cannot start: the failure shows as an error line.
        QVERIFY(!finished.isEmpty() || finished.wait(20000));
        // One line is the echo and the other the error.
        QCOMPARE(app.activeSession().outputLines.size(), 2);
        QCOMPARE(app.activeSession().outputLines[1].kind, Kind::error);
        QVERIFY(!app.activeSession().outputLines[1].text.isEmpty());
        QCOMPARE(window.outputRows(), 2);
        // The bridge is not ready: the dot is red.
        QCOMPARE(window.item("statusDot")->property("color").value<QColor>(), QColor(QStringLiteral("#FF3B30")));
    }

    void arrowKeysWalkTheHistory()
    {
        TestDataFolder data;
        VMState state;
        // No bridge is needed, because the history is filled directly and no command runs.
        VMTerminalApp app(&state, nullptr);
        Window window(app, state);
        window.item("commandField")->forceActiveFocus();
        window.press(Qt::Key_Up);  // empty history: nothing
        QCOMPARE(window.text("commandField"), QString());
        app.addToHistory(QStringLiteral("first"));
        app.addToHistory(QStringLiteral("second"));
        window.press(Qt::Key_Up);
        QCOMPARE(window.text("commandField"), QStringLiteral("second"));
        window.press(Qt::Key_Up);
        // The third Up has nowhere older to go and stays on "first". From there one Down gives
        // "second", and another Down leaves the history with an empty field.
        window.press(Qt::Key_Up);
        QCOMPARE(window.text("commandField"), QStringLiteral("first"));
        window.press(Qt::Key_Down);
        QCOMPARE(window.text("commandField"), QStringLiteral("second"));
        window.press(Qt::Key_Down);
        QCOMPARE(window.text("commandField"), QString());
        // Other keys keep their use: Left moves the cursor.
        window.typeInto("commandField", QStringLiteral("ab"));
        // The cursor stood at 2 after "ab", so 1 shows that the key handler let Left through to
        // the field.
        window.press(Qt::Key_Left);
        QCOMPARE(window.item("commandField")->property("cursorPosition").toInt(), 1);
    }

    void tabsStayWithinTheirLimits()
    {
        TestDataFolder data;
        VMState state;
        VMTerminalApp app(&state, nullptr);
        Window window(app, state);
        QAbstractItemModelTester tester(window.model()->tabs(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(window.visible("newTabButton"));
        QCOMPARE(window.item("tabStrip")->property("count").toInt(), 1);
        // A lone tab offers no close button; it appears once there is a second tab.
        QVERIFY(!window.anyVisible("closeTabButton"));

        window.click("newTabButton");
        QCOMPARE(app.sessions().size(), 2);
        // A new tab goes to the end of the list and becomes the active one.
        QCOMPARE(app.activeSessionID(), app.sessions()[1].id);
        QTRY_COMPARE(window.item("tabStrip")->property("count").toInt(), 2);
        QTRY_VERIFY(window.anyVisible("closeTabButton"));
        // Ctrl+T adds the others, up to eight; then button and shortcut go.
        QCOMPARE(window.toolTip("newTabButton"), QStringLiteral("New Tab (Ctrl+T)"));
        // Two tabs are open and eight is the limit, so only the first six presses add one. The
        // other four must change nothing.
        for (int i = 0; i < 10; ++i)
            window.press(Qt::Key_T, Qt::ControlModifier);
        QCOMPARE(app.sessions().size(), VMTerminalApp::maxSessions);
        QTRY_VERIFY(!window.visible("newTabButton"));

        // Closing the active last tab activates the one before it.
        window.model()->closeTab(app.activeSessionID().toString(QUuid::WithoutBraces));
        QCOMPARE(app.sessions().size(), VMTerminalApp::maxSessions - 1);
        // The closed tab was the last, so the active one must now be the new last. Being under the
        // limit again also brings the new tab button back.
        QCOMPARE(app.activeSessionID(), app.sessions().back().id);
        QTRY_VERIFY(window.visible("newTabButton"));
        // A click on a tab makes it active.
        window.model()->switchTab(app.sessions()[0].id.toString(QUuid::WithoutBraces));
        QCOMPARE(app.activeSessionID(), app.sessions()[0].id);
    }

    void directoriesAreShownFromTheHomeFolder_data()
    {
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("shown");
        QTest::newRow("home") << "/root" << "~";
        QTest::newRow("under home") << "/root/projects" << "~/projects";
        QTest::newRow("elsewhere") << "/var/log" << "/var/log";
        QTest::newRow("a name that only begins the same") << "/rootfs" << "~fs";
    }
    void directoriesAreShownFromTheHomeFolder()
    {
        // The function is static and works on the text alone, so no app or window is needed.
        QFETCH(QString, directory);
        QFETCH(QString, shown);
        QCOMPARE(TerminalViewModel::abbreviate(directory), shown);
    }

    void fontSizeIsStoredAndBounded_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("loaded");
        QTest::addColumn<int>("afterSmaller");
        QTest::addColumn<int>("afterLarger");
        // The stored 0 stands for no setting, which loads as the default of 12. A stored value
        // below the smallest, such as 5, also falls back to 12 instead of being raised to 8.
        QTest::newRow("none") << 0 << 12 << 11 << 13;
        QTest::newRow("too small") << 5 << 12 << 11 << 13;
        QTest::newRow("smallest") << 8 << 8 << 8 << 9;
        // A size above the limit is loaded as it is, and only a step brings it into range: one
        // smaller than 30 is 29, still past 24, so both directions end at 24.
        QTest::newRow("past the largest") << 30 << 30 << 24 << 24;
    }
    void fontSizeIsStoredAndBounded()
    {
        QFETCH(int, stored);
        QFETCH(int, loaded);
        QFETCH(int, afterSmaller);
        QFETCH(int, afterLarger);
        TestDataFolder data;
        // For 0 nothing is written, so the first window meets a setting that was never stored.
        if (stored != 0)
            UserDefaults::setInteger(QStringLiteral("terminalFontSize"), stored);
        VMState state;
        VMTerminalApp app(&state, nullptr);
        {
            // The inner scope destroys this window before the next one is made, so the second
            // window loads its size afresh.
            Window window(app, state);
            QCOMPARE(window.text("fontSizeLabel"), QString::number(loaded) + QStringLiteral("pt"));
            window.click("fontSmallerButton");
            QCOMPARE(window.model()->fontSize(), afterSmaller);
            // Each step is stored at once, without waiting for the window to close.
            QCOMPARE(UserDefaults::integer(QStringLiteral("terminalFontSize")), afterSmaller);
        }
        // The step down has overwritten the setting, so the starting value is put back for the
        // step up. In the first row this stores a real 0, which must load as 12 just like a
        // missing value.
        UserDefaults::setInteger(QStringLiteral("terminalFontSize"), stored);
        Window window(app, state);
        window.press(Qt::Key_Equal, Qt::ControlModifier);
        QCOMPARE(window.model()->fontSize(), afterLarger);
        QCOMPARE(window.text("fontSizeLabel"), QString::number(afterLarger) + QStringLiteral("pt"));
    }

    void searchHidesOtherLinesAndClearEmptiesTheTab()
    {
        TestDataFolder data;
        VMState state;
        VMTerminalApp app(&state, nullptr);
        // Added before the window exists, so the view also has to pick up lines that were there
        // when it loaded.
        fill(app, {QStringLiteral("all good"), QStringLiteral("an Error here"), QStringLiteral("ERROR again"),
                   QStringLiteral("done")});
        Window window(app, state);
        QVERIFY(!window.visible("searchBar"));
        window.press(Qt::Key_F, Qt::ControlModifier);
        QVERIFY(window.visible("searchBar"));
        // An open search with no text shows every line and counts none.
        QCOMPARE(window.outputRows(), 4);
        QCOMPARE(window.text("matchCount"), QStringLiteral("0 matches"));
        // Case is ignored: "error" finds "an Error here" and "ERROR again".
        window.typeInto("searchField", QStringLiteral("error"));
        QCOMPARE(window.model()->searchText(), QStringLiteral("error"));
        QTRY_COMPARE(window.outputRows(), 2);
        QCOMPARE(window.text("matchCount"), QStringLiteral("2 matches"));
        // A new matching line joins; the header stays hidden behind lines.
        app.appendLine(QStringLiteral("third error"), Kind::error);
        QTRY_COMPARE(window.outputRows(), 3);
        QCOMPARE(window.text("matchCount"), QStringLiteral("3 matches"));
        // Closing the bar also drops the search text, so all five lines return: the four from the
        // start and the one added during the search.
        window.click("closeSearchButton");
        QVERIFY(!window.visible("searchBar"));
        QCOMPARE(window.model()->searchText(), QString());
        QTRY_COMPARE(window.outputRows(), 5);
        // The search button closes it the same way.
        window.click("searchButton");
        window.model()->setSearchText(QStringLiteral("zzz"));
        QTRY_COMPARE(window.outputRows(), 0);
        // No row is shown, yet the session still has lines. The welcome header goes by the
        // session, not by the search result.
        QVERIFY(!window.item("welcome")->isVisible());
        // The same button that opened the bar closes it, and again the text is dropped.
        window.click("searchButton");
        QCOMPARE(window.model()->searchText(), QString());

        // Clearing empties the session itself, which is what brings the welcome header back.
        window.press(Qt::Key_K, Qt::ControlModifier);
        QCOMPARE(app.activeSession().outputLines.size(), 0);
        QTRY_VERIFY(window.item("welcome")->isVisible());
    }

    // A blue run drawn in the palette's blue: six full blocks at 24 pixels
    // cover some 2,400 pixels of it. Pixels are matched to the colour itself
    // (any shade of a bluish hue would also count the edges that
    // antialiasing mixes with the black background, and only those when the
    // colour's green is above 100, as this blue's is).
    void ansiColoursAreDrawn()
    {
        TestDataFolder data;
        VMState state;
        VMTerminalApp app(&state, nullptr);
        // The window reads the size when it is created, so it is stored first. 24 is the largest
        // size the buttons reach, and gives the most pixels to count.
        UserDefaults::setInteger(QStringLiteral("terminalFontSize"), 24);
        app.appendLine(QStringLiteral("\x1b[34m\u2588\u2588\u2588\u2588\u2588\u2588\x1b[0m plain"), Kind::output);
        Window window(app, state);
        // The grab must not happen before the row exists, or there would be no blue to find.
        QTRY_COMPARE(window.outputRows(), 1);
        const QImage image = window.view.grabWindow();
        // Escape code 34 is the foreground colour at palette index 4, counting from 30.
        const QColor blue = ANSIParser::standardColor(4);
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Each channel may be off by 8, enough for small rounding differences but not for
                // blended edge pixels.
                if (std::abs(pixel.red() - blue.red()) <= 8 && std::abs(pixel.green() - blue.green()) <= 8
                    && std::abs(pixel.blue() - blue.blue()) <= 8)
                    ++drawn;
            }
        }
        // Half of the expected 2,400 leaves room for fonts with narrower or shorter blocks.
        QVERIFY2(drawn > 1200, qPrintable(QString::number(drawn)));
    }

    void theFullscreenTerminalFollowsItsOwnRules()
    {
        TestDataFolder data;
        OfflineBridge offline;
        VMTerminalApp app(&offline.state, offline.bridge.get());
        Window screen(app, offline.state, "FullscreenTerminalView.qml");
        QVERIFY(screen.root);
        // The state has to be in fullscreen first, so that Esc further down has something to
        // leave.
        offline.state.enterTerminalFullscreen();
        QTRY_VERIFY(screen.item("welcome")->isVisible());
        QTRY_VERIFY(screen.item("commandField")->hasActiveFocus());
        // The header shows the whole path and the input line the shortened one, both for the same
        // directory.
        QCOMPARE(screen.text("headerDirectory"), QStringLiteral("/root"));
        QCOMPARE(screen.text("inputDirectory"), QStringLiteral("~"));

        // Commands are not kept for recall here.
        screen.typeInto("commandField", QStringLiteral("echo hi"));
        QSignalSpy finished(screen.model(), &TerminalViewModel::commandFinished);
        screen.press(Qt::Key_Return);
        QCOMPARE(app.activeSession().outputLines[0].text, QStringLiteral("$ echo hi"));
        // This is where the view differs from the terminal window, whose submitted "ls" was kept
        // in the history.
        QVERIFY(app.activeSession().commandHistory.isEmpty());
        QVERIFY(!finished.isEmpty() || finished.wait(20000));

        // The count is the number of lines shown, all of them for no text.
        screen.click("searchButton");
        // The two lines are the echo and the error of the failed run. The terminal window would
        // show "0 matches" here, since it counts nothing for an empty search.
        QCOMPARE(screen.text("matchCount"), QStringLiteral("2 matches"));
        screen.model()->setSearchText(QStringLiteral("ECHO"));
        // Only "$ echo hi" matches, again without regard to case. The label keeps its plural form
        // for one.
        QCOMPARE(screen.text("matchCount"), QStringLiteral("1 matches"));

        // The clear button names the shortcut that clears.
        QCOMPARE(screen.toolTip("clearButton"), QStringLiteral("Clear terminal (Ctrl+K)"));
        screen.press(Qt::Key_K, Qt::ControlModifier);
        QVERIFY(app.activeSession().outputLines.isEmpty());

        // Esc leaves through the workspace state, with an activity entry.
        screen.press(Qt::Key_Escape);
        QVERIFY(!offline.state.isTerminalFullscreen());
        QCOMPARE(offline.state.activityLog().back().title, QStringLiteral("Terminal exited fullscreen"));
        // The button toggles: pressed after Esc has already left fullscreen, it enters again.
        screen.click("exitButton");
        QVERIFY(offline.state.isTerminalFullscreen());
        QCOMPARE(offline.state.activityLog().back().title, QStringLiteral("Terminal entered fullscreen"));
    }

    // Against the real guest: the tab's shell keeps its directory, output
    // lands as one line, a failing command is an error line, and the
    // guest's colours reach the view.
    void commandsRunInTheGuest()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        TestDataFolder data;
        VMTerminalApp app(&guest->state(), &guest->bridge());
        Window window(app, guest->state());
        // The dot turns green once the bridge is ready, and no command is sent before that.
        QTRY_COMPARE(window.item("statusDot")->property("color").value<QColor>(), QColor(QStringLiteral("#34C759")));
        TerminalViewModel* model = window.model();
        // Submits through the view model and waits for the command to finish, so each check below
        // sees its result. A QVERIFY failing in here returns only from the lambda, and the test
        // goes on to its next line. The wait relies on the finish arriving through the event loop,
        // after submitCommand has returned.
        auto submit = [&](const QString& command) {
            QSignalSpy finished(model, &TerminalViewModel::commandFinished);
            model->setCommandInput(command);
            model->submitCommand();
            QVERIFY(finished.wait(60000));
        };
        submit(QStringLiteral("cd /tmp"));
        // The directory outlives the command that changed it: the session records it, and the next
        // command, pwd, starts there.
        QCOMPARE(app.activeSession().workingDirectory, QStringLiteral("/tmp"));
        QCOMPARE(window.text("inputDirectory"), QStringLiteral("/tmp"));
        submit(QStringLiteral("pwd; printf 'a\\nb\\n'"));
        // The output of both commands is one entry with its inner line breaks kept and the final
        // one cut.
        QCOMPARE(app.activeSession().outputLines.back().text, QStringLiteral("/tmp\na\nb"));
        QCOMPARE(app.activeSession().outputLines.back().kind, Kind::output);
        submit(QStringLiteral("echo broken >&2; exit 2"));
        QCOMPARE(app.activeSession().outputLines.back().text, QStringLiteral("broken"));
        // Here text on stderr comes with exit code 2, and the entry holds that text without its
        // line break.
        QCOMPARE(app.activeSession().outputLines.back().kind, Kind::error);
        const int before = int(app.activeSession().outputLines.size());
        submit(QStringLiteral("false"));
        // "false" fails without printing anything, so there is no text for an error line and the
        // count grows by one.
        QCOMPARE(int(app.activeSession().outputLines.size()), before + 1);  // only the echo of the command
        submit(QStringLiteral("printf '\\033[32mgreen\\033[0m\\n'"));
        const QString html =
            model->lines()->index(model->lines()->rowCount() - 1, 0).data(TerminalLinesModel::HtmlRole).toString();
        // Escape code 32 is palette index 2. The colour is taken from the parser, so the check
        // holds if the palette changes.
        const QColor green = ANSIParser::standardColor(2);
        QVERIFY2(html.contains(QStringLiteral("color:rgba(%1,%2,%3,100%)\">green</span>")
                                   .arg(green.red())
                                   .arg(green.green())
                                   .arg(green.blue())),
                 qPrintable(html));
        // Another tab has its own directory.
        window.click("newTabButton");
        submit(QStringLiteral("pwd"));
        // The first tab is still in /tmp, while the new shell starts in the home folder.
        QCOMPARE(app.activeSession().outputLines.back().text, QStringLiteral("/root"));
    }
};

// The class is declared in a source file, so the moc output has to be included here, after the
// class it describes.
TOVIMBLE_TEST(TerminalViewsTest)
#include "TerminalViewsTest.moc"
