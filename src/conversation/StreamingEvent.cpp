/*
 * Derives a token rate from the counters of a streamed reply, and reads an event's message id from
 * whichever payload it holds.
 */
#include "conversation/StreamingEvent.h"

#include <algorithm>

double StreamingMetrics::tokensPerSecond(const QDateTime& now) const
{
    if (!firstTokenTime)
        return 0;
    const double elapsedSeconds = double(firstTokenTime->msecsTo(now)) / 1000.0;
    if (elapsedSeconds <= 0)
        return 0;
    return double(outputTokensSoFar()) / elapsedSeconds;
}

qint64 StreamingMetrics::outputTokensSoFar() const
{
    // Adding 3 rounds up: 5 characters give (5 + 3) / 4 = 2 tokens. A negative count is taken as
    // 0.
    const qint64 estimate = (std::max<qint64>(outputCharactersSoFar, 0) + 3) / 4;
    return std::max(outputTokens, estimate);
}

std::optional<QUuid> StreamingEvent::messageID() const
{
    return std::visit(
        [](const auto& payload) -> std::optional<QUuid> {
            if constexpr (requires { payload.messageID; })
                return payload.messageID;
            else
                return std::nullopt;
        },
        m_payload);
}
