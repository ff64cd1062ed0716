#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/SettingsSearchHelper.h"
#include "settingswindow/SettingsViewModel.h"

#include "SettingsTestSupport.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>
#include <QTest>

using namespace Qt::StringLiterals;

// The settings search: what a query finds, in which order, and the tab it
// leads to while the person types.
class SettingsSearchTest : public QObject {
    Q_OBJECT

    static QStringList labels(const QVariantList& results)
    {
        QStringList found;
        for (const QVariant& result : results)
            found.append(result.toMap().value(u"label"_s).toString());
        return found;
    }

private slots:
    void typingFindsEntriesAndFollowsTheFirstMatchsTab_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QString>("tab");  // the tab shown after typing, from General

        const QStringList diagnostics{u"Budget"_s,      u"Token Usage"_s, u"Evaluation Harness"_s,
                                      u"Tool Cache"_s,  u"Backup"_s,      u"Crash Logs"_s,
                                      u"Compaction Mode"_s, u"Grounding Mode"_s};
        QTest::newRow("api") << u"api"_s << QStringList{u"API Key"_s} << u"Model"_s;
        QTest::newRow("trailing space still matches") << u"api "_s << QStringList{u"API Key"_s} << u"Model"_s;
        QTest::newRow("leading space is looked for") << u" api"_s << QStringList{} << u"General"_s;
        QTest::newRow("tool")
            << u"tool"_s
            << QStringList{u"Custom Tools"_s, u"MCP Connections"_s, u"Email Provider"_s, u"CalDAV Server"_s, u"Platform Gateway"_s,
                           u"Local Network Access"_s, u"Tool Audit"_s, u"Auto-test New Skills"_s, u"Collect Training Data"_s, u"Tool Cache"_s}
            << u"Tools"_s;
        QTest::newRow("through the tab") << u"diag"_s << diagnostics << u"Diagnostics"_s;
        QTest::newRow("memory is not memories") << u"memory"_s << QStringList{u"Compaction Mode"_s}
                                                << u"Diagnostics"_s;
        QTest::newRow("any letter case") << u"GROUNDING"_s << QStringList{u"Grounding Mode"_s} << u"Diagnostics"_s;
        QTest::newRow("email") << u"email"_s << QStringList{u"Email Provider"_s} << u"Tools"_s;
        QTest::newRow("caldav") << u"caldav"_s << QStringList{u"CalDAV Server"_s} << u"Tools"_s;
        QTest::newRow("calendar, by its section") << u"Calendar"_s << QStringList{u"CalDAV Server"_s} << u"Tools"_s;
        QTest::newRow("gateway") << u"gateway"_s << QStringList{u"Platform Gateway"_s} << u"Tools"_s;
        QTest::newRow("by its section") << u"chat platforms"_s << QStringList{u"Platform Gateway"_s} << u"Tools"_s;
        QTest::newRow("local network") << u"local net"_s << QStringList{u"Local Network Access"_s} << u"Tools"_s;
        QTest::newRow("training data") << u"training"_s << QStringList{u"Collect Training Data"_s} << u"Tools"_s;
        QTest::newRow("blanks only") << u" \t "_s << QStringList{} << u"General"_s;
    }
    void typingFindsEntriesAndFollowsTheFirstMatchsTab()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, labels);
        QFETCH(QString, tab);

        TestDataFolder data;
        KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(data.path(), keychain);
        QNetworkAccessManager session;
        SettingsViewModel window(SettingsServices{&store, &keychain, &session});
        QCOMPARE(window.selectedTab(), u"General"_s);

        window.setSearchText(query);
        QCOMPARE(SettingsSearchTest::labels(window.searchResults()), labels);
        QCOMPARE(window.selectedTab(), tab);
    }

    void modeFindsTenAndGeneralFirst()
    {
        const QList<SettingsSearchHelper::SettingsEntry> found = SettingsSearchHelper::search(u"mode"_s);
        QCOMPARE(found.size(), 10);
        QCOMPARE(found.first().label, u"Automation Mode"_s);
        QCOMPARE(SettingsSearchHelper::entries().size(), 30);
    }

    // Choosing a match opens its tab and empties the search; a tab pressed
    // while matches show keeps them.
    void choosingAMatchOpensItsTabAndClearsTheSearch()
    {
        TestDataFolder data;
        KeychainHelper keychain(uniqueTestService());
        TovimbleSettingsStore store(data.path(), keychain);
        QNetworkAccessManager session;
        SettingsViewModel window(SettingsServices{&store, &keychain, &session});

        window.setSearchText(u"email"_s);
        window.setSelectedTab(u"Diagnostics"_s);
        QCOMPARE(labels(window.searchResults()), QStringList{u"Email Provider"_s});
        const QVariantMap match = window.searchResults().first().toMap();
        QCOMPARE(match.value(u"path"_s).toString(), u"Tools > Email Account"_s);

        window.selectSearchResult(0);
        QCOMPARE(window.selectedTab(), u"Tools"_s);
        QCOMPARE(window.searchText(), QString());
        QVERIFY(window.searchResults().isEmpty());
    }
};

TOVIMBLE_TEST(SettingsSearchTest)
#include "SettingsSearchTest.moc"
