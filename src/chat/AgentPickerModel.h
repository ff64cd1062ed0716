#pragma once

#include "assistant/CollaborationAgent.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QSet>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The agent picker's state over the agent catalogue: the search, the
// opened divisions and the active agent; choosing or clearing an agent is
// handed to whoever owns the collaboration (activateRequested,
// deactivateRequested).
class AgentPickerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isLoaded READ isLoaded NOTIFY catalogChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY viewChanged)
    // {id, displayName, expanded, count, agents: [{id, name, emoji, vibe,
    // isActive, tint}]}; agents is empty while the division is folded and
    // there is no search.
    Q_PROPERTY(QVariantList divisions READ divisionRows NOTIFY viewChanged)
    Q_PROPERTY(bool hasActiveAgent READ hasActiveAgent NOTIFY viewChanged)

public:
    using QObject::QObject;

    void setCatalog(QList<AgentDivision> divisions, QList<CollaborationAgent> agents);
    void setActiveAgentID(std::optional<QString> id);

    bool isLoaded() const { return m_loaded; }
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    bool hasActiveAgent() const { return m_activeID.has_value(); }
    QVariantList divisionRows() const;

    Q_INVOKABLE void toggleDivision(const QString& divisionID);
    Q_INVOKABLE void selectAgent(const QString& agentID);
    Q_INVOKABLE void clearAgent();

    // Agents matching a search, in catalogue order: all for an empty text,
    // else those whose name, description, vibe or division holds it,
    // ignoring case.
    QList<CollaborationAgent> search(const QString& text) const;

    // The colour an agent's colour name stands for. The badge knows eleven
    // names; the picker also knows brown, gray and grey.
    static QColor agentColor(const QString& name, bool withNeutrals);

signals:
    void catalogChanged();
    void viewChanged();
    void activateRequested(const QString& agentID);
    void deactivateRequested();
    void closeRequested();

private:
    bool m_loaded = false;
    QList<AgentDivision> m_divisions;
    QList<CollaborationAgent> m_agents;
    std::optional<QString> m_activeID;
    QString m_searchText;
    QSet<QString> m_expanded;
};

// The active agent badge's texts, for QML.
class AgentBadgeText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // "engineering" → "Engineering", "QA" → "Qa", "data science" → "Data Science".
    Q_INVOKABLE static QString capitalised(const QString& text);
    Q_INVOKABLE static QColor badgeColor(const QString& name) { return AgentPickerModel::agentColor(name, false); }
};
