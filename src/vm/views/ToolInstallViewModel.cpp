/*
 * Lists the tool catalogue and runs install commands through the Linux bridge. The registry holds
 * the data: ToolCatalogModel exposes it row by row, and the Filter proxy narrows and orders those
 * rows by asking the view model's accepts(). Installing a listed tool and running a typed command
 * both go through runInstall(), which collects the output, has the registry rescan the installed
 * tools and only then clears the m_isInstalling flag that keeps a second run from starting. Both
 * setRegistry() and setVMState() must have been called before a listed tool can be installed.
 */
#include "vm/views/ToolInstallViewModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/clitools/VMToolRegistry.h"
#include "vm/desktop/VMState.h"

using namespace Qt::Literals::StringLiterals;

// ---------------------------------------------------------------------------
// Catalogue rows

ToolCatalogModel::ToolCatalogModel(VMToolRegistry* registry, QObject* parent)
    : QAbstractListModel(parent), m_registry(registry)
{
    if (!m_registry)
        return;
    // The catalogue itself never changes; only its flags do.
    connect(m_registry, &VMToolRegistry::catalogToolsChanged, this, [this] {
        if (rowCount() > 0)
            emit dataChanged(index(0), index(rowCount() - 1));
    });
}

int ToolCatalogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() || !m_registry ? 0 : int(m_registry->catalogTools().size());
}

QVariant ToolCatalogModel::data(const QModelIndex& index, int role) const
{
    // A deleted registry makes rowCount() 0, so checkIndex turns every index down before
    // m_registry is used below.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const VMCLITool& tool = m_registry->catalogTools()[index.row()];
    switch (role) {
    case IDRole:
        return tool.id;
    case BinaryNameRole:
        return tool.binaryName;
    case Qt::DisplayRole:
    case DisplayNameRole:
        return tool.displayName;
    case DescriptionRole:
        return tool.description;
    case CategoryRole:
        return tool.category;
    case CanInstallRole:
        return !tool.installCommand.isEmpty();
    case IsAgentUsableRole:
        return tool.isAgentUsable;
    case IsInstalledRole:
        return tool.isInstalled;
    default:
        return {};
    }
}

QHash<int, QByteArray> ToolCatalogModel::roleNames() const
{
    return {{IDRole, "toolID"},           {BinaryNameRole, "binaryName"},
            {DisplayNameRole, "displayName"}, {DescriptionRole, "toolDescription"},
            {CategoryRole, "category"},     {CanInstallRole, "canInstall"},
            {IsAgentUsableRole, "isAgentUsable"}, {IsInstalledRole, "isInstalled"}};
}

// ---------------------------------------------------------------------------
// Shown rows: the screen's filter, grouped by category in the screen's order

class ToolInstallViewModel::Filter : public QSortFilterProxyModel {
public:
    // The reference stays valid because the view model holds this filter in m_filtered.
    explicit Filter(const ToolInstallViewModel& owner) : m_owner(owner) {}

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex&) const override { return m_owner.accepts(sourceRow); }
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override
    {
        const QStringList order = categoryOrder();
        // Rows compare by their category's place in the list: ai is 0 and util 3, so ai comes
        // first. Within a category the catalogue's order decides. A category outside the list
        // would give -1, but accepts() keeps such rows out.
        const qsizetype a = order.indexOf(left.data(ToolCatalogModel::CategoryRole).toString());
        const qsizetype b = order.indexOf(right.data(ToolCatalogModel::CategoryRole).toString());
        return a != b ? a < b : left.row() < right.row();
    }

private:
    const ToolInstallViewModel& m_owner;
};

ToolInstallViewModel::ToolInstallViewModel(QObject* parent) : QObject(parent) {}

ToolInstallViewModel::~ToolInstallViewModel() = default;

void ToolInstallViewModel::setRegistry(VMToolRegistry* registry)
{
    if (registry == m_registry)
        return;
    if (m_registry)
        disconnect(m_registry, nullptr, this, nullptr);
    m_registry = registry;
    m_filtered.reset();
    m_catalog = std::make_unique<ToolCatalogModel>(registry);
    auto filter = std::make_unique<Filter>(*this);
    filter->setSourceModel(m_catalog.get());
    filter->setDynamicSortFilter(true);
    // Without a sort column the proxy would keep the catalogue's order and not use lessThan().
    filter->sort(0);
    m_filtered = std::move(filter);
    if (registry) {
        connect(registry, &VMToolRegistry::catalogToolsChanged, this, &ToolInstallViewModel::registryStateChanged);
        connect(registry, &VMToolRegistry::isScanningChanged, this, &ToolInstallViewModel::registryStateChanged);
    }
    emit registryChanged();
    emit registryStateChanged();
}

void ToolInstallViewModel::setVMState(VMState* state)
{
    if (state == m_vmState)
        return;
    m_vmState = state;
    emit vmStateChanged();
}

void ToolInstallViewModel::setSearchText(const QString& text)
{
    if (text == m_searchText)
        return;
    m_searchText = text;
    refilter();
}

void ToolInstallViewModel::setCustomInstallCommand(const QString& text)
{
    if (text == m_customInstallCommand)
        return;
    m_customInstallCommand = text;
    emit customInstallCommandChanged();
}

bool ToolInstallViewModel::isScanning() const
{
    return m_registry && m_registry->isScanning();
}

int ToolInstallViewModel::installedCount() const
{
    return m_registry ? int(m_registry->installedTools().size()) : 0;
}

QAbstractItemModel* ToolInstallViewModel::tools() const
{
    return m_filtered.get();
}

QStringList ToolInstallViewModel::categoryOrder()
{
    return {u"ai"_s, u"dev"_s, u"lang"_s, u"util"_s, u"data"_s};
}

QString ToolInstallViewModel::categoryTitle(const QString& category)
{
    VMCLITool tool;
    tool.category = category;
    return tool.categoryDisplayName();
}

QString ToolInstallViewModel::categorySymbol(const QString& category)
{
    VMCLITool tool;
    tool.category = category;
    return tool.categoryIcon();
}

bool ToolInstallViewModel::accepts(int sourceRow) const
{
    if (!m_registry || sourceRow < 0 || sourceRow >= m_registry->catalogTools().size())
        return false;
    const VMCLITool& tool = m_registry->catalogTools()[sourceRow];
    // Only the five categories of the screen have sections.
    if (!categoryOrder().contains(tool.category))
        return false;
    if (!m_selectedCategory.isEmpty() && m_selectedCategory != tool.category)
        return false;
    if (m_searchText.isEmpty())
        return true;
    // Both sides are lowered, so GIT finds a tool named Git; a hit in name, binary or description
    // is enough.
    const QString query = m_searchText.toLower();
    return tool.displayName.toLower().contains(query) || tool.binaryName.toLower().contains(query)
           || tool.description.toLower().contains(query);
}

QStringList ToolInstallViewModel::filteredToolIDs(const QString& category) const
{
    QStringList ids;
    if (!m_registry)
        return ids;
    for (int row = 0; row < m_registry->catalogTools().size(); ++row) {
        // Uses the same test as the proxy, so a section's ids match its shown rows, in catalogue
        // order.
        if (m_registry->catalogTools()[row].category == category && accepts(row))
            ids.append(m_registry->catalogTools()[row].id);
    }
    return ids;
}

void ToolInstallViewModel::refilter()
{
    // Search text and category live outside the source model, so the proxy cannot notice their
    // change and has to be told to filter again.
    if (m_filtered)
        m_filtered->invalidate();
    emit filterChanged();
}

void ToolInstallViewModel::selectAll()
{
    m_selectedCategory.clear();
    refilter();
}

void ToolInstallViewModel::selectCategory(const QString& category)
{
    // Choosing the selected category again clears it: dev, then dev, ends with an empty string,
    // which accepts() reads as all categories.
    m_selectedCategory = m_selectedCategory == category ? QString() : category;
    refilter();
}

void ToolInstallViewModel::installTool(const QString& id)
{
    // runInstall() uses the bridge without a check of its own and relies on this one. The flag
    // allows one run at a time, shared with runCustomCommand().
    if (!m_registry || !m_vmState || !m_vmState->linuxBridge() || m_isInstalling)
        return;
    for (const VMCLITool& tool : m_registry->catalogTools()) {
        if (tool.id != id || tool.installCommand.isEmpty())
            continue;
        // The strings are passed by value, so the run keeps its own copies should the catalogue
        // change during the wait.
        runDetached(runInstall(tool.installCommand, u"Installing "_s + tool.displayName + u"...\n"_s,
                               u"\nInstall failed (exit "_s, u"\nInstall complete."_s, false),
                    lcVm, u"ToolInstallView: install"_s);
        return;
    }
}

void ToolInstallViewModel::runCustomCommand()
{
    if (!m_vmState || !m_vmState->linuxBridge() || m_isInstalling)
        return;
    const QString command = m_customInstallCommand.trimmed();
    if (command.isEmpty())
        return;
    runDetached(runInstall(command, u"Running: "_s + command + u"\n"_s, u"\nCommand failed (exit "_s, u"\nDone."_s, true),
                lcVm, u"ToolInstallView: custom command"_s);
}

QCoro::Task<void> ToolInstallViewModel::runInstall(QString command, QString heading, QString failurePrefix,
                                                   QString successLine, bool clearsField)
{
    // The wait below can outlast the view model, so bridge and registry are taken from its members
    // now, and members are touched later only behind a check of self.
    QPointer<ToolInstallViewModel> self(this);
    QPointer<LinuxBridge> bridge = m_vmState->linuxBridge();
    QPointer<VMToolRegistry> registry = m_registry;
    // Set before the first wait, so a second click finds it and returns.
    m_isInstalling = true;
    m_installOutput = heading;
    emit installChanged();
    const GuestCommandResult result = co_await bridge->exec(command, commandTimeoutSeconds);
    if (self) {
        m_installOutput += result.output;
        // The prefix leaves its bracket open: for a listed tool, exit code 2 gives "Install failed
        // (exit 2)", with the number and closing bracket added here.
        m_installOutput += result.exitCode != 0 ? failurePrefix + QString::number(result.exitCode) + u")"_s : successLine;
        emit installChanged();
    }
    // A closed sheet still gets its rescan.
    if (registry)
        co_await registry->scanInstalledTools();
    // The rescan was a second wait, so self is checked again. Until here m_isInstalling stayed
    // true, which holds back new runs while the installed flags are refreshed.
    if (!self)
        co_return;
    // Only typed commands ask for this, and the field is emptied after a failure too.
    if (clearsField)
        setCustomInstallCommand(QString());
    m_isInstalling = false;
    emit installChanged();
    emit commandFinished();
}

void ToolInstallViewModel::scan()
{
    // Does not look at m_isInstalling, so a scan can be asked for while a command runs.
    if (m_registry)
        runDetached(m_registry->scanInstalledTools(), lcVm, u"ToolInstallView: scan"_s);
}

void ToolInstallViewModel::setAgentUsable(const QString& id, bool usable)
{
    if (m_registry)
        m_registry->setAgentUsable(id, usable);
}
