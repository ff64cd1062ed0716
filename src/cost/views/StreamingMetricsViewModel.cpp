/*
 * Keeps the latest metrics of a streaming reply and formats them on demand. Service events update
 * the state, changed tells bindings to re-read, and each text is then computed afresh from the
 * metrics, the clock, the governor's costs and the calibrator counts. Starts, ends and setters
 * announce themselves at once, while metric updates during a stream go through the throttle.
 */
#include "cost/views/StreamingMetricsViewModel.h"

#include "agent/UncertaintyCalibrator.h"
#include "assistant/AssistantService.h"
#include "core/Color.h"
#include "cost/CostGovernorService.h"

#include <QLocale>

using namespace Qt::Literals::StringLiterals;

StreamingMetricsViewModel::StreamingMetricsViewModel(CostGovernorService* governor, QObject* parent)
    : QObject(parent), m_governor(governor), m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    if (m_governor)
        connect(m_governor, &CostGovernorService::totalsChanged, this, &StreamingMetricsViewModel::changed);
}

void StreamingMetricsViewModel::attach(AssistantService* service)
{
    connect(service, &AssistantService::streamingEvent, this, [this](const StreamingEvent& event) {
        switch (event.kind()) {
        case StreamingEvent::Kind::started: {
            StreamingMetrics fresh;
            fresh.startTime = m_clock();
            m_metrics = fresh;
            setActive(true);
            // Needed besides setActive, which stays silent when the flag is already true, as when
            // a new reply starts before the previous one was marked ended.
            emit changed();
            break;
        }
        case StreamingEvent::Kind::metricsUpdate:
            m_metrics = event.as<StreamingEvent::MetricsUpdate>()->metrics;
            // The metrics are stored at once but announced through the throttle, so whichever
            // update came last is what the next redraw shows.
            m_metricsShown.schedule();
            break;
        case StreamingEvent::Kind::done:
        case StreamingEvent::Kind::retracted:
            // The metrics are kept, so the ended reply's figures remain until the next start
            // replaces them.
            setActive(false);
            break;
        default:
            break;
        }
    });
}

void StreamingMetricsViewModel::setClock(Clock clock)
{
    m_clock = std::move(clock);
    emit changed();
}

void StreamingMetricsViewModel::setMetrics(const StreamingMetrics& metrics)
{
    m_metrics = metrics;
    emit changed();
}

void StreamingMetricsViewModel::setActive(bool active)
{
    if (active == m_active)
        return;
    m_active = active;
    emit changed();
}

void StreamingMetricsViewModel::setCalibratorCounts(qint64 turnsScored, qint64 turnsThatAsked, qint64 turnsSuppressed)
{
    m_turnsScored = turnsScored;
    m_turnsThatAsked = turnsThatAsked;
    m_turnsSuppressed = turnsSuppressed;
    emit changed();
}

QString StreamingMetricsViewModel::speedText() const
{
    const double speed = m_metrics.tokensPerSecond(m_clock());
    return speed > 0 ? QString::asprintf("%.1f tok/s", speed) : QString();
}

QString StreamingMetricsViewModel::chunksText() const
{
    return m_metrics.outputChunksSoFar >= 1 ? u"~%1 chunks"_s.arg(m_metrics.outputChunksSoFar) : QString();
}

QString StreamingMetricsViewModel::elapsedText() const
{
    // Without a valid start time the text is "0.0s"; a start 1340 ms ago gives 1.34 and reads
    // "1.3s".
    const double seconds = m_metrics.startTime.isValid() ? double(m_metrics.startTime.msecsTo(m_clock())) / 1000.0 : 0;
    return QString::asprintf("%.1fs", seconds);
}

QString StreamingMetricsViewModel::turnCostText() const
{
    const double cost = m_governor ? m_governor->costThisTurn() : 0;
    return cost > 0 ? CostGovernor::formatUSD(cost) + u" turn"_s : QString();
}

QString StreamingMetricsViewModel::chatCostText() const
{
    const double cost = m_governor ? m_governor->costThisConversation() : 0;
    return cost > 0 ? CostGovernor::formatUSD(cost) + u" chat"_s : QString();
}

double StreamingMetricsViewModel::askRate() const
{
    CalibratorMetrics counts;
    counts.turnsScored = m_turnsScored;
    counts.turnsThatAsked = m_turnsThatAsked;
    return counts.askRate();
}

QString StreamingMetricsViewModel::askText() const
{
    // Fewer than three scored turns give no text, so a rate from one or two turns is not shown.
    return m_turnsScored >= 3 ? QString::asprintf("%.0f%% ask", askRate()) : QString();
}

QColor StreamingMetricsViewModel::askColor() const
{
    // Compares the unrounded rate: 7.6 reads "8% ask" but is still green, 8 up to just under 12 is
    // gold, and everything else, a negative rate included, is red.
    const double rate = askRate();
    if (rate >= 0 && rate < 8)
        return QColor(u"green"_s);
    if (rate >= 8 && rate < 12)
        return Color::initHex(QString::fromLatin1(Color::accentGoldHex));
    return QColor(u"red"_s);
}

QString StreamingMetricsViewModel::askHelp() const
{
    return u"Calibrator: "_s + QLocale().toString(askRate(), 'f', 0)
        + u"% of turns interrupted by an agent question. Anthropic's human baseline is ~7%. The calibrator "
          "suppressed "_s
        + QString::number(m_turnsSuppressed) + u" questions before they reached you."_s;
}
