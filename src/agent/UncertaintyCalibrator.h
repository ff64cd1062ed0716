#pragma once

#include "agent/CalibratorVerdict.h"
#include "core/CancelToken.h"

#include <QString>
#include <QUuid>

#include <optional>

#include <qcoro/qcorotask.h>

// What the calibrator has counted since start.
struct CalibratorMetrics {
    qint64 turnsScored = 0;
    qint64 turnsThatAsked = 0;
    qint64 turnsUserAnswered = 0;
    qint64 turnsDismissed = 0;
    qint64 turnsSuppressed = 0;

    // Percent of judged questions that reached the person; 0 before any.
    double askRate() const { return turnsScored < 1 ? 0.0 : double(turnsThatAsked) / double(turnsScored) * 100.0; }
};

// The calibrator's judgement of one clarifying question.
struct CalibratorAssessment {
    CalibratorVerdict verdict = CalibratorVerdict::necessary;
    QString reasoning;
    QString assumption;  // what to go on with instead of asking
};

// Judges whether a question that ends a reply needed asking. The planning
// subsystem's calibrator implements it. Main thread.
class UncertaintyCalibrator {
public:
    virtual ~UncertaintyCalibrator() = default;

    // The clarifying question the reply ends with; nothing when it asks none.
    virtual std::optional<QString> detectQuestion(const QString& reply) const = 0;
    // Never throws: a calibrator that cannot judge (or is stopped) answers
    // `necessary`.
    virtual QCoro::Task<CalibratorAssessment> assess(QString question, QString userGoal, QString recentContext,
                                                     QUuid conversationID, CancelToken cancel) = 0;
    virtual void recordVerdict(CalibratorVerdict verdict) = 0;
    // A question was answered by the person's next message.
    virtual void recordAnswered() = 0;
    virtual CalibratorMetrics& metrics() = 0;
};
