/*
 * Turns the daemon's messages into JSON and back, takes secrets out of texts on their way to a
 * client, and follows the top level of an envelope while its bytes still arrive. Writing runs from
 * encode through the envelope's toJson down to the case it carries; reading runs from decode
 * through readCase to the fields of the case found. Both directions share the name tables and the
 * field labels, so a change to one needs the same change in the other. The scanner keeps its place
 * between calls of feed, and reads ids and versions with the decoder's own helpers so that both
 * see the same value.
 */
#include "daemon/DaemonMessages.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/SecretRedaction.h"
#include "core/UuidText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <array>

using namespace Qt::StringLiterals;

namespace {

using RequestKind = DaemonRequest::Kind;
using ResponseKind = DaemonResponse::Kind;
using NotificationKind = DaemonNotification::Kind;

// The texts are what goes over the wire, and toJson and fromJson both look them up here, so
// changing one breaks a peer that still uses the old text. The row count is part of the type and
// must grow with a new row.
constexpr std::array<EnumName<RequestKind>, 10> kRequestNames{{
    {RequestKind::ping, "ping"},
    {RequestKind::status, "status"},
    {RequestKind::listTasks, "listTasks"},
    {RequestKind::submitTask, "submitTask"},
    {RequestKind::stopTask, "stopTask"},
    {RequestKind::stopAllTasks, "stopAllTasks"},
    {RequestKind::taskDetail, "taskDetail"},
    {RequestKind::subscribe, "subscribe"},
    {RequestKind::unsubscribe, "unsubscribe"},
    {RequestKind::shutdown, "shutdown"},
}};

// Some names stand in the request table too but hold something else: a taskDetail request holds a
// "taskID", a taskDetail response holds the whole detail under "_0". The table passed to readCase
// decides which is meant.
constexpr std::array<EnumName<ResponseKind>, 10> kResponseNames{{
    {ResponseKind::pong, "pong"},
    {ResponseKind::status, "status"},
    {ResponseKind::taskList, "taskList"},
    {ResponseKind::taskSubmitted, "taskSubmitted"},
    {ResponseKind::taskStopped, "taskStopped"},
    {ResponseKind::taskDetail, "taskDetail"},
    {ResponseKind::subscribed, "subscribed"},
    {ResponseKind::unsubscribed, "unsubscribed"},
    {ResponseKind::acknowledged, "acknowledged"},
    {ResponseKind::error, "error"},
}};

constexpr std::array<EnumName<NotificationKind>, 5> kNotificationNames{{
    {NotificationKind::taskStateChanged, "taskStateChanged"},
    {NotificationKind::taskLogLine, "taskLogLine"},
    {NotificationKind::taskCompleted, "taskCompleted"},
    {NotificationKind::taskFailed, "taskFailed"},
    {NotificationKind::daemonStateChanged, "daemonStateChanged"},
}};

// An uptime of 5 for "pong" becomes {"pong":{"uptime":5}}. A case without values still gets an
// empty object, as in {"ping":{}}, because readCase refuses a case that holds anything but an
// object.
QJsonObject caseObject(const QString& name, const QJsonObject& inner)
{
    return QJsonObject{{name, inner}};
}

// The wrapper also lets a case carry an array: the task list goes out as
// {"taskList":{"_0":[...]}}, so the case itself still holds an object.
QJsonObject unlabelled(const QJsonValue& value)
{
    return QJsonObject{{u"_0"_s, value}};
}

// The one member that names a case, and the object it holds.
template <class Kind, std::size_t N>
std::pair<Kind, QJsonObject> readCase(const QJsonValue& value, const std::array<EnumName<Kind>, N>& names)
{
    const JsonObjectReader reader(value);
    std::optional<Kind> found;
    QString foundName;
    int count = 0;
    // All members are looked at, not just those up to the first match: {"ping":{},"status":{}}
    // counts 2 and is refused, and so is {} with a count of 0. A member with an unknown name is
    // passed over and does not count.
    for (auto it = reader.object().begin(); it != reader.object().end(); ++it) {
        if (const std::optional<Kind> kind = enumFromText(names, it.key())) {
            found = kind;
            foundName = it.key();
            ++count;
        }
    }
    if (count != 1)
        throw JsonDecodeError(JsonDecodeError::Code::typeMismatch, QString(),
                              u"Invalid number of keys found, expected one."_s);
    const QJsonValue inner = reader.object().value(foundName);
    // {"ping":null} ends here, with the case's name given as the place of the fault. The throw
    // above has no such name to give, as no single case was found.
    if (!inner.isObject())
        throw JsonDecodeError(JsonDecodeError::Code::typeMismatch, foundName, u"expected an object"_s);
    return {*found, inner.toObject()};
}

// Hands the reading of a case's values to decodingUnder together with the case's name, so that the
// path in a JsonDecodeError can include it.
template <class Decode>
auto underCase(const QString& name, Decode&& decode)
{
    return decodingUnder(name, std::forward<Decode>(decode));
}

} // namespace

// MARK: Requests

QJsonObject DaemonRequest::toJson() const
{
    const QString name = enumText(kRequestNames, kind);
    switch (kind) {
    // A submitTask whose payload is not set is written with an empty object under "_0" and raises
    // no error here, so the payload must be filled in before sending.
    case Kind::submitTask:
        return caseObject(name, unlabelled(payload ? payload->toJson() : QJsonObject()));
    case Kind::stopTask:
    case Kind::taskDetail:
        return caseObject(name, {{u"taskID"_s, uuidText(taskID)}});
    default:
        return caseObject(name, {});
    }
}

DaemonRequest DaemonRequest::fromJson(const QJsonValue& value)
{
    const auto [kind, inner] = readCase(value, kRequestNames);
    const QString name = enumText(kRequestNames, kind);
    // kind and inner are structured bindings. The captures with an initialiser make ordinary
    // variables of them inside the lambda, which does not depend on the compiler being able to
    // capture bindings directly.
    return underCase(name, [&, kind = kind, inner = inner] {
        const JsonObjectReader reader(inner);
        // Only the kind is set at first. Fields that do not belong to it keep their defaults, so
        // two requests read from the same case compare equal whatever unknown members came along.
        DaemonRequest request{kind};
        if (kind == Kind::submitTask)
            request.payload = reader.record<SubmitTaskPayload>("_0"_L1);
        else if (kind == Kind::stopTask || kind == Kind::taskDetail)
            request.taskID = readDaemonUuid(reader, "taskID"_L1);
        return request;
    });
}

// MARK: Responses

DaemonResponse DaemonResponse::failure(DaemonError error)
{
    DaemonResponse response{Kind::error};
    response.error = std::move(error);
    return response;
}

QJsonObject DaemonResponse::toJson() const
{
    const QString name = enumText(kResponseNames, kind);
    switch (kind) {
    case Kind::pong:
        // daemonNumber throws a DaemonError for an uptime that is not finite, so encode can fail
        // on a response that looks complete.
        return caseObject(name, {{u"uptime"_s, daemonNumber(uptime)}});
    case Kind::status:
        return caseObject(name, unlabelled(status ? status->toJson() : QJsonObject()));
    case Kind::taskList: {
        QJsonArray list;
        for (const DaemonTaskSummary& summary : tasks)
            list.append(summary.toJson());
        return caseObject(name, unlabelled(list));
    }
    case Kind::taskSubmitted:
    case Kind::taskStopped:
        return caseObject(name, {{u"taskID"_s, uuidText(taskID)}});
    case Kind::taskDetail:
        return caseObject(name, unlabelled(detail ? detail->toJson() : QJsonObject()));
    case Kind::error:
        return caseObject(name, unlabelled(error ? error->toJson() : QJsonObject()));
    // Subscribed, unsubscribed and acknowledged carry no values. A kind added later would land
    // here too and go out without its values until it gets a case of its own.
    default:
        return caseObject(name, {});
    }
}

DaemonResponse DaemonResponse::fromJson(const QJsonValue& value)
{
    const auto [kind, inner] = readCase(value, kResponseNames);
    const QString name = enumText(kResponseNames, kind);
    return underCase(name, [&, kind = kind, inner = inner] {
        const JsonObjectReader reader(inner);
        DaemonResponse response{kind};
        // Mirrors the switch in toJson: each case must read the labels and record types written
        // there. The kinds left to default have nothing to read.
        switch (kind) {
        case Kind::pong: response.uptime = reader.number("uptime"_L1); break;
        case Kind::status: response.status = reader.record<DaemonStatus>("_0"_L1); break;
        case Kind::taskList: response.tasks = reader.list<DaemonTaskSummary>("_0"_L1); break;
        case Kind::taskSubmitted:
        case Kind::taskStopped: response.taskID = readDaemonUuid(reader, "taskID"_L1); break;
        case Kind::taskDetail: response.detail = reader.record<DaemonTaskDetail>("_0"_L1); break;
        case Kind::error: response.error = reader.record<DaemonError>("_0"_L1); break;
        default: break;
        }
        return response;
    });
}

// MARK: Notifications

QJsonObject DaemonNotification::toJson() const
{
    const QString name = enumText(kNotificationNames, kind);
    switch (kind) {
    case Kind::taskStateChanged:
        return caseObject(name, unlabelled(summary ? summary->toJson() : QJsonObject()));
    case Kind::taskLogLine:
        return caseObject(name, {{u"taskID"_s, uuidText(taskID)}, {u"line"_s, line}, {u"timestamp"_s, daemonDateText(timestamp)}});
    case Kind::taskCompleted: {
        // A missing summary leaves the member out altogether, while an empty text is still
        // written, so the two look different on the wire.
        QJsonObject inner{{u"taskID"_s, uuidText(taskID)}};
        if (summaryText)
            inner.insert(u"summary"_s, *summaryText);
        return caseObject(name, inner);
    }
    case Kind::taskFailed:
        return caseObject(name, {{u"taskID"_s, uuidText(taskID)}, {u"error"_s, error}});
    case Kind::daemonStateChanged:
        return caseObject(name, unlabelled(status ? status->toJson() : QJsonObject()));
    }
    // Reached only when kind holds a value outside the enum. The switch has no default, which lets
    // the compiler point out a notification kind that was added without a case.
    return caseObject(name, {});
}

DaemonNotification DaemonNotification::fromJson(const QJsonValue& value)
{
    const auto [kind, inner] = readCase(value, kNotificationNames);
    const QString name = enumText(kNotificationNames, kind);
    return underCase(name, [&, kind = kind, inner = inner] {
        const JsonObjectReader reader(inner);
        DaemonNotification notification{kind};
        switch (kind) {
        case Kind::taskStateChanged: notification.summary = reader.record<DaemonTaskSummary>("_0"_L1); break;
        case Kind::taskLogLine:
            notification.taskID = readDaemonUuid(reader, "taskID"_L1);
            notification.line = reader.string("line"_L1);
            notification.timestamp = readDaemonDate(reader, "timestamp"_L1);
            break;
        case Kind::taskCompleted:
            notification.taskID = readDaemonUuid(reader, "taskID"_L1);
            // The wire's "summary" goes to summaryText here, because the field called summary
            // holds the task record of taskStateChanged.
            notification.summaryText = reader.optionalString("summary"_L1);
            break;
        case Kind::taskFailed:
            notification.taskID = readDaemonUuid(reader, "taskID"_L1);
            notification.error = reader.string("error"_L1);
            break;
        case Kind::daemonStateChanged: notification.status = reader.record<DaemonStatus>("_0"_L1); break;
        }
        return notification;
    });
}

// MARK: Envelope

QJsonObject DaemonEnvelope::toJson() const
{
    // The version and the correlation id are written every time, the other members only when set.
    // QJsonObject keeps its members sorted by name, so "token" comes out after "request" whatever
    // the order of the inserts.
    QJsonObject object{{u"protocolVersion"_s, protocolVersion}, {u"correlationID"_s, uuidText(correlationID)}};
    if (token)
        object.insert(u"token"_s, *token);
    if (request)
        object.insert(u"request"_s, request->toJson());
    if (response)
        object.insert(u"response"_s, response->toJson());
    if (notification)
        object.insert(u"notification"_s, notification->toJson());
    return object;
}

DaemonEnvelope DaemonEnvelope::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    DaemonEnvelope envelope;
    // The version is read but not compared with currentProtocolVersion; that is left to the
    // caller. The three message members are optional and independent, so an envelope with none of
    // them, or several, is read as it stands.
    envelope.protocolVersion = reader.integer("protocolVersion"_L1);
    envelope.token = reader.optionalString("token"_L1);
    envelope.correlationID = readDaemonUuid(reader, "correlationID"_L1);
    envelope.request = reader.optionalRecord<DaemonRequest>("request"_L1);
    envelope.response = reader.optionalRecord<DaemonResponse>("response"_L1);
    envelope.notification = reader.optionalRecord<DaemonNotification>("notification"_L1);
    return envelope;
}

QByteArray DaemonJSONEncoder::encode(const DaemonEnvelope& envelope) const
{
    const QByteArray json = QJsonDocument(envelope.toJson()).toJson(QJsonDocument::Compact);
    // A slash can only stand inside a text, where "\/" means the same;
    // written that way, a "</" in a text never reaches a reader as markup.
    // One pass and one allocation, with no search for a pattern.
    const qsizetype slashes = json.count('/');
    if (slashes == 0)
        return json;
    // The size has to be exact, since the buffer starts uninitialised and the loop writes through
    // a bare pointer: {"a":"b/c"} has 11 bytes and one slash, so 12 bytes are reserved and filled.
    QByteArray escaped(json.size() + slashes, Qt::Uninitialized);
    char* out = escaped.data();
    for (const char c : json) {
        if (c == '/')
            *out++ = '\\';
        *out++ = c;
    }
    return escaped;
}

DaemonEnvelope DaemonJSONDecoder::decode(const QByteArray& json) const
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // Text that does not parse is reported as dataCorrupted, while valid JSON of another shape,
    // such as [1], is a typeMismatch. Both carry an empty path because the fault lies at the top
    // level.
    if (parseError.error != QJsonParseError::NoError)
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, QString(),
                              u"The data is not valid JSON: "_s + parseError.errorString());
    if (!document.isObject())
        throw JsonDecodeError(JsonDecodeError::Code::typeMismatch, QString(), u"expected an object"_s);
    return DaemonEnvelope::fromJson(document.object());
}

// MARK: Redaction

namespace {

QString redactedText(const QString& text)
{
    return SecretRedaction::redacted(text);
}

void redactSummary(DaemonTaskSummary& summary)
{
    summary.title = redactedText(summary.title);
    summary.conversationTitle = redactedText(summary.conversationTitle);
}

// The code passes through unchanged, so carriesPersonsText gives the same answer before and after
// redaction.
DaemonError redactedError(const DaemonError& error)
{
    return DaemonError(error.code(), redactedText(error.message()));
}

} // namespace

// Works on its own copy and goes by the fields that are filled, not by the kind, so a text is
// redacted even in a response whose kind would not write it. A new text field in the response, the
// summary or the detail needs its own line here.
DaemonResponse withSecretsRedacted(DaemonResponse response)
{
    for (DaemonTaskSummary& summary : response.tasks)
        redactSummary(summary);
    if (response.detail) {
        DaemonTaskDetail& detail = *response.detail;
        redactSummary(detail.summary);
        detail.originalRequest = redactedText(detail.originalRequest);
        for (QString& goal : detail.goals)
            goal = redactedText(goal);
        for (DaemonTaskLogLine& line : detail.recentLogLines)
            line.line = redactedText(line.line);
        // The check keeps an absent message absent, so that the detail's toJson still leaves the
        // member out.
        if (detail.lastErrorMessage)
            detail.lastErrorMessage = redactedText(*detail.lastErrorMessage);
    }
    if (response.error)
        response.error = redactedError(*response.error);
    return response;
}

DaemonNotification withSecretsRedacted(DaemonNotification notification)
{
    if (notification.summary)
        redactSummary(*notification.summary);
    // line and error are plain strings, not optionals, so they pass through the redaction for
    // every kind, including those that do not use them.
    notification.line = redactedText(notification.line);
    if (notification.summaryText)
        notification.summaryText = redactedText(*notification.summaryText);
    notification.error = redactedText(notification.error);
    return notification;
}

bool carriesPersonsText(const DaemonResponse& response)
{
    switch (response.kind) {
    case ResponseKind::taskList:
    case ResponseKind::taskDetail:
        return true;
    case ResponseKind::error:
        // A failure the host or a thrown error words may quote what it was given.
        if (!response.error)
            return false;
        // There is no default here, so the compiler can point out a new code that has not been
        // sorted. The return after the switch answers true for a value outside the enum: in doubt,
        // the response waits.
        switch (response.error->code()) {
        case DaemonErrorCode::unauthorized:
        case DaemonErrorCode::protocolVersionMismatch:
        case DaemonErrorCode::unknownTask:
        case DaemonErrorCode::taskCapacityExceeded:
        case DaemonErrorCode::daemonShuttingDown:
            return false;
        case DaemonErrorCode::invalidPayload:
        case DaemonErrorCode::internalError:
            return true;
        }
        return true;
    default:
        return false;
    }
}

const DaemonJSONEncoder& daemonJSONEncoder()
{
    // A local static is built on the first call, and the language has other threads wait until
    // that is done. The reference stays valid for the callers until the process ends.
    static const DaemonJSONEncoder encoder;
    return encoder;
}

const DaemonJSONDecoder& daemonJSONDecoder()
{
    static const DaemonJSONDecoder decoder;
    return decoder;
}

// MARK: Envelope scanner

namespace {

// Longer members than these are not the ones the scanner looks for.
constexpr qsizetype kLongestScannedKey = 32;
// Counts the raw bytes, with quotes and escapes. A token of 510 plain characters just fits with
// its two quotes; one of 511 does not.
constexpr qsizetype kLongestScannedValue = 512;

// These four are the blanks JSON allows. The C library's isspace would also accept a form feed or
// a vertical tab.
bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

// m_step and the fields beside it outlive the call, so the bytes may be cut anywhere, even inside
// a key or after a backslash. Once the scanner has given up, found trailing bytes or read the
// token, further calls change nothing.
void DaemonEnvelopeScanner::feed(QByteArrayView bytes)
{
    if (m_state == State::ended) {
        for (const char c : bytes) {
            if (!isJsonSpace(c)) {
                m_state = State::trailingBytes;
                break;
            }
        }
        return;
    }
    // It stops at the token: what a refusal names is what came before it.
    for (qsizetype i = 0; i < bytes.size() && m_state == State::reading && !m_tokenRead; ++i) {
        // Because the loop ends with the token, a version or correlation id that follows it in the
        // envelope stays unset.
        const char c = bytes[i];
        switch (m_step) {
        case Step::start:
            if (c == '{')
                m_step = Step::beforeKey;
            else if (!isJsonSpace(c))
                giveUp();
            break;
        case Step::beforeKey:
            if (c == '"') {
                m_key.clear();
                m_keyTooLong = false;
                m_step = Step::inKey;
            } else if (c == '}') {
                m_state = State::ended;
            } else if (!isJsonSpace(c)) {
                giveUp();
            }
            break;
        case Step::inKey:
            if (c == '\\') {
                giveUp();  // "\u0074oken" is the token too
            } else if (c == '"') {
                // A key past the limit must be sorted out first, since m_key then holds just its
                // first 32 bytes. The longest name looked for has 15, so no wanted member is lost.
                // The result also decides whether the bytes of the value are kept.
                m_member = m_keyTooLong             ? Member::other
                    : m_key == "token"              ? Member::token
                    : m_key == "protocolVersion"    ? Member::protocolVersion
                    : m_key == "correlationID"      ? Member::correlationID
                                                    : Member::other;
                m_step = Step::afterKey;
            } else if (m_key.size() < kLongestScannedKey) {
                m_key.append(c);
            } else {
                m_keyTooLong = true;
            }
            break;
        case Step::afterKey:
            if (c == ':')
                m_step = Step::beforeValue;
            else if (!isJsonSpace(c))
                giveUp();
            break;
        case Step::beforeValue:
            if (isJsonSpace(c))
                break;
            // Clears what the last value left, then sorts the new one by its first byte: a string
            // starts inside quotes at depth 0, an object or array starts at depth 1, and anything
            // else is a scalar such as 1, true or null.
            m_value.clear();
            m_valueTooLong = false;
            m_depth = 0;
            m_inString = c == '"';
            m_escape = false;
            m_scalar = false;
            if (c == '{' || c == '[')
                m_depth = 1;
            else if (c == '}' || c == ']' || c == ',' || c == ':')
                return giveUp();
            else if (c != '"')
                m_scalar = true;
            m_step = Step::inValue;
            // The first byte has to be stored here, because the next step sees only the bytes
            // after it.
            if (m_member != Member::other)
                m_value.append(c);
            break;
        case Step::inValue: {
            bool ends = false;
            // A scalar has no closing byte of its own. In {"protocolVersion":1,"token":... the
            // comma ends the 1, and stepping i back hands the same comma to afterValue, which then
            // expects a key. Without that the comma would be lost and the next quote would make
            // the scanner give up. The index is signed, so stepping back from 0 works.
            if (m_scalar && (c == ',' || c == '}' || c == ']' || isJsonSpace(c))) {
                // The byte belongs to what follows the value.
                finishValue();
                m_step = Step::afterValue;
                --i;
                break;
            }
            // In "a\"b" the backslash sets m_escape and the quote after it only clears it, so the
            // string goes on. Brackets inside a string are not counted, and a closing quote ends
            // the value only at depth 0, not within an object or array.
            if (m_inString) {
                if (m_escape)
                    m_escape = false;
                else if (c == '\\')
                    m_escape = true;
                else if (c == '"') {
                    m_inString = false;
                    ends = m_depth == 0;
                }
            } else if (!m_scalar) {
                if (c == '"')
                    m_inString = true;
                else if (c == '{' || c == '[')
                    ++m_depth;
                else if (c == '}' || c == ']')
                    ends = --m_depth == 0;
            }
            // The closing byte must be stored before finishValue runs, or the parser would get a
            // string without its last quote. Values of other members, a long request among them,
            // are followed but not stored, which keeps the memory small.
            if (m_member != Member::other) {
                if (m_value.size() < kLongestScannedValue)
                    m_value.append(c);
                else
                    m_valueTooLong = true;
            }
            if (ends) {
                finishValue();
                m_step = Step::afterValue;
            }
            break;
        }
        case Step::afterValue:
            if (c == ',')
                m_step = Step::beforeKey;
            else if (c == '}')
                m_state = State::ended;
            else if (!isJsonSpace(c))
                giveUp();
            break;
        }
        // The envelope closed within these bytes, so the rest is checked for blanks by the branch
        // at the top. The call goes one level deep, and an empty rest leaves the state at ended.
        if (m_state == State::ended)
            return feed(bytes.sliced(i + 1));
    }
}

void DaemonEnvelopeScanner::finishValue()
{
    if (m_member == Member::other)
        return;
    // An overlong token still counts as read, which stops the scan, and m_tokenTooLong tells it
    // apart from one that was kept. An overlong version or correlation id is just passed over
    // below, and the scan goes on.
    if (m_member == Member::token && m_valueTooLong) {
        m_tokenRead = true;
        m_tokenTooLong = true;
        m_token = QString();
        return;
    }
    if (m_valueTooLong)
        return;
    // The decoder's own reading of the value, escapes and all.
    QJsonParseError error;
    // The brackets turn any value into a whole document: 1 is parsed as [1] and taken out again as
    // the element at index 0.
    const QJsonDocument document = QJsonDocument::fromJson("[" + m_value + "]", &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return giveUp();
    const QJsonValue value = document.array().at(0);
    switch (m_member) {
    case Member::token:
        if (value.isNull()) {
            m_token.reset();
        } else if (value.isString()) {
            m_token = value.toString();
        } else {
            return giveUp();
        }
        m_tokenRead = true;
        break;
    case Member::protocolVersion:
        // As the decoder reads it (wholeNumber): one past a double's
        // precision as written, one past 64 bits not at all.
        m_version = wholeNumber(value);
        if (!m_version)
            return giveUp();
        break;
    case Member::correlationID:
        // An id that is no UUID becomes a null one and the scan goes on, whereas a bad token or
        // version makes it give up. A value that is not a string leaves the id as it was.
        if (value.isString())
            m_correlationID = parseDaemonUuid(value.toString()).value_or(QUuid());
        break;
    case Member::other: break;
    }
}
