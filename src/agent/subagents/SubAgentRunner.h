#pragma once

#include "agent/subagents/ChildSession.h"
#include "core/CancelToken.h"
#include "core/ComponentError.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>


enum class SubAgentErrorCode {
    concurrencyLimitExceeded,
    parentTurnLimitExceeded,
    allowlistOutsideParent,
    sendFailed,
    emptyAllowlist,
};

// Why a sub-agent did not run or did not finish; the message goes to the
// parent's model as the tool's error.
class SubAgentError : public ComponentError<SubAgentErrorCode> {
public:
    static SubAgentError concurrencyLimitExceeded(int inFlight);
    static SubAgentError parentTurnLimitExceeded(int perTurn);
    static SubAgentError allowlistOutsideParent(const QStringList& missing);
    static SubAgentError sendFailed(const QString& reason);
    static SubAgentError emptyAllowlist();

private:
    using ComponentError::ComponentError;
};

// Runs a sub-agent: a fresh assistant service whose only tools are an
// allowlisted subset of the parent's, each call going back through the
// parent's router (its permission rules and the person's approval, filed
// under the parent conversation). Admits at most 5 dispatches per parent
// message and 3 sub-agents at once. Main thread.
class SubAgentRunner {
public:
    static constexpr int kDispatchesPerParent = 5;
    static constexpr int kMaxInFlight = 3;
    static constexpr qsizetype kPruneAbove = 64;
    static constexpr qsizetype kPruneTo = 32;
    static constexpr int kMaxTurns = 12;
    static constexpr qint64 kChildTokenCap = 60000;

    using Services = ChildSessionServices;

    explicit SubAgentRunner(Services services);

    // The child's final reply text. Throws SubAgentError. `cancel` is the
    // parent's: stopping the parent's turn (or its tool's time limit)
    // stops the child's turn.
    QCoro::Task<QString> run(QString prompt, std::optional<QStringList> toolAllowlist, qint64 maxTurns,
                             QString parentToolCallID, std::optional<QString> parentConversationID,
                             std::optional<QString> parentMessageID, CancelToken cancel = {});

    int inFlight() const { return m_inflight; }
    qsizetype countedParents() const { return m_dispatchOrder.size(); }

private:
    // Counts one dispatch against the parent message (or, without one, the
    // parent conversation); throws when its cap is reached.
    void admit(const std::optional<QString>& parentConversationID, const std::optional<QString>& parentMessageID);
    QSet<QString> resolveAllowlist(const std::optional<QStringList>& toolAllowlist) const;

    Services m_services;
    int m_inflight = 0;
    QHash<QString, int> m_dispatchedPerParent;
    QList<QString> m_dispatchOrder;  // keys of m_dispatchedPerParent, oldest first
};
