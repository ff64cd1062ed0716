/*
 * Offers the actions of one custom tool manifest as tools and carries out each call as an HTTP
 * request to the manifest's endpoint. A call finds its action by tool name, fills the path, puts
 * the remaining parameters in the query or a JSON body, has the finished address checked, adds the
 * key if the service needs one, and sends. That order matters: the check must see the final URL,
 * and the key is read only once the destination has passed. Helpers may throw along the way;
 * execute catches this and answers with an error result under the call's id.
 */
#include "tools/custom/CustomHTTPToolBridge.h"

#include "core/HttpRequest.h"
#include "core/RedactedPreview.h"
#include "settings/KeychainHelper.h"
#include "tools/web/BrowserSession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace {

// RFC 3986 sub-delimiters, ":" and "@" may stand in a path segment as they are.
const QByteArray kSegmentKeeps = "!$&'()*+,;=:@";

// Makes one value fit into exactly one path segment. "/", "?", "#" and "%" are not among the kept
// characters, so "a/b?c" becomes "a%2Fb%3Fc" and can't open a new segment or a query. Dots are
// never encoded, which is why "." and ".." have to be refused outright.
QString encodedSegment(const QString& segment)
{
    if (segment == u"."_s || segment == u".."_s)
        throw CustomHTTPToolBridge::Refusal{u"Path value '%1' is not allowed: a call stays under the endpoint's path"_s.arg(segment)};
    return QString::fromLatin1(QUrl::toPercentEncoding(segment, kSegmentKeeps));
}

// Keeps no reserved characters, unlike encodedSegment, because "&", "=" and "+" have a meaning in
// a query: "a&b=c" becomes "a%26b%3Dc".
QString encodedQueryPart(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

ToolResultPayload errorResult(const QString& callID, const QString& message)
{
    return ToolResultPayload{callID, message, true, false};
}

} // namespace

// The network and the keychain are borrowed. Either may be null: without a network a call ends in
// an error result, and without a keychain only services that need a key fail.
CustomHTTPToolBridge::CustomHTTPToolBridge(CustomToolManifest manifest, QNetworkAccessManager* network,
                                           const KeychainHelper* keychain, BrowserURLPolicy policy)
    : m_manifest(std::move(manifest)), m_network(network), m_keychain(keychain), m_policy(std::move(policy))
{
}

QStringList CustomHTTPToolBridge::providedToolNames() const
{
    QStringList names;
    for (const CustomToolAction& action : m_manifest.tools)
        names.append(m_manifest.toolName(action));
    return names;
}

QStringList CustomHTTPToolBridge::namingWords() const
{
    QStringList words = namingForms(m_manifest.name) + namingForms(m_manifest.id);
    for (const CustomToolAction& action : m_manifest.tools)
        words += namingForms(action.name);
    // The manifest's name, its id and its action names can yield the same form, so repeats are
    // dropped after all of them are gathered.
    words.removeDuplicates();
    return words;
}

QList<QJsonObject> CustomHTTPToolBridge::toolDefinitions(ToolDefinitionFormat format) const
{
    QList<QJsonObject> definitions;
    for (const CustomToolAction& action : m_manifest.tools)
        definitions.append(toolDefinition(action, format));
    return definitions;
}

// Properties are keyed by parameter name, so if two parameters share a name the later one replaces
// the earlier.
QJsonObject CustomHTTPToolBridge::parameterProperties(const CustomToolAction& action)
{
    QJsonObject properties;
    for (const CustomToolParameter& parameter : action.parameters)
        properties.insert(parameter.name, QJsonObject{{u"type"_s, toString(parameter.type)},
                                                      {u"description"_s, parameter.description}});
    return properties;
}

QJsonObject CustomHTTPToolBridge::toolDefinition(const CustomToolAction& action, ToolDefinitionFormat format) const
{
    QStringList required;
    for (const CustomToolParameter& parameter : action.parameters) {
        if (parameter.required)
            required.append(parameter.name);
    }
    const QString description = u"["_s + m_manifest.name + u"] "_s + action.description + u"\nService purpose: "_s
        + m_manifest.description + u"\nEndpoint: "_s + m_manifest.endpoint;
    // The qualifier is needed: an unqualified call would find this class's own toolDefinition,
    // which takes other arguments, and look no further.
    return VMAppToolProvider::toolDefinition(format, m_manifest.toolName(action), description,
                                             objectSchema(parameterProperties(action), required));
}

// Undoes the naming used for the tools: with the id "crm", "custom__crm__list" resolves to the
// action "list". The prefix and the name must match exactly, case included. The pointer leads into
// m_manifest.tools and is null for a name that belongs to another provider or to no action.
const CustomToolAction* CustomHTTPToolBridge::resolveAction(const QString& toolName) const
{
    const QString prefix = u"custom__"_s + m_manifest.id + u"__"_s;
    if (!toolName.startsWith(prefix))
        return nullptr;
    const QStringView actionName = QStringView(toolName).mid(prefix.size());
    for (const CustomToolAction& action : m_manifest.tools) {
        if (action.name == actionName)
            return &action;
    }
    return nullptr;
}

QString CustomHTTPToolBridge::displayLabel(const ToolCall& call) const
{
    const CustomToolAction* action = resolveAction(call.name);
    if (!action)
        return call.name;
    return u"["_s + m_manifest.name + u"] "_s + toString(action->method) + u' ' + action->name;
}

// An unknown name gets no floor either; call() rejects such a name before anything is sent.
std::optional<PermissionRule> CustomHTTPToolBridge::permissionFloor(const QString& toolName) const
{
    const CustomToolAction* action = resolveAction(toolName);
    // A read may run; every other method can change the service's data,
    // whatever the action is called.
    if (!action || action->method == CustomToolHTTPMethod::GET)
        return std::nullopt;
    return PermissionRule{QUuid(), toolName, PermissionLevel::confirm,
                          u"Custom "_s + toString(action->method) + u" request: may change data"_s};
}

// Works with trimPath so that call() can join the two parts with exactly one slash: "api//" and
// "/items" give "api/items".
QString CustomHTTPToolBridge::trimEndpoint(QString endpoint)
{
    while (endpoint.endsWith(u'/'))
        endpoint.chop(1);
    return endpoint;
}

QString CustomHTTPToolBridge::trimPath(QString path)
{
    while (path.startsWith(u'/'))
        path.remove(0, 1);
    return path;
}

// Collects the names from the template, not from the filled path, so that call() can leave those
// parameters out of the query and the body. "/users/{id}/posts/{post}" gives "id" and "post"; an
// empty "{}" is ignored, and a brace that is never closed ends the scan.
QSet<QString> CustomHTTPToolBridge::pathPlaceholders(const QString& pathTemplate)
{
    QSet<QString> names;
    qsizetype position = 0;
    while (true) {
        const qsizetype open = pathTemplate.indexOf(u'{', position);
        if (open < 0)
            break;
        const qsizetype close = pathTemplate.indexOf(u'}', open + 1);
        if (close < 0)
            break;
        const QString name = pathTemplate.mid(open + 1, close - open - 1);
        if (!name.isEmpty())
            names.insert(name);
        position = close + 1;
    }
    return names;
}

QString CustomHTTPToolBridge::fillPathTemplate(const QString& pathTemplate, const ToolValueObject& arguments)
{
    const QString bare = trimPath(pathTemplate);
    // "{path}": the whole path relative to the endpoint.
    const bool wholePath = bare.size() > 2 && bare.startsWith(u'{') && bare.endsWith(u'}')
        && bare.indexOf(u'{', 1) < 0 && bare.indexOf(u'}') == bare.size() - 1;
    QString filled = pathTemplate;
    // A placeholder without a matching argument stays in the text, and call() recognises it by its
    // braces. A filled value can't be mistaken for one, since braces in it are percent-encoded.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        const QString placeholder = u'{' + it.key() + u'}';
        if (!filled.contains(placeholder))
            continue;
        const QString value = it.value().stringValue();
        QString encoded;
        if (wholePath) {
            QStringList segments;
            // Each segment is checked by itself, so "a/../b" is refused even though the value as a
            // whole isn't "..".
            for (const QString& segment : trimPath(value).split(u'/'))
                segments.append(encodedSegment(segment));
            encoded = segments.join(u'/');
        } else {
            encoded = encodedSegment(value);
        }
        filled.replace(placeholder, encoded);
    }
    return filled;
}

ToolResultPayload CustomHTTPToolBridge::formatResponse(const QString& callID, int status, const QByteArray& body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Declaring a QString makes the lazy decode result convert right here; hasError below says
    // something about the body only after that has happened.
    QString text = decoder.decode(body);
    if (decoder.hasError())
        text = u"<binary response, %1 bytes>"_s.arg(body.size());
    // Cut at a character boundary a person sees, never inside one.
    if (text.size() > kResultCharacterLimit)
        text = RedactedPreview::prefix(text, kResultCharacterLimit);
    // The status line is added after the cut, so the text of an error may exceed the limit by that
    // prefix. Anything outside 200 to 299 counts as an error, but its body is still passed on, as
    // it often says what was wrong.
    if (status >= 200 && status <= 299)
        return ToolResultPayload{callID, text, false, false};
    return ToolResultPayload{callID, u"HTTP %1:\n"_s.arg(status) + text, true, false};
}

QCoro::Task<ToolResultPayload> CustomHTTPToolBridge::execute(ToolCall call, CancelToken cancel)
{
    // Copied first because `call` is moved away below, and the handlers still need the id.
    const QString callID = call.id;
    try {
        // `this->` is needed as the parameter `call` hides the method of that name.
        auto running = this->call(std::move(call), std::move(cancel));
        co_return co_await running;
    } catch (const CustomHTTPToolBridge::Refusal& refusal) {
        co_return errorResult(callID, refusal.message);
    } catch (const BrowserURLError& error) {
        co_return errorResult(callID, u"SSRF protection blocked a redirect: "_s + error.message());
    } catch (const HttpTransportError& error) {
        co_return errorResult(callID, u"Request failed: "_s + error.message());
    } catch (const OperationCancelledError&) {
        co_return errorResult(callID, u"Request failed: the call was cancelled"_s);
    } catch (const std::exception& error) {
        co_return errorResult(callID, u"Request failed: "_s + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<ToolResultPayload> CustomHTTPToolBridge::call(ToolCall call, CancelToken cancel)
{
    const CustomToolAction* found = resolveAction(call.name);
    if (!found)
        co_return errorResult(call.id, u"Unknown custom tool: "_s + call.name);
    // A copy, so that nothing below holds a pointer into the manifest's list while the coroutine
    // is suspended.
    const CustomToolAction action = *found;

    QString urlText = m_manifest.endpoint;
    // Without a template the endpoint is used exactly as written, trailing slash included.
    if (action.pathTemplate && !action.pathTemplate->isEmpty())
        urlText = trimEndpoint(m_manifest.endpoint) + u'/'
            + trimPath(fillPathTemplate(*action.pathTemplate, call.arguments));
    QUrl url(urlText, QUrl::StrictMode);
    // Braces left over mean an argument for the path is missing: "/users/{id}" called without "id"
    // stops here instead of being sent literally.
    if (!url.isValid() || urlText.contains(u'{') || urlText.contains(u'}'))
        co_return errorResult(call.id, u"Invalid endpoint URL"_s);

    const QSet<QString> placeholders = action.pathTemplate ? pathPlaceholders(*action.pathTemplate) : QSet<QString>();
    const bool sendsQuery = action.method == CustomToolHTTPMethod::GET || action.method == CustomToolHTTPMethod::DELETE_;
    std::optional<QByteArray> body;
    if (sendsQuery) {
        QStringList items;
        // Only declared parameters are sent, in the manifest's order. One that was not given is
        // skipped, even if it is marked as required, and one already used in the path is not sent
        // twice.
        for (const CustomToolParameter& parameter : action.parameters) {
            if (placeholders.contains(parameter.name) || !call.arguments.contains(parameter.name))
                continue;
            items.append(encodedQueryPart(parameter.name) + u'='
                         + encodedQueryPart(call.arguments.value(parameter.name).stringValue()));
        }
        if (!items.isEmpty()) {
            // A query that is part of the endpoint is kept in front: "v=1" and "q=a%20b" give
            // "v=1&q=a%20b". Both halves are already encoded, and StrictMode keeps them that way.
            const QString existing = url.query(QUrl::FullyEncoded);
            url.setQuery((existing.isEmpty() ? QString() : existing + u'&') + items.join(u'&'), QUrl::StrictMode);
        }
    } else {
        QJsonObject object;
        for (const CustomToolParameter& parameter : action.parameters) {
            if (placeholders.contains(parameter.name) || !call.arguments.contains(parameter.name))
                continue;
            object.insert(parameter.name, call.arguments.value(parameter.name).anyValue());
        }
        std::optional<QJsonDocument> given;
        // A "body" argument holding a JSON object or array replaces the assembled object entirely:
        // "[1,2]" is sent as it is and the other parameters are dropped. Text such as "hello"
        // parses to neither, so the assembled object is sent instead. With nothing to send, the
        // request has no body and no Content-Type.
        if (const std::optional<QString> text = textMember(call.arguments, u"body"_s)) {
            const QJsonDocument parsed = QJsonDocument::fromJson(text->toUtf8());
            if (parsed.isObject() || parsed.isArray())
                given = parsed;
        }
        if (given)
            body = given->toJson(QJsonDocument::Compact);
        else if (!object.isEmpty())
            body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    }
    if (!url.isValid())
        co_return errorResult(call.id, u"Failed to build URL from "_s + urlText);

    QHostAddress address;
    try {
        // The address found here goes to session.send along with the request. The error is caught
        // on the spot so that the message can name the host of the first request.
        auto checking = BrowserURLGuard::checkedAddress(url, m_policy);
        address = co_await checking;
    } catch (const BrowserURLError& error) {
        const QString host = url.host().isEmpty() ? u"unknown"_s : url.host();
        co_return errorResult(call.id, u"SSRF protection blocked request to %1: %2"_s.arg(host, error.message()));
    }

    BrowserRequest request;
    request.url = url;
    request.method = toString(action.method).toLatin1();
    request.timeLimit = kTimeLimit;
    request.sizeCap = kReplySizeCap;
    request.headers.append(std::pair<QByteArray, QByteArray>("Accept", "application/json"));
    if (body) {
        request.body = *body;
        request.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    }

    if (m_manifest.auth.type != CustomToolAuthType::none) {
        std::optional<QString> key;
        try {
            // A missing keychain is treated like a missing key, so both end in the same advice to
            // add one.
            key = m_keychain ? m_keychain->fetchAPIKey(secretName(m_manifest.id)) : std::nullopt;
        } catch (const KeychainError& error) {
            co_return errorResult(call.id, u"Could not read the key of %1 from the keyring: %2"_s.arg(m_manifest.name,
                                                                                                     error.message()));
        }
        if (!key || key->isEmpty())
            co_return errorResult(call.id, u"%1 needs an API key, and none is saved in the keyring. Add it in "
                                           u"Settings → Tools → Custom Tools."_s.arg(m_manifest.name));
        if (m_manifest.auth.type == CustomToolAuthType::apiKey)
            request.headers.append(std::pair<QByteArray, QByteArray>(
                m_manifest.auth.header.value_or(QString()).trimmed().toLatin1(), key->toUtf8()));
        else
            request.headers.append(std::pair<QByteArray, QByteArray>("Authorization", "Bearer " + key->toUtf8()));
        // Over plain http anyone on the way reads the key; this machine is
        // the one place where that road stays inside. A redirect elsewhere
        // would hand the key to a server it was not given for.
        const QUrl first = url;
        const QString toolName = m_manifest.name;
        // The values are captured by copy, as the function travels with the request into the
        // session. It is set only for calls that carry a key. What it throws reaches execute as a
        // Refusal, whose message becomes the error text unchanged.
        request.checkHop = [first, toolName](const QUrl& hop, const QHostAddress& hopAddress) {
            if (!BrowserSession::sameOrigin(hop, first))
                throw Refusal{u"%1 redirected the call to another server (%2); the API key is sent only to its own "
                              u"server."_s.arg(toolName, hop.host())};
            if (hop.scheme().compare(u"https"_s, Qt::CaseInsensitive) != 0 && !hopAddress.isLoopback())
                throw Refusal{u"Refusing to send the API key of %1 over plain HTTP to %2; the endpoint must use "
                              u"https."_s.arg(toolName, hop.host())};
        };
    }

    if (!m_network)
        co_return errorResult(call.id, u"Request failed: no network session"_s);
    // The session is a local of the coroutine, so it stays alive until the response has been
    // awaited.
    BrowserSession session(*m_network, m_policy);
    auto sending = session.send(std::move(request), address, std::move(cancel));
    const BrowserResponse response = co_await sending;
    co_return formatResponse(call.id, response.statusCode, response.body);
}
