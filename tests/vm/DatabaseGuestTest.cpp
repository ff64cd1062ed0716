#include "DatabaseTestSupport.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "vm/bridge/LinuxBridge.h"

#include <QDirIterator>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace DatabaseTestSupport;

// The database app with a CSV file made in the real guest: fetched
// through the shared folder, typed, queried, changed and put back from the
// history; the fetched copy does not stay behind.
class DatabaseGuestTest : public QObject {
    Q_OBJECT

private slots:
    void aGuestCsvBecomesATableTheHistoryCanRestore()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const QString stem = uniqueName(u"guest-csv-"_s);
        const QString guestPath = u"/root/"_s + stem + u".csv"_s;
        awaitTask(guest->bridge().writeFile(guestPath, u"region,units,price,day\n"
                                                        "north,3,2.50,mon\n"
                                                        "south,10,1.25,mon\n"
                                                        "\"north\", 4 ,3,tue\n"
                                                        "west,,0.5,\n"_s));
        auto app = std::make_shared<VMDatabaseApp>(&guest->state(), &guest->bridge());
        HistoryFixture fixture(app);
        QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, uniqueName(u"sales-"_s)}})).isError);

        const ToolResultPayload imported =
            runDb(*app, dbCall(u"db_import_csv"_s, {{u"path"_s, guestPath}, {u"table"_s, u"sales"_s}}));
        QVERIFY2(!imported.isError, qPrintable(imported.content));
        QCOMPARE(imported.content, u"Imported 4 rows into 'sales'. Columns: region, units, price, day"_s);
        const QString schema = runDb(*app, dbCall(u"db_schema"_s)).content;
        QVERIFY2(schema.contains(u"  - region TEXT\n  - units INTEGER\n  - price REAL\n  - day TEXT"_s), qPrintable(schema));

        const QString sumQuery = u"SELECT region, sum(units) AS units, round(sum(units * price), 2) AS revenue "
                                 "FROM sales GROUP BY region ORDER BY region"_s;
        const QString before = u"| region | units | revenue |\n"
                               "| ------ | ----- | ------- |\n"
                               "| north  | 7     | 19.5    |\n"
                               "| south  | 10    | 12.5    |\n"
                               "| west   | NULL  | NULL    |\n"
                               "(3 rows)"_s;
        QCOMPARE(runDb(*app, dbCall(u"db_query"_s, {{u"sql"_s, sumQuery}})).content, before);

        QCOMPARE(runDb(*app, dbCall(u"db_exec"_s, {{u"sql"_s, u"UPDATE sales SET units = units * 10 WHERE region = 'north'"_s}}))
                     .content,
                 u"Executed. 2 row(s) affected."_s);
        QVERIFY(runDb(*app, dbCall(u"db_query"_s, {{u"sql"_s, sumQuery}})).content.contains(u"| north  | 70    |"_s));
        QCOMPARE(fixture.count(), 2);
        const EditSnapshot update = fixture.snapshots().first();
        QCOMPARE(update.toolName, u"db_exec"_s);
        fixture.revert(update.id);
        QCOMPARE(runDb(*app, dbCall(u"db_query"_s, {{u"sql"_s, sumQuery}})).content, before);

        // The host copy fetched from the guest is gone.
        for (const QString& folder : {QDir::tempPath(), guest->sharedFolder()}) {
            QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString file = files.next();
                QVERIFY2(!file.contains(stem), qPrintable(file));
            }
        }
    }
};

TOVIMBLE_TEST(DatabaseGuestTest)
#include "DatabaseGuestTest.moc"
