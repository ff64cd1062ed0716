/*
 * Keeps the state of the tool catalogue by joining three sources: the built-in catalogue gives the
 * tools and their texts, the JSON file gives the flags saved earlier, and a scan of the guest
 * tells which executables are present. The flags live in m_catalogTools, and m_installedTools is a
 * copy derived from it. After a scan or a permission change the order is the same: derive the
 * copy, save, then call the listener. The skill functions are static and use none of this state.
 */
#include "vm/clitools/VMToolRegistry.h"

#include "core/AppSupportDirectory.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/ShellQuote.h"
#include "skills/SkillEngine.h"
#include "vm/bridge/LinuxBridge.h"

#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QSet>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kScanDone = u"TOVIMBLE_SCAN_DONE"_s;

}  // namespace

VMToolRegistry::VMToolRegistry(LinuxBridge* bridge, QString folder, QObject* parent)
    : QObject(parent), m_bridge(bridge)
{
    if (folder.isEmpty())
        folder = appSupportDirectory(u"v2/VMTools"_s);
    m_registryPath = QDir(folder).filePath(u"registry.json"_s);
    // Must come before loading, which only sets flags on entries already in the catalogue.
    m_catalogTools = VMCLITool::defaultCatalog();
    loadPersistedState();
}

// The installed list holds copies, so it is stale after any flag change until this runs. It keeps
// catalogue order, and the signal goes out even when nothing differs.
void VMToolRegistry::recomputeInstalled()
{
    m_installedTools.clear();
    for (const VMCLITool& tool : std::as_const(m_catalogTools)) {
        if (tool.isInstalled)
            m_installedTools.append(tool);
    }
    emit catalogToolsChanged();
}

// A missing file is the normal first start and leaves the catalogue's defaults. Otherwise loading
// is all or nothing: one bad entry discards every saved flag.
void VMToolRegistry::loadPersistedState()
{
    const JsonReadResult read = readJsonFile(m_registryPath);
    if (read.status == JsonReadResult::Status::missing)
        return;
    try {
        // An unreadable file and one that holds no array are thrown too, so they share the
        // recovery below with a malformed entry.
        if (!read.ok() || !read.value.isArray())
            throw std::runtime_error(read.ok() ? "not a JSON array" : read.error.toStdString());
        // All entries are decoded before the catalogue is touched, so a bad one late in the file
        // cannot leave half of the flags applied.
        QHash<QString, VMCLITool> saved;
        for (const QJsonValue& entry : read.value.toArray()) {
            const VMCLITool tool = VMCLITool::fromJson(entry);
            saved.insert(tool.id, tool);  // a repeated id: the later entry
        }
        for (VMCLITool& tool : m_catalogTools) {
            const auto found = saved.constFind(tool.id);
            if (found == saved.constEnd())
                continue;
            // Only the two flags are taken from the file. Names, texts and install commands stay
            // those of the built-in catalogue, so an edited or older file cannot change them. A
            // saved id the catalogue no longer has is ignored and drops out of the file at the
            // next save.
            tool.isInstalled = found->isInstalled;
            tool.isAgentUsable = found->isAgentUsable;
        }
    } catch (const std::exception& error) {
        qCCritical(lcVmToolRegistry, "VMToolRegistry: failed to load persisted state: %s", error.what());
        m_catalogTools = VMCLITool::defaultCatalog();
    }
    recomputeInstalled();
}

// Writes the whole catalogue, not just the installed tools, so a tool's agent permission survives
// while it is absent from the guest. A failed write is logged and the state in memory stands.
void VMToolRegistry::persistState()
{
    QJsonArray array;
    for (const VMCLITool& tool : std::as_const(m_catalogTools))
        array.append(tool.toJson());
    QString error;
    if (!writeJsonFile(m_registryPath, array, &error))
        qCCritical(lcVmToolRegistry, "VMToolRegistry: failed to persist state: %s", qPrintable(error));
}

QCoro::Task<bool> VMToolRegistry::scanInstalledTools()
{
    QPointer<VMToolRegistry> self(this);
    if (!m_bridge) {
        qCCritical(lcVmToolRegistry, "VMToolRegistry: bridge is nil, cannot scan");
        co_return false;
    }
    // A count rather than a flag, because scans can overlap: isScanning() stays true until the
    // last one ends. Each way out below that still has a registry must take its one off again.
    ++m_scans;
    emit isScanningChanged();
    qCInfo(lcVmToolRegistry, "VMToolRegistry: scanning for installed tools...");

    QStringList names;
    QStringList checks;
    for (const VMCLITool& tool : std::as_const(m_catalogTools)) {
        // Tools that share an executable need one check; the result is matched by executable name,
        // so it marks them all.
        if (names.contains(tool.binaryName))
            continue;
        names.append(tool.binaryName);
        // command -v is a shell builtin: no process per tool.
        checks.append(u"command -v "_s + shellQuote(tool.binaryName) + u" >/dev/null 2>&1 && echo "_s
                      + shellQuote(u"FOUND_"_s + tool.binaryName));
    }
    // The last line tells a whole answer from one cut short.
    const QString line = checks.join(u"; "_s) + u"; echo "_s + kScanDone;
    QPointer<LinuxBridge> bridge = m_bridge;
    const GuestCommandResult result = co_await bridge->exec(line, 30);
    // The registry may have been destroyed while the guest was answering, so no member may be
    // touched before this test.
    if (!self)
        co_return false;

    // Lines are trimmed first, so stray carriage returns do no harm. "FOUND_git" loses its six
    // leading characters and records "git"; other lines are ignored.
    QSet<QString> found;
    bool complete = false;
    for (QStringView piece : QStringView(result.output).split(u'\n')) {
        const QStringView trimmed = piece.trimmed();
        if (trimmed == kScanDone)
            complete = true;
        else if (trimmed.startsWith(u"FOUND_"))
            found.insert(trimmed.mid(6).toString());
    }
    // The line's exit status is that of its final echo, so absent tools do not make it fail. A
    // non-zero status means the command as a whole went wrong.
    if (result.exitCode != 0 || !complete) {
        qCWarning(lcVmToolRegistry).noquote() << "VMToolRegistry: the scan gave no whole answer; keeping the previous state:"
                                              << RedactedPreview::left(result.output, 200);
        --m_scans;
        emit isScanningChanged();
        co_return false;
    }

    // Collects only tools that go from absent to present. As the flag is saved, a tool found by an
    // earlier scan is not announced again after a restart, unless a scan in between missed it.
    QList<VMCLITool> detected;
    for (VMCLITool& tool : m_catalogTools) {
        const bool was = tool.isInstalled;
        tool.isInstalled = found.contains(tool.binaryName);
        if (tool.isInstalled && !was)
            detected.append(tool);
    }
    // Listeners read installedTools(), so the list must be current before they are called.
    recomputeInstalled();
    persistState();
    qCInfo(lcVmToolRegistry, "VMToolRegistry: found %ld installed tools", long(m_installedTools.size()));
    if (onInstalledToolsChanged)
        onInstalledToolsChanged();
    // Announced last, once the listener above has seen the new list. `detected` is a local copy,
    // so a handler may change the catalogue, say through setAgentUsable(), without disturbing this
    // loop.
    for (const VMCLITool& tool : std::as_const(detected)) {
        if (onToolDetected)
            onToolDetected(tool);
    }
    --m_scans;
    emit isScanningChanged();
    co_return true;
}

void VMToolRegistry::setAgentUsable(const QString& id, bool usable)
{
    for (VMCLITool& tool : m_catalogTools) {
        if (tool.id == id) {
            tool.isAgentUsable = usable;
            break;
        }
    }
    // The installed list carries its own copy of the flag and must be derived again. An unknown id
    // changes no flag, but the state is still saved and announced.
    recomputeInstalled();
    persistState();
    if (onInstalledToolsChanged)
        onInstalledToolsChanged();
}

// Looks for a marker anywhere in the lowered text, so an install inside a chain counts: "cd app &&
// npm install -g x" matches, while the project-local "npm install x" does not.
bool VMToolRegistry::isInstallCommand(const QString& command)
{
    const QString lower = command.toLower();
    for (const char* marker : {"apk add", "apt install", "apt-get install", "npm install -g", "npm i -g", "pip install",
                               "pip3 install", "cargo install", "gem install", "go install", "pipx install"}) {
        if (lower.contains(QLatin1String(marker)))
            return true;
    }
    return false;
}

// Claude Code gets a text written for it, other tools a template filled from their catalogue
// entry. The id is new on each call, but the skill's name is the same each time for a given tool.
VMToolRegistry::GeneratedSkill VMToolRegistry::skillFor(const VMCLITool& tool)
{
    GeneratedSkill skill;
    SkillManifest& manifest = skill.manifest;
    manifest.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    manifest.version = u"1.0.0"_s;
    manifest.createdAt = QDateTime::currentDateTimeUtc();
    manifest.updatedAt = manifest.createdAt;
    manifest.lineageType = SkillLineage::captured;
    // Stands for Claude Code and for tools of the category "ai"; the template below replaces it
    // with the tool's own category otherwise, such as "data".
    manifest.category = u"code"_s;
    if (tool.id == u"claude-code") {
        manifest.name = u"delegate_to_claude_code"_s;
        manifest.description = u"Delegate complex multi-file coding tasks to Claude Code"_s;
        manifest.triggerDescription =
            u"When the user asks for complex multi-file refactoring, debugging sessions, code reviews, or test "
            "generation that would benefit from a dedicated coding agent."_s;
        manifest.keywords = {u"claude"_s, u"code"_s, u"refactor"_s, u"debug"_s, u"review"_s, u"test"_s, u"multi-file"_s};
        // Names other agent tools such as `terminal_cd` and `code_edit`, so renaming one of those
        // means changing this text as well.
        skill.body = QStringList{
            u"# Use Claude Code for Complex Coding Tasks"_s,
            QString(),
            u"## Trigger"_s,
            u"When the user asks for complex multi-file refactoring, debugging sessions,"_s,
            u"code reviews, or test generation that would benefit from a dedicated coding agent."_s,
            QString(),
            u"## Procedure"_s,
            u"1. Navigate to the project directory: `terminal_cd` to the workspace folder"_s,
            u"2. Run Claude Code: `vm_cli_claude \"{detailed task description}\"`"_s,
            u"3. Review the changes Claude Code made via `files_read` or `terminal_run git diff`"_s,
            u"4. Report the results to the user"_s,
            QString(),
            u"## When NOT to Use"_s,
            u"- Simple single-file edits (use `code_edit` instead)"_s,
            u"- Non-coding tasks (use appropriate tools directly)"_s,
        }.join(u'\n');
        return skill;
    }
    // Lowered to read on within a sentence: "Search files" gives "When the user asks to search
    // files". Acronyms are lowered with it.
    const QString lowered = tool.description.toLower();
    manifest.name = u"use_"_s + tool.binaryName;
    manifest.description = u"Use "_s + tool.displayName + u" for "_s + lowered;
    manifest.triggerDescription = u"When the user asks to "_s + lowered;
    manifest.keywords = {tool.binaryName, tool.displayName.toLower()};
    if (tool.category != u"ai")
        manifest.category = tool.category;
    skill.body = QStringList{
        u"# Use "_s + tool.displayName,
        QString(),
        u"## Trigger"_s,
        u"When the user asks to "_s + lowered + u"."_s,
        QString(),
        u"## Procedure"_s,
        u"1. Run: `vm_cli_"_s + tool.binaryName + u" {appropriate arguments}`"_s,
        u"2. Parse the output"_s,
        u"3. Present results to the user"_s,
        QString(),
        u"## Examples"_s,
        u"- `vm_cli_"_s + tool.binaryName + u" "_s + tool.usageTemplate + u"`"_s,
    }.join(u'\n');
    return skill;
}

// Both parameters are taken by value because the coroutine outlasts the call: the tool's copy and
// the shared engine stay alive across the wait.
QCoro::Task<void> VMToolRegistry::generateSkill(VMCLITool tool, std::shared_ptr<SkillEngine> engine)
{
    const GeneratedSkill skill = skillFor(tool);
    if (engine) {
        // Through the engine's checks; a tool seen again gives a new version
        // of its skill, never a second one.
        auto deploying = engine->deploy(skill.manifest, skill.body);
        const SkillDeployment deployment = co_await deploying;
        // The task returns nothing, so a caller cannot tell a refused skill from a saved one; the
        // log holds the reason.
        if (!deployment.deployed) {
            qCWarning(lcVm).noquote() << "VMToolRegistry: could not save the skill of" << tool.displayName << "—"
                                      << deployment.reason;
            co_return;
        }
    }
    if (tool.id == u"claude-code")
        qCInfo(lcVm, "VMToolRegistry: auto-generated skill for Claude Code");
    else
        qCInfo(lcVm, "VMToolRegistry: auto-generated skill for %s", qPrintable(tool.displayName));
}
