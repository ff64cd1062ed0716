/*
 * Groups a catalogue of agents by division for a picker and maps colour names to colours. The rows
 * are not stored: each read of the divisions property rebuilds them from the catalogue, the search
 * text, the opened divisions and the active ID, and viewChanged tells the view to read again.
 * Choosing or clearing an agent only emits requests, and the active mark moves once
 * setActiveAgentID is called.
 */
#include "chat/AgentPickerModel.h"

#include "core/Color.h"

#include <QHash>

using namespace Qt::StringLiterals;

void AgentPickerModel::setCatalog(QList<AgentDivision> divisions, QList<CollaborationAgent> agents)
{
    m_divisions = std::move(divisions);
    m_agents = std::move(agents);
    m_loaded = true;
    // Two signals, because isLoaded notifies through catalogChanged and the rows through
    // viewChanged. The search, opened divisions and active ID carry over to the new catalogue.
    emit catalogChanged();
    emit viewChanged();
}

void AgentPickerModel::setActiveAgentID(std::optional<QString> id)
{
    m_activeID = std::move(id);
    emit viewChanged();
}

void AgentPickerModel::setSearchText(const QString& text)
{
    if (m_searchText == text)
        return;
    m_searchText = text;
    emit viewChanged();
}

QList<CollaborationAgent> AgentPickerModel::search(const QString& text) const
{
    QList<CollaborationAgent> found;
    for (const CollaborationAgent& agent : m_agents) {
        if (agent.matchesSearch(text))
            found.append(agent);
    }
    return found;
}

QVariantList AgentPickerModel::divisionRows() const
{
    const QList<CollaborationAgent> matches = search(m_searchText);
    QVariantList rows;
    for (const AgentDivision& division : m_divisions) {
        QVariantList agents;
        for (const CollaborationAgent& agent : matches) {
            // An agent whose division is not among the listed divisions gets no row, though
            // search() still returns it.
            if (agent.division != division.id)
                continue;
            const bool active = m_activeID && *m_activeID == agent.id;
            agents.append(QVariantMap{
                {u"id"_s, agent.id},
                {u"name"_s, agent.name},
                {u"emoji"_s, agent.emoji},
                {u"vibe"_s, agent.vibe},
                {u"isActive"_s, active},
                {u"tint"_s, agentColor(agent.color, true)},
            });
        }
        // A division without matches is left out altogether, also when there is no search.
        if (agents.isEmpty())
            continue;
        const bool expanded = m_expanded.contains(division.id);
        const qsizetype count = agents.size();
        // The count is of matches and stays visible while folded: 3 matches among 10 agents show
        // 3. During a search the agents are listed even if the stored expanded state is false.
        rows.append(QVariantMap{
            {u"id"_s, division.id},
            {u"displayName"_s, division.displayName},
            {u"expanded"_s, expanded},
            {u"count"_s, count},
            {u"agents"_s, expanded || !m_searchText.isEmpty() ? agents : QVariantList()},
        });
    }
    return rows;
}

void AgentPickerModel::toggleDivision(const QString& divisionID)
{
    // QSet::remove returns false when the ID was absent, which means the division was folded and
    // is now opened.
    if (!m_expanded.remove(divisionID))
        m_expanded.insert(divisionID);
    emit viewChanged();
}

void AgentPickerModel::selectAgent(const QString& agentID)
{
    emit activateRequested(agentID);
    emit closeRequested();
}

void AgentPickerModel::clearAgent()
{
    emit deactivateRequested();
    emit closeRequested();
}

QColor AgentPickerModel::agentColor(const QString& name, bool withNeutrals)
{
    static const QHash<QString, QString> named{
        {u"red"_s, u"#FF3B30"_s},    {u"blue"_s, u"#007AFF"_s},   {u"green"_s, u"#34C759"_s},
        {u"cyan"_s, u"#32ADE6"_s},   {u"purple"_s, u"#AF52DE"_s}, {u"orange"_s, u"#FF9500"_s},
        {u"yellow"_s, u"#FFCC00"_s}, {u"pink"_s, u"#FF2D55"_s},   {u"indigo"_s, u"#5856D6"_s},
        {u"mint"_s, u"#00C7BE"_s},   {u"teal"_s, u"#30B0C7"_s},
    };
    static const QHash<QString, QString> neutrals{
        {u"brown"_s, u"#A2845E"_s}, {u"gray"_s, u"#8E8E93"_s}, {u"grey"_s, u"#8E8E93"_s}};
    // Names match in any case and are tried before a hex value. "Gray" gives #8E8E93 with neutrals
    // on; with them off it falls through to the accent gold, as any unknown name does.
    const QString lower = name.toLower();
    if (const auto hit = named.constFind(lower); hit != named.constEnd())
        return QColor(*hit);
    if (withNeutrals) {
        if (const auto hit = neutrals.constFind(lower); hit != neutrals.constEnd())
            return QColor(*hit);
    }
    if (name.startsWith(u'#'))
        return Color::initHex(name);
    return Color::initHex(QString::fromLatin1(Color::accentGoldHex));
}

QString AgentBadgeText::capitalised(const QString& text)
{
    QString result = text.toLower();
    bool startOfWord = true;
    for (QChar& c : result) {
        // Only white space opens a new word, so "front-end" becomes "Front-end" and "3d art"
        // becomes "3d Art".
        if (startOfWord && c.isLetter())
            c = c.toUpper();
        startOfWord = c.isSpace();
    }
    return result;
}
