/*
 * Converts branch session and branch file records to JSON objects and back. Enum values travel as
 * text through constant tables that both directions share, so a value is written and parsed with
 * the same spelling. Decoding wraps the value in a reader, fills a local record field by field and
 * returns it, so an exception on the way leaves the caller with no half-filled record. Optional
 * fields that hold nothing are left out of the output instead of being written as null.
 */
#include "branching/BranchRecords.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

#include <array>

using namespace Qt::StringLiterals;

namespace {

// These strings are part of the JSON format: changing one stops documents already written with the
// old text from decoding. A new enumerator needs its own entry and a larger array size, since
// surplus entries do not compile.
constexpr std::array<EnumName<BranchSession::Status>, 3> kSessionStatusNames{{
    {BranchSession::Status::active, "active"},
    {BranchSession::Status::merged, "merged"},
    {BranchSession::Status::discarded, "discarded"},
}};
constexpr std::array<EnumName<BranchFile::Operation>, 4> kOperationNames{{
    {BranchFile::Operation::created, "created"},
    {BranchFile::Operation::modified, "modified"},
    {BranchFile::Operation::deleted, "deleted"},
    {BranchFile::Operation::moved, "moved"},
}};
constexpr std::array<EnumName<BranchFile::ReviewStatus>, 3> kReviewStatusNames{{
    {BranchFile::ReviewStatus::pending, "pending"},
    {BranchFile::ReviewStatus::accepted, "accepted"},
    {BranchFile::ReviewStatus::rejected, "rejected"},
}};

// Looks up the text under key in the given table, from which E and N are deduced. Unmatched text
// throws instead of falling back to a default: a session status of "archived" gives dataCorrupted
// for key "status" with the message "Unknown case archived".
template <class E, std::size_t N>
E enumerationAt(const JsonObjectReader& reader, QLatin1StringView key, const std::array<EnumName<E>, N>& names)
{
    const QString text = reader.string(key);
    if (const std::optional<E> value = enumFromText(names, text))
        return *value;
    throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, QString(key), u"Unknown case "_s + text);
}

// Tests whether the optional is engaged, not whether the text is empty, so an engaged empty string
// still produces a key.
void putOptional(QJsonObject& object, const char* key, const std::optional<QString>& text)
{
    if (text)
        object.insert(QLatin1String(key), *text);
}

} // namespace

QString toString(BranchSession::Status status) { return enumText(kSessionStatusNames, status); }
QString toString(BranchFile::Operation operation) { return enumText(kOperationNames, operation); }
QString toString(BranchFile::ReviewStatus status) { return enumText(kReviewStatusNames, status); }

QJsonObject BranchSession::toJson() const
{
    QJsonObject object{
        {u"id"_s, uuidText(id)},
        {u"createdAt"_s, isoDateString(createdAt)},
        {u"status"_s, toString(status)},
    };
    // Handled separately from putOptional because the identifier must first be turned into text.
    if (conversationID)
        object.insert(u"conversationID"_s, uuidText(*conversationID));
    putOptional(object, "description", description);
    return object;
}

BranchSession BranchSession::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    BranchSession session;
    session.id = reader.uuid("id"_L1);
    // parseIsoDate is the reading counterpart of isoDateString in toJson; change the two together.
    session.createdAt = reader.date("createdAt"_L1, parseIsoDate);
    session.status = enumerationAt(reader, "status"_L1, kSessionStatusNames);
    session.conversationID = reader.optionalUuid("conversationID"_L1);
    session.description = reader.optionalString("description"_L1);
    return session;
}

QJsonObject BranchFile::toJson() const
{
    QJsonObject object{
        {u"id"_s, uuidText(id)},
        {u"sessionID"_s, uuidText(sessionID)},
        {u"originalPath"_s, originalPath},
        {u"branchPath"_s, branchPath},
        {u"operation"_s, toString(operation)},
        {u"status"_s, toString(status)},
        {u"timestamp"_s, isoDateString(timestamp)},
    };
    // Which of these keys appear depends on the optionals alone; operation is not consulted.
    putOptional(object, "contentBefore", contentBefore);
    putOptional(object, "contentAfter", contentAfter);
    putOptional(object, "movedToPath", movedToPath);
    return object;
}

BranchFile BranchFile::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    BranchFile file;
    file.id = reader.uuid("id"_L1);
    file.sessionID = reader.uuid("sessionID"_L1);
    file.originalPath = reader.string("originalPath"_L1);
    file.branchPath = reader.string("branchPath"_L1);
    file.operation = enumerationAt(reader, "operation"_L1, kOperationNames);
    file.contentBefore = reader.optionalString("contentBefore"_L1);
    file.contentAfter = reader.optionalString("contentAfter"_L1);
    // Sessions use the key "status" too, but with another table: "accepted" decodes here and
    // throws in a session, while "merged" does the reverse.
    file.status = enumerationAt(reader, "status"_L1, kReviewStatusNames);
    file.timestamp = reader.date("timestamp"_L1, parseIsoDate);
    file.movedToPath = reader.optionalString("movedToPath"_L1);
    return file;
}
