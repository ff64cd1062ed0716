#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// One specialist agent the assistant can speak as, as read from its
// Markdown definition file.
struct CollaborationAgent {
    QString id;
    QString name;
    QString description;
    QString division;
    QString color;
    QString emoji;
    QString vibe;
    QString systemPromptBody;
    QString sourceFile;
    QString identitySection;
    QString missionSection;
    QString rulesSection;
    QString communicationStyle;

    bool operator==(const CollaborationAgent&) const = default;

    // Whether the name, description, vibe or division holds the query,
    // ignoring case; an empty query matches every agent.
    bool matchesSearch(const QString& query) const;

    // All thirteen keys, each the field's name.
    QJsonObject toJson() const;
    // Every key is required; no defaults are filled in. Throws JsonDecodeError.
    static CollaborationAgent fromJson(const QJsonValue& json);
};

// The agents of one division (the folder that holds their files), as the
// catalogue groups them.
struct AgentDivision {
    QString id;
    QString displayName;
    QList<CollaborationAgent> agents;

    bool operator==(const AgentDivision&) const = default;
};
