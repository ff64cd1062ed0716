/*
 * Turns the package app and its tool registry into rows for QML, and user actions into tool calls.
 * The lists are built afresh at each read, so listsChanged is all that is needed to refresh them.
 * Install, uninstall and search share one path: a detached coroutine builds a tool call, awaits
 * its result from the package app and then signals the views. A search also stores its answer as
 * text, from which the hits are parsed on each read.
 */
#include "vm/views/PackageManagerViewModel.h"

#include "core/CancelToken.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "vm/apps/VMPackageManagerApp.h"
#include "vm/clitools/VMToolRegistry.h"

#include <QRegularExpression>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;

namespace {

struct CatalogSection {
    const char* key;
    const char* title;
    const char* symbol;
};
// The keys are compared with each tool's category, and the order here is the order of the
// sections. A tool whose category is not listed appears in no section.
constexpr CatalogSection kSections[] = {
    {"ai", "AI Tools", "brain"},
    {"dev", "Dev Tools", "hammer"},
    {"lang", "Languages", "chevron.left.forwardslash.chevron.right"},
    {"util", "Utilities", "wrench.and.screwdriver"},
    {"data", "Data", "cylinder"},
};

// The one place that names a tool's row keys, so installed and catalogue rows have the same form.
QVariantMap toolRow(const VMCLITool& tool)
{
    return QVariantMap{
        {u"id"_s, tool.id},
        {u"binaryName"_s, tool.binaryName},
        {u"displayName"_s, tool.displayName},
        {u"description"_s, tool.description},
        {u"installCommand"_s, tool.installCommand},
        {u"isAgentUsable"_s, tool.isAgentUsable},
        {u"isInstalled"_s, tool.isInstalled},
        {u"symbol"_s, tool.categoryIcon()},
    };
}

} // namespace

PackageManagerViewModel::PackageManagerViewModel(QObject* parent)
    : QObject(parent)
{
}

VMToolRegistry* PackageManagerViewModel::registry() const
{
    return m_packageApp ? m_packageApp->vmToolRegistry() : nullptr;
}

void PackageManagerViewModel::setPackageApp(VMPackageManagerApp* app)
{
    if (m_packageApp == app)
        return;
    // The stored handles cut the old app and its registry alike, without asking the old app which
    // registry it had.
    for (const QMetaObject::Connection& connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_packageApp = app;
    if (app) {
        m_connections.append(connect(app, &VMPackageManagerApp::isWorkingChanged, this, &PackageManagerViewModel::listsChanged));
        // The registry's own changes (a rescan, a switch) show at once.
        if (VMToolRegistry* tools = app->vmToolRegistry())
            m_connections.append(connect(tools, &VMToolRegistry::catalogToolsChanged, this, &PackageManagerViewModel::listsChanged));
    }
    emit packageAppChanged();
    emit listsChanged();
}

void PackageManagerViewModel::setSelectedTab(int tab)
{
    // Valid tabs are 0 to 2; -1 or 3 leaves the selection as it is.
    if (tab < 0 || tab > 2 || tab == m_selectedTab)
        return;
    m_selectedTab = tab;
    emit selectedTabChanged();
}

bool PackageManagerViewModel::isWorking() const
{
    return m_packageApp && m_packageApp->isWorking();
}

QVariantList PackageManagerViewModel::installedTools() const
{
    QVariantList rows;
    if (VMToolRegistry* tools = registry()) {
        for (const VMCLITool& tool : tools->installedTools())
            rows.append(toolRow(tool));
    }
    return rows;
}

QStringList PackageManagerViewModel::installedPackages() const
{
    if (!m_packageApp)
        return {};
    // A package may be listed under a tool's id or its binary name, so both count as covered. With
    // a tool of id "ripgrep" and binary "rg", the packages "ripgrep" and "rg" are left out and
    // "jq" stays.
    QStringList covered;
    if (VMToolRegistry* tools = registry()) {
        for (const VMCLITool& tool : tools->installedTools())
            covered << tool.id << tool.binaryName;
    }
    QStringList names;
    for (const QString& name : m_packageApp->installedPackages()) {
        if (!covered.contains(name))
            names.append(name);
    }
    return names;
}

QVariantList PackageManagerViewModel::catalogSections() const
{
    QVariantList sections;
    VMToolRegistry* tools = registry();
    if (!tools)
        return sections;
    for (const CatalogSection& section : kSections) {
        QVariantList rows;
        for (const VMCLITool& tool : tools->catalogTools()) {
            if (tool.category == QLatin1String(section.key))
                rows.append(toolRow(tool));
        }
        if (rows.isEmpty())
            continue;
        sections.append(QVariantMap{
            {u"key"_s, QString::fromLatin1(section.key)},
            {u"title"_s, QString::fromLatin1(section.title)},
            {u"symbol"_s, QString::fromLatin1(section.symbol)},
            {u"tools"_s, rows},
        });
    }
    return sections;
}

void PackageManagerViewModel::setSearchQuery(const QString& query)
{
    if (m_searchQuery == query)
        return;
    m_searchQuery = query;
    emit searchChanged();
}

QVariantList PackageManagerViewModel::parseSearchHits(const QString& results)
{
    // The name cannot contain a space, so it ends at the first " - ": "gcc-12 - GNU compiler -
    // base" gives "gcc-12" and "GNU compiler - base". A line that starts with a capital or a space
    // does not match. Static, so the pattern is built once.
    static const QRegularExpression line(u"^([a-z0-9][a-z0-9+.:_-]*) - (.*)$"_s);
    QVariantList hits;
    // Splitting an empty answer gives one empty line, which the loop skips as the heading, so
    // there are no hits.
    const QStringList lines = results.split(u'\n');
    // The first line is the heading.
    for (qsizetype at = 1; at < lines.size(); ++at) {
        const QRegularExpressionMatch match = line.match(lines.at(at));
        // The app's own name check is applied as well, so a hit offers only a name that the app
        // accepts as valid.
        if (match.hasMatch() && VMPackageManagerApp::isValidPackageName(match.captured(1)))
            hits.append(QVariantMap{{u"name"_s, match.captured(1)}, {u"description"_s, match.captured(2)}});
    }
    return hits;
}

QVariantList PackageManagerViewModel::searchHits() const
{
    return parseSearchHits(m_searchResults);
}

void PackageManagerViewModel::install(const QString& name)
{
    runDetached(installPackage(name), lcVm, u"Packages: install"_s);
}

void PackageManagerViewModel::uninstall(const QString& name)
{
    runDetached(uninstallPackage(name), lcVm, u"Packages: uninstall"_s);
}

void PackageManagerViewModel::runSearch()
{
    // A query of spaces is searched; an empty one is not.
    if (m_searchQuery.isEmpty())
        return;
    runDetached(search(m_searchQuery), lcVm, u"Packages: search"_s);
}

void PackageManagerViewModel::setAgentUsable(const QString& id, bool usable)
{
    if (VMToolRegistry* tools = registry())
        tools->setAgentUsable(id, usable);
    // Sent even without a registry, so the view reads the stored values again in either case.
    emit listsChanged();
}

// The strings are taken by value: the coroutine is suspended while the tool runs, and references
// to the caller's strings could dangle by then.
QCoro::Task<void> PackageManagerViewModel::runTool(QString tool, QString key, QString value)
{
    QPointer<PackageManagerViewModel> self(this);
    QPointer<VMPackageManagerApp> app = m_packageApp;
    if (!app)
        co_return;
    // Each call gets a fresh id and a single string argument stored under key.
    ToolCall call{QUuid::createUuid().toString(QUuid::WithoutBraces), tool, {}};
    call.arguments.insert(key, ToolValue::string(value));
    auto running = app->execute(call, CancelToken());
    const ToolResultPayload result = co_await running;
    // The window may have closed during the wait; past this point members are touched, so the
    // coroutine must stop if the model is gone.
    if (!self)
        co_return;
    // Only a search stores its answer; the text returned by an install or uninstall is not kept.
    if (tool == u"packages_search") {
        m_searchResults = result.content;
        emit searchChanged();
    }
    // The lists may have changed after the rescan.
    emit listsChanged();
}

QCoro::Task<void> PackageManagerViewModel::installPackage(QString name)
{
    // No guard is needed here, since nothing of this object is used after the await.
    auto running = runTool(u"packages_install"_s, u"name"_s, std::move(name));
    co_await running;
}

QCoro::Task<void> PackageManagerViewModel::uninstallPackage(QString name)
{
    auto running = runTool(u"packages_uninstall"_s, u"name"_s, std::move(name));
    co_await running;
}

QCoro::Task<void> PackageManagerViewModel::search(QString query)
{
    QPointer<PackageManagerViewModel> self(this);
    // A count rather than a flag, because searches can overlap: two started make 2, the first to
    // end leaves 1 and isSearching stays true until the second brings it to 0.
    ++m_searches;
    emit searchChanged();
    auto running = runTool(u"packages_search"_s, u"query"_s, std::move(query));
    co_await running;
    // runTool also returns normally when the model has been destroyed, so its return does not
    // prove that the counter still exists.
    if (!self)
        co_return;
    --m_searches;
    emit searchChanged();
}
