#pragma once

#include <QCoroTask>
#include <QString>
#include <QUuid>

#include <optional>

enum class GroundingResultStatus { verified, failed, unknown };

// The checker's verdict on a reply.
struct GroundingVerdict {
    GroundingResultStatus status = GroundingResultStatus::unknown;
    // One line per false claim with what the workspace really shows;
    // present when a claim failed.
    std::optional<QString> correction;
};

// Checks the verifiable claims of a reply against the workspace and the
// event log. The checker of the grounding subsystem implements it.
class GroundingChecker {
public:
    virtual ~GroundingChecker() = default;

    // Never throws. Its model calls are paid for by `conversationID`.
    virtual QCoro::Task<GroundingVerdict> verify(QString replyText, QUuid conversationID) = 0;
};
