/*
 * Answers a web search by asking DuckDuckGo's HTML page or one of three keyed JSON services, then
 * writes the hits as numbered plain text. A call first settles which provider and key to use,
 * reading the keyring on a worker when the configuration has no key. It then sends one request,
 * parses the answer off the calling thread into SearchResult values and formats them. Inner steps
 * report trouble by throwing, and execute turns what they throw into a permanent, rate-limited or
 * transient failure. The keyed services go through the gateway while it exists; DuckDuckGo is
 * asked directly over the network session.
 */
#include "tools/WebSearchTool.h"

#include "providers/AssistantServiceError.h"
#include "core/EnumNames.h"
#include "core/JsonDecoding.h"
#include "core/Text.h"
#include "core/WorkerTask.h"
#include "providers/APIGateway.h"
#include "providers/ProviderHttpErrors.h"
#include "settings/KeychainHelper.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// These names do double duty: effectiveConfig passes toString(provider) to the keychain, so
// renaming an entry also changes the name under which a stored key is looked up.
constexpr std::array<EnumName<SearchProvider>, 4> kSearchProviderNames{{
    {SearchProvider::duckduckgo, "duckduckgo"},
    {SearchProvider::brave, "brave"},
    {SearchProvider::tavily, "tavily"},
    {SearchProvider::serper, "serper"},
}};

// The same bound is written out in the max_results description in toolDefinitions; change the two
// together.
constexpr int kWebSearchMaxResults = 10;
// 1 << 20 is 1,048,576 UTF-16 units. parseDuckDuckGoHTML cuts the page to this length before it
// scans anything, which bounds the work of the expressions run on it.
constexpr qsizetype kDuckDuckGoPageLimit = 1 << 20;  // characters

const QString kWebSearchFallbackFailure =
    u"Web search failed. No API key configured and DuckDuckGo fallback returned no results."_s;


// The base address with `path` appended to its own path.
QUrl searchEndpoint(const QUrl& base, const QString& path)
{
    QUrl url = base;
    QString basePath = base.path();
    // The paths passed in start with "/", so trailing slashes of the base must go first: "/mock/"
    // and "/search" give "/mock/search", and a bare "/" gives "/search" instead of "//search".
    while (basePath.endsWith(u'/'))
        basePath.chop(1);
    url.setPath(basePath + path);
    return url;
}

// The array of objects at the end of `path` in an answer body; empty when a
// level is missing or of another kind. A body that is not JSON throws.
QJsonArray searchResultObjects(const QByteArray& body, const QStringList& path)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        throw WebSearchError(WebSearchErrorCode::malformedAnswer,
                             u"The search service's answer is not JSON (%1)."_s.arg(parseError.errorString()));
    }
    if (!document.isObject())
        return {};
    // Walks down one key at a time. With {"web", "results"} the level goes from the whole document
    // to the value of "web" and then to its "results"; a missing key gives an undefined value,
    // which fails the next kind check and ends in an empty array.
    QJsonValue level = document.object();
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (!level.isObject())
            return {};
        level = level.toObject().value(path.at(i));
    }
    if (!level.isArray())
        return {};
    const QJsonArray elements = level.toArray();
    // One element that is not an object discards the whole array, so an answer is taken entirely
    // or not at all and firstResults can convert each element without checking it.
    for (const QJsonValue& element : elements) {
        if (!element.isObject())
            return {};
    }
    return elements;
}

// A missing key and a value of another kind, such as a number or null, both read as an empty
// string. A hit with an incomplete field is therefore kept instead of failing the search.
QString searchText(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

// Unlike searchText this keeps "absent" apart from "empty", because formatResults prints the
// Published line whenever a value is present.
std::optional<QString> searchOptionalText(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isString())
        return value.toString();
    return std::nullopt;
}

// Brave and Tavily: title, the address, the snippet and date keys given.
SearchResult parseSearchResult(const QJsonObject& object, const QString& snippetKey, const QString& dateKey)
{
    return {searchText(object, u"title"_s), searchText(object, u"url"_s), searchText(object, snippetKey),
            searchOptionalText(object, dateKey)};
}

SearchResult parseSerperResult(const QJsonObject& object)
{
    // The choice depends on the kind of "snippet", not on its content: an empty "snippet" string
    // stays empty, and "description" is read only when "snippet" is missing or not a string.
    const QJsonValue snippet = object.value("snippet"_L1);
    return {searchText(object, u"title"_s), searchText(object, u"link"_s),
            snippet.isString() ? snippet.toString() : searchText(object, u"description"_s),
            searchOptionalText(object, u"date"_s)};
}

template <class Map>
QList<SearchResult> firstResults(const QJsonArray& elements, int count, Map map)
{
    QList<SearchResult> results;
    // The services are asked for `count` hits but may send more, so the limit is applied here
    // again. Later elements are never converted, and a count of zero or less gives an empty list.
    for (qsizetype i = 0; i < elements.size() && i < count; ++i)
        results.append(map(elements.at(i).toObject()));
    return results;
}

// The first `count` results at the end of `path`, read on a worker: a large
// answer takes a while to parse.
QCoro::Task<QList<SearchResult>> resultsOnWorker(QByteArray body, QStringList path, int count,
                                                 SearchResult (*map)(const QJsonObject&))
{
    // The worker reads `body` and `path` and writes `results` by reference, and all of these live
    // in this coroutine's frame. The co_await must come before `results` is read, since until then
    // the worker may still be filling it. The parameters are taken by value so that they live in
    // the frame too, not in a caller's temporary.
    QList<SearchResult> results;
    QCoro::Task<void> parsing = runOnWorker(QThreadPool::globalInstance(), [&] {
        results = firstResults(searchResultObjects(body, path), count, map);
    });
    co_await parsing;
    co_return results;
}

// The page without the parts a browser never shows as text: scripts,
// styles and comments. Their content may hold anything, result markup
// included, so it must never reach the result parser. An element left
// open runs to the end of the page.
QString webSearchVisibleMarkup(const QString& html)
{
    struct Hidden {
        QLatin1StringView open;
        QLatin1StringView close;
    };
    static constexpr std::array<Hidden, 4> kHidden{{
        {"<!--"_L1, "-->"_L1},
        {"<script"_L1, "</script"_L1},
        {"<style"_L1, "</style"_L1},
        {"<noscript"_L1, "</noscript"_L1},
    }};
    QString visible;
    visible.reserve(html.size());
    // Where each kind opens next at or after the position; found again only
    // once passed, so the page is read once whatever it holds.
    std::array<qsizetype, kHidden.size()> nextOpen{};
    for (std::size_t kind = 0; kind < kHidden.size(); ++kind)
        nextOpen[kind] = html.indexOf(kHidden[kind].open, 0, Qt::CaseInsensitive);
    qsizetype position = 0;
    while (position < html.size()) {
        // Only openings that now lie behind the position are searched again, such as a "<script"
        // that stood inside a comment just skipped. A kind at -1 stays there, since no later
        // opening of it exists.
        for (std::size_t kind = 0; kind < kHidden.size(); ++kind) {
            if (nextOpen[kind] >= 0 && nextOpen[kind] < position)
                nextOpen[kind] = html.indexOf(kHidden[kind].open, position, Qt::CaseInsensitive);
        }
        qsizetype nextStart = -1;
        const Hidden* next = nullptr;
        // The earliest opening wins, because whatever opens first hides the others inside it. For
        // "a<!--x-->b<script>c</script>d" the comment is cut first and the script next, leaving
        // "abd".
        for (std::size_t kind = 0; kind < kHidden.size(); ++kind) {
            if (nextOpen[kind] >= 0 && (nextStart < 0 || nextOpen[kind] < nextStart)) {
                nextStart = nextOpen[kind];
                next = &kHidden[kind];
            }
        }
        if (!next) {
            visible.append(QStringView(html).mid(position));
            break;
        }
        visible.append(QStringView(html).mid(position, nextStart - position));
        const qsizetype closing = html.indexOf(next->close, nextStart + next->open.size(), Qt::CaseInsensitive);
        if (closing < 0)
            break;
        // The search for ">" starts on the last character of the closing marker. For "-->" that
        // character is the ">" itself, while "</script" ends in "t" and the search runs on to the
        // end of the tag, so "</script >" is skipped whole as well.
        const qsizetype end = html.indexOf(u'>', closing + next->close.size() - 1);
        if (end < 0)
            break;
        position = end + 1;
    }
    return visible;
}

// The part of `text` after its first ">" and before its first "</a>";
// nothing when either is missing or they come in the wrong order.
std::optional<QString> webSearchLinkText(const QString& text)
{
    // For `class="x">Foo <b>bar</b></a>` the first ">" ends the opening tag, so the result is "Foo
    // <b>bar</b>". Inner tags survive here and are left to webSearchPlainText.
    const qsizetype open = text.indexOf(u'>');
    const qsizetype close = text.indexOf("</a>"_L1);
    if (open < 0 || close < 0 || close <= open)
        return std::nullopt;
    return text.mid(open + 1, close - open - 1);
}

// Removes tags but leaves entities alone. Callers must decode entities afterwards: decoding first
// would turn "&lt;b&gt;" into something that looks like a tag, and this would delete text the page
// meant to show.
QString webSearchPlainText(QString markup)
{
    const QRegularExpression tag(u"<[^>]+>"_s);
    return markup.remove(tag).trimmed();
}

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(SearchProvider, kSearchProviderNames, searchProviderFromString, allSearchProviders)

QJsonObject SearchResult::toJson() const
{
    QJsonObject json{{"title"_L1, title}, {"url"_L1, url}, {"snippet"_L1, snippet}};
    if (publishedDate)
        json.insert("publishedDate"_L1, *publishedDate);
    return json;
}

SearchResult SearchResult::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    return {reader.string("title"_L1), reader.string("url"_L1), reader.string("snippet"_L1),
            reader.optionalString("publishedDate"_L1)};
}

// The session and the keychain are borrowed and must outlive the tool, including any keyring
// lookup still running on a worker. The gateway is held through a QPointer, so it may be destroyed
// earlier; fetch then sends its requests over the session.
WebSearchTool::WebSearchTool(WebSearchConfig config, QNetworkAccessManager& session, APIGateway* gateway,
                             const KeychainHelper* keychain, WebSearchEndpoints endpoints)
    : m_config(std::move(config)),
      m_session(session),
      m_gateway(gateway),
      m_keychain(keychain),
      m_endpoints(std::move(endpoints))
{
}

QList<QJsonObject> WebSearchTool::toolDefinitions(ToolDefinitionFormat format) const
{
    // The default of 5 named here is the initial value of WebSearchConfig::maxResultsDefault. A
    // configuration with another default changes what execute does but not this text.
    const QJsonObject properties{
        {"query"_L1, schemaProperty(u"string"_s, u"The search query. Use short, specific queries for best results."_s)},
        {"max_results"_L1, schemaProperty(u"integer"_s, u"Maximum number of results to return (1-10). Default: 5."_s)},
        {"search_type"_L1,
         schemaProperty(u"string"_s,
                        u"Type of search: 'web' for general, 'news' for recent news, 'academic' for scholarly "
                        u"articles."_s,
                        {u"web"_s, u"news"_s, u"academic"_s})},
    };
    return {toolDefinition(format, u"web_search"_s,
                           u"Search the web for information. Returns titles, URLs, and snippets. Works out of the box "
                           u"with DuckDuckGo. Use short specific queries."_s,
                           objectSchema(properties, {u"query"_s}))};
}

QString WebSearchTool::displayLabel(const ToolCall& call) const
{
    return u"Searching the web for: "_s + textMember(call.arguments, u"query"_s).value_or(u"unknown"_s);
}

// The kind of failure tells the caller what a retry is worth. A missing query and an empty keyless
// fallback are permanent, a gateway error is rate-limited, and other exceptions from the search
// are transient.
QCoro::Task<AgentToolOutput> WebSearchTool::execute(AgentToolInput input, CancelToken cancel)
{
    QElapsedTimer started;
    started.start();
    const QString version = toolVersion();
    const std::optional<QString> query = textMember(input.parameters, u"query"_s);
    if (!query || query->isEmpty()) {
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Missing required parameter: 'query'"_s), started,
                                          version);
    }

    QCoro::Task<WebSearchConfig> configuring = effectiveConfig();
    const WebSearchConfig config = co_await configuring;

    // A keyed service without its key: DuckDuckGo, whose failures all read
    // as the one fallback text.
    if (config.provider != SearchProvider::duckduckgo && config.apiKey.isEmpty()) {
        QList<SearchResult> results;
        try {
            // max_results is not read on this path; the count is the configured default, raised to
            // at least 1.
            QCoro::Task<QList<SearchResult>> searching =
                searchDuckDuckGo(*query, std::max(1, config.maxResultsDefault), cancel);
            results = co_await searching;
        } catch (const std::exception&) {
            results.clear();
        }
        if (results.isEmpty())
            co_return AgentToolOutput::failed(AgentToolError::permanent(kWebSearchFallbackFailure), started, version);
        co_return AgentToolOutput::succeeded(ToolOutputData::text(formatResults(results, *query)), started, version);
    }

    int count = config.maxResultsDefault;
    const auto maxResults = input.parameters.constFind(u"max_results"_s);
    if (maxResults != input.parameters.constEnd() && maxResults->kind() == ToolValue::Kind::number) {
        // Beyond 64 bits or below one is no sensible count: the nearest bound.
        const double value = maxResults->numberPayload();
        // The comparison is made on the double, before any conversion to int, so a value like
        // 1e300 becomes 10 without passing through an integer type that can't hold it.
        count = value >= kWebSearchMaxResults ? kWebSearchMaxResults : int(maxResults->intValue().value_or(1));
    }
    // This bounds the configured default as well as the caller's number: a default of 50 gives 10,
    // and 0 gives 1.
    count = std::clamp(count, 1, kWebSearchMaxResults);
    const QString searchType = textMember(input.parameters, u"search_type"_s).value_or(u"web"_s);

    try {
        QCoro::Task<QList<SearchResult>> searching = search(config, *query, count, searchType, cancel);
        const QList<SearchResult> results = co_await searching;
        // A search that ran and found nothing counts as a success with a plain message, so it
        // isn't taken for a fault of the service. The keyless fallback above differs: there an
        // empty list is a failure.
        if (results.isEmpty()) {
            co_return AgentToolOutput::succeeded(ToolOutputData::text(u"No results found for '"_s + *query + u"'."_s),
                                                 started, version);
        }
        co_return AgentToolOutput::succeeded(ToolOutputData::text(formatResults(results, *query)), started, version);
    } catch (const APIGatewayError& error) {
        AgentToolError limited = AgentToolError::rateLimited(error.message());
        limited.suggestedFix = u"Wait and retry"_s;
        co_return AgentToolOutput::failed(std::move(limited), started, version);
    } catch (const std::exception& error) {
        co_return AgentToolOutput::failed(
            AgentToolError::transient(u"Search failed: "_s + QString::fromUtf8(error.what())), started, version);
    }
}

// Works on a copy and leaves m_config as it is, so the keyring is asked again on each call that
// has no configured key. A key saved while the program runs is thus found by the next search. A
// configured key wins outright, and the keyring is then not read.
QCoro::Task<WebSearchConfig> WebSearchTool::effectiveConfig() const
{
    WebSearchConfig config = m_config;
    if (!config.apiKey.isEmpty() || !m_keychain)
        co_return config;
    // The keyring answers over D-Bus: never wait for it on this thread.
    const KeychainHelper* keychain = m_keychain;
    // The worker gets copies of the pointer and the provider, so it never touches this object's
    // members from another thread.
    const SearchProvider configured = config.provider;
    QFuture<std::optional<std::pair<SearchProvider, QString>>> lookup = QtConcurrent::run([keychain, configured] {
        for (const SearchProvider provider : allSearchProviders()) {
            if (provider == SearchProvider::duckduckgo)
                continue;
            // A configured keyed service looks for its own key only. DuckDuckGo, the default,
            // means any stored key will do: with keys for Tavily and Serper but none for Brave,
            // the search moves to Tavily, the first one found.
            if (configured != SearchProvider::duckduckgo && provider != configured)
                continue;
            if (const std::optional<QString> key = keychain->readAPIKey(toString(provider))) {
                // A stored key of nothing but blanks counts as no key, and the loop goes on to the
                // next provider. Otherwise the trimmed text is used, so a stray newline around a
                // saved key doesn't end up in a request header.
                if (const std::optional<QString> trimmed = trimmedNonEmpty(*key))
                    return std::optional(std::pair(provider, *trimmed));
            }
        }
        return std::optional<std::pair<SearchProvider, QString>>();
    });
    const std::optional<std::pair<SearchProvider, QString>> stored = co_await lookup;
    // Provider and key are replaced together, because a key is of use only to the service it was
    // stored for. With nothing found the configuration is returned keyless, and execute decides
    // what follows.
    if (stored) {
        config.provider = stored->first;
        config.apiKey = stored->second;
    }
    co_return config;
}

// The keyed branches share one shape: build the request, let fetch return a body or throw, then
// have resultsOnWorker read the array at the service's own path. searchType matters only where a
// service has something for it: "news" for Brave and Serper, "academic" for Tavily. DuckDuckGo
// ignores it, and an unknown type acts like "web".
QCoro::Task<QList<SearchResult>> WebSearchTool::search(WebSearchConfig config, QString query, int count,
                                                       QString searchType, CancelToken cancel)
{
    const QByteArray key = config.apiKey.toUtf8();
    switch (config.provider) {
    case SearchProvider::duckduckgo: {
        QCoro::Task<QList<SearchResult>> searching = searchDuckDuckGo(query, count, cancel);
        co_return co_await searching;
    }
    case SearchProvider::brave: {
        QUrl url = searchEndpoint(m_endpoints.brave, u"/res/v1/web/search"_s);
        // The query is encoded by hand so that its own "&", "=" and "+" can't be read as
        // separators or spaces: "c++ & qt" becomes "c%2B%2B%20%26%20qt". StrictMode below then
        // takes the text as already encoded.
        QByteArray queryText = "q=" + QUrl::toPercentEncoding(query) + "&count=" + QByteArray::number(count);
        if (searchType == "news"_L1)
            queryText += "&freshness=pd";
        url.setQuery(QString::fromLatin1(queryText), QUrl::StrictMode);
        HttpRequest request = HttpRequest::get(url, m_endpoints.timeLimit);
        request.setCredential("X-Subscription-Token", key);
        request.setHeader("Accept", "application/json");
        QCoro::Task<QByteArray> fetching = fetch(std::move(request), u"brave_search"_s, cancel);
        const QByteArray body = co_await fetching;
        // The mapping lambdas here and in the Tavily branch must stay without captures, since
        // resultsOnWorker takes a plain function pointer.
        QCoro::Task<QList<SearchResult>> reading =
            resultsOnWorker(body, {u"web"_s, u"results"_s}, count, [](const QJsonObject& object) {
                return parseSearchResult(object, u"description"_s, u"age"_s);
            });
        co_return co_await reading;
    }
    case SearchProvider::tavily: {
        const QJsonObject json{
            {"api_key"_L1, config.apiKey},
            {"query"_L1, query},
            {"max_results"_L1, count},
            {"search_depth"_L1, searchType == "academic"_L1 ? "advanced"_L1 : "basic"_L1},
            {"include_answer"_L1, false},
        };
        HttpRequest request = HttpRequest::postJson(searchEndpoint(m_endpoints.tavily, u"/search"_s),
                                                    QJsonDocument(json).toJson(QJsonDocument::Compact),
                                                    m_endpoints.timeLimit);
        request.holdsCredential = true;  // the key travels in the body
        QCoro::Task<QByteArray> fetching = fetch(std::move(request), u"tavily"_s, cancel);
        const QByteArray body = co_await fetching;
        QCoro::Task<QList<SearchResult>> reading =
            resultsOnWorker(body, {u"results"_s}, count, [](const QJsonObject& object) {
                return parseSearchResult(object, u"content"_s, u"published_date"_s);
            });
        co_return co_await reading;
    }
    case SearchProvider::serper: {
        // This flag picks both the address and the key of the answer's array: "/news" goes with
        // "news" and "/search" with "organic". If the two disagreed, the array would not be found
        // and the search would look empty.
        const bool news = searchType == "news"_L1;
        const QJsonObject json{{"q"_L1, query}, {"num"_L1, count}};
        HttpRequest request = HttpRequest::postJson(searchEndpoint(m_endpoints.serper, news ? u"/news"_s : u"/search"_s),
                                                    QJsonDocument(json).toJson(QJsonDocument::Compact),
                                                    m_endpoints.timeLimit);
        request.setCredential("X-API-KEY", key);
        QCoro::Task<QByteArray> fetching = fetch(std::move(request), u"serper"_s, cancel);
        const QByteArray body = co_await fetching;
        QCoro::Task<QList<SearchResult>> reading =
            resultsOnWorker(body, {news ? u"news"_s : u"organic"_s}, count, parseSerperResult);
        co_return co_await reading;
    }
    }
    // Each named provider returns inside the switch; only an enum value outside those four gets
    // here, and it yields no results.
    co_return QList<SearchResult>();
}

// Returns the body of a successful answer only; a missing answer or an error status throws, so
// callers can parse without looking at the status. The size cap is set here, which spares each
// branch of search from doing it.
QCoro::Task<QByteArray> WebSearchTool::fetch(HttpRequest request, QString service, CancelToken cancel)
{
    request.sizeCap = m_endpoints.sizeCap;
    HttpResponse response;
    // The pointer is null when no gateway was given or when it has since been destroyed. `service`
    // is the name the gateway is given for the request and has no effect on the direct path.
    if (QPointer<APIGateway> gateway = m_gateway) {
        QCoro::Task<HttpResponse> sending = gateway->request(service, std::move(request), true, 0, cancel);
        response = co_await sending;
    } else {
        QCoro::Task<std::optional<HttpResponse>> sending = fetchHttp(&m_session, std::move(request), cancel);
        std::optional<HttpResponse> answer = co_await sending;
        if (!answer)
            throw nonHttpResponseError();
        response = std::move(*answer);
    }
    // An error status is a failed search, also through the gateway: its body
    // (a refused key, an exhausted plan) holds no results to show.
    if (!response.isSuccess())
        throw AssistantServiceError::apiError(u"Search API returned "_s + QString::number(response.statusCode));
    co_return response.body;
}

QCoro::Task<QList<SearchResult>> WebSearchTool::searchDuckDuckGo(QString query, int count, CancelToken cancel)
{
    HttpRequest request = HttpRequest::get(searchEndpoint(m_endpoints.duckduckgo, u"/html/"_s), m_endpoints.timeLimit);
    // The request starts out as a GET and is turned into a form submission here, with method, body
    // and Content-Type changed together. The query travels in the body, so the address carries
    // none.
    request.method = "POST";
    request.body = "q=" + formEncoded(query);
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.setHeader("User-Agent",
                      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                      "Version/17.6 Safari/605.1.15");
    request.setHeader("Accept-Language", "en-US,en;q=0.9");
    request.setHeader("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    request.sizeCap = m_endpoints.sizeCap;
    QCoro::Task<std::optional<HttpResponse>> sending = fetchHttp(&m_session, std::move(request), cancel);
    const std::optional<HttpResponse> response = co_await sending;
    // Zero stands for "no HTTP answer at all", so the error text then ends in "HTTP 0".
    const int status = response ? response->statusCode : 0;
    if (!response || !response->isSuccess())
        throw AssistantServiceError::apiError(u"DuckDuckGo returned HTTP "_s + QString::number(status));
    // Parsing a large page takes a while: not on this thread.
    QFuture<QList<SearchResult>> parsing = QtConcurrent::run([body = response->body, count] {
        return parseDuckDuckGoHTML(decodeUtf8Strictly(body).value_or(QString()), count);
    });
    co_return co_await parsing;
}

// Spaces come out as "%20", not "+": "a+b & c" becomes "a%2Bb%20%26%20c".
QByteArray WebSearchTool::formEncoded(const QString& value)
{
    // The URL query characters other than the unreserved ones, less "&",
    // "=" and "+", which would split or change the form value.
    return QUrl::toPercentEncoding(value, "!$'()*,/:;?@");
}

// Cuts the page at each result's opening class attribute and reads one hit from each piece. A
// piece without a usable link, address or title is skipped and doesn't count towards `limit`, so
// later results can still fill the list.
QList<SearchResult> WebSearchTool::parseDuckDuckGoHTML(const QString& html, int limit)
{
    // The marker has no closing quote on purpose of the split: each piece then begins with the
    // rest of that class list, which is where the advertisement check below looks.
    const QString marker = u"class=\"result results_links"_s;
    // Bounded runs: an unbounded one rescans the rest of the block from
    // every marker that leads nowhere, which takes seconds on a large page.
    // Real tags, addresses and titles are far shorter.
    const QRegularExpression link(
        u"class=\"result__a\"[^>]{0,512}href=\"([^\"]{0,4096})\"[^>]{0,512}>([\\s\\S]{0,4096}?)</a>"_s);
    // The lookbehind keeps `href="` out of the match, so captured(0) is the bare address.
    const QRegularExpression address(u"(?<=href=\")[^\"]*"_s);
    const QRegularExpression snippetPattern(
        u"class=\"result__snippet\"[^>]{0,512}>([\\s\\S]{0,4096}?)</a>"_s);

    QList<SearchResult> results;
    // A results page is some tens of kilobytes; what lies beyond this is no
    // page of results.
    const QString page = webSearchVisibleMarkup(html.left(kDuckDuckGoPageLimit));
    const QStringList pieces = page.split(marker);
    // Piece 0 is what precedes the first result, so the loop starts at 1. A page without the
    // marker gives that single piece and therefore an empty list.
    for (qsizetype i = 1; i < pieces.size() && results.size() < limit; ++i) {
        const QString& block = pieces.at(i);
        // Advertisements share the results' markup; their class list and
        // their click-through address give them away.
        const qsizetype classEnd = block.indexOf(u'"');
        if (QStringView(block).left(classEnd < 0 ? block.size() : classEnd).contains("result--ad"_L1))
            continue;
        const QRegularExpressionMatch linkMatch = link.match(block);
        if (!linkMatch.hasMatch())
            continue;
        const QString whole = linkMatch.captured(0);

        QString url = address.match(whole).captured(0);
        // Result links may lead through a redirect that carries the real address, percent-encoded,
        // in "uddg"; a value such as "a%2Fb" comes back as "a/b". When no target can be read from
        // it, the link is kept as it stands.
        if (url.contains("uddg="_L1)) {
            const QUrl parsed(url);
            const QUrlQuery items(parsed);
            const QString target = items.queryItemValue(u"uddg"_s, QUrl::FullyDecoded);
            if (parsed.isValid() && parsed.hasQuery() && !target.isEmpty())
                url = target;
        }
        // Checked after the redirect is unwrapped, so an advertisement address hidden inside
        // "uddg" is caught as well as a direct one.
        if (url.contains("duckduckgo.com/y.js"_L1))
            continue;

        // Tags go first and entities after, so a title written as "a &lt;b&gt;" ends up as "a <b>"
        // with its text intact.
        const QString title = decodeHTMLEntities(webSearchPlainText(webSearchLinkText(whole).value_or(QString())));
        // A block without a snippet gives an empty match and then an empty snippet; the hit is
        // still kept, as only the address and the title are required.
        const QString snippetMatch = snippetPattern.match(block).captured(0);
        const QString snippet =
            decodeHTMLEntities(webSearchPlainText(webSearchLinkText(snippetMatch).value_or(snippetMatch)));
        if (url.isEmpty() || title.isEmpty())
            continue;
        results.append({title, url, snippet, std::nullopt});
    }
    return results;
}

// Only the entities listed here are replaced; others stay in the text as written. "&nbsp;" becomes
// an ordinary space.
QString WebSearchTool::decodeHTMLEntities(QString text)
{
    static constexpr std::array<std::pair<const char*, const char*>, 9> kEntities{{
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&#39;", "'"},
        {"&apos;", "'"},
        {"&nbsp;", " "},
        {"&#x27;", "'"},
        {"&#x2F;", "/"},
    }};
    for (const auto& [entity, replacement] : kEntities)
        text.replace(QLatin1String(entity), QLatin1String(replacement));
    return text;
}

// Numbering starts at 1, and a blank line ends each hit. An empty snippet still leaves its
// indented line. An empty list would give the heading alone, so execute deals with that case
// before calling this.
QString WebSearchTool::formatResults(const QList<SearchResult>& results, const QString& query)
{
    QString text = u"Search results for '"_s + query + u"':\n\n"_s;
    for (qsizetype i = 0; i < results.size(); ++i) {
        const SearchResult& result = results.at(i);
        text += QString::number(i + 1) + u". "_s + result.title + u'\n';
        text += u"   URL: "_s + result.url + u'\n';
        text += u"   "_s + result.snippet + u'\n';
        if (result.publishedDate)
            text += u"   Published: "_s + *result.publishedDate + u'\n';
        text += u'\n';
    }
    return text;
}
