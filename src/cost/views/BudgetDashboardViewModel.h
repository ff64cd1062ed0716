#pragma once

#include "cost/views/CostRowsModel.h"

#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

class CostGovernorService;
class TovimbleSettingsStore;
Q_MOC_INCLUDE("cost/CostGovernorService.h")

// What the budget dashboard shows and edits: the four running totals, the
// three caps and the action at a cap (written to the settings record in
// memory; the settings window saves it), the breakdowns of this month and
// of the last days, and the pricing table with its reload.
class BudgetDashboardViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the app")
    Q_PROPERTY(QString monthText READ monthText NOTIFY totalsChanged)
    Q_PROPERTY(QString todayText READ todayText NOTIFY totalsChanged)
    Q_PROPERTY(QString conversationText READ conversationText NOTIFY totalsChanged)
    Q_PROPERTY(QString turnText READ turnText NOTIFY totalsChanged)
    Q_PROPERTY(QString unpricedNote READ unpricedNote NOTIFY totalsChanged)
    Q_PROPERTY(QString perConversationCapText READ perConversationCapText NOTIFY capsChanged)
    Q_PROPERTY(QString dailyCapText READ dailyCapText NOTIFY capsChanged)
    Q_PROPERTY(QString monthlyCapText READ monthlyCapText NOTIFY capsChanged)
    Q_PROPERTY(int onExceedIndex READ onExceedIndex WRITE setOnExceedIndex NOTIFY capsChanged)
    Q_PROPERTY(QString onExceedDescription READ onExceedDescription NOTIFY capsChanged)
    Q_PROPERTY(QString pricingStatus READ pricingStatus NOTIFY pricingChanged)
    Q_PROPERTY(QString pricingURLText READ pricingURLText WRITE setPricingURLText NOTIFY pricingChanged)
    Q_PROPERTY(bool canRefreshPrices READ canRefreshPrices NOTIFY pricingChanged)
    Q_PROPERTY(bool isRefreshingPricing READ isRefreshingPricing NOTIFY pricingChanged)
    Q_PROPERTY(QString lastRefreshMessage READ lastRefreshMessage NOTIFY pricingChanged)
    Q_PROPERTY(QString selectedRange READ selectedRange WRITE setSelectedRange NOTIFY selectedRangeChanged)
    Q_PROPERTY(bool hasDailySpend READ hasDailySpend NOTIFY totalsChanged)
    Q_PROPERTY(CostRowsModel* dailySpend READ dailySpend CONSTANT)
    Q_PROPERTY(CostRowsModel* tokenUsage READ tokenUsage CONSTANT)
    Q_PROPERTY(CostRowsModel* providerSpend READ providerSpend CONSTANT)
    Q_PROPERTY(CostRowsModel* modelSpend READ modelSpend CONSTANT)
    Q_PROPERTY(CostRowsModel* topConversations READ topConversations CONSTANT)

public:
    // A conversation's title, or nothing when it is not known (any more).
    using TitleLookup = std::function<std::optional<QString>(const QUuid&)>;

    BudgetDashboardViewModel(CostGovernorService* governor, TovimbleSettingsStore* settingsStore,
                             QObject* parent = nullptr);

    void setTitleLookup(TitleLookup lookup);

    QString monthText() const;
    QString todayText() const;
    QString conversationText() const;
    QString turnText() const;
    QString unpricedNote() const;

    QString perConversationCapText() const;
    QString dailyCapText() const;
    QString monthlyCapText() const;
    // 0 per conversation, 1 daily, 2 monthly. The text is a decimal number
    // in the person's locale, 0 or more, at most 4 fraction digits; blank
    // is 0. False (and nothing changes) for any other text.
    Q_INVOKABLE bool setCap(int which, const QString& text);
    int onExceedIndex() const;
    void setOnExceedIndex(int index);
    QString onExceedDescription() const;

    QString pricingStatus() const;
    QString pricingURLText() const { return m_pricingURLText; }
    void setPricingURLText(const QString& text);
    bool canRefreshPrices() const;
    bool isRefreshingPricing() const { return m_refreshing; }
    QString lastRefreshMessage() const { return m_lastRefreshMessage; }
    Q_INVOKABLE void refreshPrices();

    QString selectedRange() const { return m_selectedRange; }
    void setSelectedRange(const QString& range);

    bool hasDailySpend() const;
    CostRowsModel* dailySpend() { return &m_dailySpend; }
    CostRowsModel* tokenUsage() { return &m_tokenUsage; }
    CostRowsModel* providerSpend() { return &m_providerSpend; }
    CostRowsModel* modelSpend() { return &m_modelSpend; }
    CostRowsModel* topConversations() { return &m_topConversations; }

    // Each opening of the sheet starts afresh: an empty address, no
    // message and the 7-day range. A reload still running is let finish.
    Q_INVOKABLE void resetViewState();

    // Asks every query again; follows the governor by itself.
    Q_INVOKABLE void refresh();

signals:
    void totalsChanged();
    void capsChanged();
    void pricingChanged();
    void selectedRangeChanged();
    // A reload ended (its message is lastRefreshMessage).
    void pricingRefreshed();

private:
    QString capText(double value) const;
    QString conversationName(const QUuid& id) const;
    void refreshTokenUsage();

    QPointer<CostGovernorService> m_governor;
    QPointer<TovimbleSettingsStore> m_settingsStore;
    TitleLookup m_titleLookup;
    QString m_pricingURLText;
    bool m_refreshing = false;
    QString m_lastRefreshMessage;
    QString m_selectedRange = QStringLiteral("7d");
    CostRowsModel m_dailySpend;
    CostRowsModel m_tokenUsage;
    CostRowsModel m_providerSpend;
    CostRowsModel m_modelSpend;
    CostRowsModel m_topConversations;
};
