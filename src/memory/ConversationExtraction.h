#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// What the model pulls out of a conversation for long-term memory, as the
// JSON object it answers with. A transport form: the ingestion pipeline
// turns it into memories, entities and edges and drops it.

struct ExtractedEntity {
    QString name;
    QString type;  // free text; "person", "project", …
    std::optional<QList<std::pair<QString, QString>>> attributes;  // in key order
    bool operator==(const ExtractedEntity&) const = default;
};

struct ExtractedFact {
    QString subject;
    QString fact;
    QString confidence;  // "high", "medium", "low" or any other word
    bool operator==(const ExtractedFact&) const = default;
};

struct ExtractedPreference {
    QString preference;
    bool isExplicit = false;
    bool operator==(const ExtractedPreference&) const = default;
};

struct ExtractedEvent {
    QString description;
    std::optional<QString> date;  // as written; never parsed
    std::optional<QStringList> participants;
    bool operator==(const ExtractedEvent&) const = default;
};

struct ExtractedRelationship {
    QString from;
    QString to;
    QString type;  // free text; an edge type's name or anything else
    bool operator==(const ExtractedRelationship&) const = default;
};

struct ConversationExtraction {
    QList<ExtractedEntity> entities;
    QList<ExtractedFact> facts;
    QList<ExtractedPreference> preferences;
    QList<ExtractedEvent> events;
    QList<ExtractedRelationship> relationships;

    bool isEmpty() const
    {
        return entities.isEmpty() && facts.isEmpty() && preferences.isEmpty() && events.isEmpty()
            && relationships.isEmpty();
    }

    // Strict: all five arrays present, every element with its required
    // keys of the right JSON type (optional ones absent or null); unknown
    // keys ignored. Anything else gives nothing: no partial result.
    static std::optional<ConversationExtraction> fromJson(const QByteArray& utf8);
    // Absent optionals are left out.
    QJsonObject toJson() const;
    bool operator==(const ConversationExtraction&) const = default;
};
