/*
 * Carries out a browser's tool calls: execute() picks a handler by the call's name, and the
 * handler answers with one text result. Before navigate() and fetch() send anything, they have the
 * address checked; the request then goes through one shared session, and HTML is parsed on a
 * worker thread. A load leaves its URL, title, text and parsed page in members that readPage() and
 * extractLinks() read later, so a page has to be loaded before those two have something to show.
 * navigate() also records history entries, which goBack() steps through, with parsed pages kept
 * just for the newest of them.
 */
#include "vm/apps/browser/VMBrowserApp.h"

#include "core/DetachedTask.h"
#include "core/HttpRequest.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "core/WorkerTask.h"
#include "tools/AgentToolInput.h"
#include "tools/AgentToolOutput.h"
#include "tools/WebSearchTool.h"
#include "vm/desktop/VMState.h"

#include <QJsonDocument>
#include <QStringDecoder>
#include <QThreadPool>

#include <algorithm>
#include <variant>

using namespace Qt::StringLiterals;

// Sent by navigate(), searchWithoutKey() and fetch(). In fetch(), a User-Agent among the caller's
// own headers takes its place.
const QByteArray VMBrowserApp::kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.6 "
    "Safari/605.1.15";

namespace {

const QByteArray kAcceptHeader = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
const QByteArray kAcceptLanguage = "en-US,en;q=0.9";
// The characters a URL query may hold as they are.
const QByteArray kQueryCharacters = "!$&'()*+,-./:;=?@_~";

// These names are repeated as literals in toolDefinitions(), displayLabel() and execute(), so a
// new or renamed tool has to be changed in each. A name without a branch in execute() ends as
// "Unknown browser tool".
const QStringList kToolNames = {
    u"browser_navigate"_s, u"browser_search"_s, u"browser_read_page"_s, u"browser_extract_links"_s,
    u"browser_fetch"_s,    u"browser_history"_s, u"browser_back"_s,
};

// Kept in upper case because fetch() upper-cases the caller's method before looking it up. The
// list is also printed in the message for a method that is not on it.
const QStringList kAllowedMethods = {u"DELETE"_s, u"GET"_s, u"HEAD"_s, u"OPTIONS"_s, u"PATCH"_s, u"POST"_s, u"PUT"_s};

// Kept in lower case because fetch() lower-cases a header name before looking it up; an entry with
// a capital letter would never match.
const QStringList kBlockedHeaders = {
    u"host"_s,       u"cookie"_s,     u"authorization"_s, u"proxy-authorization"_s, u"content-length"_s,
    u"transfer-encoding"_s, u"connection"_s, u"set-cookie"_s, u"cookie2"_s, u"set-cookie2"_s,
};

// An argument of another kind counts as missing: a url given as the number 5 makes navigate()
// answer "Missing url". An empty string does count as present, so callers that mind must test for
// it.
std::optional<QString> stringArgument(const ToolCall& call, const QString& name)
{
    const auto it = call.arguments.constFind(name);
    if (it == call.arguments.constEnd() || it->kind() != ToolValue::Kind::string)
        return std::nullopt;
    return it->stringPayload();
}

// A count argument: a number, its fraction dropped; a negative one counts
// as none at all.
qsizetype countArgument(const ToolCall& call, const QString& name, qsizetype fallback)
{
    const auto it = call.arguments.constFind(name);
    if (it == call.arguments.constEnd())
        return fallback;
    const std::optional<qint64> value = it->intValue();
    // A value that cannot be read as an integer gives the fallback, but a negative one does not:
    // -5 becomes 0, and 0 is a real limit for the callers.
    return value ? qsizetype(std::max<qint64>(0, *value)) : fallback;
}

// The call's id goes into the payload, which ties the result to the call it answers. Failures pass
// isError as true; answers such as "No history." leave it false.
ToolResultPayload browserResult(const ToolCall& call, const QString& content, bool isError = false)
{
    return ToolResultPayload{call.id, content, isError, false};
}

// UTF-8, else ISO Latin-1: every byte sequence reads as something.
QString pageText(const QByteArray& body)
{
    if (std::optional<QString> text = decodeUtf8Strictly(body))
        return *text;
    // Latin-1 maps each byte to the code point of the same number, so this step cannot fail. A
    // lone byte E9, which is not valid UTF-8, reads as "é".
    return QString::fromLatin1(body);
}

// For the pseudo address that search() shows: "a b&c" becomes "a%20b&c". Since "&", "=" and "+"
// stay as they are, the result is not fit to be a form value; searchWithoutKey() encodes its body
// another way.
QString percentEncodedQuery(const QString& query)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(query, kQueryCharacters));
}

// Keeps the agent's status line short by naming just the host, and falls back to the text as given
// for a URL that has no host.
QString hostOrText(const QUrl& url, const QString& text)
{
    return url.host().isEmpty() ? text : url.host();
}

} // namespace

// fromJson() reads these same four keys, so a key renamed here must be renamed there too, or saved
// entries no longer read back.
QJsonObject VMBrowserApp::BrowserHistoryEntry::toJson() const
{
    return QJsonObject{{u"id"_s, uuidText(id)}, {u"url"_s, url}, {u"title"_s, title},
                       {u"timestamp"_s, isoDateString(timestamp)}};
}

VMBrowserApp::BrowserHistoryEntry VMBrowserApp::BrowserHistoryEntry::fromJson(const QJsonValue& json)
{
    // The values are matched to the struct's fields by position, so they have to follow the order
    // in which the fields are declared.
    const JsonObjectReader reader(json);
    return BrowserHistoryEntry{reader.uuid("id"_L1), reader.string("url"_L1), reader.string("title"_L1),
                               reader.date("timestamp"_L1, &parseIsoDate)};
}

// A null vmState is allowed, and its uses are guarded. network must not be null, since
// browserSession() dereferences it on first use, and the built-in descriptors must include
// "browser", which is dereferenced right here.
VMBrowserApp::VMBrowserApp(VMState* vmState, QNetworkAccessManager* network, BrowserURLPolicy policy, QObject* parent)
    : QObject(parent),
      m_descriptor(*VMAppDescriptor::builtIn(u"browser"_s)),
      m_vmState(vmState),
      m_network(network),
      m_policy(std::move(policy)),
      m_keylessSearchURL(u"https://html.duckduckgo.com/html/"_s),
      m_currentTitle(u"New Tab"_s)
{
}

VMBrowserApp::~VMBrowserApp() = default;

// The session is made on the first request and then kept, so navigate(), fetch() and the keyless
// search all share it. A new session per request would lose whatever state it carries from one to
// the next, such as the cookies that browser_navigate promises to maintain.
BrowserSession& VMBrowserApp::browserSession()
{
    if (!m_session)
        m_session = std::make_unique<BrowserSession>(*m_network, m_policy);
    return *m_session;
}

QStringList VMBrowserApp::providedToolNames() const
{
    return kToolNames;
}

QList<QJsonObject> VMBrowserApp::toolDefinitions(ToolDefinitionFormat format) const
{
    const auto property = [](const QString& type, const QString& description) {
        return schemaProperty(type, description);
    };
    // The second list given to objectSchema() names the required arguments; the others are
    // optional and get their defaults in the handlers. The defaults quoted in the descriptions
    // (12000 characters, 50 links) are plain text, so they must be kept in step by hand with
    // kDefaultReadLength and kDefaultLinkCount.
    return {
        toolDefinition(format, u"browser_navigate"_s,
                       u"Navigate to a URL and load the page. Uses a real browser user-agent and maintains cookies across "
                       u"requests. Returns a summary with page title, word count, and link count. Use browser_read_page "
                       u"to read the full content."_s,
                       objectSchema({{u"url"_s, property(u"string"_s, u"Full URL to open (http or https)"_s)}},
                                    {u"url"_s})),
        toolDefinition(format, u"browser_search"_s,
                       u"Search the web. Returns top results with titles, URLs, and snippets. Works out of the box "
                       u"\u2014 no API key needed."_s,
                       objectSchema({{u"query"_s, property(u"string"_s, u"Search query"_s)}}, {u"query"_s})),
        toolDefinition(format, u"browser_read_page"_s,
                       u"Read the current page content as clean, structured text. Headings are preserved with # "
                       u"markers. Returns the main readable content stripped of navigation, ads, and scripts."_s,
                       objectSchema({{u"max_length"_s,
                                      property(u"integer"_s, u"Max characters to return (default: 12000)"_s)},
                                     {u"section"_s,
                                      property(u"string"_s, u"Optional: 'metadata' for page meta info, 'headings' for "
                                                            u"outline only, 'full' for everything (default)"_s)}})),
        toolDefinition(format, u"browser_extract_links"_s,
                       u"Extract all links from the current page. Returns link text and URLs. Useful for finding pages "
                       u"to navigate to next."_s,
                       objectSchema({{u"filter"_s,
                                      property(u"string"_s, u"Optional text filter \u2014 only return links containing "
                                                            u"this text in the link text or URL"_s)},
                                     {u"max_links"_s,
                                      property(u"integer"_s, u"Maximum number of links to return (default: 50)"_s)}})),
        toolDefinition(format, u"browser_fetch"_s,
                       u"Fetch a URL with custom options. Use this when browser_navigate fails due to blocking, or when "
                       u"you need to send custom headers. Returns the raw text content."_s,
                       objectSchema({{u"url"_s, property(u"string"_s, u"URL to fetch"_s)},
                                     {u"headers"_s, property(u"string"_s, u"Optional JSON object of custom headers, e.g. "
                                                                          u"'{\"Accept\": \"text/html\"}'"_s)},
                                     {u"method"_s, property(u"string"_s, u"HTTP method: GET (default), POST, PUT"_s)},
                                     {u"body"_s, property(u"string"_s, u"Request body for POST/PUT requests"_s)}},
                                    {u"url"_s})),
        toolDefinition(format, u"browser_history"_s, u"List recent browser history with URLs and titles"_s,
                       objectSchema({})),
        toolDefinition(format, u"browser_back"_s, u"Go back to the previous page in history"_s, objectSchema({})),
    };
}

// Works on the raw arguments, before any handler has checked them, so a label may name a URL that
// navigate() then refuses. A missing url shows as "URL", and an unknown tool shows under its own
// name.
QString VMBrowserApp::displayLabel(const ToolCall& call) const
{
    if (call.name == u"browser_navigate"_s)
        return u"Open "_s + stringArgument(call, u"url"_s).value_or(u"URL"_s);
    if (call.name == u"browser_search"_s)
        return u"Search: "_s + stringArgument(call, u"query"_s).value_or(QString());
    if (call.name == u"browser_read_page"_s)
        return u"Read page content"_s;
    if (call.name == u"browser_extract_links"_s)
        return u"Extract links from page"_s;
    if (call.name == u"browser_fetch"_s)
        return u"Fetch "_s + stringArgument(call, u"url"_s).value_or(u"URL"_s);
    return call.name;
}

// The call and the token are taken by value because a coroutine can suspend, and a reference
// parameter might dangle by the time it resumes. The network handlers get them moved in, so a
// branch must not touch call after that; the handlers that just read or change local state run at
// once and need no token.
QCoro::Task<ToolResultPayload> VMBrowserApp::execute(ToolCall call, CancelToken cancel)
{
    if (call.name == u"browser_navigate"_s) {
        // The task sits in a local variable, which keeps it alive until the await is over.
        auto running = navigate(std::move(call), std::move(cancel));
        co_return co_await running;
    }
    if (call.name == u"browser_search"_s) {
        auto running = search(std::move(call), std::move(cancel));
        co_return co_await running;
    }
    if (call.name == u"browser_read_page"_s)
        co_return readPage(call);
    if (call.name == u"browser_extract_links"_s)
        co_return extractLinks(call);
    if (call.name == u"browser_fetch"_s) {
        auto running = fetch(std::move(call), std::move(cancel));
        co_return co_await running;
    }
    if (call.name == u"browser_history"_s)
        co_return historyText(call);
    if (call.name == u"browser_back"_s)
        co_return goBack(call);
    co_return browserResult(call, u"Unknown browser tool"_s, true);
}

void VMBrowserApp::runTool(const QString& name, const QVariantMap& arguments)
{
    // A call started this way has no id of its own, so a fresh one is made up for it.
    ToolCall call{uuidText(QUuid::createUuid()), name, {}};
    for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it)
        call.arguments.insert(it.key(), ToolValue::fromAny(it.value()));
    // The result text goes nowhere from here; what the call did shows through the members it sets
    // and their change signals. The token is made on the spot and not kept, so this function
    // offers no way to cancel the call.
    runDetached(execute(std::move(call), CancelToken()), lcVm, u"VMBrowserApp: "_s + name);
}

QCoro::Task<ParsedPage> VMBrowserApp::parsePageOffThread(QString html, QUrl url)
{
    ParsedPage page;
    // The worker reads and writes these locals by reference. That works because the coroutine's
    // frame holds page, html and url until the await below has finished, which is also why html
    // and url are parameters by value. Reading page before the await would race with the worker.
    auto parsing = runOnWorker(QThreadPool::globalInstance(), [&page, &html, &url] { page = parsePage(html, url); });
    co_await parsing;
    co_return page;
}

qsizetype VMBrowserApp::wordCount(const QString& text)
{
    // Splits at spaces alone, so two words parted by just a line break count as one: "one two"
    // gives 2, and a run of several spaces adds nothing. The messages therefore print the count
    // with "~".
    return text.split(u' ', Qt::SkipEmptyParts).size();
}

// Turns a refusal from a thrown error into a value: the variant holds the checked address, or else
// the text to show. Callers look for the text first and pass the address on with the request.
// Other exceptions are not caught here.
QCoro::Task<std::variant<QHostAddress, QString>> VMBrowserApp::checkAddress(QUrl url) const
{
    try {
        auto checking = BrowserURLGuard::checkedAddress(std::move(url), m_policy);
        co_return co_await checking;
    } catch (const BrowserURLError& error) {
        co_return error.message();
    }
}

// Folds what send() throws into a value with three outcomes: a response, a failure text alone, or
// a failure text with refused set. Callers must test refused before the missing response, since
// both failures leave the response empty. An HTTP error status that comes back as a response
// counts as one here; judging it is left to the caller.
QCoro::Task<VMBrowserApp::Exchange> VMBrowserApp::exchange(BrowserRequest request, QHostAddress address,
                                                           CancelToken cancel)
{
    Exchange sent;
    try {
        auto sending = browserSession().send(std::move(request), address, std::move(cancel));
        sent.response = co_await sending;
    } catch (const BrowserURLError& error) {
        // A redirect into a refused address is the guard's refusal, on
        // whatever hop it came.
        sent.refused = true;
        // Handlers are tried in order, so the one for refusals has to stand before the general
        // one, or a refusal could be reported as an ordinary failed load.
        sent.failure = error.message();
    } catch (const std::exception& error) {
        sent.failure = QString::fromUtf8(error.what());
    }
    co_return sent;
}

void VMBrowserApp::setAgentTask(const QString& task)
{
    // The status is "searching" for page loads and fetches as well; the task text is what tells
    // them apart. Without a VM state this does nothing.
    if (m_vmState)
        m_vmState->setAgentState(VMAgentState{VMAgentStatus::searching, task, m_descriptor.id, std::nullopt, 0,
                                              QDateTime::currentDateTimeUtc()});
}

QCoro::Task<ToolResultPayload> VMBrowserApp::navigate(ToolCall call, CancelToken cancel)
{
    const std::optional<QString> urlText = stringArgument(call, u"url"_s);
    if (!urlText)
        co_return browserResult(call, u"Error: Missing url"_s, true);
    // Strict mode refuses a malformed address instead of repairing it: a bare space in the path
    // makes the URL invalid, where the tolerant mode would turn it into "%20".
    const QUrl url(*urlText, QUrl::StrictMode);
    if (!url.isValid() || urlText->isEmpty())
        co_return browserResult(call, u"Error: Invalid URL"_s, true);

    // The check comes before any state is changed, so an address refused at this point leaves the
    // current page, the window and the agent's status as they were.
    auto checking = checkAddress(url);
    const std::variant<QHostAddress, QString> checked = co_await checking;
    if (const QString* refusal = std::get_if<QString>(&checked))
        co_return browserResult(call, u"Error: "_s + *refusal, true);
    const QHostAddress address = std::get<QHostAddress>(checked);

    setAgentTask(u"Loading "_s + hostOrText(url, *urlText));
    if (m_vmState)
        m_vmState->openWindow(m_descriptor.id, *urlText);
    // Shows the address as the caller wrote it while the page loads; after a successful load the
    // final address replaces it.
    setCurrentURL(*urlText);
    setLoading(true);

    BrowserRequest request;
    request.url = url;
    request.headers = {{"User-Agent", kUserAgent}, {"Accept", kAcceptHeader}, {"Accept-Language", kAcceptLanguage}};
    auto sending = exchange(std::move(request), address, cancel);
    const Exchange sent = co_await sending;
    // Cleared before the outcome is looked at, so none of the returns below can leave the app
    // showing as loading. This relies on exchange() handing back failures as values: an exception
    // passing through the await would skip this line. Parsing runs with the flag already off.
    setLoading(false);
    if (sent.refused)
        co_return browserResult(call, u"Error: "_s + sent.failure, true);
    const std::optional<BrowserResponse>& response = sent.response;
    if (!response) {
        // With empty content, readPage() answers that no page is loaded instead of giving the
        // previous page's text under the new address.
        setCurrentContent(QString());
        co_return browserResult(call,
                         u"Failed to load "_s + *urlText + u": "_s + sent.failure
                             + u"\n\nTip: Try browser_fetch with custom headers, or use linux_net_curl from the VM."_s,
                         true);
    }
    // Statuses from 200 to 399 count as loaded, so 304 passes while 199 and 400 do not. An error
    // status returns before the stored page, title and history are touched.
    if (response->statusCode < 200 || response->statusCode > 399) {
        // Unlike a page, an error body that is not UTF-8 is not read as Latin-1; it is left out of
        // the message.
        const QString body = decodeUtf8Strictly(response->body).value_or(QString());
        co_return browserResult(call,
                         u"HTTP "_s + QString::number(response->statusCode) + u" error loading "_s + *urlText
                             + u".\n"_s + RedactedPreview::prefix(body, kErrorBodyCharacters),
                         true);
    }

    // Relative links are resolved against the address reached after redirects: if /a redirects to
    // /b/, a link to "c" on that page leads to /b/c.
    const QUrl finalURL = response->finalURL;
    auto parsing = parsePageOffThread(pageText(response->body), finalURL);
    const ParsedPage page = co_await parsing;
    // From here to the end there is no further await, so another tool call on this thread cannot
    // run between these updates and find a new title beside an old history.
    m_lastPageData = page;
    setCurrentTitle(page.title);
    setCurrentContent(page.readableText);
    setCurrentURL(finalURL.toString());
    // Built from the members, so it must follow the setters above; the entry then holds just what
    // the browser shows.
    const BrowserHistoryEntry entry{QUuid::createUuid(), m_currentURL, m_currentTitle, QDateTime::currentDateTimeUtc()};
    m_history.append(entry);
    m_pageDataCache.insert(entry.id, page);
    // However many pages a block's calls load, the app keeps so many.
    while (m_history.size() > kHistoryKept)
        m_pageDataCache.remove(m_history.takeFirst().id);
    // One removal per load is enough, because each load adds one entry. If kPagesKept were 3, a
    // fifth entry would drop the page at index 5 - 3 - 1 = 1 and keep those at 2, 3 and 4; index 0
    // lost its page one load earlier. The entry itself stays in the history, without its page.
    if (m_history.size() > kPagesKept)
        m_pageDataCache.remove(m_history.at(m_history.size() - kPagesKept - 1).id);
    emit historyChanged();

    QString text = u"Loaded: "_s + m_currentTitle + u"\nURL: "_s + m_currentURL + u"\nContent: ~"_s
        + QString::number(wordCount(m_currentContent)) + u" words, "_s + QString::number(page.links.size())
        + u" links found\n"_s;
    if (page.metaDescription)
        text += u"Description: "_s + *page.metaDescription + u'\n';
    text += u"\nUse browser_read_page to read the content, or browser_extract_links to see links."_s;
    co_return browserResult(call, text);
}

ToolResultPayload VMBrowserApp::readPage(const ToolCall& call) const
{
    if (m_currentContent.isEmpty())
        return browserResult(call, u"No page loaded. Use browser_navigate or browser_search first."_s);
    const qsizetype max = countArgument(call, u"max_length"_s, kDefaultReadLength);
    // Any value other than "metadata" and "headings", a misspelt one included, falls through to
    // the full text.
    const QString section = stringArgument(call, u"section"_s).value_or(u"full"_s);
    if (section == u"metadata"_s) {
        QString text = u"# "_s + m_lastPageData.title + u"\nURL: "_s + m_currentURL + u'\n';
        if (m_lastPageData.metaDescription)
            text += u"Description: "_s + *m_lastPageData.metaDescription + u'\n';
        if (m_lastPageData.metaAuthor)
            text += u"Author: "_s + *m_lastPageData.metaAuthor + u'\n';
        if (m_lastPageData.metaDate)
            text += u"Date: "_s + *m_lastPageData.metaDate + u'\n';
        text += u"Links: "_s + QString::number(m_lastPageData.links.size()) + u"\nWord count: ~"_s
            + QString::number(wordCount(m_currentContent)) + u'\n';
        return browserResult(call, text);
    }
    if (section == u"headings"_s) {
        if (m_lastPageData.headings.isEmpty())
            return browserResult(call, u"No headings found on this page."_s);
        return browserResult(call, u"# Page Outline\n\n"_s + m_lastPageData.headings.join(u'\n'));
    }
    QString text = u"# "_s + m_lastPageData.title + u"\n\n"_s + RedactedPreview::prefix(m_currentContent, max);
    // The notice appears just when something was cut: with 8 characters of content, a limit of 5
    // brings it and a limit of 8 does not. A limit of 0 leaves the title and the notice.
    if (max < characterCount(m_currentContent))
        text += u"\n\n[Content truncated at "_s + QString::number(max)
            + u" chars. Use max_length parameter for more.]"_s;
    return browserResult(call, text);
}

ToolResultPayload VMBrowserApp::extractLinks(const ToolCall& call) const
{
    // The current address tells the two cases apart: empty means nothing was opened yet, otherwise
    // the page simply has no links.
    if (m_lastPageData.links.isEmpty())
        return browserResult(call, m_currentURL.isEmpty() ? u"No page loaded. Use browser_navigate first."_s
                                                   : u"No links found on the current page."_s);
    const qsizetype max = countArgument(call, u"max_links"_s, kDefaultLinkCount);
    const std::optional<QString> filterText = stringArgument(call, u"filter"_s);
    // Both sides are lower-cased, so the match ignores case; an empty filter lets each link
    // through. The text as typed is kept in filterText for the message below.
    const QString filter = filterText.value_or(QString()).toLower();
    QList<PageLink> selected;
    for (const PageLink& link : m_lastPageData.links) {
        if (filter.isEmpty() || link.text.toLower().contains(filter) || link.url.toLower().contains(filter))
            selected.append(link);
    }
    // The limit applies after filtering, and the heading gives the full number of matches: 120
    // matches with a limit of 50 read "Found 120 links (showing first 50)".
    const qsizetype shown = std::min(max, selected.size());
    if (shown == 0)
        return browserResult(call, u"No links found matching '"_s + filterText.value_or(QString()) + u"'."_s);
    QString text = u"Found "_s + QString::number(selected.size()) + u" links"_s;
    if (max < selected.size())
        text += u" (showing first "_s + QString::number(max) + u')';
    text += u":\n\n"_s;
    for (qsizetype i = 0; i < shown; ++i) {
        const PageLink& link = selected[i];
        const QString number = QString::number(i + 1);
        // A link around an image, say, may have no text or just blanks; it is then listed by its
        // bare address instead of with empty brackets.
        const QString linkText = link.text.trimmed();
        text += linkText.isEmpty() ? number + u". "_s + link.url + u'\n'
                                   : number + u". ["_s + linkText + u"]("_s + link.url + u")\n"_s;
    }
    return browserResult(call, text);
}

ToolResultPayload VMBrowserApp::historyText(const ToolCall& call) const
{
    if (m_history.isEmpty())
        return browserResult(call, u"No history."_s);
    QStringList lines;
    // Lists the newest entries, oldest of them first. The lower bound matters for a short history:
    // with 3 entries and a limit of 20, the start would otherwise be -17.
    for (qsizetype i = std::max<qsizetype>(0, m_history.size() - kHistoryListed); i < m_history.size(); ++i)
        lines.append(m_history[i].title + u" \u2014 "_s + m_history[i].url);
    return browserResult(call, lines.join(u'\n'));
}

ToolResultPayload VMBrowserApp::goBack(const ToolCall& call)
{
    // The last entry stands for the current page, so going back takes at least two.
    if (m_history.size() < 2)
        return browserResult(call, u"No previous page."_s);
    // The page being left is dropped along with its parsed data, so there is no way forward again:
    // from A, B, C this leaves A, B and shows B.
    m_pageDataCache.remove(m_history.takeLast().id);
    const BrowserHistoryEntry entry = m_history.last();
    setCurrentURL(entry.url);
    setCurrentTitle(entry.title);
    if (const auto it = m_pageDataCache.constFind(entry.id); it != m_pageDataCache.constEnd()) {
        m_lastPageData = *it;
        setCurrentContent(it->readableText);
    } else {
        // The entry outlived its cached page, since navigate() keeps fewer pages than entries.
        // Both stores are emptied so that the text and links of the page just left do not appear
        // under this entry's title; nothing is loaded again here.
        m_lastPageData = ParsedPage();
        setCurrentContent(QString());
    }
    emit historyChanged();
    return browserResult(call, u"Back to: "_s + entry.title + u"\nUse browser_read_page to read the content."_s);
}

// Tries the configured web search tool first, and turns to the keyless search when there is no
// such tool, when it throws or when it reports no success. Either way the result text becomes the
// current content, so readPage() can return it again.
QCoro::Task<ToolResultPayload> VMBrowserApp::search(ToolCall call, CancelToken cancel)
{
    const std::optional<QString> query = stringArgument(call, u"query"_s);
    if (!query)
        co_return browserResult(call, u"Error: Missing query"_s, true);
    setAgentTask(u"Searching: "_s + *query);
    if (m_vmState)
        m_vmState->openWindow(m_descriptor.id, u"Search: "_s + *query);
    setCurrentTitle(u"Search: "_s + *query);
    // A display address rather than one to load: the query "qt lists" shows as
    // "search:qt%20lists".
    setCurrentURL(u"search:"_s + percentEncodedQuery(*query));

    // The local copy of the pointer keeps the tool alive across the await, even if m_webSearch is
    // replaced meanwhile.
    if (const std::shared_ptr<WebSearchTool> tool = m_webSearch) {
        AgentToolInput input{u"web_search"_s, {{u"query"_s, ToolValue::string(*query)}}, AgentToolContext::default_()};
        std::optional<AgentToolOutput> output;
        try {
            auto searching = tool->execute(std::move(input), cancel);
            output = co_await searching;
        } catch (const std::exception& error) {
            // The failure is just logged, and output stays empty, which leads on to the keyless
            // search below.
            qCWarning(lcVm, "VMBrowserApp: web search failed: %s", error.what());
        }
        if (output && output->success) {
            const QString text = output->data.textValue();
            setCurrentContent(text);
            co_return browserResult(call, text);
        }
    }

    QList<SearchResult> results;
    // Kept apart from the results because an empty list has two readings: a search that failed,
    // which is marked as an error, and one that found nothing, which is not.
    std::optional<QString> failure;
    try {
        auto searching = searchWithoutKey(*query, kKeylessResults, cancel);
        results = co_await searching;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    QString text;
    if (failure) {
        text = u"Search failed: "_s + *failure + u"\n\nTip: Try browser_navigate to go directly to a URL."_s;
    } else if (results.isEmpty()) {
        text = u"No results found for '"_s + *query + u"'."_s;
    } else {
        text = u"Search results for '"_s + *query + u"':\n\n"_s;
        for (qsizetype i = 0; i < results.size(); ++i)
            text += QString::number(i + 1) + u". "_s + results[i].title + u"\n   URL: "_s + results[i].url + u"\n   "_s
                + results[i].snippet + u"\n\n"_s;
        text += u"Use browser_navigate to visit any of these URLs for full content."_s;
    }
    setCurrentContent(text);
    co_return browserResult(call, text, failure.has_value());
}

// Catches nothing itself: a failed request throws through to search(), which turns it into the
// "Search failed" text.
QCoro::Task<QList<SearchResult>> VMBrowserApp::searchWithoutKey(QString query, int maxCount, CancelToken cancel)
{
    BrowserRequest request;
    request.url = m_keylessSearchURL;
    request.method = "POST";
    request.timeLimit = std::chrono::milliseconds(15'000);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"User-Agent", kUserAgent},
                       {"Accept-Language", kAcceptLanguage},
                       {"Accept", kAcceptHeader}};
    // Encoded as a form value: "&", "=" and "+" in the query stay its own.
    request.body = "q=" + WebSearchTool::formEncoded(query);
    // No checked address goes with this request, because its target is the app's own search URL
    // and not one taken from the call.
    auto sending = browserSession().send(std::move(request), std::nullopt, std::move(cancel));
    const BrowserResponse response = co_await sending;
    co_return WebSearchTool::parseDuckDuckGoHTML(decodeUtf8Strictly(response.body).value_or(QString()), maxCount);
}

// Reports whatever status comes back, so a 404 is a normal result here and not an error as in
// navigate(). It opens no window, leaves the loading flag alone and adds no history entry; an HTML
// answer does become the current page.
QCoro::Task<ToolResultPayload> VMBrowserApp::fetch(ToolCall call, CancelToken cancel)
{
    const std::optional<QString> urlText = stringArgument(call, u"url"_s);
    const QUrl url(urlText.value_or(QString()), QUrl::StrictMode);
    if (!urlText || urlText->isEmpty() || !url.isValid())
        co_return browserResult(call, u"Error: Missing or invalid url"_s, true);

    auto checking = checkAddress(url);
    const std::variant<QHostAddress, QString> checked = co_await checking;
    if (const QString* refusal = std::get_if<QString>(&checked))
        co_return browserResult(call, u"Error: "_s + *refusal, true);
    const QHostAddress address = std::get<QHostAddress>(checked);

    // Upper-casing lets "post" pass as POST. Once the method is known to be on the list it is
    // plain ASCII, so the conversion to Latin-1 further down loses nothing.
    const QString method = stringArgument(call, u"method"_s).value_or(u"GET"_s).toUpper();
    if (!kAllowedMethods.contains(method))
        co_return browserResult(call,
                         u"Error: HTTP method '"_s + method + u"' is not allowed. Use one of: "_s
                             + kAllowedMethods.join(u", "_s),
                         true);

    BrowserRequest request;
    request.url = url;
    request.method = method.toLatin1();
    request.headers = {{"User-Agent", kUserAgent}};
    // Removes a header of the same name in any letter case before adding the new one, so
    // "user-agent" from the caller replaces the default "User-Agent" instead of being sent beside
    // it.
    const auto setHeader = [&request](const QByteArray& name, const QByteArray& value) {
        request.headers.removeIf([&name](const auto& header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
        request.headers.append(qMakePair(name, value));
    };
    if (const std::optional<QString> headers = stringArgument(call, u"headers"_s)) {
        // Text that is not a JSON object gives an empty object here, so the request goes out with
        // no custom headers.
        const QJsonObject object = QJsonDocument::fromJson(headers->toUtf8()).object();
        // The headers are taken all or none: {"A": "1", "B": 2} adds neither, because one value is
        // not a string.
        bool allStrings = true;
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            allStrings = allStrings && it.value().isString();
        if (allStrings) {
            for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
                if (kBlockedHeaders.contains(it.key().toLower())) {
                    qCCritical(lcVm, "browser_fetch: blocked sensitive header '%s'", qUtf8Printable(it.key()));
                    // Skips this one header; the others are still set and the request still goes
                    // out.
                    continue;
                }
                setHeader(it.key().toUtf8(), it.value().toString().toUtf8());
            }
        }
    }
    if (const std::optional<QString> body = stringArgument(call, u"body"_s)) {
        request.body = body->toUtf8();
        // Has to come after the custom headers, so that a Content-Type from the caller wins over
        // the JSON default. An empty body argument still counts as a body and gets the default
        // too.
        const bool hasType = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
            return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
        });
        if (!hasType)
            request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    }
    setAgentTask(u"Fetching "_s + hostOrText(url, *urlText));

    auto sending = exchange(std::move(request), address, cancel);
    const Exchange sent = co_await sending;
    if (sent.refused)
        co_return browserResult(call, u"Error: "_s + sent.failure, true);
    const std::optional<BrowserResponse>& response = sent.response;
    if (!response)
        co_return browserResult(call, u"Fetch failed: "_s + sent.failure, true);

    const QString status = QString::number(response->statusCode);
    const QString type = QString::fromUtf8(response->header("Content-Type"));
    // Looks for a part of the value because the header often carries more, as in "text/html;
    // charset=utf-8"; "xhtml" covers application/xhtml+xml.
    if (type.contains(u"text/html"_s) || type.contains(u"xhtml"_s)) {
        auto parsing = parsePageOffThread(pageText(response->body), url);
        const ParsedPage page = co_await parsing;
        m_lastPageData = page;
        setCurrentURL(*urlText);
        setCurrentTitle(page.title);
        setCurrentContent(page.readableText);
        co_return browserResult(call, u"HTTP "_s + status + u" \u2014 "_s + page.title + u"\n~"_s
                                   + QString::number(wordCount(m_currentContent)) + u" words, "_s
                                   + QString::number(page.links.size())
                                   + u" links\n\nUse browser_read_page to read content."_s);
    }
    // An answer that is not HTML leaves the current page as it was. Bytes that are not valid UTF-8
    // are described by size and type, not read as Latin-1 the way a page would be.
    const std::optional<QString> text = decodeUtf8Strictly(response->body);
    const QString shown = text ? RedactedPreview::prefix(*text, kFetchTextCharacters)
                               : u"[Binary content: "_s + QString::number(response->body.size())
                                     + u" bytes, type: "_s + type + u']';
    co_return browserResult(call, u"HTTP "_s + status + u"\nContent-Type: "_s + type + u"\n\n"_s + shown);
}

// The member is set before the signal, so a slot that reads it back sees the new value. The signal
// goes out even if the value is unchanged, as with the title and the content.
void VMBrowserApp::setCurrentURL(const QString& url)
{
    m_currentURL = url;
    emit currentURLChanged();
}

void VMBrowserApp::setCurrentTitle(const QString& title)
{
    m_currentTitle = title;
    emit currentTitleChanged();
}

void VMBrowserApp::setCurrentContent(const QString& content)
{
    m_currentContent = content;
    emit currentContentChanged();
}

void VMBrowserApp::setLoading(bool loading)
{
    // Unlike the setters above, this one signals real changes alone, so clearing a flag that is
    // already clear stays silent.
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged();
}
