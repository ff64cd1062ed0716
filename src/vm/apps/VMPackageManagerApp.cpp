/*
 * Lists, installs, removes and searches packages by building shell scripts and running them in the
 * guest through the bridge. execute checks the arguments and hands on to one coroutine per tool,
 * so the builders and coroutines below rely on names it has let through. Installing and removing
 * both go through runChange, which publishes the output and has the registry rescan before the
 * caller gets its result. Names installed through apt are kept in m_installedPackages and mirrored
 * to a JSON file, and m_running counts the work in progress. After a wait, members are used only
 * once a QPointer shows the object still exists.
 */
#include "vm/apps/VMPackageManagerApp.h"

#include "core/AppSupportDirectory.h"
#include "core/SecretRedaction.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/ShellQuote.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/clitools/VMToolRegistry.h"
#include "vm/desktop/VMState.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace {

// One spelling for the offered names, the definitions, the labels, the time limits and the
// dispatch in execute, which all compare against these.
const QString kList = u"packages_list"_s;
const QString kInstall = u"packages_install"_s;
const QString kUninstall = u"packages_uninstall"_s;
const QString kSearch = u"packages_search"_s;

// The image ships without apt's lists: the first command that needs them
// fetches them. A failed fetch is shown, and the command goes on with the
// lists there are.
constexpr auto kPrepareLists =
    u"export DEBIAN_FRONTEND=noninteractive\n"
    "if ! ls /var/lib/apt/lists 2>/dev/null | grep -q '_Packages'; then\n"
    "  u=$(apt-get update -qq 2>&1) || printf 'apt-get update failed:\\n%s\\n' \"$u\"\n"
    "fi\n";

// isError has no default here, so each answer states whether it is a failure.
ToolResultPayload packageAnswer(const ToolCall& call, QString content, bool isError)
{
    return ToolResultPayload{call.id, std::move(content), isError, false};
}

// Says in words what the pattern in isValidPackageName accepts; the two have to change together.
QString nameRule()
{
    return u"Give one package name: letters, digits and + - . : _ only, beginning with a letter or digit."_s;
}

} // namespace

// An empty folder selects the application's own support directory, and a given one is used as it
// is. The descriptor lookup is dereferenced unchecked, so a built-in entry named "packages" must
// exist.
VMPackageManagerApp::VMPackageManagerApp(VMState* vmState, LinuxBridge* bridge, QString folder, QObject* parent)
    : QObject(parent),
      m_descriptor(*VMAppDescriptor::builtIn(u"packages"_s)),
      m_vmState(vmState),
      m_bridge(bridge),
      m_statePath(QDir(folder.isEmpty() ? appSupportDirectory(u"v2/Apps"_s) : folder)
                      .filePath(u"installed-packages.json"_s))
{
    // Reads m_statePath, so it must run after that member is set.
    loadInstalledPackages();
}

VMToolRegistry* VMPackageManagerApp::vmToolRegistry() const
{
    return m_registry;
}

// Without a registry, listing answers with an error, an install treats each name as a Debian
// package, and the rescan after a change is skipped.
void VMPackageManagerApp::setToolRegistry(VMToolRegistry* registry)
{
    m_registry = registry;
}

QStringList VMPackageManagerApp::providedToolNames() const
{
    return {kList, kInstall, kUninstall, kSearch};
}

QList<QJsonObject> VMPackageManagerApp::toolDefinitions(ToolDefinitionFormat format) const
{
    // `category` is the one argument not marked as required, since execute falls back to "all".
    // The keys used here are those execute reads.
    const auto text = [](const QString& description) { return schemaProperty(u"string"_s, description); };
    return {
        toolDefinition(format, kList,
                       u"List installed packages and CLI tools in the VM. Shows name, category, and whether each "
                       "tool is available to the AI."_s,
                       objectSchema({{u"category"_s, text(u"Filter by category: 'ai', 'dev', 'lang', 'util', "
                                                          "'data', or 'all' (default)"_s)}})),
        toolDefinition(format, kInstall,
                       u"Install a package or CLI tool in the VM (a Debian package, or a tool of the catalog). "
                       "Give one name; commands are not accepted."_s,
                       objectSchema({{u"name"_s, text(u"Tool name from catalog (e.g., 'jq', 'gh', 'claude-code') "
                                                      "or a Debian package name (e.g., 'curl')"_s)}},
                                    {u"name"_s})),
        toolDefinition(format, kUninstall, u"Uninstall a package from the VM."_s,
                       objectSchema({{u"name"_s, text(u"Package name to uninstall"_s)}}, {u"name"_s})),
        toolDefinition(format, kSearch, u"Search for available packages in the VM's package repositories (apt)."_s,
                       objectSchema({{u"query"_s, text(u"Search term"_s)}}, {u"query"_s})),
    };
}

QString VMPackageManagerApp::displayLabel(const ToolCall& call) const
{
    // The label shows the argument as it came, before validation, and a missing one leaves nothing
    // after the colon.
    const auto argument = [&](const QString& key) { return textMember(call.arguments, key).value_or(QString()); };
    if (call.name == kList)
        return u"List packages"_s;
    if (call.name == kInstall)
        return u"Install: "_s + argument(u"name"_s);
    if (call.name == kUninstall)
        return u"Uninstall: "_s + argument(u"name"_s);
    if (call.name == kSearch)
        return u"Search: "_s + argument(u"query"_s);
    return call.name;
}

// Each limit is longer than the timeout given to the guest command, so that the command's own
// timeout runs out first and its result can still be reported. A search has no rescan behind it
// and gets a smaller margin. The list tool and unknown names have no limit of their own here.
std::optional<double> VMPackageManagerApp::executionTimeLimit(const QString& toolName) const
{
    if (toolName == kInstall)
        return kInstallTimeoutSeconds + 30;  // the registry's rescan follows
    if (toolName == kUninstall)
        return kUninstallTimeoutSeconds + 30;
    if (toolName == kSearch)
        return kSearchTimeoutSeconds + 10;
    return std::nullopt;
}

bool VMPackageManagerApp::isValidPackageName(const QString& name)
{
    // Anchoring makes the whole name match, so "curl; ls" fails although it begins with a valid
    // name. "g++" and "python3.11" pass. The first character must be a letter or digit, which
    // keeps "-y" from reaching a command as an option. An empty name fails too.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(u"[A-Za-z0-9][A-Za-z0-9+.:_-]*"_s));
    return name.size() <= kMaxNameLength && pattern.match(name).hasMatch();
}

QString VMPackageManagerApp::installCommand(const QString& name)
{
    // kPrepareLists ends with a line break, so the install starts on a line of its own, and being
    // last it sets the exit status of the whole script. A failed list update therefore does not
    // fail the install by itself.
    return QString::fromUtf16(kPrepareLists) + u"apt-get install -y --no-install-recommends "_s + shellQuote(name);
}

// The first manager that has the package removes it, in the order apt, pip3, npm, and the script's
// exit status is that of the branch taken. dpkg reports "install ok installed" for a present
// package, which the grep matches; "deinstall ok config-files", left after a removal, does not
// match and falls through. The name is quoted once into n and expanded only within double quotes.
QString VMPackageManagerApp::uninstallCommand(const QString& name)
{
    // pip3 and npm only for what they installed, and only when the guest
    // has them; otherwise the answer says it is not installed, exit 1.
    return u"n="_s + shellQuote(name)
        + u"\n"
          "if dpkg-query -W -f='${Status}' \"$n\" 2>/dev/null | grep -q ' installed$'; then\n"
          "  DEBIAN_FRONTEND=noninteractive apt-get remove -y \"$n\"\n"
          "elif command -v pip3 >/dev/null 2>&1 && pip3 show \"$n\" >/dev/null 2>&1; then\n"
          "  PIP_BREAK_SYSTEM_PACKAGES=1 pip3 uninstall -y \"$n\"\n"
          "elif command -v npm >/dev/null 2>&1 && npm ls -g --depth=0 \"$n\" >/dev/null 2>&1; then\n"
          "  npm uninstall -g \"$n\"\n"
          "else\n"
          "  echo \"$n is not installed (apt, pip3 or npm).\"; exit 1\n"
          "fi"_s;
}

// The "--" ends the options, so a query such as "-x" is searched for and not parsed. Output and
// errors are collected in one variable and the status in s before printing, since a pipe into head
// would report head's status. At most 30 lines come back; an empty result prints nothing.
QString VMPackageManagerApp::searchCommand(const QString& query)
{
    // The search's own status, not the status of the head that cuts it.
    return QString::fromUtf16(kPrepareLists) + u"out=$(apt-cache search -- "_s + shellQuote(query)
        + u" 2>&1); s=$?\n"
          "[ -n \"$out\" ] && printf '%s\\n' \"$out\" | head -n 30\n"
          "exit $s"_s;
}

QCoro::Task<ToolResultPayload> VMPackageManagerApp::execute(ToolCall call, CancelToken /*cancel*/)
{
    if (call.name == kList) {
        // A missing category means no filter.
        const QString category = textMember(call.arguments, u"category"_s).value_or(u"all"_s);
        co_return co_await listPackages(call, category);
    }
    if (call.name == kInstall || call.name == kUninstall) {
        const std::optional<QString> name = textMember(call.arguments, u"name"_s);
        if (!name)
            co_return packageAnswer(call, u"Error: Missing 'name' parameter."_s, true);
        // The one check on names before they reach a command, and it applies to catalogue names as
        // well as Debian ones. A refusal repeats the rule so the caller can correct the name.
        if (!isValidPackageName(*name))
            co_return packageAnswer(call, u"Error: '%1' is not a package name. "_s.arg(*name) + nameRule(), true);
        if (call.name == kInstall)
            co_return co_await installPackage(call, *name);
        co_return co_await uninstallPackage(call, *name);
    }
    if (call.name == kSearch) {
        const std::optional<QString> query = textMember(call.arguments, u"query"_s);
        if (!query || query->trimmed().isEmpty())
            co_return packageAnswer(call, u"Error: Missing 'query' parameter."_s, true);
        // A query is free text, so the name pattern does not apply: "json parser" with its space
        // is fine. Control characters such as a line break or tab are refused, which keeps the
        // term on one line.
        const bool control = std::any_of(query->cbegin(), query->cend(), [](QChar c) { return c.category() == QChar::Other_Control; });
        if (control || query->size() > kMaxNameLength)
            co_return packageAnswer(call, u"Error: The search term must be one line of at most %1 characters."_s.arg(kMaxNameLength),
                             true);
        co_return co_await searchPackages(call, *query);
    }
    co_return packageAnswer(call, u"Error: Unknown packages tool"_s, true);
}

QCoro::Task<ToolResultPayload> VMPackageManagerApp::listPackages(ToolCall call, QString category)
{
    // The registry supplies the main part of the list, so without it there is no partial answer.
    if (!m_registry)
        co_return packageAnswer(call, u"Error: Tool registry not available."_s, true);
    QStringList lines;
    int count = 0;
    for (const VMCLITool& tool : m_registry->installedTools()) {
        // The comparison is exact. An unknown category matches nothing and ends in the "No
        // installed tools in category" answer.
        if (category != "all"_L1 && tool.category != category)
            continue;
        ++count;
        // "[AI]" and the four spaces have the same width, which keeps the names aligned.
        lines.append((tool.isAgentUsable ? u"[AI]"_s : u"    "_s) + u' ' + tool.displayName + u" ("_s + tool.binaryName
                     + u") \u2014 "_s + tool.description);
    }

    // Packages installed here that the guest still has, by dpkg's word.
    QPointer<VMPackageManagerApp> self(this);
    // The remembered packages carry no category, so they appear only under "all". The test for an
    // empty list matters: dpkg-query -W without names would print every package in the guest.
    // Shadow mode leaves the guest alone and lists the registry's tools only.
    if (category == "all"_L1 && !m_installedPackages.isEmpty() && m_bridge && !shadowed()) {
        QStringList quoted;
        for (const QString& name : m_installedPackages)
            quoted.append(shellQuote(name));
        // The exit code is not looked at: dpkg-query fails if even one name is unknown, yet still
        // prints the others. Its complaints go to /dev/null, so they do not mix with the rows.
        auto query = m_bridge->exec(u"dpkg-query -W -f='${db:Status-Abbrev}\\t${Package}\\t${Version}\\n' "_s
                                        + quoted.join(u' ') + u" 2>/dev/null"_s,
                                    kListTimeoutSeconds);
        const GuestCommandResult result = co_await query;
        if (!self)
            co_return packageAnswer(call, u"Error: Tool registry not available."_s, true);
        for (const QString& line : result.output.split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(u'\t');
            // The abbreviated status is padded, as in "ii ", hence the prefix test. "ii" means
            // wanted and installed; a removed package whose configuration files remain shows "rc"
            // and is left out.
            if (fields.size() == 3 && fields.at(0).startsWith("ii"_L1)) {
                ++count;
                lines.append(u"    "_s + fields.at(1) + u" ("_s + fields.at(2) + u") \u2014 installed with packages_install"_s);
            }
        }
    }
    // Tools and remembered packages share this count, so the answer is empty only if neither gave
    // a row.
    if (count == 0) {
        co_return packageAnswer(call, u"No installed tools"_s + (category != "all"_L1 ? u" in category '"_s + category + u"'"_s : QString())
                                   + u"."_s,
                         false);
    }
    co_return packageAnswer(call, u"Installed tools (%1):\n"_s.arg(count) + lines.join(u'\n'), false);
}

QCoro::Task<ToolResultPayload> VMPackageManagerApp::installPackage(ToolCall call, QString name)
{
    // A catalogue tool installs with its own, fixed command.
    std::optional<QString> command;
    bool fromCatalogue = false;
    if (m_registry) {
        for (const VMCLITool& tool : m_registry->catalogTools()) {
            // Either the catalogue id or the name of the program will do, and the first match
            // wins. The catalogue comes before apt, so a name known to both uses the catalogue's
            // command.
            if (tool.id == name || tool.binaryName == name) {
                // A catalogue tool without a command ends here and does not fall through to apt,
                // where the same name could be a different package.
                if (tool.installCommand.isEmpty())
                    co_return packageAnswer(call, u"Error: %1 cannot be installed from the catalog here."_s.arg(tool.displayName),
                                     true);
                command = tool.installCommand;
                fromCatalogue = true;
                break;
            }
        }
    }
    // Reached for names the catalogue does not have, or when there is no registry.
    if (!command)
        command = installCommand(name);
    // Comes after the command is chosen, so the simulated answer can show it, and before the
    // bridge test, so it works without a VM.
    if (shadowed()) {
        co_return packageAnswer(call, u"[SHADOW] Would have installed '%1' (simulated; nothing was installed) with: "_s.arg(name)
                                   + LinuxBridge::shadowSummary(*command),
                         false);
    }
    if (!m_bridge)
        co_return packageAnswer(call, u"Error: The workspace VM is not available."_s, true);

    // Only the log gets the redacted text; the guest runs the command as it is.
    qCInfo(lcVm).noquote() << u"Packages: installing via '%1'"_s.arg(SecretRedaction::redacted(*command));
    QPointer<VMPackageManagerApp> self(this);
    auto change = runChange(*command, kInstallTimeoutSeconds);
    const GuestCommandResult result = co_await change;
    // Only apt installs are remembered, because packages_list looks these names up with dpkg;
    // catalogue tools reach that list through the registry. A failed install is not remembered.
    if (self && result.exitCode == 0 && !fromCatalogue)
        rememberInstalled(name, true);
    if (result.exitCode != 0)
        co_return packageAnswer(call, u"Install failed (exit %1):\n"_s.arg(result.exitCode) + result.output, true);
    co_return packageAnswer(call, u"Installed successfully:\n"_s + result.output, false);
}

QCoro::Task<ToolResultPayload> VMPackageManagerApp::uninstallPackage(ToolCall call, QString name)
{
    const QString command = uninstallCommand(name);
    // As with an install, simulation comes before the bridge test and nothing is forgotten from
    // the remembered list.
    if (shadowed())
        co_return packageAnswer(call, u"[SHADOW] Would have uninstalled '%1' (simulated; nothing was removed)."_s.arg(name),
                         false);
    if (!m_bridge)
        co_return packageAnswer(call, u"Error: The workspace VM is not available."_s, true);

    qCInfo(lcVm).noquote() << u"Packages: uninstalling '%1'"_s.arg(name);
    QPointer<VMPackageManagerApp> self(this);
    auto change = runChange(command, kUninstallTimeoutSeconds);
    const GuestCommandResult result = co_await change;
    // A package that was not installed makes the script exit 1, so its name stays remembered;
    // packages_list still leaves it out, because dpkg no longer reports it as installed.
    if (self && result.exitCode == 0)
        rememberInstalled(name, false);
    if (result.exitCode != 0)
        co_return packageAnswer(call, u"Uninstall failed (exit %1):\n"_s.arg(result.exitCode) + result.output, true);
    co_return packageAnswer(call, u"Uninstall result:\n"_s + result.output, false);
}

QCoro::Task<ToolResultPayload> VMPackageManagerApp::searchPackages(ToolCall call, QString query)
{
    // Reading the lists may fetch them first: not done in shadow mode.
    if (shadowed())
        co_return packageAnswer(call, u"[SHADOW] Would have searched the package lists for '%1' (simulated)."_s.arg(query),
                         false);
    if (!m_bridge)
        co_return packageAnswer(call, u"Error: The workspace VM is not available."_s, true);

    QPointer<VMPackageManagerApp> self(this);
    // Marks the work itself and does not use runChange: a search changes no package, so no rescan
    // is due and the last output stays as it was.
    beginWork();
    auto running = m_bridge->exec(searchCommand(query), kSearchTimeoutSeconds);
    const GuestCommandResult result = co_await running;
    const QString trimmed = result.output.trimmed();
    if (self) {
        // The results are stored before endWork, so whoever reacts to the end of the work already
        // finds them. The same results again send no signal. A failed search stores its error text
        // here too.
        if (m_lastSearchResults != trimmed) {
            m_lastSearchResults = trimmed;
            emit lastSearchResultsChanged();
        }
        endWork();
    }
    if (result.exitCode != 0)
        co_return packageAnswer(call, u"Search failed (exit %1):\n"_s.arg(result.exitCode) + trimmed, true);
    // A search that ran well but matched nothing is an answer, not an error.
    if (trimmed.isEmpty())
        co_return packageAnswer(call, u"No packages found matching '%1'."_s.arg(query), false);
    co_return packageAnswer(call, u"Search results for '%1':\n"_s.arg(query) + trimmed, false);
}

// The registry rescans after every change, whatever its outcome.
QCoro::Task<GuestCommandResult> VMPackageManagerApp::runChange(QString command, int timeoutSeconds)
{
    QPointer<VMPackageManagerApp> self(this);
    beginWork();
    // The bridge is dereferenced unchecked: callers must have tested it, with no wait in between.
    auto running = m_bridge->exec(command, timeoutSeconds);
    const GuestCommandResult result = co_await running;
    // The guest's work is finished even if this object is gone, so the result still goes back to
    // the caller.
    if (!self)
        co_return result;
    // Published before the rescan, so the output can be seen while the registry is still scanning.
    setLastOutput(result.output);
    // Waiting here means that a packages_list called after the answer sees the change. The local
    // QPointer is a fresh look at the registry after the command's wait.
    if (QPointer<VMToolRegistry> registry = m_registry)
        co_await registry->scanInstalledTools();
    // The rescan was a second wait, so the earlier test no longer counts.
    if (self)
        endWork();
    co_return result;
}

bool VMPackageManagerApp::shadowed() const
{
    // No VMState means real changes, not simulated ones.
    return m_vmState && m_vmState->shadowMode();
}

void VMPackageManagerApp::beginWork()
{
    // Signals only the step from 0 to 1. Two overlapping jobs take the count through 1, 2, 1, 0
    // and give one signal at the start and one at the end.
    if (m_running++ == 0)
        emit isWorkingChanged();
}

void VMPackageManagerApp::endWork()
{
    // The test for a positive count comes first, so an unmatched call cannot take it below 0 and
    // upset later starts.
    if (m_running > 0 && --m_running == 0)
        emit isWorkingChanged();
}

void VMPackageManagerApp::setLastOutput(const QString& output)
{
    if (m_lastOutput == output)
        return;
    m_lastOutput = output;
    emit lastOutputChanged();
}

void VMPackageManagerApp::rememberInstalled(const QString& name, bool installed)
{
    // Nothing to do if the list already says so, which keeps names unique and avoids rewriting the
    // file.
    if (installed == m_installedPackages.contains(name))
        return;
    if (installed)
        m_installedPackages.append(name);
    else
        m_installedPackages.removeAll(name);
    QString error;
    // The whole list is written each time. If that fails, the list in memory keeps the change for
    // this run, and the next successful write includes it.
    if (!writeJsonFile(m_statePath, QJsonArray::fromStringList(m_installedPackages), &error))
        qCWarning(lcVm).noquote() << "VMPackageManagerApp: could not save the installed packages —" << error;
}

// Names that are no package names are dropped: they would reach the guest.
void VMPackageManagerApp::loadInstalledPackages()
{
    const JsonReadResult read = readJsonFile(m_statePath);
    // A missing or unreadable file, or one that is not an array, leaves the list empty and does
    // not stop construction.
    if (!read.ok() || !read.value.isArray())
        return;
    for (const QJsonValue& value : read.value.toArray()) {
        // A value that is not a string becomes an empty one, which the name check then drops along
        // with invalid names. Duplicates are skipped, and the file itself is not rewritten here.
        const QString name = value.toString();
        if (isValidPackageName(name) && !m_installedPackages.contains(name))
            m_installedPackages.append(name);
    }
}
