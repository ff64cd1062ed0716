/*
 * Turns tool manifests into JSON and back, and checks the rules a manifest must meet before it is
 * used. Text enters through fromJsonText(), which parses it and passes the object to fromJson();
 * from there the auth, the actions and their parameters are read as nested records. Decoding and
 * validation are separate steps: a wrong shape is thrown as JsonDecodeError, while validate()
 * returns the first broken rule as text. Decoding does not call validate(), so callers run it
 * themselves. The toJson() methods write the keys that the fromJson() methods read, and the two
 * sides must change together.
 */
#include "tools/custom/CustomToolManifest.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace {

// These texts are what a manifest file contains. Changing one makes files saved with the old text
// fail in enumMember(), and such tools are then skipped at loading. A new method needs a row here
// and a larger array size.
constexpr std::array<EnumName<CustomToolHTTPMethod>, 5> kHTTPMethodNames{{
    {CustomToolHTTPMethod::GET, "GET"},
    {CustomToolHTTPMethod::POST, "POST"},
    {CustomToolHTTPMethod::PUT, "PUT"},
    {CustomToolHTTPMethod::DELETE_, "DELETE"},
    {CustomToolHTTPMethod::PATCH, "PATCH"},
}};

// The parameter types a manifest may name. Another JSON type, such as "integer" or "array", is
// refused when the manifest is decoded.
constexpr std::array<EnumName<CustomToolParamType>, 3> kParamTypeNames{{
    {CustomToolParamType::string, "string"},
    {CustomToolParamType::number, "number"},
    {CustomToolParamType::boolean, "boolean"},
}};

constexpr std::array<EnumName<CustomToolAuthType>, 3> kAuthTypeNames{{
    {CustomToolAuthType::none, "none"},
    {CustomToolAuthType::apiKey, "apiKey"},
    {CustomToolAuthType::bearer, "bearer"},
}};

// Reads a text member and looks it up in the table. An unknown text fails the decoding instead of
// falling back to a default: "type": "integer" on a parameter ends in an error with the key and
// the text unknown value "integer".
template <class E, std::size_t N>
E enumMember(const JsonObjectReader& reader, QLatin1StringView key, const std::array<EnumName<E>, N>& names)
{
    const QString text = reader.string(key);
    const std::optional<E> value = enumFromText(names, text);
    if (!value)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, key, u"unknown value \""_s + text + u'"');
    return *value;
}

// Spelled out as ASCII ranges because QChar's own letter and digit tests also accept characters
// such as "é". Ids, action names and header names are all checked with it, so widening it loosens
// all three.
bool isAsciiWordCharacter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(CustomToolHTTPMethod, kHTTPMethodNames, customToolHTTPMethodFromString,
                             allCustomToolHTTPMethods)
TOVIMBLE_ENUM_NAME_FUNCTIONS(CustomToolParamType, kParamTypeNames, customToolParamTypeFromString,
                             allCustomToolParamTypes)
TOVIMBLE_ENUM_NAME_FUNCTIONS(CustomToolAuthType, kAuthTypeNames, customToolAuthTypeFromString, allCustomToolAuthTypes)

QJsonObject CustomToolAuth::toJson() const
{
    QJsonObject json{{u"type"_s, toString(type)}};
    // An unset header is left out of the object, not written as an empty text, so the file keeps
    // the difference between the two.
    if (header)
        json.insert(u"header"_s, *header);
    return json;
}

CustomToolAuth CustomToolAuth::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    CustomToolAuth auth;
    auth.type = enumMember(reader, "type"_L1, kAuthTypeNames);
    // The header is optional at this stage whatever the auth type; that apiKey needs one is
    // checked in validate().
    auth.header = reader.optionalString("header"_L1);
    return auth;
}

// Writes all five members each time, unlike the auth and action records, which leave out what is
// unset.
QJsonObject CustomToolParameter::toJson() const
{
    return {{u"id"_s, uuidText(id)},
            {u"name"_s, name},
            {u"type"_s, toString(type)},
            {u"description"_s, description},
            {u"required"_s, required}};
}

CustomToolParameter CustomToolParameter::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    CustomToolParameter parameter;
    parameter.id = reader.uuid("id"_L1);
    parameter.name = reader.string("name"_L1);
    parameter.type = enumMember(reader, "type"_L1, kParamTypeNames);
    parameter.description = reader.string("description"_L1);
    parameter.required = reader.boolean("required"_L1);
    return parameter;
}

// Parameters go into an array, so their order survives saving and loading.
QJsonObject CustomToolAction::toJson() const
{
    QJsonArray parameterArray;
    for (const CustomToolParameter& parameter : parameters)
        parameterArray.append(parameter.toJson());
    QJsonObject json{{u"name"_s, name},
                     {u"description"_s, description},
                     {u"method"_s, toString(method)},
                     {u"parameters"_s, parameterArray}};
    // Left out when unset, so that an action without a template does not come back from the file
    // with an empty one.
    if (pathTemplate)
        json.insert(u"pathTemplate"_s, *pathTemplate);
    return json;
}

// Takes the values as they stand. An empty name, or one with characters a tool name cannot have,
// is decoded without complaint and refused later by validate().
CustomToolAction CustomToolAction::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    CustomToolAction action;
    action.name = reader.string("name"_L1);
    action.description = reader.string("description"_L1);
    action.method = enumMember(reader, "method"_L1, kHTTPMethodNames);
    action.pathTemplate = reader.optionalString("pathTemplate"_L1);
    action.parameters = reader.list<CustomToolParameter>("parameters"_L1);
    return action;
}

QJsonObject CustomToolManifest::toJson() const
{
    QJsonArray actionArray;
    for (const CustomToolAction& action : tools)
        actionArray.append(action.toJson());
    // "kind" has no field in the struct: it is written as a constant and compared with the same
    // constant in fromJson(). A second kind would need a field, or saving would turn it into
    // "http".
    QJsonObject json{{u"id"_s, id},
                     {u"name"_s, name},
                     {u"description"_s, description},
                     {u"version"_s, version},
                     {u"kind"_s, u"http"_s},
                     {u"endpoint"_s, endpoint},
                     {u"auth"_s, auth.toJson()},
                     {u"tools"_s, actionArray},
                     {u"createdAt"_s, isoDateStringWholeSeconds(createdAt)}};
    if (sourceURL)
        json.insert(u"sourceURL"_s, *sourceURL);
    return json;
}

CustomToolManifest CustomToolManifest::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    CustomToolManifest manifest;
    manifest.id = reader.string("id"_L1);
    manifest.name = reader.string("name"_L1);
    manifest.description = reader.string("description"_L1);
    manifest.version = reader.string("version"_L1);
    // Other kinds are refused instead of being read as http tools, since the value is not kept and
    // nothing later could tell them apart.
    if (reader.string("kind"_L1) != u"http"_s)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "kind"_L1, u"only \"http\" is known"_s);
    manifest.endpoint = reader.string("endpoint"_L1);
    manifest.auth = reader.record<CustomToolAuth>("auth"_L1);
    manifest.tools = reader.list<CustomToolAction>("tools"_L1);
    // The date parser here and isoDateStringWholeSeconds() in toJson() have to agree on one
    // format, or saved manifests no longer load.
    manifest.createdAt = reader.date("createdAt"_L1, &parseIsoDateWholeSeconds);
    manifest.sourceURL = reader.optionalString("sourceURL"_L1);
    return manifest;
}

// Tells two failures apart. Text that is cut short is dataCorrupted, with the parser's message and
// offset; well-formed JSON of another shape, such as [1], is typeMismatch. Both are
// JsonDecodeError, so loadInstalled() and fetchManifest() need a single handler for them.
CustomToolManifest CustomToolManifest::fromJsonText(const QByteArray& text)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, QString(),
                              u"not valid JSON (%1 at offset %2)"_s.arg(parseError.errorString()).arg(parseError.offset));
    if (!document.isObject())
        throw JsonDecodeError(JsonDecodeError::Code::typeMismatch, QString(), u"expected an object"_s);
    return fromJson(document.object());
}

// Adds ten characters to the id and the action name: eight for "custom__" and two for the second
// "__". The id "weather" and the action "get_forecast" give "custom__weather__get_forecast", 8 + 7
// + 2 + 12 = 29 characters.
QString CustomToolManifest::toolName(const QString& manifestID, const QString& actionName)
{
    return u"custom__"_s + manifestID + u"__"_s + actionName;
}

// Accepts ASCII letters, digits, "_" and "-". Dots and slashes fail, so "../x" is no id; the
// manager relies on this when it makes a file name from one. Length is not looked at here, only in
// validate().
bool CustomToolManifest::isValidIdentifier(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (!isAsciiWordCharacter(c) && c != u'-')
            return false;
    }
    return true;
}

// Stops at the first broken rule and returns its text, or nullopt when all hold. The order
// matters: blank members are reported as missing before their characters are judged, and the
// length checks come after the character checks they build on.
std::optional<QString> CustomToolManifest::validate(const CustomToolManifest& manifest)
{
    if (manifest.id.trimmed().isEmpty())
        return u"Manifest is missing an id"_s;
    if (manifest.name.trimmed().isEmpty())
        return u"Manifest is missing a name"_s;
    // Strict mode refuses malformed text where QUrl's tolerant mode would try to repair it. Only
    // the syntax is judged, not where the endpoint leads.
    if (manifest.endpoint.isEmpty() || !QUrl(manifest.endpoint, QUrl::StrictMode).isValid())
        return u"Endpoint must be a valid URL"_s;
    if (manifest.tools.isEmpty())
        return u"Manifest must define at least one tool"_s;
    QSet<QString> seen;
    for (const CustomToolAction& action : manifest.tools) {
        // Has to come before the character check below, because all_of is true for an empty name.
        if (action.name.trimmed().isEmpty())
            return u"Tool action is missing a name"_s;
        // Narrower than the rule for ids: a dash is refused, so "get_forecast" passes and
        // "get-forecast" does not.
        if (!std::all_of(action.name.begin(), action.name.end(), isAsciiWordCharacter))
            return u"Tool action name '"_s + action.name + u"' must be alphanumeric/underscore"_s;
        if (action.description.trimmed().isEmpty())
            return u"Tool action '"_s + action.name + u"' is missing a description"_s;
        // Two actions of one name would be one tool, always the first.
        if (seen.contains(action.name))
            return u"Tool action name '"_s + action.name + u"' is used more than once"_s;
        seen.insert(action.name);
    }
    // Comes after the actions, so a manifest with both a bad action name and a bad id reports the
    // action first.
    if (!isValidIdentifier(manifest.id))
        return u"Manifest id '"_s + manifest.id + u"' must be alphanumeric/dash/underscore"_s;
    // By now the id is plain ASCII, so size() counts its characters exactly. It also holds no "%",
    // so inserting it first cannot add a placeholder that the second arg() would fill.
    if (manifest.id.size() > kMaxIdLength)
        return u"Manifest id '%1' must be at most %2 characters"_s.arg(manifest.id).arg(kMaxIdLength);
    // A second pass, because the full tool name can be measured only once the id has been checked
    // as well. An id and an action name that are each acceptable can still be too long together.
    for (const CustomToolAction& action : manifest.tools) {
        const QString tool = manifest.toolName(action);
        if (tool.size() > kMaxToolNameLength)
            return u"Tool name '%1' is longer than %2 characters; shorten the id or the action name"_s.arg(tool).arg(
                kMaxToolNameLength);
    }
    // Only apiKey auth needs a header name. For none and bearer a header in the manifest is
    // neither required nor checked.
    if (manifest.auth.type == CustomToolAuthType::apiKey
        && (!manifest.auth.header || manifest.auth.header->trimmed().isEmpty()))
        return u"API key auth requires a header name"_s;
    // The name goes on the wire as written: only an HTTP token, so it can
    // never end the header line and start another.
    if (manifest.auth.type == CustomToolAuthType::apiKey) {
        // The header can be dereferenced without a test because the check above has already
        // returned when it is unset or blank.
        const QString header = manifest.auth.header->trimmed();
        const bool isToken = std::all_of(header.begin(), header.end(), [](QChar c) {
            // Together with the ASCII letters, digits and "_", these are the characters HTTP
            // allows in a token. "X-Api-Key" passes; "X Key" fails on the space and "X-Key:" on
            // the colon.
            return isAsciiWordCharacter(c) || QStringView(u"!#$%&'*+-.^`|~").contains(c);
        });
        if (!isToken)
            return u"Header name '"_s + *manifest.auth.header + u"' must be a valid HTTP header name"_s;
    }
    return std::nullopt;
}
