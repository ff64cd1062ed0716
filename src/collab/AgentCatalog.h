#pragma once

#include "assistant/CollaborationAgent.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

// The collaboration agents, one Markdown file each in a folder per
// division under the agents folder ("v2/Agents"). The first load of an
// empty agents folder fills it from the bundled set; later loads copy
// nothing, so the person's edits stay. Loaded once; main thread.
class AgentCatalog : public QObject {
    Q_OBJECT

public:
    // The bundled agents, in the app's resources.
    static constexpr char kBundledAgentsDirectory[] = ":/Agents";

    // `sourceDirectory`: where the first-run copy reads; none copies nothing.
    AgentCatalog(QString agentsDirectory, std::optional<QString> sourceDirectory, QObject* parent = nullptr);

    const QString& agentsDirectory() const { return m_agentsDirectory; }
    const std::optional<QString>& sourceDirectory() const { return m_sourceDirectory; }
    // Sorted by division, then name.
    const QList<CollaborationAgent>& agents() const { return m_agents; }
    // Sorted by display name.
    const QList<AgentDivision>& divisions() const { return m_divisions; }
    bool isLoaded() const { return m_isLoaded; }

    // Copies the bundled agents into a folder holding no division yet, then
    // reads every definition file.
    void load();

    // The first agent with exactly this id.
    std::optional<CollaborationAgent> agent(const QString& id) const;
    QList<CollaborationAgent> agents(const QString& division) const;
    // Agents whose name, description, vibe or division holds the query,
    // ignoring case; all for an empty query.
    QList<CollaborationAgent> search(const QString& query) const;

    // Upper case at the start and after a space, "_", "-" or a digit,
    // lower case elsewhere: "data_science" → "Data_Science".
    static QString capitalised(const QString& text);
    // Whether a Markdown file is an agent definition (not a read-me, a
    // licence, a script, ...).
    static bool isAgentFile(const QString& path);

signals:
    void loaded();

private:
    void copyResourceAgents();

    QString m_agentsDirectory;
    std::optional<QString> m_sourceDirectory;
    QList<CollaborationAgent> m_agents;
    QList<AgentDivision> m_divisions;
    bool m_isLoaded = false;
};
