/*
 * Fills the agents folder from the bundled set when it holds no division, then reads it into two
 * sorted lists, agents and divisions. The load method walks the folder, has AgentDefinition parse
 * each accepted file and groups the results by folder name. Lookups scan the list in memory and
 * return copies, so they find nothing until load has run. The same file filter serves copying and
 * reading.
 */
#include "collab/AgentCatalog.h"

#include "collab/AgentDefinition.h"
#include "core/Logging.h"
#include "core/Text.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

using namespace Qt::StringLiterals;

AgentCatalog::AgentCatalog(QString agentsDirectory, std::optional<QString> sourceDirectory, QObject* parent)
    : QObject(parent), m_agentsDirectory(std::move(agentsDirectory)), m_sourceDirectory(std::move(sourceDirectory))
{
}

// A flag says whether the next letter starts a word. In "3d_web" the digit sets it, giving "D",
// and the underscore sets it again, giving "3D_Web". Other signs clear it, so "a/b" becomes "A/b".
QString AgentCatalog::capitalised(const QString& text)
{
    QString result;
    result.reserve(text.size());
    bool startsWord = true;
    for (const QChar c : text) {
        if (c.isLetter())
            result.append(startsWord ? c.toUpper() : c.toLower());
        else
            result.append(c);
        startsWord = c == u' ' || c == u'_' || c == u'-' || c.isDigit();
    }
    return result;
}

// File names must match in full, folder names anywhere in the path, both ignoring case. The
// slashes keep matches to whole folders: "/Strategy/x.md" is refused, "/strategy-team/x.md"
// passes. The suffix is left to the callers.
bool AgentCatalog::isAgentFile(const QString& path)
{
    static const QStringList names{u"readme.md"_s,    u"contributing.md"_s, u"license.md"_s,
                                   u"changelog.md"_s, u"quickstart.md"_s,   u"executive-brief.md"_s};
    static const QStringList fragments{u"/strategy/"_s, u"/scripts/"_s, u"/examples/"_s, u"/integrations/"_s};
    const QString lower = path.toLower();
    if (names.contains(QFileInfo(lower).fileName()))
        return false;
    return std::none_of(fragments.cbegin(), fragments.cend(),
                        [&](const QString& fragment) { return lower.contains(fragment); });
}

void AgentCatalog::copyResourceAgents()
{
    const QDir target(m_agentsDirectory);
    // One subfolder, even a hidden one, is enough to stop the copy; loose files are not. A folder
    // that does not exist yet lists as empty, so the copy goes on and creates it.
    if (!target.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty())
        return;
    if (!m_sourceDirectory || !QFileInfo::exists(*m_sourceDirectory)) {
        qCInfo(lcAssistant, "No source directory for agents — skipping copy");
        return;
    }
    const QString source = *m_sourceDirectory;
    qCInfo(lcAssistant, "Copying agents from %s to %s", qPrintable(source), qPrintable(m_agentsDirectory));
    QDirIterator walk(source, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QFileInfo item = walk.fileInfo();
        // Cuts the source prefix and keeps the rest: with source ":/Agents",
        // ":/Agents/design/x.md" becomes "/design/x.md" under the agents folder.
        const QString destination = m_agentsDirectory + QString(path).remove(source);
        if (item.isDir()) {
            QDir().mkpath(destination);
        } else if (item.suffix() == "md"_L1 && isAgentFile(path)) {
            // A file may be met before any folder has been created, and QFile::copy does not
            // create one. It does not overwrite either, so an existing file keeps its content and
            // permissions.
            QDir().mkpath(QFileInfo(destination).absolutePath());
            // Copies of resources come read-only; the person may edit theirs.
            if (QFile::copy(path, destination)) {
                QFile::setPermissions(destination, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                                       | QFile::ReadOther);
            }
        }
    }
}

void AgentCatalog::load()
{
    copyResourceAgents();
    const QDir root(m_agentsDirectory);
    if (!root.exists()) {
        qCCritical(lcAssistant, "Could not enumerate agents directory: %s", qPrintable(m_agentsDirectory));
        // A missing folder still counts as loaded, so listeners waiting for the signal are not
        // left hanging. The lists stay as they were.
        m_isLoaded = true;
        emit loaded();
        return;
    }
    QList<CollaborationAgent> found;
    QDirIterator walk(m_agentsDirectory, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QFileInfo file = walk.fileInfo();
        if (file.suffix() != "md"_L1 || !isAgentFile(path))
            continue;
        const QDir parentDir = file.dir();
        const QString division = parentDir.dirName();
        // The immediate parent folder names the division, however deep the file lies. Files
        // directly in the agents folder belong to none and are skipped.
        if (division == "Agents"_L1 || parentDir == root)
            continue;
        QFile reading(path);
        if (!reading.open(QIODevice::ReadOnly))
            continue;
        const std::optional<QString> text = decodeUtf8Strictly(reading.readAll());
        if (!text)
            continue;
        // The id is the file name without its last suffix, so "a.b.md" gives "a.b". Files that
        // cannot be opened, decoded or parsed are skipped without a log entry.
        if (std::optional<CollaborationAgent> agent = AgentDefinition::parse(*text, file.completeBaseName(), division))
            found.append(std::move(*agent));
    }
    // The grouping below relies on this order: it opens a new division whenever the id differs
    // from the last one, so unsorted agents would split a division into several.
    std::stable_sort(found.begin(), found.end(), [](const CollaborationAgent& a, const CollaborationAgent& b) {
        if (a.division != b.division)
            return codePointLess(a.division, b.division);
        return codePointLess(a.name, b.name);
    });
    QList<AgentDivision> divisions;
    for (const CollaborationAgent& agent : std::as_const(found)) {
        // The id stays the raw folder name, which agents(division) compares exactly; only the
        // display name is changed, "game_dev" to "Game Dev".
        if (divisions.isEmpty() || divisions.constLast().id != agent.division)
            divisions.append({agent.division, capitalised(agent.division).replace(u'_', u' '), {}});
        divisions.last().agents.append(agent);
    }
    // Capitalising can change the order: the id "Zoo" sorts before "art", but the display name
    // "Art" before "Zoo".
    std::stable_sort(divisions.begin(), divisions.end(), [](const AgentDivision& a, const AgentDivision& b) {
        return codePointLess(a.displayName, b.displayName);
    });
    // Both lists are replaced only once complete and before the signal, so a listener sees them
    // matching.
    m_agents = std::move(found);
    m_divisions = std::move(divisions);
    m_isLoaded = true;
    qCInfo(lcAssistant, "Loaded %lld collaboration agents across %lld divisions", qlonglong(m_agents.size()),
           qlonglong(m_divisions.size()));
    emit loaded();
}

// Files of the same name in two divisions share an id; the division sorted first wins.
std::optional<CollaborationAgent> AgentCatalog::agent(const QString& id) const
{
    for (const CollaborationAgent& candidate : m_agents) {
        if (candidate.id == id)
            return candidate;
    }
    return std::nullopt;
}

QList<CollaborationAgent> AgentCatalog::agents(const QString& division) const
{
    QList<CollaborationAgent> found;
    for (const CollaborationAgent& agent : m_agents) {
        if (agent.division == division)
            found.append(agent);
    }
    return found;
}

QList<CollaborationAgent> AgentCatalog::search(const QString& query) const
{
    QList<CollaborationAgent> found;
    for (const CollaborationAgent& agent : m_agents) {
        if (agent.matchesSearch(query))
            found.append(agent);
    }
    return found;
}
