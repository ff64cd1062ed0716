#include "DatabaseTestSupport.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include "storage/SqliteDatabase.h"
#include "vm/desktop/VMState.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace DatabaseTestSupport;

// The database window, loaded offscreen and driven as a person would: the
// open sheet, the database list with the active one's tables, the query
// pane with Ctrl+Return and the schema pane.
class DatabaseAppViewTest : public QObject {
    Q_OBJECT

private slots:
    void openQueryAndReadTheSchema()
    {
        VMState state;
        auto app = std::make_shared<VMDatabaseApp>(&state, nullptr);
        QuickViewFixture view(u"DatabaseAppView.qml"_s, {{u"databaseApp"_s, QVariant::fromValue(app.get())}});
        QVERIFY(view.root);
        QVERIFY(view.visible("databaseEmptyState"));
        QCOMPARE(view.text("databaseToolbarName"), u"No database selected"_s);
        QVERIFY(!view.enabled("databaseRunButton"));
        QVERIFY(view.visible("databaseResultsPlaceholder"));
        QCOMPARE(view.text("databaseResultText"), u"No results yet"_s);

        // The sheet: a blank name cannot be opened, a refused one keeps the
        // sheet up with the error shown, a good one opens and closes it.
        view.click("databaseEmptyOpenButton");
        QTRY_VERIFY(view.visible("databaseOpenSheet"));
        view.type("databaseNameField", u" \t "_s);
        QVERIFY(!view.enabled("databaseSubmitButton"));
        view.type("databaseNameField", u"/tmp/nowhere.db"_s);
        view.click("databaseSubmitButton");
        QVERIFY(view.visible("databaseOpenSheet"));
        QVERIFY(view.text("databaseErrorText").contains(u"outside the home folder"_s));
        const QString name = uniqueName(u"view-"_s);
        view.type("databaseNameField", u"  "_s + name + u" "_s);
        view.click("databaseSubmitButton");
        QTRY_VERIFY(!view.visible("databaseOpenSheet"));
        QCOMPARE(view.text("databaseToolbarName"), name);
        QVERIFY(view.visible("databaseList"));
        QVERIFY(view.enabled("databaseRunButton"));

        // A table made by the agent shows under the active row; a click
        // fills the editor and runs it.
        QVERIFY(!runDb(*app, dbCall(u"db_exec"_s, {{u"sql"_s, u"CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x'), (2, 'y')"_s}}))
                     .isError);
        QTRY_VERIFY(view.item("databaseTable"));
        // Laid out under its database first: until then it lies at the
        // list's top, where a click misses it.
        QTRY_VERIFY(view.settled("databaseTable"));
        QVERIFY(clickItem(view.item("databaseTable")));
        QTRY_COMPARE(view.text("databaseResultText"), u"2 rows"_s);
        QCOMPARE(app->queryEditorText(), u"SELECT * FROM \"t\" LIMIT 100;"_s);
        QVERIFY(view.visible("databaseResults"));

        // Ctrl+Return runs the editor.
        QQuickItem* editor = view.item("databaseEditor");
        QVERIFY(editor);
        editor->setProperty("text", u"SELECT b FROM t WHERE a = 2"_s);
        editor->forceActiveFocus();
        QTest::keyClick(&view.view, Qt::Key_Return, Qt::ControlModifier);
        QTRY_COMPARE(view.text("databaseResultText"), u"1 row"_s);
        QCOMPARE(app->lastQueryResult()->rows, (QList<QStringList>{{u"y"_s}}));

        // The schema pane reads the active database.
        QVERIFY(view.item("databasePaneSwitch"));
        view.item("databasePaneSwitch")->setProperty("currentIndex", 1);
        QTRY_VERIFY(view.visible("databaseSchemaText"));
        QTRY_VERIFY(view.text("databaseSchemaText").contains(u"Table: t\n  - a \n  - b \n"_s));
        QVERIFY(!view.visible("databaseEditor"));
    }
};

TOVIMBLE_TEST(DatabaseAppViewTest)
#include "DatabaseAppViewTest.moc"
