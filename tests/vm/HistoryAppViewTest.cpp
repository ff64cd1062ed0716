/*
 * Drives the edit history window through its QML view, with snapshots recorded in a database in a
 * temporary folder and a bridge that has no guest. Snapshots go into the store, a reload brings
 * them into the history object, and the view is then checked by object name for what it shows. The
 * steps of the main test build on each other: the same three edits are listed, selected, reverted,
 * filtered and finally cleared.
 */
#include "OfflineBridge.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include "storage/PrivacyRegistry.h"
#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "vm/apps/VMHistoryApp.h"
#include "workspace/AgentEditSnapshotStore.h"
#include "workspace/EditSnapshotCapture.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Each snapshot gets a fresh id and the current UTC time. An absent text differs from an empty
// one: a created file has no content before, and the rename below has neither side. A missing
// branch means that the edit belongs to no fork.
EditSnapshot edit(const QString& path, const QString& operation, std::optional<QString> before,
                  std::optional<QString> after, std::optional<QString> branch = std::nullopt)
{
    EditSnapshot s;
    s.id = uuidText(QUuid::createUuid());
    s.filePath = path;
    s.operation = operation;
    s.toolName = u"files_write"_s;
    s.appID = u"files"_s;
    s.contentBefore = std::move(before);
    s.contentAfter = std::move(after);
    s.timestamp = QDateTime::currentDateTimeUtc();
    s.branch = std::move(branch);
    return s;
}

} // namespace

// The edit history window, loaded and driven over a real agent database.
class HistoryAppViewTest : public QObject {
    Q_OBJECT

private slots:
    void dayLabels_data()
    {
        QTest::addColumn<int>("daysAgo");
        QTest::addColumn<QString>("label");
        QTest::newRow("today") << 0 << u"Today"_s;
        QTest::newRow("yesterday") << 1 << u"Yesterday"_s;
    }
    void dayLabels()
    {
        QFETCH(int, daysAgo);
        QFETCH(QString, label);
        // The current day is passed in as a fixed date, so the labels do not depend on when the
        // test runs. One day back from 10 March gives 9 March, which must read "Yesterday".
        const QDate today(2026, 3, 10);
        QCOMPARE(VMHistoryApp::dayLabel(QDateTime(today.addDays(-daysAgo), QTime(12, 0)), today), label);
        // Other days by month and day, whatever the year.
        QCOMPARE(VMHistoryApp::dayLabel(QDateTime(QDate(2024, 3, 5), QTime(12, 0)), today),
                 VMHistoryApp::dayLabel(QDateTime(QDate(2025, 3, 5), QTime(12, 0)), today));
    }

    void listDiffRevertAndClear()
    {
        // Declared first, so the folder is deleted last, after the objects below that use the
        // database in it. The same order lets the view go before the history object it shows.
        QTemporaryDir dir;
        PrivacyRegistry privacy;
        auto store = std::make_shared<AgentEditSnapshotStore>(
            std::make_shared<AgentDatabase>(QDir(dir.path()).filePath(u"agent.db"_s)), privacy);
        OfflineBridge offline;
        EditSnapshotCapture capture(store, offline.bridge.get(), privacy);
        VMHistoryApp history(store, &capture, offline.bridge.get());
        // Watches the row model through all the loads, filters and clearing below, and reports a
        // broken model signal or index as a test failure.
        QAbstractItemModelTester tester(history.rows(), QAbstractItemModelTester::FailureReportingMode::QtTest);

        QuickViewFixture view(u"HistoryAppView.qml"_s, {{u"historyApp"_s, QVariant::fromValue(&history)}});
        QVERIFY(view.root);
        QVERIFY(view.visible("historyEmpty"));
        QCOMPARE(view.text("historyCount"), u"0 edit(s)"_s);
        QVERIFY(view.visible("historyClearAll"));

        // Recording writes to the store; the test reloads the history before it expects the new
        // rows.
        store->record(edit(u"/root/new.txt"_s, u"create"_s, std::nullopt, u"l1\nl2\n"_s));
        const EditSnapshot write = edit(u"/root/a.txt"_s, u"write"_s, u"a\nb\nc\n"_s, u"a\nX\nc\n"_s);
        store->record(write);
        store->record(edit(u"/root/fork.txt"_s, u"rename"_s, std::nullopt, std::nullopt, u"F1"_s));
        awaitTask(history.loadSnapshots());
        QCOMPARE(view.text("historyCount"), u"3 edit(s)"_s);
        QVERIFY(view.visible("historyList"));
        QVERIFY(view.visible("historyPlaceholder"));
        QCOMPARE(history.rows()->data(history.rows()->index(0), EditHistoryListModel::SymbolRole), u"circle"_s);

        // The id set here selects the edit of a.txt, the one with text on both sides, so there is
        // a diff to show.
        history.setSelectedSnapshotID(write.id);
        QVERIFY(view.visible("historyDiff"));
        QCOMPARE(view.text("historyFilePath"), u"/root/a.txt"_s);
        // This edit has earlier content to go back to, so the revert button is offered and the
        // restore button is not.
        QVERIFY(view.visible("historyRevertBefore"));
        QVERIFY(!view.visible("historyRestoreAfter"));
        QStringList kinds;
        QStringList texts;
        for (const QVariant& line : history.diffLines()) {
            kinds.append(line.toMap().value(u"kind"_s).toString());
            texts.append(line.toMap().value(u"text"_s).toString());
        }
        QCOMPARE(texts, (QStringList{u"--- a/a.txt"_s, u"+++ b/a.txt"_s, u"@@ -1,3 +1,3 @@"_s, u" a"_s, u"-b"_s,
                                     u"+X"_s, u" c"_s}));
        // The kinds run in step with the texts above, one for each diff line.
        QCOMPARE(kinds, (QStringList{u"header"_s, u"header"_s, u"hunk"_s, u"context"_s, u"removed"_s, u"added"_s,
                                     u"context"_s}));

        // No guest: the revert's failure is shown, not dropped.
        view.click("historyRevertBefore");
        // The revert runs asynchronously after the click, so the error is polled for up to 30
        // seconds.
        QTRY_VERIFY_WITH_TIMEOUT(view.visible("historyRevertError"), 30000);
        QVERIFY(view.text("historyRevertError").startsWith(u"Could not revert: "_s));

        // A filter that leaves the selection out shows the placeholder.
        history.setFilterMode(u"tool"_s);
        QVERIFY(view.visible("historyFilterField"));
        history.setFilterValue(u"nothing-like-this"_s);
        // Setting the mode and value leaves the loaded rows alone; the filter takes effect with
        // the next load.
        QCOMPARE(history.count(), 3);  // not before a reload
        awaitTask(history.loadSnapshots());
        QCOMPARE(history.count(), 0);
        QVERIFY(view.visible("historyPlaceholder"));
        // The full list must be back before clearing, so that the counts below start from three.
        history.setFilterMode(u"all"_s);
        awaitTask(history.loadSnapshots());

        // "Clear All" asks first, then keeps the forks' edits.
        view.click("historyClearAll");
        QObject* confirmation = view.root->findChild<QObject*>(u"historyClearConfirmation"_s);
        QVERIFY(confirmation);
        // The dialog may take some event loop turns to open, so its state is polled.
        QTRY_VERIFY(confirmation->property("opened").toBool());
        // Opening the dialog must not delete anything yet.
        QCOMPARE(history.count(), 3);
        // Calls the dialog's accept directly, in place of a click on its button.
        QMetaObject::invokeMethod(confirmation, "accept");
        // Clearing finishes later, so the count is polled. Of the three edits two have no branch
        // and go, which leaves one.
        QTRY_COMPARE(history.count(), 1);
        QCOMPARE(history.snapshots().first().branch, u"F1"_s);
    }
};

TOVIMBLE_TEST(HistoryAppViewTest)
#include "HistoryAppViewTest.moc"
