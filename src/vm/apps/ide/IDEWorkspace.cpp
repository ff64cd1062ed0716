/*
 * Keeps the state of the open project in memory (folder, settings, recent files, bookmarks),
 * describes it as text, and finds out how to run the project's tests. open sets the folder that
 * projectRoot returns; before that the fallback source is asked. The settings travel to and from
 * JSON, and updateSettings both changes them and writes the reply. detectTestCommand is the one
 * method here that runs commands in the guest: it probes the project root for marker files and
 * builds a shell command from the first one found.
 */
#include "vm/apps/ide/IDEWorkspace.h"

#include "core/JsonDecoding.h"
#include "core/RedactedPreview.h"
#include "core/ShellQuote.h"
#include "core/Text.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"

#include <QJsonArray>

#include <algorithm>
#include <array>

using namespace Qt::StringLiterals;
using Flavour = IDEWorkspace::DetectedTestCommand::Flavour;

namespace {

// The file to look for directly in the project root, the flavour reported for it, and the shell
// text that runs the tests. The runner is used unquoted, so its redirection of errors into the
// output takes effect.
struct TestMarker {
    const char* file;
    Flavour flavour;
    const char* runner;
};

// Probed in this order; the first marker found names the runner.
constexpr std::array<TestMarker, 8> kTestMarkers = {{
    {"Package.swift", Flavour::swift, "swift test 2>&1"},
    {"Cargo.toml", Flavour::cargo, "cargo test --quiet 2>&1"},
    {"go.mod", Flavour::go, "go test ./... 2>&1"},
    {"pyproject.toml", Flavour::pytest, "pytest -q --tb=no 2>&1"},
    {"pytest.ini", Flavour::pytest, "pytest -q --tb=no 2>&1"},
    {"setup.py", Flavour::pytest, "pytest -q --tb=no 2>&1"},
    {"package.json", Flavour::node, "npm test --silent 2>&1"},
    {"Gemfile", Flavour::ruby, "bundle exec rspec --format progress 2>&1"},
}};

// Applies to one probe, not to the whole detection: eight markers that all answer slowly can take
// close to 40 seconds together.
constexpr int kProbeTimeoutSeconds = 5;

} // namespace

// The keys written here are the ones fromJson reads, so a renamed key has to change in both
// places.
QJsonObject IDEWorkspaceSettings::toJson() const
{
    QJsonObject associations;
    for (auto it = fileAssociations.cbegin(); it != fileAssociations.cend(); ++it)
        associations.insert(it.key(), it.value());
    return QJsonObject{{u"indentSize"_s, indentSize},
                       {u"useTabs"_s, useTabs},
                       {u"encoding"_s, encoding},
                       {u"lineEnding"_s, lineEnding},
                       {u"excludePatterns"_s, QJsonArray::fromStringList(excludePatterns)},
                       {u"fileAssociations"_s, associations}};
}

IDEWorkspaceSettings IDEWorkspaceSettings::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    IDEWorkspaceSettings settings;
    // Clamped while still 64 bits wide, so a huge number becomes 8 instead of wrapping when it is
    // narrowed to int; 0 becomes 1.
    settings.indentSize = int(std::clamp<qint64>(reader.integer("indentSize"_L1), 1, 8));
    settings.useTabs = reader.boolean("useTabs"_L1);
    settings.encoding = reader.string("encoding"_L1);
    settings.lineEnding = reader.string("lineEnding"_L1);
    settings.excludePatterns = reader.stringList("excludePatterns"_L1);
    const QJsonObject associations = reader.jsonObject("fileAssociations"_L1);
    for (auto it = associations.constBegin(); it != associations.constEnd(); ++it) {
        // One value that is not a string rejects the whole settings object, and the error names
        // the entry, as in "fileAssociations.txt" for the key "txt".
        if (!it.value().isString())
            throw JsonDecodeError(JsonDecodeError::Code::typeMismatch, u"fileAssociations."_s + it.key(),
                                  u"Expected a string"_s);
        settings.fileAssociations.insert(it.key(), it.value().toString());
    }
    return settings;
}

// The shared text block of info and updateSettings. File associations are not part of it.
QString IDEWorkspaceSettings::summary() const
{
    return QStringList{u"Indent: "_s + (useTabs ? u"tabs"_s : QString::number(indentSize) + u" spaces"_s),
                       u"Encoding: "_s + encoding, u"Line ending: "_s + lineEnding,
                       u"Exclude: "_s + excludePatterns.join(u", "_s)}
        .join(u'\n');
}

IDEWorkspace::IDEWorkspace(LinuxBridge* bridge, RootSource fallbackRoot)
    : m_bridge(bridge), m_fallbackRoot(std::move(fallbackRoot))
{
}

// A folder set by open wins over the fallback. The result is empty when neither gives one, and
// callers have to allow for that.
QString IDEWorkspace::projectRoot() const
{
    if (m_rootPath)
        return *m_rootPath;
    return m_fallbackRoot ? m_fallbackRoot() : QString();
}

void IDEWorkspace::open(const QString& path)
{
    // Only the folder changes; settings, recent files and bookmarks carry over from the folder
    // that was open before.
    m_rootPath = path;
}

QString IDEWorkspace::info() const
{
    // Looks at the opened folder alone, so a root that comes from the fallback source is still
    // reported as no workspace open.
    if (!m_rootPath)
        return u"No workspace open. Use ide_workspace_open to open a folder."_s;
    QStringList lines{u"Workspace: "_s + *m_rootPath, m_settings.summary()};
    if (!m_recentFiles.isEmpty()) {
        lines.append(u"\nRecent files:"_s);
        for (const QString& file : m_recentFiles.mid(0, 10))
            lines.append(u"  "_s + file);
    }
    if (!m_bookmarks.isEmpty()) {
        lines.append(u"\nBookmarks:"_s);
        for (const QString& bookmark : m_bookmarks)
            lines.append(u"  "_s + bookmark);
    }
    return lines.join(u'\n');
}

// Changes only the values that are given and lists each one in the reply. A call without values
// changes nothing and returns the current settings.
QString IDEWorkspace::updateSettings(std::optional<qint64> indentSize, std::optional<bool> useTabs,
                                     std::optional<QString> encoding, std::optional<QString> excludePatterns)
{
    QStringList changes;
    if (indentSize) {
        m_settings.indentSize = int(std::clamp<qint64>(*indentSize, 1, 8));
        // Reports the stored value and not the requested one: a request for 20 answers
        // "indent_size=8".
        changes.append(u"indent_size="_s + QString::number(m_settings.indentSize));
    }
    if (useTabs) {
        m_settings.useTabs = *useTabs;
        changes.append(*useTabs ? u"use_tabs=true"_s : u"use_tabs=false"_s);
    }
    if (encoding) {
        m_settings.encoding = *encoding;
        changes.append(u"encoding="_s + *encoding);
    }
    if (excludePatterns) {
        // The given text replaces the whole list. "build, dist" is split at the comma and trimmed
        // to "build" and "dist".
        QStringList patterns;
        for (const QString& piece : excludePatterns->split(u','))
            patterns.append(trimmedSpacesAndTabs(piece).toString());
        m_settings.excludePatterns = patterns;
        changes.append(u"exclude_patterns=["_s + patterns.join(u", "_s) + u']');
    }
    if (changes.isEmpty())
        return u"Current settings:\n"_s + m_settings.summary();
    return u"Updated: "_s + changes.join(u", "_s) + u"\n\n"_s + m_settings.summary();
}

void IDEWorkspace::noteRecentFile(const QString& path)
{
    // Removing the path first keeps it in the list once and moves it to the front: noting c in a,
    // b, c gives c, a, b. The oldest entries then drop off the end.
    m_recentFiles.removeAll(path);
    m_recentFiles.prepend(path);
    while (m_recentFiles.size() > kMaxRecentFiles)
        m_recentFiles.removeLast();
}

QString IDEWorkspace::testCommand(const QString& root, const QString& runner)
{
    // The root becomes part of the command text here, so it has to be quoted. The && keeps the
    // tests from running in some other folder when cd fails.
    return u"cd "_s + shellQuote(root) + u" && "_s + runner;
}

QString IDEWorkspace::flavourName(DetectedTestCommand::Flavour flavour)
{
    switch (flavour) {
    case Flavour::swift:
        return u"swift"_s;
    case Flavour::node:
        return u"node"_s;
    case Flavour::pytest:
        return u"pytest"_s;
    case Flavour::cargo:
        return u"cargo"_s;
    case Flavour::go:
        return u"go"_s;
    case Flavour::ruby:
        return u"ruby"_s;
    // Shares the return after the switch, which also answers for a value outside the enumeration.
    case Flavour::generic:
        break;
    }
    return u"generic"_s;
}

QCoro::Task<std::optional<IDEWorkspace::DetectedTestCommand>> IDEWorkspace::detectTestCommand(CancelToken cancel)
{
    // Read once, so opening another folder while a probe is awaited does not mix two projects in
    // one detection. An empty root means there is nothing to probe and gives no command, not an
    // error.
    const QString root = projectRoot();
    if (root.trimmed().isEmpty())
        co_return std::nullopt;
    // A described command answers with its own text, which would look like
    // a hit: in shadow mode the project cannot be probed.
    if (!m_bridge || !m_bridge->vmState() || m_bridge->vmState()->shadowMode())
        throw IDEWorkspaceError(IDEWorkspaceErrorCode::workspaceUnavailable,
                                u"The workspace cannot be probed for a test suite right now."_s);
    for (const TestMarker& marker : kTestMarkers) {
        cancel.throwIfCancelled();
        const QString path = root + u'/' + QLatin1String(marker.file);
        QPointer<LinuxBridge> bridge = m_bridge;
        const QStringList arguments{path};
        // Both branches end in echo, so a missing file still exits with 0 and a non-zero status
        // can only mean that the probe itself went wrong. The path goes in as $1 and needs no
        // quoting.
        QCoro::Task<GuestCommandResult> probing =
            bridge->exec(u"[ -f \"$1\" ] && echo YES || echo NO"_s, arguments, kProbeTimeoutSeconds);
        const GuestCommandResult answer = co_await probing;
        // Checked again because cancellation may have come while the answer was awaited.
        cancel.throwIfCancelled();
        const QString said = answer.output.trimmed();
        // Anything but a plain YES or NO stops the detection. Reading it as NO could pass over the
        // right marker and pick a later one.
        if (answer.exitCode != 0 || (said != u"YES"_s && said != u"NO"_s))
            throw IDEWorkspaceError(IDEWorkspaceErrorCode::workspaceUnavailable,
                                    u"The workspace did not answer: "_s + RedactedPreview::left(said, 200));
        // With go.mod and package.json both present, the first two probes say NO, go.mod says YES,
        // and the result is the cd followed by "go test ./... 2>&1"; package.json is not probed.
        if (said == u"YES"_s)
            co_return DetectedTestCommand{testCommand(root, QLatin1String(marker.runner)), marker.flavour,
                                          QLatin1String(marker.file)};
    }
    co_return std::nullopt;
}
