/*
 * Prepares the cost dashboard's texts and chart rows and takes its edits of caps, exceed action
 * and prices. A change in the governor's totals runs refresh(), which queries the spending, scales
 * the bars and hands each list to its row model; changing the range reloads only the hourly token
 * list. Cap edits are checked here and written through the settings store. A price reload runs as
 * a detached coroutine that reports back only if this object still exists. Governor and store may
 * both be null, and then texts fall back to defaults and edits do nothing.
 */
#include "cost/views/BudgetDashboardViewModel.h"

#include "core/DetachedTask.h"
#include "core/HttpRequest.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "cost/CostGovernorService.h"
#include "settings/TovimbleSettingsStore.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kTopConversations = 20;
constexpr int kModelsCharted = 10;

qint64 rangeSeconds(const QString& range)
{
    if (range == "24h"_L1)
        return 86'400;
    if (range == "30d"_L1)
        return 2'592'000;
    // "7d" and any unknown text both mean seven days.
    return 604'800;
}

// Bars in proportion to the largest amount of their list.
void setFractions(QList<CostRowsModel::Row>& rows)
{
    // Both amounts count, as for input and output tokens: a row of 300 + 100 beside a largest row
    // of 800 gets 0.5. When every amount is 0 the fractions are 0, which avoids a division by
    // zero.
    double largest = 0;
    for (const CostRowsModel::Row& row : rows)
        largest = std::max(largest, row.amount + row.secondAmount);
    for (CostRowsModel::Row& row : rows)
        row.fraction = largest > 0 ? (row.amount + row.secondAmount) / largest : 0;
}

} // namespace

BudgetDashboardViewModel::BudgetDashboardViewModel(CostGovernorService* governor, TovimbleSettingsStore* settingsStore,
                                                   QObject* parent)
    : QObject(parent), m_governor(governor), m_settingsStore(settingsStore)
{
    if (m_governor) {
        // New totals need new rows, while a pricing change is only passed on. The connections are
        // made before the first refresh() below.
        connect(m_governor, &CostGovernorService::totalsChanged, this, &BudgetDashboardViewModel::refresh);
        connect(m_governor, &CostGovernorService::pricingChanged, this, &BudgetDashboardViewModel::pricingChanged);
    }
    if (m_settingsStore)
        connect(m_settingsStore, &TovimbleSettingsStore::settingsChanged, this, &BudgetDashboardViewModel::capsChanged);
    refresh();
}

void BudgetDashboardViewModel::setTitleLookup(TitleLookup lookup)
{
    // Conversation names are worked out while the rows are built, so a new lookup needs a refresh
    // to show.
    m_titleLookup = std::move(lookup);
    refresh();
}

// Totals

QString BudgetDashboardViewModel::monthText() const
{
    return CostGovernor::formatUSD(m_governor ? m_governor->costThisMonth() : 0);
}

QString BudgetDashboardViewModel::todayText() const
{
    return CostGovernor::formatUSD(m_governor ? m_governor->costToday() : 0);
}

QString BudgetDashboardViewModel::conversationText() const
{
    return CostGovernor::formatUSD(m_governor ? m_governor->costThisConversation() : 0);
}

QString BudgetDashboardViewModel::turnText() const
{
    return CostGovernor::formatUSD(m_governor ? m_governor->costThisTurn() : 0);
}

QString BudgetDashboardViewModel::unpricedNote() const
{
    // Counted from the same month start as the spending lists. One call reads "1 call this month
    // used a model without a price; it is counted at", more read "calls" and "they are".
    const qint64 calls = m_governor ? m_governor->unpricedCalls(m_governor->monthStart()) : 0;
    if (calls < 1)
        return QString();
    const ModelPricing& fallback = PricingTable::unpricedFallback();
    return u"%1 call%2 this month used a model without a price; %3 counted at %4 input and %5 output per million "
           "tokens towards the caps."_s.arg(calls)
        .arg(calls == 1 ? QString() : u"s"_s)
        .arg(calls == 1 ? u"it is"_s : u"they are"_s)
        .arg(CostGovernor::formatUSD(fallback.inputPerMTok), CostGovernor::formatUSD(fallback.outputPerMTok));
}

void BudgetDashboardViewModel::refresh()
{
    if (!m_governor)
        return;
    CostGovernorService& governor = *m_governor;
    // Taken once, so the provider, model and conversation lists all cover the same period.
    const QDateTime monthStart = governor.monthStart();
    const QLocale locale;

    QList<CostRowsModel::Row> days;
    for (const CostGovernorService::DaySpend& day : governor.dailySpend(30)) {
        // The last two values are the second amount, unused for money, and the fraction, which
        // setFractions() fills in afterwards.
        days.append({locale.toString(day.day, u"MMM d"_s), QString(), day.cost, CostGovernor::formatUSD(day.cost), 0,
                     0});
    }
    // Fractions must be set before the rows go to the model, which takes them as they are at that
    // moment. The same holds for the other lists.
    setFractions(days);
    m_dailySpend.setRows(days);

    // The limit goes to mid(), where -1 means all rows. Bars are scaled after the cut, so they
    // relate to the rows shown.
    const auto spendRows = [](const QList<CostGovernorService::Spend>& spend, qsizetype limit) {
        QList<CostRowsModel::Row> rows;
        for (const CostGovernorService::Spend& row : spend.mid(0, limit))
            rows.append({row.label, QString(), row.cost, CostGovernor::formatUSD(row.cost), 0, 0});
        setFractions(rows);
        return rows;
    };
    m_providerSpend.setRows(spendRows(governor.spendByProvider(monthStart), -1));
    m_modelSpend.setRows(spendRows(governor.spendByModel(monthStart), kModelsCharted));

    QList<CostRowsModel::Row> conversations;
    for (const CostGovernorService::ConversationSpend& row : governor.topConversations(monthStart, kTopConversations)) {
        conversations.append({conversationName(row.conversationID), u"%1 calls"_s.arg(row.calls), row.cost,
                              CostGovernor::formatUSD(row.cost), 0, 0});
    }
    setFractions(conversations);
    m_topConversations.setRows(conversations);

    refreshTokenUsage();
    emit totalsChanged();
}

// Kept apart from refresh() so that a new range does not query all the spending again.
void BudgetDashboardViewModel::refreshTokenUsage()
{
    if (!m_governor)
        return;
    const QDateTime now = m_governor->now();
    const QLocale locale;
    QList<CostRowsModel::Row> hours;
    // The window ends at the governor's own time rather than the system's, so it follows whatever
    // clock the governor uses.
    for (const CostGovernorService::HourTokens& hour :
         m_governor->hourlyTokens(now.addSecs(-rangeSeconds(m_selectedRange)), now)) {
        // Input goes in as the first amount and output as the second, which lets a bar show both
        // parts while its length follows their sum.
        hours.append({locale.toString(hour.hour, u"MMM d, h AP"_s), QString(), double(hour.inputTokens),
                      u"%1 in · %2 out"_s.arg(hour.inputTokens).arg(hour.outputTokens), double(hour.outputTokens), 0});
    }
    setFractions(hours);
    m_tokenUsage.setRows(hours);
}

bool BudgetDashboardViewModel::hasDailySpend() const
{
    const QList<CostRowsModel::Row>& rows = m_dailySpend.rows();
    // The list can hold days that cost nothing, so having rows is not enough.
    return std::any_of(rows.cbegin(), rows.cend(), [](const CostRowsModel::Row& row) { return row.amount != 0; });
}

QString BudgetDashboardViewModel::conversationName(const QUuid& id) const
{
    if (m_titleLookup) {
        // No title at all falls through to the shortened id, while a title that is only blanks
        // shows as "(untitled)".
        if (const std::optional<QString> title = m_titleLookup(id)) {
            const QString trimmed = title->trimmed();
            return trimmed.isEmpty() ? u"(untitled)"_s : trimmed;
        }
    }
    return uuidText(id).left(8) + u"…"_s;
}

// Clears what was typed and the last message, and leaves a running price reload alone. Setting the
// range reloads the token list only if it was not "7d" already.
void BudgetDashboardViewModel::resetViewState()
{
    m_pricingURLText.clear();
    m_lastRefreshMessage.clear();
    emit pricingChanged();
    setSelectedRange(u"7d"_s);
}

void BudgetDashboardViewModel::setSelectedRange(const QString& range)
{
    // Unknown ranges are dropped here, so m_selectedRange is not set to a text that rangeSeconds()
    // would quietly read as seven days.
    if (range == m_selectedRange || (range != "24h"_L1 && range != "7d"_L1 && range != "30d"_L1))
        return;
    m_selectedRange = range;
    refreshTokenUsage();
    emit selectedRangeChanged();
}

// Caps

QString BudgetDashboardViewModel::capText(double value) const
{
    // Written as a negated comparison so that NaN, which fails every comparison, also gives an
    // empty field.
    if (!(value > 0))
        return QString();  // the field shows its placeholder
    QString text = QLocale().toString(value, 'f', 4);
    const QChar point = QLocale().decimalPoint().at(0);
    // Zeros are cut only behind a decimal point: "2.5000" becomes "2.5", and "10.0000" first
    // becomes "10." and then "10". The loop halts at the point, so the zero of the 10 survives.
    if (text.contains(point)) {
        while (text.endsWith(u'0'))
            text.chop(1);
        if (text.endsWith(point))
            text.chop(1);
    }
    return text;
}

QString BudgetDashboardViewModel::perConversationCapText() const
{
    return m_settingsStore ? capText(m_settingsStore->settings().perConversationBudgetUSD) : QString();
}

QString BudgetDashboardViewModel::dailyCapText() const
{
    return m_settingsStore ? capText(m_settingsStore->settings().dailyBudgetUSD) : QString();
}

QString BudgetDashboardViewModel::monthlyCapText() const
{
    return m_settingsStore ? capText(m_settingsStore->settings().monthlyBudgetUSD) : QString();
}

// `which` is 0 for the conversation cap, 1 for the day and 2 for the month. False means the text
// was refused and the settings are unchanged.
bool BudgetDashboardViewModel::setCap(int which, const QString& text)
{
    if (!m_settingsStore || which < 0 || which > 2)
        return false;
    const QString trimmed = text.trimmed();
    // An empty text stores 0, which capText() shows as an empty field again.
    double value = 0;
    if (!trimmed.isEmpty()) {
        const QLocale locale;
        bool ok = false;
        value = locale.toDouble(trimmed, &ok);
        const qsizetype point = trimmed.indexOf(locale.decimalPoint());
        // Counts the characters behind the decimal point: "1.2345" has 6 with the point at 1, so
        // 4, and passes; "1.23456" has 5 and is refused. capText() shows four places, so a longer
        // fraction would come back rounded.
        const qsizetype fraction = point < 0 ? 0 : trimmed.size() - point - 1;
        if (!ok || !std::isfinite(value) || value < 0 || fraction > 4)
            return false;
    }
    m_settingsStore->editSettings([&](TovimbleSettings& settings) {
        double& field = which == 0 ? settings.perConversationBudgetUSD
                        : which == 1 ? settings.dailyBudgetUSD
                                     : settings.monthlyBudgetUSD;
        field = value;
    });
    emit capsChanged();
    return true;
}

int BudgetDashboardViewModel::onExceedIndex() const
{
    // The index is the enum's raw value, while setOnExceedIndex() takes a position in
    // allBudgetExceededActions(). The two must keep the same order, or a choice would read back as
    // another.
    return m_settingsStore ? int(m_settingsStore->settings().onBudgetExceeded) : int(BudgetExceededAction::pause);
}

void BudgetDashboardViewModel::setOnExceedIndex(int index)
{
    // Choosing the current action again returns early, with no write to the settings and no
    // signal.
    if (!m_settingsStore || index < 0 || index >= int(allBudgetExceededActions().size()) || index == onExceedIndex())
        return;
    m_settingsStore->editSettings(
        [&](TovimbleSettings& settings) { settings.onBudgetExceeded = allBudgetExceededActions().at(index); });
    emit capsChanged();
}

QString BudgetDashboardViewModel::onExceedDescription() const
{
    switch (BudgetExceededAction(onExceedIndex())) {
    case BudgetExceededAction::warn: return u"Show a banner but never stop the agent."_s;
    case BudgetExceededAction::pause: return u"Stop the autonomous loop and ask before continuing."_s;
    case BudgetExceededAction::block: return u"Refuse the request before it goes to the model."_s;
    }
    return QString();
}

// Pricing

QString BudgetDashboardViewModel::pricingStatus() const
{
    if (!m_governor)
        return QString();
    const PricingTable& table = m_governor->pricingTable();
    return u"Loaded %1 models · v%2 · updated %3"_s.arg(table.models.size())
        .arg(table.version)
        .arg(QLocale().toString(table.updatedAt.toLocalTime().date(), u"MMM d, yyyy"_s));
}

void BudgetDashboardViewModel::setPricingURLText(const QString& text)
{
    if (text == m_pricingURLText)
        return;
    m_pricingURLText = text;
    emit pricingChanged();
}

bool BudgetDashboardViewModel::canRefreshPrices() const
{
    // Trims spaces and tabs at both ends, and refreshPrices() must trim the same way. remove()
    // edits in place, so it works on a copy and the typed text stays as it is.
    static const QRegularExpression blanks(u"^[ \\t]+|[ \\t]+$"_s);
    return !m_refreshing && !QString(m_pricingURLText).remove(blanks).isEmpty() && m_governor;
}

void BudgetDashboardViewModel::refreshPrices()
{
    // Checked again here because a call may come while a reload is running; m_refreshing then
    // keeps a second one from starting.
    if (!canRefreshPrices())
        return;
    static const QRegularExpression blanks(u"^[ \\t]+|[ \\t]+$"_s);
    // Strict mode rejects a malformed address instead of repairing it into one the user did not
    // type.
    const QUrl url(QString(m_pricingURLText).remove(blanks), QUrl::StrictMode);
    if (!isRequestableURL(url)) {
        // pricingRefreshed is sent on this path too, so a listener waiting for the end of the
        // attempt hears of failures as well.
        m_lastRefreshMessage = u"Invalid URL"_s;
        emit pricingChanged();
        emit pricingRefreshed();
        return;
    }
    // Set before the coroutine starts, which may run some way before this method returns.
    m_refreshing = true;
    m_lastRefreshMessage.clear();
    emit pricingChanged();
    const QPointer<BudgetDashboardViewModel> self(this);
    // Everything is passed as a parameter and nothing is captured: parameters are copied into the
    // coroutine's frame, whereas captures live in the lambda object, which is gone once this
    // method returns and the coroutine may still be waiting.
    auto reload = [](QPointer<BudgetDashboardViewModel> model, QPointer<CostGovernorService> governor,
                     QUrl address) -> QCoro::Task<> {
        QCoro::Task<PricingReloadResult> task = governor->reloadPricing(address);
        const PricingReloadResult result = co_await task;
        // The view model may have been destroyed during the wait; the guarded pointer is then null
        // and the result is dropped.
        if (!model)
            co_return;
        // State and message are set before the signals, so a slot that asks canRefreshPrices() no
        // longer sees a reload running.
        model->m_refreshing = false;
        model->m_lastRefreshMessage = result.message;
        emit model->pricingChanged();
        emit model->pricingRefreshed();
    };
    runDetached(reload(self, m_governor, url), lcStorage, u"BudgetDashboardViewModel: pricing reload"_s);
}
