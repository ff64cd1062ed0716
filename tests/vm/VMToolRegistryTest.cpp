/*
 * These tests pin the tool catalogue, the registry that keeps two flags per tool in registry.json,
 * and what is built from them: agent tool calls and generated skills. Most cases write or edit
 * registry.json in a temporary folder, build a registry on that folder and look at what it
 * reports. The provider reads its tools from the registry, so changing a flag there changes what
 * it offers. Null or offline bridges cover the paths that need no guest. Only the last case runs
 * real commands, and it follows one argument string from the agent call to the argument list of a
 * Python process.
 */
#include "AwaitTask.h"
#include "OfflineBridge.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "core/JsonFile.h"
#include "skills/SkillEngine.h"
#include "skills/SkillStore.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/clitools/VMCLIToolProvider.h"
#include "vm/clitools/VMToolRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSet>
#include <QTest>

namespace {

// The pointer refers into the list passed in, so it is valid only as long as that list. Callers
// that use it within one expression may pass a temporary, while those that keep it need a named
// list. An unknown id gives null, so a caller that dereferences at once relies on the id being in
// the catalogue.
const VMCLITool* findTool(const QList<VMCLITool>& tools, const QString& id)
{
    for (const VMCLITool& tool : tools) {
        if (tool.id == id)
            return &tool;
    }
    return nullptr;
}

// A file that cannot be opened and an empty file both give an empty array, so one isEmpty check
// covers a missing file as well as a blank one.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// The command-line tool catalogue, its registry and the agent tools built
// from it.
class VMToolRegistryTest : public QObject {
    Q_OBJECT

private slots:
    void catalogueInstallsFromPackageSources()
    {
        // The counts are fixed on purpose: adding or removing a catalogue entry, or changing a
        // default isAgentUsable, means updating the numbers here too.
        const QList<VMCLITool> catalog = VMCLITool::defaultCatalog();
        QCOMPARE(catalog.size(), 38);
        QSet<QString> ids;
        QSet<QString> binaries;
        int notUsable = 0;
        for (const VMCLITool& tool : catalog) {
            ids.insert(tool.id);
            binaries.insert(tool.binaryName);
            notUsable += tool.isAgentUsable ? 0 : 1;
            // Every entry carries the same date as the first, so a catalogue entry's date says
            // nothing about when that tool was installed.
            QCOMPARE(tool.installDate, catalog.front().installDate);
            QVERIFY(!tool.isInstalled);
            // Nothing downloaded and piped into a root shell.
            QVERIFY2(!tool.installCommand.contains(QLatin1String("| sh")) && !tool.installCommand.contains(QLatin1String("curl ")),
                     qPrintable(tool.installCommand));
        }
        // Sets drop duplicates, so 38 distinct ids from 38 entries means that none repeats. Binary
        // names must be unique as well, because the agent tool name is vm_cli_ followed by the
        // binary name.
        QCOMPARE(ids.size(), 38);
        QCOMPARE(binaries.size(), 38);
        QCOMPARE(notUsable, 10);
        // An entry may have no install command at all, so code that uses the field has to expect
        // an empty string.
        QVERIFY(findTool(catalog, QStringLiteral("ollama"))->installCommand.isEmpty());
        QVERIFY(findTool(catalog, QStringLiteral("jq"))->installCommand.contains(QLatin1String("apt-get install -y -qq jq")));
        // Works on a copy, so the catalogue list stays as it was. The capitals in AI are enough to
        // get the name Other, which makes the spelling of a category significant.
        VMCLITool odd = catalog.front();
        odd.category = QStringLiteral("AI");
        QCOMPARE(odd.categoryDisplayName(), QStringLiteral("Other"));
        odd.category = QStringLiteral("system");
        QCOMPARE(odd.categoryIcon(), QStringLiteral("gearshape"));
    }

    // Builds a saved file that differs from the catalogue in several ways at once, then checks
    // what survives loading. isInstalled and isAgentUsable are taken from the file. Names come
    // from the catalogue, entries missing from the file keep their defaults, and ids the catalogue
    // lacks are dropped.
    void savedStateAppliesOnlyTheTwoFlags()
    {
        QTemporaryDir folder;
        QJsonArray saved;
        // The loop variable is a copy, so each entry can be altered before it is turned into JSON.
        for (VMCLITool tool : VMCLITool::defaultCatalog()) {
            if (tool.id == QLatin1String("gh")) {
                tool.isInstalled = true;
                tool.displayName = QStringLiteral("Changed");
            }
            if (tool.id == QLatin1String("jq"))
                tool.isAgentUsable = false;
            // Leaving mysql out stands for a file saved before that tool was in the catalogue. It
            // must still appear, with its default flag.
            if (tool.id == QLatin1String("mysql"))
                continue;
            QJsonObject object = tool.toJson();
            // A missing isInstalled is tolerated and counts as not installed. The rest of the file
            // still loads, unlike the missing date further down.
            if (tool.id == QLatin1String("curl"))
                object.remove(QStringLiteral("isInstalled"));
            saved.append(object);
        }
        // This entry has its date, so it does not spoil the file. It is ignored because its id is
        // not in the catalogue, and the registry still reports 38 tools.
        saved.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("unknown")}, {QStringLiteral("binaryName"), QStringLiteral("x")},
                                 {QStringLiteral("displayName"), QStringLiteral("x")}, {QStringLiteral("description"), QStringLiteral("x")},
                                 {QStringLiteral("category"), QStringLiteral("x")}, {QStringLiteral("installCommand"), QString()},
                                 {QStringLiteral("usageTemplate"), QString()}, {QStringLiteral("isAgentUsable"), true},
                                 {QStringLiteral("installDate"), QStringLiteral("2026-01-01T00:00:00Z")}});
        QVERIFY(writeJsonFile(folder.filePath(QStringLiteral("registry.json")), saved));
        // Loading needs no bridge and happens during construction, as the saved flags are visible
        // right afterwards.
        VMToolRegistry registry(nullptr, folder.path());
        QCOMPARE(registry.catalogTools().size(), 38);
        QVERIFY(findTool(registry.catalogTools(), QStringLiteral("gh"))->isInstalled);
        QCOMPARE(findTool(registry.catalogTools(), QStringLiteral("gh"))->displayName, QStringLiteral("GitHub CLI"));
        QVERIFY(!findTool(registry.catalogTools(), QStringLiteral("jq"))->isAgentUsable);
        QVERIFY(findTool(registry.catalogTools(), QStringLiteral("mysql"))->isAgentUsable);
        // Only gh was saved as installed. A count of 2 would mean that curl or the unknown entry
        // had slipped in.
        QCOMPARE(registry.installedTools().size(), 1);

        // One entry without its date makes the whole file unreadable.
        QJsonObject broken = saved[0].toObject();
        broken.remove(QStringLiteral("installDate"));
        // Indexing a QJsonArray and converting to an object gives a copy, so the changed object
        // has to be stored back before the array is written.
        saved[0] = broken;
        QVERIFY(writeJsonFile(folder.filePath(QStringLiteral("registry.json")), saved));
        VMToolRegistry unreadable(nullptr, folder.path());
        // The file still marks gh as installed, yet nothing is reported as installed, because a
        // rejected file leaves the catalogue defaults.
        QVERIFY(unreadable.installedTools().isEmpty());
    }

    void aScanWithoutAWholeAnswerKeepsThePreviousState_data()
    {
        QTest::addColumn<bool>("shadow");
        QTest::newRow("guest cannot start") << false;
        QTest::newRow("shadow mode") << true;
    }
    // A scan that cannot get a complete answer must not be read as "nothing is installed". The
    // test gives the registry one installed tool, lets the scan fail in both ways and checks that
    // memory, the callback and the file are all untouched.
    void aScanWithoutAWholeAnswerKeepsThePreviousState()
    {
        QFETCH(bool, shadow);
        OfflineBridge offline;
        offline.state.setShadowMode(shadow);
        QTemporaryDir folder;
        {
            // The inner scope ends this registry before the file is edited. Setting a flag is what
            // makes it write registry.json, which gives the test a complete file to start from.
            VMToolRegistry first(nullptr, folder.path());
            first.setAgentUsable(QStringLiteral("gh"), true);
        }
        QJsonArray saved = readJsonFile(folder.filePath(QStringLiteral("registry.json"))).value.toArray();
        QJsonObject gh = saved[3].toObject();
        // The edit below goes by position, so this check stops the test if gh is no longer the
        // fourth entry.
        QCOMPARE(gh.value(QStringLiteral("id")).toString(), QStringLiteral("gh"));
        // The flag is set in the file itself, since no scan can succeed here to set it. Without an
        // installed tool, a scan that wiped the state would go unnoticed.
        gh.insert(QStringLiteral("isInstalled"), true);
        saved[3] = gh;
        QVERIFY(writeJsonFile(folder.filePath(QStringLiteral("registry.json")), saved));
        const QByteArray before = fileBytes(folder.filePath(QStringLiteral("registry.json")));

        // A fresh registry is needed to pick up the edited file.
        VMToolRegistry registry(offline.bridge.get(), folder.path());
        int changes = 0;
        registry.onInstalledToolsChanged = [&changes] { ++changes; };
        QVERIFY(!awaitTask(registry.scanInstalledTools()));
        QCOMPARE(registry.installedTools().size(), 1);
        // The scanning flag has to be cleared on the failing path too, otherwise the registry
        // would look busy for good.
        QVERIFY(!registry.isScanning());
        QCOMPARE(changes, 0);
        // Comparing bytes rather than parsed values also catches a rewrite that changes only the
        // order or the dates.
        QCOMPARE(fileBytes(folder.filePath(QStringLiteral("registry.json"))), before);
    }

    void installCommands_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("installs");
        // Matching ignores case. The other rows show that the subcommand decides as well as the
        // program: pip list and go build install nothing, while npm i counts like npm install.
        QTest::newRow("apt-get in capitals") << "sudo APT-GET INSTALL jq" << true;
        QTest::newRow("pip list") << "pip list" << false;
        QTest::newRow("npm short form") << "npm i -g typescript" << true;
        QTest::newRow("go build") << "go build ./..." << false;
    }
    void installCommands()
    {
        QFETCH(QString, command);
        QFETCH(bool, installs);
        QCOMPARE(VMToolRegistry::isInstallCommand(command), installs);
    }

    void argumentsAreSplitLikeAShell_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<bool>("splits");
        // Two spaces between the words make one break, not an empty word in the middle.
        QTest::newRow("plain") << "repo  list" << QStringList{"repo", "list"} << true;
        QTest::newRow("single quotes") << "'.a | .b' f.json" << QStringList{".a | .b", "f.json"} << true;
        // After the C++ escapes the input is "say \"hi\" $HOME" with its outer quotes. Escaped
        // quotes become plain ones, and $HOME stays as text because nothing is expanded.
        QTest::newRow("double quotes") << "\"say \\\"hi\\\" $HOME\"" << QStringList{"say \"hi\" $HOME"} << true;
        QTest::newRow("backslash") << "a\\ b" << QStringList{"a b"} << true;
        // A quoted empty string is a word of its own. Dropping it would shift the arguments that
        // follow.
        QTest::newRow("empty quotes") << "'' x" << QStringList{"", "x"} << true;
        // Semicolons and pipes have no special meaning here. The semicolon stays attached to x
        // because only unquoted white space separates the words.
        QTest::newRow("separators stay words") << "x; touch /tmp/p | sh" << QStringList{"x;", "touch", "/tmp/p", "|", "sh"} << true;
        // Unfinished input gives no value at all instead of a best guess, which keeps it apart
        // from an empty argument list.
        QTest::newRow("unclosed") << "'abc" << QStringList() << false;
        QTest::newRow("trailing backslash") << "abc\\" << QStringList() << false;
    }
    void argumentsAreSplitLikeAShell()
    {
        QFETCH(QString, args);
        QFETCH(QStringList, words);
        QFETCH(bool, splits);
        const std::optional<QStringList> split = VMCLIToolProvider::splitArguments(args);
        QCOMPARE(split.has_value(), splits);
        // The result may be dereferenced only when it holds a value, so the failing rows stop at
        // the check above.
        if (splits)
            QCOMPARE(*split, words);
    }

    // Follows one provider through the conditions a tool call must meet: the tool is installed and
    // usable, a bridge exists, and the arguments can be split. Both tools are installed, but
    // python3 is not usable by default, so at first only gh is offered.
    void providerOffersInstalledUsableToolsOnly()
    {
        QTemporaryDir folder;
        QJsonArray saved;
        for (VMCLITool tool : VMCLITool::defaultCatalog()) {
            tool.isInstalled = tool.id == QLatin1String("gh") || tool.id == QLatin1String("python3");
            saved.append(tool.toJson());
        }
        QVERIFY(writeJsonFile(folder.filePath(QStringLiteral("registry.json")), saved));
        VMToolRegistry registry(nullptr, folder.path());
        VMCLIToolProvider provider(&registry, nullptr);
        QCOMPARE(provider.providedToolNames(), QStringList{QStringLiteral("vm_cli_gh")});
        const QList<QJsonObject> definitions = provider.toolDefinitions(ToolDefinitionFormat::anthropic);
        QCOMPARE(definitions.size(), 1);
        QCOMPARE(definitions[0].value(QStringLiteral("description")).toString(),
                 QStringLiteral("GitHub CLI: Work with GitHub from the command line -- repos, PRs, issues, releases. "
                                "Usage: gh {subcommand}"));
        ToolCall call{QStringLiteral("c"), QStringLiteral("vm_cli_python3"), {{QStringLiteral("args"), ToolValue::string(QStringLiteral("-V"))}}};
        // The provider has no bridge either, yet the message is about the tool. Availability is
        // therefore checked before the bridge.
        QCOMPARE(awaitTask(provider.execute(call, CancelToken())).content,
                 QStringLiteral("Error: Tool 'python3' is not installed or not available to the agent."));
        registry.setAgentUsable(QStringLiteral("python3"), true);
        // The provider was not rebuilt after the flag changed, so it asks the registry each time
        // instead of keeping its own list.
        QCOMPARE(provider.providedToolNames(), (QStringList{QStringLiteral("vm_cli_gh"), QStringLiteral("vm_cli_python3")}));
        QCOMPARE(awaitTask(provider.execute(call, CancelToken())).content, QStringLiteral("Error: Linux bridge not available."));
        call.arguments.insert(QStringLiteral("args"), ToolValue::string(QStringLiteral("'unclosed")));
        QVERIFY(awaitTask(provider.execute(call, CancelToken())).isError);
        // The label is the binary name followed by the raw argument text, so it works even for
        // arguments that cannot be split.
        QCOMPARE(provider.displayLabel(call), QStringLiteral("python3 'unclosed"));
    }

    void skillsTellTheAgentHowToUseANewTool_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("description");
        QTest::addColumn<int>("lines");
        // The last number is the line count of the skill body. An empty description in a row means
        // that the text is not compared.
        QTest::newRow("util") << "jq" << "use_jq" << "util" << "Use jq for lightweight command-line json processor" << 12;
        // The id is pip but the executable is pip3. The skill takes its name from the executable
        // because that is what the agent calls.
        QTest::newRow("named by its executable") << "pip" << "use_pip3" << "lang" << "" << 12;
        QTest::newRow("ai goes under code") << "aider" << "use_aider" << "code" << "" << 12;
        QTest::newRow("data") << "redis-cli" << "use_redis-cli" << "data" << "" << 12;
        // This tool gets its own skill name and a longer body, so the checks on the common layout
        // below leave it out.
        QTest::newRow("the coding agent") << "claude-code" << "delegate_to_claude_code" << "code"
                                          << "Delegate complex multi-file coding tasks to Claude Code" << 15;
    }
    void skillsTellTheAgentHowToUseANewTool()
    {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(QString, category);
        QFETCH(QString, description);
        QFETCH(int, lines);
        const QList<VMCLITool> catalogue = VMCLITool::defaultCatalog();
        const VMCLITool* tool = findTool(catalogue, id);
        QVERIFY(tool);
        // Building the skill is separate from saving it, so the contents can be checked here
        // without a store.
        const VMToolRegistry::GeneratedSkill skill = VMToolRegistry::skillFor(*tool);
        QCOMPARE(skill.manifest.name, name);
        QCOMPARE(skill.manifest.category.value_or(QString()), category);
        if (!description.isEmpty())
            QCOMPARE(skill.manifest.description, description);
        QCOMPARE(skill.manifest.version, QStringLiteral("1.0.0"));
        QCOMPARE(toString(skill.manifest.lineageType), QStringLiteral("captured"));
        QVERIFY(!QUuid::fromString(skill.manifest.id).isNull());
        // The id must be a valid UUID in upper case. It also becomes the folder name, so the case
        // matters on file systems that distinguish it.
        QCOMPARE(skill.manifest.id, skill.manifest.id.toUpper());
        QCOMPARE(skill.body.split(u'\n').size(), lines);
        // A final newline would add an empty last element to the split and raise the line count by
        // one.
        QVERIFY(!skill.body.endsWith(u'\n'));
        if (id != QLatin1String("claude-code")) {
            QCOMPARE(skill.manifest.keywords, (QStringList{tool->binaryName, tool->displayName.toLower()}));
            // Index 6 is the seventh line, the first step of the instructions. For pip it must
            // read vm_cli_pip3, matching the tool name the provider offers.
            QCOMPARE(skill.body.split(u'\n')[6],
                     QStringLiteral("1. Run: `vm_cli_") + tool->binaryName + QStringLiteral(" {appropriate arguments}`"));
            QCOMPARE(skill.body.split(u'\n')[11],
                     QStringLiteral("- `vm_cli_") + tool->binaryName + u' ' + tool->usageTemplate + u'`');
        }

        // Saved under its category (a category the store does not list
        // files it under "general") and id, the manifest with sorted keys.
        QTemporaryDir base;
        auto store = std::make_shared<SkillStore>(base.path());
        auto engine = std::make_shared<SkillEngine>(store, nullptr, nullptr);
        awaitTask(VMToolRegistry::generateSkill(*tool, engine));
        // The engine offers the new skill as soon as the task ends, with no reload. skill_view
        // appears with it, and the next test shows that an engine without skills offers neither.
        QCOMPARE(engine->providedToolNames(), (QStringList{QStringLiteral("skill_view"), QStringLiteral("skill_") + name}));
        QDir categoryFolder(base.filePath(SkillStore::categories().contains(category) ? category : QStringLiteral("general")));
        const QStringList saved = categoryFolder.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(saved.size(), 1);
        const QString folder = categoryFolder.filePath(saved[0]);
        const JsonReadResult manifest = readJsonFile(folder + QStringLiteral("/manifest.json"));
        QVERIFY(manifest.ok());
        const QJsonObject json = manifest.value.toObject();
        // The folder is compared with the id in its own manifest, not with the skill built above,
        // which came from a separate call.
        QCOMPARE(json.value(QStringLiteral("id")).toString(), saved[0]);
        QCOMPARE(json.value(QStringLiteral("name")).toString(), name);
        QCOMPARE(json.value(QStringLiteral("lineageType")).toString(), QStringLiteral("captured"));
        QVERIFY(json.value(QStringLiteral("childSkillIDs")).isArray());
        // A value that is not set is left out of the manifest, whereas the empty list of child
        // skills above is still written as an array.
        QVERIFY(!json.contains(QStringLiteral("benchmarkScore")));
        QVERIFY(json.value(QStringLiteral("createdAt")).toString().endsWith(u'Z'));
        QVERIFY(!fileBytes(folder + QStringLiteral("/SKILL.md")).isEmpty());
    }

    // jq belongs to util, which the store files under general. A plain file of that name stops the
    // folder from being created, so the save fails. The task must still finish normally, leave the
    // file alone and offer no skill.
    void aFailedSkillSaveIsOnlyLogged()
    {
        QTemporaryDir base;
        // A file where the category folder would go.
        QFile blocker(base.filePath(QStringLiteral("general")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        auto store = std::make_shared<SkillStore>(base.path());
        auto engine = std::make_shared<SkillEngine>(store, nullptr, nullptr);
        const QList<VMCLITool> catalogue = VMCLITool::defaultCatalog();
        awaitTask(VMToolRegistry::generateSkill(*findTool(catalogue, QStringLiteral("jq")), engine));
        QVERIFY(QFileInfo(base.filePath(QStringLiteral("general"))).isFile());
        QVERIFY(engine->providedToolNames().isEmpty());
    }

    // Scans the real guest, then passes python3 arguments full of shell syntax and has Python
    // print what it received. Any shell interpretation on the way would change that list or create
    // the marker file.
    void guestScanFindsToolsAndArgumentsStayArguments()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        QTemporaryDir folder;
        VMToolRegistry registry(&guest->bridge(), folder.path());
        QList<QString> detected;
        // The callback reports tools as the scan finds them, so the ids gathered here are checked
        // separately from the registry's own list.
        registry.onToolDetected = [&detected](const VMCLITool& tool) { detected.append(tool.id); };
        QVERIFY(awaitTask(registry.scanInstalledTools(), 60000));
        QVERIFY(detected.contains(QStringLiteral("python3")));
        QVERIFY(findTool(registry.installedTools(), QStringLiteral("python3")));
        // A tool that is absent from the guest must not be listed, which shows that the scan does
        // not simply mark everything.
        QVERIFY(!findTool(registry.installedTools(), QStringLiteral("terraform")));

        VMCLIToolProvider provider(&registry, &guest->bridge());
        registry.setAgentUsable(QStringLiteral("python3"), true);
        // A marker left by an earlier run would make the final check fail for the wrong reason.
        awaitTask(guest->bridge().exec(QStringLiteral("rm -f /tmp/cli-pwned"), 10));
        ToolCall call{QStringLiteral("c"), QStringLiteral("vm_cli_python3"),
                      {{QStringLiteral("args"),
                        ToolValue::string(QStringLiteral("-c 'import sys; print(sys.argv[1:])' 'x; touch /tmp/cli-pwned' $(id) ; touch /tmp/cli-pwned"))}}};
        const ToolResultPayload payload = awaitTask(provider.execute(call, CancelToken()), 60000);
        QVERIFY2(!payload.isError, qPrintable(payload.content));
        // With -c, sys.argv[0] is "-c" itself, so the slice starts at the first real argument. The
        // quoted text arrives whole, $(id) is not run, and the bare semicolon is one more word.
        QCOMPARE(payload.content, QStringLiteral("['x; touch /tmp/cli-pwned', '$(id)', ';', 'touch', '/tmp/cli-pwned']"));
        const GuestCommandResult exists = awaitTask(guest->bridge().exec(QStringLiteral("test -e /tmp/cli-pwned"), 10));
        // test -e exits with 1 when the path does not exist, so neither touch was executed.
        QCOMPARE(exists.exitCode, 1);
    }
};

TOVIMBLE_TEST(VMToolRegistryTest)
#include "VMToolRegistryTest.moc"
