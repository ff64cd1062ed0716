/*
 * Finds out how a project's tests are run by looking for well-known build files in its root inside
 * the guest. detectTestCommand asks the bridge about one marker file after another and turns the
 * first hit into a shell command with testCommand. Finding no marker gives an empty result, while
 * a workspace that cannot be asked raises IDEWorkspaceError.
 */
#include "vm/apps/IDEWorkspace.h"

#include "core/ShellQuote.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"

#include <array>

using namespace Qt::StringLiterals;
using Flavour = IDEWorkspace::DetectedTestCommand::Flavour;

namespace {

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

// Applies to each probe, not to the detection as a whole.
constexpr int kProbeTimeoutSeconds = 5;

} // namespace

IDEWorkspace::IDEWorkspace(LinuxBridge* bridge, RootSource root) : m_bridge(bridge), m_root(std::move(root)) {}

QString IDEWorkspace::rootPath() const
{
    return m_root ? m_root() : QString();
}

// The root is quoted, but the runner is added as it is because it holds shell syntax such as 2>&1.
// With && the tests do not start when the directory cannot be entered.
QString IDEWorkspace::testCommand(const QString& root, const QString& runner)
{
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
    case Flavour::generic:
        break;
    }
    return u"generic"_s;
}

QCoro::Task<std::optional<IDEWorkspace::DetectedTestCommand>> IDEWorkspace::detectTestCommand(CancelToken cancel)
{
    const QString root = rootPath();
    if (root.trimmed().isEmpty())
        co_return std::nullopt;
    // A described command answers with its own text, which would look like
    // a hit: in shadow mode the project cannot be probed.
    if (!m_bridge || !m_bridge->vmState() || m_bridge->vmState()->shadowMode())
        throw IDEWorkspaceError(IDEWorkspaceErrorCode::workspaceUnavailable,
                                u"The workspace cannot be probed for a test suite right now."_s);
    for (const TestMarker& marker : kTestMarkers) {
        // Checked before and after each probe, so a cancelled detection neither starts another one
        // nor acts on a late answer.
        cancel.throwIfCancelled();
        const QString path = root + u'/' + QLatin1String(marker.file);
        QPointer<LinuxBridge> bridge = m_bridge;
        const QStringList arguments{path};
        // The path travels as the argument $1 and is not pasted into the script, so spaces or
        // quotes in it do no harm.
        QCoro::Task<GuestCommandResult> probing =
            bridge->exec(u"[ -f \"$1\" ] && echo YES || echo NO"_s, arguments, kProbeTimeoutSeconds);
        const GuestCommandResult answer = co_await probing;
        cancel.throwIfCancelled();
        const QString said = answer.output.trimmed();
        // Both outcomes of the test print a word and exit with 0. Anything else means the probe
        // itself failed, which must not pass for a missing file.
        if (answer.exitCode != 0 || (said != u"YES"_s && said != u"NO"_s))
            throw IDEWorkspaceError(IDEWorkspaceErrorCode::workspaceUnavailable,
                                    u"The workspace did not answer: "_s + said.left(200));
        if (said == u"YES"_s)
            co_return DetectedTestCommand{testCommand(root, QLatin1String(marker.runner)), marker.flavour,
                                          QLatin1String(marker.file)};
    }
    // Reached only when every marker was answered with NO.
    co_return std::nullopt;
}
