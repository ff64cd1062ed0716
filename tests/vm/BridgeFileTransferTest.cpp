/*
 * Runs file transfers through the Linux bridge and checks the result from both sides: guest state
 * is read back with shell commands, host state straight from the shared folder. Most tests take a
 * guest, prepare paths with exec, make the transfer under test, then look for stray temporary
 * files. Two tests need no guest and drive SharedFolder alone over a temporary folder. Failure is
 * part of the contract here: refused, killed or misdirected transfers must raise LinuxBridgeError
 * or return an empty path, and must leave old content, planted link targets and folders as they
 * were. The workspace test also attaches a branch tracker to the bridge and detaches it at the
 * end.
 */
#include "AwaitTask.h"
#include "FakeBranchTracker.h"
#include "FullFileSystem.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "vm/bridge/SharedFolder.h"
#include "vm/guest/GuestDiskGuard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

// Reading, writing, appending, uploading and downloading guest files.
class BridgeFileTransferTest : public QObject {
    Q_OBJECT

private:
    // Matches transfer files by their name pattern. Hidden is needed because the names begin with
    // a dot, which a plain listing omits; System adds entries such as FIFOs, so a leftover that is
    // not a regular file shows up too.
    static QStringList transferLeftovers(const QString& folder)
    {
        // An empty list means nothing was left. Callers compare the whole list, so a failure
        // prints the names found.
        return QDir(folder).entryList({QStringLiteral(".transfer_*")}, QDir::Files | QDir::Hidden | QDir::System);
    }

private slots:
    // A copy taken out of the guest's folder keeps the floor of the disk it
    // is written to, as the guest's own writes do: one larger than the room
    // above the floor is refused, not written until that disk is full.
    void aCopyOutKeepsItsDisksFloor()
    {
        // The small disk becomes the copy's destination, while the source files stay in a folder
        // made before TMPDIR changes. The 40 MiB file must be refused and the 1 MiB file accepted
        // on the same disk.
        FullFileSystem disk(48 * 1024);
        if (!disk.isTmpfs())
            QSKIP("cannot mount a small disk (needs root)");
        QTemporaryDir folder;
        // The QFile closes when the lambda returns, which flushes its buffer, so the copy later
        // sees the file at its full size.
        const auto writeFile = [&folder](const QString& name, qint64 bytes) {
            QFile file(folder.filePath(name));
            return file.open(QIODevice::WriteOnly) && file.write(QByteArray(bytes, 'g')) == bytes;
        };
        QVERIFY(writeFile(QStringLiteral("large.bin"), 40 << 20) && writeFile(QStringLiteral("small.bin"), 1 << 20));
        const QByteArray tmp = qgetenv("TMPDIR");
        // Copies are created in the temporary folder, which Qt looks up through TMPDIR, so this
        // one variable moves them onto the small disk.
        qputenv("TMPDIR", QFile::encodeName(disk.path()));
        // Runs however the method ends, as a failing check returns early. A null value means
        // TMPDIR was not set before, and then it is removed again rather than set to an empty
        // string. Declared after the disk and the folder, the guard runs before either is
        // destroyed.
        const auto restoreTmp = qScopeGuard([&] { tmp.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", tmp); });
        const SharedFolder shared(folder.path());
        QString error;
        // An empty path is how copyOutRegularFile reports failure; the reason arrives in error.
        QCOMPARE(shared.copyOutRegularFile(QStringLiteral("large.bin"), QStringLiteral("large.bin"), &error), QString());
        QVERIFY2(error.contains(QStringLiteral("this computer's disk at %1 has too little room for it").arg(disk.path())),
                 qPrintable(error));
        // The refused copy must not have eaten into the floor, nor left a partial file, hidden or
        // not, on the disk.
        QVERIFY(GuestDiskGuard::freeBytes(disk.path()) >= GuestDiskGuard::floorBytes(disk.path()));
        QCOMPARE(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        // The same disk still takes a file that fits, which shows that the refusal came from the
        // size and not from the disk as such.
        const QString copy = shared.copyOutRegularFile(QStringLiteral("small.bin"), QStringLiteral("small.bin"), &error);
        QVERIFY2(!copy.isEmpty(), qPrintable(error));
        QCOMPARE(QFileInfo(copy).size(), qint64(1 << 20));
    }

    // Qt Test runs the method of the same name without the _data suffix once for each row added
    // here.
    void textRoundTripsExactly_data()
    {
        QTest::addColumn<QString>("content");
        QTest::newRow("empty") << QString();
        QTest::newRow("small") << QStringLiteral("hello");
        QTest::newRow("blanks and line ends kept") << QStringLiteral("  \n\nindented\r\nlast line  \n\n");
        QTest::newRow("unicode") << QStringLiteral("gr\u00FC\u00DFe \u2603 \U0001F600\n");
        // Text that a shell would expand or strip if it ever met it unquoted; each character has
        // to come back literally.
        QTest::newRow("quotes and markers") << QStringLiteral("it's \"$HOME\" `id` <<EXIT:0>> \\n\n");
        // This row and the next lie on either side of 32768 characters. Both are plain ASCII, so
        // characters and bytes are the same number.
        QTest::newRow("inline limit") << QString(32768, QLatin1Char('a'));
        QTest::newRow("one past the limit") << QString(32769, QLatin1Char('b'));
        // 13 bytes a line times 16000 lines gives 208000 bytes, far past the limit rows above.
        QTest::newRow("200 KB of lines") << QString(QStringLiteral("line of text\n")).repeated(16000);
    }
    void textRoundTripsExactly()
    {
        QFETCH(QString, content);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // The path is relative and its folders are not made beforehand: writeFile has to resolve
        // it below /root and create what is missing. The read then uses the absolute path, so both
        // forms must reach the same file.
        awaitTask(bridge.writeFile(QStringLiteral("transfer/deep/file.txt"), content));
        QCOMPARE(awaitTask(bridge.readFile(QStringLiteral("/root/transfer/deep/file.txt"))), content);
        // The guest counts UTF-8 bytes, not QString units. The unicode row has 11 units but 17
        // bytes: two letters of 2 bytes, the snowman of 3, the emoji of 4 and six of 1.
        const qint64 size = content.toUtf8().size();
        // Asks the guest for the size as well, since an error made alike in writing and reading
        // would cancel out in the comparison above. The output of exec is compared without the
        // line end that stat prints.
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("stat -c %s /root/transfer/deep/file.txt"), 5)).output, QString::number(size));
        QCOMPARE(transferLeftovers(guest->sharedFolder()), QStringList());
    }

    void appendsAddToTheEnd()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        awaitTask(bridge.writeFile(QStringLiteral("append.txt"), QStringLiteral("one\n")));
        awaitTask(bridge.appendFile(QStringLiteral("append.txt"), QStringLiteral("two\n")));
        // Appending nothing must succeed and change nothing. The final content is 8 characters
        // from the two short lines plus 40000 from the large append, 40008 in all.
        awaitTask(bridge.appendFile(QStringLiteral("append.txt"), QString()));
        const QString large(40000, QLatin1Char('z'));
        awaitTask(bridge.appendFile(QStringLiteral("append.txt"), large));
        QCOMPARE(awaitTask(bridge.readFile(QStringLiteral("append.txt"))), QStringLiteral("one\ntwo\n") + large);

        // Unlike writeFile, appendFile does not create missing folders. If the call does not
        // throw, QFAIL ends the test.
        try {
            awaitTask(bridge.appendFile(QStringLiteral("/root/no/such/folder/a.txt"), QStringLiteral("x")));
            QFAIL("appended below a missing folder");
        } catch (const LinuxBridgeError& error) {
            QVERIFY2(error.description().contains(QLatin1String("No such file or directory")), error.what());
        }
        QCOMPARE(transferLeftovers(guest->sharedFolder()), QStringList());
    }

    // A write whose target is a folder fails and leaves nothing behind: no
    // transfer file inside the folder, none in the shared folder.
    void aWriteOntoAFolderFailsAndLeavesNothing()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // Removing the folder first gives an empty target even if the path already exists, so the
        // count of 0 below is meaningful.
        awaitTask(bridge.exec(QStringLiteral("rm -rf /root/target-folder && mkdir /root/target-folder"), 5));
        try {
            awaitTask(bridge.writeFile(QStringLiteral("/root/target-folder"), QStringLiteral("text")));
            QFAIL("wrote onto a folder");
        } catch (const LinuxBridgeError& error) {
            QVERIFY2(error.description().startsWith(QLatin1String("Write failed: ")), error.what());
            QVERIFY2(error.description().contains(QLatin1String("directory")), error.what());
        }
        // ls -A lists dot names too, so a hidden temporary file moved into the folder would be
        // counted.
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("ls -A /root/target-folder | wc -l"), 5)).output, QStringLiteral("0"));
        QCOMPARE(transferLeftovers(guest->sharedFolder()), QStringList());
    }

    // A write whose guest-side copy is killed halfway leaves the file as it
    // was, never cut short: the app's kill takes the guest's writes with it.
    void aKilledWriteLeavesTheOldContent()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // The old file is 3 bytes with mode 640, which the final check looks for. Both flag files
        // are cleared first: a stale stop flag would end the watcher before it killed anything,
        // and a stale done flag would end the wait too early.
        awaitTask(bridge.exec(QStringLiteral("mkdir -p /root/killed && printf old > /root/killed/file && chmod 640 /root/killed/file "
                                             "&& rm -f /root/killed.stop /root/killed.done"),
                              5));
        // Kills the bridge's copy out of the shared folder once it runs.
        awaitTask(bridge.exec(QStringLiteral("setsid sh -c 'until [ -e /root/killed.stop ]; do "
                                             "pkill -9 -f \"^/usr/lib/tovimble/bin/(cp|dd) .*/mnt/shared/[.]transfer_\" && break; done; "
                                             "touch /root/killed.done' </dev/null >/dev/null 2>&1 &"),
                              5));
        // Ends the watcher's loop on any way out of the method, even if no copy ever matched its
        // pattern. The pattern is anchored to the path of the copy program, so the watcher's own
        // shell, whose command line starts with sh, does not match it.
        const auto stop = qScopeGuard([&bridge] { awaitTask(bridge.exec(QStringLiteral("touch /root/killed.stop"), 5)); });
        // 64 MiB, so that the copy runs long enough for the polling watcher to catch it.
        const QString content(64 << 20, QLatin1Char('n'));
        // An error is allowed but not demanded, as the kill may not stop the write from
        // completing. What counts is the state of the file afterwards.
        try {
            awaitTask(bridge.writeFile(QStringLiteral("/root/killed/file"), content), 60000);
        } catch (const LinuxBridgeError&) {
        }
        // Waits for the watcher to finish before the file is inspected, so that the check does not
        // run while a kill may still come.
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("until [ -e /root/killed.done ]; do sleep 0.1; done; echo killed"), 10)).output,
                 QStringLiteral("killed"));
        const GuestCommandResult after = awaitTask(bridge.exec(QStringLiteral("stat -c '%a %s' /root/killed/file"), 5));
        // Just two sizes are acceptable: 3, the old content, or 67108864, the complete new one. A
        // size in between would be a file cut short. The mode has to be 640 either way.
        QVERIFY2(after.output == QStringLiteral("640 3") || after.output == QStringLiteral("640 %1").arg(content.size()), qPrintable(after.output));
        QCOMPARE(transferLeftovers(guest->sharedFolder()), QStringList());
    }

    // A file written again keeps its mode and its owner: it is renamed
    // over, not written into.
    void aWriteKeepsTheFilesModeAndOwner()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // Mode 604 and owner 65534 are unlikely for a file newly made by root, so a replacement
        // that forgot to copy them would show.
        awaitTask(bridge.exec(QStringLiteral("mkdir -p /root/owned && printf old > /root/owned/file "
                                             "&& chmod 604 /root/owned/file && chown 65534:65534 /root/owned/file"),
                              5));
        awaitTask(bridge.writeFile(QStringLiteral("/root/owned/file"), QStringLiteral("new text")));
        // The 8 is the length of the new text, which proves that the write took place and not just
        // that the old file survived.
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("stat -c '%a %u:%g %s' /root/owned/file"), 5)).output,
                 QStringLiteral("604 65534:65534 8"));
    }

    // A device or other special file is written into, as before, never
    // swapped for a regular file.
    void aWriteIntoADeviceKeepsTheDevice()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // The guest's shell is root, so the device can always be made.
        const GuestCommandResult made = awaitTask(bridge.exec(QStringLiteral("rm -f /root/null && mknod -m 666 /root/null c 1 3"), 5));
        // Without this check, a failed mknod would let the write create a regular file, and the
        // type check below would blame the bridge.
        QVERIFY2(made.exitCode == 0, qPrintable(made.output));
        // Empty content is the one text that matches what a null device gives back. The bridge
        // compares what the target holds with what was sent, so other text would fail here.
        awaitTask(bridge.writeFile(QStringLiteral("/root/null"), QString()));
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("stat -c %F /root/null"), 5)).output, QStringLiteral("character special file"));
    }

    // Writes killed before their rename, whole script and copy at once,
    // leave no pile of temporary files: a time-out's TERM leaves none (nor
    // the name an upload kept beside the file claimed), a KILL (the app's
    // end takes the guest) at most one beside the target, which the next
    // write there takes.
    void killedWritesLeaveNoPileOfTemporaryFiles_data()
    {
        QTest::addColumn<QString>("signal");
        QTest::addColumn<bool>("keepingBoth");
        // An upper bound, not an exact count: a SIGKILL gives no chance to clean up, so one
        // temporary file may stay, while after SIGTERM none may.
        QTest::addColumn<int>("mostLeft");
        QTest::newRow("ended as a time-out ends it") << QStringLiteral("SIGTERM") << false << 0;
        QTest::newRow("killed with the guest") << QStringLiteral("SIGKILL") << false << 1;
        QTest::newRow("an upload kept beside, ended as a time-out ends it") << QStringLiteral("SIGTERM") << true << 0;
    }
    void killedWritesLeaveNoPileOfTemporaryFiles()
    {
        QFETCH(QString, signal);
        QFETCH(bool, keepingBoth);
        QFETCH(int, mostLeft);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // Once a temporary file is in the folder, signals the process group
        // of the bridge's copy into it: no fork between the look and the kill.
        awaitTask(bridge.writeFile(QStringLiteral("/root/leftover-watch.py"), QStringLiteral(R"(import os, signal, sys, time
folder = '/root/leftover'
end = time.monotonic() + 60
while time.monotonic() < end:
    if not any(name.startswith('.tovimble-write') for name in os.listdir(folder)):
        continue
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open('/proc/%s/cmdline' % pid, 'rb') as f:
                args = f.read().split(b'\0')
            if args[0].startswith(b'/usr/lib/tovimble/bin/') and any(a.startswith(b'of=/root/leftover/') for a in args):
                os.killpg(os.getpgid(int(pid)), getattr(signal, sys.argv[1]))
                open(folder + '.done', 'w').close()
                raise SystemExit
        except (OSError, ProcessLookupError):
            pass
)")));
        // The folder must exist before the watcher starts, because the script lists it outside its
        // try block and would stop with an error if it were missing. The existing file makes the
        // keep-both row choose another name for its upload.
        awaitTask(bridge.exec(QStringLiteral("rm -rf /root/leftover /root/leftover.done && mkdir /root/leftover && printf old > /root/leftover/file"), 5));
        const auto cleanUp = qScopeGuard([&bridge] { awaitTask(bridge.exec(QStringLiteral("rm -rf /root/leftover /root/leftover.done /root/leftover-watch.py"), 5)); });
        const QString content(64 << 20, QLatin1Char('k'));
        QTemporaryDir host;
        const QString upload = QDir(host.path()).filePath(QStringLiteral("file"));
        QFile uploaded(upload);
        // The content is ASCII, so its Latin-1 form has as many bytes as the string has characters
        // and the sizes can be compared directly.
        QVERIFY(uploaded.open(QIODevice::WriteOnly) && uploaded.write(content.toLatin1()) == content.size());
        uploaded.close();
        // Two killed writes in a row are what tells one leftover from a pile: if each kill left
        // its own temporary file, the second round would bring the count to 2, above the 1 allowed
        // for SIGKILL.
        for (int kill = 0; kill < 2; ++kill) {
            // setsid puts the watcher in a session of its own, so its signal to the copy's process
            // group does not hit itself. With its streams redirected and the job in the
            // background, exec can return while it keeps watching. The signal name is passed as an
            // argument and reaches the script through $1.
            awaitTask(bridge.exec(QStringLiteral("setsid python3 /root/leftover-watch.py \"$1\" </dev/null >/dev/null 2>&1 &"), {signal}, 5));
            // Here the error is required, unlike in aKilledWriteLeavesTheOldContent, because the
            // signal goes to the whole process group and not just to the copying program.
            if (keepingBoth)
                QVERIFY_THROWS_EXCEPTION(LinuxBridgeError,
                                         awaitTask(bridge.uploadFileKeepingBoth(upload, QStringLiteral("/root/leftover"), QStringLiteral("file")), 60000));
            else
                QVERIFY_THROWS_EXCEPTION(LinuxBridgeError, awaitTask(bridge.writeFile(QStringLiteral("/root/leftover/file"), content), 60000));
            // The watcher creates the flag after sending its signal. Removing it here makes the
            // second round wait for its own kill instead of seeing the flag of the first.
            QCOMPARE(awaitTask(bridge.exec(QStringLiteral("until [ -e /root/leftover.done ]; do sleep 0.1; done; rm /root/leftover.done; echo killed"), 10)).output,
                     QStringLiteral("killed"));
        }
        // With no match, grep -c prints 0 but exits with status 1, so the test reads the output
        // and ignores the exit code.
        const GuestCommandResult left = awaitTask(bridge.exec(QStringLiteral("ls -A /root/leftover | grep -c '^[.]tovimble-write'"), 5));
        QVERIFY2(left.output.toInt() <= mostLeft, qPrintable(left.output));
        // An undisturbed write has to clear up what the kills left. The listing must then show the
        // single name file, followed by its content: no temporary file, and no second name claimed
        // by the keep-both upload.
        awaitTask(bridge.writeFile(QStringLiteral("/root/leftover/file"), QStringLiteral("new")));
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("ls -A /root/leftover; cat /root/leftover/file"), 5)).output,
                 QStringLiteral("file\nnew"));
    }

    // A device that keeps nothing written into it, or gives without end,
    // is read back only as far as what was sent: the write fails on what
    // the copy holds, soon, and fills nothing with an endless copy.
    void aDeviceWithoutEndIsReadBackOnlyAsFarAsWasSent_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("upload");
        QTest::newRow("written into /dev/zero") << QStringLiteral("/dev/zero") << false;
        QTest::newRow("written into /dev/urandom") << QStringLiteral("/dev/urandom") << false;
        // The error must name the path the caller gave, here the link and not the device behind
        // it, as the check on the message uses target unchanged.
        QTest::newRow("written through a link to /dev/zero") << QStringLiteral("/root/zero-link") << false;
        QTest::newRow("uploaded into /dev/zero") << QStringLiteral("/dev/zero") << true;
    }
    void aDeviceWithoutEndIsReadBackOnlyAsFarAsWasSent()
    {
        QFETCH(QString, target);
        QFETCH(bool, upload);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // Made for every row, though just one uses it, to keep the rows free of their own setup.
        awaitTask(bridge.exec(QStringLiteral("ln -sfn /dev/zero /root/zero-link"), 5));
        QTemporaryDir host;
        const QString source = QDir(host.path()).filePath(QStringLiteral("sent.txt"));
        QFile file(source);
        // Four bytes are sent, so four are enough to compare. /dev/zero gives four zero bytes,
        // which differ from the text; /dev/urandom would match by chance once in 4294967296 tries.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("sent") == 4);
        file.close();
        try {
            if (upload)
                awaitTask(bridge.uploadFile(source, target));
            else
                awaitTask(bridge.writeFile(target, QStringLiteral("sent")));
            // Reached if the write reports success, that is, if the read-back was skipped or its
            // result ignored.
            QFAIL("a device that keeps nothing passed for written");
        } catch (const LinuxBridgeError& error) {
            QVERIFY2(error.description().contains(QStringLiteral("the guest's copy of %1 does not hold").arg(target)), error.what());
        }
        QCOMPARE(transferLeftovers(guest->sharedFolder()), QStringList());
        awaitTask(bridge.exec(QStringLiteral("rm -f /root/zero-link"), 5));
    }

    // A file of the kernel's takes no new name beside it: it is written
    // into, as a device is (the same value back, so the guest is unchanged).
    void aKernelSettingIsWrittenInPlace()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        const QString setting = QStringLiteral("/proc/sys/vm/swappiness");
        const QString value = awaitTask(bridge.readFile(setting));
        // Files under /proc/sys report a size of 0 although they have content, so a read that
        // trusted the reported size would return nothing. An empty value would also make the
        // comparison after the write meaningless.
        QVERIFY2(!value.isEmpty(), qPrintable(setting));
        awaitTask(bridge.writeFile(setting, value));
        QCOMPARE(awaitTask(bridge.readFile(setting)), value);
    }

    void missingFilesAreNotFound()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        try {
            awaitTask(guest->bridge().readFile(QStringLiteral("nope/missing.txt")));
            QFAIL("read a missing file");
        } catch (const LinuxBridgeError& error) {
            // The relative path is reported in its resolved form, below /root.
            QCOMPARE(error.description(), QStringLiteral("File not found: /root/nope/missing.txt"));
        }
        // A path of blanks alone names no file and is refused, though a blank at the end of a real
        // name is kept, as namesKeepTheirBlanks shows.
        QVERIFY_THROWS_EXCEPTION(LinuxBridgeError, awaitTask(guest->bridge().readFile(QStringLiteral("  "))));
    }

    void binaryFilesRoundTripThroughUploadAndDownload()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // 307200 bytes, left uninitialized because the loop sets each one to a random value from 0
        // to 255.
        QByteArray bytes(300 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char(QRandomGenerator::global()->bounded(256));
        // Guarantees a NUL in every run, at the very start: code that treated the data as a C
        // string would see it as empty, and the text read at the end has a sure reason to refuse
        // it.
        bytes[0] = '\0';
        QTemporaryDir host;
        // The quote and the blank in the name would break any shell command into which the path
        // was put without proper quoting.
        const QString source = QDir(host.path()).filePath(QStringLiteral("it's binary.bin"));
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();

        awaitTask(bridge.uploadFile(source, QStringLiteral("/root/uploads/it's binary.bin")));
        const QString copy = awaitTask(bridge.downloadFile(QStringLiteral("/root/uploads/it's binary.bin")));
        // A private copy outside the shared folder: nothing the guest can
        // still swap for a link.
        QVERIFY2(!copy.startsWith(guest->sharedFolder()), qPrintable(copy));
        // The copy has a name of its own that ends in an underscore and the guest's file name, so
        // the original name stays recognisable.
        QVERIFY(copy.endsWith(QStringLiteral("_it's binary.bin")));
        struct stat status {};
        // lstat does not follow links, so the type and the mode are those of the copy itself. With
        // stat, a link to a regular file would pass.
        QCOMPARE(::lstat(QFile::encodeName(copy).constData(), &status), 0);
        QVERIFY(S_ISREG(status.st_mode));
        // Just the owner may read or write the copy, which lies outside the guest's shared folder.
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
        QFile downloaded(copy);
        QVERIFY(downloaded.open(QIODevice::ReadOnly));
        QCOMPARE(downloaded.readAll(), bytes);
        // The downloaded copy stays on the host until someone deletes it, so the test removes it
        // itself.
        QFile::remove(copy);
        QCOMPARE(transferLeftovers(guest->sharedFolder()), QStringList());
        // The upload passed through the share must not remain there under its plain name either,
        // which the search for transfer files would miss.
        QVERIFY(!QFile::exists(QDir(guest->sharedFolder()).filePath(QStringLiteral("it's binary.bin"))));

        // Binary content is no text.
        QVERIFY_THROWS_EXCEPTION(LinuxBridgeError, awaitTask(bridge.readFile(QStringLiteral("/root/uploads/it's binary.bin"))));
    }

    // Files the guest plants in the shared folder never lead the host to
    // its own files.
    void plantedLinksAreNeverFollowed()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        QTemporaryDir hostSecrets;
        // A host path, stored in the link as plain text by the guest. Followed on the host, it
        // would lead to this very file.
        const QString secret = QDir(hostSecrets.path()).filePath(QStringLiteral("secret"));
        QFile file(secret);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("host secret");
        file.close();

        // The guest links names in the share to the host's file.
        awaitTask(guest->bridge().exec(QStringLiteral("ln -sf '%1' /mnt/shared/planted && mkfifo /mnt/shared/fifo").arg(secret), 5));
        // Works on the host's side of the same folder without the bridge, so the refusals tested
        // are those of SharedFolder itself.
        const SharedFolder shared(guest->sharedFolder());
        QByteArray bytes;
        QString error;
        QVERIFY(!shared.readRegularFile(QStringLiteral("planted"), &bytes, &error));
        QVERIFY(bytes.isEmpty());
        // An ordinary blocking open of a FIFO for reading waits until a writer appears. The
        // refusal therefore also has to come without hanging.
        QVERIFY(!shared.readRegularFile(QStringLiteral("fifo"), &bytes, &error));
        QCOMPARE(shared.copyOutRegularFile(QStringLiteral("planted"), QStringLiteral("x"), &error), QString());
        QCOMPARE(shared.copyOutRegularFile(QStringLiteral("fifo"), QStringLiteral("x"), &error), QString());
        QVERIFY(!shared.isRegularFile(QStringLiteral("planted")));
        // Creating a file under the link's name must fail; opening the name for writing and
        // following it would overwrite the host's file.
        QVERIFY(!shared.createFile(QStringLiteral("planted"), "overwritten", &error));
        // A name that climbs out of the folder is refused for reading and for creating, and the
        // check below confirms that nothing appeared one level up.
        QVERIFY(!shared.readRegularFile(QStringLiteral("../escape"), &bytes, &error));
        QVERIFY(!shared.createFile(QStringLiteral("../escape"), "x", &error));
        QVERIFY(!QFile::exists(QDir(guest->sharedFolder()).filePath(QStringLiteral("../escape"))));
        // Read again after all the attempts, to prove that none of them changed the file even
        // where the call reported failure.
        QFile check(secret);
        QVERIFY(check.open(QIODevice::ReadOnly));
        QCOMPARE(check.readAll(), QByteArray("host secret"));
        // Removes the link and not what it points to, which is why the secret must still exist
        // afterwards.
        shared.remove(QStringLiteral("planted"));
        shared.remove(QStringLiteral("fifo"));
        QVERIFY(QFile::exists(secret));
    }

    // The host counts what it copies out of the share: a file the guest
    // grew past the limit after its own check is never handed out.
    void theHostCopyStopsAtTheLimit()
    {
        QTemporaryDir folder;
        const SharedFolder shared(folder.path());
        QString error;
        // 5000 bytes, tried against two limits: 4999 is refused and 5000 accepted, so a file
        // exactly as large as the limit is allowed.
        QVERIFY(shared.createFile(QStringLiteral("grown"), QByteArray(5000, 'g'), &error));
        QCOMPARE(shared.copyOutRegularFile(QStringLiteral("grown"), QStringLiteral("x"), &error, 4999), QString());
        QVERIFY2(error.contains(QLatin1String("grew past the limit of 4999 bytes")), qPrintable(error));
        // The refused copy must also have removed its partial file from the temporary folder. The
        // pattern ends in the name requested for the copy.
        QCOMPARE(QDir::temp().entryList({QStringLiteral("tovimble-download-*_x")}), QStringList());
        const QString copy = shared.copyOutRegularFile(QStringLiteral("grown"), QStringLiteral("x"), &error, 5000);
        QVERIFY(!copy.isEmpty());
        QCOMPARE(QFileInfo(copy).size(), 5000);
        QFile::remove(copy);
    }

    // Only regular files within the limit are copied, checked in the guest
    // before a byte moves; no transfer file is left behind.
    void readsTakeOnlyRegularFilesWithinTheLimit_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        // The setup command true does nothing and succeeds, for targets that already exist in the
        // guest.
        QTest::newRow("endless device") << "true" << "/dev/zero" << "Cannot read /dev/zero: it is not a regular file";
        QTest::newRow("fifo") << "rm -f /root/fifo; mkfifo /root/fifo" << "fifo" << "Cannot read /root/fifo: it is not a regular file";
        QTest::newRow("folder") << "true" << "/root" << "Cannot read /root: it is not a regular file";
        // 40 times 1024 cubed is 42949672960 bytes. The file is sparse, so truncate sets that size
        // without filling the guest's disk; just the size check can refuse it in reasonable time.
        QTest::newRow("40 GB sparse file") << "truncate -s 40G /root/sparse" << "sparse"
                                           << "Cannot read /root/sparse: it holds 42949672960 bytes, more than the limit of "
                                              "33554432 bytes (32 MiB)";
        // 32 times 1024 squared is 33554432, so this file is over by a single byte.
        // aFileAtTheLimitIsRead covers the size just below it.
        QTest::newRow("one byte over") << "truncate -s 33554433 /root/over" << "over"
                                       << "Cannot read /root/over: it holds 33554433 bytes, more than the limit of "
                                          "33554432 bytes (32 MiB)";
    }
    void readsTakeOnlyRegularFilesWithinTheLimit()
    {
        QFETCH(QString, setUp);
        QFETCH(QString, path);
        QFETCH(QString, error);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // Checked so that a failed setup is reported as such and not as a wrong error message from
        // the read.
        QCOMPARE(awaitTask(bridge.exec(setUp, 10)).exitCode, 0);
        try {
            awaitTask(bridge.readFile(path));
            QFAIL("read what cannot be read");
        } catch (const LinuxBridgeError& thrown) {
            QCOMPARE(thrown.description(), error);
        }
        // Downloads have to refuse an endless device as well, not just text reads.
        QVERIFY_THROWS_EXCEPTION(LinuxBridgeError, awaitTask(bridge.downloadFile(QStringLiteral("/dev/zero"))));
        QCOMPARE(transferLeftovers(guest->sharedFolder()), QStringList());
        // With -f, rm does not complain about the files that this row never made.
        awaitTask(bridge.exec(QStringLiteral("rm -f /root/fifo /root/sparse /root/over"), 5));
    }

    void aFileAtTheLimitIsRead()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // The zero bytes are turned into the letter x because a text read refuses binary content.
        // The doubled backslash is for C++; tr receives a single one. With ASCII alone, the size
        // of the string read equals the number of bytes.
        awaitTask(bridge.exec(QStringLiteral("head -c 33554432 /dev/zero | tr '\\0' x > /root/limit"), 20));
        // 32 MiB through the console: minutes on a loaded machine.
        QCOMPARE(awaitTask(bridge.readFile(QStringLiteral("limit")), 600000).size(), 33554432);
        awaitTask(bridge.exec(QStringLiteral("rm -f /root/limit"), 5));
        QCOMPARE(transferLeftovers(guest->sharedFolder()), QStringList());
    }

    // A name ending in a blank is another file.
    void namesKeepTheirBlanks()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        awaitTask(bridge.writeFile(QStringLiteral("/root/notes.txt"), QStringLiteral("plain")));
        // Trimming the path anywhere would make this write land on the first file and replace its
        // content, which the two reads would reveal.
        awaitTask(bridge.writeFile(QStringLiteral("/root/notes.txt "), QStringLiteral("with a blank")));
        QCOMPARE(awaitTask(bridge.readFile(QStringLiteral("/root/notes.txt "))), QStringLiteral("with a blank"));
        QCOMPARE(awaitTask(bridge.readFile(QStringLiteral("/root/notes.txt"))), QStringLiteral("plain"));
        // Deleting has to respect the blank as well: the file without it must still be readable
        // afterwards.
        awaitTask(bridge.deleteItem(QStringLiteral("/root/notes.txt ")));
        QCOMPARE(awaitTask(bridge.readFile(QStringLiteral("/root/notes.txt"))), QStringLiteral("plain"));
        awaitTask(bridge.deleteItem(QStringLiteral("/root/notes.txt")));
    }

    void workspaceWritesGoToBranchCopies()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        FakeBranchTracker tracker;
        bridge.setBranchTracker(&tracker);
        // Commands run through exec see the real workspace, not the branch. The test uses that to
        // plant originals here and to check later that they are untouched.
        awaitTask(bridge.exec(QStringLiteral("mkdir -p /mnt/workspace && printf 'original' > /mnt/workspace/a.txt"), 5));

        awaitTask(bridge.writeFile(QStringLiteral("/mnt/workspace/a.txt"), QStringLiteral("changed")));
        // The two views must differ now: the shell still finds the original, while readFile
        // returns the branch's version.
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("cat /mnt/workspace/a.txt"), 5)).output, QStringLiteral("original"));
        QCOMPARE(awaitTask(bridge.readFile(QStringLiteral("/mnt/workspace/a.txt"))), QStringLiteral("changed"));
        // The tracker keeps both sides of the change under the workspace path, the content before
        // it and the content after.
        QCOMPARE(tracker.records.value(QStringLiteral("/mnt/workspace/a.txt")).contentBefore, std::optional<QString>(QStringLiteral("original")));
        QCOMPARE(tracker.records.value(QStringLiteral("/mnt/workspace/a.txt")).contentAfter, std::optional<QString>(QStringLiteral("changed")));

        // Folded before the prefix test: this path is outside the workspace.
        awaitTask(bridge.writeFile(QStringLiteral("/mnt/workspace/../outside.txt"), QStringLiteral("plain")));
        // The path folds to /mnt/outside.txt, so the write goes to the real file, where the shell
        // sees it, and the tracker has no record of it.
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("cat /mnt/outside.txt"), 5)).output, QStringLiteral("plain"));
        QVERIFY(!tracker.records.contains(QStringLiteral("/mnt/outside.txt")));

        // A delete inside the workspace is a fact of the branch alone: the real file stays, but
        // reading it through the bridge reports it as not found.
        awaitTask(bridge.deleteItem(QStringLiteral("/mnt/workspace/a.txt")));
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("cat /mnt/workspace/a.txt"), 5)).output, QStringLiteral("original"));
        try {
            awaitTask(bridge.readFile(QStringLiteral("/mnt/workspace/a.txt")));
            QFAIL("read a file deleted on the branch");
        } catch (const LinuxBridgeError& error) {
            QCOMPARE(error.description(), QStringLiteral("File not found: /mnt/workspace/a.txt"));
        }

        // A move whose source cannot be read fails and records nothing.
        tracker.deletes.clear();
        QVERIFY_THROWS_EXCEPTION(LinuxBridgeError, awaitTask(bridge.moveItem(QStringLiteral("/mnt/workspace/missing.txt"),
                                                                           QStringLiteral("/mnt/workspace/b.txt"))));
        // The list was emptied before the move, so the earlier delete of a.txt cannot be mistaken
        // for one recorded by the failed move.
        QVERIFY(tracker.deletes.isEmpty());

        awaitTask(bridge.exec(QStringLiteral("printf 'moved text' > /mnt/workspace/c.txt"), 5));
        // On the branch, a move is a new file at the target plus a recorded delete of the source;
        // the real source keeps its content.
        awaitTask(bridge.moveItem(QStringLiteral("/mnt/workspace/c.txt"), QStringLiteral("/mnt/workspace/d.txt")));
        QCOMPARE(awaitTask(bridge.readFile(QStringLiteral("/mnt/workspace/d.txt"))), QStringLiteral("moved text"));
        QCOMPARE(tracker.deletes, QStringList{QStringLiteral("/mnt/workspace/c.txt")});
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("cat /mnt/workspace/c.txt"), 5)).output, QStringLiteral("moved text"));
        // The tracker is a local object and the bridge was given its address, so it is detached
        // before the tracker goes out of scope.
        bridge.setBranchTracker(nullptr);
    }
};

// The class with Q_OBJECT is defined in a source file, not a header, so the output of moc is
// included after it; without that include its meta-object code would be missing.
TOVIMBLE_TEST(BridgeFileTransferTest)
#include "BridgeFileTransferTest.moc"
