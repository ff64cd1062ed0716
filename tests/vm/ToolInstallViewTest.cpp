/*
 * Drives the tool installation screen through its QML and checks what the view model, the registry
 * and the items on screen say. Each test builds a VMToolRegistry on a temporary folder, puts a
 * Sheet over it, then acts by clicks, typed text or calls on the view model. The registry's folder
 * is the state that lasts: one test seeds it beforehand and another registry later reads it again.
 * Commands are tried in three settings: no bridge, a bridge whose guest cannot start, and a
 * running guest.
 */
#include "AwaitTask.h"
#include "OfflineBridge.h"
#include "QuickViewFixture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "core/JsonFile.h"
#include "vm/clitools/VMToolRegistry.h"
#include "vm/views/ToolInstallViewModel.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

// The VM tool manager, loaded offscreen and driven: search, category chips,
// the "AI" switch, installs and custom commands.
class ToolInstallViewTest : public QObject {
    Q_OBJECT

private:
    // The QML side gets plain pointers to the registry and the state, so both must outlive the
    // sheet. Tests declare them first, and the sheet, as the later local, is destroyed before
    // them.
    struct Sheet : QuickViewFixture {
        Sheet(VMToolRegistry& registry, VMState& state)
            : QuickViewFixture(QStringLiteral("ToolInstallView.qml"),
                               {{QStringLiteral("registry"), QVariant::fromValue(&registry)},
                                {QStringLiteral("vmState"), QVariant::fromValue(&state)}})
        {
            view.resize(640, 600);
        }
        // Taken from the root item's property, so a test acts on the same object the screen uses.
        // The cast gives null if the property is absent or of another type.
        ToolInstallViewModel* model() const { return root->property("viewModel").value<ToolInstallViewModel*>(); }
    };

    // A registry file that marks the given tools installed.
    static void markInstalled(const QString& folder, const QStringList& ids)
    {
        // Starts from the whole default catalog, so tools outside `ids` are written as not
        // installed instead of being left out. Call it before the registry is built on the folder.
        QJsonArray saved;
        for (VMCLITool tool : VMCLITool::defaultCatalog()) {
            tool.isInstalled = ids.contains(tool.id);
            saved.append(tool.toJson());
        }
        // A failure here is recorded but returns from this helper alone; the calling test goes on.
        QVERIFY(writeJsonFile(folder + QStringLiteral("/registry.json"), saved));
    }

private slots:
    void searchAndChipsNarrowTheSections_data()
    {
        // `shown` ids must be among the rows and `hidden` ids must not; other ids are not checked,
        // so a row here need not list a full result.
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("chip");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("hidden");
        // Capitals find what lower case finds, in name, binary or description.
        QTest::newRow("capitals in the name") << "GITHUB" << "" << QStringList{"gh"} << QStringList{"jq", "docker"};
        QTest::newRow("binary name") << "BATCAT" << "" << QStringList{"bat"} << QStringList{"jq"};
        QTest::newRow("description") << "JSON" << "" << QStringList{"jq"} << QStringList{"gh"};
        // The text is matched with its space: "jq " finds nothing, where a trimmed "jq" would find
        // the tool.
        QTest::newRow("a trailing space is kept") << "jq " << "" << QStringList{} << QStringList{"jq"};
        QTest::newRow("nothing matches") << "no such tool zzz" << "" << QStringList{} << QStringList{"jq", "gh"};
        QTest::newRow("chip") << "" << "dev" << QStringList{"gh", "docker"} << QStringList{"jq", "python3"};
        // Both filters must hold: docker passes the "dev" chip, as the row above shows, but does
        // not match "git".
        QTest::newRow("chip and search") << "git" << "dev" << QStringList{"gh"} << QStringList{"docker"};
    }
    void searchAndChipsNarrowTheSections()
    {
        QFETCH(QString, search);
        QFETCH(QString, chip);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, hidden);
        TestDataFolder data;
        QTemporaryDir folder;
        VMToolRegistry registry(nullptr, folder.path());
        VMState state;
        Sheet sheet(registry, state);
        ToolInstallViewModel* model = sheet.model();
        // Watches the model for the rest of the test and reports a wrong row signal or index as a
        // test failure while the filters change.
        QAbstractItemModelTester tester(model->tools(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        const int all = model->tools()->rowCount();
        QCOMPARE(all, int(VMCLITool::defaultCatalog().size()));
        sheet.type("searchField", search);
        // The rows are read below without waiting, so the filter has to be in force by then,
        // whether or not the typed text has arrived.
        model->setSearchText(search);
        if (!chip.isEmpty())
            sheet.click(qPrintable(QStringLiteral("chip_") + chip));
        QStringList ids;
        for (int row = 0; row < model->tools()->rowCount(); ++row)
            ids.append(model->tools()->index(row, 0).data(ToolCatalogModel::IDRole).toString());
        for (const QString& id : shown)
            QVERIFY2(ids.contains(id), qPrintable(id));
        for (const QString& id : hidden)
            QVERIFY2(!ids.contains(id), qPrintable(id));
        // The counts of the known categories must add up to the rows. A tool whose category is
        // missing from categoryOrder() would leave the sum short.
        int sections = 0;
        for (const QString& category : ToolInstallViewModel::categoryOrder())
            sections += model->sectionCount(category);
        QCOMPARE(sections, int(ids.size()));
        if (!chip.isEmpty()) {
            QCOMPARE(model->selectedCategory(), chip);
            QCOMPARE(model->sectionCount(QStringLiteral("lang")), 0);
            // The chip again shows every category.
            sheet.click(qPrintable(QStringLiteral("chip_") + chip));
            QCOMPARE(model->selectedCategory(), QString());
            // With a search still set, releasing the chip does not bring back the full catalog, so
            // the total is compared for an empty search.
            if (search.isEmpty())
                QCOMPARE(model->tools()->rowCount(), all);
        }
        // Sections come in the screen's order, each together.
        QStringList seen;
        // `seen` gets a category when a new run of rows starts. For rows dev, dev, lang, dev it
        // holds dev and lang, and the fourth row fails because dev starts a second run.
        for (int row = 0; row < model->tools()->rowCount(); ++row) {
            const QString category = model->tools()->index(row, 0).data(ToolCatalogModel::CategoryRole).toString();
            if (seen.isEmpty() || seen.back() != category) {
                QVERIFY2(!seen.contains(category), qPrintable(category));
                seen.append(category);
            }
        }
        QStringList order = ToolInstallViewModel::categoryOrder();
        // Goes from the end, so removing an entry does not shift the ones still to be looked at.
        // What remains is the screen's order of the categories that have rows.
        for (qsizetype i = order.size() - 1; i >= 0; --i) {
            if (!seen.contains(order[i]))
                order.removeAt(i);
        }
        QCOMPARE(seen, order);
    }

    void theAISwitchIsStored()
    {
        TestDataFolder data;
        QTemporaryDir folder;
        markInstalled(folder.path(), {QStringLiteral("jq")});
        VMState state;
        {
            // The inner scope ends the first sheet and registry before a second registry reads the
            // same folder, so the value can reach it through the stored file alone.
            VMToolRegistry registry(nullptr, folder.path());
            Sheet sheet(registry, state);
            QCOMPARE(sheet.text("installedCount"), QStringLiteral("1 tools installed"));
            sheet.model()->setSearchText(QStringLiteral("jq"));
            QQuickItem* row = nullptr;
            // The row's item may appear some time after the filter changes, so the lookup is
            // repeated until it gives one.
            QTRY_VERIFY((row = sheet.item("tool_jq")));
            // Looked up inside the jq row, because the name "aiSwitch" does not say which tool it
            // belongs to.
            auto* aiSwitch = row->findChild<QQuickItem*>(QStringLiteral("aiSwitch"));
            QVERIFY(aiSwitch->isVisible());
            const bool was = aiSwitch->property("checked").toBool();
            QTest::mouseClick(&sheet.view, Qt::LeftButton, {},
                              aiSwitch->mapToScene(QPointF(aiSwitch->width() / 2, aiSwitch->height() / 2)).toPoint());
            // Starts at the old value, so a catalog without jq fails the comparison below instead
            // of passing it.
            bool stored = was;
            for (const VMCLITool& tool : registry.catalogTools()) {
                if (tool.id == QLatin1String("jq"))
                    stored = tool.isAgentUsable;
            }
            QCOMPARE(stored, !was);
        }
        // Reopened: the switch shows the stored value.
        VMToolRegistry again(nullptr, folder.path());
        Sheet sheet(again, state);
        sheet.model()->setSearchText(QStringLiteral("jq"));
        QQuickItem* row = nullptr;
        QTRY_VERIFY((row = sheet.item("tool_jq")));
        bool stored = false;
        for (const VMCLITool& tool : again.catalogTools()) {
            if (tool.id == QLatin1String("jq"))
                stored = tool.isAgentUsable;
        }
        QCOMPARE(row->findChild<QQuickItem*>(QStringLiteral("aiSwitch"))->property("checked").toBool(), stored);
    }

    void commandsWithoutAGuestEndInTheirFailureLine()
    {
        TestDataFolder data;
        QTemporaryDir folder;
        OfflineBridge offline;  // no boot images
        VMToolRegistry registry(offline.bridge.get(), folder.path());
        Sheet sheet(registry, offline.state);
        ToolInstallViewModel* model = sheet.model();
        // White space counts as text for the button, not for running.
        sheet.item("customCommandField")->setProperty("text", QStringLiteral("   "));
        QVERIFY(sheet.enabled("runButton"));
        sheet.click("runButton");
        QVERIFY(!model->isInstalling());
        QCOMPARE(model->customInstallCommand(), QStringLiteral("   "));

        // Set up before the install starts, since the command may finish inside the call.
        QSignalSpy finished(model, &ToolInstallViewModel::commandFinished);
        model->installTool(QStringLiteral("jq"));
        // wait() reports only signals that arrive while it waits, so one already recorded has to
        // be checked for first.
        QVERIFY(!finished.isEmpty() || finished.wait(30000));
        QVERIFY(model->installOutput().startsWith(QStringLiteral("Installing jq...\n")));
        QVERIFY2(model->installOutput().endsWith(QStringLiteral("\nInstall failed (exit -1)")), qPrintable(model->installOutput()));
        QVERIFY(!model->isInstalling());
        QTRY_VERIFY(sheet.visible("outputBox"));
    }

    // With no bridge a command is not even begun: the "Installing" line of the offline case is
    // missing too, and the output box stays hidden.
    void withoutABridgeNothingRuns()
    {
        TestDataFolder data;
        QTemporaryDir folder;
        VMToolRegistry registry(nullptr, folder.path());
        VMState state;
        Sheet sheet(registry, state);
        sheet.model()->installTool(QStringLiteral("jq"));
        sheet.model()->setCustomInstallCommand(QStringLiteral("echo hi"));
        sheet.model()->runCustomCommand();
        QVERIFY(!sheet.model()->isInstalling());
        QCOMPARE(sheet.model()->installOutput(), QString());
        QVERIFY(!sheet.visible("outputBox"));
    }

    // Against the real guest: a custom command runs as typed, its transcript
    // ends in "Done.", the field empties and the registry rescans.
    void aCustomCommandRunsInTheGuest()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        TestDataFolder data;
        QTemporaryDir folder;
        VMToolRegistry registry(&guest->bridge(), folder.path());
        Sheet sheet(registry, guest->state());
        ToolInstallViewModel* model = sheet.model();
        QSignalSpy scans(&registry, &VMToolRegistry::isScanningChanged);
        QSignalSpy finished(model, &ToolInstallViewModel::commandFinished);
        // The spaces and the line break around the command are gone from the transcript below,
        // while the pipe reaches the guest's shell and turns the text into capitals.
        sheet.item("customCommandField")->setProperty("text", QStringLiteral("  echo tool-manager | tr a-z A-Z \n"));
        sheet.click("runButton");
        // While it runs, nothing else installs.
        QVERIFY(model->isInstalling());
        QVERIFY(!sheet.enabled("runButton"));
        QVERIFY(!sheet.item("installButton")->isEnabled());
        QVERIFY(finished.wait(120000));
        QCOMPARE(model->installOutput(),
                 QStringLiteral("Running: echo tool-manager | tr a-z A-Z\nTOOL-MANAGER\nDone."));
        QCOMPARE(model->customInstallCommand(), QString());
        // One scan changes the flag twice, on and off, so two signals stand for a finished rescan.
        QVERIFY(scans.size() >= 2);
        QVERIFY(model->installedCount() > 0);  // python3 at least
        QCOMPARE(sheet.text("installedCount"), QString::number(model->installedCount()) + QStringLiteral(" tools installed"));

        model->setCustomInstallCommand(QStringLiteral("exit 3"));
        model->runCustomCommand();
        // Waits for a further signal; the one from the first command does not satisfy it.
        QVERIFY(finished.wait(120000));
        // The command prints nothing, which leaves the empty line between the heading and the
        // failure line.
        QCOMPARE(model->installOutput(), QStringLiteral("Running: exit 3\n\nCommand failed (exit 3)"));
    }
};

TOVIMBLE_TEST(ToolInstallViewTest)
#include "ToolInstallViewTest.moc"
