/*
 * Calls the tools of the Linux app by name in a running guest and checks the text and the error
 * flag of their answers. Each test builds its own fixture, which joins the guest's state, machine
 * and bridge to an edit history in a temporary folder, and which waits for each tool call to
 * finish before the next one starts. The guest itself is shared, so the tests work under unique
 * names in its temporary folder, and they end the background processes and the dry run they
 * started.
 */
#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "TestRegistry.h"
#include "TextArg.h"
#include "VmTestGuest.h"

#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/PrivacyRegistry.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMLinuxApp.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxVM.h"
#include "workspace/AgentEditSnapshotStore.h"
#include "workspace/EditSnapshotCapture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Every call carries the same id, so the tests tell recorded edits apart by path and order.
ToolCall linuxCall(const QString& tool, const ToolValueObject& arguments = {})
{
    return ToolCall{u"call-linux"_s, tool, arguments};
}

// The Linux app on the shared guest, with the edit history on a real
// agent database.
struct LinuxAppFixture {
    // Members are destroyed in reverse order: the app goes first, then the capture it was given as
    // a bare pointer, then the store, and the folder with the database file last.
    QTemporaryDir folder;
    PrivacyRegistry privacy;
    std::shared_ptr<AgentEditSnapshotStore> store;
    std::unique_ptr<EditSnapshotCapture> capture;
    std::unique_ptr<VMLinuxApp> app;

    // The guest's state, machine and bridge are handed on by address, so the guest must outlive
    // the fixture.
    explicit LinuxAppFixture(VmTestGuest& guest)
    {
        store = std::make_shared<AgentEditSnapshotStore>(
            std::make_shared<AgentDatabase>(QDir(folder.path()).filePath(u"agent.db"_s)), privacy);
        capture = std::make_unique<EditSnapshotCapture>(store, &guest.bridge(), privacy);
        app = std::make_unique<VMLinuxApp>(&guest.state(), &guest.vm(), guest.bridge().bootManager());
        app->setBridge(&guest.bridge());
        app->setSnapshotCapture(capture.get());
    }

    // Turns the asynchronous call into a plain one by waiting for its task. The cancel token is
    // new for each call and is never triggered.
    ToolResultPayload run(const QString& tool, const ToolValueObject& arguments = {})
    {
        return awaitTask(app->execute(linuxCall(tool, arguments), CancelToken()), 60000);
    }
    // Drops the error flag. A failed command still shows, because its text then starts with the
    // exit code and does not match what the caller expects.
    QString exec(const QString& command) { return run(u"linux_exec"_s, {{u"command"_s, textArg(command)}}).content; }
};

// Adds eight characters of a new UUID to the stem, so repeated runs in the same guest do not meet
// each other's files.
QString linuxUnique(const QString& stem)
{
    return stem + uuidText(QUuid::createUuid()).left(8).toLower();
}

}  // namespace

// The Linux app's tools against the real guest: every command a process
// of its own with its values as arguments, so no text of one call can
// disturb the next or forge an exit status.
class LinuxAppGuestTest : public QObject {
    Q_OBJECT

private slots:
    // Each row gives a command, how its answer must start and a part it must contain. The start
    // also decides whether an error is expected.
    void shellTextThatWouldDesynchroniseAConsoleEndsCleanly_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("answerStart");
        QTest::addColumn<QString>("answerPart");
        // The shell reaches the end of the text inside the quote and gives up with its syntax
        // error status, 2.
        QTest::newRow("unbalanced quote") << u"echo 'unbalanced"_s << u"Exit code 2:\n"_s << u"unexpected EOF"_s;
        // The shell closes an unfinished here-document at the end of the text and warns about it,
        // so only the body line is checked and the start is left open.
        QTest::newRow("open here-document") << u"cat <<EOF\nline"_s << QString() << u"line"_s;
        // The read meets the end of its input at once instead of waiting, so the variable stays
        // empty. The echo after it succeeds, and so does the whole command.
        QTest::newRow("interactive program") << u"read -r answer; echo \"got[$answer]\""_s << u"got[]"_s << u"got[]"_s;
        // The printed marker must come back as ordinary output, behind the real status of 3.
        QTest::newRow("forged exit marker") << u"echo '<<EXIT:0>>'; exit 3"_s << u"Exit code 3:\n<<EXIT:0>>"_s
                                            << u"<<EXIT:0>>"_s;
    }
    void shellTextThatWouldDesynchroniseAConsoleEndsCleanly()
    {
        QFETCH(QString, command);
        QFETCH(QString, answerStart);
        QFETCH(QString, answerPart);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxAppFixture fixture(*guest);
        const ToolResultPayload answer = fixture.run(u"linux_exec"_s, {{u"command"_s, textArg(command)}});
        QVERIFY2(answer.content.startsWith(answerStart) && answer.content.contains(answerPart), qPrintable(answer.content));
        // A row that starts with "Exit code" expects the error flag and the others expect none:
        // status 3 is an error, while got[] is not.
        QCOMPARE(answer.isError, answerStart.startsWith(u"Exit code"_s));
        // The next command is whole and its own.
        const ToolResultPayload next = fixture.run(u"linux_exec"_s, {{u"command"_s, textArg(u"echo next; echo $((6*7))"_s)}});
        QVERIFY(!next.isError);
        // The answer comes without the final newline that echo prints. Any rest of the command
        // before it would show up here.
        QCOMPARE(next.content, u"next\n42"_s);
        QCOMPARE(guest->state().agentState().currentTask, u"Running: echo next; echo $((6*7))"_s);
    }

    void environmentReachesLaterCommandsAndBadNamesFail()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxAppFixture fixture(*guest);
        // Holds both kinds of quotes, a variable, a command substitution and a separator, so a
        // shell that evaluated the value anywhere on its way would change it.
        const QString value = u"it's \"quoted\" $HOME `id` ;"_s;
        QCOMPARE(fixture.run(u"linux_env_set"_s, {{u"name"_s, textArg(u"GREETING"_s)}, {u"value"_s, textArg(value)}}).content,
                 u"Set GREETING="_s + value);
        // printf adds no newline and leaves the value as it is, so the comparison is exact.
        QCOMPARE(fixture.exec(u"printf '%s' \"$GREETING\""_s), value);
        // The first name starts with a digit, the second holds a space and the third a shell
        // separator. PATH is well formed but has to be refused as well.
        for (const QString& bad : {u"1ABC"_s, u"A B"_s, u"A;rm"_s, u"PATH"_s}) {
            const ToolResultPayload refused =
                fixture.run(u"linux_env_set"_s, {{u"name"_s, textArg(bad)}, {u"value"_s, textArg(u"x"_s)}});
            QVERIFY2(refused.isError && refused.content.startsWith(u"Error: Cannot set "_s), qPrintable(refused.content));
        }
        // The refused calls must leave the variable set earlier as it was.
        QCOMPARE(fixture.exec(u"printf '%s' \"$GREETING\""_s), value);
    }

    // Starts two jobs, reads each one's log while it still runs, and then kills one with a named
    // signal and the other with the default.
    void backgroundJobsKeepTheirOwnLogsAndCanBeKilled()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxAppFixture fixture(*guest);
        QStringList logs;
        QStringList pids;
        for (const QString& word : {u"first"_s, u"second"_s}) {
            // With exec the shell becomes the sleep itself, so no child is left behind when the
            // job is killed.
            const ToolResultPayload started = fixture.run(
                u"linux_exec_background"_s, {{u"command"_s, textArg(u"echo "_s + word + u"; exec sleep 60"_s)}});
            QVERIFY2(!started.isError, qPrintable(started.content));
            const QStringList lines = started.content.split(u'\n');
            QVERIFY(lines.first().startsWith(u"Background process started, PID: "_s));
            // The process id is the last word of the first line. The log path is the last line
            // without its first five characters.
            pids.append(lines.first().section(u' ', -1));
            logs.append(lines.last().mid(5));
        }
        QVERIFY(logs.at(0) != logs.at(1));
        for (int i = 0; i < 2; ++i) {
            // The start is answered without waiting for the job's output, so the loop waits until
            // the log has content before reading it. Both places marked %1 receive the same path.
            const QString seen = fixture.exec(
                u"until [ -s '%1' ]; do sleep 0.05; done; cat '%1'"_s.arg(logs.at(i)));
            QCOMPARE(seen, i == 0 ? u"first"_s : u"second"_s);
        }
        QCOMPARE(fixture.run(u"linux_kill"_s, {{u"pid"_s, ToolValue::number(pids.at(0).toDouble())},
                                                {u"signal"_s, textArg(u"KILL"_s)}})
                     .content,
                 u"Killed process "_s + pids.at(0));
        QCOMPARE(fixture.run(u"linux_kill"_s, {{u"pid"_s, ToolValue::number(pids.at(1).toDouble())}}).content,
                 u"Killed process "_s + pids.at(1));
        // The id has to be a number. The same digits as text count as a missing argument.
        QVERIFY(fixture.run(u"linux_kill"_s, {{u"pid"_s, textArg(u"42"_s)}}).content == u"Error: Missing pid"_s);
        // A signal name with a second command behind it must end as an error and not reach a shell
        // as text.
        QVERIFY(fixture.run(u"linux_kill"_s, {{u"pid"_s, ToolValue::number(1)}, {u"signal"_s, textArg(u"KILL; reboot"_s)}})
                    .isError);
    }

    void writesAreWholeOrNotAtAllAndRecorded()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxAppFixture fixture(*guest);
        const QString folder = u"/tmp/"_s + linuxUnique(u"linux-write-"_s);
        // Neither folder exists yet, so the write has to create both. The space and the quote in
        // the name show whether the path is passed on whole.
        const QString path = folder + u"/it's here/notes.txt"_s;
        const QString content = u"héllo\nworld\n"_s;
        ToolResultPayload written =
            fixture.run(u"linux_fs_write"_s, {{u"path"_s, textArg(path)}, {u"content"_s, textArg(content)}});
        // The count is in characters: 5 + 1 + 5 + 1 gives 12, although the text takes 13 bytes in
        // UTF-8 because é needs two.
        QCOMPARE(written.content, u"Written 12 chars to "_s + path);
        // The read answer lacks the final newline, but the file has it, as the recorded content
        // further down shows.
        QCOMPARE(fixture.run(u"linux_fs_read"_s, {{u"path"_s, textArg(path)}}).content, u"héllo\nworld"_s);
        QVERIFY(fixture.run(u"linux_fs_list"_s, {{u"path"_s, textArg(folder + u"/it's here"_s)}}).content.contains(u"notes.txt"_s));

        written = fixture.run(u"linux_fs_write"_s, {{u"path"_s, textArg(path)}, {u"content"_s, textArg(u"second"_s)}});
        QVERIFY(!written.isError);
        // The newest edit comes first: entry 0 is the second write with the earlier text as its
        // content before, and entry 1 is the creation.
        const QList<EditSnapshot> edits = fixture.store->history(path, 10);
        QCOMPARE(edits.size(), 2);
        QCOMPARE(edits.at(0).operation, u"write"_s);
        QCOMPARE(edits.at(0).contentBefore, std::optional<QString>(content));
        QCOMPARE(edits.at(0).toolName, u"linux_fs_write"_s);
        QCOMPARE(edits.at(1).operation, u"create"_s);

        // A target that cannot be replaced (a folder with something in it)
        // fails, and leaves neither a part of the text nor a temporary file.
        const QString blocked = folder + u"/blocked"_s;
        // The inner folder keeps the target from being empty, so a file cannot simply take its
        // place.
        fixture.exec(u"mkdir -p '%1/inside'"_s.arg(blocked));
        const ToolResultPayload failed =
            fixture.run(u"linux_fs_write"_s, {{u"path"_s, textArg(blocked)}, {u"content"_s, textArg(u"x"_s)}});
        QVERIFY2(failed.isError && failed.content.startsWith(u"Error: Write failed: "_s), qPrintable(failed.content));
        // The -A option lists dot files too, so a temporary file left by the failed write would
        // appear here.
        QCOMPARE(fixture.exec(u"ls -A '%1'"_s.arg(folder)), u"blocked\nit's here"_s);
        // The single quote in the name is written by closing the quoted text, adding an escaped
        // quote and opening it again. The backslash is doubled for C++.
        QCOMPARE(fixture.exec(u"ls -A '%1/it'\\''s here'"_s.arg(folder)), u"notes.txt"_s);

        // In a dry run nothing is written or recorded.
        guest->state().setShadowMode(true);
        const ToolResultPayload simulated =
            fixture.run(u"linux_fs_write"_s, {{u"path"_s, textArg(path)}, {u"content"_s, textArg(u"never"_s)}});
        guest->state().setShadowMode(false);
        QVERIFY(simulated.content.startsWith(u"Simulated (shadow mode)"_s));
        QCOMPARE(fixture.run(u"linux_fs_read"_s, {{u"path"_s, textArg(path)}}).content, u"second"_s);
        // Still the two edits from before, so neither the failed nor the simulated write was
        // recorded for this path.
        QCOMPARE(fixture.store->history(path, 10).size(), 2);
        fixture.exec(u"rm -rf '%1'"_s.arg(folder));
    }

    // Sends a file from the guest to the shared folder and back under another name, checking the
    // content on each side, and then tries a destination outside the folder.
    void sharedFolderCopiesStayInsideIt()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxAppFixture fixture(*guest);
        const QString name = linuxUnique(u"copy-"_s) + u".txt"_s;
        const QString source = u"/tmp/"_s + name;
        fixture.exec(u"printf shared > "_s + source);
        QCOMPARE(fixture.run(u"linux_fs_download"_s, {{u"source"_s, textArg(source)}, {u"destination"_s, textArg(name)}}).content,
                 u"Downloaded to shared folder as "_s + name);
        // Opened directly on the host, so this checks the file itself and not what a tool says
        // about it.
        QFile copied(QDir(guest->sharedFolder()).filePath(name));
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QCOMPARE(copied.readAll(), QByteArray("shared"));
        // The folder in this path is new, so the copy has to create it first.
        const QString back = u"/tmp/"_s + linuxUnique(u"back-"_s) + u"/copy.txt"_s;
        QCOMPARE(fixture.run(u"linux_fs_upload"_s, {{u"source"_s, textArg(name)}, {u"destination"_s, textArg(back)}}).content,
                 u"Copied "_s + name + u" -> "_s + back);
        QCOMPARE(fixture.exec(u"cat "_s + back), u"shared"_s);
        // The destination climbs out of the shared folder with its parent steps and must be
        // refused.
        const ToolResultPayload escape =
            fixture.run(u"linux_fs_download"_s, {{u"source"_s, textArg(source)}, {u"destination"_s, textArg(u"../../root/x"_s)}});
        QVERIFY(escape.isError);
        QFile::remove(copied.fileName());
    }

    // Runs one web server inside the guest and one on the host. The tool must reach the first,
    // while the host's text must not arrive by any of the ways tried.
    void curlFetchesTheGuestsOwnServerButNeverTheHost()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxAppFixture fixture(*guest);
        FakeHttpServer host;
        // Every request gets this text, so finding it in an answer would prove that the host was
        // reached.
        host.setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::text(200, "host secret"); });

        const QString site = u"/tmp/"_s + linuxUnique(u"site-"_s);
        fixture.exec(u"mkdir -p %1 && printf 'hello from the guest' > %1/page.txt"_s.arg(site));
        // With exec the shell becomes the server, so the reported process can be ended directly.
        // It listens on the guest's loopback only.
        const ToolResultPayload server = fixture.run(
            u"linux_exec_background"_s,
            {{u"command"_s, textArg(u"cd %1 && exec python3 -m http.server 8765 --bind 127.0.0.1"_s.arg(site))}});
        QVERIFY2(!server.isError, qPrintable(server.content));
        const QString pid = server.content.split(u'\n').first().section(u' ', -1);
        // The shell opens a TCP connection in a subshell and retries until one succeeds. Without
        // this wait the first request could come before the server listens.
        fixture.exec(u"until (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null; do sleep 0.05; done"_s);

        const ToolResultPayload page =
            fixture.run(u"linux_net_curl"_s, {{u"url"_s, textArg(u"http://127.0.0.1:8765/page.txt"_s)}});
        QVERIFY2(!page.isError, qPrintable(page.content));
        QCOMPARE(page.content, u"hello from the guest"_s);

        const QString hostURL = u"http://10.0.2.2:%1/"_s.arg(host.port());
        const ToolResultPayload refused = fixture.run(u"linux_net_curl"_s, {{u"url"_s, textArg(hostURL)}});
        QVERIFY(refused.isError);
        QVERIFY2(refused.content.startsWith(u"Error: Refused to request "_s), qPrintable(refused.content));
        // Nor does the guest get there by itself, through the proxy or around it.
        const QString direct = fixture.exec(u"curl -sS --max-time 3 '%1' || curl -sS --noproxy '*' --max-time 3 '%1'"_s.arg(hostURL));
        QVERIFY2(!direct.contains(u"host secret"_s), qPrintable(direct));
        // Otherwise the server would go on holding its port in the shared guest and a later run
        // could not bind to it.
        fixture.run(u"linux_kill"_s, {{u"pid"_s, ToolValue::number(pid.toDouble())}});
        fixture.exec(u"rm -rf "_s + site);
    }

    void statusAndProcessesDescribeTheRunningGuest()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxAppFixture fixture(*guest);
        const ToolResultPayload status = fixture.run(u"linux_status"_s);
        QVERIFY2(status.content.startsWith(u"VM: Running\nUptime: "_s), qPrintable(status.content));
        QVERIFY(status.content.contains(u"\nMemory: "_s) && status.content.contains(u"\nDisk: "_s));
        QVERIFY(status.content.endsWith(u"\nShared: /mnt/shared (mapped to Tovimble downloads/)"_s));
        bool counted = false;
        // Takes the text behind the label up to the end of that line and converts it. A missing
        // label leaves nothing to convert, so the check fails for that as well as for text that is
        // no number.
        status.content.section(u"\nProcesses: "_s, 1).section(u'\n', 0, 0).toInt(&counted);
        QVERIFY(counted);
        // The process list has to begin with its header line, whose first column is USER.
        QVERIFY(fixture.run(u"linux_ps"_s).content.startsWith(u"USER"_s));
        // Booting a running guest must be answered with a plain message and not with a second
        // start.
        const ToolResultPayload boot = fixture.run(u"linux_boot"_s);
        QCOMPARE(boot.content, u"Already running."_s);
    }
};

TOVIMBLE_TEST(LinuxAppGuestTest)
#include "LinuxAppGuestTest.moc"
