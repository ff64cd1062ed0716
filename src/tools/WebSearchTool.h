#pragma once

#include "core/ComponentError.h"
#include "core/HttpRequest.h"
#include "tools/AgentToolProvider.h"

#include <QPointer>
#include <QString>
#include <QUrl>

#include <array>
#include <chrono>
#include <optional>

class APIGateway;
class KeychainHelper;
class QNetworkAccessManager;

// The search back ends, in the order a stored key is looked for.
enum class SearchProvider { duckduckgo, brave, tavily, serper };

QString toString(SearchProvider provider);  // "duckduckgo", "brave", "tavily", "serper"
std::optional<SearchProvider> searchProviderFromString(QStringView text);
const std::array<SearchProvider, 4>& allSearchProviders();

struct WebSearchConfig {
    SearchProvider provider = SearchProvider::duckduckgo;
    QString apiKey;  // empty: no key
    int maxResultsDefault = 5;
};

// One hit of a search.
struct SearchResult {
    QString title;
    QString url;
    QString snippet;
    std::optional<QString> publishedDate;  // the service's own text

    bool operator==(const SearchResult&) const = default;

    // "title", "url", "snippet", and "publishedDate" only when present.
    QJsonObject toJson() const;
    // Throws JsonDecodeError; "publishedDate" may be missing.
    static SearchResult fromJson(const QJsonValue& json);
};

// Where each service answers; tests point them at local servers.
struct WebSearchEndpoints {
    QUrl brave = QUrl(QStringLiteral("https://api.search.brave.com"));
    QUrl tavily = QUrl(QStringLiteral("https://api.tavily.com"));
    QUrl serper = QUrl(QStringLiteral("https://google.serper.dev"));
    QUrl duckduckgo = QUrl(QStringLiteral("https://html.duckduckgo.com"));
    // The longest a search waits on a service, for the next byte and in all.
    std::chrono::milliseconds timeLimit{15'000};
    // The largest answer read: real ones are a few hundred kilobytes.
    qint64 sizeCap = 8 * 1024 * 1024;
};

enum class WebSearchErrorCode { malformedAnswer };

// An answer of a search service that could not be read at all.
class WebSearchError : public ComponentError<WebSearchErrorCode> {
public:
    using ComponentError::ComponentError;
};

// "web_search": a numbered plain-text list of titles, addresses and
// snippets. Without a key it reads DuckDuckGo's HTML results page; with a
// key (in the configuration or stored in the keyring as "api_key_brave",
// "api_key_tavily" or "api_key_serper") it asks that service's API.
class WebSearchTool : public AgentToolProvider {
public:
    // Without a keychain only the configuration's key is used.
    WebSearchTool(WebSearchConfig config, QNetworkAccessManager& session, APIGateway* gateway,
                  const KeychainHelper* keychain = nullptr, WebSearchEndpoints endpoints = {});

    using AgentToolProvider::execute;

    QString appID() const override { return QStringLiteral("agent_web_search"); }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    QStringList providedToolNames() const override { return {QStringLiteral("web_search")}; }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QString displayLabel(const ToolCall& call) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }

    const WebSearchConfig& config() const { return m_config; }

    // Results of a DuckDuckGo HTML page in page order, at most `limit`;
    // scripts, styles, comments and advertisements are never results.
    static QList<SearchResult> parseDuckDuckGoHTML(const QString& html, int limit);
    static QString decodeHTMLEntities(QString text);
    static QString formatResults(const QList<SearchResult>& results, const QString& query);
    // The query as one form value: UTF-8, percent-encoded outside the URL
    // query characters, and "&", "=" and "+" encoded too.
    static QByteArray formEncoded(const QString& value);

private:
    // The configuration with a key from the keyring when it has none.
    QCoro::Task<WebSearchConfig> effectiveConfig() const;
    QCoro::Task<QList<SearchResult>> search(WebSearchConfig config, QString query, int count, QString searchType,
                                            CancelToken cancel);
    QCoro::Task<QList<SearchResult>> searchDuckDuckGo(QString query, int count, CancelToken cancel);
    QCoro::Task<QByteArray> fetch(HttpRequest request, QString service, CancelToken cancel);

    WebSearchConfig m_config;
    QNetworkAccessManager& m_session;
    QPointer<APIGateway> m_gateway;
    const KeychainHelper* m_keychain;
    WebSearchEndpoints m_endpoints;
};
