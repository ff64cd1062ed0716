#include "AwaitTask.h"
#include "OfflineBridge.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include "vm/apps/ide/VMIDEApp.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

QString numberedText(int lines)
{
    QStringList all;
    for (int i = 1; i <= lines; ++i)
        all.append(u"line %1"_s.arg(i));
    return all.join(u'\n');
}

} // namespace

// The code editor window, loaded offscreen and driven as a person would,
// with the agent changing the same editor state underneath.
class CodeEditorViewTest : public QObject {
    Q_OBJECT

private slots:
    void theWindowFollowsTheEditorBothWays()
    {
        OfflineBridge offline;
        VMIDEApp app(&offline.state, offline.bridge.get());
        QuickViewFixture view(u"CodeEditorAppView.qml"_s, {{u"codeApp"_s, QVariant::fromValue(&app)},
                                                          {u"vmState"_s, QVariant::fromValue(&offline.state)}});
        QVERIFY(view.root);
        view.view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.view.resize(720, 500);
        QVERIFY(QTest::qWaitForWindowExposed(&view.view));
        QVERIFY(view.visible("codeNoFile"));
        QVERIFY(view.visible("codeExplorerEmpty"));

        // The agent opens and edits a file: the window shows it at once.
        app.editor()->openFile(u"/root/app/main.py"_s, u"a = 1\nb = 2\nc = 3"_s);
        QTRY_VERIFY(view.visible("codeTextArea"));
        QQuickItem* text = view.item("codeTextArea");
        QCOMPARE(text->property("text").toString(), u"a = 1\nb = 2\nc = 3"_s);
        QVERIFY(app.editor()->applyEdit(u"b = 2"_s, u"b = 20"_s).ok);
        QCOMPARE(text->property("text").toString(), u"a = 1\nb = 20\nc = 3"_s);
        QCOMPARE(view.text("codeTabName"), u"main.py"_s);
        QVERIFY(view.visible("codeTabDirtyDot"));
        QVERIFY(view.visible("codeDirtyMark"));

        // The person types and moves the cursor: the editor state has both.
        text->setProperty("text", u"a = 1\nb = 20\nc = 30"_s);
        QCOMPARE(app.editor()->activeTab()->content, u"a = 1\nb = 20\nc = 30"_s);
        text->setProperty("cursorPosition", 8);
        QCOMPARE(app.editor()->activeTab()->cursorLine, 2);
        QCOMPARE(app.editor()->activeTab()->cursorCol, 3);
        QCOMPARE(view.text("codePosition"), u"Ln 2, Col 3"_s);
        // A snippet goes where the person's cursor is.
        const ToolResultPayload snippet =
            awaitTask(app.execute(ToolCall{u"s"_s, u"ide_snippet"_s, {{u"name"_s, ToolValue::string(u"test"_s)}}}, {}));
        QCOMPARE(snippet.content, u"Snippet 'test' inserted at line 2."_s);

        // Ctrl+S saves; without a guest the failure shows in red and the
        // tab stays dirty.
        text->forceActiveFocus();
        QTest::keyClick(&view.view, Qt::Key_S, Qt::ControlModifier);
        QTRY_VERIFY(view.visible("codeSaveError"));
        QVERIFY(view.text("codeSaveError").startsWith(u"Save failed: "_s));
        QVERIFY(app.editor()->activeTab()->isDirty);

        // Closing the dirty tab asks; Cancel keeps it, Don't Save closes it.
        QVERIFY(clickItem(view.item("codeTabClose")));
        QTRY_VERIFY(view.visible("codeCloseDialogText"));
        QVERIFY(view.text("codeCloseDialogText").contains(u"main.py"_s));
        QCOMPARE(app.editor()->tabs().size(), 1);
        QVERIFY(clickItem(view.item("codeCloseCancel")));
        QTRY_VERIFY(!view.visible("codeCloseDialogText"));
        QCOMPARE(app.editor()->tabs().size(), 1);
        QVERIFY(clickItem(view.item("codeTabClose")));
        QTRY_VERIFY(view.visible("codeCloseDialogText"));
        QVERIFY(clickItem(view.item("codeCloseDiscard")));
        QTRY_COMPARE(app.editor()->tabs().size(), 0);
        QTRY_VERIFY(view.visible("codeNoFile"));

        // A clean tab closes without a question.
        app.editor()->openFile(u"/root/clean.txt"_s, u"x"_s);
        QTRY_VERIFY(view.item("codeTabClose"));
        QVERIFY(clickItem(view.item("codeTabClose")));
        QTRY_COMPARE(app.editor()->tabs().size(), 0);
        QVERIFY(!view.visible("codeCloseDialogText"));
    }

    void theGutterScrollsWithTheText()
    {
        VMState state;
        VMIDEApp app(&state, nullptr);
        QuickViewFixture view(u"CodeEditorAppView.qml"_s, {{u"codeApp"_s, QVariant::fromValue(&app)},
                                                          {u"vmState"_s, QVariant::fromValue(&state)}});
        view.view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.view.resize(720, 400);
        QVERIFY(QTest::qWaitForWindowExposed(&view.view));
        app.editor()->openFile(u"/root/long.txt"_s, numberedText(300));
        QTRY_VERIFY(view.visible("codeTextArea"));
        QQuickItem* flick = view.item("codeTextFlick");
        QQuickItem* text = view.item("codeTextArea");
        QQuickItem* gutter = view.item("codeGutter");
        QQuickItem* numbers = view.item("codeGutterNumbers");
        QVERIFY(flick && text && gutter && numbers);
        QTRY_VERIFY(flick->property("contentHeight").toReal() > flick->height());

        for (const qreal scrolled : {0.0, 1234.0, 2500.0}) {
            flick->setProperty("contentY", scrolled);
            QCoreApplication::processEvents();
            // The text line at the top edge and the number beside it agree.
            const qreal probe = 30;
            const QPointF inText = text->mapFromItem(flick, QPointF(2, probe));
            int position = 0;
            QMetaObject::invokeMethod(text, "positionAt", Q_RETURN_ARG(int, position), Q_ARG(qreal, inText.x()),
                                      Q_ARG(qreal, inText.y()));
            const int textLine = text->property("text").toString().left(position).count(u'\n') + 1;
            QQuickItem* beside = nullptr;
            const QPointF inGutter = gutter->mapFromItem(flick, QPointF(0, probe));
            for (QQuickItem* number : numbers->childItems()) {
                const QPointF top = number->mapToItem(gutter, QPointF(0, 0));
                if (number->height() > 0 && inGutter.y() >= top.y() && inGutter.y() < top.y() + number->height())
                    beside = number;
            }
            QVERIFY2(beside, qPrintable(u"scrolled %1"_s.arg(scrolled)));
            QCOMPARE(beside->property("text").toString(), QString::number(textLine));
            QVERIFY(textLine > int(scrolled / 20));
        }

        // The agent's edit elsewhere comes into view, its line numbers intact.
        flick->setProperty("contentY", 0.0);
        QVERIFY(app.editor()->applyEdit(u"line 200\n"_s, u"line 200 edited by the agent\n"_s).ok);
        QVERIFY(text->property("text").toString().contains(u"line 200 edited by the agent\nline 201"_s));
        auto lineShown = [&](int line) {
            const qreal lineHeight = text->property("contentHeight").toReal() / 300;
            const qreal top = text->property("topPadding").toReal() + (line - 1) * lineHeight;
            const qreal scrolled = flick->property("contentY").toReal();
            return top >= scrolled && top + lineHeight <= scrolled + flick->height();
        };
        QVERIFY(lineShown(200));
        // An edit while the person reads keeps their place when it is in view.
        const qreal reading = flick->property("contentY").toReal();
        QVERIFY(app.editor()->applyEdit(u"line 201\n"_s, u"line 201 too\n"_s).ok);
        QCOMPARE(flick->property("contentY").toReal(), reading);
        // The agent's cursor move is shown too.
        app.editor()->goToLine(12, std::nullopt);
        QVERIFY(lineShown(12));
        QCOMPARE(app.editor()->activeTab()->cursorLine, 12);
        QCOMPARE(numbers->childItems().size() - 1, 300);  // the Repeater itself is a child too
    }
};

TOVIMBLE_TEST(CodeEditorViewTest)
#include "CodeEditorViewTest.moc"
