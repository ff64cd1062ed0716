/*
 * Lists the files of one workspace folder for a QML window and tracks which of them is chosen. A
 * new VM or kind ends in reload(), which starts load() as a detached coroutine; load() asks the
 * bridge for the folder, filters and sorts the answer through listedFiles() and publishes it by
 * signals. The table in kindRows() backs the list of kinds, the check of a new kind, and its
 * label, symbol and folder. Because load() suspends, it checks after each wait that the object
 * still lives and that no newer load has begun.
 */
#include "vm/views/WorkspaceAppViewModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMFileNode.h"
#include "vm/desktop/VMState.h"
#include "workspace/WorkspaceOrganizer.h"

#include <algorithm>
#include <array>

using namespace Qt::StringLiterals;

namespace {

struct KindRow {
    WorkspaceKind kind;
    const char* symbol;
};

const std::array<KindRow, 6>& kindRows()
{
    static const std::array<KindRow, 6> rows{{
        {WorkspaceKind::chat, "text.bubble"},
        {WorkspaceKind::chart, "chart.bar"},
        {WorkspaceKind::code, "chevron.left.forwardslash.chevron.right"},
        {WorkspaceKind::document, "doc.text"},
        {WorkspaceKind::image, "photo"},
        {WorkspaceKind::export_, "square.and.arrow.up"},
    }};
    return rows;
}

// Compares with the kind's toString() text. The pointer leads into a static array, so it stays
// valid; null means the text names no kind, and callers test for that.
const KindRow* kindRow(const QString& kind)
{
    for (const KindRow& row : kindRows()) {
        if (toString(row.kind) == kind)
            return &row;
    }
    return nullptr;
}

}  // namespace

WorkspaceAppViewModel::WorkspaceAppViewModel(QObject* parent) : QObject(parent) {}

void WorkspaceAppViewModel::setVMState(VMState* state)
{
    if (m_vmState == state)
        return;
    m_vmState = state;
    emit vmStateChanged();
    reload();
}

QVariantList WorkspaceAppViewModel::kinds() const
{
    QVariantList list;
    for (const KindRow& row : kindRows())
        list.append(QVariantMap{{u"kind"_s, toString(row.kind)},
                                {u"label"_s, folderName(row.kind)},
                                {u"symbol"_s, QString::fromLatin1(row.symbol)}});
    return list;
}

void WorkspaceAppViewModel::setSelectedKind(const QString& kind)
{
    if (kind == m_selectedKind || !kindRow(kind))
        return;
    m_selectedKind = kind;
    emit selectedKindChanged();
    reload();
}

QString WorkspaceAppViewModel::kindLabel() const
{
    const KindRow* row = kindRow(m_selectedKind);
    return row ? folderName(row->kind) : QString();
}

QString WorkspaceAppViewModel::kindSymbol() const
{
    const KindRow* row = kindRow(m_selectedKind);
    return row ? QString::fromLatin1(row->symbol) : QString();
}

QVariantList WorkspaceAppViewModel::entries() const
{
    QVariantList list;
    for (const VMFileNode& node : m_entries)
        list.append(QVariantMap{{u"path"_s, node.path},
                                {u"name"_s, node.name},
                                {u"sizeText"_s, node.fileSize ? formatSize(*node.fileSize) : QString()}});
    return list;
}

void WorkspaceAppViewModel::setSelectedPath(const QString& path)
{
    if (path == m_selectedPath)
        return;
    m_selectedPath = path;
    emit selectedPathChanged();
}

QString WorkspaceAppViewModel::folderPath(const QString& kind)
{
    const KindRow* row = kindRow(kind);
    // An unknown kind gets the document folder, so the path still ends in a kind's folder.
    return kRoot + u'/' + (row ? folderName(row->kind) : folderName(WorkspaceKind::document));
}

QString WorkspaceAppViewModel::formatSize(qint64 bytes)
{
    // The shifts cut fractions off: 1536 bytes give "1 KB", 1048575 give "1023 KB", and 1048576 is
    // the first to give "1 MB".
    if (bytes >= (qint64(1) << 20))
        return QString::number(bytes >> 20) + u" MB"_s;
    if (bytes >= 1024)
        return QString::number(bytes >> 10) + u" KB"_s;
    return QString::number(bytes) + u" B"_s;
}

QList<VMFileNode> WorkspaceAppViewModel::listedFiles(const QList<VMFileNode>& listing)
{
    QList<VMFileNode> files;
    for (const VMFileNode& node : listing) {
        if (!node.isDirectory && !node.name.startsWith(u'.'))
            files.append(node);
    }
    // Two undated files, or two of the same date, compare as equal in both directions, which a
    // strict ordering needs; the stable sort then leaves them in listing order.
    std::stable_sort(files.begin(), files.end(), [](const VMFileNode& a, const VMFileNode& b) {
        if (!b.modifiedAt)
            return bool(a.modifiedAt);
        return a.modifiedAt && *a.modifiedAt > *b.modifiedAt;
    });
    return files;
}

void WorkspaceAppViewModel::reload()
{
    runDetached(load(), lcVm, u"Workspace window: listing"_s);
}

void WorkspaceAppViewModel::setLoadState(bool loading, const QString& error)
{
    if (loading == m_isLoading && error == m_loadError)
        return;
    m_isLoading = loading;
    m_loadError = error;
    emit loadStateChanged();
}

QCoro::Task<void> WorkspaceAppViewModel::load()
{
    // Both objects can be deleted while the coroutine is suspended, so it holds them weakly and
    // tests them before using them again.
    QPointer<WorkspaceAppViewModel> self(this);
    QPointer<LinuxBridge> bridge = m_vmState ? m_vmState->linuxBridge() : nullptr;
    // Taking a new number puts loads that are still suspended out of date, even when this one
    // stops right below for lack of a bridge.
    const quint64 generation = ++m_loadGeneration;
    if (!bridge) {
        m_entries.clear();
        emit entriesChanged();
        setLoadState(m_isLoading, u"Linux VM not available"_s);
        co_return;
    }
    setLoadState(true, QString());
    // The path goes in as a quoted $1 instead of being pasted into the command, so the shell takes
    // it as one word; -p makes an existing folder no error.
    auto creating = bridge->exec(u"mkdir -p -- \"$1\""_s, {folderPath(m_selectedKind)}, 5);
    co_await creating;
    // A change of kind raises the generation through reload(), so past this test m_selectedKind is
    // still the kind whose folder was just asked for.
    if (!self || !bridge || generation != m_loadGeneration)
        co_return;
    QList<VMFileNode> listing;
    // The catch only keeps the message, so the generation test below covers failures too and an
    // outdated error is not shown.
    QString failure;
    try {
        auto listingTask = bridge->listDirectory(folderPath(m_selectedKind));
        listing = co_await listingTask;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self || generation != m_loadGeneration)
        co_return;
    if (!failure.isEmpty()) {
        m_entries.clear();
        emit entriesChanged();
        setLoadState(false, failure);
        co_return;
    }
    m_entries = listedFiles(listing);
    emit entriesChanged();
    // A path chosen earlier, perhaps under another kind, is cleared once the new listing lacks it.
    // A failed listing returns before this and leaves the selection alone.
    const bool stillListed = std::any_of(m_entries.begin(), m_entries.end(),
                                         [&](const VMFileNode& node) { return node.path == m_selectedPath; });
    if (!m_selectedPath.isEmpty() && !stillListed)
        setSelectedPath(QString());
    setLoadState(false, QString());
}
