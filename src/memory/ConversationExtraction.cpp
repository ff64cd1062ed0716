/*
 * Converts between the model's JSON answer and the extraction records, in both directions. Reading
 * goes array by array: readArray() wraps each element in an ExtractionElement, a small lambda
 * pulls the fields out of it, and the element's ok flag is checked once afterwards. The first
 * array that fails ends the chain, and fromJson() then throws away what was gathered so far.
 * Writing mirrors the same keys, so a key changed on one side has to change on the other.
 */
#include "memory/ConversationExtraction.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::Literals::StringLiterals;

namespace {

// Reads one element's keys; the first wrong one spoils the element.
class ExtractionElement {
public:
    // A value that is not an object leaves m_object empty, so the readers can still run; m_ok is
    // already false and no reader sets it back to true.
    explicit ExtractionElement(const QJsonValue& value) : m_ok(value.isObject()), m_object(value.toObject()) {}

    bool ok() const { return m_ok; }

    // A missing key reads as undefined, which is not a string, so it fails just like a wrong type.
    // The empty string returned then is a filler that readArray() discards with the record.
    QString text(QLatin1StringView key)
    {
        const QJsonValue value = m_object.value(key);
        if (!value.isString())
            m_ok = false;
        return value.toString();
    }
    bool flag(QLatin1StringView key)
    {
        const QJsonValue value = m_object.value(key);
        if (!value.isBool())
            m_ok = false;
        return value.toBool();
    }
    // Absent and null both mean "not given" and leave the element valid; a number or another type
    // spoils it.
    std::optional<QString> optionalText(QLatin1StringView key)
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isString())
            m_ok = false;
        return value.toString();
    }
    // An empty array gives an empty list, which is distinct from nothing: toJson() writes the
    // first as [] and leaves the second out.
    std::optional<QStringList> optionalTexts(QLatin1StringView key)
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isArray()) {
            m_ok = false;
            return std::nullopt;
        }
        QStringList texts;
        for (const QJsonValue& element : value.toArray()) {
            // One wrong entry spoils the whole element, not just itself: ["Ann", 3] is refused.
            // The loop may run on, as the list is dropped anyway.
            if (!element.isString())
                m_ok = false;
            texts.append(element.toString());
        }
        return texts;
    }
    std::optional<QList<std::pair<QString, QString>>> optionalTextObject(QLatin1StringView key)
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isObject()) {
            m_ok = false;
            return std::nullopt;
        }
        const QJsonObject object = value.toObject();
        QList<std::pair<QString, QString>> pairs;
        // QJsonObject iterates in key order, so the pairs come out sorted by key, whatever order
        // the model wrote them in.
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (!it.value().isString())
                m_ok = false;
            pairs.append({it.key(), it.value().toString()});
        }
        return pairs;
    }

private:
    bool m_ok;
    QJsonObject m_object;
};

// Returns false for a missing key or a non-array, and at the first bad element. Records before
// that element are already in out by then, so a caller must not use out after a false; an empty
// array is valid and adds nothing.
template <class Record, class Read>
bool readArray(const QJsonObject& root, QLatin1StringView key, QList<Record>& out, Read read)
{
    const QJsonValue value = root.value(key);
    if (!value.isArray())
        return false;
    for (const QJsonValue& element : value.toArray()) {
        ExtractionElement reader(element);
        Record record = read(reader);
        // Checked after read() so that the lambdas can take their fields without testing each one.
        if (!reader.ok())
            return false;
        out.append(std::move(record));
    }
    return true;
}

} // namespace

std::optional<ConversationExtraction> ConversationExtraction::fromJson(const QByteArray& utf8)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
    // Valid JSON whose top level is an array is refused too.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    ConversationExtraction extraction;
    // The && chain stops at the first failing array, so later ones are not read.
    const bool ok =
        readArray(root, "entities"_L1, extraction.entities,
                  [](ExtractionElement& e) {
                      ExtractedEntity entity;
                      entity.name = e.text("name"_L1);
                      entity.type = e.text("type"_L1);
                      entity.attributes = e.optionalTextObject("attributes"_L1);
                      return entity;
                  })
        && readArray(root, "facts"_L1, extraction.facts,
                     [](ExtractionElement& e) {
                         // Filled by position: the order must follow the field declarations in
                         // ExtractedFact, since all three are strings and a swap would still
                         // compile.
                         return ExtractedFact{e.text("subject"_L1), e.text("fact"_L1), e.text("confidence"_L1)};
                     })
        && readArray(root, "preferences"_L1, extraction.preferences,
                     [](ExtractionElement& e) {
                         ExtractedPreference preference;
                         preference.preference = e.text("preference"_L1);
                         preference.isExplicit = e.flag("isExplicit"_L1);
                         return preference;
                     })
        && readArray(root, "events"_L1, extraction.events,
                     [](ExtractionElement& e) {
                         ExtractedEvent event;
                         event.description = e.text("description"_L1);
                         event.date = e.optionalText("date"_L1);
                         event.participants = e.optionalTexts("participants"_L1);
                         return event;
                     })
        && readArray(root, "relationships"_L1, extraction.relationships, [](ExtractionElement& e) {
               ExtractedRelationship relationship;
               relationship.from = e.text("from"_L1);
               relationship.to = e.text("to"_L1);
               relationship.type = e.text("type"_L1);
               return relationship;
           });
    if (!ok)
        return std::nullopt;
    return extraction;
}

// Writes all five arrays even when they are empty, because fromJson() refuses an object that lacks
// one.
QJsonObject ConversationExtraction::toJson() const
{
    QJsonArray entityArray;
    for (const ExtractedEntity& entity : entities) {
        QJsonObject object{{"name"_L1, entity.name}, {"type"_L1, entity.type}};
        if (entity.attributes) {
            QJsonObject attributes;
            // Inserting a key twice replaces its value, so of two pairs with the same key the
            // later one survives. The order of the pairs is not kept either; reading back gives
            // key order.
            for (const auto& [key, value] : *entity.attributes)
                attributes.insert(key, value);
            object.insert("attributes"_L1, attributes);
        }
        entityArray.append(object);
    }
    QJsonArray factArray;
    for (const ExtractedFact& fact : facts)
        factArray.append(QJsonObject{{"subject"_L1, fact.subject}, {"fact"_L1, fact.fact}, {"confidence"_L1, fact.confidence}});
    QJsonArray preferenceArray;
    for (const ExtractedPreference& preference : preferences)
        preferenceArray.append(QJsonObject{{"preference"_L1, preference.preference}, {"isExplicit"_L1, preference.isExplicit}});
    QJsonArray eventArray;
    for (const ExtractedEvent& event : events) {
        QJsonObject object{{"description"_L1, event.description}};
        // Left out rather than written as an empty string, which would read back as a date that
        // was given.
        if (event.date)
            object.insert("date"_L1, *event.date);
        if (event.participants)
            object.insert("participants"_L1, QJsonArray::fromStringList(*event.participants));
        eventArray.append(object);
    }
    QJsonArray relationshipArray;
    for (const ExtractedRelationship& relationship : relationships)
        relationshipArray.append(QJsonObject{{"from"_L1, relationship.from}, {"to"_L1, relationship.to}, {"type"_L1, relationship.type}});
    return QJsonObject{{"entities"_L1, entityArray},
                       {"facts"_L1, factArray},
                       {"preferences"_L1, preferenceArray},
                       {"events"_L1, eventArray},
                       {"relationships"_L1, relationshipArray}};
}
