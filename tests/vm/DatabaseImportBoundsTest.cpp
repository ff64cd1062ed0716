#include "AwaitTask.h"
#include "DatabaseTestSupport.h"
#include "TestRegistry.h"

#include "vm/apps/database/VMDatabaseApp.h"
#include "vm/desktop/VMState.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace DatabaseTestSupport;

// What a CSV import may read: a file past the bound is refused before any
// of it is read, with words that name both sizes, and nothing is written;
// one at the bound is imported whole. On a real host file and database.
class DatabaseImportBoundsTest : public QObject {
    Q_OBJECT

    VMState m_state;

private slots:
    void aCsvPastTheBoundIsRefused_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("imported");
        // The file below is 38 bytes: a header and three rows.
        QTest::newRow("one byte past the bound") << qint64(37) << false;
        QTest::newRow("at the bound") << qint64(38) << true;
    }

    void aCsvPastTheBoundIsRefused()
    {
        QFETCH(qint64, limit);
        QFETCH(bool, imported);
        const QByteArray bytes = "name,score\nann,1.5\nbob,22\ncyan,333.25\n";
        QCOMPARE(bytes.size(), 38);
        const QString csvPath = homeCsvFile(u"import-bound-"_s, bytes);
        QVERIFY(!csvPath.isEmpty());
        auto app = std::make_shared<VMDatabaseApp>(&m_state, nullptr);
        VMDatabaseApp::Limits limits = app->limits();
        limits.csvBytes = limit;
        app->setLimits(limits);
        const QString name = uniqueName(u"imports-"_s);
        QVERIFY(!runDb(*app, dbCall(u"db_open"_s, {{u"path"_s, name}})).isError);

        const ToolResultPayload answer =
            runDb(*app, dbCall(u"db_import_csv"_s, {{u"path"_s, csvPath}, {u"table"_s, u"scores"_s}}));
        const ToolResultPayload tables = runDb(*app, dbCall(u"db_list"_s));
        if (imported) {
            QVERIFY2(!answer.isError, qPrintable(answer.content));
            QCOMPARE(answer.content, u"Imported 3 rows into 'scores'. Columns: name, score"_s);
            QVERIFY2(tables.content.contains(u"scores"_s), qPrintable(tables.content));
            return;
        }
        QVERIFY2(answer.isError, qPrintable(answer.content));
        QVERIFY2(answer.content.contains(u"38 bytes"_s) && answer.content.contains(u"at most 37 bytes"_s),
                 qPrintable(answer.content));
        QVERIFY2(!tables.content.contains(u"scores"_s), qPrintable(tables.content));
    }
};

TOVIMBLE_TEST(DatabaseImportBoundsTest)
#include "DatabaseImportBoundsTest.moc"
