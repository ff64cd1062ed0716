#pragma once

#include <QString>

// One specialist agent the assistant can speak as, as read from its
// definition file. The prompt builder reads its division; the rest is
// carried for the collaboration views and tools.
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
};
