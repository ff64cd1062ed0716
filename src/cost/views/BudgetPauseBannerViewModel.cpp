/*
 * Turns the governor's pending budget pause into banner text and passes the person's answer on.
 * Nothing is cached: each read asks the governor again, and its pendingPauseChanged signal is
 * forwarded as changed so that bindings re-read. An answer goes to the governor first, then out as
 * a signal carrying the conversation's id.
 */
#include "cost/views/BudgetPauseBannerViewModel.h"

#include "cost/CostGovernorService.h"

using namespace Qt::Literals::StringLiterals;

BudgetPauseBannerViewModel::BudgetPauseBannerViewModel(CostGovernorService* governor, QObject* parent)
    : QObject(parent), m_governor(governor)
{
    if (m_governor)
        connect(m_governor, &CostGovernorService::pendingPauseChanged, this, &BudgetPauseBannerViewModel::changed);
}

bool BudgetPauseBannerViewModel::isVisible() const
{
    return m_governor && m_governor->pendingPause();
}

QString BudgetPauseBannerViewModel::detail() const
{
    const std::optional<PendingBudgetPause> pause = m_governor ? m_governor->pendingPause() : std::nullopt;
    if (!pause)
        return QString();
    QStringList words = pause->scope.split(u' ');
    // Capitalises each word, so "this month" becomes "This Month". Empty parts, left by double
    // spaces, stay in the list so the join restores the spacing.
    for (QString& word : words) {
        if (!word.isEmpty())
            word = word.left(1).toUpper() + word.mid(1).toLower();
    }
    return words.join(u' ') + u" spend "_s + CostGovernor::formatUSD(pause->current) + u" of "_s
        + CostGovernor::formatUSD(pause->limit)
        + (m_isRun && m_isRun(pause->conversationID) ? u" cap. The autonomous loop is paused."_s
                                                     : u" cap. Your message was not sent."_s);
}

void BudgetPauseBannerViewModel::resumeAnyway()
{
    const std::optional<PendingBudgetPause> pause = m_governor ? m_governor->pendingPause() : std::nullopt;
    if (!pause)
        return;  // answered already
    m_governor->acknowledgeOverride(pause->conversationID, pause->scope);
    emit resumeRequested(pause->conversationID);
}

void BudgetPauseBannerViewModel::stop()
{
    const std::optional<PendingBudgetPause> pause = m_governor ? m_governor->pendingPause() : std::nullopt;
    if (!pause)
        return;
    // The local copy of the pause still supplies the conversation id after the governor has
    // dropped its own.
    m_governor->dismissPause();
    emit stopRequested(pause->conversationID);
}
