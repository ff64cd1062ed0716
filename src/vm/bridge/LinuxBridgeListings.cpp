// Listings, search and the file tree of LinuxBridge.

#include "vm/bridge/LinuxBridge.h"
#include "core/FileNames.h"
#include "core/RedactedPreview.h"

#include "vm/bridge/DirectoryListing.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/GuestScript.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "vm/guest/LinuxVM.h"

namespace {

// A folder of tens of thousands of entries takes seconds under emulation,
// tens of seconds on a busy host.
constexpr int kListingTimeout = 60;

QString sanitisedQuery(QString query)
{
    query.remove(QChar(0));
    query.replace(QLatin1Char('\n'), QLatin1Char(' '));
    query.remove(QLatin1Char('\r'));
    return query;
}

// Makes every character of `text` match itself in a find -name pattern.
QString literalGlob(const QString& text)
{
    QString escaped;
    for (QChar character : text) {
        if (character == QLatin1Char('\\') || character == QLatin1Char('*') || character == QLatin1Char('?')
            || character == QLatin1Char('['))
            escaped += QLatin1Char('\\');
        escaped += character;
    }
    return escaped;
}

} // namespace

QCoro::Task<QList<VMFileNode>> LinuxBridge::listDirectory(std::optional<QString> path)
{
    co_await ensureRunning();
    const QString resolved = path ? resolvePath(*path) : homeDir();
    if (const std::optional<QList<VMFileNode>> cached = m_treeCache.get(resolved))
        co_return *cached;
    const QStringList arguments{resolved};
    const GuestCommandResult result = co_await run(directoryListingScript(), arguments, kListingTimeout);
    if (result.exitCode != 0) {
        // The output is the listing so far, maybe megabytes of it: the
        // error says why, and its size is bounded.
        QString detail = result.output;
        detail.replace(QChar(0), QLatin1Char(' '));
        QString why;
        if (result.exitCode >= 0)
            why = QStringLiteral("find ended with status %1: %2").arg(result.exitCode).arg(RedactedPreview::left(detail, 500));
        else if (detail.size() < 300 && !result.output.contains(QChar(0)))
            why = detail;
        else
            why = QStringLiteral("it did not finish within %1 s").arg(kListingTimeout);
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, QStringLiteral("Cannot list %1: %2").arg(resolved, why));
    }
    const QList<VMFileNode> nodes = parseDirectoryListing(result.output, resolved);
    m_treeCache.store(resolved, nodes);
    co_return nodes;
}

QCoro::Task<QList<LinuxBridge::SearchHit>> LinuxBridge::search(QString query, std::optional<QString> folder, bool nameOnly)
{
    co_await ensureRunning();
    const QString resolved = folder ? resolvePath(*folder) : homeDir();
    const QString clean = sanitisedQuery(query);
    QList<SearchHit> hits;
    if (nameOnly) {
        // NUL-ended paths: a name holding a line break stays one hit.
        const QStringList arguments{resolved, QLatin1Char('*') + literalGlob(clean) + QLatin1Char('*')};
        const GuestCommandResult result = co_await run(
            GuestScript::withTools(R"("$t/find" "$1" -maxdepth 5 -name "$2" -print0 2>/dev/null | "$t/head" -z -n 50)"), arguments, 15);
        for (const QString& path : result.output.split(QChar(0), Qt::SkipEmptyParts))
            hits.append(SearchHit{path, FileNames::lastComponent(path)});
        co_return hits;
    }
    // A fixed string, given as one quoted argument: no character of the
    // query means anything to the shell or to grep.
    // With -Z the path ends in a NUL, so neither a colon nor a line break
    // in a name can move where the matching line starts.
    const QStringList arguments{clean, resolved};
    const GuestCommandResult result =
        co_await run(GuestScript::withTools(R"("$t/grep" -rFnZ -e "$1" -- "$2" 2>/dev/null | "$t/head" -50)"), arguments, 15);
    const QString& output = result.output;
    for (qsizetype start = 0; start < output.size();) {
        const qsizetype nul = output.indexOf(QChar(0), start);
        if (nul < 0)
            break;
        qsizetype end = output.indexOf(QLatin1Char('\n'), nul);
        if (end < 0)
            end = output.size();
        const QString path = output.mid(start, nul - start);
        QString detail = output.mid(nul + 1, end - nul - 1);
        start = end + 1;
        while (!detail.isEmpty() && (detail.front() == QLatin1Char(' ') || detail.front() == QLatin1Char('\t')))
            detail.remove(0, 1);
        while (!detail.isEmpty() && (detail.back() == QLatin1Char(' ') || detail.back() == QLatin1Char('\t')))
            detail.chop(1);
        hits.append(SearchHit{path, RedactedPreview::left(detail, 200)});
    }
    co_return hits;
}

QCoro::Task<void> LinuxBridge::refreshFileTree(std::optional<QString> path, int depth)
{
    QPointer<LinuxBridge> self(this);
    const QString root = path ? *path : homeDir();
    m_treeCache.clear();
    if (!m_linuxVM || !m_linuxVM->isRunning()) {
        m_fileTree.reset();
        emit fileTreeChanged();
        co_return;
    }
    QList<VMFileNode> entries;
    try {
        entries = co_await listDirectory(root);
    } catch (const std::exception&) {
        if (self) {
            m_fileTree.reset();
            emit fileTreeChanged();
        }
        co_return;
    }
    if (!self)
        co_return;
    if (depth > 1) {
        for (VMFileNode& entry : entries) {
            if (!entry.isDirectory)
                continue;
            try {
                entry.children = co_await listDirectory(entry.path);
            } catch (const std::exception&) {
                entry.children.reset();
            }
            if (!self)
                co_return;
        }
    }
    VMFileNode tree;
    tree.path = root;
    tree.name = FileNames::lastComponent(root);
    tree.isDirectory = true;
    tree.children = entries;
    m_fileTree = tree;
    emit fileTreeChanged();
}
