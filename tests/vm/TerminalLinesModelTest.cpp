/*
 * Appends lines to a terminal app and checks that the list model follows by inserting and removing
 * rows, with no reset, up to the line limit and past it. It then clears the session and switches
 * between two of them, where the model must show the active one's lines.
 */
#include "OfflineBridge.h"
#include "TestRegistry.h"

#include "vm/views/TerminalLinesModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using Kind = VMTerminalApp::TerminalLine::Kind;

// The active tab's lines as a view sees them.
class TerminalLinesModelTest : public QObject {
    Q_OBJECT

private slots:
    void linesArriveAndScrollAwayByRow()
    {
        OfflineBridge offline;
        VMTerminalApp app(&offline.state, offline.bridge.get());
        TerminalLinesModel model(&app);
        // Checks the model's own consistency whenever it signals a change, and reports a breach as
        // a test failure.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

        app.appendLine(QStringLiteral("$ ls"), Kind::input);
        app.appendLine(QStringLiteral("\x1b[31mred\x1b[0m <b>"), Kind::output);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(inserted.size(), 2);
        QCOMPARE(model.index(1).data(TerminalLinesModel::HtmlRole).toString(),
                 QStringLiteral("<div style=\"white-space:pre-wrap\"><span style=\"color:rgba(204,33,33,100%)\">red</span>"
                                "<span style=\"color:rgba(255,255,255,90%)\"> &lt;b&gt;</span></div>"));
        QCOMPARE(model.index(0).data(TerminalLinesModel::HtmlRole).toString(), QStringLiteral("$ ls"));

        // With the two lines above, this goes two past the limit, so those two drop off and "0"
        // becomes row 0.
        for (int i = 0; i < VMTerminalApp::maxLines; ++i)
            app.appendLine(QString::number(i), Kind::output);
        QCOMPARE(model.rowCount(), VMTerminalApp::maxLines);
        QCOMPARE(model.index(0).data().toString(), QStringLiteral("0"));
        QVERIFY(!removed.isEmpty());
        // Counted before the clearing and tab switching below, which are not held to this.
        QCOMPARE(reset.size(), 0);

        app.clearActiveSession();
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(app.newSession(QStringLiteral("second")));
        app.appendLine(QStringLiteral("in the second tab"), Kind::system);
        app.switchSession(0);
        QCOMPARE(model.rowCount(), 0);
        app.switchSession(1);
        QCOMPARE(model.rowCount(), 1);
    }
};

TOVIMBLE_TEST(TerminalLinesModelTest)
#include "TerminalLinesModelTest.moc"
