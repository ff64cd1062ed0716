#pragma once

#include "tools/VMAppToolProvider.h"
#include "tools/WebSearchTool.h"
#include "tools/web/BrowserSession.h"
#include "tools/web/BrowserURLGuard.h"
#include "vm/apps/browser/HTMLPageParser.h"
#include "vm/desktop/VMAppCatalogue.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <variant>

class QNetworkAccessManager;
class VMState;

// The workspace browser: pages fetched on the host behind the URL guard,
// kept as parsed text with a history, for the agent (seven browser_* tools)
// and for the Browser window, which drives the same state through the same
// entry. Nothing of it is written to disk. Main thread; pages are parsed on
// a worker thread so a large page never stalls the window.
class VMBrowserApp : public QObject, public VMAppToolProvider {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app")
    Q_PROPERTY(QString currentURL READ currentURL NOTIFY currentURLChanged)
    Q_PROPERTY(QString currentTitle READ currentTitle NOTIFY currentTitleChanged)
    Q_PROPERTY(QString currentContent READ currentContent NOTIFY currentContentChanged)
    Q_PROPERTY(int historyCount READ historyCount NOTIFY historyChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)

public:
    using ParsedPage = ::ParsedPage;
    using PageLink = ::PageLink;

    struct BrowserHistoryEntry {
        QUuid id;
        QString url;
        QString title;
        QDateTime timestamp;

        bool operator==(const BrowserHistoryEntry&) const = default;

        // "id", "url", "title", "timestamp", in this order.
        QJsonObject toJson() const;
        // Throws JsonDecodeError unless all four keys are there; others are ignored.
        static BrowserHistoryEntry fromJson(const QJsonValue& json);
    };

    static constexpr qsizetype kDefaultReadLength = 12000;
    static constexpr int kDefaultLinkCount = 50;
    static constexpr int kHistoryListed = 20;
    // Pages kept for browser_back: their read text (up to 512,000
    // characters each) for the newest few, the address and title for more.
    static constexpr int kPagesKept = 10;
    static constexpr int kHistoryKept = 100;
    static constexpr qsizetype kErrorBodyCharacters = 500;
    static constexpr qsizetype kFetchTextCharacters = 15000;
    static constexpr int kKeylessResults = 8;

    static const QByteArray kUserAgent;

    // `network` carries every request; `policy` is the URL guard's (tests
    // admit their server). The session is made on first use.
    VMBrowserApp(VMState* vmState, QNetworkAccessManager* network, BrowserURLPolicy policy = {},
                 QObject* parent = nullptr);
    ~VMBrowserApp() override;

    const VMAppDescriptor& descriptor() const { return m_descriptor; }

    // The shared web-search tool, asked first by browser_search.
    void setWebSearch(std::shared_ptr<WebSearchTool> tool) { m_webSearch = std::move(tool); }
    // The key-less results page browser_search falls back to.
    void setKeylessSearchURL(const QUrl& url) { m_keylessSearchURL = url; }

    QString appID() const override { return m_descriptor.id; }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;

    QString currentURL() const { return m_currentURL; }
    QString currentTitle() const { return m_currentTitle; }
    QString currentContent() const { return m_currentContent; }
    const QList<BrowserHistoryEntry>& history() const { return m_history; }
    int historyCount() const { return int(m_history.size()); }
    bool isLoading() const { return m_isLoading; }
    const ParsedPage& lastPageData() const { return m_lastPageData; }
    const QHash<QUuid, ParsedPage>& pageDataCache() const { return m_pageDataCache; }

    BrowserSession& browserSession();

    // Runs one tool for the window, with a new call id; the answer is
    // dropped, since the outcome shows in the app's own state.
    Q_INVOKABLE void runTool(const QString& name, const QVariantMap& arguments);

    // Parses a page (the parser's rules) on a worker thread.
    static QCoro::Task<ParsedPage> parsePageOffThread(QString html, QUrl url);
    static ParsedPage parsePage(const QString& html, const QUrl& url) { return HTMLPageParser::parsePage(html, url); }
    // Pieces of the text split at spaces (line breaks do not separate).
    static qsizetype wordCount(const QString& text);

signals:
    void currentURLChanged();
    void currentTitleChanged();
    void currentContentChanged();
    void historyChanged();
    void isLoadingChanged();

private:
    // One request through the session: the answer, or why none came
    // (`refused` when the guard refused a hop).
    struct Exchange {
        std::optional<BrowserResponse> response;
        QString failure;
        bool refused = false;
    };
    // The address to connect to, or the guard's refusal text.
    QCoro::Task<std::variant<QHostAddress, QString>> checkAddress(QUrl url) const;
    QCoro::Task<Exchange> exchange(BrowserRequest request, QHostAddress address, CancelToken cancel);
    QCoro::Task<ToolResultPayload> navigate(ToolCall call, CancelToken cancel);
    QCoro::Task<ToolResultPayload> search(ToolCall call, CancelToken cancel);
    QCoro::Task<ToolResultPayload> fetch(ToolCall call, CancelToken cancel);
    QCoro::Task<QList<SearchResult>> searchWithoutKey(QString query, int maxCount, CancelToken cancel);
    ToolResultPayload readPage(const ToolCall& call) const;
    ToolResultPayload extractLinks(const ToolCall& call) const;
    ToolResultPayload historyText(const ToolCall& call) const;
    ToolResultPayload goBack(const ToolCall& call);

    void setAgentTask(const QString& task);
    void setCurrentURL(const QString& url);
    void setCurrentTitle(const QString& title);
    void setCurrentContent(const QString& content);
    void setLoading(bool loading);

    VMAppDescriptor m_descriptor;
    QPointer<VMState> m_vmState;
    QNetworkAccessManager* m_network;
    BrowserURLPolicy m_policy;
    std::unique_ptr<BrowserSession> m_session;
    std::shared_ptr<WebSearchTool> m_webSearch;
    QUrl m_keylessSearchURL;

    QString m_currentURL;
    QString m_currentTitle;
    QString m_currentContent;
    QList<BrowserHistoryEntry> m_history;
    bool m_isLoading = false;
    ParsedPage m_lastPageData;
    QHash<QUuid, ParsedPage> m_pageDataCache;
};
