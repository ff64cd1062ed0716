#pragma once

#include "agent/ExecutionPlan.h"
#include "core/CancelToken.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <optional>

// One tool the planner may put into a plan.
struct ToolSummary {
    QString name;
    QString description;
    bool isReadOnly = false;

    bool operator==(const ToolSummary&) const = default;
};

// Turns a request into an ExecutionPlan. The autonomous loop asks for a plan
// at the start of a run; the phased task runner splits a long task into
// phases. The model-backed planner implements it. Main thread.
class TaskPlanner {
public:
    virtual ~TaskPlanner() = default;

    // Nothing for a simple request (no model call) or when planning failed
    // (logged as "Task planning failed: %s"); otherwise the plan, which may
    // have no steps. Never throws.
    // Its model calls are paid for by `conversationID` (null: no conversation).
    virtual QCoro::Task<std::optional<ExecutionPlan>> planIfNeeded(QString request, CancelToken cancel = {},
                                                                   QUuid conversationID = {}) = 0;
    // Always asks the model. Throws when no plan could be asked for or none
    // came back: no endpoint, a refused key, a server error, a lost
    // connection, a cancel, an answer that is not JSON. A plan without
    // steps comes back when no model is configured or the model's plan
    // could not be read, nor repaired.
    virtual QCoro::Task<ExecutionPlan> decompose(QString request, CancelToken cancel = {},
                                                 QUuid conversationID = {}) = 0;

    // Fewer than 9 words, or no sequencing marker and fewer than 2 action
    // keywords (substring tests on the lower-cased text).
    static bool isSimpleRequest(const QString& request);
    // Problems of a decoded plan object, in order; empty when it is usable.
    static QStringList validatePlanJSON(const QJsonObject& object);
};
