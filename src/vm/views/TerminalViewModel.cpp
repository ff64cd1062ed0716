/*
 * Connects a terminal view to the app's sessions: one class lists the tabs by id, the other holds
 * the view's own state, such as typed text and search, and passes actions on to the app.
 * setTerminalApp() builds the models; lines then run from the app through TerminalLinesModel and a
 * filtering proxy to the view. A typed command is echoed as an input line and runs as a coroutine
 * that adds its output to the app. Counts and the directory are computed on request, so the change
 * signals are what makes a view ask again.
 */
#include "vm/views/TerminalViewModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/UserDefaults.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/clitools/VMToolRegistry.h"
#include "vm/desktop/VMState.h"
#include "vm/views/TerminalLinesModel.h"

using namespace Qt::Literals::StringLiterals;
using Kind = VMTerminalApp::TerminalLine::Kind;

namespace {

const QString kFontSizeKey = u"terminalFontSize"_s;

// Spaces and tabs off both ends; line breaks stay.
QString trimSpacesAndTabs(const QString& text)
{
    // For two spaces, ls and a tab, size is 5: begin stops at 2, end at 4, and mid(2, 2) gives ls.
    // Text of blanks alone ends with begin equal to end and gives an empty string, which
    // submitCommand() ignores.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(begin, end - begin);
}

}  // namespace

// ---------------------------------------------------------------------------
// Tabs

TerminalTabsModel::TerminalTabsModel(VMTerminalApp* app, QObject* parent) : QAbstractListModel(parent), m_app(app)
{
    if (!m_app)
        return;
    // Only ids are kept; data() looks up the rest by id at the time of the call.
    for (const VMTerminalApp::TerminalSession& session : m_app->sessions())
        m_ids.append(session.id);
    connect(m_app, &VMTerminalApp::sessionsChanged, this, &TerminalTabsModel::follow);
    connect(m_app, &VMTerminalApp::activeSessionIDChanged, this, &TerminalTabsModel::follow);
}

int TerminalTabsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_ids.size());
}

QVariant TerminalTabsModel::data(const QModelIndex& index, int role) const
{
    if (!m_app || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const QUuid& id = m_ids[index.row()];
    for (const VMTerminalApp::TerminalSession& session : m_app->sessions()) {
        if (session.id != id)
            continue;
        switch (role) {
        case IDRole:
            return id.toString(QUuid::WithoutBraces);
        case Qt::DisplayRole:
        case NameRole:
            return session.name;
        case DirectoryRole:
            return TerminalViewModel::abbreviate(session.workingDirectory);
        case ActiveRole:
            return id == m_app->activeSessionID();
        default:
            return {};
        }
    }
    // A kept id may have no session any more until follow() has run; such a row answers with
    // nothing.
    return {};
}

QHash<int, QByteArray> TerminalTabsModel::roleNames() const
{
    return {{IDRole, "tabID"}, {NameRole, "name"}, {DirectoryRole, "directory"}, {ActiveRole, "isActive"}};
}

void TerminalTabsModel::follow()
{
    if (!m_app)
        return;
    QList<QUuid> now;
    for (const VMTerminalApp::TerminalSession& session : m_app->sessions())
        now.append(session.id);
    // Tabs are closed anywhere and added at the end.
    for (qsizetype row = m_ids.size() - 1; row >= 0; --row) {
        // Going from the last row down keeps the numbers of rows still to be checked valid after a
        // removal. With A, B, C kept and A, C, D now, row 1 goes first, leaving A, C; the loop
        // below then inserts D at row 2.
        if (!now.contains(m_ids[row])) {
            beginRemoveRows({}, int(row), int(row));
            m_ids.removeAt(row);
            endRemoveRows();
        }
    }
    for (qsizetype row = 0; row < now.size(); ++row) {
        if (row < m_ids.size() && m_ids[row] == now[row])
            continue;
        // Removed tabs are already gone, so an id found here is merely at another place; inserting
        // it would list it twice.
        if (m_ids.contains(now[row])) {
            // Reordered: not something the app does, so show them anew.
            beginResetModel();
            m_ids = now;
            endResetModel();
            return;
        }
        beginInsertRows({}, int(row), int(row));
        m_ids.insert(row, now[row]);
        endInsertRows();
    }
    // Name, directory or the active tab can change while the ids stay equal, so all rows are
    // announced as changed. The check keeps an empty list from asking for row -1.
    if (!m_ids.isEmpty())
        emit dataChanged(index(0), index(int(m_ids.size()) - 1));
}

// ---------------------------------------------------------------------------
// The view model

TerminalViewModel::TerminalViewModel(QObject* parent) : QObject(parent)
{
    loadFontSize();
}

TerminalViewModel::~TerminalViewModel() = default;

void TerminalViewModel::setTerminalApp(VMTerminalApp* app)
{
    if (app == m_app)
        return;
    if (m_app)
        disconnect(m_app, nullptr, this, nullptr);
    m_app = app;
    // The proxy goes before its source model. Without an app lines() then returns null, while the
    // tabs model still exists with no rows.
    m_filtered.reset();
    m_lineModel.reset();
    m_tabs = std::make_unique<TerminalTabsModel>(app);
    if (app) {
        m_lineModel = std::make_unique<TerminalLinesModel>(app);
        m_filtered = std::make_unique<QSortFilterProxyModel>();
        m_filtered->setSourceModel(m_lineModel.get());
        // Matching runs on the plain text; the html role would also match tags and colour values.
        m_filtered->setFilterRole(TerminalLinesModel::TextRole);
        m_filtered->setFilterCaseSensitivity(Qt::CaseInsensitive);
        applyFilter();
        connect(app, &VMTerminalApp::sessionsChanged, this, [this] {
            emit tabsChanged();
            emit linesChanged();
        });
        connect(app, &VMTerminalApp::activeSessionIDChanged, this, [this] {
            emit tabsChanged();
            emit linesChanged();
        });
    }
    emit terminalAppChanged();
    emit tabsChanged();
    emit linesChanged();
}

void TerminalViewModel::setVMState(VMState* state)
{
    if (state == m_vmState)
        return;
    if (m_vmState)
        disconnect(m_vmState, nullptr, this, nullptr);
    m_vmState = state;
    if (state)
        connect(state, &VMState::linuxBridgeChanged, this, &TerminalViewModel::watchBridge);
    watchBridge();
    emit vmStateChanged();
}

void TerminalViewModel::watchBridge()
{
    // Runs for a new state and for a new bridge in the same state, so the readiness signal has to
    // move from the old bridge to the new one. The closing signal is sent even without a bridge,
    // since isBridgeReady() is then false.
    if (m_watchedBridge)
        disconnect(m_watchedBridge, nullptr, this, nullptr);
    LinuxBridge* bridge = m_vmState ? m_vmState->linuxBridge() : nullptr;
    m_watchedBridge = bridge;
    if (bridge)
        connect(bridge, &LinuxBridge::isReadyChanged, this, &TerminalViewModel::bridgeReadyChanged);
    emit bridgeReadyChanged();
}

void TerminalViewModel::setFullscreen(bool fullscreen)
{
    if (fullscreen == m_fullscreen)
        return;
    m_fullscreen = fullscreen;
    emit fullscreenChanged();
    // matchCount() follows other rules in full screen and is announced by this signal.
    emit linesChanged();
}

void TerminalViewModel::setCommandInput(const QString& text)
{
    if (text == m_commandInput)
        return;
    m_commandInput = text;
    emit commandInputChanged();
}

void TerminalViewModel::setSearchText(const QString& text)
{
    if (text == m_searchText)
        return;
    m_searchText = text;
    applyFilter();
    emit searchChanged();
}

void TerminalViewModel::applyFilter()
{
    // An empty pattern accepts every line, so ending a search brings the full list back. Text set
    // while the search is closed is kept but does not narrow the list.
    if (m_filtered)
        m_filtered->setFilterFixedString(m_isSearching ? m_searchText : QString());
    emit linesChanged();
}

int TerminalViewModel::matchCount() const
{
    if (!m_app)
        return 0;
    // The full-screen count is the length of what is shown.
    if (m_fullscreen)
        return m_filtered ? m_filtered->rowCount() : 0;
    // In the window an empty search counts 0, and otherwise the session's lines are counted
    // directly, not the proxy's rows. For the lines Error, ok and error 2, a search for error
    // gives 2; empty text gives 0 here but 3 in full screen.
    if (m_searchText.isEmpty())
        return 0;
    int count = 0;
    for (const VMTerminalApp::TerminalLine& line : m_app->activeSession().outputLines) {
        if (line.text.contains(m_searchText, Qt::CaseInsensitive))
            ++count;
    }
    return count;
}

QAbstractItemModel* TerminalViewModel::lines() const
{
    return m_filtered.get();
}

int TerminalViewModel::lineCount() const
{
    return m_app ? int(m_app->activeSession().outputLines.size()) : 0;
}

int TerminalViewModel::tabCount() const
{
    return m_app ? int(m_app->sessions().size()) : 0;
}

bool TerminalViewModel::canAddTab() const
{
    return m_app && m_app->sessions().size() < VMTerminalApp::maxSessions;
}

QString TerminalViewModel::workingDirectory() const
{
    return m_app ? m_app->activeSession().workingDirectory : QString();
}

bool TerminalViewModel::isBridgeReady() const
{
    LinuxBridge* bridge = m_vmState ? m_vmState->linuxBridge() : nullptr;
    return bridge && bridge->isReady();
}

VMToolRegistry* TerminalViewModel::toolRegistry()
{
    // The app is asked on each call, so a registry it gains later takes over. The own one is built
    // on first need and stays owned by this object, so callers must not delete it.
    if (m_app && m_app->toolRegistry())
        return m_app->toolRegistry();
    if (!m_ownRegistry)
        m_ownRegistry = std::make_unique<VMToolRegistry>(nullptr);
    return m_ownRegistry.get();
}

QString TerminalViewModel::abbreviate(const QString& directory)
{
    if (directory.startsWith(u"/root"))
        return u"~"_s + directory.mid(5);
    return directory;
}

void TerminalViewModel::submitCommand()
{
    const QString command = trimSpacesAndTabs(m_commandInput);
    if (command.isEmpty() || !m_app)
        return;
    // Cleared only once the command is accepted: without an app the typed text stays.
    setCommandInput(QString());
    if (!m_fullscreen)
        m_app->addToHistory(command);
    m_app->appendLine(u"$ "_s + command, Kind::input);
    runDetached(run(command), lcVm, u"Terminal: typed command"_s);
}

QCoro::Task<void> TerminalViewModel::run(QString command)
{
    // The wait can outlast both the view and the app. After it only these guarded pointers are
    // used, no members, and command is a copy owned by the coroutine. submitCommand() has checked
    // the app before the start.
    QPointer<TerminalViewModel> self(this);
    QPointer<VMTerminalApp> app = m_app;
    const GuestCommandResult result = co_await app->runInTab(app->activeSessionID(), command, commandTimeoutSeconds);
    // The output goes to the tab active now, as the agent's tools do.
    if (app && !result.output.isEmpty())
        app->appendLine(result.output, result.exitCode != 0 ? Kind::error : Kind::output);
    if (self)
        emit commandFinished();
}

void TerminalViewModel::recallHistory(bool up)
{
    if (!m_app || m_fullscreen)
        return;
    const std::optional<QString> entry = up ? m_app->historyUp() : m_app->historyDown();
    if (entry)
        setCommandInput(*entry);
}

void TerminalViewModel::newTab()
{
    if (m_app)
        m_app->newSession(u"bash"_s);
}

void TerminalViewModel::closeTab(const QString& id)
{
    if (m_app)
        m_app->closeSession(QUuid::fromString(id));
}

void TerminalViewModel::switchTab(const QString& id)
{
    if (m_app)
        m_app->switchSession(QUuid::fromString(id));
}

void TerminalViewModel::clear()
{
    if (m_app)
        m_app->clearActiveSession();
}

void TerminalViewModel::toggleSearch()
{
    m_isSearching = !m_isSearching;
    if (!m_isSearching)
        m_searchText.clear();
    applyFilter();
    emit searchChanged();
}

void TerminalViewModel::closeSearch()
{
    m_isSearching = false;
    m_searchText.clear();
    applyFilter();
    emit searchChanged();
}

void TerminalViewModel::loadFontSize()
{
    int size = UserDefaults::integer(kFontSizeKey);
    // A stored 5 becomes the default 12, not the minimum 8.
    if (size < minFontSize)
        size = defaultFontSize;
    if (size != m_fontSize) {
        m_fontSize = size;
        emit fontSizeChanged();
    }
}

void TerminalViewModel::adjustFontSize(int step)
{
    m_fontSize = qBound(minFontSize, m_fontSize + step, maxFontSize);
    UserDefaults::setInteger(kFontSizeKey, m_fontSize);
    emit fontSizeChanged();
}

void TerminalViewModel::toggleFullscreen()
{
    if (!m_vmState)
        return;
    // The state held by VMState decides, not m_fullscreen, which only setFullscreen() changes.
    if (m_vmState->isTerminalFullscreen())
        m_vmState->exitTerminalFullscreen();
    else
        m_vmState->enterTerminalFullscreen();
}
