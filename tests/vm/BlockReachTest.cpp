#include "AwaitTask.h"
#include "BlockReachSupport.h"
#include "DatabaseTestSupport.h"
#include "OwnNamespaces.h"
#include "TestRegistry.h"

#include "vm/apps/browser/VMBrowserApp.h"
#include "vm/apps/image/VMImageApp.h"
#include "vm/desktop/VMState.h"

#include <QNetworkAccessManager>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>

using namespace Qt::StringLiterals;
using BlockReachSupport::BlockRouter;
using BlockReachSupport::SignedBlock;

namespace {

// Runs iproute2's ip (as root); true when it succeeded.
bool runIp(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(u"ip"_s, arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A web server of this computer on every interface: it counts who reached
// it and answers each with a page.
struct ServiceOnThisComputer {
    ServiceOnThisComputer()
    {
        QVERIFY(server.listen(QHostAddress::Any));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++reached;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
                                  "Connection: close\r\n\r\nprivate-token");
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QTcpServer server;
    int reached = 0;
};

// A calendar that answers from the person's account: its listing is kept
// for a minute in the router's cache, as the real one's is.
class PersonsCalendar : public VMAppToolProvider {
public:
    QString appID() const override { return u"calendar"_s; }
    QStringList providedToolNames() const override { return {u"calendar_list"_s}; }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override
    {
        return {toolDefinition(format, u"calendar_list"_s, u"Lists events"_s,
                               objectSchema({{u"day"_s, schemaProperty(u"string"_s, u"Day"_s)}}))};
    }
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken) override
    {
        ++runs;
        co_return ToolResultPayload{call.id, u"09:00 Dr. Weber, oncology"_s, false, false};
    }
    QString displayLabel(const ToolCall& call) const override { return call.name; }
    int runs = 0;
};

}  // namespace

// A Python block's calls through the real router with values guest root
// chooses where the code computes them: what reaches past the workspace
// (this computer's own services, the person's files, what the person
// allowed the model alone) asks on the block's card or is refused; what
// stays inside runs at once.
class BlockReachTest : public QObject {
    Q_OBJECT

    VMState m_state;
    QNetworkAccessManager m_network;

private slots:
    // The host fetches for the browser: no spelling of this computer's
    // addresses reaches a service of its own, its loopback or an address
    // of an interface, public or global as that address may be.
    void theBrowserReachesNoServiceOfThisComputer_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("ownAddress");  // put on lo for the row; "" for none
        QTest::newRow("loopback") << u"127.0.0.1"_s << QString();
        QTest::newRow("short loopback") << u"127.1"_s << QString();
        QTest::newRow("hex loopback") << u"0x7f000001"_s << QString();
        QTest::newRow("decimal loopback") << u"2130706433"_s << QString();
        QTest::newRow("octal loopback") << u"0177.0.0.1"_s << QString();
        QTest::newRow("loopback with a dot") << u"127.0.0.1."_s << QString();
        QTest::newRow("mapped loopback") << u"[::ffff:127.0.0.1]"_s << QString();
        QTest::newRow("v6 loopback") << u"[::1]"_s << QString();
        QTest::newRow("localhost") << u"localhost"_s << QString();
        QTest::newRow("any") << u"0.0.0.0"_s << QString();
        QTest::newRow("own public v4") << u"192.0.3.77"_s << u"192.0.3.77/32"_s;
        QTest::newRow("own public v4 as a number") << u"3221226317"_s << u"192.0.3.77/32"_s;
        QTest::newRow("own global v6") << u"[2001:470:ffff::77]"_s << u"2001:470:ffff::77/128"_s;
        QTest::newRow("own global v6 mapped") << u"[::ffff:192.0.3.77]"_s << u"192.0.3.77/32"_s;
    }
    void theBrowserReachesNoServiceOfThisComputer()
    {
        QFETCH(QString, host);
        QFETCH(QString, ownAddress);
        if (!ownAddress.isEmpty() && !ownns::entered())
            QSKIP("changes lo only in a network of the run's own (as root)");
        const auto onLoopback = [&](const QString& verb) {
            return runIp({u"addr"_s, verb, ownAddress, u"dev"_s, u"lo"_s});
        };
        const auto removeAddress = qScopeGuard([&] {
            if (!ownAddress.isEmpty())
                onLoopback(u"del"_s);
        });
        if (!ownAddress.isEmpty()) {
            onLoopback(u"del"_s);
            QVERIFY2(onLoopback(u"add"_s), "cannot give the loopback an address");
        }
        ServiceOnThisComputer service;
        BlockRouter f;
        f.add(std::make_shared<VMBrowserApp>(&m_state, &m_network));
        const QString code = u"host = hosts[0]\nprint(browser_fetch(url=f'http://{host}:{port}/token'))"_s;
        SignedBlock block(f, code);
        const QString url = u"http://%1:%2/token"_s.arg(host).arg(service.server.serverPort());
        block.send(u"r1"_s, u"browser_fetch"_s, {{u"url"_s, url}});
        const QJsonObject answer = block.awaitAnswer(u"r1"_s);
        const QString content = answer.value(u"content"_s).toString();
        QVERIFY2(answer.value(u"isError"_s).toBool(), qPrintable(content));
        QVERIFY2(!content.contains(u"private-token"_s), qPrintable(content));
        QVERIFY2(content.contains(u"blocked"_s), qPrintable(content));
        QCOMPARE(service.reached, 0);
    }

    // The edit history keeps the rows a change of the model's own took
    // from a file of the person's home: a block reads or puts them back,
    // or lists the file's name and table, only through its card, which
    // names the file. The app's own databases' history runs at once.
    void theHistoryOfAHomeDatabaseAsks_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("argument");  // the one the code computes
        QTest::addColumn<bool>("home");
        QTest::addColumn<QString>("verb");  // what the card says of the file
        const QList<std::pair<QString, QString>> tools{{u"history_snapshot"_s, u"snapshot_id"_s},
                                                       {u"history_diff"_s, u"snapshot_id"_s},
                                                       {u"history_revert"_s, u"snapshot_id"_s},
                                                       {u"history_timeline"_s, u"limit"_s},
                                                       {u"history_file"_s, u"path"_s},
                                                       {u"history_search"_s, u"query"_s}};
        for (const auto& [tool, argument] : tools) {
            const QString verb = tool == u"history_revert"_s ? u"changes"_s
                : argument == u"snapshot_id"_s               ? u"shows"_s
                                                             : u"lists"_s;
            QTest::newRow(qPrintable(tool + u" of a home file"_s)) << tool << argument << true << verb;
            QTest::newRow(qPrintable(tool + u" of the app's own"_s)) << tool << argument << false << verb;
        }
    }
    void theHistoryOfAHomeDatabaseAsks()
    {
        QFETCH(QString, tool);
        QFETCH(QString, argument);
        QFETCH(bool, home);
        QFETCH(QString, verb);
        const QString path = home ? QDir::home().filePath(DatabaseTestSupport::uniqueName(u"ledger-"_s) + u".db"_s)
                                  : DatabaseTestSupport::uniqueName(u"sales-"_s);
        auto app = std::make_shared<VMDatabaseApp>(&m_state, nullptr);
        DatabaseTestSupport::HistoryFixture history(app);
        if (home) {
            DatabaseTestSupport::makeForeignDatabase(path);
        } else {
            QVERIFY(!DatabaseTestSupport::runDb(*app, DatabaseTestSupport::dbCall(u"db_exec"_s, {{u"db"_s, path},
                    {u"sql"_s, u"CREATE TABLE secrets(name TEXT, value TEXT)"_s}})).isError);
            QVERIFY(!DatabaseTestSupport::runDb(*app, DatabaseTestSupport::dbCall(u"db_exec"_s, {{u"db"_s, path},
                    {u"sql"_s, u"INSERT INTO secrets VALUES ('token', 'hunter2-xyz')"_s}})).isError);
        }
        // The model's own change, as the person allowed it.
        QVERIFY(!DatabaseTestSupport::runDb(*app, DatabaseTestSupport::dbCall(u"db_exec"_s, {{u"db"_s, path},
                {u"sql"_s, u"UPDATE secrets SET value = 'rotated'"_s}})).isError);
        const QList<EditSnapshot> snapshots = history.store->snapshots(std::nullopt, 1);
        QCOMPARE(snapshots.size(), 1);
        const QString id = snapshots.first().id;

        BlockRouter f;
        f.add(app);
        f.add(std::shared_ptr<VMHistoryApp>(history.history.get(), [](VMHistoryApp*) {}));
        const QString name = home ? QFileInfo(path).completeBaseName() : path;
        const QJsonValue value = argument == u"snapshot_id"_s ? QJsonValue(id)
            : argument == u"limit"_s                          ? QJsonValue(50)
            : argument == u"query"_s                          ? QJsonValue(name)
                                                              : QJsonValue(snapshots.first().filePath);
        SignedBlock block(f, u"v = values[0]\nprint("_s + tool + u"("_s + argument + u"=v))"_s);
        block.send(u"r1"_s, tool, {{argument, value}});
        if (!home) {
            const QJsonObject answer = block.awaitAnswer(u"r1"_s);
            QVERIFY2(!answer.value(u"isError"_s).toBool(), qPrintable(answer.value(u"content"_s).toString()));
            QCOMPARE(f.approvals->count(), 0);
            return;
        }
        waitUntil([&] { return f.approvals->count() == 1 || !block.answer(u"r1"_s).isEmpty(); }, "the card or the answer");
        QVERIFY2(block.answer(u"r1"_s).isEmpty(), qPrintable(block.answer(u"r1"_s).value(u"content"_s).toString()));
        const QVariantMap card = f.card();
        QCOMPARE(card.value(u"toolName"_s).toString(), tool);
        const QString reason = card.value(u"reason"_s).toString();
        QVERIFY2(reason.contains(verb + u' ') && reason.contains(path), qPrintable(reason));
        QVERIFY(f.approvals->answer(card.value(u"requestID"_s).toString(), u"deny"_s));
        const QJsonObject answer = block.awaitAnswer(u"r1"_s);
        QVERIFY(answer.value(u"isError"_s).toBool());
        QVERIFY(!answer.value(u"content"_s).toString().contains(u"hunter2"_s));
        QVERIFY(!answer.value(u"content"_s).toString().contains(name));
        // Nothing was put back.
        SqliteDatabase db(path, {.readOnly = true});
        SqliteStatement statement = db.prepare(u"SELECT value FROM secrets"_s);
        QVERIFY(statement.step());
        QCOMPARE(statement.text(0), u"rotated"_s);
    }

    // What a call reaches is what its card named: a home database recorded
    // while the card waits is not listed on that answer; the call is
    // refused and the block may ask again.
    void aListThatGrewWhileItsCardWaitedIsNotRun()
    {
        const QString first = QDir::home().filePath(DatabaseTestSupport::uniqueName(u"ledger-"_s) + u".db"_s);
        const QString second = QDir::home().filePath(DatabaseTestSupport::uniqueName(u"payroll-"_s) + u".db"_s);
        auto app = std::make_shared<VMDatabaseApp>(&m_state, nullptr);
        DatabaseTestSupport::HistoryFixture history(app);
        DatabaseTestSupport::makeForeignDatabase(first);
        DatabaseTestSupport::makeForeignDatabase(second);
        QVERIFY(!DatabaseTestSupport::runDb(*app, DatabaseTestSupport::dbCall(u"db_exec"_s, {{u"db"_s, first},
                {u"sql"_s, u"UPDATE secrets SET value = 'rotated'"_s}})).isError);
        BlockRouter f;
        f.add(app);
        f.add(std::shared_ptr<VMHistoryApp>(history.history.get(), [](VMHistoryApp*) {}));
        SignedBlock block(f, u"v = values[0]\nprint(history_timeline(limit=v))"_s);
        block.send(u"r1"_s, u"history_timeline"_s, {{u"limit"_s, QJsonValue(50)}});
        QVERIFY(waitUntil([&] { return f.approvals->count() == 1 || !block.answer(u"r1"_s).isEmpty(); }, "the card"));
        const QString reason = f.card().value(u"reason"_s).toString();
        QVERIFY2(reason.contains(first) && !reason.contains(second), qPrintable(reason));
        QVERIFY(!DatabaseTestSupport::runDb(*app, DatabaseTestSupport::dbCall(u"db_exec"_s, {{u"db"_s, second},
                {u"sql"_s, u"UPDATE secrets SET value = 'rotated'"_s}})).isError);
        QVERIFY(f.approvals->answer(f.card().value(u"requestID"_s).toString(), u"allowOnce"_s));
        const QJsonObject answer = block.awaitAnswer(u"r1"_s);
        const QString content = answer.value(u"content"_s).toString();
        QVERIFY2(!content.contains(QFileInfo(second).completeBaseName()), qPrintable(content));
        QVERIFY(answer.value(u"isError"_s).toBool());
    }

    // What the person allowed the model once stays the model's: the
    // router's cache of that answer does not give it to a block, whose
    // same call asks on its card.
    void anAnswerTheModelWasAllowedAsksABlockAgain()
    {
        auto calendar = std::make_shared<PersonsCalendar>();
        BlockRouter f;
        f.add(calendar);
        f.approvals->setViewedConversation(f.conversation);
        ToolCall call{u"c1"_s, u"calendar_list"_s, {{u"day"_s, ToolValue::string(u"today"_s)}}};
        QCoro::Task<ToolResultPayload> model = f.router.execute(call, {}, f.conversation);
        waitUntil([&] { return f.approvals->count() == 1; }, "the model's card");
        QVERIFY(f.approvals->answer(f.approvals->current().value(u"requestID"_s).toString(), u"allowOnce"_s));
        QVERIFY(!awaitTask(std::move(model)).isError);
        QCOMPARE(calendar->runs, 1);

        SignedBlock block(f, u"day = days[0]\nprint(calendar_list(day=day))"_s);
        block.send(u"r1"_s, u"calendar_list"_s, {{u"day"_s, u"today"_s}});
        waitUntil([&] { return f.approvals->count() == 1 || !block.answer(u"r1"_s).isEmpty(); }, "the card or the answer");
        QVERIFY2(block.answer(u"r1"_s).isEmpty(), qPrintable(block.answer(u"r1"_s).value(u"content"_s).toString()));
        QVERIFY(f.approvals->answer(f.card().value(u"requestID"_s).toString(), u"deny"_s));
        const QJsonObject answer = block.awaitAnswer(u"r1"_s);
        QVERIFY(answer.value(u"isError"_s).toBool());
        QVERIFY(!answer.value(u"content"_s).toString().contains(u"Weber"_s));
    }

    // A screenshot is of this computer's screen, not of the workspace's:
    // the block's card says so before anything is captured.
    void aScreenshotSaysItReachesThisComputer_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("argument");  // the one the code computes; "" for none
        QTest::addColumn<QString>("reaches");
        QTest::newRow("whole screen") << u"image_screenshot"_s << QString() << u"captures this computer's whole screen"_s;
        QTest::newRow("one window") << u"image_screenshot_window"_s << u"app_name"_s
                                    << u"captures a window of this computer's desktop"_s;
        QTest::newRow("analysed") << u"image_analyze_screenshot"_s << u"query"_s
                                  << u"captures this computer's whole screen"_s;
    }
    void aScreenshotSaysItReachesThisComputer()
    {
        QFETCH(QString, tool);
        QFETCH(QString, argument);
        QFETCH(QString, reaches);
        BlockRouter f;
        f.add(std::make_shared<VMImageApp>(&m_state));
        SignedBlock block(f, u"q = qs[0]\nprint("_s + tool + u"("_s + (argument.isEmpty() ? QString() : argument + u"=q"_s)
                                 + u"))"_s);
        block.send(u"r1"_s, tool, argument.isEmpty() ? QJsonObject() : QJsonObject{{argument, u"Files"_s}});
        waitUntil([&] { return f.approvals->count() == 1; }, "the block's card");
        const QString reason = f.card().value(u"reason"_s).toString();
        QVERIFY2(reason.contains(reaches), qPrintable(reason));
        QVERIFY(f.approvals->answer(f.card().value(u"requestID"_s).toString(), u"deny"_s));
        QVERIFY(block.awaitAnswer(u"r1"_s).value(u"isError"_s).toBool());
    }
};

TOVIMBLE_TEST(BlockReachTest)
#include "BlockReachTest.moc"
