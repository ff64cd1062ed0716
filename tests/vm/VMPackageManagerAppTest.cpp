/*
 * Checks the Packages app from its plain functions up to real apt runs. Most cases use an offline
 * bridge, or none, and compare tool schemas, labels, name checks, shell quoting and error texts;
 * the last one builds a small apt repository on the host and drives a real guest through it. Tool
 * calls are built by packagesCall and mostly go through run, which blocks until the app's task
 * ends. The guest case is one long sequence sharing a single app, registry and guest, so its steps
 * rely on what earlier ones installed or removed and cannot be reordered freely.
 */
#include "AwaitTask.h"
#include "OfflineBridge.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "vm/apps/VMPackageManagerApp.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/clitools/VMToolRegistry.h"
#include "vm/desktop/VMState.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// An empty key leaves the arguments empty, which is how the missing-parameter cases are made. The
// id is fixed because the refusal case checks that it comes back in the result.
ToolCall packagesCall(const QString& tool, const QString& key = {}, const ToolValue& value = {})
{
    ToolCall call{u"call-1"_s, tool, {}};
    if (!key.isEmpty())
        call.arguments.insert(key, value);
    return call;
}

// The limit is in milliseconds. The default suits calls that never reach apt; the guest case
// passes up to 240000 for installs.
ToolResultPayload run(VMPackageManagerApp& app, const ToolCall& call, int limitMs = 30000)
{
    return awaitTask(app.execute(call, CancelToken()), limitMs);
}

// Succeeds only when the program ends within 60 seconds with exit code 0. A program that cannot be
// started also makes waitForFinished return false, so a missing tool is reported like a failed
// one.
bool runHost(const QString& program, const QStringList& arguments, const QString& folder, QByteArray* output = nullptr)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning().noquote() << program << arguments << process.readAllStandardError();
        return false;
    }
    // Standard output alone is handed over, so warnings the tool prints on standard error cannot
    // end up in the package index.
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

// A one-package apt repository in `folder`: "tovimble-hello" 1.0, whose
// command prints a greeting. Built with dpkg-deb and indexed with
// dpkg-scanpackages, so the guest installs it without any network.
bool buildLocalRepository(const QString& folder)
{
    const QDir root(folder);
    const QString tree = root.filePath(u"build/tovimble-hello"_s);
    // The build tree lies beside repo, not in it, so the later scan of repo meets only the
    // finished archive.
    if (!QDir().mkpath(tree + u"/DEBIAN"_s) || !QDir().mkpath(tree + u"/usr/bin"_s) || !root.mkpath(u"repo"_s))
        return false;
    QFile control(tree + u"/DEBIAN/control"_s);
    if (!control.open(QIODevice::WriteOnly))
        return false;
    // Architecture "all" lets the package install whatever the guest's processor is. The last line
    // begins with a space because that marks it as a continuation of Description; without it the
    // control file would not parse.
    control.write("Package: tovimble-hello\nVersion: 1.0\nArchitecture: all\nMaintainer: Tovimble Tests <tests@localhost>\n"
                  "Description: Tovimble test package\n A greeting from the local repository.\n");
    // Closing flushes the buffered text, which must be on disk before dpkg-deb, a separate
    // process, reads the tree.
    control.close();
    QFile program(tree + u"/usr/bin/tovimble-hello"_s);
    if (!program.open(QIODevice::WriteOnly))
        return false;
    program.write("#!/bin/sh\necho 'hello from the local repository'\n");
    program.close();
    // Mode 0755. dpkg-deb packs the modes it finds, so without the execute bits the installed
    // command could not be run by name in the guest.
    program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                           | QFile::ReadOther | QFile::ExeOther);
    // --root-owner-group records root as owner of the packed files, so the build needs neither
    // root nor fakeroot on the host.
    if (!runHost(u"dpkg-deb"_s, {u"--root-owner-group"_s, u"--build"_s, tree, root.filePath(u"repo/tovimble-hello_1.0_all.deb"_s)},
                 folder))
        return false;
    QByteArray index;
    // The scan runs inside repo with "." so that the file paths in the index are relative to that
    // folder, which is what the "./" in the guest's source line expects. /dev/null stands for an
    // empty override file.
    if (!runHost(u"dpkg-scanpackages"_s, {u"."_s, u"/dev/null"_s}, root.filePath(u"repo"_s), &index))
        return false;
    QFile packages(root.filePath(u"repo/Packages"_s));
    if (!packages.open(QIODevice::WriteOnly))
        return false;
    packages.write(index);
    return true;
}

} // namespace

// The Packages app: its tools, the names it accepts, and apt in the real
// guest against a local repository.
class VMPackageManagerAppTest : public QObject {
    Q_OBJECT

private slots:
    void theToolsAndTheirLabels()
    {
        OfflineBridge offline;
        QTemporaryDir folder;
        VMPackageManagerApp app(&offline.state, offline.bridge.get(), folder.path());
        QCOMPARE(app.appID(), u"packages"_s);
        QCOMPARE(app.descriptor(), *VMAppDescriptor::builtIn(u"packages"_s));
        // The order matters as well as the names: the checks below pick packages_install as index
        // 1 and packages_search as index 3.
        QCOMPARE(app.providedToolNames(),
                 (QStringList{u"packages_list"_s, u"packages_install"_s, u"packages_uninstall"_s, u"packages_search"_s}));
        const QList<QJsonObject> anthropic = app.toolDefinitions(ToolDefinitionFormat::anthropic);
        QCOMPARE(anthropic.size(), 4);
        // Listing has no mandatory argument, and the key is then left out altogether instead of
        // being an empty array.
        QVERIFY(!anthropic.at(0).value("input_schema"_L1).toObject().contains("required"_L1));
        QCOMPARE(anthropic.at(1).value("input_schema"_L1).toObject().value("required"_L1).toArray(),
                 QJsonArray{u"name"_s});
        QCOMPARE(app.toolDefinitions(ToolDefinitionFormat::openAI).at(3).value("function"_L1).toObject().value("name"_L1),
                 u"packages_search"_s);

        QCOMPARE(app.displayLabel(packagesCall(u"packages_list"_s)), u"List packages"_s);
        QCOMPARE(app.displayLabel(packagesCall(u"packages_install"_s, u"name"_s, ToolValue::string(u"jq"_s))), u"Install: jq"_s);
        // A number is not converted to text, so the label ends after the colon instead of reading
        // "Uninstall: 3".
        QCOMPARE(app.displayLabel(packagesCall(u"packages_uninstall"_s, u"name"_s, ToolValue::number(3.0))), u"Uninstall: "_s);
        QCOMPARE(app.displayLabel(packagesCall(u"packages_search"_s)), u"Search: "_s);
        // A tool the app does not know is labelled with its raw name.
        QCOMPARE(app.displayLabel(packagesCall(u"other"_s)), u"other"_s);
    }

    void onlyPackageNamesReachTheGuest_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("plain") << u"jq"_s << true;
        // Plus signs and a colon must stay legal: Debian names use the first, and the second
        // introduces the architecture, as in ":amd64".
        QTest::newRow("signs and qualifier") << u"libstdc++6:amd64"_s << true;
        QTest::newRow("python style") << u"Django_REST.framework-3"_s << true;
        QTest::newRow("command after a semicolon") << u"x; rm -rf /"_s << false;
        QTest::newRow("a whole install command") << u"apk add curl"_s << false;
        QTest::newRow("substitution") << u"$(reboot)"_s << false;
        QTest::newRow("quote") << u"jq'"_s << false;
        QTest::newRow("new line") << u"jq\ntouch /root/x"_s << false;
        // Quoting would not help here, since apt reads a quoted word with a leading dash as an
        // option all the same; the first character has to be checked.
        QTest::newRow("an option") << u"-o=Dpkg::Options::=--force-all"_s << false;
        QTest::newRow("a point first") << u".hidden"_s << false;
        QTest::newRow("empty") << QString() << false;
        // One letter over the limit and made of legal letters only, so nothing but the length can
        // cause the refusal.
        QTest::newRow("too long") << QString(VMPackageManagerApp::kMaxNameLength + 1, u'a') << false;
    }

    // Accepted names are checked on the command text alone and return early. Refused names go
    // through the app itself for both install and uninstall, to show that the check sits in front
    // of execution and not just in the helper.
    void onlyPackageNamesReachTheGuest()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QCOMPARE(VMPackageManagerApp::isValidPackageName(name), accepted);
        if (accepted) {
            // The name must be the last word of the command, in single quotes: for jq the text
            // ends in " 'jq'".
            QVERIFY(VMPackageManagerApp::installCommand(name).endsWith(u" '"_s + name + u"'"_s));
            return;
        }
        OfflineBridge offline;
        QTemporaryDir folder;
        VMPackageManagerApp app(&offline.state, offline.bridge.get(), folder.path());
        // The spy is attached before the calls so that even a brief switch to working and back
        // would be counted.
        QSignalSpy working(&app, &VMPackageManagerApp::isWorkingChanged);
        for (const QString& tool : {u"packages_install"_s, u"packages_uninstall"_s}) {
            const ToolResultPayload result = run(app, packagesCall(tool, u"name"_s, ToolValue::string(name)));
            QVERIFY(result.isError);
            QVERIFY2(result.content.startsWith(u"Error: '"_s), qPrintable(result.content));
            QCOMPARE(result.toolCallID, u"call-1"_s);
        }
        QCOMPARE(working.count(), 0);  // nothing ran
    }

    void aSearchTermIsQuotedWhole()
    {
        const QString command = VMPackageManagerApp::searchCommand(u"it's -x $(id)"_s);
        // A single quote cannot be escaped inside single quotes, so it is written as close,
        // escaped quote, reopen: it's becomes 'it'\''s'. The $(id) stays literal within the
        // quotes, and the "--" keeps a term that starts with a dash from being read as an option.
        QVERIFY(command.contains(u"apt-cache search -- 'it'\\''s -x $(id)'"_s));
        QVERIFY(VMPackageManagerApp::uninstallCommand(u"jq"_s).startsWith(u"n='jq'\n"_s));
    }

    void missingArgumentsAndUnknownTools()
    {
        OfflineBridge offline;
        QTemporaryDir folder;
        VMPackageManagerApp app(&offline.state, offline.bridge.get(), folder.path());
        // An argument of the wrong type counts as missing; the number 3 is not turned into a
        // package name.
        QCOMPARE(run(app, packagesCall(u"packages_install"_s, u"name"_s, ToolValue::number(3.0))).content,
                 u"Error: Missing 'name' parameter."_s);
        QCOMPARE(run(app, packagesCall(u"packages_search"_s)).content, u"Error: Missing 'query' parameter."_s);
        // Search terms are freer than package names, but a line break is still refused.
        QVERIFY(run(app, packagesCall(u"packages_search"_s, u"query"_s, ToolValue::string(u"a\nb"_s))).isError);
        const ToolResultPayload unknown = run(app, packagesCall(u"packages_remove"_s));
        QCOMPARE(unknown.content, u"Error: Unknown packages tool"_s);
        QVERIFY(unknown.isError);
        // No registry was set on this app, which must be an error and not look like an empty list.
        const ToolResultPayload list = run(app, packagesCall(u"packages_list"_s));
        QCOMPARE(list.content, u"Error: Tool registry not available."_s);
        QVERIFY(list.isError);
    }

    // Without the workspace's bridge the changes and the search say so;
    // the app starts no guest of its own.
    void withoutABridgeTheVMIsNotAvailable()
    {
        OfflineBridge offline;
        QTemporaryDir folder;
        VMPackageManagerApp app(&offline.state, nullptr, folder.path());
        for (const QString& tool : {u"packages_install"_s, u"packages_uninstall"_s, u"packages_search"_s}) {
            // Each tool gets the argument it reads. With the wrong key the answer would be the
            // missing-parameter error, and the bridge check would not be reached.
            const QString argument = tool == u"packages_search"_s ? u"query"_s : u"name"_s;
            const ToolResultPayload answer = run(app, packagesCall(tool, argument, ToolValue::string(u"jq"_s)));
            QCOMPARE(answer.content, u"Error: The workspace VM is not available."_s);
            QVERIFY(answer.isError);
        }
    }

    void theListingFiltersTheRegistryByCategory()
    {
        OfflineBridge offline;
        QTemporaryDir folder;
        QTemporaryDir registryFolder;
        VMToolRegistry registry(nullptr, registryFolder.path());
        VMPackageManagerApp app(&offline.state, offline.bridge.get(), folder.path());
        app.setToolRegistry(&registry);
        // The registry has no bridge and a fresh folder, so there is nothing to list. The two
        // answers differ only in that the second names the category asked for.
        QCOMPARE(run(app, packagesCall(u"packages_list"_s)).content, u"No installed tools."_s);
        QCOMPARE(run(app, packagesCall(u"packages_list"_s, u"category"_s, ToolValue::string(u"AI"_s))).content,
                 u"No installed tools in category 'AI'."_s);
    }

    void shadowModeSaysItSimulated()
    {
        OfflineBridge offline;
        offline.state.setShadowMode(true);
        QTemporaryDir folder;
        VMPackageManagerApp app(&offline.state, offline.bridge.get(), folder.path());
        const ToolResultPayload install = run(app, packagesCall(u"packages_install"_s, u"name"_s, ToolValue::string(u"jq"_s)));
        QVERIFY(!install.isError);
        // A simulated install is a success, so only the text tells the caller that nothing was
        // changed; hence the check that the real success wording is absent.
        QVERIFY2(install.content.startsWith(u"[SHADOW] Would have installed 'jq' (simulated"_s), qPrintable(install.content));
        QVERIFY(!install.content.contains(u"Installed successfully"_s));
        QVERIFY(run(app, packagesCall(u"packages_uninstall"_s, u"name"_s, ToolValue::string(u"jq"_s))).content.contains(u"simulated"_s));
        QVERIFY(run(app, packagesCall(u"packages_search"_s, u"query"_s, ToolValue::string(u"jq"_s))).content.contains(u"simulated"_s));
        // The simulated install must leave no trace in the app's own list either.
        QVERIFY(app.installedPackages().isEmpty());
    }

    void theGuestInstallsFromALocalRepository()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // The host waits 30 seconds longer than the limit given to exec, for example 60000 ms for
        // a 30 second command, so that a slow command can hit its own limit before the wait gives
        // up.
        const auto guestRun = [&bridge](const QString& command, int seconds = 30) {
            return awaitTask(bridge.exec(command, seconds), (seconds + 30) * 1000);
        };

        // The repository on the shared folder; the image's own sources set
        // aside and its lists emptied, so the app fetches the lists itself.
        QTemporaryDir repository(QDir(guest->sharedFolder()).filePath(u"aptrepo-XXXXXX"_s));
        QVERIFY(repository.isValid());
        // QTemporaryDir creates its folder for the owner alone. Mode 0755 lets other accounts in,
        // such as the unprivileged user apt switches to for fetching.
        QFile::setPermissions(repository.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                     | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        QVERIFY(buildLocalRepository(repository.path()));
        // The guest sees the shared folder as /mnt/shared, so only the last path part carries
        // over: a folder aptrepo-Ab12Cd becomes /mnt/shared/aptrepo-Ab12Cd/repo.
        const QString guestRepo = u"/mnt/shared/"_s + QDir(repository.path()).dirName() + u"/repo"_s;
        // The -e test skips a pattern that matched nothing. The trusted=yes option is needed
        // because the repository has a Packages index but no signed Release file, which apt would
        // otherwise refuse. The canary is a file that a command smuggled into a package name would
        // delete.
        const GuestCommandResult setup = guestRun(
            u"mkdir -p /root/.apt-aside && for f in /etc/apt/sources.list /etc/apt/sources.list.d/*; do "
            "[ -e \"$f\" ] && mv \"$f\" /root/.apt-aside/; done; "
            "echo 'deb [trusted=yes] file:"_s + guestRepo + u" ./' > /etc/apt/sources.list.d/tovimble-test.list && "
            "rm -rf /var/lib/apt/lists/* && touch /root/canary"_s);
        QCOMPARE(setup.exitCode, 0);
        // Set up before the checks that follow, so that one returning early still gives the guest
        // its sources back. sources.list is moved first because the later wildcard sends whatever
        // remains to sources.list.d. The final "true" covers steps with nothing to do, such as
        // purging a package already removed.
        const auto restore = teardownGuard([&] {
            guestRun(u"rm -f /etc/apt/sources.list.d/tovimble-test.list; mv /root/.apt-aside/sources.list /etc/apt/ "
                     "2>/dev/null; mv /root/.apt-aside/* /etc/apt/sources.list.d/ 2>/dev/null; "
                     "rm -rf /root/.apt-aside /var/lib/apt/lists/* /root/canary; dpkg --purge tovimble-hello "
                     ">/dev/null 2>&1; true"_s);
        });

        QTemporaryDir folder;
        QTemporaryDir registryFolder;
        VMToolRegistry registry(&bridge, registryFolder.path());
        VMPackageManagerApp app(&guest->state(), &bridge, folder.path());
        app.setToolRegistry(&registry);

        // A command in the name is refused, and nothing runs.
        const ToolResultPayload refused = run(app, packagesCall(u"packages_install"_s, u"name"_s, ToolValue::string(u"x; rm -rf /"_s)));
        QVERIFY(refused.isError);
        QCOMPARE(guestRun(u"test -e /root/canary && echo kept"_s).output.trimmed(), u"kept"_s);

        // The first search fetches the lists; a second one overlaps it.
        auto first = app.execute(packagesCall(u"packages_search"_s, u"query"_s, ToolValue::string(u"tovimble"_s)), CancelToken());
        // Both tasks are started before either is awaited, which is what makes them overlap.
        auto second = app.execute(packagesCall(u"packages_search"_s, u"query"_s, ToolValue::string(u"no-such-thing-here"_s)),
                                  CancelToken());
        // The working state has to cover overlapping calls: a plain flag cleared by the first
        // search to finish would fail the check made while the second still runs.
        QVERIFY(app.isWorking());
        const ToolResultPayload found = awaitTask(std::move(first), 120000);
        QVERIFY(app.isWorking());  // the second still runs
        QVERIFY2(!found.isError, qPrintable(found.content));
        QVERIFY2(found.content.startsWith(u"Search results for 'tovimble':\n"_s), qPrintable(found.content));
        QVERIFY(found.content.contains(u"tovimble-hello - Tovimble test package"_s));
        const ToolResultPayload none = awaitTask(std::move(second), 60000);
        QCOMPARE(none.content, u"No packages found matching 'no-such-thing-here'."_s);
        QVERIFY(!app.isWorking());
        // The later search found nothing, so its empty result is what remains, not the hit of the
        // first.
        QCOMPARE(app.lastSearchResults(), QString());

        // The search's own failure is reported, not hidden behind head.
        const ToolResultPayload badPattern = run(app, packagesCall(u"packages_search"_s, u"query"_s, ToolValue::string(u"["_s)), 60000);
        // apt-cache takes the term as a regular expression, and a lone "[" is an unclosed bracket,
        // so it exits with 100. A shell pipeline normally yields the status of its last command,
        // which would turn this into a success with no hits.
        QVERIFY(badPattern.isError);
        QVERIFY2(badPattern.content.startsWith(u"Search failed (exit 100):"_s), qPrintable(badPattern.content));

        const ToolResultPayload installed =
            run(app, packagesCall(u"packages_install"_s, u"name"_s, ToolValue::string(u"tovimble-hello"_s)), 240000);
        QVERIFY2(!installed.isError, qPrintable(installed.content));
        QVERIFY(installed.content.startsWith(u"Installed successfully:\n"_s));
        // Running the command proves that the files reached the guest, independently of what the
        // app reports.
        QCOMPARE(guestRun(u"tovimble-hello"_s).output.trimmed(), u"hello from the local repository"_s);
        QCOMPARE(app.installedPackages(), QStringList{u"tovimble-hello"_s});
        // lastOutput holds the command's output without the heading that the tool result puts in
        // front.
        QCOMPARE(u"Installed successfully:\n"_s + app.lastOutput(), installed.content);

        const ToolResultPayload listed = run(app, packagesCall(u"packages_list"_s), 60000);
        // The version comes from the control file written by buildLocalRepository.
        QVERIFY2(listed.content.contains(u"tovimble-hello (1.0)"_s), qPrintable(listed.content));

        const ToolResultPayload missing =
            run(app, packagesCall(u"packages_install"_s, u"name"_s, ToolValue::string(u"tovimble-absent"_s)), 240000);
        QVERIFY(missing.isError);
        QVERIFY2(missing.content.startsWith(u"Install failed (exit 100):\n"_s), qPrintable(missing.content));

        const ToolResultPayload removed =
            run(app, packagesCall(u"packages_uninstall"_s, u"name"_s, ToolValue::string(u"tovimble-hello"_s)), 120000);
        QVERIFY2(!removed.isError, qPrintable(removed.content));
        QVERIFY(removed.content.startsWith(u"Uninstall result:\n"_s));
        // The fallback echo turns a failed lookup into text that can be compared; a command still
        // present would print its path instead.
        QCOMPARE(guestRun(u"command -v tovimble-hello || echo gone"_s).output.trimmed(), u"gone"_s);
        QVERIFY(app.installedPackages().isEmpty());

        const ToolResultPayload again =
            run(app, packagesCall(u"packages_uninstall"_s, u"name"_s, ToolValue::string(u"tovimble-hello"_s)), 120000);
        // apt-get itself treats removing an absent package as a success, so the uninstall command
        // has to detect this case and fail by its own exit code, 1 and not apt's 100.
        QVERIFY(again.isError);
        QVERIFY2(again.content.startsWith(u"Uninstall failed (exit 1):\n"_s), qPrintable(again.content));
        QVERIFY(again.content.contains(u"not installed"_s));

        // The Packages window does the same through the same tools: a
        // search hit installed, then removed from the Installed tab.
        QuickViewFixture window(u"VMPackageManagerView.qml"_s, {{u"packageApp"_s, QVariant::fromValue(&app)}});
        // The view works on the same app object, which the preceding steps left with nothing
        // installed. Being declared after the app, the window is destroyed before the object its
        // QML points to.
        QVERIFY(window.root);
        window.view.resize(640, 480);
        QVERIFY(clickItem(window.item("searchTab")));
        window.item("searchField")->setProperty("text", u"tovimble"_s);
        // Setting the property changes the text but does not emit textEdited, which Qt Quick
        // reserves for edits by the user, so the signal is raised by hand.
        QMetaObject::invokeMethod(window.item("searchField"), "textEdited");
        QVERIFY(clickItem(window.item("searchButton")));
        QTRY_VERIFY_WITH_TIMEOUT(shownItem(window.root, u"searchHit_tovimble-hello"_s), 120000);
        // The button is looked up beneath the row of this package, so the click cannot land on the
        // button of another hit.
        QVERIFY(clickItem(QuickViewFixture::visualChild(shownItem(window.root, u"searchHit_tovimble-hello"_s), "installButton"_L1)));
        QTRY_COMPARE_WITH_TIMEOUT(app.installedPackages(), QStringList{u"tovimble-hello"_s}, 240000);
        // The installed list may change before the app is done, so the test also waits for it to
        // be idle before going on to the uninstall.
        QTRY_VERIFY(!app.isWorking());
        QCOMPARE(guestRun(u"tovimble-hello"_s).output.trimmed(), u"hello from the local repository"_s);
        QVERIFY(clickItem(window.item("installedTab")));
        QTRY_VERIFY(shownItem(window.root, u"installedPackage_tovimble-hello"_s));
        QVERIFY(clickItem(QuickViewFixture::visualChild(shownItem(window.root, u"installedPackage_tovimble-hello"_s),
                                                        "uninstallButton"_L1)));
        QTRY_VERIFY_WITH_TIMEOUT(app.installedPackages().isEmpty(), 120000);
        QTRY_VERIFY(!app.isWorking());
        QCOMPARE(guestRun(u"command -v tovimble-hello || echo gone"_s).output.trimmed(), u"gone"_s);
        // The row must go without a reload, which shows that the view follows the app's list. The
        // wait is needed because the view may update a little later than the app.
        QTRY_VERIFY(!shownItem(window.root, u"installedPackage_tovimble-hello"_s));
    }
};

// The .moc include below is required because the Q_OBJECT class is defined in a .cpp file; without
// it the meta-object code, and with it the test slots, would be missing.
TOVIMBLE_TEST(VMPackageManagerAppTest)
#include "VMPackageManagerAppTest.moc"
