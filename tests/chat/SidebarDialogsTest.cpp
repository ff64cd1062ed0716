/*
 * Drives the sidebar's rename, new folder and delete dialogs through real mouse and key events.
 * Each test builds a SidebarWithOne, which saves one conversation, makes the view model and loads
 * the QML over it; the test then opens a dialog, acts in it and reads the outcome back from the
 * view model. Dialogs and list changes can arrive later than the event that causes them, so most
 * steps first wait for a condition.
 */
#include "chat/ChatViewModel.h"
#include "core/UuidText.h"

#include "AwaitTask.h"
#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QQuickItem>

using namespace Qt::StringLiterals;

namespace {

// The sidebar over one saved conversation, "Plans", in a window of its own.
struct SidebarWithOne {
    SidebarWithOne()
    {
        conversation.title = u"Plans"_s;
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"First question"_s));
        // Saved before the view model is made, so that it opens over a store that already holds
        // the conversation.
        chat.store.save(conversation);
        chat.makeViewModel();
        view = std::make_unique<QuickViewFixture>(u"SidebarView.qml"_s,
                                                  QVariantMap{{u"chat"_s, QVariant::fromValue(chat.vm.get())}});
        view->view.resize(280, 700);
        view->root->setSize(QSizeF(280, 700));
    }

    QQuickItem* shown(const QString& name) const { return shownItem(view->view.contentItem(), name); }

    // Opens the row's menu with a right click and picks `item` in it.
    void pick(const QString& item)
    {
        QQuickItem* row = nullptr;
        // The condition also fills `row`, so once it holds the pointer is the row just found.
        waitUntil([&] { return (row = shown(u"conversationRow_"_s + uuidText(conversation.id))) != nullptr; }, "the row");
        // The window takes clicks in scene coordinates, so the row's own centre is mapped first.
        QTest::mouseClick(&view->view, Qt::RightButton, {},
                          row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
        QQuickItem* entry = nullptr;
        waitUntil([&] { return (entry = shown(item)) != nullptr; }, "the menu's entry");
        QVERIFY(clickItem(entry));
    }

    // value(0) gives a default summary for an empty list, so a missing conversation reads as an
    // empty title instead of an index out of range.
    QString title() const { return chat.vm->conversations().value(0).title; }

    // Members are destroyed in reverse order: the view has to stay declared after the chat,
    // because its QML holds a plain pointer to the chat's view model.
    ChatFixture chat;
    Conversation conversation = Conversation::make();
    std::unique_ptr<QuickViewFixture> view;
};

// The shown button of that text under `root`.
QQuickItem* sidebarButtonTexted(QQuickItem* root, const QString& text)
{
    // A hidden item ends the search for everything below it, so a "Cancel" in a dialog that is not
    // showing is passed over.
    if (!root || !root->isVisible())
        return nullptr;
    // Matched by class name, as the button's C++ class is private to Qt Quick.
    if (root->inherits("QQuickAbstractButton") && root->property("text").toString() == text)
        return root;
    // Depth first in child order; the first match wins.
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = sidebarButtonTexted(child, text))
            return found;
    }
    return nullptr;
}

} // namespace

// The sidebar's own dialogs (rename, new folder, delete) as a person uses them.
class SidebarDialogsTest : public QObject {
    Q_OBJECT

private slots:
    // Return on a blank name leaves the sheet open and the title as it was;
    // a name then renames.
    void renameKeepsItsSheetOnABlankName()
    {
        SidebarWithOne sidebar;
        sidebar.pick(u"renameItem"_s);
        // findChild follows QObject parents, not what is drawn, so it does not depend on the
        // dialog being shown.
        QObject* dialog = sidebar.view->root->findChild<QObject*>(u"renameDialog"_s);
        QVERIFY(dialog);
        waitUntil([&] { return dialog->property("opened").toBool() && sidebar.shown(u"renameField"_s); }, "the rename sheet");
        // The keys go to the window, not to the field, so the empty text checked below also shows
        // that the sheet gave its field the focus.
        QTest::keyClick(&sidebar.view->view, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&sidebar.view->view, Qt::Key_Backspace);
        QCOMPARE(sidebar.shown(u"renameField"_s)->property("text").toString(), QString());
        QTest::keyClick(&sidebar.view->view, Qt::Key_Return);
        QVERIFY(dialog->property("opened").toBool());
        QCOMPARE(sidebar.title(), u"Plans"_s);
        // Blanks alone are no name either.
        QTest::keyClick(&sidebar.view->view, Qt::Key_Space);
        // The field was empty, so it now holds a single space.
        QTest::keyClick(&sidebar.view->view, Qt::Key_Return);
        QVERIFY(dialog->property("opened").toBool());
        QCOMPARE(sidebar.title(), u"Plans"_s);

        // Selects that space so the first letter replaces it; otherwise the typed name would start
        // with a blank.
        QTest::keyClick(&sidebar.view->view, Qt::Key_A, Qt::ControlModifier);
        for (const QChar key : u"Ideas"_s)
            QTest::sendKeyEvent(QTest::Click, &sidebar.view->view, Qt::Key_unknown, QString(key), Qt::NoModifier);
        QTest::keyClick(&sidebar.view->view, Qt::Key_Return);
        waitUntil([&] { return !dialog->property("opened").toBool(); }, "the sheet closed");
        waitUntil([&] { return sidebar.title() == u"Ideas"_s; }, "the new title");
    }

    // Each dialog's buttons read "Cancel", then the action, as the app's
    // other sheets do; "Cancel" changes nothing.
    void theDialogsPutCancelFirst_data()
    {
        // An empty menuItem marks the dialog that is opened by a direct call instead of a click in
        // the row's menu.
        QTest::addColumn<QString>("menuItem");
        QTest::addColumn<QString>("dialogName");
        QTest::addColumn<QString>("action");
        QTest::newRow("rename") << u"renameItem"_s << u"renameDialog"_s << u"Rename"_s;
        QTest::newRow("new folder") << QString() << u"newFolderDialog"_s << u"Create"_s;
        QTest::newRow("delete") << u"deleteItem"_s << u"deleteDialog"_s << u"Delete"_s;
    }
    void theDialogsPutCancelFirst()
    {
        QFETCH(QString, menuItem);
        QFETCH(QString, dialogName);
        QFETCH(QString, action);
        SidebarWithOne sidebar;
        if (menuItem.isEmpty()) {
            // Its entry sits in the "Move to Folder" sub-menu; the sheet is what counts here.
            QObject* folder = sidebar.view->root->findChild<QObject*>(dialogName);
            QVERIFY(folder);
            // A QML function with untyped parameters takes them as QVariant, so the argument must
            // be wrapped as one; a name or signature that does not match makes invokeMethod return
            // false.
            QVERIFY(QMetaObject::invokeMethod(folder, "openFor", Q_ARG(QVariant, uuidText(sidebar.conversation.id))));
        } else {
            sidebar.pick(menuItem);
        }
        auto* dialog = sidebar.view->root->findChild<QObject*>(dialogName);
        QVERIFY(dialog);
        waitUntil([&] { return dialog->property("opened").toBool(); }, "the dialog");
        QQuickItem* content = sidebar.view->view.contentItem();
        QQuickItem* cancel = sidebarButtonTexted(content, u"Cancel"_s);
        QQuickItem* act = sidebarButtonTexted(content, action);
        QVERIFY(cancel && act);
        const QPointF cancelAt = cancel->mapToScene(QPointF());
        const QPointF actAt = act->mapToScene(QPointF());
        // Cancel's right edge may touch the action's left edge but not pass it: at x 40 and 80
        // wide, the action has to start at 120 or beyond.
        QVERIFY2(cancelAt.x() + cancel->width() <= actAt.x(),
                 qPrintable(u"Cancel at %1, %2 at %3"_s.arg(cancelAt.x()).arg(action).arg(actAt.x())));
        // Equal tops keep the two in one row; stacked buttons would fail here.
        QCOMPARE(cancelAt.y(), actAt.y());
        QVERIFY(clickItem(cancel));
        waitUntil([&] { return !dialog->property("opened").toBool(); }, "the dialog closed");
        // The title would show a rename that went through, the count a deletion.
        QCOMPARE(sidebar.title(), u"Plans"_s);
        QCOMPARE(sidebar.chat.vm->conversations().size(), 1);
    }
};

TOVIMBLE_TEST(SidebarDialogsTest)
#include "SidebarDialogsTest.moc"
