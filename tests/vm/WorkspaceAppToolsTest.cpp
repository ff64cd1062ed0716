/*
 * Checks the tools of the Linux, Files and History apps by their answers, with no guest to fall
 * back on. The tests build the apps over an OfflineBridge or a snapshot store in memory, send
 * calls through runApp and compare the error flag and the wording. The wording also shows how far
 * a call got: a refusal or an argument error means that it stopped before the bridge could report
 * that the VM is not ready. Changing a message in an app therefore means changing it here too.
 */
#include "AwaitTask.h"
#include "InMemoryEditSnapshotStore.h"
#include "OfflineBridge.h"
#include "TestRegistry.h"

#include "core/UuidText.h"
#include "storage/PrivacyRegistry.h"
#include "vm/apps/VMHistoryApp.h"
#include "vm/apps/files/VMFilesApp.h"
#include "vm/desktop/VMLinuxApp.h"
#include "vm/guest/BootImageLocation.h"
#include "workspace/EditSnapshotCapture.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

ToolCall appsCall(const QString& tool, const ToolValueObject& arguments = {})
{
    return ToolCall{u"call-apps"_s, tool, arguments};
}

// Waits for the tool's task to end, so the tests can read the answer as a plain value. The cancel
// token is new for each call and is never triggered.
ToolResultPayload runApp(VMAppToolProvider& app, const ToolCall& call)
{
    return awaitTask(app.execute(call, CancelToken()));
}

// Builds a snapshot with an id of its own, so a lookup by id finds just this one. A nullopt before
// or after means that there is no such content, which differs from an empty text. The tool name is
// files_write whatever the operation, and the timeline check below expects to see it.
EditSnapshot appsSnapshot(const QString& path, const QString& operation, std::optional<QString> before,
                          std::optional<QString> after, const QString& appID = u"files"_s)
{
    EditSnapshot s;
    s.id = uuidText(QUuid::createUuid());
    s.filePath = path;
    s.operation = operation;
    s.toolName = u"files_write"_s;
    s.appID = appID;
    s.contentBefore = std::move(before);
    s.contentAfter = std::move(after);
    s.timestamp = QDateTime::currentDateTimeUtc();
    return s;
}

}  // namespace

// The Linux, Files and History apps where no guest is needed: the boot
// gate without images, argument checks that stop before any command, the
// refusals, and the history's tools over a store in memory.
class WorkspaceAppToolsTest : public QObject {
    Q_OBJECT

private slots:
    void definitionsFollowTheToolOrderInBothShapes()
    {
        OfflineBridge offline;
        VMLinuxApp linux(&offline.state, offline.bridge->linuxVM(), offline.bridge->bootManager());
        VMFilesApp files(&offline.state, offline.bridge.get());
        VMHistoryApp history(std::make_shared<InMemoryEditSnapshotStore>(), nullptr, nullptr);
        for (VMAppToolProvider* app : std::initializer_list<VMAppToolProvider*>{&linux, &files, &history}) {
            const QStringList names = app->providedToolNames();
            for (ToolDefinitionFormat format : allToolDefinitionFormats()) {
                const QList<QJsonObject> definitions = app->toolDefinitions(format);
                QCOMPARE(definitions.size(), names.size());
                for (int i = 0; i < names.size(); ++i) {
                    const QJsonObject definition = definitions.at(i);
                    // The Anthropic shape has the name at the top level, the other shapes inside a
                    // "function" object. A missing key reads as an empty string, so a definition
                    // in the wrong shape fails the comparison instead of crashing.
                    const QString name = format == ToolDefinitionFormat::anthropic
                        ? definition.value(u"name"_s).toString()
                        : definition.value(u"function"_s).toObject().value(u"name"_s).toString();
                    QCOMPARE(name, names.at(i));
                }
            }
        }
        // The loop above only compares two lists of the same app, and a tool dropped from both
        // would pass it. These counts catch that and have to change when a tool is added or
        // removed.
        QCOMPARE(linux.providedToolNames().size(), 14);
        QCOMPARE(files.providedToolNames().size(), 11);
        QCOMPARE(history.providedToolNames().size(), 6);
        QCOMPARE(linux.displayLabel(appsCall(u"linux_boot"_s)), u"VM: boot"_s);
        // A tool without a label of its own shows its plain name. The files_move label is built
        // even without arguments: both paths are blank, which leaves two spaces before "to" and
        // one after it.
        QCOMPARE(linux.displayLabel(appsCall(u"linux_ps"_s)), u"linux_ps"_s);
        QCOMPARE(files.displayLabel(appsCall(u"files_move"_s)), u"Move  to "_s);
        QCOMPARE(history.displayLabel(appsCall(u"history_file"_s)), u"View history for file"_s);
    }

    void withoutImagesTheGateAnswersGuidanceAndBootReportsWhatIsMissing()
    {
        OfflineBridge offline;
        VMLinuxApp linux(&offline.state, offline.bridge->linuxVM(), offline.bridge->bootManager());
        linux.setBridge(offline.bridge.get());
        // The made-up tool gets the same guidance as the real ones, so the gate has to answer
        // before the tool's name is looked up.
        for (const QString& tool : {u"linux_exec"_s, u"linux_status"_s, u"linux_nonsense"_s}) {
            const ToolResultPayload answer = runApp(linux, appsCall(tool, {{u"command"_s, ToolValue::string(u"true"_s)}}));
            QVERIFY(answer.isError);
            QVERIFY2(answer.content.startsWith(u"Linux VM is not set up yet."_s), qPrintable(answer.content));
            QVERIFY(answer.content.contains(offline.images.path()));
            QVERIFY(answer.content.contains(u"./scripts/vm-images"_s));
        }
        // An action that is not a string counts as not given and falls back to boot, which then
        // stops at the first missing image. A string is matched exactly, so "Boot" with a capital
        // is an unknown action and not a boot.
        const ToolResultPayload boot = runApp(linux, appsCall(u"linux_boot"_s, {{u"action"_s, ToolValue::number(3)}}));
        QVERIFY(boot.isError);
        QVERIFY2(boot.content.startsWith(u"Error: Missing: vmlinuz"_s), qPrintable(boot.content));
        const ToolResultPayload wrongCase = runApp(linux, appsCall(u"linux_boot"_s, {{u"action"_s, ToolValue::string(u"Boot"_s)}}));
        QCOMPARE(wrongCase.content, u"Error: Unknown action. Use: boot, reboot, shutdown"_s);
        // Shutting down a VM that never ran is answered as already done, without looking for the
        // images.
        QCOMPARE(runApp(linux, appsCall(u"linux_boot"_s, {{u"action"_s, ToolValue::string(u"shutdown"_s)}})).content,
                 u"Already stopped."_s);
        QVERIFY(!linux.isBooted());
    }

    // While ./scripts/run builds the images beside the app, every way in
    // says so and where the progress is, instead of how to build them; a
    // note whose builder is gone (a build cut short) changes nothing.
    void aBuildUnderWayIsReportedUntilItsBuilderEnds()
    {
        OfflineBridge offline;
        VMLinuxApp linux(&offline.state, offline.bridge->linuxVM(), offline.bridge->bootManager());
        linux.setBridge(offline.bridge.get());
        const QString log = offline.images.filePath(u"building.log"_s);
        {
            // The note holds the builder's process id on its first line and the log's path on its
            // second. The test gives its own id, since that process is sure to be running. The
            // block closes the file, so its bytes are on disk before the tools read it.
            QFile note(offline.images.filePath(QLatin1String(kBootImagesBuildingNote)));
            QVERIFY(note.open(QIODevice::WriteOnly));
            note.write(QByteArray::number(QCoreApplication::applicationPid()) + '\n' + log.toUtf8() + '\n');
        }
        const ToolResultPayload gate = runApp(linux, appsCall(u"linux_exec"_s, {{u"command"_s, ToolValue::string(u"true"_s)}}));
        QVERIFY(gate.isError);
        QVERIFY2(gate.content.startsWith(u"The Linux VM's boot images are still being built (progress in "_s + log), qPrintable(gate.content));
        const ToolResultPayload boot = runApp(linux, appsCall(u"linux_boot"_s, {{u"action"_s, ToolValue::string(u"boot"_s)}}));
        QVERIFY2(boot.content.startsWith(u"Error: The boot images are being built"_s), qPrintable(boot.content));
        QVERIFY2(boot.content.endsWith(u"Progress: "_s + log), qPrintable(boot.content));
        QVERIFY(!boot.content.contains(u"sudo"_s));
        // A command sent straight to the bridge passes no app gate, so the bridge has to notice
        // the build itself. It puts the reason in the output, with the same log path.
        QCOMPARE(awaitTask(offline.bridge->exec(u"true"_s, 5)).output,
                 u"Linux VM not ready: The boot images are still being built; progress in "_s + log);

        // A process that has ended: its id names no running process.
        QProcess ended;
        ended.start(u"true"_s, {});
        QVERIFY(ended.waitForStarted(30000));
        // The id has to be read before the wait below, because QProcess gives 0 once the process
        // has finished. That wait also reaps the process, so its /proc entry is gone.
        const qint64 endedPid = ended.processId();
        QVERIFY(ended.waitForFinished(30000));
        QVERIFY(!QFileInfo::exists(u"/proc/%1"_s.arg(endedPid)));
        // Three notes that name no running builder: an ended process, a first line that is no
        // number, and 0. Zero needs a row of its own, as kill() would take it for the caller's own
        // process group. For each of them the gate, the boot and the bridge must go back to their
        // answers for missing images.
        for (const QString& note : {u"%1\n%2\n"_s.arg(endedPid).arg(log), u"not a number\n"_s + log, u"0\n"_s + log}) {
            QFile file(offline.images.filePath(QLatin1String(kBootImagesBuildingNote)));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(note.toUtf8());
            // Closed by hand, because the tools read the note while the file object is still in
            // scope and buffered bytes would not be on disk yet.
            file.close();
            QVERIFY2(runApp(linux, appsCall(u"linux_status"_s)).content.startsWith(u"Linux VM is not set up yet."_s), qPrintable(note));
            QVERIFY(runApp(linux, appsCall(u"linux_boot"_s, {{u"action"_s, ToolValue::string(u"boot"_s)}}))
                        .content.startsWith(u"Error: Missing: vmlinuz"_s));
            QVERIFY(awaitTask(offline.bridge->exec(u"true"_s, 5)).output.contains(u"Boot images not found"_s));
        }
    }

    void curlRefusesTheHostAndPrivateRanges_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("refused");
        QTest::newRow("host behind the user network") << u"http://10.0.2.2:8080/"_s << true;
        QTest::newRow("the proxy's address") << u"http://10.0.2.100:3128/"_s << true;
        QTest::newRow("private 192.168") << u"http://192.168.1.1/"_s << true;
        QTest::newRow("private 172.16") << u"https://172.20.0.5/"_s << true;
        QTest::newRow("link-local metadata") << u"http://169.254.169.254/latest"_s << true;
        QTest::newRow("unique local v6") << u"http://[fd00::1]/"_s << true;
        QTest::newRow("not http") << u"file:///etc/passwd"_s << true;
        QTest::newRow("credentials in the address") << u"http://user:pw@example.com/"_s << true;
        // Loopback addresses pass because curl runs inside the guest, where they mean the guest
        // itself and not the host.
        QTest::newRow("guest loopback") << u"http://127.0.0.1:8000/x"_s << false;
        QTest::newRow("localhost") << u"http://localhost:8000/"_s << false;
        QTest::newRow("a name, judged by the proxy") << u"https://example.com/"_s << false;
        QTest::newRow("a public address") << u"http://93.184.216.34/"_s << false;
    }
    void curlRefusesTheHostAndPrivateRanges()
    {
        QFETCH(QString, url);
        QFETCH(bool, refused);
        // curlRefusal gives the reason for a refusal, or an empty text when the address may be
        // fetched. Only that difference is checked, so the reasons can be reworded freely.
        QCOMPARE(!VMLinuxApp::curlRefusal(url).isEmpty(), refused);
    }

    void argumentsAreCheckedBeforeAnyCommand()
    {
        OfflineBridge offline;
        VMFilesApp files(&offline.state, offline.bridge.get());
        // Each answer is compared whole. A path of the wrong type, such as the number 1, counts as
        // missing, and files_write needs both of its arguments, so a path alone is not enough. A
        // files tool that does not exist gets its own message, and files_ask reports the missing
        // index.
        const struct {
            QString tool;
            ToolValueObject arguments;
            QString answer;
        } cases[] = {
            {u"files_read"_s, {{u"path"_s, ToolValue::number(1)}}, u"Error: Missing path"_s},
            {u"files_write"_s, {{u"path"_s, ToolValue::string(u"a.txt"_s)}}, u"Error: Missing path/content"_s},
            {u"files_move"_s, {{u"from"_s, ToolValue::string(u"/root/a"_s)}}, u"Error: Missing from/to"_s},
            {u"files_search"_s, {}, u"Error: Missing query"_s},
            {u"files_copy"_s, {}, u"Error: Unknown files tool"_s},
            {u"files_ask"_s, {{u"query"_s, ToolValue::string(u"what?"_s)}},
             u"Error: Semantic file index not available — re-index after enabling embeddings."_s},
        };
        for (const auto& c : cases) {
            const ToolResultPayload answer = runApp(files, appsCall(c.tool, c.arguments));
            QVERIFY2(answer.isError, qPrintable(c.tool));
            QCOMPARE(answer.content, c.answer);
        }
    }

    void changesOutsideTheHomeTmpAndWorkspaceFoldersAreRefused_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("path");
        QTest::newRow("delete root") << u"files_delete"_s << u"/"_s;
        QTest::newRow("delete /etc") << u"files_delete"_s << u"/etc"_s;
        QTest::newRow("delete the shared folder") << u"files_delete"_s << u"/mnt/shared"_s;
        QTest::newRow("delete inside the shared folder") << u"files_delete"_s << u"/mnt/shared/x.txt"_s;
        QTest::newRow("delete the home folder") << u"files_delete"_s << u"/root"_s;
        // The path has to be resolved before it is judged: /root/../usr begins with /root/ but
        // means /usr. The relative row below tests the same for a path that does not start at the
        // root.
        QTest::newRow("climb out of home") << u"files_delete"_s << u"/root/../usr"_s;
        QTest::newRow("relative climb") << u"files_delete"_s << u"../bin"_s;
        QTest::newRow("write a system file") << u"files_write"_s << u"/etc/passwd"_s;
        QTest::newRow("append to a system file") << u"files_append"_s << u"/usr/lib/os-release"_s;
        QTest::newRow("make a folder in /") << u"files_mkdir"_s << u"/srv/x"_s;
        QTest::newRow("move into /usr") << u"files_move"_s << u"/usr/bin/x"_s;
    }
    void changesOutsideTheHomeTmpAndWorkspaceFoldersAreRefused()
    {
        QFETCH(QString, tool);
        QFETCH(QString, path);
        OfflineBridge offline;
        VMFilesApp files(&offline.state, offline.bridge.get());
        // One set of arguments serves all the rows: files_move reads from and to, the other tools
        // read path and some of them content. The source of the move lies in the home folder, so
        // its refusal has to come from the destination.
        ToolValueObject arguments{{u"path"_s, ToolValue::string(path)},
                                  {u"content"_s, ToolValue::string(u"x"_s)},
                                  {u"from"_s, ToolValue::string(u"/root/a.txt"_s)},
                                  {u"to"_s, ToolValue::string(path)}};
        const ToolResultPayload answer = runApp(files, appsCall(tool, arguments));
        QVERIFY(answer.isError);
        QVERIFY2(answer.content.startsWith(u"Error: Refused: "_s), qPrintable(answer.content));
    }

    void historyToolsListAndClampTheirLimits()
    {
        auto store = std::make_shared<InMemoryEditSnapshotStore>();
        for (int i = 0; i < 3; ++i)
            store->record(appsSnapshot(u"/root/n%1.txt"_s.arg(i), u"write"_s, u"a"_s, u"b"_s));
        VMHistoryApp history(store, nullptr, nullptr);
        const ToolResultPayload timeline = runApp(history, appsCall(u"history_timeline"_s));
        QVERIFY(timeline.content.startsWith(u"Edit Timeline (3 entries):\n["_s));
        QVERIFY(timeline.content.contains(u"] WRITE /root/n2.txt via files_write (id: "_s));
        // Limits of -1 and 0 list nothing, and 2.9 is cut to 2. The string "1" is not a number, so
        // it is ignored and the default shows all 3 entries. 1e300 is far beyond any integer type
        // and has to be clamped before it is converted; it also gives 3.
        const struct {
            ToolValue limit;
            int lines;
        } limits[] = {{ToolValue::number(-1), 0}, {ToolValue::number(0), 0}, {ToolValue::number(2.9), 2},
                      {ToolValue::string(u"1"_s), 3}, {ToolValue::number(1e300), 3}};
        // The heading ends in a line break and the last entry does not, so the number of line
        // breaks equals the number of entries: two entries give two. With no entries the heading
        // goes too, and the answer is the one for an empty history.
        for (const auto& [limit, lines] : limits) {
            const ToolResultPayload answer = runApp(history, appsCall(u"history_timeline"_s, {{u"limit"_s, limit}}));
            if (lines == 0)
                QCOMPARE(answer.content, u"No edit history yet."_s);
            else
                QCOMPARE(answer.content.count(u'\n'), lines);
        }
        // An empty string still counts as a given argument. As a path it matches no file, which
        // leaves the name before the full stop blank; as a search query it matches all three
        // snapshots.
        QCOMPARE(runApp(history, appsCall(u"history_file"_s, {{u"path"_s, ToolValue::string(QString())}})).content,
                 u"No edit history for ."_s);
        QVERIFY(runApp(history, appsCall(u"history_search"_s, {{u"query"_s, ToolValue::string(QString())}}))
                    .content.startsWith(u"Search results (3):"_s));
        const QString id = store->recorded.first().id;
        const QString details = runApp(history, appsCall(u"history_snapshot"_s, {{u"snapshot_id"_s, ToolValue::string(id)}})).content;
        QVERIFY2(details.contains(u"\n\n--- Content Before (1 chars) ---\na\n\n--- Content After (1 chars) ---\nb"_s),
                 qPrintable(details));
        QCOMPARE(runApp(history, appsCall(u"history_diff"_s, {{u"snapshot_id"_s, ToolValue::string(u"nope"_s)}})).content,
                 u"Error: Snapshot not found."_s);

        // Without a store even an unknown tool name gets this answer, so the check for the store
        // has to come before the choice of tool.
        VMHistoryApp unavailable(nullptr, nullptr, nullptr);
        QCOMPARE(runApp(unavailable, appsCall(u"history_whatever"_s)).content,
                 u"Error: History is unavailable because the snapshot database could not be initialized."_s);
    }

    void historyRevertRefusesWhatItCannotPutBack()
    {
        auto store = std::make_shared<InMemoryEditSnapshotStore>();
        // A created file had no content before, so only its "after" side can be put back. The
        // second snapshot has both sides and is refused for another reason: its path names a table
        // inside a database.
        const EditSnapshot created = appsSnapshot(u"/root/new.md"_s, u"create"_s, std::nullopt, u"text"_s, u"notes"_s);
        const EditSnapshot table = appsSnapshot(u"/root/sales.db::orders"_s, u"exec"_s, u"[]"_s, u"[1]"_s, u"database"_s);
        store->record(created);
        store->record(table);
        OfflineBridge offline;
        // The state handed over is the one whose shadow mode is switched on below; the app has to
        // read the switch at each call, since it changes after the app is built.
        VMHistoryApp history(store, nullptr, offline.bridge.get(), &offline.state);
        auto revert = [&](const QString& id, const QString& to) {
            return runApp(history, appsCall(u"history_revert"_s, {{u"snapshot_id"_s, ToolValue::string(id)},
                                                                 {u"to"_s, ToolValue::string(to)}}));
        };
        QCOMPARE(revert(created.id, u"before"_s).content, u"Error: No content available to revert to."_s);
        QCOMPARE(revert(created.id, u"sideways"_s).content, u"Error: 'to' must be 'before' or 'after'"_s);
        // A database's tables never become a guest file named "<db>::<table>".
        const ToolResultPayload database = revert(table.id, u"BEFORE"_s);
        QVERIFY(database.isError);
        QVERIFY2(database.content.contains(u"database"_s), qPrintable(database.content));
        // In a dry run nothing is written or recorded, and the answer says so.
        offline.state.setShadowMode(true);
        // The direction is accepted in mixed case, unlike the action of linux_boot. No guest is
        // running, so an answer without an error is possible only if the revert stops before it
        // tries to write.
        const ToolResultPayload simulated = revert(created.id, u"After"_s);
        QVERIFY(!simulated.isError);
        QVERIFY2(simulated.content.startsWith(u"Simulated (shadow mode)"_s), qPrintable(simulated.content));
        QCOMPARE(store->recorded.size(), 2);
    }
};

// The class with Q_OBJECT is declared in a source file and not in a header, so the code that moc
// generates for it has to be included after the class.
TOVIMBLE_TEST(WorkspaceAppToolsTest)
#include "WorkspaceAppToolsTest.moc"
