#pragma once

#include "agent/SelfCritique.h"
#include "core/CancelToken.h"

#include <QString>
#include <QUuid>

#include <optional>

#include <qcoro/qcorotask.h>

// Rates a reply against the person's goal. The planning subsystem's
// critique service implements it. Main thread.
class SelfCritiqueService {
public:
    virtual ~SelfCritiqueService() = default;

    // Throws when no rating came (network, parse, no model, cancelled).
    // The model call is paid for by `conversationID`.
    virtual QCoro::Task<CritiqueResult> critique(CritiqueKind kind, QString goal, QString response,
                                                 std::optional<QString> recentContext, CancelToken cancel,
                                                 QUuid conversationID) = 0;

    // The follow-up message that asks the agent to keep working on a reply
    // the critique failed.
    static QString continuePrompt(const CritiqueResult& result, const QString& goal);
};
