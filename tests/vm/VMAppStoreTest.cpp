/*
 * Checks how VMAppStore merges the states in its file with the built-in apps, and what it writes
 * back. Each test gives the store a temporary folder, in some cases with a prepared file, and
 * looks at both the store's lists and the file. Descriptors come from the program and from
 * registerApp, states come from the file, so the two lists can differ in length and order.
 */
#include "TestRegistry.h"

#include "core/JsonFile.h"
#include "vm/desktop/VMAppStore.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

QJsonArray storedStates(const VMAppStore& store)
{
    // Reads from disk and not from the store's memory, so a change that was not saved shows up.
    return readJsonFile(store.stateFilePath()).value.toArray();
}

QStringList stateIDs(const VMAppStore& store)
{
    QStringList ids;
    for (const VMAppInstallState& state : store.installStates())
        ids.append(state.appID);
    return ids;
}

} // namespace

// The install states of the workspace's apps, in "app-states.json".
class VMAppStoreTest : public QObject {
    Q_OBJECT

private slots:
    void aFirstStartWritesTwelveInstalledStates()
    {
        QTemporaryDir folder;
        VMAppStore store(folder.path());
        QCOMPARE(store.allApps().size(), 12);
        QCOMPARE(store.installStates().size(), 12);
        const QJsonArray stored = storedStates(store);
        QCOMPARE(stored.size(), 12);
        // QJsonObject returns its keys sorted, hence the alphabetical list; an additional key
        // would fail here.
        QCOMPARE(stored.at(0).toObject().keys(), (QStringList{u"appID"_s, u"installedAt"_s, u"isInstalled"_s}));
        QVERIFY(store.isInstalled(u"packages"_s));
        QVERIFY(!store.isInstalled(u"unknown"_s));
    }

    void aStateOfTheFileIsKeptAndTheMissingOnesAdded()
    {
        QTemporaryDir folder;
        const QString path = QDir(folder.path()).filePath(u"app-states.json"_s);
        QVERIFY(writeJsonFile(path, QJsonArray{QJsonObject{{u"appID"_s, u"notes"_s},
                                                            {u"isInstalled"_s, false},
                                                            {u"installedAt"_s, u"2026-01-02T03:04:05Z"_s}}}));
        VMAppStore store(folder.path());
        // The state from the file stays first and the other eleven follow in app order, so "files"
        // comes second and the total is still 12.
        QCOMPARE(store.installStates().size(), 12);
        QCOMPARE(store.installStates().first().appID, u"notes"_s);
        QVERIFY(!store.isInstalled(u"notes"_s));
        QCOMPARE(store.installStates().at(1).appID, u"files"_s);
        QVERIFY(!store.allApps().at(2).isInstalled);  // the notes row carries the state
        QVERIFY(store.allApps().at(0).isInstalled);
    }

    void oneDamagedEntryCostsOnlyItself()
    {
        QTemporaryDir folder;
        const QString path = QDir(folder.path()).filePath(u"app-states.json"_s);
        QVERIFY(writeJsonFile(path, QJsonArray{
                                        QJsonObject{{u"appID"_s, u"plugin_a"_s}, {u"isInstalled"_s, false},
                                                    {u"installedAt"_s, u"2026-01-02T03:04:05Z"_s}},
                                        QJsonObject{{u"appID"_s, u"plugin_b"_s}, {u"isInstalled"_s, true}},
                                        u"not a state"_s,
                                        QJsonObject{{u"appID"_s, u"terminal"_s}, {u"isInstalled"_s, false},
                                                    {u"installedAt"_s, u"2026-01-02T03:04:05Z"_s}},
                                    }));
        VMAppStore store(folder.path());
        // "plugin_b" lacks installedAt and the string is no object, so both are dropped; the two
        // good entries keep their order.
        QCOMPARE(stateIDs(store).mid(0, 2), (QStringList{u"plugin_a"_s, u"terminal"_s}));
        QVERIFY(!store.isInstalled(u"plugin_a"_s));
        QVERIFY(!store.isInstalled(u"terminal"_s));
        QVERIFY(!store.isInstalled(u"plugin_b"_s));
        // Two states kept from the file, "plugin_a" and "terminal", plus the eleven built-in apps
        // it does not name.
        QCOMPARE(store.installStates().size(), 13);
        // The file as it was is kept aside; the saved one holds the good states.
        const QStringList copies = QDir(folder.path()).entryList({u"app-states.json.undecodable-*"_s});
        QCOMPARE(copies.size(), 1);
        QCOMPARE(storedStates(store).size(), 13);
    }

    void pluginsRegisterAndChangeTheirFlag()
    {
        QTemporaryDir folder;
        {
            VMAppStore store(folder.path());
            const VMAppDescriptor plugin{u"plugin_x"_s, u"X"_s, u"puzzlepiece"_s, u"#6B7280"_s,
                                         VMAppCategory::utility, false, true, {100, 100, 500, 400}};
            store.registerApp(plugin);
            // A second registration under the same id changes nothing: the count stays 12 + 1 and
            // the first name stands.
            store.registerApp({plugin.id, u"Other name"_s, {}, {}, VMAppCategory::system, false, true, {}});
            QCOMPARE(store.allApps().size(), 13);
            QCOMPARE(store.allApps().last().name, u"X"_s);
            // Switching an app off must leave its install time as it was.
            const QDateTime installedAt = store.installStates().last().installedAt;
            store.setInstalled(false, plugin.id);
            QVERIFY(!store.isInstalled(plugin.id));
            QCOMPARE(store.installStates().last().installedAt, installedAt);
            // No descriptor exists for this id, yet setting the flag creates a state: 12 built-in,
            // "plugin_x" and "plugin_y" make 14.
            store.setInstalled(false, u"plugin_y"_s);
            QCOMPARE(store.installStates().size(), 14);
            QVERIFY(!store.isInstalled(u"plugin_y"_s));
        }
        // States outlive the process; descriptors are registered anew.
        VMAppStore reopened(folder.path());
        QCOMPARE(reopened.installStates().size(), 14);
        QVERIFY(!reopened.isInstalled(u"plugin_x"_s));
        QCOMPARE(reopened.allApps().size(), 12);
    }
};

TOVIMBLE_TEST(VMAppStoreTest)
#include "VMAppStoreTest.moc"
