#pragma once

#include "conversation/StreamingEvent.h"
#include "core/DisplayThrottle.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>

class AssistantService;
class CostGovernorService;

// The live figures under a streaming reply: output speed in tokens per
// second, chunks, elapsed time, the turn's and the conversation's cost, and
// the clarifying-question calibrator's ask rate. Texts empty mean the item
// is not shown.
class StreamingMetricsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the app")
    Q_PROPERTY(bool active READ isActive NOTIFY changed)
    Q_PROPERTY(QString speedText READ speedText NOTIFY changed)
    Q_PROPERTY(QString chunksText READ chunksText NOTIFY changed)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY changed)
    Q_PROPERTY(QString turnCostText READ turnCostText NOTIFY changed)
    Q_PROPERTY(QString chatCostText READ chatCostText NOTIFY changed)
    Q_PROPERTY(QString askText READ askText NOTIFY changed)
    Q_PROPERTY(QColor askColor READ askColor NOTIFY changed)
    Q_PROPERTY(QString askHelp READ askHelp NOTIFY changed)

public:
    using Clock = std::function<QDateTime()>;
    static constexpr int kStreamedMetricsIntervalMs = 50;

    explicit StreamingMetricsViewModel(CostGovernorService* governor, QObject* parent = nullptr);

    // Follows the replies the service streams.
    void attach(AssistantService* service);
    void setClock(Clock clock);
    void setMetrics(const StreamingMetrics& metrics);
    void setActive(bool active);
    // The calibrator's counters.
    void setCalibratorCounts(qint64 turnsScored, qint64 turnsThatAsked, qint64 turnsSuppressed);

    bool isActive() const { return m_active; }
    QString speedText() const;
    QString chunksText() const;
    QString elapsedText() const;
    QString turnCostText() const;
    QString chatCostText() const;
    QString askText() const;
    QColor askColor() const;
    QString askHelp() const;

signals:
    void changed();

private:
    double askRate() const;

    QPointer<CostGovernorService> m_governor;
    Clock m_clock;
    // A stream's metrics come after every chunk; the strip takes the
    // latest once per interval, after a frame, instead of redrawing per chunk.
    DisplayThrottle m_metricsShown{kStreamedMetricsIntervalMs, [this] { emit changed(); }};
    StreamingMetrics m_metrics;
    bool m_active = false;
    qint64 m_turnsScored = 0;
    qint64 m_turnsThatAsked = 0;
    qint64 m_turnsSuppressed = 0;
};
