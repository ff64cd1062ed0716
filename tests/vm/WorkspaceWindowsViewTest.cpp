/*
 * Loads the QML of the app windows on real app and state objects, with no guest running, and
 * checks what a person would see. Some tests drive a window by keys and clicks and compare it with
 * the object behind it; files come from a VMFileSystem over a temporary folder, and the tree is
 * listed anew through refreshFileTree() or the window's refresh button. Others measure contrast:
 * the helpers rebuild the colour behind a text from the items around it and compare the two.
 * Objects given to a window are declared before it, so that they outlive it.
 */
#include "AwaitTask.h"
#include "QuickViewFixture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include "FileTreeRows.h"
#include "OfflineBridge.h"

#include "app/SymbolGlyphs.h"
#include "core/Color.h"
#include "vm/apps/VMPackageManagerApp.h"
#include "vm/apps/browser/VMBrowserApp.h"
#include "vm/apps/ide/VMIDEApp.h"
#include "vm/apps/image/VMImageApp.h"
#include "vm/clitools/VMToolRegistry.h"
#include "vm/views/VMReadinessViewModel.h"
#include "vm/apps/VMNotesApp.h"
#include "vm/desktop/VMFileNode.h"
#include "vm/desktop/VMState.h"
#include "vm/views/WorkspaceAppViewModel.h"
#include "workspace/VMFileSystem.h"

#include <QNetworkAccessManager>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Builds a list entry by hand, so the order and the filter can be tested without any files. No
// date stands for a file whose time of change is unknown.
VMFileNode workspaceListed(const QString& name, bool isDirectory, std::optional<QDateTime> modifiedAt)
{
    VMFileNode node;
    node.path = u"/root/Workspace/Charts/"_s + name;
    node.name = name;
    node.isDirectory = isDirectory;
    node.modifiedAt = modifiedAt;
    return node;
}

// What the eye sees behind an item: the filled rectangles under it (a
// control's background too), blended from the window's own colour up.
QColor shownBackground(QQuickItem* item)
{
    // Kept with the bottom layer first: the walk goes from the item outwards and puts each fill in
    // front of those found before.
    QList<QColor> layers;
    auto fillOf = [](QQuickItem* at) -> QColor {
        // Anything that is hidden or not a rectangle counts as fully transparent, and the loop
        // below skips it.
        if (!at || !at->isVisible() || !at->inherits("QQuickRectangle"))
            return QColor(Qt::transparent);
        QColor fill = at->property("color").value<QColor>();
        // The rectangle's own opacity is folded into its alpha: a fill of alpha 0.5 at opacity 0.5
        // covers as 0.25.
        fill.setAlphaF(fill.alphaF() * float(at->opacity()));
        return fill;
    };
    // The walk starts at the parent, so a fill of the item itself is not taken for its background.
    for (QQuickItem* at = item->parentItem(); at; at = at->parentItem()) {
        QList<QColor> here{fillOf(at)};
        // A control paints its background through a separate item that is not among its parents,
        // so it has to be fetched by property. A control is no rectangle itself, so its own entry
        // in `here` is transparent and the background is what counts.
        if (at->inherits("QQuickControl"))
            here.prepend(fillOf(at->property("background").value<QQuickItem*>()));
        bool opaque = false;
        for (const QColor& fill : std::as_const(here)) {
            if (fill.alpha() == 0)
                continue;
            layers.prepend(fill);
            opaque = opaque || fill.alpha() == 255;
        }
        // Nothing under an opaque fill can show through, so the parents further out do not matter.
        if (opaque)
            break;
    }
    // An opaque bottom layer is the starting colour and is taken out of the list so that it is not
    // blended twice. Without one the start is white, the colour a Quick window has by default.
    QColor shown = layers.isEmpty() || layers.first().alpha() < 255 ? QColor(Qt::white) : layers.takeFirst();
    for (const QColor& layer : layers) {
        // Each layer covers the result so far by its alpha: black at 0.25 over white gives 0 *
        // 0.25 + 1 * 0.75, a light grey of 0.75.
        const double a = layer.alphaF();
        shown = QColor::fromRgbF(float(layer.redF() * a + shown.redF() * (1 - a)),
                                 float(layer.greenF() * a + shown.greenF() * (1 - a)),
                                 float(layer.blueF() * a + shown.blueF() * (1 - a)));
    }
    return shown;
}

// The colour the eye gets from a text: its own, faded by its opacity and
// its parents' over what lies behind it.
QColor shownText(QQuickItem* item, const QColor& background)
{
    QColor text = item->property("color").value<QColor>();
    double alpha = text.alphaF();
    // The loop begins with the item itself, then takes in every parent: opaque text at opacity 0.5
    // in a parent at 0.5 is drawn at 0.25. Reading only the text's colour would miss such fading.
    for (QQuickItem* at = item; at; at = at->parentItem())
        alpha *= at->opacity();
    return QColor::fromRgbF(float(text.redF() * alpha + background.redF() * (1 - alpha)),
                            float(text.greenF() * alpha + background.greenF() * (1 - alpha)),
                            float(text.blueF() * alpha + background.blueF() * (1 - alpha)));
}

// Every text an app window shows, against what lies behind it: at least
// 3:1 (the least for any text a person must read); texts of disabled
// controls and lone symbols (no letter or digit: decoration) aside.
// Answers how many were checked.
int checkTextsReadable(QQuickItem* root, const QString& window)
{
    int checked = 0;
    QList<QQuickItem*> pending{root};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeLast();
        // A hidden item is dropped before its children are queued, so its whole subtree is passed
        // over.
        if (!item->isVisible())
            continue;
        // The children are queued before the test for text, as most texts sit inside items that
        // are not text themselves.
        pending.append(item->childItems());
        const bool isText = item->inherits("QQuickText") || item->inherits("QQuickTextEdit")
            || item->inherits("QQuickTextInput");
        const QString shown = item->property("text").toString();
        // isEnabled() is also false when a parent is disabled, so the label inside a disabled
        // button is passed over too. A text without width takes up no room in the window and is
        // skipped.
        if (!isText || !item->isEnabled() || item->width() <= 0
            || std::none_of(shown.cbegin(), shown.cend(), [](QChar c) { return c.isLetterOrNumber(); }))
            continue;
        const QColor background = shownBackground(item);
        const QColor text = shownText(item, background);
        const double ratio = Color::contrastRatio(text, background);
        // QVERIFY2 leaves its function with a plain `return;`, which an int function cannot have.
        // The lambda takes that return, and the check after it looks up whether the test has
        // failed.
        [&] {
            QVERIFY2(ratio >= 3.0, qPrintable(u"%1: \"%2\" (%3) %4 on %5 reads at %6:1"_s
                                                  .arg(window, item->property("text").toString().left(40),
                                                       item->objectName(), text.name(), background.name())
                                                  .arg(ratio, 0, 'f', 1)));
        }();
        if (QTest::currentTestFailed())
            return checked;
        // Counted only after passing. Callers compare the count with a minimum, so that a window
        // which came up empty does not pass for a readable one.
        ++checked;
    }
    return checked;
}

// Every file row's name against what lies behind it, a chosen row too.
void checkFileNamesReadable(QuickViewFixture& view)
{
    const QList<QQuickItem*> names = QuickViewFixture::visualChildren(view.root, u"fileNodeName"_s);
    // Both callers list at least two rows; fewer would mean that the tree was not filled and the
    // loop proved little.
    QVERIFY(names.size() >= 2);
    for (QQuickItem* name : names) {
        const QColor text = name->property("color").value<QColor>();
        const QColor background = shownBackground(name);
        // Fading is counted by scaling the ratio instead of blending: a 9:1 name at opacity 0.5
        // counts as 4.5 and just passes. The limit is stricter than the 3:1 of checkTextsReadable.
        const double ratio = Color::contrastRatio(text, background) * text.alphaF() * name->opacity();
        QVERIFY2(ratio >= 4.5, qPrintable(u"%1: %2 on %3 reads at %4:1"_s.arg(name->property("text").toString(),
                                                                               text.name(), background.name())
                                              .arg(ratio, 0, 'f', 1)));
    }
}

}  // namespace

// The Notes, Files and Workspace windows, loaded and driven without a
// guest (their guest paths are in NotesAppGuestTest).
class WorkspaceWindowsViewTest : public QObject {
    Q_OBJECT

private slots:
    void theNotesWindowEditsTheOneOpenDocument()
    {
        VMNotesApp notes;
        QuickViewFixture view(u"NotesAppView.qml"_s, {{u"notesApp"_s, QVariant::fromValue(&notes)}});
        QVERIFY(view.root);
        view.root->setSize(QSizeF(700, 500));
        QVERIFY(view.visible("notesEmptyState"));
        QVERIFY(!view.visible("notesEditor"));
        QVERIFY(!view.visible("notesSaveButton"));

        notes.openDocument(u"/root/documents/plan.md"_s, u"first"_s);
        QVERIFY(!view.visible("notesEmptyState"));
        QCOMPARE(view.text("notesPath"), u"/root/documents/plan.md"_s);
        QCOMPARE(view.text("notesEditor"), u"first"_s);
        QVERIFY(!view.visible("notesDirtyMarker"));
        QVERIFY(!view.enabled("notesSaveButton"));

        // The person types: the app has the text, the marker shows.
        QQuickItem* editor = view.item("notesEditor");
        // Key events go to the item with active focus, so without this the keystrokes below would
        // not reach the editor.
        editor->forceActiveFocus();
        // End moves the cursor behind the text first; typed at the start, the mark would give
        // `!first`.
        QTest::keyClick(static_cast<QWindow*>(&view.view), Qt::Key_End);
        QTest::keyClick(static_cast<QWindow*>(&view.view), '!');
        QCOMPARE(notes.openDocContent(), u"first!"_s);
        QVERIFY(notes.isDirty());
        QVERIFY(view.visible("notesDirtyMarker"));
        QVERIFY(view.enabled("notesSaveButton"));
        // A keystroke taken back still leaves the document unsaved.
        QTest::keyClick(static_cast<QWindow*>(&view.view), Qt::Key_Backspace);
        QCOMPARE(notes.openDocContent(), u"first"_s);
        // The flag records that the text was touched; it is not worked out by comparing with the
        // text as opened.
        QVERIFY(notes.isDirty());

        // An agent's change shows in the editor without counting as typing.
        editor->setFocus(false);
        notes.edit(u"agent text"_s);
        // The editor has given up its focus by now, so this text can only have come from the app
        // object.
        QCOMPARE(view.text("notesEditor"), u"agent text"_s);

        // Another document over the unsaved text: the window asks.
        QVERIFY(!notes.openDocument(u"/root/documents/other.md"_s, u"other"_s));
        // openDocument() answered false and kept the open text; the other document waits until the
        // person decides. The agent's edit counts as unsaved work just as typing does.
        QVERIFY(view.visible("notesPendingBar"));
        view.click("notesKeepEditing");
        QVERIFY(!view.visible("notesPendingBar"));
        QCOMPARE(notes.openDocContent(), u"agent text"_s);
        // Keeping the text dropped the earlier request, so the document has to be asked for again
        // before the other button can be tried.
        QVERIFY(!notes.openDocument(u"/root/documents/other.md"_s, u"other"_s));
        view.click("notesDiscardAndOpen");
        QCOMPARE(view.text("notesEditor"), u"other"_s);
        QVERIFY(!notes.isDirty());

        // Save without a guest fails, says why and stays unsaved.
        notes.edit(u"other, edited"_s);
        view.click("notesSaveButton");
        // The save runs as a task and its error comes later, so the window is polled.
        QTRY_VERIFY(view.visible("notesSaveError"));
        QVERIFY(view.text("notesSaveError").startsWith(u"Error: Linux VM not ready"_s));
        QVERIFY(notes.isDirty());
    }

    void theFilesWindowBrowsesTheTreeAndPreviewsAFile()
    {
        QTemporaryDir folder;
        auto files = std::make_shared<VMFileSystem>(folder.path());
        VMState state;
        state.setFileSystem(files);
        QuickViewFixture view(u"FilesAppView.qml"_s, {{u"vmState"_s, QVariant::fromValue(&state)}});
        QVERIFY(view.root);
        view.root->setSize(QSizeF(900, 600));
        QVERIFY(view.visible("filesEmpty"));
        QCOMPARE(view.item("filesPlaceholder")->property("title").toString(), u"Select a file to preview"_s);

        // The files go straight into the folder behind the state, which learns of them when
        // refreshFileTree() lists it.
        files->writeData(u"notes/readme.md"_s, "# Hello\n");
        files->writeData(u"main.PY"_s, "print(1)\n");
        awaitTask(state.refreshFileTree());
        QVERIFY(!view.visible("filesEmpty"));
        auto rowNamed = [&](const QString& name) { return fileTreeRow(view.root, name); };
        auto symbolOf = [&](QQuickItem* row) {
            return QuickViewFixture::visualChild(row, "fileNodeSymbol"_L1)->property("text").toString();
        };
        QVERIFY(rowNamed(u"notes"_s));
        // A closed folder has no rows for its contents, so the file inside must not be found yet.
        QVERIFY(!rowNamed(u"readme.md"_s));
        // The extension is in capitals on purpose: the code symbol must be chosen whatever the
        // case.
        QCOMPARE(symbolOf(rowNamed(u"main.PY"_s)), SymbolGlyphs::glyph(u"chevron.left.forwardslash.chevron.right"_s));

        // A folder opens (and stays open over a refresh); a file is chosen.
        auto activate = [&](const QString& name) { return activateFileTreeRow(view.root, name); };
        QVERIFY(activate(u"notes"_s));
        // The rows of an opened folder may come a moment after the click, hence the wait.
        QTRY_VERIFY(rowNamed(u"readme.md"_s));
        files->writeData(u"notes/new.txt"_s, "new\n");
        awaitTask(state.refreshFileTree());
        QTRY_VERIFY(rowNamed(u"new.txt"_s));
        QVERIFY(activate(u"readme.md"_s));
        // The chosen path is relative to the file system's root, not a path on the host.
        QCOMPARE(view.root->property("selectedPath").toString(), u"notes/readme.md"_s);
        QVERIFY(!view.visible("filesPlaceholder"));
        QVERIFY(view.item("filePreviewView"));
        // The row's own colour is its highlight: the chosen file has a visible one, while the
        // folder that was only opened stays fully transparent.
        QVERIFY(rowNamed(u"readme.md"_s)->property("color").value<QColor>().alpha() > 0);
        QCOMPARE(rowNamed(u"notes"_s)->property("color").value<QColor>().alpha(), 0);
    }

    // A folder deeper than the tree was listed shows its files once opened,
    // and again after a refresh, which lists only as deep as before.
    void theFilesWindowOpensFoldersDeeperThanItsTree()
    {
        QTemporaryDir folder;
        auto files = std::make_shared<VMFileSystem>(folder.path());
        VMState state;
        state.setFileSystem(files);
        files->writeData(u"Workspace/Exports/2026/December/chat.md"_s, "# Chat\n");
        awaitTask(state.refreshFileTree());
        QuickViewFixture view(u"FilesAppView.qml"_s, {{u"vmState"_s, QVariant::fromValue(&state)}});
        QVERIFY(view.root);
        view.root->setSize(QSizeF(900, 600));
        for (const QString& name : {u"Workspace"_s, u"Exports"_s, u"2026"_s, u"December"_s}) {
            // A folder's row exists only once its parent is open and listed, so each level must
            // appear before it can be activated.
            waitUntil([&] { return fileTreeRow(view.root, name) != nullptr; }, qPrintable(name));
            QVERIFY(activateFileTreeRow(view.root, name));
        }
        waitUntil([&] { return fileTreeRow(view.root, u"chat.md"_s) != nullptr; }, "the deepest folder's file");

        files->writeData(u"Workspace/Exports/2026/December/later.md"_s, "# Later\n");
        // The refresh goes through the window's button and not through the state, so the window
        // itself must list the deep folder again after the tree was replaced.
        view.click("filesRefresh");
        waitUntil([&] { return fileTreeRow(view.root, u"later.md"_s) != nullptr; }, "the file written since");
        // The older file must still be there: the new listing of the folder holds both files.
        QVERIFY(fileTreeRow(view.root, u"chat.md"_s));
    }

    // File names were near-black on dark grey: each row's text against its
    // background, in the Files window and the code editor's explorer, a
    // chosen row included.
    void fileNamesReadAgainstTheirRows()
    {
        OfflineBridge offline;
        QTemporaryDir folder;
        auto files = std::make_shared<VMFileSystem>(folder.path());
        offline.state.setFileSystem(files);
        files->writeData(u"notes/readme.md"_s, "# Hello\n");
        files->writeData(u"main.py"_s, "print(1)\n");
        awaitTask(offline.state.refreshFileTree());

        QuickViewFixture filesView(u"FilesAppView.qml"_s, {{u"vmState"_s, QVariant::fromValue(&offline.state)}});
        QVERIFY(filesView.root);
        filesView.root->setSize(QSizeF(900, 600));
        // Choosing through the property puts the highlight behind one name, so a highlighted and a
        // plain row are both measured.
        filesView.root->setProperty("selectedPath", u"main.py"_s);
        checkFileNamesReadable(filesView);

        VMIDEApp app(&offline.state, offline.bridge.get());
        QuickViewFixture codeView(u"CodeEditorAppView.qml"_s, {{u"codeApp"_s, QVariant::fromValue(&app)},
                                                              {u"vmState"_s, QVariant::fromValue(&offline.state)}});
        QVERIFY(codeView.root);
        codeView.root->setSize(QSizeF(900, 600));
        // The explorer fills in its own time; measured too early, it would have no names to check.
        QTRY_VERIFY(codeView.visible("codeExplorerTree"));
        checkFileNamesReadable(codeView);
    }

    // Every text of the other app windows (packages, tool manager,
    // readiness, workspace, browser, pictures) against its background, on
    // each tab, with rows in the lists.
    void everyTextOfTheAppWindowsReads()
    {
        TestDataFolder data;
        QTemporaryDir folder;
        VMState state;
        VMToolRegistry registry(nullptr, folder.path());
        auto load = [](const QString& file, const QVariantMap& properties) {
            auto view = std::make_unique<QuickViewFixture>(file, properties);
            // A view that failed to load is returned as it is, and the caller's check on its root
            // reports it.
            if (view->root) {
                // The root follows the window's size, so the resize below lays the page out.
                // Without a size, texts could have no width and be skipped by checkTextsReadable.
                view->view.setResizeMode(QQuickView::SizeRootObjectToView);
                view->view.resize(760, 620);
            }
            return view;
        };

        VMPackageManagerApp packages(nullptr, nullptr, folder.path());
        packages.setToolRegistry(&registry);
        auto packagesView = load(u"VMPackageManagerView.qml"_s, {{u"packageApp"_s, QVariant::fromValue(&packages)}});
        QVERIFY(packagesView->root);
        for (const char* tab : {"installedTab", "browseTab", "searchTab"}) {
            // The pages of the other tabs are hidden and so not measured, which is why each tab is
            // clicked in turn.
            QVERIFY(clickItem(packagesView->item(tab)));
            QVERIFY(checkTextsReadable(packagesView->root, QString::fromLatin1(tab)) > 2);
            // A poor contrast fails the test inside checkTextsReadable but still answers a count,
            // which may be above the minimum. The failure has to be asked for separately to stop
            // here.
            if (QTest::currentTestFailed())
                return;
        }

        auto tools = load(u"ToolInstallView.qml"_s, {{u"registry"_s, QVariant::fromValue(&registry)},
                                                     {u"vmState"_s, QVariant::fromValue(&state)}});
        QVERIFY(tools->root);
        QVERIFY(checkTextsReadable(tools->root, u"tool manager"_s) > 10);
        QVERIFY(!QTest::currentTestFailed());

        VMReadinessViewModel readiness(&state);
        auto readinessView = load(u"VMReadinessView.qml"_s, {{u"viewModel"_s, QVariant::fromValue(&readiness)}});
        QVERIFY(readinessView->root);
        QVERIFY(checkTextsReadable(readinessView->root, u"readiness"_s) > 10);
        QVERIFY(!QTest::currentTestFailed());

        auto workspace = load(u"WorkspaceAppView.qml"_s, {{u"vmState"_s, QVariant::fromValue(&state)}});
        QVERIFY(workspace->root);
        // The error comes after loading; waiting for it puts its text among those measured.
        QTRY_VERIFY(workspace->visible("workspaceError"));
        QVERIFY(checkTextsReadable(workspace->root, u"workspace"_s) > 3);
        QVERIFY(!QTest::currentTestFailed());

        QNetworkAccessManager network;
        VMBrowserApp browser(&state, &network);
        auto browserView = load(u"BrowserAppView.qml"_s, {{u"browserApp"_s, QVariant::fromValue(&browser)}});
        QVERIFY(browserView->root);
        QVERIFY(checkTextsReadable(browserView->root, u"browser"_s) > 0);
        QVERIFY(!QTest::currentTestFailed());

        VMImageApp images(&state);
        auto imagesView = load(u"ImageAppView.qml"_s, {{u"imageApp"_s, QVariant::fromValue(&images)}});
        QVERIFY(imagesView->root);
        // Nothing follows, so a contrast failure needs no separate check here: it has already
        // marked the test as failed.
        QVERIFY(checkTextsReadable(imagesView->root, u"pictures"_s) > 0);
    }

    void workspaceSizesAndOrder()
    {
        // Sizes are cut down, not rounded: 1536 bytes are 1.5 KB and read as 1 KB, and 1048575,
        // one byte short of a megabyte, reads as 1023 KB.
        const QList<std::pair<qint64, QString>> sizes{{1023, u"1023 B"_s}, {1024, u"1 KB"_s}, {1536, u"1 KB"_s},
                                                      {1048575, u"1023 KB"_s}, {1048576, u"1 MB"_s},
                                                      {1572864, u"1 MB"_s}};
        for (const auto& [bytes, text] : sizes)
            QCOMPARE(WorkspaceAppViewModel::formatSize(bytes), text);

        const QDateTime day(QDate(2026, 5, 1), QTime(9, 0), Qt::UTC);
        // The folder and the hidden file carry the newest date, so if either were let through it
        // would come first and be noticed. The rest go newest first: `same-1` and `same-2` share 2
        // May and keep the order they were given in, `old` follows with 1 May, and the undated
        // ones come last, also in their given order.
        const QList<VMFileNode> listed = WorkspaceAppViewModel::listedFiles(
            {workspaceListed(u"undated-a"_s, false, std::nullopt), workspaceListed(u"old"_s, false, day),
             workspaceListed(u"dir"_s, true, day.addDays(9)), workspaceListed(u".hidden"_s, false, day.addDays(9)),
             workspaceListed(u"same-1"_s, false, day.addDays(1)), workspaceListed(u"undated-b"_s, false, std::nullopt),
             workspaceListed(u"same-2"_s, false, day.addDays(1))});
        QStringList names;
        for (const VMFileNode& node : listed)
            names.append(node.name);
        QCOMPARE(names, (QStringList{u"same-1"_s, u"same-2"_s, u"old"_s, u"undated-a"_s, u"undated-b"_s}));
    }

    void theWorkspaceWindowWithoutAGuest()
    {
        VMState state;
        QuickViewFixture view(u"WorkspaceAppView.qml"_s, {{u"vmState"_s, QVariant::fromValue(&state)}});
        QVERIFY(view.root);
        view.root->setSize(QSizeF(900, 600));
        // Documents is the kind shown at the start, before anything is clicked.
        QCOMPARE(view.text("workspaceKindTitle"), u"Documents"_s);
        QTRY_VERIFY(view.visible("workspaceError"));
        // With no bridge set on the state, the listing ends in this message and the count stays at
        // 0.
        QCOMPARE(view.text("workspaceErrorText"), u"Linux VM not available"_s);
        QCOMPARE(view.text("workspaceCount"), u"0"_s);
        QCOMPARE(view.item("workspacePlaceholder")->property("title").toString(), u"Select a file in Documents"_s);
        QTRY_VERIFY(view.item("workspaceKind_image"));
        // Changing the kind must update the title and the placeholder even though there is no
        // guest to list the files.
        QVERIFY(clickItem(view.item("workspaceKind_image")));
        QCOMPARE(view.text("workspaceKindTitle"), u"Images"_s);
        QCOMPARE(view.item("workspacePlaceholder")->property("title").toString(), u"Select a file in Images"_s);
    }
};

TOVIMBLE_TEST(WorkspaceWindowsViewTest)
#include "WorkspaceWindowsViewTest.moc"
